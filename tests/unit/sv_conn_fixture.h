// An in-process server for the connection, command-stream and snapshot
// tests: the server's own variables and spawn code on a compiled sample map,
// its socket on 127.0.0.1 (a port the system picks), and a small game table
// in the test that accepts players, moves them with the shared movement and
// answers a few client commands. Scripted clients talk to it over real UDP;
// their waiting loops run the server frame by the wall clock.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "core/core.h"
#include "filesystem/filesystem.h"
#include "net/netadr.h"
#include "net/netchan.h"
#include "server/server.h"
#include "tests/support/core_fixture.h"
#include "tests/support/script_client.h"
#include "tests/unit/cm_test_util.h"

namespace conn_test {

// ---- the test's game table ----
struct test_client {
    gclient g;
};
struct test_entity {
    // Must stay the first member: the server sees only edict pointers, and ent_of casts them back
    // to the whole struct.
    edict e;
    // Counts the moves run for this player. Only G_Init and the reuse of an entity slot clear it,
    // so it carries on when a player begins again.
    int think_count;
    int msec_total;
};

inline game_import gi;
inline game_export exports;
inline test_entity entities[MAX_EDICTS];
// Indexed by entity number, so player 1 uses entry 1 and entry 0 stays unused.
inline test_client clients[MAX_CLIENTS + 1];
inline int maxclients;
inline edict* moving;  // the player the trace callback moves
inline int disconnects;
inline int begins;
inline bool spinning;  // "spin": every non-player entity changes its frame each server frame

inline test_entity* ent_of(edict* e) { return reinterpret_cast<test_entity*>(e); }

// Spawn spots on arena: the first two in the hall, the third behind the door.
inline const float spawn_spots[][3] = {{0, -400, 24}, {-384, -600, 24}, {-900, 0, 24}, {384, 600, 24}};

// The callback has no parameter for the moving entity, so it is taken from the global that
// G_ClientThink sets. Without it the player's trace would hit the player's own box.
inline trace move_trace(const float start[3], const float mins[3], const float maxs[3], const float end[3]) {
    return gi.trace(start, mins, maxs, end, moving, MASK_PLAYERSOLID);
}
inline int32_t move_contents(const float p[3]) { return gi.pointcontents(p); }

// A grid of visible entities in the hall.
inline void spawn_grid(int count) {
    // Appends after the entities in use and stops quietly when the table is full, so fewer than
    // count may appear.
    for (int i = 0; i < count && exports.num_edicts < MAX_EDICTS; i++) {
        test_entity* m = &entities[exports.num_edicts++];
        memset(m, 0, sizeof *m);
        m->e.inuse = 1;
        // The number has to equal the array index, because clients and server slots are looked up
        // by it.
        m->e.s.number = static_cast<int>(m - entities);
        // Twenty to a row, 40 units apart, with rows 9 units apart. Entity 25 lands at x -200, y
        // -191, z 104. The other fields also vary with i, so that state mixed up between entities
        // can be noticed.
        VectorSet(m->e.s.origin, -400.0f + (i % 20) * 40, -200.0f + (i / 20) * 9, 100.0f + i % 7);
        VectorSet(m->e.s.angles, 0, static_cast<float>(i % 360), 0);
        m->e.s.modelindex = 2;
        m->e.s.frame = i;
        m->e.s.skinnum = i * 3;
        m->e.s.effects = static_cast<uint32_t>(i) * 1000u;
        gi.linkentity(&m->e);
    }
}

// Entities the level spawns with (so they have baselines).
inline int level_entities;

inline void G_Init() {
    // The server constructor sets this cvar before calling Init; the 4 is only the default.
    maxclients = static_cast<int>(gi.cvar("maxclients", "4", 0)->value);
    memset(entities, 0, sizeof entities);
    memset(clients, 0, sizeof clients);
    exports.edicts = &entities[0].e;
    // The stride is that of the larger test struct, so the server steps over the counters behind
    // each edict.
    exports.edict_size = sizeof(test_entity);
    // Entity 0 is the world and 1 to maxclients are the players, so other entities start at
    // maxclients + 1.
    exports.num_edicts = maxclients + 1;
    for (int i = 0; i <= maxclients; i++) entities[i].e.s.number = i;
}
inline void G_Shutdown() {}
inline void G_SpawnEntities(const char*, const char*, const char*) {
    entities[0].e.inuse = 1;
    // Drops the previous level's extra entities by moving the count back, while the world and
    // player entries keep their contents.
    exports.num_edicts = maxclients + 1;
    spawn_grid(level_entities);
}
inline int32_t G_ClientConnect(edict* ent, char* userinfo) {
    // A test asks to be turned away by putting refuse=1 in its userinfo. The reason goes back
    // through the same string, and returning 0 rejects the client.
    if (!strcmp(Info_ValueForKey(userinfo, "refuse"), "1")) {
        Info_SetValueForKey(userinfo, "rejmsg", "no entry");
        return 0;
    }
    ent->client = &clients[ent->s.number].g;
    return 1;
}
inline void G_ClientBegin(edict* ent) {
    begins++;
    int slot = ent->s.number - 1;
    const float* spot = spawn_spots[slot % 4];
    ent->inuse = 1;
    ent->client = &clients[ent->s.number].g;
    // Clears the old player state, so a client entering again after a level change starts from its
    // spawn spot without leftover movement.
    memset(&ent->client->ps, 0, sizeof ent->client->ps);
    VectorCopy(spot, ent->s.origin);
    // Player movement stores positions in eighths of a unit: -400 becomes -3200. G_ClientThink
    // multiplies by 0.125 to get back.
    for (int i = 0; i < 3; i++) ent->client->ps.pmove.origin[i] = static_cast<int16_t>(spot[i] * 8);
    ent->client->ps.viewoffset[2] = 22;
    VectorSet(ent->mins, -16, -16, -24);
    VectorSet(ent->maxs, 16, 16, 32);
    ent->solid = SOLID_BBOX;
    ent->s.modelindex = 255;
    // Linking comes last because it places the entity by the origin and bounds set above.
    gi.linkentity(ent);
}
inline void G_ClientUserinfoChanged(edict*, char*) {}
inline void G_ClientDisconnect(edict* ent) {
    disconnects++;
    gi.unlinkentity(ent);
    ent->s.modelindex = 0;
    ent->solid = SOLID_NOT;
    ent->inuse = 0;
}
// Most replies are prints with a fixed prefix, such as "echo:", which a test can search for in
// what its client received.
inline void G_ClientCommand(edict* ent) {
    const char* cmd = gi.argv(0);
    if (!strcmp(cmd, "echo")) {
        gi.cprintf(ent, PRINT_HIGH, "echo:%s\n", gi.args());
    } else if (!strcmp(cmd, "ip")) {
        // Server slots count from 0 and player entities from 1, hence the minus one.
        client_slot* cl = &svs.clients[ent->s.number - 1];
        gi.cprintf(ent, PRINT_HIGH, "ip:%s\n", Info_ValueForKey(cl->userinfo, "ip"));
    } else if (!strcmp(cmd, "say")) {
        gi.bprintf(PRINT_CHAT, "%s: %s\n", svs.clients[ent->s.number - 1].name, gi.args());
    } else if (!strcmp(cmd, "missile")) {
        test_entity* m = &entities[exports.num_edicts++];
        memset(m, 0, sizeof *m);
        m->e.inuse = 1;
        m->e.s.number = static_cast<int>(m - entities);
        VectorCopy(ent->s.origin, m->e.s.origin);
        m->e.s.origin[2] += 40;
        m->e.s.modelindex = 3;
        // Ties the entity to the player who issued the command; set before linking, like its box.
        m->e.owner = ent;
        VectorSet(m->e.mins, -4, -4, -4);
        VectorSet(m->e.maxs, 4, 4, 4);
        m->e.solid = SOLID_BBOX;
        gi.linkentity(&m->e);
    } else if (!strcmp(cmd, "ents")) {
        spawn_grid(atoi(gi.argv(1)));
    } else if (!strcmp(cmd, "spin")) {
        spinning = true;
    } else if (!strcmp(cmd, "sound")) {
        // The command takes attenuation first and channel second, the reverse of their order in
        // this call.
        gi.sound(ent, atoi(gi.argv(2)), 1, 1.0f, static_cast<float>(atof(gi.argv(1))), 0);
    } else {
        gi.cprintf(ent, PRINT_HIGH, "unknown:%s\n", cmd);
    }
}
inline void G_ClientThink(edict* ent, usercmd* cmd) {
    test_entity* t = ent_of(ent);
    t->think_count++;
    t->msec_total += cmd->msec;
    // The movement works on a copy: state goes in from the player, and the result is written back
    // to both the player state and the entity origin.
    pmove_context pm{};
    pm.s = ent->client->ps.pmove;
    pm.cmd = *cmd;
    pm.trace = move_trace;
    pm.pointcontents = move_contents;
    // Must be set before Pmove, which calls move_trace.
    moving = ent;
    gi.Pmove(&pm);
    ent->client->ps.pmove = pm.s;
    for (int i = 0; i < 3; i++) ent->s.origin[i] = pm.s.origin[i] * 0.125f;
    // The stats travel in the snapshots, so a test can read on the client how many moves ran and
    // how much time they covered.
    ent->client->ps.stats[10] = static_cast<int16_t>(t->think_count);
    // The mask keeps the value within a positive 16-bit number, so it wraps at 32768: a total of
    // 32770 is sent as 2.
    ent->client->ps.stats[13] = static_cast<int16_t>(t->msec_total & 0x7fff);
    // The origin has changed, so the server's record of where the player stands is renewed.
    gi.linkentity(ent);
}
inline void G_RunFrame() {
    if (!spinning) return;
    // Starts after the world and the players. The frame wraps from 255 to 0, and a grid entity
    // that spawned with frame 300 goes to 45 on its first step.
    for (int i = maxclients + 1; i < exports.num_edicts; i++) entities[i].e.s.frame = (entities[i].e.s.frame + 1) & 255;
}
inline void G_ServerCommand() {}
inline void G_Path(const char*) {}
inline void G_WriteGame(const char*, int32_t) {}

inline game_export* G_GetAPI(const game_import* import) {
    // Copied whole, so the callbacks above can use it after this call returns.
    gi = *import;
    exports.apiversion = GAME_API_VERSION;
    exports.Init = G_Init;
    exports.Shutdown = G_Shutdown;
    exports.SpawnEntities = G_SpawnEntities;
    exports.WriteGame = G_WriteGame;
    // Three of the save and load entries share one empty function, since they have the same
    // signature; WriteGame takes one more argument and has its own.
    exports.ReadGame = G_Path;
    exports.WriteLevel = G_Path;
    exports.ReadLevel = G_Path;
    exports.ClientConnect = G_ClientConnect;
    exports.ClientBegin = G_ClientBegin;
    exports.ClientUserinfoChanged = G_ClientUserinfoChanged;
    exports.ClientDisconnect = G_ClientDisconnect;
    exports.ClientCommand = G_ClientCommand;
    exports.ClientThink = G_ClientThink;
    exports.RunFrame = G_RunFrame;
    exports.ServerCommand = G_ServerCommand;
    return &exports;
}

// ---- the server ----
struct server {
    cm_test::game_dir game;
    int port = 0;
    unsigned last_clock = 0;

    // level_ents: entities the level spawns with, in a grid in the hall.
    explicit server(int slots = 4, const char* map = "arena", int level_ents = 0) {
        // Set before the level spawns below, because G_SpawnEntities reads it.
        level_entities = level_ents;
        // The game table's counters and switches start afresh with each server.
        begins = disconnects = 0;
        spinning = false;
        moving = nullptr;
        NET_Init();
        NET_Shutdown();
        Netchan_Init();
        Cvar_Set("net_ignore_icmp", "0");
        Cvar_FullSet("ip", "127.0.0.1", CV_NOSET);
        // The address and port must be set before NET_Config opens the socket further down.
        Cvar_FullSet("port", "0", CV_NOSET);
        Cvar_FullSet("dedicated", "0", CV_NOSET);
        Com_RegisterVariables();  // the server reads the core's developer, dedicated, host_speeds
        SV_Init();
        // Set before Init, where the game reads it to decide which entities are players.
        Cvar_FullSet("maxclients", std::to_string(slots).c_str(), CV_SERVERINFO | CV_LATCH_GAME);
        Cvar_FullSet("deathmatch", "1", CV_SERVERINFO | CV_LATCH_GAME);

        // The game start without loading a library: the test's table.
        svs.initialized = true;
        svs.spawncount = 4242;
        svs.clients = static_cast<client_slot*>(Z_TagMalloc(sizeof(client_slot) * slots, TAG_CLIENTS));
        memset(svs.clients, 0, sizeof(client_slot) * slots);
        // Room for a full entity table for each slot.
        svs.num_client_entities = static_cast<uint32_t>(slots) * MAX_EDICTS;
        svs.client_entities =
            static_cast<entity_state*>(Z_TagMalloc(sizeof(entity_state) * svs.num_client_entities, TAG_CLIENTS));
        memset(svs.client_entities, 0, sizeof(entity_state) * svs.num_client_entities);
        NET_Config(NET_SERVER_SOCKET);
        svs.last_heartbeat = -99999;
        ge = G_GetAPI(SV_GameImports());
        ge->Init();
        // Needs Init to have filled in the edict table and its stride. Slot 0 gets entity 1,
        // because entity 0 is the world.
        for (int i = 0; i < slots; i++) svs.clients[i].edict = EDICT_NUM(i + 1);

        game.write_map(map, cm_test::compile_sample(map));
        SV_SpawnServer(map, "", ss_game, false, false);

        netadr a{};
        EXPECT_TRUE(NET_LocalAddress(NS_SERVER, &a));
        // The system has chosen the port by now; the address keeps it in network byte order, and
        // script clients are given it in host order.
        port = ntohs(a.port);
        // Read last, so the time spent compiling the map is not counted in the first frame.
        last_clock = Sys_ClockMs();
    }

    // Runs the server frame for the wall-clock time since the last call.
    void pump() {
        unsigned now = Sys_ClockMs();
        // Unsigned subtraction gives the right difference even when the clock wraps between two
        // calls.
        int msec = static_cast<int>(now - last_clock);
        // Within the same millisecond nothing runs and last_clock stays as it was, so no time is
        // lost.
        if (msec <= 0) return;
        last_clock = now;
        // A server error becomes a test failure instead of an exception escaping through the
        // client's waiting loop.
        try {
            SV_Frame(msec);
        } catch (const com_abort&) {
            ADD_FAILURE() << "server raised: " << Com_ErrorMessage();
        }
    }

    void attach(script_client& c) {
        c.set_server(port);
        // The lambda keeps a pointer to this server, so the server must outlive the client's use
        // of it; tests declare the server first.
        c.pump = [this] { pump(); };
    }

    client_slot* slot(int i) { return &svs.clients[i]; }
    edict* player(int i) { return EDICT_NUM(i + 1); }
};

// Returns the reason with the result, so ASSERT_TRUE prints the server's own reply, such as a full
// server, when the connection is turned down.
inline ::testing::AssertionResult in_game(script_client& c, const std::string& name) {
    std::string reply = c.connect(script_userinfo(name));
    if (reply != "client_connect") return ::testing::AssertionFailure() << "connect: " << reply;
    if (!c.enter_game()) return ::testing::AssertionFailure() << "no snapshot after the handshake";
    return ::testing::AssertionSuccess();
}

}  // namespace conn_test
