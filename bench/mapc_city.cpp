// Compile time of the sample maps, city (4,000 boxes) above all, with what
// the visibility culls (clusters each cluster sees, on average). Prints the
// figures; nothing here asserts a time.
#include "mapc.h"

#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <string>

namespace {

// Opened in binary so the source reaches the compiler byte for byte. A file that cannot be opened
// yields an empty string, which compile_map passes on unchecked to mapc_compile.
std::string read_map(const char* name) {
    std::ifstream in(std::string(T2_MAPS_DIR) + "/" + name + ".map", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The map is read once, before the loop, so disk time stays out of the figure. The output buffer
// and report are reused by every iteration, so the counters describe the last compile.
void compile_map(benchmark::State& state, const char* name) {
    std::string source = read_map(name);
    std::vector<uint8_t> bsp;
    std::string error;
    mapc_report report;
    for (auto _ : state) {
        if (!mapc_compile(source, name, bsp, error, &report)) {
            // Leaving here also skips the counters below, so a failed compile shows its error
            // instead of figures.
            state.SkipWithError(error.c_str());
            return;
        }
        benchmark::DoNotOptimize(bsp.data());
    }
    state.counters["bytes"] = static_cast<double>(bsp.size());
    state.counters["brushes"] = report.brushes;
    state.counters["leafs"] = report.leafs;
    state.counters["faces"] = report.faces;
    state.counters["clusters"] = report.clusters;
    state.counters["visible_per_cluster"] = report.visible_per_cluster;
    state.counters["lightmap_blocks"] = report.lightmap_blocks;
}

void BM_compile_city(benchmark::State& state) { compile_map(state, "city"); }
void BM_compile_arena(benchmark::State& state) { compile_map(state, "arena"); }
void BM_compile_box1(benchmark::State& state) { compile_map(state, "box1"); }
void BM_compile_rooms(benchmark::State& state) { compile_map(state, "rooms"); }

} // namespace

// City runs exactly three times; the other maps leave the number of iterations to the library.
BENCHMARK(BM_compile_city)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_compile_arena)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_compile_box1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_compile_rooms)->Unit(benchmark::kMillisecond);
