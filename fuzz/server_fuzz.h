// Shared set-up of the fuzz targets over the server's file readers: the
// server's variables and commands, a few client slots and an export table
// that stands in for the game module (it accepts every client and does
// nothing else), so a reader runs as inside a level without loading one.
// Start fuzz_setup::make_game_tree and the filesystem first.
#pragma once

#include <cstring>
#include <string>

#include "core/core.h"
#include "net/netchan.h"
#include "server/server.h"

namespace server_fuzz {

constexpr int SLOTS = 2;
constexpr int ENTITIES = 24;  // the world, the slots' entities, then others

struct fuzz_entity {
    edict e;
};
inline fuzz_entity entities[ENTITIES];
inline gclient clients[SLOTS + 1];
inline game_export exports;

inline void nothing() {}
inline void spawn(const char*, const char*, const char*) {}
inline void path(const char*) {}
inline void write_game(const char*, int32_t) {}
inline int32_t accept(edict* e, char*) {
    e->client = &clients[e->s.number];
    return 1;
}
inline void edict_call(edict*) {}
inline void userinfo(edict*, char*) {}
inline void think(edict*, usercmd*) {}

// The server's state for level `name` in state `state`, with the stand-in
// module; no client connected yet.
inline void start(const char* name, int state) {
    NET_Init();
    Netchan_Init();
    Com_RegisterVariables();  // the server reads the core's developer, dedicated, host_speeds
    SV_Init();
    Cvar_FullSet("maxclients", std::to_string(SLOTS).c_str(), CV_SERVERINFO | CV_LATCH_GAME);
    svs.initialized = true;
    svs.clients = static_cast<client_slot*>(Z_TagMalloc(sizeof(client_slot) * SLOTS, TAG_CLIENTS));
    memset(svs.clients, 0, sizeof(client_slot) * SLOTS);
    svs.num_client_entities = SLOTS * MAX_EDICTS;
    svs.client_entities =
        static_cast<entity_state*>(Z_TagMalloc(sizeof(entity_state) * svs.num_client_entities, TAG_CLIENTS));
    svs.spawncount = 1;
    exports.apiversion = GAME_API_VERSION;
    exports.Init = exports.Shutdown = exports.RunFrame = exports.ServerCommand = nothing;
    exports.SpawnEntities = spawn;
    exports.WriteGame = write_game;
    exports.ReadGame = exports.WriteLevel = exports.ReadLevel = path;
    exports.ClientConnect = accept;
    exports.ClientBegin = exports.ClientDisconnect = exports.ClientCommand = edict_call;
    exports.ClientUserinfoChanged = userinfo;
    exports.ClientThink = think;
    exports.edicts = &entities[0].e;
    exports.edict_size = sizeof(fuzz_entity);
    exports.num_edicts = SLOTS + 1;
    ge = &exports;
    for (int i = 0; i < ENTITIES; i++) entities[i].e.s.number = i;
    sv.state = state;
    Com_SetServerState(state);
    Com_StrCopy(sv.name, name, sizeof sv.name);
    SZ_Init(&sv.multicast, sv.multicast_buf, sizeof sv.multicast_buf);
}

// Slot `slot` as a client from 127.0.0.1 (or over the loopback queue, whose
// packets the caller can read back) that has connected and is entering the
// level (a fresh channel; whatever the slot held is gone).
inline client_slot* connect(int slot, bool loopback = false) {
    client_slot* cl = &svs.clients[slot];
    SV_CloseDownload(cl);
    memset(cl, 0, sizeof *cl);
    netadr from{};
    from.type = loopback ? NA_LOOPBACK : NA_IP;
    if (!loopback) from.ip[0] = 127, from.ip[3] = 1;
    from.port = static_cast<uint16_t>(0x3d6d + slot);
    cl->edict = &entities[slot + 1].e;
    cl->edict->client = &clients[slot + 1];
    Netchan_Setup(NS_SERVER, &cl->netchan, from, PROTOCOL_VERSION_DEFAULT, slot);
    SZ_Init(&cl->datagram, cl->datagram_buf, sizeof cl->datagram_buf);
    cl->datagram.allowoverflow = 1;
    cl->state = cs_connected;
    cl->lastframe = -1;
    Com_StrCopy(cl->userinfo, "\\name\\fuzzer", sizeof cl->userinfo);
    Com_StrCopy(cl->name, "fuzzer", sizeof cl->name);
    return cl;
}

// Runs one text command of a client the way its packet carries it.
inline void client_command(client_slot* cl, const std::string& text) {
    uint8_t buf[MAX_MSGLEN];
    sizebuf msg;
    SZ_Init(&msg, buf, sizeof buf);
    MSG_WriteByte(&msg, clc_stringcmd);
    MSG_WriteString(&msg, text.c_str());
    MSG_BeginReading(&msg);
    SV_ReadClientMessage(cl, &msg);
}

}  // namespace server_fuzz
