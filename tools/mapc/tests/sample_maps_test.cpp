// The sample maps compile, read back with an independent reader, and hold
// what each was made for.
#include "test_support.h"

#include <cstdio>
#include <set>

#include <sched.h>

namespace {

struct sample {
    const char* name;
    bspr::vec interior_mins, interior_maxs; // the sealed inside of the map
    size_t models, areas, min_brushes, deathmatch_spawns;
    bool filled_between = false; // the compiler fills space inside the box between the rooms
};

const sample samples[] = {
    {"box1", {-256, -256, 0}, {256, 256, 256}, 1, 2, 6, 0},
    {"doors", {-512, -256, 0}, {512, 256, 256}, 2, 3, 11, 1},
    {"pool", {-768, -512, -128}, {768, 512, 384}, 1, 2, 32, 0},
    {"arena", {-1280, -768, 0}, {1280, 768, 320}, 2, 3, 25, 8},
    {"city", {-3328, -2176, 0}, {3328, 2176, 256}, 1, 2, 4000, 0},
    {"rooms", {-1472, -960, 0}, {960, 448, 256}, 2, 3, 70, 3, true},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of sample;
// without it a failing case would print the struct as raw bytes.
void PrintTo(const sample& s, std::ostream* os) { *os << s.name; }

class SampleMap : public ::testing::TestWithParam<sample> {};

// Adds each comparison as 0 or 1. The count check comes first because at() throws on a missing
// key.
int count_class(const bspr::map& m, const std::string& cls) {
    int n = 0;
    for (const auto& e : m.entities) n += e.count("classname") && e.at("classname") == cls;
    return n;
}

TEST_P(SampleMap, ReadsBackWithTheExpectedShape) {
    const sample& s = GetParam();
    bspr::map m = compile_or_fail(read_sample(s.name), s.name);
    ASSERT_TRUE(m.ok);
    // Bit 1 is solid; leaf 0 must have it and no other bit.
    EXPECT_EQ(m.leafs[0].contents, 1);
    EXPECT_EQ(m.models.size(), s.models);
    EXPECT_EQ(m.areas.size(), s.areas);
    EXPECT_GE(m.brushes.size(), s.min_brushes);
    EXPECT_EQ(m.edges[0] | m.edges[1], 0) << "edge 0 is unused";
    // The sign of a surfedge gives the direction its edge is walked in, and 0 has no sign, which
    // is why edge 0 must stay out of use.
    for (int e : m.surfedges) EXPECT_NE(e, 0);
    ASSERT_FALSE(m.entities.empty());
    EXPECT_EQ(m.entities[0].at("classname"), "worldspawn");
    EXPECT_EQ(count_class(m, "info_player_deathmatch"), static_cast<int>(s.deathmatch_spawns));
    // Every spawn point stands in open space of area 1 or above, in a cluster.
    for (const auto& e : m.entities) {
        // at() throws when the key is missing, so this loop also requires a classname on each
        // entity.
        const std::string& cls = e.at("classname");
        if (cls != "info_player_start" && cls != "info_player_deathmatch") continue;
        bspr::vec o;
        // Stops the test unless all three numbers are read, so no lookup runs on a half-filled
        // point.
        ASSERT_EQ(std::sscanf(e.at("origin").c_str(), "%lf %lf %lf", &o.x, &o.y, &o.z), 3);
        const bspr::leaf& l = m.leafs[bspr::point_leaf(m, 0, o)];
        EXPECT_EQ(l.contents, 0) << cls << " at " << e.at("origin");
        EXPECT_GE(l.area, 1);
        EXPECT_GE(l.cluster, 0);
    }
    // Outside the sealed inside everything is solid.
    bspr::vec out{s.interior_maxs.x + 8, s.interior_maxs.y + 8, s.interior_maxs.z + 8};
    // The probe is 8 units past the high corner, (264, 264, 264) for box1. The mask lets the leaf
    // carry other bits beside solid.
    EXPECT_EQ(m.leafs[bspr::point_leaf(m, 0, out)].contents & 1, 1);
    // For box1 this is x = -1256, so the tree must answer solid far away from the map as well as
    // just beyond its walls.
    bspr::vec far{s.interior_mins.x - 1000, 0, 0};
    EXPECT_EQ(m.leafs[bspr::point_leaf(m, 0, far)].contents & 1, 1);
}

// Inside the map, the tree's leaf at a point has exactly the contents and the
// brushes of the brushes that contain the point (checked against the brushes
// themselves, point by point).
TEST_P(SampleMap, LeafContentsAndBrushesMatchTheBrushes) {
    const sample& s = GetParam();
    bspr::map m = compile_or_fail(read_sample(s.name), s.name);
    ASSERT_TRUE(m.ok);
    std::set<int> skip = model_brushes(m);
    lcg rng{12345};
    int checked = 0;
    for (int i = 0; i < 3000; ++i) {
        bspr::vec p{rng.in(s.interior_mins.x, s.interior_maxs.x), rng.in(s.interior_mins.y, s.interior_maxs.y),
                    rng.in(s.interior_mins.z, s.interior_maxs.z)};
        std::set<int> inside;
        bool near_surface = false;
        int contents = 0;
        for (size_t b = 0; b < m.brushes.size(); ++b) {
            if (skip.count(static_cast<int>(b))) continue;
            double d = brush_distance(m, static_cast<int>(b), p);
            if (std::fabs(d) < 0.05) near_surface = true;
            if (d < 0) { inside.insert(static_cast<int>(b)); contents |= m.brushes[b].contents; }
        }
        if (near_surface) continue;
        const bspr::leaf& l = m.leafs[bspr::point_leaf(m, 0, p)];
        std::set<int> listed(m.leafbrushes.begin() + l.firstbrush, m.leafbrushes.begin() + l.firstbrush + l.numbrushes);
        if (s.filled_between && contents == 0 && l.contents == 1 && l.numbrushes == 0) continue; // filled, outside the rooms
        ASSERT_EQ(l.contents, contents) << "at " << p.x << " " << p.y << " " << p.z;
        ASSERT_EQ(listed, inside) << "at " << p.x << " " << p.y << " " << p.z;
        ++checked;
    }
    EXPECT_GT(checked, s.filled_between ? 1000 : 2500);
}

// Faces lie on their planes, wind clockwise seen from the side they are seen
// from, are listed by the leaf in front of them, and belong to the node whose
// plane they lie on; lightmaps stay within 17 x 17 luxels.
TEST_P(SampleMap, FacesAreOnTheirPlanesAndSeenFromOpenLeafs) {
    const sample& s = GetParam();
    bspr::map m = compile_or_fail(read_sample(s.name), s.name);
    ASSERT_TRUE(m.ok);
    ASSERT_GT(m.faces.size(), 0u);
    // Holds -1 until a node claims the face. The check in the loop below catches a face claimed
    // twice and the later one catches a face never claimed, so together they demand exactly one
    // node per face.
    std::vector<int> face_node(m.faces.size(), -1);
    for (size_t n = 0; n < m.nodes.size(); ++n)
        for (int f = m.nodes[n].firstface; f < m.nodes[n].firstface + m.nodes[n].numfaces; ++f) {
            EXPECT_EQ(face_node[f], -1) << "face in two nodes";
            face_node[f] = static_cast<int>(n);
        }
    // Model 0's faces are taken to come first. Later faces belong to inline models, and a lookup
    // from node 0 says nothing about the leaf in front of those.
    int world_end = m.models[0].firstface + m.models[0].numfaces;
    for (size_t i = 0; i < m.faces.size(); ++i) {
        const bspr::face& f = m.faces[i];
        ASSERT_GE(face_node[i], 0) << "face " << i << " in no node";
        EXPECT_EQ(m.nodes[face_node[i]].plane, f.plane);
        const bspr::plane& pl = m.planes[f.plane];
        // A plane is stored once and serves both directions; side 1 means that the face looks
        // against the stored normal.
        bspr::vec n = f.side ? bspr::vec{-pl.n.x, -pl.n.y, -pl.n.z} : pl.n;
        std::vector<bspr::vec> pts = bspr::face_points(m, f);
        bspr::vec newell, c;
        for (size_t k = 0; k < pts.size(); ++k) {
            const bspr::vec& a = pts[k];
            const bspr::vec& b = pts[(k + 1) % pts.size()];
            // Uses the stored normal, not the flipped n, because pl.d belongs to that one.
            EXPECT_NEAR(bspr::dotv(pl.n, a), pl.d, 0.01);
            // Newell's sum points to the side from which the corners run counter-clockwise, so a
            // clockwise face gives a negative product with its own normal. The square (0,0),
            // (0,1), (1,1), (1,0) at z 0 sums to z = -2, and against the normal (0,0,1) that gives
            // -2.
            newell.x += (a.y - b.y) * (a.z + b.z);
            newell.y += (a.z - b.z) * (a.x + b.x);
            newell.z += (a.x - b.x) * (a.y + b.y);
            c.x += a.x / pts.size(); c.y += a.y / pts.size(); c.z += a.z / pts.size();
        }
        EXPECT_LT(bspr::dotv(newell, n), 0) << "face " << i << " is not clockwise from its front";
        if (static_cast<int>(i) < world_end) {
            // Steps a quarter unit off the face from the average of its corners, because a lookup
            // exactly on the plane could fall to either side.
            bspr::vec front{c.x + n.x * 0.25, c.y + n.y * 0.25, c.z + n.z * 0.25};
            int leaf = bspr::point_leaf(m, 0, front);
            EXPECT_EQ(m.leafs[leaf].contents & 1, 0) << "face " << i << " looks into solid";
            const bspr::leaf& l = m.leafs[leaf];
            bool listed = false;
            for (int k = 0; k < l.numfaces; ++k) listed |= m.leaffaces[l.firstface + k] == static_cast<int>(i);
            EXPECT_TRUE(listed) << "face " << i << " is not among the faces of the leaf in front of it";
        }
        const bspr::texinfo& t = m.texinfos[f.texinfo];
        // Faces with any of these four flags skip the lightmap checks; the arena test leaves out
        // the same four when it demands samples.
        if (t.flags & (0x4 | 0x8 | 0x10 | 0x20)) continue;
        double mins[2];
        int size[2];
        bspr::face_lightmap(m, f, mins, size);
        EXPECT_LE(size[0], 17);
        EXPECT_LE(size[1], 17);
        // A negative offset means the face has no samples. Otherwise its block of three bytes per
        // luxel, at most 17 * 17 * 3 = 867, must end inside the lighting data.
        if (f.lightofs >= 0) {
            EXPECT_LE(static_cast<size_t>(f.lightofs) + size[0] * size[1] * 3, m.lighting.size());
        }
    }
}

// Every map is lit: each face with a lightmap has samples, style 0 first,
// within the lighting lump.
TEST_P(SampleMap, EveryLightmapHasSamples) {
    const sample& s = GetParam();
    bspr::map m = compile_or_fail(read_sample(s.name), s.name);
    ASSERT_TRUE(m.ok);
    ASSERT_FALSE(m.lighting.empty());
    int lit = 0;
    for (const bspr::face& f : m.faces) {
        if (m.texinfos[f.texinfo].flags & (0x4 | 0x8 | 0x10 | 0x20)) continue;
        ASSERT_GE(f.lightofs, 0);
        EXPECT_EQ(f.styles[0], 0);
        int styles = 0;
        while (styles < 4 && f.styles[styles] != 255) ++styles;
        double mins[2];
        int size[2];
        bspr::face_lightmap(m, f, mins, size);
        EXPECT_LE(static_cast<size_t>(f.lightofs) + 3u * size[0] * size[1] * styles, m.lighting.size());
        ++lit;
    }
    EXPECT_GT(lit, 0);
}

// The same description gives the same bytes.
TEST_P(SampleMap, CompilesToTheSameBytesTwice) {
    const sample& s = GetParam();
    std::vector<uint8_t> a, b;
    compile_or_fail(read_sample(s.name), s.name, &a);
    compile_or_fail(read_sample(s.name), s.name, &b);
    // Two empty results would compare equal, so emptiness is ruled out first.
    EXPECT_FALSE(a.empty());
    EXPECT_TRUE(a == b);
}

// Conservative visibility: whenever two open points see each other along a
// segment clear of solid brushes, each one's cluster has the other in its
// visible and hearable rows.
TEST_P(SampleMap, VisibilityNeverHidesWhatIsInSight) {
    const sample& s = GetParam();
    bspr::map m = compile_or_fail(read_sample(s.name), s.name);
    ASSERT_TRUE(m.ok);
    // Inline model brushes do not block the line, so the door counts as open and points on both
    // sides of it must be in each other's sets.
    std::set<int> skip = model_brushes(m);
    lcg rng{777};
    int pairs = 0;
    for (int i = 0; i < 4000 && pairs < 400; ++i) {
        auto pick = [&] {
            return bspr::vec{rng.in(s.interior_mins.x, s.interior_maxs.x), rng.in(s.interior_mins.y, s.interior_maxs.y),
                             rng.in(s.interior_mins.z, s.interior_maxs.z)};
        };
        bspr::vec a = pick(), b = pick();
        const bspr::leaf& la = m.leafs[bspr::point_leaf(m, 0, a)];
        const bspr::leaf& lb = m.leafs[bspr::point_leaf(m, 0, b)];
        // The two leaf lookups are cheap and come first; the walk over all brushes runs only when
        // both ends are open.
        if ((la.contents & 1) || (lb.contents & 1) || segment_blocked(m, skip, a, b, 1)) continue;
        ++pairs;
        // The last argument of vis_row picks the set: 0 for visible, 1 for hearable.
        ASSERT_TRUE(bspr::row_has(bspr::vis_row(m, la.cluster, 0), lb.cluster))
            << "cluster " << la.cluster << " does not see " << lb.cluster;
        ASSERT_TRUE(bspr::row_has(bspr::vis_row(m, la.cluster, 1), lb.cluster));
    }
    // Fails if hardly any clear pairs turned up, since the loop would then have proved little.
    EXPECT_GT(pairs, 50);
}

// The compile splits visibility and lighting over as many threads as the
// process has CPUs; the bytes are the same on one CPU as on all of them.
TEST_P(SampleMap, CompilesToTheSameBytesOnOneCpuAsOnAll) {
    const sample& s = GetParam();
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    if (CPU_COUNT(&all) < 2) GTEST_SKIP() << "one CPU only";
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &all)) {
            CPU_SET(c, &one);
            break;
        }
    std::vector<uint8_t> single, many;
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    compile_or_fail(read_sample(s.name), s.name, &single);
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
    compile_or_fail(read_sample(s.name), s.name, &many);
    EXPECT_FALSE(single.empty());
    EXPECT_TRUE(single == many);
}

// The map's name becomes the test's suffix. GoogleTest accepts only letters, digits and
// underscores there, and each name must be unique.
INSTANTIATE_TEST_SUITE_P(Maps, SampleMap, ::testing::ValuesIn(samples),
                         [](const ::testing::TestParamInfo<sample>& i) { return std::string(i.param.name); });

// head chooses the tree: 0 for the world, a model's headnode for an inline model.
int contents_at(const bspr::map& m, int head, bspr::vec p) { return m.leafs[bspr::point_leaf(m, head, p)].contents; }

TEST(SampleMaps, DoorsHasTwoAreasJoinedByPortalOne) {
    bspr::map m = compile_or_fail(read_sample("doors"), "doors");
    ASSERT_TRUE(m.ok);
    int a = m.leafs[bspr::point_leaf(m, 0, {-256, 0, 24})].area;
    int b = m.leafs[bspr::point_leaf(m, 0, {256, 0, 24})].area;
    EXPECT_NE(a, b);
    // One portal is stored twice, once for each area it joins, and each entry names the area on
    // the other side.
    ASSERT_EQ(m.areaportals.size(), 2u);
    // With exactly one entry per area, first is the index of that entry in the lookups below.
    ASSERT_EQ(m.areas[a].num, 1);
    ASSERT_EQ(m.areas[b].num, 1);
    EXPECT_EQ(m.areaportals[m.areas[a].first].portal, 1);
    EXPECT_EQ(m.areaportals[m.areas[a].first].other, b);
    EXPECT_EQ(m.areaportals[m.areas[b].first].portal, 1);
    EXPECT_EQ(m.areaportals[m.areas[b].first].other, a);
    // The doorway is area portal space, in one of the two areas.
    const bspr::leaf& door = m.leafs[bspr::point_leaf(m, 0, {0, 0, 64})];
    // An exact match, so the solid bit must be absent: the closed door fills this spot only in its
    // own tree.
    EXPECT_EQ(door.contents, 0x8000);
    EXPECT_TRUE(door.area == a || door.area == b);
    // The door is inline model *1: solid in its own tree, nothing around it.
    EXPECT_EQ(contents_at(m, m.models[1].headnode, {0, 0, 64}), 1);
    EXPECT_EQ(contents_at(m, m.models[1].headnode, {0, 0, 140}), 0);
    EXPECT_EQ(contents_at(m, m.models[1].headnode, {0, 100, 64}), 0);
    EXPECT_GT(m.models[1].numfaces, 0);
    bool door_entity = false, portal_entity = false;
    for (const auto& e : m.entities) {
        // Assigns rather than accumulates, so with several doors the last one would decide.
        if (e.at("classname") == "func_door") door_entity = e.count("model") && e.at("model") == "*1";
        if (e.at("classname") == "func_areaportal") portal_entity = e.count("style") && e.at("style") == "1";
    }
    EXPECT_TRUE(door_entity);
    EXPECT_TRUE(portal_entity);
}

TEST(SampleMaps, PoolHasWaterLadderSlopesStairsAndIce) {
    bspr::map m = compile_or_fail(read_sample("pool"), "pool");
    ASSERT_TRUE(m.ok);
    EXPECT_EQ(contents_at(m, 0, {-320, 0, -64}), 0x20);
    // The water's surface is at z -8, so this point is 4 units above it and the one before is 56
    // below.
    EXPECT_EQ(contents_at(m, 0, {-320, 0, -4}), 0);
    EXPECT_EQ(contents_at(m, 0, {760, 0, 100}), 0x20000001);
    // Stairs: standing spots just above each step.
    const double heights[3][4] = {{16, 32, 48, 64}, {18, 36, 54, 72}, {20, 40, 60, 80}};
    const double y[3] = {200, 330, 450};
    for (int s = 0; s < 3; ++s)
        for (int k = 0; k < 4; ++k) {
            // The flights rise by 16, 18 and 20 units a step. For the third step of the second
            // flight, x is 80 and the height 54, so z 53 must be solid and z 55 open.
            EXPECT_EQ(contents_at(m, 0, {16.0 + 32 * k, y[s], heights[s][k] - 1}), 1);
            EXPECT_EQ(contents_at(m, 0, {16.0 + 32 * k, y[s], heights[s][k] + 1}), 0);
        }
    // The three ramps' slope planes.
    const double normal_z[3] = {0.894, 0.707, 0.447};
    // An upward slope's normal has z = run / sqrt(run² + rise²): 0.894 for a rise of 1 in 2, 0.707
    // for 1 in 1 and 0.447 for 2 in 1.
    for (double nz : normal_z) {
        bool found = false;
        // Types 0 to 2 are planes along an axis, so 3 and up leaves the slanted ones. A negative x
        // in the normal means the ramp climbs towards positive x.
        for (const bspr::plane& p : m.planes) found |= std::fabs(p.n.z - nz) < 0.001 && p.n.x < 0 && p.type >= 3;
        EXPECT_TRUE(found) << nz;
    }
    EXPECT_EQ(contents_at(m, 0, {100, -384, 20}), 1); // under the first ramp
    EXPECT_EQ(contents_at(m, 0, {20, -384, 30}), 0);  // above it
    // The ice is a slick floor: its top face uses a texture info with flag 0x2.
    bool ice = false;
    for (const bspr::face& f : m.faces) {
        const bspr::plane& p = m.planes[f.plane];
        // Selects faces looking up from the horizontal plane at height 2; one with both the flag
        // and the texture is enough.
        if (p.type == 2 && p.d == 2 && f.side == 0) ice |= (m.texinfos[f.texinfo].flags & 0x2) && m.texinfos[f.texinfo].texture == "e1/ice1";
    }
    EXPECT_TRUE(ice);
    // The water's surface is drawn from both sides with a warping texture.
    int up = 0, down = 0;
    for (const bspr::face& f : m.faces) {
        const bspr::plane& p = m.planes[f.plane];
        // Both counts are for the same plane: side 0 looks up out of the water and side 1 down
        // into it.
        if (p.type == 2 && p.d == -8 && (m.texinfos[f.texinfo].flags & 0x8)) (f.side ? down : up)++;
    }
    EXPECT_GT(up, 0);
    EXPECT_GT(down, 0);
}

// Lighting: a luxel near a light is brighter than one far away, and every lit
// face has samples.
TEST(SampleMaps, ArenaIsLitFromItsLights) {
    bspr::map m = compile_or_fail(read_sample("arena"), "arena");
    ASSERT_TRUE(m.ok);
    ASSERT_FALSE(m.lighting.empty());
    // Returns the first of the three bytes of the luxel nearest to (x, y) on the floor at z 0, or
    // -1 when no lit floor face covers the point. The floor may be split into many faces, so each
    // is tried until one fits.
    auto floor_luxel = [&](double x, double y) {
        for (const bspr::face& f : m.faces) {
            const bspr::plane& p = m.planes[f.plane];
            if (p.type != 2 || p.d != 0 || f.side || f.lightofs < 0) continue;
            double mins[2];
            int size[2];
            bspr::face_lightmap(m, f, mins, size);
            const bspr::texinfo& t = m.texinfos[f.texinfo];
            // The z term of the texture axes is left out because it is zero on this floor.
            double s = x * t.vecs[0][0] + y * t.vecs[0][1] + t.vecs[0][3];
            double tt = x * t.vecs[1][0] + y * t.vecs[1][1] + t.vecs[1][3];
            // Luxels are 16 units apart: 70 units from the start is 4.375, which rounds to luxel
            // 4.
            int i = static_cast<int>(std::lround((s - mins[0]) / 16)), j = static_cast<int>(std::lround((tt - mins[1]) / 16));
            if (i < 0 || j < 0 || i >= size[0] || j >= size[1]) continue;
            std::vector<bspr::vec> pts = bspr::face_points(m, f);
            double lo[2] = {1e9, 1e9}, hi[2] = {-1e9, -1e9};
            for (const bspr::vec& v : pts) { lo[0] = std::fmin(lo[0], v.x); hi[0] = std::fmax(hi[0], v.x); lo[1] = std::fmin(lo[1], v.y); hi[1] = std::fmax(hi[1], v.y); }
            // Rounding accepts points up to 8 units off the luxel grid, so a neighbouring face
            // could match too; the bounds of the corners rule it out.
            if (x < lo[0] || x > hi[0] || y < lo[1] || y > hi[1]) continue;
            // Rows are size[0] luxels long: with a width of 5, luxel i = 2, j = 1 starts at byte 3
            // * (5 + 2) = 21.
            return static_cast<int>(m.lighting[f.lightofs + 3 * (j * size[0] + i)]);
        }
        return -1;
    };
    int near = floor_luxel(-256, 0), far = floor_luxel(-400, 650);
    // Must come before the comparison, as a missing far luxel would count as -1 and pass for a
    // dark one.
    ASSERT_GE(near, 0);
    ASSERT_GE(far, 0);
    EXPECT_GT(near, far + 40);
    for (const bspr::face& f : m.faces)
        if (!(m.texinfos[f.texinfo].flags & (0x4 | 0x8 | 0x10 | 0x20))) {
            EXPECT_GE(f.lightofs, 0);
        }
}

// The other half of the visibility: on the maps made to hide, each cluster
// sees well under half of the others. Prints the average per map.
TEST(SampleMaps, MostOfRoomsAndCityIsOutOfSight) {
    for (const char* name : {"rooms", "city"}) {
        SCOPED_TRACE(name);
        std::vector<uint8_t> bsp;
        std::string error;
        mapc_report report;
        ASSERT_TRUE(mapc_compile(read_sample(name), name, bsp, error, &report)) << error;
        bspr::map m = bspr::read(bsp);
        ASSERT_TRUE(m.ok);
        int clusters = bspr::cluster_count(m);
        ASSERT_GT(clusters, 8);
        int64_t visible = 0;
        for (int c = 0; c < clusters; ++c) {
            std::vector<uint8_t> row = bspr::vis_row(m, c, 0);
            EXPECT_TRUE(bspr::row_has(row, c)) << "cluster " << c << " sees itself";
            for (int o = 0; o < clusters; ++o) {
                visible += bspr::row_has(row, o);
                EXPECT_EQ(bspr::row_has(row, o), bspr::row_has(bspr::vis_row(m, o, 0), c)) << c << " and " << o;
            }
        }
        double per_cluster = static_cast<double>(visible) / clusters;
        std::printf("%s: %d clusters, %.2f visible per cluster (%.0f%%)\n", name, clusters, per_cluster,
                    100 * per_cluster / clusters);
        EXPECT_NEAR(report.visible_per_cluster, per_cluster, 1e-9);
        EXPECT_LT(per_cluster / clusters, 0.45);
    }
}

struct room_box {
    const char* name;
    bspr::vec mins, maxs; // inside, above the floor
};
const room_box rooms_sw{"SW", {-1472, -960, 1}, {-1088, -576, 255}};
const room_box rooms_sm{"SM", {-448, -960, 97}, {-64, -576, 255}}; // above the gallery and the stairs
const room_box rooms_se{"SE", {576, -960, 1}, {960, -576, 255}};
const room_box rooms_nw{"NW", {-1472, 64, 1}, {-1088, 448, 255}};
const room_box rooms_nm{"NM", {-448, 64, 1}, {-64, 448, 255}};
const room_box rooms_ne{"NE", {576, 64, 1}, {960, 448, 255}};

// Random open points of a room of the rooms map, and the clusters they are in.
std::vector<bspr::vec> room_points(const bspr::map& m, const room_box& r, lcg& rng, int count, std::set<int>& clusters) {
    std::vector<bspr::vec> out;
    while (static_cast<int>(out.size()) < count) {
        bspr::vec p{rng.in(r.mins.x, r.maxs.x), rng.in(r.mins.y, r.maxs.y), rng.in(r.mins.z, r.maxs.z)};
        const bspr::leaf& l = m.leafs[bspr::point_leaf(m, 0, p)];
        if (l.contents & 1) continue;
        out.push_back(p);
        clusters.insert(l.cluster);
    }
    return out;
}

// Rooms of the rooms map with no line of sight between them (checked here by
// tracing between many of their points) have no cluster in each other's
// visible sets; rooms that do see each other do.
TEST(SampleMaps, RoomsOutOfSightOfEachOtherAreNotVisible) {
    bspr::map m = compile_or_fail(read_sample("rooms"), "rooms");
    ASSERT_TRUE(m.ok);
    std::set<int> skip = model_brushes(m);
    struct pair_case { room_box a, b; bool in_sight; };
    const pair_case cases[] = {
        {rooms_sw, rooms_sm, false}, {rooms_sw, rooms_se, false}, {rooms_sm, rooms_se, false},
        {rooms_sw, rooms_nw, false}, {rooms_nw, rooms_nm, false}, {rooms_se, rooms_ne, false},
        {rooms_nm, rooms_ne, true},
    };
    lcg rng{4242};
    for (const pair_case& c : cases) {
        SCOPED_TRACE(std::string(c.a.name) + " and " + c.b.name);
        std::set<int> ca, cb;
        std::vector<bspr::vec> pa = room_points(m, c.a, rng, 300, ca), pb = room_points(m, c.b, rng, 300, cb);
        int clear = 0;
        for (size_t i = 0; i < pa.size(); ++i)
            for (size_t j = 0; j < pb.size(); j += 7) clear += !segment_blocked(m, skip, pa[i], pb[(i + j) % pb.size()], 1);
        bool any_visible = false;
        for (int x : ca)
            for (int y : cb) any_visible |= bspr::row_has(bspr::vis_row(m, x, 0), y) || bspr::row_has(bspr::vis_row(m, y, 0), x);
        if (c.in_sight) {
            EXPECT_GT(clear, 0) << "the rooms are meant to see each other";
            EXPECT_TRUE(any_visible);
        } else {
            ASSERT_EQ(clear, 0) << "the rooms are meant to be out of sight of each other";
            EXPECT_FALSE(any_visible);
        }
    }
}

// Light and shadow on the rooms map: beside SW's light its east wall is
// lit; the corridor wall round the corner from the doorway in that wall, as
// far from the light, keeps the ambient level (the corridor's own light
// faces the other way there).
TEST(SampleMaps, AWallBesideALightIsBrighterThanOneRoundTheCorner) {
    bspr::map m = compile_or_fail(read_sample("rooms"), "rooms");
    ASSERT_TRUE(m.ok);
    const bspr::vec light{-1280, -768, 200};
    const bspr::vec beside{-1088, -700, 120}, round_corner{-1000, -832, 120};
    auto distance = [&](const bspr::vec& p) {
        return std::sqrt((p.x - light.x) * (p.x - light.x) + (p.y - light.y) * (p.y - light.y) + (p.z - light.z) * (p.z - light.z));
    };
    ASSERT_LT(distance(beside), distance(round_corner) + 80) << "about as far from the light";
    ASSERT_LT(distance(round_corner), 400) << "within the light's reach";
    int lit = luxel_at(m, beside, {-1, 0, 0});
    int dark = luxel_at(m, round_corner, {0, -1, 0});
    ASSERT_GE(lit, 0);
    ASSERT_GE(dark, 0);
    EXPECT_GT(lit, dark + 60);
    EXPECT_EQ(dark, 16) << "the ambient level of the map";
}

// City is no longer drawn full-bright: the street under a lamp is bright, a
// crossing out of every lamp's sight keeps the ambient level.
TEST(SampleMaps, CityStreetsAreLitByTheirLamps) {
    bspr::map m = compile_or_fail(read_sample("city"), "city");
    ASSERT_TRUE(m.ok);
    int under_lamp = luxel_at(m, {-2752, -1760, 0}, {0, 0, 1});
    int hidden_crossing = luxel_at(m, {-2432, -1440, 0}, {0, 0, 1});
    int tower_side = luxel_at(m, {-2784, -1800, 150}, {1, 0, 0}); // a tower beside the lamp's crossing
    EXPECT_GT(under_lamp, 200);
    EXPECT_EQ(hidden_crossing, 24);
    EXPECT_GT(tower_side, 100);
}

TEST(SampleMaps, CityHasFourThousandBoxesAndVisibility) {
    std::vector<uint8_t> bsp;
    std::string error;
    mapc_report report;
    // Calls the compiler directly because compile_or_fail does not hand back the report, which is
    // where the figures checked here come from.
    ASSERT_TRUE(mapc_compile(read_sample("city"), "city", bsp, error, &report)) << error;
    EXPECT_GE(report.brushes, 4000);
    EXPECT_TRUE(report.visibility_computed);
    EXPECT_GT(report.clusters, 100);
}

} // namespace
