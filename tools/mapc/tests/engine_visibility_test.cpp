// The sample maps as the engine's collision model reads them: any two open
// points with a clear line between them (by the engine's own trace) are in
// each other's visible and hearable sets, both ways, and in connected areas
// once the area portals are open; every open point lies in a cluster and an
// area.
#include "test_support.h"

#include "tests/support/core_fixture.h"
#include "world/world.h"

#include <cstdio>

namespace {

struct open_space {
    const char* name;
    float mins[3], maxs[3]; // the sealed inside of the map
};

const open_space maps[] = {
    {"box1", {-256, -256, 0}, {256, 256, 256}},
    {"doors", {-512, -256, 0}, {512, 256, 256}},
    {"pool", {-768, -512, -128}, {768, 512, 384}},
    {"arena", {-1280, -768, 0}, {1280, 768, 320}},
    {"rooms", {-1472, -960, 0}, {960, 448, 256}},
    {"city", {-3328, -2176, 0}, {3328, 2176, 256}},
};

void PrintTo(const open_space& s, std::ostream* os) { *os << s.name; }

class EngineVisibility : public ::testing::TestWithParam<open_space> {};

bool row_has(const uint8_t* row, int cluster) { return (row[cluster >> 3] >> (cluster & 7)) & 1; }

std::string where(const float p[3]) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "(%.3f %.3f %.3f)", p[0], p[1], p[2]);
    return buf;
}

TEST_P(EngineVisibility, OpenPointsInSightShareVisibilityHearingAndAreas) {
    const open_space& s = GetParam();
    t2_core_init_for_tests();
    std::vector<uint8_t> file;
    bspr::map m = compile_or_fail(read_sample(s.name), s.name, &file);
    ASSERT_TRUE(m.ok);
    uint32_t checksum = 0;
    CM_LoadMapFromBuffer((std::string("maps/") + s.name + ".bsp").c_str(), file.data(), file.size(), &checksum);
    ASSERT_GT(CM_NumClusters(), 0);
    for (const bspr::areaportal& ap : m.areaportals) CM_SetAreaPortalState(ap.portal, 1);

    const float zero[3] = {0, 0, 0};
    lcg rng{20261222};
    // Some coordinates fall on the 32-unit lattice the brushes and the
    // cluster grid are built on: points and lines on leaf and cluster borders.
    auto coordinate = [&](double lo, double hi) {
        double c = rng.in(lo, hi);
        return static_cast<float>(rng.next() < 0.3 ? std::round(c / 32) * 32 : c);
    };
    auto open_point = [&](float p[3]) {
        for (int k = 0; k < 3; ++k) p[k] = coordinate(s.mins[k], s.maxs[k]);
        return (CM_PointContents(p, 0) & CONTENTS_SOLID) == 0;
    };
    int pairs = 0, open_points = 0;
    for (int i = 0; i < 1000000 && pairs < 20000; ++i) {
        float a[3], b[3];
        if (!open_point(a)) continue;
        if (i & 1) {
            // A near partner: short lines across the cluster and leaf borders.
            for (int k = 0; k < 3; ++k) b[k] = a[k] + coordinate(-320, 320);
            if ((CM_PointContents(b, 0) & CONTENTS_SOLID) != 0) continue;
        } else if (!open_point(b)) {
            continue;
        }
        int leaf_a = CM_PointLeafnum(a), leaf_b = CM_PointLeafnum(b);
        int ca = CM_LeafCluster(leaf_a), cb = CM_LeafCluster(leaf_b);
        int aa = CM_LeafArea(leaf_a), ab = CM_LeafArea(leaf_b);
        open_points += 2;
        ASSERT_GE(ca, 0) << where(a) << " is open but in no cluster";
        ASSERT_GE(cb, 0) << where(b) << " is open but in no cluster";
        ASSERT_GT(aa, 0) << where(a) << " is open but in no area";
        ASSERT_GT(ab, 0) << where(b) << " is open but in no area";

        trace tr = CM_BoxTrace(a, b, zero, zero, 0, CONTENTS_SOLID);
        if (tr.fraction < 1 || tr.startsolid || tr.allsolid) continue;
        ++pairs;
        ASSERT_TRUE(row_has(CM_ClusterPVS(ca), cb))
            << where(a) << " (cluster " << ca << ") does not see " << where(b) << " (cluster " << cb << ")";
        ASSERT_TRUE(row_has(CM_ClusterPVS(cb), ca))
            << where(b) << " (cluster " << cb << ") does not see " << where(a) << " (cluster " << ca << ")";
        ASSERT_TRUE(row_has(CM_ClusterPHS(ca), cb)) << "cluster " << ca << " does not hear " << cb;
        ASSERT_TRUE(row_has(CM_ClusterPHS(cb), ca)) << "cluster " << cb << " does not hear " << ca;
        ASSERT_TRUE(CM_AreasConnected(aa, ab))
            << where(a) << " (area " << aa << ") and " << where(b) << " (area " << ab << ") are in sight but not connected";
    }
    EXPECT_GE(pairs, 20000);
    EXPECT_GE(open_points, 40000);
}

INSTANTIATE_TEST_SUITE_P(Maps, EngineVisibility, ::testing::ValuesIn(maps),
                         [](const ::testing::TestParamInfo<open_space>& i) { return std::string(i.param.name); });

} // namespace
