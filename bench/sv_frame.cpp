// The whole server frame on the sample map "arena" with 8, 32 and 128
// connected scripted clients: the built data set (basekv/pak0.pak) and the
// sample game module of the build tree, deathmatch, the server's socket on
// 127.0.0.1. Every client has its own UDP socket, went through the real
// handshake (challenge, connect, new, configstrings, baselines, begin) and,
// before each server frame, reads what the server sent it and sends a move:
// running and turning (each at its own rate, strafing now and then), a
// quarter of them firing in bursts, half of those with the launcher.
//
// Timed is SV_Frame alone, each call one server frame of 100 ms game time
// (reading the packets, the clients' moves, the game frame, building and
// sending the snapshots), over 200 frames after 30 frames of warm-up; the
// clients' work lies outside the timing. Reported: the median and the worst
// frame in milliseconds (the mean is the time column), the bytes each client
// received per second of game time (UDP payloads: channel header and
// message), the snapshots each client got per second (at most 10; fewer
// when rate control held frames back), the entities in a client's last
// snapshot, and how many clients were still in the game at the end. The CPU
// column counts the clients' work too.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/core.h"
#include "filesystem/filesystem.h"
#include "net/netadr.h"
#include "net/netchan.h"
#include "server/server.h"
#include "tests/support/script_client.h"

namespace {

namespace fs = std::filesystem;

constexpr int WARMUP_FRAMES = 30;
constexpr int TIMED_FRAMES = 200;
constexpr int HANDSHAKE_FRAMES = 300;  // at most, to bring every client in
constexpr int FRAME_MSEC = 100;
// Clients that connect in one frame. Players joining together send every
// client more reliable data than its channel holds in one frame (each one's
// "connected" and "entered" lines and skin, the telefrags on the map's eight
// spawn spots); the rest waits in the clients' reliable backlogs.
constexpr int JOINS_PER_FRAME = 8;
constexpr uint8_t ATTACK = 1;  // the attack button of the sample game

// The build directory: the benchmark lives in <build>/bench.
fs::path build_dir() {
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    path[n] = 0;
    return fs::path(path).parent_path().parent_path();
}

// A temporary game tree holding the built data set and game module, the
// core and the server brought up on it.
struct bench_tree {
    fs::path root;
    bool ready = false;
    bench_tree() {
        fs::path build = build_dir();
        fs::path pak = build / "basekv" / "pak0.pak";
        fs::path module = build / "basekv" / Sys_GameLibraryName();
        if (!fs::exists(pak) || !fs::exists(module)) {
            fprintf(stderr, "needs %s and %s (build the tree first)\n", pak.c_str(), module.c_str());
            return;
        }
        char pattern[] = "/tmp/t2bench-XXXXXX";
        if (!mkdtemp(pattern)) return;
        root = pattern;
        fs::create_directories(root / "basekv");
        fs::copy_file(pak, root / "basekv" / "pak0.pak");
        fs::copy_file(module, root / "basekv" / Sys_GameLibraryName());

        Com_InitCommandCore();
        Cvar_ForceSet("basedir", root.c_str());
        Cvar_ForceSet("ip", "127.0.0.1");
        Cvar_ForceSet("port", "0");  // any free port
        FS_InitFilesystem();
        NET_Init();
        Netchan_Init();
        Com_RegisterVariables();  // the server reads the core's developer, dedicated, host_speeds
        SV_Init();
        ready = true;
    }
    ~bench_tree() {
        if (!ready) return;
        SV_Shutdown("", false);
        NET_Shutdown();
        FS_Shutdown();
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
};

bench_tree& tree() {
    static bench_tree t;
    return t;
}

void quiet(const char*) {}

int16_t angle_short(float degrees) { return static_cast<int16_t>(static_cast<int>(degrees * 65536.0f / 360.0f) & 0xffff); }

// Client i's move for frame f.
usercmd move_of(int i, int f) {
    usercmd c{};
    c.msec = FRAME_MSEC;
    static const float turn[] = {-9, -6, -3, 3, 6, 9, -4.5f, 4.5f};
    c.angles[1] = angle_short(static_cast<float>(i * 37) + turn[i % 8] * static_cast<float>(f));
    c.forwardmove = 300;
    c.sidemove = static_cast<int16_t>(((f / 15 + i) % 3 - 1) * 200);
    if (i % 4 == 0 && f % 20 < 6) c.buttons = ATTACK;
    // The launcher for half of the shooters, chosen once.
    if (f == 0 && i % 8 == 0) c.impulse = 2;
    return c;
}

struct frame_run {
    std::vector<std::unique_ptr<script_client>> clients;
    int frame = 0;  // moves sent so far

    bool in_game(const script_client& c) const { return c.spawned && c.frames_received > 0 && !c.disconnected; }

    // What the clients do between two server frames: read, then answer.
    void clients_step() {
        for (size_t i = 0; i < clients.size(); i++) {
            script_client& c = *clients[i];
            c.drain();
            if (c.disconnected) continue;
            if (in_game(c))
                c.send_move(move_of(static_cast<int>(i), frame));
            else
                c.transmit();
        }
        frame++;
    }

    int count_in_game() const {
        int n = 0;
        for (const auto& c : clients) n += in_game(*c) ? 1 : 0;
        return n;
    }
};

void BM_ServerFrame(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    if (!tree().ready) {
        state.SkipWithError("no data set or game module");
        return;
    }
    host.console_print = quiet;
    sys_console_output = false;

    frame_run run;
    // Shut down before the clients close their sockets.
    struct shutdown_at_end {
        ~shutdown_at_end() { SV_Shutdown("bench\n", false); }
    } shutdown;
    std::vector<double> times;
    int64_t bytes = 0, snapshots = 0;
    size_t entities = 0;  // in the clients' last snapshots
    int frames_run = 0;
    try {
        Cvar_ForceSet("deathmatch", "1");
        Cvar_ForceSet("maxclients", std::to_string(count).c_str());
        SV_Map(false, "arena", false);
        netadr local{};
        if (!NET_LocalAddress(NS_SERVER, &local)) {
            state.SkipWithError("the server has no socket");
            return;
        }
        int port = ntohs(local.port);

        // JOINS_PER_FRAME clients connect (challenge and connect, the server
        // reading its packets meanwhile without running game frames) and
        // start the handshake between two server frames; the handshake goes
        // on frame by frame.
        for (int f = 0; f < HANDSHAKE_FRAMES && run.count_in_game() < count; f++) {
            for (int k = 0; k < JOINS_PER_FRAME && static_cast<int>(run.clients.size()) < count; k++) {
                auto c = std::make_unique<script_client>();
                c->set_server(port);
                c->auto_move = false;
                c->pump = [] { SV_Frame(0); };
                std::string reply = c->connect(script_userinfo("bot" + std::to_string(run.clients.size())));
                if (reply != "client_connect") {
                    state.SkipWithError(("connect: " + reply).c_str());
                    return;
                }
                c->pump = nullptr;
                c->stringcmd("new");
                run.clients.push_back(std::move(c));
            }
            run.clients_step();
            SV_Frame(FRAME_MSEC);
        }
        if (run.count_in_game() < count) {
            state.SkipWithError("not every client entered the game");
            return;
        }
        run.frame = 0;
        for (int f = 0; f < WARMUP_FRAMES; f++) {
            run.clients_step();
            SV_Frame(FRAME_MSEC);
        }

        // What arrived up to the last warm-up frame is not counted.
        std::vector<int64_t> bytes0(static_cast<size_t>(count));
        std::vector<int> snapshots0(static_cast<size_t>(count));
        for (size_t i = 0; i < run.clients.size(); i++) {
            run.clients[i]->drain();
            bytes0[i] = run.clients[i]->bytes_received;
            snapshots0[i] = run.clients[i]->frames_received;
        }
        times.reserve(TIMED_FRAMES);
        for (auto _ : state) {
            run.clients_step();
            int64_t before = sv.framenum;
            auto t0 = std::chrono::steady_clock::now();
            SV_Frame(FRAME_MSEC);
            auto t1 = std::chrono::steady_clock::now();
            double seconds = std::chrono::duration<double>(t1 - t0).count();
            state.SetIterationTime(seconds);
            times.push_back(seconds * 1000.0);
            frames_run += sv.framenum == before + 1 ? 1 : 0;
        }
        for (size_t i = 0; i < run.clients.size(); i++) {
            script_client& c = *run.clients[i];
            c.drain();
            bytes += c.bytes_received - bytes0[i];
            snapshots += c.frames_received - snapshots0[i];
            if (const script_frame* latest = c.latest()) entities += latest->entities.size();
        }
    } catch (const com_abort&) {
        state.SkipWithError(Com_ErrorMessage());
        return;
    }

    if (!times.empty()) {
        double game_seconds = static_cast<double>(times.size()) * FRAME_MSEC / 1000.0;
        std::sort(times.begin(), times.end());
        state.counters["median_ms"] = times[times.size() / 2];
        state.counters["worst_ms"] = times.back();
        state.counters["bytes_per_client_per_s"] = static_cast<double>(bytes) / count / game_seconds;
        state.counters["snapshots_per_client_per_s"] = static_cast<double>(snapshots) / count / game_seconds;
        state.counters["clients_in_game"] = run.count_in_game();
        state.counters["entities_per_snapshot"] = static_cast<double>(entities) / count;
        if (frames_run != static_cast<int>(times.size()))
            state.SkipWithError("a timed call ran no game frame");
    }
}
BENCHMARK(BM_ServerFrame)
    ->Arg(8)
    ->Arg(32)
    ->Arg(128)
    ->Iterations(TIMED_FRAMES)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
