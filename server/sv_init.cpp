// Server start-up: the server's variables, starting a game, interpreting a
// level string, spawning a level, configstrings and index allocation, and
// shutting the server down.
//
// Sections, in order:
//   Configstrings and indices
//   Spawning a level
//   Starting a game
//   Level strings
//   Shutting down
#include <cstdarg>
#include <cstring>
#include <initializer_list>

#include "filesystem/filesystem.h"
#include "net/netadr.h"
#include "server/server.h"
#include "server/sv_limits.h"

server_level sv;
server_persistent svs;
netadr master_adr[MAX_MASTERS];
pmove_params sv_pmove_params;
server_client_hooks sv_client;

// The server's variables: registered here once, read by every server file.
cvar_record* sv_rcon_password;
cvar_record* sv_deathmatch;
cvar_record* sv_coop;
cvar_record* sv_maxclients;
cvar_record* sv_hostname;
cvar_record* sv_timeout;
cvar_record* sv_zombietime;
cvar_record* sv_showclamp;
cvar_record* sv_paused;
cvar_record* sv_timedemo;
cvar_record* sv_enforcetime;
cvar_record* sv_allow_download;
cvar_record* sv_allow_download_players;
cvar_record* sv_allow_download_models;
cvar_record* sv_allow_download_sounds;
cvar_record* sv_allow_download_maps;
cvar_record* sv_noreload;
cvar_record* sv_airaccelerate;
cvar_record* sv_public;
cvar_record* sv_reconnect_limit;

// Flag words of the table of server variables.
constexpr unsigned SERVERINFO_LATCH = CV_SERVERINFO | CV_LATCH_GAME;  // 20
constexpr unsigned SERVERINFO_NOSET = CV_SERVERINFO | CV_NOSET;       // 12

void SV_Init() {
    SV_InitOperatorCommands();

    sv_rcon_password = Cvar_Get("rcon_password", "", CV_PRIVATE);
    // The join password belongs to the game module, which cannot ask for a
    // private variable: the server makes it private before the module comes.
    Cvar_Get("password", "", CV_PRIVATE);
    Cvar_Get("skill", "1", 0);
    sv_deathmatch = Cvar_Get("deathmatch", "0", CV_LATCH_GAME);
    sv_coop = Cvar_Get("coop", "0", CV_LATCH_GAME);
    Cvar_Get("dmflags", "16", CV_SERVERINFO);
    Cvar_Get("fraglimit", "0", CV_SERVERINFO);
    Cvar_Get("timelimit", "0", CV_SERVERINFO);
    Cvar_Get("cheats", "0", SERVERINFO_LATCH);
    Cvar_Get("protocol", "34", SERVERINFO_NOSET);
    sv_maxclients = Cvar_Get("maxclients", "1", SERVERINFO_LATCH);
    sv_hostname = Cvar_Get("hostname", "noname", CV_SERVERINFO | CV_ARCHIVE);
    sv_timeout = Cvar_Get("timeout", "125", 0);
    sv_zombietime = Cvar_Get("zombietime", "2", 0);
    sv_showclamp = Cvar_Get("showclamp", "0", 0);
    sv_paused = Cvar_Get("paused", "0", 0);
    sv_timedemo = Cvar_Get("timedemo", "0", 0);
    sv_enforcetime = Cvar_Get("sv_enforcetime", "0", 0);
    sv_allow_download = Cvar_Get("allow_download", "1", CV_ARCHIVE);
    sv_allow_download_players = Cvar_Get("allow_download_players", "0", CV_ARCHIVE);
    sv_allow_download_models = Cvar_Get("allow_download_models", "1", CV_ARCHIVE);
    sv_allow_download_sounds = Cvar_Get("allow_download_sounds", "1", CV_ARCHIVE);
    sv_allow_download_maps = Cvar_Get("allow_download_maps", "1", CV_ARCHIVE);
    sv_noreload = Cvar_Get("sv_noreload", "0", 0);
    sv_airaccelerate = Cvar_Get("sv_airaccelerate", "0", CV_LATCH_GAME);
    sv_public = Cvar_Get("public", "0", 0);
    sv_reconnect_limit = Cvar_Get("sv_reconnect_limit", "3", CV_ARCHIVE);
    Cvar_Get("nextserver", "", 0);
    Cvar_Get("mapname", "", SERVERINFO_NOSET);
    SV_InitPublicLimits();

    SV_InitPacketBuffer();
}

// ---------------------------------------------------------------------------
// Configstrings and indices

// The text runs on into the following slots, never past the table.
static void store_configstring(int index, const char* text) {
    size_t room = static_cast<size_t>(MAX_CONFIGSTRINGS - index) * MAX_CONFIGSTRING_CHARS;
    Com_StrCopy(sv.configstrings[index], text, room);
}

void SV_SetConfigstring(int index, const char* text) {
    if (!text) text = "";
    if (index < 0 || index >= MAX_CONFIGSTRINGS)
        Com_Error(ERROR_DROP, "configstring: bad index %i (data: %s)\n", index, text);

    store_configstring(index, text);
    const char* slot = sv.configstrings[index];

    if (sv.state != ss_loading) {
        SZ_Clear(&sv.multicast);
        MSG_WriteByte(&sv.multicast, svc_configstring);
        MSG_WriteShort(&sv.multicast, index);
        MSG_WriteString(&sv.multicast, slot);
        SV_Multicast(vec3_origin, MULTICAST_ALL_R);
    }
}

int SV_FindIndex(const char* name, int start, int max, bool create) {
    if (!name || !name[0]) return 0;

    int i;
    for (i = 1; i < max && sv.configstrings[start + i][0]; i++)
        if (strcmp(sv.configstrings[start + i], name) == 0) return i;

    if (!create) return 0;
    if (i == max) Com_Error(ERROR_DROP, "*Index: overflow");
    // A slot holds 63 characters and its terminator; a longer name would run
    // into the next slot (and could never be found again whole).
    if (strlen(name) >= static_cast<size_t>(MAX_CONFIGSTRING_CHARS))
        Com_Error(ERROR_DROP, "*Index: name too long: %.63s...", name);

    Com_StrCopy(sv.configstrings[start + i], name, MAX_CONFIGSTRING_CHARS);
    if (sv.state != ss_loading) {
        SZ_Clear(&sv.multicast);
        MSG_WriteByte(&sv.multicast, svc_configstring);
        MSG_WriteShort(&sv.multicast, start + i);
        MSG_WriteString(&sv.multicast, name);
        SV_Multicast(vec3_origin, MULTICAST_ALL_R);
    }
    return i;
}

int SV_ModelIndex(const char* name) { return SV_FindIndex(name, CS_MODELS, MAX_MODELS, true); }
int SV_SoundIndex(const char* name) { return SV_FindIndex(name, CS_SOUNDS, MAX_SOUNDS, true); }
int SV_ImageIndex(const char* name) { return SV_FindIndex(name, CS_IMAGES, MAX_IMAGES, true); }

// ---------------------------------------------------------------------------
// Spawning a level

// Baselines: what a client assumes about an entity before its first delta.
static void SV_CreateBaseline() {
    int count = SV_NumEdicts();
    for (int e = 1; e < count; e++) {
        edict* svent = EDICT_NUM(e);
        if (!svent->inuse) continue;
        if (!svent->s.modelindex && !svent->s.sound && !svent->s.effects) continue;
        svent->s.number = e;
        memcpy(svent->s.old_origin, svent->s.origin, sizeof svent->s.old_origin);
        sv.baselines[e] = svent->s;
    }
}

void SV_SpawnServer(const char* server, const char* spawnpoint, int state, bool attractloop, bool loadgame) {
    if (!ge) Com_Error(ERROR_DROP, "SpawnServer: no game module loaded");
    if (attractloop) Cvar_Set("paused", "0");

    Com_Print("------- Server Initialization -------\n");
    SV_DPrint("SpawnServer: %s\n", server);

    // The demo being played goes with its level: left open, its handle
    // leaked and its rest went out in the next demo level.
    SV_CloseDemoPlayback();
    svs.spawncount++;
    sv.state = ss_dead;
    Com_SetServerState(sv.state);

    // The name may point into the level we are about to clear.
    char name[MAX_QPATH];
    Com_StrCopy(name, server, sizeof name);
    memset(&sv, 0, sizeof sv);
    svs.realtime = 0;
    sv.loadgame = loadgame;
    sv.attractloop = attractloop;

    store_configstring(CS_NAME, name);
    if (sv_deathmatch->integer) {
        store_configstring(CS_AIRACCEL, Com_FormatTemp("%i", sv_airaccelerate->integer));
        sv_pmove_params.airaccelerate = sv_airaccelerate->integer != 0;
    } else {
        store_configstring(CS_AIRACCEL, "0");
        sv_pmove_params.airaccelerate = 0;
    }
    sv_pmove_params.no_landing_pause = 0;
    sv_pmove_params.spectator_speed = 1.0f;

    SZ_Init(&sv.multicast, sv.multicast_buf, sizeof sv.multicast_buf);
    Com_StrCopy(sv.name, name, sizeof sv.name);

    // Clients stay, but enter the new level through the handshake again.
    int maxclients = sv_maxclients->integer;
    for (int i = 0; i < maxclients && svs.clients; i++) {
        if (svs.clients[i].state > cs_connected) svs.clients[i].state = cs_connected;
        svs.clients[i].lastframe = -1;
    }

    sv.time = 1000;

    uint32_t checksum = 0;
    if (state == ss_game) {
        store_configstring(CS_MODELS + 1, Com_FormatTemp("maps/%s.bsp", name));
        sv.models[1] = CM_LoadMap(sv.configstrings[CS_MODELS + 1], false, &checksum);
    } else {
        sv.models[1] = CM_LoadMap("", false, &checksum);
    }
    store_configstring(CS_MAPCHECKSUM, Com_FormatTemp("%i", static_cast<int32_t>(checksum)));

    SV_ClearWorld();

    // Model indices travel as one byte: slots 2..255 hold the inline models.
    int inline_count = CM_NumInlineModels();
    if (inline_count > MAX_MODELS - 1)
        Com_Error(ERROR_DROP, "SpawnServer: map has too many inline models (%i)", inline_count - 1);
    for (int i = 1; i < inline_count; i++) {
        char inline_name[16];
        Com_FormatBuf(inline_name, sizeof inline_name, "*%i", i);
        store_configstring(CS_MODELS + 1 + i, inline_name);
        sv.models[i + 1] = CM_InlineModel(inline_name);
    }

    // Spawn the rest of the entities and let everything settle.
    sv.state = ss_loading;
    Com_SetServerState(sv.state);
    ge->SpawnEntities(sv.name, CM_EntityString(), spawnpoint);
    ge->RunFrame();
    ge->RunFrame();

    sv.state = state;
    Com_SetServerState(sv.state);

    SV_CreateBaseline();
    SV_ReloadSavedLevel(loadgame);

    Cvar_FullSet("mapname", sv.name, SERVERINFO_NOSET);
    Com_Print("-------------------------------------\n");
}

// ---------------------------------------------------------------------------
// Starting a game

void SV_InitGame() {
    if (svs.initialized) {
        // Cause any connected clients to reconnect.
        SV_Shutdown("Server restarted\n", true);
    } else {
        if (host.client_drop) host.client_drop();
        if (sv_client.begin_loading_plaque) sv_client.begin_loading_plaque();
    }

    // A new game directory takes effect now: the local client restarts its
    // filesystem, or (a dedicated server) the filesystem restarts here.
    if (FS_GamePending()) {
        if (sv_client.game_dir_changed) {
            sv_client.game_dir_changed();
        } else if (cvar_record* game = Cvar_Find("game"); game && game->latched_string) {
            char value[MAX_QPATH];
            Com_StrCopy(value, game->latched_string, sizeof value);
            Cvar_ForceSet("game", value);
            FS_Restart();
        }
    }
    Cvar_ApplyLatched(CV_LATCH_GAME);

    svs.initialized = true;

    if (sv_coop->integer && sv_deathmatch->integer) {
        Com_Print("Deathmatch and Coop both set, disabling Coop\n");
        Cvar_FullSet("coop", "0", SERVERINFO_LATCH);
    }
    // A dedicated server is always a multiplayer game.
    if (com_dedicated->integer && !sv_coop->integer) Cvar_FullSet("deathmatch", "1", SERVERINFO_LATCH);

    if (sv_deathmatch->integer) {
        if (sv_maxclients->integer <= 1)
            Cvar_FullSet("maxclients", "8", SERVERINFO_LATCH);
        else if (sv_maxclients->integer > MAX_CLIENTS)
            Cvar_FullSet("maxclients", Com_FormatTemp("%i", MAX_CLIENTS), SERVERINFO_LATCH);
    } else if (sv_coop->integer) {
        if (sv_maxclients->integer <= 1 || sv_maxclients->integer > 4) Cvar_FullSet("maxclients", "4", SERVERINFO_LATCH);
    } else {
        Cvar_FullSet("maxclients", "1", SERVERINFO_LATCH);
    }
    int maxclients = sv_maxclients->integer;

    svs.spawncount = Com_Random();
    size_t slots_bytes = sizeof(client_slot) * static_cast<size_t>(maxclients);
    svs.clients = static_cast<client_slot*>(Z_TagMalloc(slots_bytes, TAG_CLIENTS));
    memset(svs.clients, 0, slots_bytes);
    svs.num_client_entities = static_cast<uint32_t>(maxclients) * MAX_EDICTS;
    size_t ring_bytes = sizeof(entity_state) * svs.num_client_entities;
    svs.client_entities = static_cast<entity_state*>(Z_TagMalloc(ring_bytes, TAG_CLIENTS));
    memset(svs.client_entities, 0, ring_bytes);

    if (maxclients > 1) NET_Config(NET_SERVER_SOCKET);

    // No master server is built in: the operator names them (setmaster).
    svs.last_heartbeat = -99999;
    memset(master_adr, 0, sizeof master_adr);

    SV_InitGameProgs();

    for (int i = 0; i < maxclients; i++) {
        edict* ent = EDICT_NUM(i + 1);
        ent->s.number = i + 1;
        svs.clients[i].edict = ent;
        memset(&svs.clients[i].lastcmd, 0, sizeof svs.clients[i].lastcmd);
    }
}

// ---------------------------------------------------------------------------
// Level strings

const char* SV_CheckLevelString(const char* levelstring) {
    if (!levelstring || !levelstring[0]) return "empty level name";
    // The part after "+" is stored as a quoted command argument and run
    // later: it must not be able to end the quotes or the command.
    for (const char* p = levelstring; *p; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"' || c == ';' || c < 32 || c == 127) return "quote, semicolon or control character in level name";
    }
    return nullptr;
}

static bool ends_with(const char* text, size_t length, const char* suffix) {
    size_t n = strlen(suffix);
    return length >= n && strcmp(text + length - n, suffix) == 0;
}

int SV_LevelState(const char* name) {
    size_t length = strlen(name);
    if (length > 4 && ends_with(name, length, ".cin")) return ss_cinematic;
    if (length > 4 && ends_with(name, length, ".dm2")) return ss_demo;
    if (length > 4 && ends_with(name, length, ".pcx")) return ss_pic;
    return ss_game;
}

void SV_Map(bool attractloop, const char* levelstring, bool loadgame) {
    if (const char* why = SV_CheckLevelString(levelstring)) Com_Error(ERROR_DROP, "SV_Map: %s", why);

    char level[MAX_LEVEL_STRING];
    Com_StrCopy(level, levelstring, sizeof level);

    // Split before anything changes, so that a refused name loses nothing.
    char next[MAX_LEVEL_STRING + 16] = "";
    if (char* plus = strchr(level, '+')) {
        *plus = 0;
        Com_FormatBuf(next, sizeof next, "gamemap \"%s\"", plus + 1);
    }
    char spawnpoint[MAX_LEVEL_STRING] = "";
    if (char* dollar = strchr(level, '$')) {
        Com_StrCopy(spawnpoint, dollar + 1, sizeof spawnpoint);
        *dollar = 0;
    }
    const char* name = level[0] == '*' ? level + 1 : level;
    size_t length = strlen(name);

    int state = SV_LevelState(name);
    if (state == ss_game && length > static_cast<size_t>(MAX_MAP_NAME_IN_PATH))
        Com_Error(ERROR_DROP, "SV_Map: map name %s is too long", name);

    sv.loadgame = loadgame;
    sv.attractloop = attractloop;
    if (sv.state == ss_dead && !loadgame) SV_InitGame();

    Cvar_Set("nextserver", next);
    if (sv_coop->integer && Com_StrCaseCmp(level, "victory.pcx") == 0) Cvar_Set("nextserver", "gamemap \"*base1\"");

    if (sv_client.begin_loading_plaque) sv_client.begin_loading_plaque();
    SV_BroadcastCommand("changing\n");
    if (state == ss_game) {
        SV_SendClientMessages();
        SV_SpawnServer(name, spawnpoint, state, attractloop, loadgame);
        Cbuf_ReplayDefer();
    } else {
        SV_SpawnServer(name, spawnpoint, state, attractloop, loadgame);
    }

    SV_BroadcastCommand("reconnect\n");
}

// ---------------------------------------------------------------------------
// Shutting down

// Tells every client why the server goes and whether to come back; sent
// twice, unreliably, since the channel is about to go.
static void SV_FinalMessage(const char* message, bool reconnect) {
    uint8_t data[MAX_MSGLEN];
    sizebuf msg;
    SZ_Init(&msg, data, sizeof data);
    msg.allowoverflow = true;
    MSG_WriteByte(&msg, svc_print);
    MSG_WriteByte(&msg, PRINT_HIGH);
    MSG_WriteString(&msg, message);
    MSG_WriteByte(&msg, reconnect ? svc_reconnect : svc_disconnect);

    // The slots that were allocated: loading a saved game forces its own
    // slot count before the running game is shut down.
    int maxclients = static_cast<int>(svs.num_client_entities / MAX_EDICTS);
    for (int pass = 0; pass < 2; pass++)
        for (int i = 0; i < maxclients; i++)
            if (svs.clients[i].state >= cs_connected) Netchan_Transmit(&svs.clients[i].netchan, msg.cursize, msg.data);
}

void SV_Shutdown(const char* finalmsg, bool reconnect) {
    if (svs.clients) SV_FinalMessage(finalmsg ? finalmsg : "", reconnect);

    Master_Shutdown();
    // They were told: a later shutdown (quit after killserver) has no
    // master left to tell, and a new game names its own (setmaster).
    memset(master_adr, 0, sizeof master_adr);
    SV_ShutdownGameProgs();
    SV_ServerStopRecording();

    SV_CloseDemoPlayback();  // the playback handle is not part of the level record
    memset(&sv, 0, sizeof sv);
    Com_SetServerState(sv.state);

    Z_Free(svs.clients);
    Z_Free(svs.client_entities);
    memset(&svs, 0, sizeof svs);
}

void SV_ForgetVariables() {
    for (cvar_record** var :
         {&sv_rcon_password, &sv_deathmatch, &sv_coop, &sv_maxclients, &sv_hostname, &sv_timeout, &sv_zombietime,
          &sv_showclamp, &sv_paused, &sv_timedemo, &sv_enforcetime, &sv_allow_download, &sv_allow_download_players,
          &sv_allow_download_models, &sv_allow_download_sounds, &sv_allow_download_maps, &sv_noreload,
          &sv_airaccelerate, &sv_public, &sv_reconnect_limit})
        *var = nullptr;
    SV_ForgetPublicLimits();
}
