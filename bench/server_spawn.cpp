// Time to spawn a level: the map load, the module's SpawnEntities and two
// settle frames, the baselines; for the sample maps arena and city, with the
// built data set and the test game module of the build tree.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/core.h"
#include "filesystem/filesystem.h"
#include "server/server.h"

namespace {

namespace fs = std::filesystem;

// The build directory: the benchmark lives in <build>/bench.
fs::path build_dir() {
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    path[n] = 0;
    return fs::path(path).parent_path().parent_path();
}

struct bench_server {
    fs::path root;
    bool ready = false;
    bench_server() {
        fs::path build = build_dir();
        fs::path pak = build / "basekv" / "pak0.pak";
        fs::path module = build / "tests" / "modules" / "good" / Sys_GameLibraryName();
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
        FS_InitFilesystem();
        Com_RegisterVariables();  // the server reads the core's developer, dedicated, host_speeds
        SV_Init();
        Cvar_ForceSet("deathmatch", "1");
        Cvar_ForceSet("maxclients", "1");  // no socket
        ready = true;
    }
    ~bench_server() {
        if (!ready) return;
        SV_Shutdown("", false);
        FS_Shutdown();
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
};

bench_server& server() {
    static bench_server s;
    return s;
}

// Silences the spawn's progress lines while timing.
void quiet(const char*) {}

// flush: load the map file every time (otherwise the loaded collision model
// of the same map is kept, as a respawn of the running level does).
void BM_Spawn(benchmark::State& state, const char* map, bool flush) {
    if (!server().ready) {
        state.SkipWithError("no data set or test module");
        return;
    }
    host.console_print = quiet;
    sys_console_output = false;
    try {
        Cvar_ForceSet("flushmap", flush ? "1" : "0");
        SV_Map(false, map, false);  // the first spawn starts the game and loads the module
        for (auto _ : state) SV_SpawnServer(map, "", ss_game, false, false);
    } catch (const com_abort&) {
        state.SkipWithError(Com_ErrorMessage());
    }
    state.counters["entities"] = ge ? ge->num_edicts : 0;
    state.counters["inline_models"] = CM_NumInlineModels() - 1;
}

BENCHMARK_CAPTURE(BM_Spawn, arena_load, "arena", true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Spawn, city_load, "city", true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Spawn, arena_respawn, "arena", false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Spawn, city_respawn, "city", false)->Unit(benchmark::kMillisecond);

}  // namespace
