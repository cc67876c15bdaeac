// The server's own header: its records, its state and the operations its
// files share. Other folders reach the server only through the host table
// (core/common.h) and game_api.h.
#pragma once

#include <cstdint>

#include "core/core.h"
#include "net/msg.h"
#include "net/netchan.h"
#include "server/game_api.h"
#include "world/world.h"

// ---- states ----
enum server_state : int32_t { ss_dead = 0, ss_loading = 1, ss_game = 2, ss_cinematic = 3, ss_demo = 4, ss_pic = 5 };

enum client_slot_state : int32_t { cs_free = 0, cs_zombie = 1, cs_connected = 2, cs_spawned = 3 };

// ---- sizes ----
constexpr int MAX_MSGLEN = 4096;           // multicast, datagram and packet buffers
constexpr int UPDATE_BACKUP = 16;          // snapshots kept per client
constexpr int RELIABLE_BACKLOG_BYTES = 16384;  // reliable messages waiting for room in the channel
constexpr int UPDATE_MASK = UPDATE_BACKUP - 1;
constexpr int RATE_MESSAGES = 10;          // frames of the rate window
constexpr int LATENCY_COUNTS = 16;
constexpr int MAX_MASTERS = 8;
constexpr int MAX_CHALLENGES = 1024;
constexpr int MAX_LEVEL_STRING = 64;       // a level string holds 63 characters
constexpr int MAX_MAP_NAME_IN_PATH = 54;   // "maps/<name>.bsp" must fit one configstring
constexpr int SERVER_FRAME_MSEC = 100;
constexpr int PORT_MASTER = 27900;
constexpr int MAX_AREA_BYTES = MAX_MAP_AREAS / 8;

// One snapshot of one client (built and sent ten times a second).
struct client_frame {
    int32_t areabytes;
    uint8_t areabits[MAX_AREA_BYTES];
    player_state ps;
    int32_t num_entities;
    uint64_t first_entity;  // running index into svs.client_entities
    int32_t senttime;       // realtime when built
};

// One client slot.
struct client_slot {
    int32_t state;  // client_slot_state
    char userinfo[MAX_INFO_STRING];
    int32_t lastframe;  // last snapshot acknowledged; -1 or less = none
    usercmd lastcmd;
    int32_t command_msec;
    int32_t frame_latency[LATENCY_COUNTS];
    int32_t ping;
    int32_t message_size[RATE_MESSAGES];
    int32_t rate;
    int32_t suppress_count;
    ::edict* edict;  // entity slot + 1
    char name[32];
    int32_t messagelevel;
    sizebuf datagram;
    uint8_t datagram_buf[MAX_MSGLEN];
    client_frame frames[UPDATE_BACKUP];
    uint8_t* download;
    int32_t downloadsize;
    int32_t downloadcount;
    int32_t lastmessage;
    int32_t lastconnect;
    int32_t challenge;
    ::netchan netchan;
    // Whole reliable messages that found the channel's buffer full, in
    // order, each as a 2-byte length and its bytes; they move into the
    // channel as it empties.
    uint8_t reliable_backlog[RELIABLE_BACKLOG_BYTES];
    int32_t backlog_length;
};

struct challenge_entry {
    netadr adr;
    int32_t challenge;
    int32_t time;
};

// Everything about the current level; cleared at every spawn.
struct server_level {
    int32_t state;  // server_state
    int32_t attractloop;
    int32_t loadgame;
    uint32_t time;  // level time in milliseconds; starts at 1000
    uint32_t framenum;
    char name[MAX_QPATH];
    cm_model* models[MAX_MODELS];  // 1 = the world, 2.. the inline models
    char configstrings[MAX_CONFIGSTRINGS][MAX_CONFIGSTRING_CHARS];
    entity_state baselines[MAX_EDICTS];
    sizebuf multicast;
    uint8_t multicast_buf[MAX_MSGLEN];
};

// What lasts from one level to the next; cleared by SV_Shutdown.
struct server_persistent {
    int32_t initialized;
    int32_t realtime;
    char mapcmd[MAX_TOKEN_CHARS];
    uint32_t spawncount;
    client_slot* clients;  // maxclients entries
    uint32_t num_client_entities;
    // A running index that never wraps: a 32-bit one passes 2^32 after a long
    // uptime, and unless the ring size divides 2^32 the states around that
    // point land on each other's places while a delta base still needs them.
    uint64_t next_client_entities;
    entity_state* client_entities;
    int32_t last_heartbeat;
    challenge_entry challenges[MAX_CHALLENGES];
};

extern server_level sv;
extern server_persistent svs;
extern netadr master_adr[MAX_MASTERS];  // port 0: an empty slot
extern game_export* ge;                 // the loaded module's table, or null
extern pmove_params sv_pmove_params;

// The server's variables, registered once by SV_Init (the core's developer,
// dedicated and host_speeds are com_developer, com_dedicated and
// com_host_speeds, registered by the core).
extern cvar_record* sv_rcon_password;
extern cvar_record* sv_deathmatch;
extern cvar_record* sv_coop;
extern cvar_record* sv_maxclients;
extern cvar_record* sv_hostname;
extern cvar_record* sv_timeout;
extern cvar_record* sv_zombietime;
extern cvar_record* sv_showclamp;
extern cvar_record* sv_paused;
extern cvar_record* sv_timedemo;
extern cvar_record* sv_enforcetime;
extern cvar_record* sv_allow_download;
extern cvar_record* sv_allow_download_players;
extern cvar_record* sv_allow_download_models;
extern cvar_record* sv_allow_download_sounds;
extern cvar_record* sv_allow_download_maps;
extern cvar_record* sv_noreload;
extern cvar_record* sv_airaccelerate;
extern cvar_record* sv_public;
extern cvar_record* sv_reconnect_limit;

// Prints only while `developer` is nonzero.
[[gnu::format(printf, 1, 2)]] void SV_DPrint(const char* format, ...);

// The listen server's own client, reached through a table that the client
// fills when it is linked (every entry may be null: a dedicated server).
struct server_client_hooks {
    void (*begin_loading_plaque)();
    // The game directory is about to change: the client drops back to
    // connected and restarts its filesystem.
    void (*game_dir_changed)();
    void (*debug_graph)(float value, int color);
};
extern server_client_hooks sv_client;

// ---- entities of the module ----
// Entity n of the module's array (the engine re-reads the export table at
// every use; the array never moves while the module is loaded).
inline edict* EDICT_NUM(int n) {
    return reinterpret_cast<edict*>(reinterpret_cast<uint8_t*>(ge->edicts) + static_cast<ptrdiff_t>(ge->edict_size) * n);
}
// The entity's number, or -1 for a pointer that is not one of the array's.
int SV_EdictNumber(const edict* ent);
// The client slot an entity belongs to (1..maxclients), or null.
client_slot* SV_ClientOfEdict(const edict* ent);
// The module's entity count, checked against the engine's limit.
int SV_NumEdicts();

// ---- sv_init.cpp ----
// Registers the server's variables and operator commands and sets up the
// packet buffer (once, at program start-up).
void SV_Init();
// Starts a new game: drops or restarts what runs, allocates the client slots
// and the entity ring for maxclients, opens the server socket and loads the
// game module.
void SV_InitGame();
// Interprets a level string ("[*]map[$spawnpoint][+next]", cinematics,
// demos and pictures by their ending) and spawns it; attractloop plays it as
// a demo or cinematic, loadgame restores a saved game's level.
void SV_Map(bool attractloop, const char* levelstring, bool loadgame);
// Loads the map `server` (or starts the cinematic, demo or picture `state`
// names), lets the module spawn its entities at `spawnpoint`, and tells
// connected clients to reload.
void SV_SpawnServer(const char* server, const char* spawnpoint, int state, bool attractloop, bool loadgame);
// Sends finalmsg (and, with reconnect, a reconnect request) to every client,
// tells the masters, unloads the game module and frees the slots. Safe to
// call before the server ever started and more than once.
void SV_Shutdown(const char* finalmsg, bool reconnect);
// Forgets every variable the server registered, for a variable store about
// to be emptied (tests between cases); SV_Init registers them again. Run it
// after SV_Shutdown.
void SV_ForgetVariables();
// The index (1..max-1) of `name` in the configstring block starting at
// `start`; with create, a new name takes the next free slot (broadcast when
// not loading). Null or "" gives 0, and so does an unknown name without
// create. A full block or a name of 64 characters or more is a drop error.
int SV_FindIndex(const char* name, int start, int max, bool create);
// SV_FindIndex in the model, sound and image blocks, creating.
int SV_ModelIndex(const char* name);
int SV_SoundIndex(const char* name);
int SV_ImageIndex(const char* name);
// Stores a configstring from `index` on (a long text runs on into the
// following slots, cut at the end of the table) and broadcasts it unless
// the level is loading.
void SV_SetConfigstring(int index, const char* text);
// Why a level string may not be used, or null when it may.
const char* SV_CheckLevelString(const char* levelstring);

// ---- sv_game.cpp ----
// Loads the game module from the game directories, checks its version and
// its table, and calls its Init; a module that cannot be loaded is a drop
// error.
void SV_InitGameProgs();
// Calls the module's Shutdown and unloads it (nothing when none is loaded).
void SV_ShutdownGameProgs();
// Loads the module and returns its export table, or null.
game_export* Sys_GetGameAPI(game_import* import);
// Unloads the module library (a refusal of the system is fatal).
void Sys_UnloadingGame();
// The module file name on this CPU ("game" + CPU + ".so").
const char* Sys_GameLibraryName();
// The file names the last Sys_GetGameAPI tried and why each was not used
// ("path: reason; ..."), for the error that no module loaded.
const char* Sys_GameLoadReport();
// The table handed to the module (fixed for the life of the program).
const game_import* SV_GameImports();

// ---- sv_send.cpp ----
// Prints to every spawned client whose message level allows `level` (and to
// the console of a dedicated server), in their reliable streams.
[[gnu::format(printf, 2, 3)]] void SV_BroadcastPrintf(int level, const char* format, ...);
// Prints to one client's reliable stream when its message level allows it.
[[gnu::format(printf, 3, 4)]] void SV_ClientPrintf(client_slot* cl, int level, const char* format, ...);
// Appends one whole message to a client's reliable stream. When the
// channel's buffer has no room it waits in the client's backlog; only a full
// backlog overflows the stream (and the client is dropped). A message of
// prints alone may fill half the backlog; past that it is left out for this
// client (counted, and noted on the console every few seconds).
void SV_WriteReliable(client_slot* cl, const uint8_t* data, int length);
// Moves waiting messages into the channel's buffer while they fit.
void SV_FlushReliableBacklog(client_slot* cl);
// Sends a stufftext command to every connected client, reliably.
[[gnu::format(printf, 1, 2)]] void SV_BroadcastCommand(const char* format, ...);
// Sends the multicast buffer to the clients `to` (a multicast_kind) selects
// from `origin` (everyone, those who may hear it, those who may see it;
// reliably for the _R kinds), then clears it.
void SV_Multicast(const float origin[3], int to);
// Sends a sound of an entity, or at `origin` when that is not null, to the
// clients that can hear it (everyone with CHAN_NO_PHS_ADD; reliably with
// CHAN_RELIABLE). Out-of-range volume, attenuation or offset are fatal.
void SV_StartSound(const float origin[3], edict* entity, int channel, int soundindex, float volume,
                   float attenuation, float timeofs);
// Sends the messages waiting for every client (the reliable stream and the
// datagram; snapshots come with the snapshot code).
void SV_SendClientMessages();

// ---- sv_main.cpp ----
// One server frame of msec milliseconds: timeouts, incoming packets, and
// once 100 ms have gathered, one frame of the game module and a snapshot to
// every client (docs/architecture.md, "The server frame").
void SV_Frame(int msec);
// The buffer incoming packets are read into.
void SV_InitPacketBuffer();
extern sizebuf sv_net_message;
// Tells the master servers that this server goes away.
void Master_Shutdown();

// ---- connection state: sv_main.cpp, sv_user.cpp, sv_send.cpp, sv_ents.cpp ----
// Connectionless packets, the handshake, the client command stream and
// snapshots. Everything a client sends is outside input: these functions
// check every field and never raise an error because of one.

// The client-to-server opcodes (clc_op) are in core/records.h: this server
// refuses protocol 35's clc_setting like any opcode it does not know.

// Reads every packet waiting on the server socket and the loopback queue.
void SV_ReadPackets();
// Answers one connectionless packet (status, info, ping, getchallenge,
// connect, rcon); anything else is printed and ignored.
void SV_ConnectionlessPacket(const netadr& from, sizebuf* message);
// Appends svc_disconnect, tells the module (spawned clients), ends a
// download; the slot becomes a zombie.
void SV_DropClient(client_slot* cl);
// Re-reads name, rate and message level after the module had its say.
void SV_UserinfoChanged(client_slot* cl);
// Removes every "ip" pair and sets the sender's address; false when the
// text has no room for it.
bool SV_SetUserinfoAddress(char* userinfo, const netadr& from);
// The server info and one line per player, at most 4079 characters.
const char* SV_StatusString();
// A decimal number from outside: 0 when there is none, clamped to int32.
int SV_ParseInt(const char* text);
// Sends the status to the master servers every 300 seconds (public
// dedicated servers only).
void Master_Heartbeat();
// Parses one accepted channel packet of a client.
void SV_ReadClientMessage(client_slot* cl, sizebuf* message);
// Runs one client text command (tokenized without expansion).
void SV_ExecuteUserCommand(const char* text);
// Moves to `nextserver` (or kills the server) outside a running game.
void SV_Nextserver();
// Ends the client's download and frees its file.
void SV_CloseDownload(client_slot* cl);
// Sends a download chunk that had to wait for room in the reliable stream.
void SV_ContinueDownload(client_slot* cl);
// Server-demo playback ("demos/<level>") for ss_demo.
void SV_OpenDemoPlayback();
void SV_CloseDemoPlayback();
// Builds the client's snapshot of this frame: its player state and the
// entities its view (PVS and connected areas) contains.
void SV_BuildClientFrame(client_slot* cl);
// Writes the current frame into msg within its room (false: no room).
bool SV_WriteFrameToClient(client_slot* cl, sizebuf* msg);

// ---- sv_world.cpp ----
// Empties the area tree and builds it anew over the loaded world's bounds.
void SV_ClearWorld();
// Links an entity into the area tree after a change of origin, bounds or
// solid: computes its absolute box, clusters, areas and packed solid.
void SV_LinkEdict(edict* ent);
// Takes an entity out of the area tree (nothing when it is not linked).
void SV_UnlinkEdict(edict* ent);
// Fills list with at most maxcount linked entities whose box touches
// mins..maxs, from the solid or trigger lists (areatype); returns the count.
int SV_AreaEdicts(const float mins[3], const float maxs[3], edict** list, int maxcount, int areatype);
// The world's and the solid entities' contents at a point.
int SV_PointContents(const float point[3]);
// A box trace against the world and the linked solid entities; passedict
// and what it owns are skipped. Null mins or maxs mean a point.
trace SV_Trace(const float start[3], const float mins[3], const float maxs[3], const float end[3], edict* passedict,
               int contentmask);
// The collision head node of an entity: its inline model's (SOLID_BSP; a
// missing one is fatal) or a box hull of its bounds.
int SV_HullForEntity(const edict* ent);

// ---- sv_ccmds.cpp ----
// Registers the operator commands (map, gamemap, status, kick, save, ...).
void SV_InitOperatorCommands();

// ---- operator commands, saved games and server demos (sv_ccmds.cpp,
// sv_save.cpp, sv_demo.cpp) ----
// The player named by the first argument (a slot number or an exact name),
// or null with the reason printed.
client_slot* SV_SetPlayer();
// One row of the "status" table.
void SV_FormatStatusLine(const client_slot* cl, int slot, char* out, size_t size);
// Changes level keeping the state of the levels visited ("gamemap").
void SV_GameMap(const char* levelstring);

// Slots are directories "save/<slot>" below the game directory.
constexpr const char* SAVE_WORKING_SLOT = "current";
// The list of lengths and CRC-32s of a saved slot's files.
constexpr const char* SAVE_CHECKSUM_FILE = "checksums.txt";
constexpr const char* SAVE_CHECKSUM_HEADER = "tarnex2 slot checksums 1";
constexpr const char* SAVE_AUTOSAVE_SLOT = "save0";
constexpr int SAVE_COMMENT_BYTES = 32;
constexpr int SAVE_MAPCMD_BYTES = 128;
constexpr int SAVE_HEADER_BYTES = SAVE_COMMENT_BYTES + SAVE_MAPCMD_BYTES;
constexpr int SAVE_FIELD_BYTES = 128;  // a variable's name, then its value
constexpr int MAX_SAVED_VARIABLES = 1024;

// "server.ssv", checked whole; `variables` points into the caller's bytes.
struct saved_server {
    char comment[SAVE_COMMENT_BYTES + 1];
    char mapcmd[MAX_LEVEL_STRING];
    const uint8_t* variables;
    int variable_count;
};
// Why a slot name may not be used, or null when it may.
const char* SV_CheckSaveName(const char* name);
// Whether the name is the working slot ("current"), which no command may name.
bool SV_IsWorkingSlot(const char* name);
// Deletes the slot's server and game files, level files (.sv2, .sav) and
// checksum list.
void SV_WipeSaveGame(const char* slot);
// Replaces slot dst with a copy of slot src (nothing when they are the same
// slot), writing dst's checksum list.
void SV_CopySaveGame(const char* src, const char* dst);
// Null when every file the slot's checksum list names is as it was saved (or
// the slot keeps no list); otherwise why not.
const char* SV_CheckSlotChecksums(const char* slot);
// Whether a file name of a slot is a plain name (no path, no odd bytes).
bool SV_SlotFileNameIsPlain(const char* file);
// The writers of the working slot: false (with a message) when the file
// could not be written whole.
bool SV_WriteServerFile(bool autosave);
// Why the bytes are not a server file, or null (then `out` is filled).
const char* SV_ParseServerFile(const uint8_t* data, int length, saved_server* out);
// Restores the saved variables and the level string of a checked server file.
void SV_ReadServerFile(const saved_server* saved);
// Writes the current level's file (entities and portal state) into the
// working slot; false (with a message) when it could not be written whole.
bool SV_WriteLevelFile();
// Why a level file of that length cannot be read, or null.
const char* SV_CheckLevelFile(int length);
// Reads the working slot's level file of the current map; false (with a
// message, nothing changed) when it is missing or damaged.
bool SV_ReadLevelFile();
// Whether the working slot holds a level file of that map.
bool SV_SavedLevelExists(const char* mapname);
// The spawn's last step: a level visited before in this unit comes back as
// it was left (not in deathmatch, not with sv_noreload).
void SV_ReloadSavedLevel(bool loadgame);
// Checks the whole slot, then makes it the working slot and starts it.
void SV_LoadGame(const char* slot);
// The map part of a level string ("*base1$start+next" gives "base1").
void SV_LevelMapName(const char* levelstring, char* out, size_t size);
// Whether the map a level string names exists (cinematics, demos and
// pictures always pass); `missing` gets the path looked for.
bool SV_LevelMapExists(const char* levelstring, char* missing, size_t size);
// The server state a level name (without '*', '$' or '+' parts) starts:
// ss_cinematic, ss_demo or ss_pic by its ending, otherwise ss_game.
int SV_LevelState(const char* name);

// Why a demo name may not be used, or null.
const char* SV_CheckDemoName(const char* name);
// Starts recording a server demo "demos/<name>.dm2" of the running level.
void SV_ServerRecord(const char* name);
// Whether a server demo is being recorded.
bool SV_DemoRecording();
// Copies a multicast message into the current frame of the recording.
void SV_DemoMulticast(const uint8_t* data, int length);
// Appends the current frame to the recording (once per server frame).
void SV_RecordDemoMessage();
// Ends the recording (serverstop, server shutdown).
void SV_ServerStopRecording();
// ---- end of operator commands, saved games and server demos ----
