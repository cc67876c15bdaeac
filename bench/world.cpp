// World-model figures: box and point traces per second and player moves per
// second on the sample maps "city" and "arena", and the time to load a map
// (checksum, checks and tables, from a file already in memory).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "core/core.h"
#include "world/world.h"

#ifdef T2_MAPS_DIR
#include "mapc.h"
#endif

namespace {

// The compiled sample map, or the one mkbasekv wrote into the build tree.
const std::vector<uint8_t>& map_file(const std::string& name) {
    // The cache lives for the whole run. Inserting into a std::map leaves references to its other
    // entries valid, so callers can hold the returned reference while more maps are added.
    static std::map<std::string, std::vector<uint8_t>> files;
    auto it = files.find(name);
    if (it != files.end()) return it->second;
    // This puts an empty entry in the cache before anything is read, so a map that cannot be found
    // is remembered as empty and later calls return it without searching the disk again. Callers
    // test for empty().
    std::vector<uint8_t>& bytes = files[name];
    auto read = [](const std::string& path, std::string& out) {
        FILE* f = fopen(path.c_str(), "rb");
        if (!f) return false;
        char buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        fclose(f);
        return true;
    };
#ifdef T2_MAPS_DIR
    std::string text, error;
    if (read(std::string(T2_MAPS_DIR) + "/" + name + ".map", text) &&
        mapc_compile(text, name, bytes, error))
        return bytes;
#endif
    std::string raw;
    if (read("basekv/maps/" + name + ".bsp", raw)) bytes.assign(raw.begin(), raw.end());
    return bytes;
}

// Loads the map once per run of benchmarks on it; returns the world model.
const cm_model* load(benchmark::State& state, const std::string& name) {
    static const cm_model* world;
    Com_InitCommandCore();
    const std::vector<uint8_t>& file = map_file(name);
    if (file.empty()) {
        state.SkipWithError(("no map " + name).c_str());
        return nullptr;
    }
    // The benchmark library may call one benchmark function several times while it settles the
    // iteration count. Comparing names skips the reload when the wanted map is already current,
    // and world still points at its model.
    if (CM_MapName() != "maps/" + name + ".bsp") {
        // A load error arrives as a com_abort exception. It is turned into a skipped benchmark
        // with the error text, so the other benchmarks still run.
        try {
            world = CM_LoadMapFromBuffer(("maps/" + name + ".bsp").c_str(), file.data(), file.size(), nullptr);
        } catch (const com_abort&) {
            state.SkipWithError(Com_ErrorMessage());
            return nullptr;
        }
    }
    return world;
}

// Fixed pseudo-random segments inside the world's bounds.
std::vector<float> segments(const cm_model* world, int count) {
    // Six floats make one segment, the start point and then the end point, so count segments need
    // count * 6 values. The fixed seed gives the same segments on every run, which keeps figures
    // comparable.
    std::vector<float> points;
    uint32_t seed = 99;
    for (int i = 0; i < count * 6; i++) {
        seed = seed * 1664525u + 1013904223u;
        int axis = i % 3;
        float lo = world->mins[axis] + 32, hi = world->maxs[axis] - 32;
        // The top 24 bits of the seed, divided by 2^24, give a fraction from 0 up to but not
        // including 1. The first step turns 99 into 1178692198, whose top 24 bits are 4604266, so
        // the point lies about 0.274 of the way from lo to hi.
        points.push_back(lo + (hi - lo) * float(seed >> 8) / float(1 << 24));
    }
    return points;
}

void BM_BoxTrace(benchmark::State& state, const char* name, bool point) {
    const cm_model* world = load(state, name);
    if (!world) return;
    std::vector<float> points = segments(world, 4096);
    const float mins[3] = {-16, -16, -24}, maxs[3] = {16, 16, 32};
    size_t i = 0;
    for (auto _ : state) {
        const float* p = &points[(i % 4096) * 6];
        trace tr = CM_BoxTrace(p, p + 3, point ? vec3_origin : mins, point ? vec3_origin : maxs, 0, MASK_PLAYERSOLID);
        benchmark::DoNotOptimize(tr.fraction);
        i++;
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

// Only the address of this byte is used here, as a non-null entity to report when a trace hits the
// world.
char world_edict_storage;
// The move code passes start, mins, maxs, end, while CM_BoxTrace takes start, end, mins, maxs, so
// the arguments are reordered. The entity is filled in only on a hit or a start inside solid.
trace bench_trace(const float start[3], const float mins[3], const float maxs[3], const float end[3]) {
    trace t = CM_BoxTrace(start, end, mins, maxs, 0, MASK_PLAYERSOLID);
    if (t.fraction < 1 || t.startsolid) t.ent = reinterpret_cast<edict*>(&world_edict_storage);
    return t;
}
int32_t bench_contents(const float p[3]) { return CM_PointContents(p, 0); }

void BM_Pmove(benchmark::State& state, const char* name, float x, float y) {
    if (!load(state, name)) return;
    pmove_context start{};
    // Positions are stored in eighths of a unit in 16 bits, so coordinates must stay within -4096
    // and just below 4096: -3264 becomes -26112, which fits.
    start.s.origin[0] = int16_t(x * 8), start.s.origin[1] = int16_t(y * 8), start.s.origin[2] = 25 * 8;
    start.s.gravity = 800;
    start.trace = bench_trace;
    start.pointcontents = bench_contents;
    pmove_params params{1, 0, 1.0f};
    pmove_context pm = start;
    int i = 0;
    for (auto _ : state) {
        // running and turning, with a jump now and then; back to the start every 200 moves
        if (i % 200 == 0) pm = start;
        pm.cmd = usercmd{};
        pm.cmd.msec = 16;
        pm.cmd.forwardmove = 400;
        // The side direction flips every 40 moves: moves 0 to 39 use -200, and 40 to 79 use 200.
        pm.cmd.sidemove = int16_t((i / 40) % 2 ? 200 : -200);
        pm.cmd.upmove = int16_t(i % 37 == 0 ? 200 : 0);
        // The yaw wraps in 16 bits: move 338 gives 32786, stored as -32750, so the turn carries on
        // smoothly.
        pm.cmd.angles[1] = int16_t(i * 97);
        Pmove(&pm, &params);
        benchmark::DoNotOptimize(pm.s.origin[0]);
        i++;
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_LoadMap(benchmark::State& state, const char* name) {
    Com_InitCommandCore();
    const std::vector<uint8_t>& file = map_file(name);
    if (file.empty()) {
        state.SkipWithError("no map");
        return;
    }
    for (auto _ : state) {
        uint32_t sum = 0;
        CM_LoadMapFromBuffer("maps/bench.bsp", file.data(), file.size(), &sum);
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(file.size()));
    state.counters["file_bytes"] = double(file.size());
}

BENCHMARK_CAPTURE(BM_BoxTrace, city_box, "city", false);
BENCHMARK_CAPTURE(BM_BoxTrace, city_point, "city", true);
BENCHMARK_CAPTURE(BM_BoxTrace, arena_box, "arena", false);
BENCHMARK_CAPTURE(BM_BoxTrace, arena_point, "arena", true);
BENCHMARK_CAPTURE(BM_Pmove, city, "city", -3264, -2112);
BENCHMARK_CAPTURE(BM_Pmove, arena, "arena", -1000, 0);
BENCHMARK_CAPTURE(BM_LoadMap, city, "city")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_LoadMap, arena, "arena")->Unit(benchmark::kMillisecond);

}  // namespace
