// HTTP download figures: 200 small files (1 KB each) fetched with 4
// transfers at once from the loopback HTTP server of the tests, driven the
// way the client frame drives them (one pass, then the next). Prints files
// per second; nothing here asserts a time.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "client/client.h"
#include "filesystem/filesystem.h"
#include "tests/support/archive_writer.h"
#include "tests/support/core_fixture.h"
#include "tests/support/loopback_http.h"

namespace {

constexpr int FILES = 200;

void BM_HttpSmallFiles(benchmark::State& state) {
    t2_core_init_for_tests();
    game_tree tree;
    tree.start();
    Com_RegisterVariables();
    CL_RegisterVariables();
    CL_InitHTTPDownloads();
    Cvar_Set("cl_http_max_connections", std::to_string(state.range(0)).c_str());
    Cvar_Set("cl_http_filelists", "0");
    loopback_http server;
    const std::string body(1024, 'x');
    for (int i = 0; i < FILES; i++) server.file("/basekv/pics/f" + std::to_string(i) + ".pcx", body);

    for (auto _ : state) {
        state.PauseTiming();
        std::filesystem::remove_all(tree.path("basekv/pics"));
        FS_FlushListingCache();
        CL_SetHTTPServer(server.base_url().c_str());
        state.ResumeTiming();
        for (int i = 0; i < FILES; i++) CL_QueueHTTPDownload(("pics/f" + std::to_string(i) + ".pcx").c_str());
        while (CL_PendingHTTPDownloads() > 0) CL_RunHTTPDownloads();
    }
    state.counters["files_per_second"] =
        benchmark::Counter(static_cast<double>(FILES) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    CL_ResetHTTPDownloads();
}
BENCHMARK(BM_HttpSmallFiles)->Arg(4)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
