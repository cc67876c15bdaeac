// Variable lookups by name (registration again, find) among a few hundred
// variables, and console-strength sets.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/core.h"

// Times repeated registration, lookup and assignment of variables against a table filled once with
// 600 archived entries. The list in names() is shared by setup and lookups, so a benchmark has to
// call setup_core before it indexes the list: with no names, the modulo by its size would divide
// by zero.
static std::vector<std::string>& names() {
    static std::vector<std::string> list;
    return list;
}

static void setup_core() {
    static bool done = false;
    if (done) return;
    done = true;
    Com_InitCommandCore();
    const char* prefixes[] = {"cl_", "r_", "gl_", "s_", "sv_", "net_", "fs_", "vid_"};
    // The number keeps names unique while the eight prefixes repeat: 9 gives r_setting9.
    for (int i = 0; i < 600; i++) names().push_back(std::string(prefixes[i % 8]) + "setting" + std::to_string(i));
    for (const std::string& name : names()) Cvar_Get(name.c_str(), "1", CV_ARCHIVE);
}

static void BM_CvarGetExisting(benchmark::State& state) {
    setup_core();
    size_t i = 0;
    for (auto _ : state) {
        cvar_record* var = Cvar_Get(names()[i++ % names().size()].c_str(), "1", CV_ARCHIVE);
        benchmark::DoNotOptimize(var);
    }
}
BENCHMARK(BM_CvarGetExisting);

static void BM_CvarFindMixedCase(benchmark::State& state) {
    setup_core();
    // Works on a copy, so the shared list keeps its lower case for the other benchmarks.
    std::vector<std::string> upper = names();
    for (std::string& name : upper)
        for (char& c : name)
            if (c >= 'a' && c <= 'z') c = (char)(c - 32);
    size_t i = 0;
    for (auto _ : state) benchmark::DoNotOptimize(Cvar_Find(upper[i++ % upper.size()].c_str()));
}
BENCHMARK(BM_CvarFindMixedCase);

static void BM_CvarFindMissing(benchmark::State& state) {
    setup_core();
    for (auto _ : state) benchmark::DoNotOptimize(Cvar_Find("no_such_variable_anywhere"));
}
BENCHMARK(BM_CvarFindMissing);

static void BM_CvarSetAlternating(benchmark::State& state) {
    setup_core();
    cvar_record* var = Cvar_Get("bench_set", "0", 0);
    // Two different values, picked by the lowest bit of i, so that each assignment changes the
    // variable.
    const char* values[] = {"12.5", "640"};
    int i = 0;
    for (auto _ : state) {
        Cvar_Assign(var, values[i++ & 1], false);
        benchmark::DoNotOptimize(var->integer);
    }
}
BENCHMARK(BM_CvarSetAlternating);
