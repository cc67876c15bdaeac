// Operator commands that start, change and stop levels, and the module's
// own "sv" command.
#include <cstring>

#include "filesystem/filesystem.h"
#include "net/netadr.h"
#include "server/server.h"

// A plain map name must name a map file; level strings with a spawn point
// or an extension (cinematics, demos, pictures) are taken as they are.
static bool level_exists(const char* map) {
    if (strchr(map, '.') || strchr(map, '$')) return true;
    const char* name = map[0] == '*' ? map + 1 : map;
    char path[MAX_OSPATH];
    Com_FormatBuf(path, sizeof path, "maps/%s.bsp", name);
    // Only the part before "+" is spawned now.
    if (char* plus = strchr(path, '+')) Com_FormatBuf(plus, sizeof path - static_cast<size_t>(plus - path), ".bsp");
    if (FS_LoadFile(path, nullptr) == -1) {
        Com_Print("Can't find %s\n", path);
        return false;
    }
    return true;
}

static bool level_acceptable(const char* map) {
    if (const char* why = SV_CheckLevelString(map)) {
        Com_Print("Bad level name: %s\n", why);
        return false;
    }
    return true;
}

static void SV_GameMap_f() {
    if (Cmd_ArgCount() != 2) {
        Com_Print("USAGE: gamemap <map>\n");
        return;
    }
    const char* map = Cmd_Arg(1);
    SV_DPrint("SV_GameMap(%s)\n", map);
    if (!level_acceptable(map)) return;
    if (map[0] != '*' && !level_exists(map)) return;

    char level[MAX_TOKEN_CHARS];
    Com_StrCopy(level, map, sizeof level);
    SV_Map(false, level, false);
    Com_StrCopy(svs.mapcmd, level, sizeof svs.mapcmd);
}

static void SV_Map_f() {
    if (Cmd_ArgCount() != 2) {
        Com_Print("USAGE: map <mapname>\n");
        return;
    }
    const char* map = Cmd_Arg(1);
    if (!level_acceptable(map) || !level_exists(map)) return;

    // A new game: the current level is not carried over.
    sv.state = ss_dead;
    SV_GameMap_f();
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

void SV_InitOperatorCommands() {
    Cmd_AddCommand("map", SV_Map_f);
    Cmd_AddCommand("gamemap", SV_GameMap_f);
    Cmd_AddCommand("killserver", SV_KillServer_f);
    Cmd_AddCommand("sv", SV_ServerCommand_f);
}
