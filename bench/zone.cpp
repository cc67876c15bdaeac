// Zone allocation and release against the plain process heap, bulk release
// by tag, and filling a hunk region with many small pieces (a model load).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "core/core.h"

namespace {

void BM_ZoneAllocFree(benchmark::State& state) {
    Z_Init();
    const size_t size = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        void* p = Z_TagMalloc(size, TAG_TEMP);
        benchmark::DoNotOptimize(p);
        Z_Free(p);
    }
}
BENCHMARK(BM_ZoneAllocFree)->Arg(16)->Arg(64)->Arg(256)->Arg(4096);

void BM_MallocFree(benchmark::State& state) {
    const size_t size = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        void* p = std::malloc(size);
        benchmark::DoNotOptimize(p);
        std::free(p);
    }
}
BENCHMARK(BM_MallocFree)->Arg(16)->Arg(64)->Arg(256)->Arg(4096);

// Many live blocks at once, freed in the order they were made (each Z_Free
// is constant time: the chain is doubly linked).
void BM_ZoneManyLive(benchmark::State& state) {
    Z_Init();
    std::vector<void*> blocks(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        for (void*& p : blocks) p = Z_TagMalloc(48, TAG_CVARS);
        for (void* p : blocks) Z_Free(p);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ZoneManyLive)->Arg(1000)->Arg(100000);

void BM_MallocManyLive(benchmark::State& state) {
    std::vector<void*> blocks(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        for (void*& p : blocks) p = std::malloc(48);
        for (void* p : blocks) std::free(p);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MallocManyLive)->Arg(1000)->Arg(100000);

// A level change: one tag released among 100k live blocks of other tags.
void BM_ZoneFreeTagsAmongMany(benchmark::State& state) {
    Z_Init();
    for (int i = 0; i < 100000; i++) Z_TagMalloc(32, TAG_CVARS);
    for (auto _ : state) {
        for (int i = 0; i < 1000; i++) Z_TagMalloc(32, TAG_DLL_LEVEL);
        Z_FreeTags(TAG_DLL_LEVEL);
    }
    Z_FreeAll();
}
BENCHMARK(BM_ZoneFreeTagsAmongMany);

void BM_HunkModelLoad(benchmark::State& state) {
    const int pieces = static_cast<int>(state.range(0));
    for (auto _ : state) {
        void* base = Hunk_Begin(16 << 20);
        for (int i = 0; i < pieces; i++) benchmark::DoNotOptimize(Hunk_Alloc(static_cast<size_t>(40 + i % 200)));
        benchmark::DoNotOptimize(Hunk_End());
        Hunk_Free(base);
    }
    state.SetItemsProcessed(state.iterations() * pieces);
}
BENCHMARK(BM_HunkModelLoad)->Arg(1000)->Arg(10000);

}  // namespace
