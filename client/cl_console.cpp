// What the console asks of the client: where keys go, whether a game is on,
// the clock, the screen's size, player names, a download in progress. The
// console sits below the client and reaches it only through `con_client`.
#include "client/cl_local.h"
#include "console/console.h"

namespace {

constexpr int STAT_LAYOUTS = 13;  // bit 0: a layout (scores), bit 1: the inventory

bool in_game() { return cls.state == ca_active; }
bool disconnected() { return cls.state <= ca_disconnected; }
unsigned realtime() { return static_cast<unsigned>(cls.realtime); }
int video_width() { return viddef.width; }
int video_height() { return viddef.height; }

const char* player_name(int slot) {
    if (slot < 0 || slot >= MAX_CLIENTS) return nullptr;
    return cl.clientinfo[slot].name;
}

bool single_player() {
    return Cvar_IntValue("maxclients") == 1 && Com_GetServerState() != 0 && !cls.demoplayback;
}

void end_loading_plaque() { SCR_EndLoadingPlaque(); }
void nothing() {}
void menu_key(int, bool) {}

bool layout_showing() { return in_game() && (cl.frame.playerstate.stats[STAT_LAYOUTS] & 1); }

bool download_progress(const char** name, int* percent, int* bytes) {
    if (!cls.download && !cls.downloadposition) return false;
    if (!cls.downloadname[0]) return false;
    *name = cls.downloadname;
    *percent = cls.downloadpercent;
    *bytes = cls.downloadposition;
    return true;
}

}  // namespace

void CL_InstallConsoleHooks() {
    con_client.key_dest = &cls.key_dest;
    con_client.in_game = in_game;
    con_client.disconnected = disconnected;
    con_client.realtime = realtime;
    con_client.video_width = video_width;
    con_client.video_height = video_height;
    con_client.player_name = player_name;
    con_client.single_player = single_player;
    con_client.end_loading_plaque = end_loading_plaque;
    con_client.update_screen = SCR_UpdateScreen;
    // The menus fill these when they arrive.
    con_client.close_menu = nothing;
    con_client.open_main_menu = nothing;
    con_client.menu_key = menu_key;
    con_client.layout_showing = layout_showing;
    con_client.download_progress = download_progress;
}
