// The server operator's commands: starting maps and demos, changing levels
// with their state kept, saving and loading games, players (status, kick,
// user info, console chat), master servers, server demos, and the module's
// own "sv" command. They run from the server console, a listen server's
// console or the remote console; every failure is a message and changes
// nothing.
//
// Sections, in order:
//   Finding a player
//   Players
//   Master servers
//   Maps and levels
//   Saved games
//   Server demos
#include <arpa/inet.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "filesystem/filesystem.h"
#include "net/netadr.h"
#include "net/netchan.h"
#include "server/server.h"

constexpr int MAX_SAY_TEXT = 1014;  // characters after "console: "
constexpr int MAX_DEMO_NAME = 62;

static bool dedicated_server() { return Cvar_IntValue("dedicated") != 0; }

// ---------------------------------------------------------------------------
// Finding a player

client_slot* SV_SetPlayer() {
    if (Cmd_ArgCount() < 2) return nullptr;
    const char* which = Cmd_Arg(1);
    int maxclients = sv_maxclients->integer;

    if (which[0] >= '0' && which[0] <= '9') {
        // Out-of-range numbers clamp, so they can only ever be "bad".
        errno = 0;
        long number = strtol(which, nullptr, 10);
        if (errno == ERANGE || number > 0x7fffffff) number = 0x7fffffff;
        int slot = static_cast<int>(number);
        if (slot < 0 || slot >= maxclients) {
            Com_Print("Bad client slot: %i\n", slot);
            return nullptr;
        }
        client_slot* cl = &svs.clients[slot];
        if (cl->state == cs_free) {
            Com_Print("Client %i is not active\n", slot);
            return nullptr;
        }
        return cl;
    }

    for (int i = 0; i < maxclients; i++) {
        client_slot* cl = &svs.clients[i];
        if (cl->state != cs_free && strcmp(cl->name, which) == 0) return cl;
    }
    Com_Print("Userid %s is not on the server\n", which);
    return nullptr;
}

// ---------------------------------------------------------------------------
// Players

static void SV_Kick_f() {
    if (!svs.initialized) {
        Com_Print("No server running.\n");
        return;
    }
    if (Cmd_ArgCount() != 2) {
        Com_Print("Usage: kick <userid>\n");
        return;
    }
    client_slot* cl = SV_SetPlayer();
    if (!cl) return;
    if (cl->state == cs_spawned && cl->name[0]) SV_BroadcastPrintf(PRINT_HIGH, "%s was kicked\n", cl->name);
    // The player may not have seen the broadcast (not spawned yet).
    SV_ClientPrintf(cl, PRINT_HIGH, "You were kicked from the game\n");
    SV_DropClient(cl);
    cl->lastmessage = svs.realtime;  // the zombie time starts now
}

void SV_FormatStatusLine(const client_slot* cl, int slot, char* out, size_t size) {
    int frags = cl->edict && cl->edict->client ? cl->edict->client->ps.stats[STAT_FRAGS] : 0;
    char ping[8];
    if (cl->state == cs_connected)
        Com_StrCopy(ping, "CNCT ", sizeof ping);
    else if (cl->state == cs_zombie)
        Com_StrCopy(ping, "ZMBI ", sizeof ping);
    else
        Com_FormatBuf(ping, sizeof ping, "%4i ", cl->ping < 9999 ? cl->ping : 9999);
    // realtime restarts at every level: an older stamp counts as now.
    int64_t since = static_cast<int64_t>(svs.realtime) - cl->lastmessage;
    int lastmsg = since < 0 ? 0 : since > 0x7fffffff ? 0x7fffffff : static_cast<int>(since);
    Com_FormatBuf(out, size, "%3i %5i %s%-15s %7i %-21s %5i\n", slot, frags, ping, cl->name, lastmsg,
                  NET_AdrToString(cl->netchan.remote_address), cl->netchan.kport);
}

static void SV_Status_f() {
    if (!svs.clients) {
        Com_Print("No server running.\n");
        return;
    }
    Com_Print("map              : %s\n", sv.name);
    Com_Print("num score ping name            lastmsg address               kport \n");
    Com_Print("--- ----- ---- --------------- ------- --------------------- ------\n");
    for (int i = 0; i < sv_maxclients->integer; i++) {
        const client_slot* cl = &svs.clients[i];
        if (cl->state == cs_free) continue;
        char line[256];
        SV_FormatStatusLine(cl, i, line, sizeof line);
        Com_Print("%s", line);
    }
    Com_Print("\n");
}

static void SV_Serverinfo_f() {
    Com_Print("Server info settings:\n");
    Info_Print(Cvar_Serverinfo());
}

static void SV_DumpUser_f() {
    if (Cmd_ArgCount() != 2) {
        Com_Print("Usage: info <userid>\n");
        return;
    }
    if (!svs.clients) {
        Com_Print("No server running.\n");
        return;
    }
    client_slot* cl = SV_SetPlayer();
    if (!cl) return;
    Com_Print("userinfo\n");
    Com_Print("--------\n");
    Info_Print(cl->userinfo);
}

static void SV_ConSay_f() {
    if (Cmd_ArgCount() < 2) return;
    if (!svs.clients) {
        Com_Print("No server running.\n");
        return;
    }
    char args[MAX_CMD_LINE];
    Com_StrCopy(args, Cmd_Args(), sizeof args);
    const char* said = args;
    size_t length = strlen(args);
    if (length >= 2 && args[0] == '"' && args[length - 1] == '"') {
        args[length - 1] = 0;
        said = args + 1;
    }
    char text[16 + MAX_SAY_TEXT];
    Com_FormatBuf(text, sizeof text, "console: %.*s", MAX_SAY_TEXT, said);
    for (int i = 0; i < sv_maxclients->integer; i++) {
        client_slot* cl = &svs.clients[i];
        if (cl->state == cs_spawned) SV_ClientPrintf(cl, PRINT_CHAT, "%s\n", text);
    }
}

// ---------------------------------------------------------------------------
// Master servers

static void SV_Heartbeat_f() { svs.last_heartbeat = -9999999; }

static void SV_SetMaster_f() {
    if (!dedicated_server()) {
        Com_Print("Only dedicated servers use masters.\n");
        return;
    }
    Cvar_Set("public", "1");
    memset(master_adr, 0, sizeof master_adr);

    // The first slot is the built-in master; the operator's go after it.
    int slot = 1;
    for (int i = 1; i < Cmd_ArgCount() && slot < MAX_MASTERS; i++) {
        netadr adr;
        if (!NET_StringToAdr(Cmd_Arg(i), &adr)) {
            Com_Print("Bad address: %s\n", Cmd_Arg(i));
            continue;
        }
        if (adr.port == 0) adr.port = htons(PORT_MASTER);
        master_adr[slot++] = adr;
        Com_Print("Master server at %s\n", NET_AdrToString(adr));
        if (svs.initialized) {
            Com_Print("Sending a ping.\n");
            Netchan_OutOfBandPrint(NS_SERVER, adr, "ping");
        }
    }
    svs.last_heartbeat = -9999999;
}

// ---------------------------------------------------------------------------
// Maps and levels

// Checks the map part of a level string: a name the path policy accepts
// and, for a map (no extension), an existing "maps/<name>.bsp". Prints why
// not.
static bool level_usable(const char* levelstring) {
    if (const char* why = SV_CheckLevelString(levelstring)) {
        Com_Print("Bad level name %s: %s\n", levelstring, why);
        return false;
    }
    char map[MAX_LEVEL_STRING];
    SV_LevelMapName(levelstring, map, sizeof map);
    if (const char* why = FS_CheckName(map)) {
        Com_Print("Bad level name %s: %s\n", levelstring, why);
        return false;
    }
    char missing[MAX_OSPATH];
    if (!SV_LevelMapExists(levelstring, missing, sizeof missing)) {
        Com_Print("Can't find %s\n", missing);
        return false;
    }
    return true;
}

// Saves the level being left into the working slot. Client entities are
// stored as not in use, so that returning players enter at spawn points.
static void save_current_level() {
    int maxclients = sv_maxclients->integer;
    int inuse[MAX_CLIENTS];
    for (int i = 0; i < maxclients; i++) {
        edict* ent = EDICT_NUM(i + 1);
        inuse[i] = ent->inuse;
        ent->inuse = 0;
    }
    SV_WriteLevelFile();
    for (int i = 0; i < maxclients; i++) EDICT_NUM(i + 1)->inuse = inuse[i];
}

void SV_GameMap(const char* levelstring) {
    Com_DPrint("SV_GameMap(%s)\n", levelstring);
    // Cut short, the copy below would name another spawn point or next
    // level (a map's next-level key can be this long).
    if (strlen(levelstring) >= static_cast<size_t>(MAX_LEVEL_STRING)) {
        Com_Print("Bad level name %s: too long\n", levelstring);
        return;
    }
    // A missing map is found before anything is wiped or saved.
    if (!level_usable(levelstring)) return;

    char dir[MAX_OSPATH];
    Com_FormatBuf(dir, sizeof dir, "%s/save/%s/", FS_Gamedir(), SAVE_WORKING_SLOT);
    FS_CreatePath(dir);

    // A copy: the argument may live in a buffer the spawn reuses.
    char level[MAX_LEVEL_STRING];
    Com_StrCopy(level, levelstring, sizeof level);
    if (level[0] == '*') {
        // A new unit: nothing of the old levels comes along.
        SV_WipeSaveGame(SAVE_WORKING_SLOT);
    } else if (sv.state == ss_game) {
        save_current_level();
    }

    SV_Map(false, level, false);
    Com_StrCopy(svs.mapcmd, level, sizeof svs.mapcmd);

    // The autosave of a single-player or coop game on a listen server.
    if (!dedicated_server() && !sv_deathmatch->integer) {
        // A failed write keeps the last good autosave.
        if (SV_WriteServerFile(true)) SV_CopySaveGame(SAVE_WORKING_SLOT, SAVE_AUTOSAVE_SLOT);
    }
}

static void SV_GameMap_f() {
    if (Cmd_ArgCount() != 2) {
        Com_Print("USAGE: gamemap <map>\n");
        return;
    }
    SV_GameMap(Cmd_Arg(1));
}

static void SV_Map_f() {
    if (Cmd_ArgCount() != 2) {
        Com_Print("USAGE: map <mapname>\n");
        return;
    }
    char level[MAX_LEVEL_STRING];
    if (strlen(Cmd_Arg(1)) >= sizeof level) {
        Com_Print("Bad level name %s: too long\n", Cmd_Arg(1));
        return;
    }
    Com_StrCopy(level, Cmd_Arg(1), sizeof level);
    if (!level_usable(level)) return;

    // A new game: the level being left is not saved, and the working slot
    // starts empty.
    sv.state = ss_dead;
    Com_SetServerState(sv.state);
    SV_WipeSaveGame(SAVE_WORKING_SLOT);
    SV_GameMap(level);
}

static void SV_DemoMap_f() {
    if (Cmd_ArgCount() != 2) {
        Com_Print("USAGE: demomap <demoname>\n");
        return;
    }
    if (strlen(Cmd_Arg(1)) > static_cast<size_t>(MAX_DEMO_NAME)) {
        Com_Print("Demomap: Demo name is too long\n");
        return;
    }
    char name[MAX_QPATH];
    Com_StrCopy(name, Cmd_Arg(1), sizeof name);
    Com_DefaultExtension(name, sizeof name, ".dm2");
    if (const char* why = FS_CheckName(name)) {
        Com_Print("Bad demo name %s: %s\n", name, why);
        return;
    }
    if (const char* why = SV_CheckLevelString(name)) {
        Com_Print("Bad demo name %s: %s\n", name, why);
        return;
    }
    // Found before the running game is given up. The file is the demo part
    // of the level string: "intro.dm2+arena" plays intro.dm2, then arena.
    char demo[MAX_QPATH];
    SV_LevelMapName(name, demo, sizeof demo);
    char path[MAX_OSPATH];
    Com_FormatBuf(path, sizeof path, "demos/%s", demo);
    if (FS_LoadFile(path, nullptr) < 0) {
        Com_Print("Can't find %s\n", path);
        return;
    }
    SV_Map(true, name, false);
}

static void SV_KillServer_f() {
    if (!svs.initialized) return;
    SV_Shutdown("Server was killed.\n", false);
    NET_Config(0);
}

static void SV_ServerCommand_f() {
    if (!ge) {
        Com_Print("No game loaded.\n");
        return;
    }
    ge->ServerCommand();
}

// ---------------------------------------------------------------------------
// Saved games

static void SV_Savegame_f() {
    if (sv.state != ss_game) {
        Com_Print("You must be in a game to save.\n");
        return;
    }
    if (Cmd_ArgCount() != 2) {
        Com_Print("USAGE: savegame <directory>\n");
        return;
    }
    if (sv_deathmatch->integer) {
        Com_Print("Can't savegame in a deathmatch\n");
        return;
    }
    const char* dir = Cmd_Arg(1);
    if (SV_IsWorkingSlot(dir)) {
        Com_Print("Can't save to 'current'\n");
        return;
    }
    if (sv_maxclients->integer == 1) {
        const edict* player = svs.clients[0].edict;
        if (player && player->client && player->client->ps.stats[STAT_HEALTH] <= 0) {
            Com_Print("\nCan't savegame while dead!\n");
            return;
        }
    }
    if (SV_CheckSaveName(dir)) {
        Com_Print("Bad savedir.\n");
        return;
    }

    Com_Print("Saving game...\n");
    // The server file of a saved game names the level it was saved on. The
    // slot is replaced only when both were written: a copy of what a failed
    // write left would take the place of a good save.
    if (!SV_WriteLevelFile() || !SV_WriteServerFile(false)) {
        Com_Print("Game not saved.\n");
        return;
    }
    SV_CopySaveGame(SAVE_WORKING_SLOT, dir);
    Com_Print("Done.\n");
}

static void SV_Loadgame_f() {
    if (Cmd_ArgCount() != 2) {
        Com_Print("USAGE: loadgame <directory>\n");
        return;
    }
    const char* dir = Cmd_Arg(1);
    if (SV_CheckSaveName(dir)) {
        Com_Print("Bad savedir.\n");
        return;
    }
    char slot[MAX_QPATH];
    Com_StrCopy(slot, dir, sizeof slot);
    SV_LoadGame(slot);
}

// ---------------------------------------------------------------------------
// Server demos

static void SV_ServerRecord_f() {
    if (Cmd_ArgCount() != 2) {
        Com_Print("serverrecord <demoname>\n");
        return;
    }
    SV_ServerRecord(Cmd_Arg(1));
}

static void SV_ServerStop_f() {
    if (!SV_DemoRecording()) {
        Com_Print("Not doing a serverrecord.\n");
        return;
    }
    SV_ServerStopRecording();
    Com_Print("Recording completed.\n");
}

// ---------------------------------------------------------------------------

void SV_InitOperatorCommands() {
    Cmd_AddCommand("heartbeat", SV_Heartbeat_f);
    Cmd_AddCommand("kick", SV_Kick_f);
    Cmd_AddCommand("status", SV_Status_f);
    Cmd_AddCommand("serverinfo", SV_Serverinfo_f);
    Cmd_AddCommand("dumpuser", SV_DumpUser_f);
    Cmd_AddCommand("map", SV_Map_f);
    Cmd_AddCommand("demomap", SV_DemoMap_f);
    Cmd_AddCommand("gamemap", SV_GameMap_f);
    Cmd_AddCommand("setmaster", SV_SetMaster_f);
    if (dedicated_server()) Cmd_AddCommand("say", SV_ConSay_f);
    Cmd_AddCommand("serverrecord", SV_ServerRecord_f);
    Cmd_AddCommand("serverstop", SV_ServerStop_f);
    Cmd_AddCommand("save", SV_Savegame_f);
    Cmd_AddCommand("load", SV_Loadgame_f);
    Cmd_AddCommand("killserver", SV_KillServer_f);
    Cmd_AddCommand("sv", SV_ServerCommand_f);
}
