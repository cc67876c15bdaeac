// Server figures on the sample map "arena" with a stand-in game table in this
// file (no game module, no connected clients): building the snapshots of 16
// clients, and one stand-in server frame for 8, 32 and 128 hand-filled client
// slots, timed as a whole: the stand-in game frame (100 entities move), the
// send step (frames, deltas against the frame each slot is made to
// acknowledge, rate control, the channel, real UDP to one sink socket on
// 127.0.0.1) and the sink reading every packet. Reported with it: the
// snapshot and unreliable bytes each client is sent per second (the message
// after the channel header; reliable data aside). Players stand still,
// spread over the hall and the east rooms. The whole server frame with
// connected clients is bench/sv_frame.cpp.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/core.h"
#include "filesystem/filesystem.h"
#include "net/netadr.h"
#include "net/netchan.h"
#include "server/server.h"

#ifdef T2_MAPS_DIR
#include "mapc.h"
#endif

namespace {

constexpr int MOVERS = 100;

struct bench_entity {
    edict e;
};
bench_entity entities[MAX_EDICTS];
gclient clients[MAX_CLIENTS + 1];
game_export exports;
int slots;

void G_Nothing() {}
void G_Spawn(const char*, const char*, const char*) {}
void G_Path(const char*) {}
void G_Write(const char*, int32_t) {}
int32_t G_Connect(edict*, char*) { return 1; }
void G_Edict(edict*) {}
void G_Userinfo(edict*, char*) {}
void G_Think(edict*, usercmd*) {}
void G_RunFrame() {
    for (int i = slots + 1; i < exports.num_edicts; i++) {
        edict& e = entities[i].e;
        e.s.origin[0] = -400.0f + static_cast<float>((i * 37 + sv.framenum * 3) % 800);
        e.s.frame = static_cast<int32_t>(sv.framenum & 63);
        SV_LinkEdict(&e);
    }
}

int sink_fd = -1;
netadr sink{};

void drain_sink() {
    char buf[2048];
    while (recv(sink_fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
}

void init_once() {
    static bool done = false;
    if (done) return;
    done = true;
    Com_InitCommandCore();
    std::string dir = (std::filesystem::temp_directory_path() / "t2bench-sv").string();
    std::filesystem::create_directories(dir + "/basekv/maps");
#ifdef T2_MAPS_DIR
    FILE* f = fopen((std::string(T2_MAPS_DIR) + "/arena.map").c_str(), "rb");
    std::string text;
    char buf[4096];
    size_t n;
    while (f && (n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    if (f) fclose(f);
    std::vector<uint8_t> bsp;
    std::string error;
    if (!mapc_compile(text, "arena", bsp, error)) fprintf(stderr, "arena: %s\n", error.c_str());
    FILE* out = fopen((dir + "/basekv/maps/arena.bsp").c_str(), "wb");
    fwrite(bsp.data(), 1, bsp.size(), out);
    fclose(out);
#endif
    Cvar_ForceSet("basedir", dir.c_str());
    FS_InitFilesystem();
    NET_Init();
    Netchan_Init();
    Cvar_FullSet("ip", "127.0.0.1", CV_NOSET);
    Cvar_FullSet("port", "0", CV_NOSET);
    Com_RegisterVariables();  // the server reads the core's developer, dedicated, host_speeds
    SV_Init();

    sink_fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    bind(sink_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int big = 8 << 20;
    setsockopt(sink_fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    socklen_t length = sizeof a;
    getsockname(sink_fd, reinterpret_cast<sockaddr*>(&a), &length);
    sink.type = NA_IP;
    memcpy(sink.ip, &a.sin_addr, 4);
    sink.port = a.sin_port;
}

// A spawned server with `count` clients in the game.
void start_server(int count) {
    init_once();
    if (svs.clients) SV_Shutdown("bench\n", false);
    NET_Config(0);
    slots = count;
    Cvar_FullSet("maxclients", std::to_string(count).c_str(), CV_SERVERINFO | CV_LATCH_GAME);
    Cvar_FullSet("deathmatch", "1", CV_SERVERINFO | CV_LATCH_GAME);
    svs.initialized = true;
    svs.clients = static_cast<client_slot*>(Z_TagMalloc(sizeof(client_slot) * count, TAG_CLIENTS));
    memset(svs.clients, 0, sizeof(client_slot) * count);
    svs.num_client_entities = static_cast<uint32_t>(count) * MAX_EDICTS;
    svs.client_entities =
        static_cast<entity_state*>(Z_TagMalloc(sizeof(entity_state) * svs.num_client_entities, TAG_CLIENTS));
    memset(svs.client_entities, 0, sizeof(entity_state) * svs.num_client_entities);
    NET_Config(NET_SERVER_SOCKET);

    memset(entities, 0, sizeof entities);
    memset(clients, 0, sizeof clients);
    exports.apiversion = GAME_API_VERSION;
    exports.Init = exports.Shutdown = G_Nothing;
    exports.RunFrame = G_RunFrame;
    exports.ServerCommand = G_Nothing;
    exports.SpawnEntities = G_Spawn;
    exports.WriteGame = G_Write;
    exports.ReadGame = exports.WriteLevel = exports.ReadLevel = G_Path;
    exports.ClientConnect = G_Connect;
    exports.ClientBegin = exports.ClientDisconnect = exports.ClientCommand = G_Edict;
    exports.ClientUserinfoChanged = G_Userinfo;
    exports.ClientThink = G_Think;
    exports.edicts = &entities[0].e;
    exports.edict_size = sizeof(bench_entity);
    exports.num_edicts = count + 1 + MOVERS;
    ge = &exports;
    for (int i = 0; i < exports.num_edicts; i++) entities[i].e.s.number = i;
    SV_SpawnServer("arena", "", ss_game, false, false);
    exports.num_edicts = count + 1 + MOVERS;

    for (int i = 0; i < count; i++) {
        client_slot* cl = &svs.clients[i];
        edict& e = entities[i + 1].e;
        cl->edict = &e;
        cl->state = cs_spawned;
        cl->rate = 15000;
        cl->lastframe = -1;
        snprintf(cl->name, sizeof cl->name, "p%d", i);
        SZ_Init(&cl->datagram, cl->datagram_buf, sizeof cl->datagram_buf);
        cl->datagram.allowoverflow = 1;
        Netchan_Setup(NS_SERVER, &cl->netchan, sink, PROTOCOL_VERSION_DEFAULT, i);
        e.inuse = 1;
        e.client = &clients[i + 1];
        float x = -1100.0f + static_cast<float>((i * 97) % 2300), y = -700.0f + static_cast<float>((i * 53) % 1400);
        VectorSet(e.s.origin, x, y, 24);
        for (int k = 0; k < 3; k++) e.client->ps.pmove.origin[k] = static_cast<int16_t>(e.s.origin[k] * 8);
        e.client->ps.viewoffset[2] = 22;
        VectorSet(e.mins, -16, -16, -24);
        VectorSet(e.maxs, 16, 16, 32);
        e.solid = SOLID_BBOX;
        e.s.modelindex = 255;
        SV_LinkEdict(&e);
    }
    for (int i = count + 1; i < exports.num_edicts; i++) {
        edict& e = entities[i].e;
        e.inuse = 1;
        e.s.modelindex = 2;
        VectorSet(e.s.origin, 0, static_cast<float>(-300 + (i % 30) * 20), 60);
        VectorSet(e.mins, -8, -8, -8);
        VectorSet(e.maxs, 8, 8, 8);
        SV_LinkEdict(&e);
    }
}

// One server frame's game step and send; every client then acknowledges it.
void server_frame() {
    sv.framenum++;
    sv.time = sv.framenum * SERVER_FRAME_MSEC;
    svs.realtime = static_cast<int32_t>(sv.time);
    G_RunFrame();
    SV_SendClientMessages();
    for (int i = 0; i < slots; i++) {
        svs.clients[i].lastframe = static_cast<int32_t>(sv.framenum);
        // The sink never answers: clear the reliable stream so the channel
        // does not wait for it.
        svs.clients[i].netchan.reliable_length = 0;
    }
    drain_sink();
}

void BM_BuildSnapshots16(benchmark::State& state) {
    start_server(16);
    for (int i = 0; i < 20; i++) server_frame();
    for (auto _ : state) {
        sv.framenum++;
        for (int i = 0; i < 16; i++) SV_BuildClientFrame(&svs.clients[i]);
        benchmark::ClobberMemory();
    }
    int total = 0;
    for (int i = 0; i < 16; i++) total += svs.clients[i].frames[sv.framenum & UPDATE_MASK].num_entities;
    state.counters["entities_per_client"] = total / 16.0;
    state.counters["clients"] = 16;
}
BENCHMARK(BM_BuildSnapshots16)->Unit(benchmark::kMicrosecond);

void BM_ServerFrameSend(benchmark::State& state) {
    int count = static_cast<int>(state.range(0));
    start_server(count);
    for (int i = 0; i < 20; i++) server_frame();
    std::vector<double> times;
    int64_t bytes = 0;
    int frames = 0;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        server_frame();
        auto t1 = std::chrono::steady_clock::now();
        times.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
        for (int i = 0; i < count; i++) bytes += svs.clients[i].message_size[sv.framenum % RATE_MESSAGES];
        frames++;
    }
    std::sort(times.begin(), times.end());
    state.counters["median_us"] = times[times.size() / 2];
    state.counters["worst_us"] = times.back();
    // Ten frames a second.
    state.counters["bytes_per_client_per_s"] = frames ? static_cast<double>(bytes) * 10.0 / frames / count : 0;
}
BENCHMARK(BM_ServerFrameSend)->Arg(8)->Arg(32)->Arg(128)->Unit(benchmark::kMicrosecond);

}  // namespace
