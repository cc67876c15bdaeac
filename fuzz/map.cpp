// The map loader on arbitrary bytes, followed by a battery of queries on
// whatever loaded: contents, traces, leaf lists, visibility rows, areas and
// portals, inline models and a few player moves. A drop error is the
// expected end of a bad map; anything else the sanitizers see is a fault.
//
// Seeds: when the corpus directory given on the command line has no seed
// maps yet, small valid maps built in code are written into it first.
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "core/core.h"
#include "tests/unit/cm_maps.h"
#include "world/world.h"

namespace {

void write_seed(const std::string& dir, const char* name, const std::vector<uint8_t>& bytes) {
    std::string path = dir + "/" + name;
    struct stat st;
    if (stat(path.c_str(), &st) == 0) return;
    if (FILE* f = fopen(path.c_str(), "wb")) {
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
    }
}

void write_seeds(const std::string& dir) {
    write_seed(dir, "seed_rooms.bsp", cm_maps::build(cm_maps::two_rooms()));
    cm_maps::map room;
    cm_maps::add_room(room.world, -128, -128, 0, 128, 128, 128);
    room.world.push_back(cm_maps::box(-64, -64, 0, 0, 0, 40, CONTENTS_WATER));
    cm_maps::brush ramp = cm_maps::box(0, 0, 0, 100, 100, 60);
    ramp.sloped = true;
    ramp.slope_normal[0] = -0.6f, ramp.slope_normal[2] = 0.8f;
    room.world.push_back(ramp);
    room.regions.push_back(cm_maps::region{{-128, -128, 0}, {128, 128, 128}, 1, 2});
    // three clusters, each row "07" (all three visible)
    room.visibility = {3, 0, 0, 0, 28, 0, 0, 0, 28, 0, 0, 0, 28, 0, 0, 0, 28, 0, 0, 0, 28, 0, 0, 0, 28, 0, 0, 0, 7, 0};
    write_seed(dir, "seed_room.bsp", cm_maps::build(room));
}

trace fuzz_trace(const float start[3], const float mins[3], const float maxs[3], const float end[3]) {
    static char world;
    trace t = CM_BoxTrace(start, end, mins, maxs, 0, MASK_PLAYERSOLID);
    if (t.fraction < 1 || t.startsolid) t.ent = reinterpret_cast<edict*>(&world);
    return t;
}
int32_t fuzz_contents(const float p[3]) { return CM_PointContents(p, 0); }

// A drop error ends that query; the battery goes on with the next.
template <typename F>
void guarded(F f) {
    try {
        f();
    } catch (const com_abort&) {
    }
}

void query_battery() {
    uint32_t seed = 1;
    auto next = [&seed]() {
        seed = seed * 1664525u + 1013904223u;
        return float(int(seed >> 8) % 4096 - 2048);
    };
    const float pmins[3] = {-16, -16, -24}, pmaxs[3] = {16, 16, 32};
    for (int i = 0; i < 64; i++) {
        float a[3] = {next(), next(), next()}, b[3] = {next(), next(), next()};
        guarded([&] { CM_PointContents(a, 0); });
        guarded([&] { CM_BoxTrace(a, b, vec3_origin, vec3_origin, 0, -1); });
        guarded([&] { CM_BoxTrace(a, b, pmins, pmaxs, 0, MASK_PLAYERSOLID); });
        guarded([&] { CM_BoxTrace(a, a, pmins, pmaxs, 0, -1); });
        int leafs[64], top;
        float lo[3] = {a[0] - 300, a[1] - 300, a[2] - 300}, hi[3] = {a[0] + 300, a[1] + 300, a[2] + 300};
        int n = CM_BoxLeafnums(lo, hi, leafs, 64, &top);
        for (int k = 0; k < n; k++) {
            guarded([&] {
                int cluster = CM_LeafCluster(leafs[k]);
                const uint8_t* pvs = CM_ClusterPVS(cluster);
                CM_ClusterPHS(cluster);
                CM_HeadnodeVisible(0, pvs);
                uint8_t bits[MAX_MAP_AREAS / 8];
                CM_WriteAreaBits(bits, CM_LeafArea(leafs[k]));
                CM_AreasConnected(CM_LeafArea(leafs[k]), CM_LeafArea(leafs[0]));
            });
        }
    }
    for (int p = 0; p < 8; p++) {
        guarded([&] { CM_SetAreaPortalState(p, 1); });
        guarded([&] { CM_SetAreaPortalState(p, 0); });
    }
    for (int m = 1; m < CM_NumInlineModels() && m < 16; m++) {
        guarded([&] {
            char name[16];
            snprintf(name, sizeof name, "*%d", m);
            cm_model* model = CM_InlineModel(name);
            float a[3] = {-500, -500, 0}, b[3] = {500, 500, 64}, angles[3] = {0, 45, 10};
            CM_TransformedBoxTrace(a, b, pmins, pmaxs, model->headnode, -1, model->origin, angles);
            CM_TransformedPointContents(b, model->headnode, model->origin, angles);
        });
    }
    pmove_context pm{};
    pmove_params params{1, 0, 1.0f};
    pm.s.gravity = 800;
    pm.s.origin[2] = 24 * 8;
    pm.trace = fuzz_trace;
    pm.pointcontents = fuzz_contents;
    pm.snapinitial = 1;
    for (int i = 0; i < 8; i++) {
        pm.cmd = usercmd{};
        pm.cmd.msec = 50;
        pm.cmd.forwardmove = 400;
        pm.cmd.upmove = int16_t(i == 3 ? 200 : 0);
        pm.cmd.angles[1] = int16_t(i * 4000);
        guarded([&] { Pmove(&pm, &params); });
        pm.snapinitial = 0;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    Com_InitCommandCore();
    for (int i = 1; i < *argc; i++) {
        const char* arg = (*argv)[i];
        struct stat st;
        if (arg[0] != '-' && stat(arg, &st) == 0 && S_ISDIR(st.st_mode)) {
            write_seeds(arg);
            break;
        }
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        CM_LoadMapFromBuffer("maps/fuzz.bsp", data, size, nullptr);
    } catch (const com_abort&) {
        return 0;  // refused with a drop error: the expected end of a bad map
    }
    query_battery();
    return 0;
}
