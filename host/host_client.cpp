// Hands the core, the variable store and the local server their calls into
// the client. Linked only by the full program: the dedicated server keeps
// the core's quiet stand-ins for the key commands and has no client at all.
#include "client/client.h"
#include "console/console.h"
#include "console/keys.h"
#include "core/common.h"
#include "host/host.h"
#include "server/server.h"

namespace {

// The client's first step of start-up, before the command line's "+set"
// arguments and any script: the key bindings (so scripts can bind keys) and
// `headless`, which only the command line may set.
void keys_init() {
    Key_Init();
    CL_InitHeadless();
}

bool forward(const char*) { return Cmd_ForwardToServer(); }

// "+" commands were given: their first frame shows the game.
void end_loading() { SCR_EndLoadingPlaque(); }

bool connected() { return cls.state >= ca_connected; }

void restart_filesystem() { CL_RestartFilesystem(true); }

}  // namespace

void Host_InstallClient() {
    host.keys_init = keys_init;
    host.client_init = CL_Init;
    host.client_end_loading = end_loading;
    host.client_frame = CL_Frame;
    host.client_drop = CL_Drop;
    host.client_shutdown = CL_Shutdown;
    host.client_forward = forward;
    host.client_headless = CL_Headless;
    host.console_print = Con_Print;

    cvar_client.connected = connected;
    cvar_client.restart_filesystem = restart_filesystem;
    cvar_client.cheats_allowed = CL_CheatsOK;

    sv_client.begin_loading_plaque = SCR_BeginLoadingPlaque;
    sv_client.game_dir_changed = CL_LocalGameDirChanged;
}
