// Queries on the collision model: traces against a brute-force sweep over
// every brush, the stated trace cases, transformed traces, visibility rows,
// leaf lists, and areas with their portals.
#include <cmath>
#include <cstdio>
#include <random>

#include "host/host.h"
#include "tests/unit/cm_test_util.h"
#include "world/cm_local.h"

using namespace cm_test;

namespace {

void load_built(game_dir& g, const cm_maps::map& m, const char* name = "t") {
    g.write_map(name, cm_maps::build(m));
    CM_LoadMap("", false, nullptr);
    ASSERT_EQ(load_message((std::string("maps/") + name + ".bsp").c_str()), "");
}

// ---- the brute force: every world brush, in double precision, no epsilon ----

std::vector<int> world_brushes() {
    // brushes of the inline models are not part of the world
    std::vector<bool> in_model(size_t(cm.numbrushes), false);
    for (int m = 1; m < cm.nummodels; m++) {
        std::vector<int> stack{cm.models[m].headnode};
        while (!stack.empty()) {
            int n = stack.back();
            stack.pop_back();
            if (n >= 0) {
                stack.push_back(cm.nodes[n].children[0]);
                stack.push_back(cm.nodes[n].children[1]);
                continue;
            }
            const cm_leaf& l = cm.leafs[-1 - n];
            for (int k = 0; k < l.numleafbrushes; k++) in_model[cm.leafbrushes[l.firstleafbrush + k]] = true;
        }
    }
    std::vector<int> out;
    // A brush without sides must stay out: with no plane to be in front of, sweep_brush would
    // report each trace as starting inside it.
    for (int b = 0; b < cm.numbrushes; b++)
        if (!in_model[size_t(b)] && cm.brushes[b].numsides > 0) out.push_back(b);
    return out;
}

// Gathers the result over several brushes. sweep_brush lowers the fractions and sets the flags but
// never resets them, so each trace needs a fresh one.
struct sweep {
    bool startsolid = false;
    bool hit = false;
    double fraction = 1;
    const cm_plane* plane = nullptr;
    // Every brush's entry pulled back by DIST_EPSILON along its entering
    // plane: a trace stops no earlier than the least of these.
    double earliest_stop = 1;
};

// The box swept against one brush, each side pushed out by the box corner
// and then by `grow` more.
void sweep_brush(const cm_brush& b, const double s[3], const double e[3], const float mins[3], const float maxs[3],
                 double grow, sweep& out) {
    // The part of the move that is behind the planes seen so far is kept as an interval: a plane
    // crossed inwards raises enter, one crossed outwards lowers leave, and the brush is hit if
    // something remains.
    double enter = -1e30, leave = 1e30;
    const cm_plane* lead = nullptr;
    bool inside = true;
    for (int i = 0; i < b.numsides; i++) {
        const cm_plane& p = cm.planes[cm.brushsides[b.firstbrushside + i].planenum];
        double dist = p.dist + grow;
        // Moves the plane out by the box corner that reaches it first, so the box can be treated
        // as a point from here on. A wall with normal (-1, 0, 0) and dist -256 met by a box with
        // maxs 16 gets dist -240: the box's origin touches it at x 240.
        for (int j = 0; j < 3; j++) dist -= double(p.normal[j]) * (p.normal[j] < 0 ? maxs[j] : mins[j]);
        double d1 = -dist, d2 = -dist;
        for (int j = 0; j < 3; j++) d1 += p.normal[j] * s[j], d2 += p.normal[j] * e[j];
        if (d1 > 0) inside = false;
        if (d1 > 0 && d2 >= d1) return;  // never enters
        if (d1 <= 0 && d2 <= 0) continue;
        // The two distances differ here, so the division is sound: a start in front is getting
        // nearer, and a start behind ends in front. t may exceed 1, as d1 = 10 and d2 = 5 give 2;
        // the range test on enter below then drops the brush.
        double t = d1 / (d1 - d2);
        if (d1 > d2) {
            if (t > enter) enter = t, lead = &p;
        } else if (t < leave) {
            leave = t;
        }
    }
    // The start is behind or on all planes. No entry is recorded for this brush, but others may
    // still set hit, so both flags can be true after one trace.
    if (inside) {
        out.startsolid = true;
        return;
    }
    if (enter < leave && enter >= 0 && enter <= 1) {
        // How far the whole move goes towards the entering plane, positive because enter is set
        // where d1 > d2. For a move from x 0 to 400 against a plane at 240, enter is 0.6 and the
        // stop lies DIST_EPSILON / 400 before it. Brushes farther away count for earliest_stop
        // too, since a shallow angle makes move small and the pull back large.
        double move = 0;
        for (int j = 0; j < 3; j++) move -= lead->normal[j] * (e[j] - s[j]);
        out.earliest_stop = std::min(out.earliest_stop, enter - DIST_EPSILON / move);
        if (enter < out.fraction) {
            out.hit = true;
            out.fraction = enter;
            out.plane = lead;
        }
    }
}

sweep brute_trace(const std::vector<int>& brushes, const float start[3], const float end[3], const float mins[3],
                  const float maxs[3], int mask, double grow) {
    double s[3] = {start[0], start[1], start[2]}, e[3] = {end[0], end[1], end[2]};
    sweep out;
    for (int b : brushes)
        if (cm.brushes[b].contents & mask) sweep_brush(cm.brushes[b], s, e, mins, maxs, grow, out);
    return out;
}

// Joins the contents of all brushes that hold the point. A point exactly on a face is outside,
// while sweep_brush takes a start on a plane as behind it.
int brute_contents(const std::vector<int>& brushes, const float p[3], double grow) {
    int contents = 0;
    for (int b : brushes) {
        const cm_brush& br = cm.brushes[b];
        bool inside = true;
        for (int i = 0; i < br.numsides && inside; i++) {
            const cm_plane& pl = cm.planes[cm.brushsides[br.firstbrushside + i].planenum];
            double d = -double(pl.dist) - grow;
            for (int j = 0; j < 3; j++) d += pl.normal[j] * p[j];
            if (d >= 0) inside = false;
        }
        if (inside) contents |= br.contents;
    }
    return contents;
}

// hits, misses, startsolid and skipped add up to the number of traces. points counts the point
// checks really made, without those dropped for lying too near a face.
struct property_counts {
    int hits = 0, misses = 0, startsolid = 0, skipped = 0, points = 0;
};

// Random traces and points inside the world's bounds, fixed seed.
property_counts check_against_brute_force(int traces, uint32_t seed) {
    std::vector<int> brushes = world_brushes();
    // The standard fixes the engine's sequence but not the distributions' results, so another
    // library gives other traces from the same seed, and limits on the counts have to be loose.
    std::mt19937 rng(seed);
    const cm_model& world = cm.models[0];
    // Stays one unit inside the world model's bounds. In the built rooms these take in the walls,
    // so some starts lie in solid.
    auto coord = [&](int axis) {
        std::uniform_real_distribution<float> d(world.mins[axis] + 1, world.maxs[axis] - 1);
        return d(rng);
    };
    const float player_mins[3] = {-16, -16, -24}, player_maxs[3] = {16, 16, 32};
    const int masks[3] = {-1, CONTENTS_SOLID, MASK_PLAYERSOLID};
    property_counts n;
    for (int i = 0; i < traces; i++) {
        float start[3], end[3], mins[3] = {0, 0, 0}, maxs[3] = {0, 0, 0};
        for (int j = 0; j < 3; j++) start[j] = coord(j);
        // Kind 0 is a long move, 1 a short one with the player box, 2 a long one that keeps one
        // coordinate and 3 a long one with the player box. The mask goes by i % 3, so twelve
        // traces in a row cover all pairings of kind and mask.
        int kind = i % 4;
        for (int j = 0; j < 3; j++) {
            // short and long moves, some along one axis
            float reach = kind == 1 ? 64.0f : 2000.0f;
            end[j] = std::clamp(start[j] + std::uniform_real_distribution<float>(-reach, reach)(rng),
                                world.mins[j] + 1, world.maxs[j] - 1);
        }
        // Keeps y when i is a multiple of 3 and x otherwise. The move is then parallel to the
        // faces across that axis, the case where both plane distances are equal.
        if (kind == 2) end[i % 3 == 0 ? 1 : 0] = start[i % 3 == 0 ? 1 : 0];
        if (kind == 3 || kind == 1) {
            VectorCopy(player_mins, mins);
            VectorCopy(player_maxs, maxs);
        } else if (i % 7 == 0) {
            for (int j = 0; j < 3; j++) {
                mins[j] = -std::uniform_real_distribution<float>(0, 20)(rng);
                maxs[j] = std::uniform_real_distribution<float>(0, 20)(rng);
            }
        }
        int mask = masks[i % 3];
        SCOPED_TRACE(testing::Message() << "trace " << i << " from " << start[0] << " " << start[1] << " "
                                        << start[2] << " to " << end[0] << " " << end[1] << " " << end[2]
                                        << " box " << maxs[0] << " mask " << mask);
        // The same trace against brushes shrunk and then enlarged by 0.05. Where the two disagree
        // on the start or the hit, the outcome hangs on less than rounding and DIST_EPSILON can be
        // trusted to settle, so the trace is counted as skipped.
        sweep tight = brute_trace(brushes, start, end, mins, maxs, mask, -0.05);
        sweep loose = brute_trace(brushes, start, end, mins, maxs, mask, 0.05);
        trace tr = CM_BoxTrace(start, end, mins, maxs, 0, mask);
        if (tight.startsolid != loose.startsolid || tight.hit != loose.hit) {
            n.skipped++;  // grazing: within 0.05 of a contact
            continue;
        }
        // The sweep does not track whether the move gets out of the brush again, so there is
        // nothing to compare allsolid or the end point with.
        if (tight.startsolid) {
            n.startsolid++;
            EXPECT_TRUE(tr.startsolid);
            continue;
        }
        EXPECT_FALSE(tr.startsolid);
        EXPECT_FALSE(tr.allsolid);
        sweep exact = brute_trace(brushes, start, end, mins, maxs, mask, 0);
        if (!exact.hit) {
            n.misses++;
            EXPECT_EQ(tr.fraction, 1.0f);
            EXPECT_TRUE(VectorCompare(tr.endpos, end));
            continue;
        }
        n.hits++;
        EXPECT_LT(tr.fraction, 1.0f);
        // It never passes the first contact, and stops DIST_EPSILON short of
        // it along the entering plane; a plane met at a shallower angle (of
        // that brush or another) may pull it back further, never more than
        // its own epsilon.
        EXPECT_LE(double(tr.fraction), exact.fraction + 1e-5);
        // The max with 0 covers a start nearer to the plane than DIST_EPSILON: earliest_stop is
        // then negative, which a fraction cannot be.
        EXPECT_GE(double(tr.fraction), std::max(exact.earliest_stop, 0.0) - 1e-5);
        // Among contacts at nearly the same fraction more than one plane may be reported, so just
        // the facing is checked: the move must go against the normal.
        double into_reported = 0;
        for (int j = 0; j < 3; j++) into_reported -= double(tr.plane.normal[j]) * (double(end[j]) - start[j]);
        EXPECT_GT(into_reported, 0);
        EXPECT_NE(tr.surface, nullptr);
        // and where it stopped is free
        trace at = CM_BoxTrace(tr.endpos, tr.endpos, mins, maxs, 0, mask);
        EXPECT_FALSE(at.allsolid);
    }
    for (int i = 0; i < traces; i++) {
        float p[3] = {coord(0), coord(1), coord(2)};
        // Points whose contents change when the brushes shrink or grow by 0.01 lie too near a face
        // to be compared.
        int tight = brute_contents(brushes, p, -0.01), loose = brute_contents(brushes, p, 0.01);
        if (tight != loose) continue;
        n.points++;
        EXPECT_EQ(CM_PointContents(p, 0), tight) << p[0] << " " << p[1] << " " << p[2];
    }
    return n;
}

cm_maps::map random_boxes(uint32_t seed, int count) {
    std::mt19937 rng(seed);
    cm_maps::map m;
    cm_maps::add_room(m.world, -1024, -1024, 0, 1024, 1024, 512);
    for (int i = 0; i < count; i++) {
        float c[3], h[3];
        for (int j = 0; j < 3; j++) {
            c[j] = std::uniform_real_distribution<float>(j == 2 ? 0 : -1000, j == 2 ? 512 : 1000)(rng);
            h[j] = std::uniform_real_distribution<float>(4, 120)(rng);
            // Whole centres and half sizes put all faces on whole coordinates, which a float holds
            // exactly, so building the map adds no rounding error of its own.
            c[j] = std::round(c[j]);
            h[j] = std::round(h[j]);
        }
        // Water is tested first, so box 117, a multiple of both 9 and 13, is water. Of 150 boxes
        // 17 become water, 10 player clip and 123 solid.
        int32_t contents = i % 9 == 0 ? CONTENTS_WATER : i % 13 == 0 ? CONTENTS_PLAYERCLIP : CONTENTS_SOLID;
        m.world.push_back(cm_maps::box(c[0] - h[0], c[1] - h[1], c[2] - h[2], c[0] + h[0], c[1] + h[1], c[2] + h[2],
                                       contents));
    }
    return m;
}

TEST(CmTraceProperty, RandomBoxesAgreeWithTheBruteForce) {
    game_dir g;
    load_built(g, random_boxes(20240601, 150));
    property_counts n = check_against_brute_force(6000, 7);
    // the random cases really cover all kinds
    EXPECT_GT(n.hits, 1000);
    EXPECT_GT(n.misses, 200);
    EXPECT_GT(n.startsolid, 100);
    // Bounds the share of traces left unchecked to 300 in 6000, or the comparison could pass by
    // skipping.
    EXPECT_LT(n.skipped, 300);
    EXPECT_GT(n.points, 5000);
}

#ifdef T2_HAVE_MAPC
TEST(CmTraceProperty, SampleMapsAgreeWithTheBruteForce) {
    for (const char* name : {"box1", "doors", "pool", "arena", "city"}) {
        SCOPED_TRACE(name);
        game_dir g;
        load_sample(g, name);
        // These trees and brushes come from the map compiler and not from cm_maps::builder, so the
        // same check runs on another source of maps.
        property_counts n = check_against_brute_force(3000, 11);
        EXPECT_GT(n.hits, 300);
        EXPECT_LT(n.skipped, 300);
    }
}
#endif

// ---- stated trace cases ----

cm_maps::map case_room() {
    cm_maps::map m;
    cm_maps::add_room(m.world, -256, -256, 0, 256, 256, 256);
    m.world.push_back(cm_maps::box(100, -100, 0, 140, 100, 64, CONTENTS_WATER));
    m.world.push_back(cm_maps::box(-200, 100, 0, -190, 200, 200, CONTENTS_LADDER | CONTENTS_SOLID));
    return m;
}

TEST(CmTrace, StatedCases) {
    game_dir g;
    load_built(g, case_room());
    const float player_mins[3] = {-16, -16, -24}, player_maxs[3] = {16, 16, 32};
    // A zero normal or zero contents in a row means not checked. The corner row leaves the normal
    // out, as both walls are met at the same fraction. The player box reaches 16 to each side, so
    // its origin stops at 256 - 16 = 240 less DIST_EPSILON.
    struct row {
        const char* what;
        float start[3], end[3];
        bool box;
        int mask;
        int startsolid, allsolid;
        float fraction;  // -1: below 1, checked by the rest
        float stop[3];   // expected endpos (when fraction < 1 or a position test)
        float normal[3];
        int contents;
    } rows[] = {
        {"point out of solid into the room", {0, 0, -8}, {0, 0, 100}, false, -1, 1, 0, 1, {0, 0, 100}, {0, 0, 0}, 0},
        {"position test inside solid", {0, 0, -8}, {0, 0, -8}, false, -1, 1, 1, 0, {0, 0, -8}, {0, 0, 0}, 1},
        {"position test in the open", {0, 0, 100}, {0, 0, 100}, true, -1, 0, 0, 1, {0, 0, 100}, {0, 0, 0}, 0},
        {"box straight into the wall", {0, 0, 100}, {400, 0, 100}, true, -1, 0, 0, -1,
         {256 - 16 - DIST_EPSILON, 0, 100}, {-1, 0, 0}, 1},
        {"point onto the floor", {0, 0, 100}, {0, 0, -100}, false, -1, 0, 0, -1, {0, 0, DIST_EPSILON}, {0, 0, 1}, 1},
        {"box into the corner", {0, 0, 100}, {400, 400, 100}, true, -1, 0, 0, -1,
         {256 - 16 - DIST_EPSILON, 256 - 16 - DIST_EPSILON, 100}, {0, 0, 0}, 1},
        {"box along the wall, clear of it", {-200, 239, 100}, {200, 239, 100}, true, -1, 0, 0, 1,
         {200, 239, 100}, {0, 0, 0}, 0},
        {"water without the water bit", {0, 0, 32}, {300, 0, 32}, false, CONTENTS_SOLID, 0, 0, -1,
         {256 - DIST_EPSILON, 0, 32}, {-1, 0, 0}, 1},
        {"water with it", {0, 0, 32}, {200, 0, 32}, false, CONTENTS_SOLID | CONTENTS_WATER, 0, 0, -1,
         {100 - DIST_EPSILON, 0, 32}, {-1, 0, 0}, CONTENTS_WATER},
        {"the ladder", {0, 150, 100}, {-250, 150, 100}, false, -1, 0, 0, -1, {-190 + DIST_EPSILON, 150, 100},
         {1, 0, 0}, CONTENTS_LADDER | CONTENTS_SOLID},
        {"box starting in the wall, leaving it", {250, 0, 100}, {0, 0, 100}, true, -1, 1, 0, 1, {0, 0, 100},
         {0, 0, 0}, 0},
        {"box buried in the floor", {0, 0, -40}, {10, 0, -40}, true, -1, 1, 1, 1, {10, 0, -40}, {0, 0, 0}, 0},
    };
    // At y 239 the player box reaches y 255, one unit clear of the wall. At z -40 it spans z -64
    // to -8 and stays in the floor slab, z -16 to 0, for the whole move. That row expects fraction
    // 1 with allsolid, while the position test in solid expects 0.
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        trace tr = CM_BoxTrace(r.start, r.end, r.box ? player_mins : vec3_origin, r.box ? player_maxs : vec3_origin,
                               0, r.mask);
        EXPECT_EQ(tr.startsolid, r.startsolid);
        EXPECT_EQ(tr.allsolid, r.allsolid);
        if (r.fraction >= 0) {
            EXPECT_EQ(tr.fraction, r.fraction);
        } else {
            EXPECT_LT(tr.fraction, 1);
        }
        for (int j = 0; j < 3; j++) EXPECT_NEAR(tr.endpos[j], r.stop[j], 1e-3);
        if (r.normal[0] || r.normal[1] || r.normal[2]) {
            for (int j = 0; j < 3; j++) EXPECT_EQ(tr.plane.normal[j], r.normal[j]);
        }
        if (r.contents) {
            EXPECT_EQ(tr.contents, r.contents);
        }
        // A trace that ran its full length must report the null surface. The buried row also has
        // fraction 1 and is kept out by allsolid.
        if (tr.fraction == 1 && !tr.allsolid) {
            EXPECT_EQ(tr.surface, CM_NullSurface());
        }
    }
}

// The slices' faces at x 100, 110, 200 and so on divide the slab into nine leafs, and each of them
// lists it. A trace along the slab meets the same brush in all nine but may clip against it only
// once.
TEST(CmTrace, ABrushInManyLeafsIsClippedOncePerTrace) {
    game_dir g;
    cm_maps::map m;
    m.world.push_back(cm_maps::box(0, -64, -64, 512, 64, 0));  // the slab
    for (float x : {100.0f, 200.0f, 300.0f, 400.0f})  // water slices that cut it into several leafs
        m.world.push_back(cm_maps::box(x, -64, -64, x + 10, 64, 0, CONTENTS_WATER));
    load_built(g, m);
    float a[3] = {20, 0, -5}, b[3] = {500, 0, -5};
    int leafs[16];
    float lo[3] = {20, 0, -5}, hi[3] = {500, 0, -5};
    ASSERT_GE(CM_BoxLeafnums(lo, hi, leafs, 16, nullptr), 9);
    int before = c_brush_traces, traces = c_traces;
    trace tr = CM_BoxTrace(a, b, vec3_origin, vec3_origin, 0, CONTENTS_SOLID);
    EXPECT_EQ(c_brush_traces - before, 1);  // the slab, once; the slices are not in the mask
    EXPECT_EQ(c_traces - traces, 1);
    EXPECT_TRUE(tr.startsolid);
    EXPECT_TRUE(tr.allsolid);
}

TEST(CmTrace, BoxLeafListsAreCutAtTheListSize) {
    game_dir g;
    load_built(g, random_boxes(5, 40));
    float lo[3] = {-900, -900, 10}, hi[3] = {900, 900, 500};
    int all[1024], few[3], top = -5;
    int n = CM_BoxLeafnums(lo, hi, all, 1024, &top);
    EXPECT_GT(n, 10);
    EXPECT_GE(top, 0);
    EXPECT_EQ(CM_BoxLeafnums(lo, hi, few, 3, nullptr), 3);
    // The shortened list must be the beginning of the full one, in the same order.
    for (int i = 0; i < 3; i++) EXPECT_EQ(few[i], all[i]);
    // a point inside one leaf: that leaf and no straddled node
    float p[3] = {0, 0, 256};
    int one[4];
    ASSERT_EQ(CM_BoxLeafnums(p, p, one, 4, &top), 1);
    EXPECT_EQ(one[0], CM_PointLeafnum(p));
    EXPECT_EQ(top, -1);
}

TEST(CmTrace, TransformedTracesTurnTheModelNotTheBox) {
    game_dir g;
    load_built(g, cm_maps::two_rooms());
    int head = CM_InlineModel("*1")->headnode;  // the door: x 2..14, y -32..32, z 0..96
    // With yaw 90 the door's +x points to world +y and its +y to world -x, so at this origin it
    // spans x 68..132 and y 2..14. The trace along x 100 meets the face at y 2, whose normal (-1,
    // 0, 0) must come back as (0, -1, 0).
    float origin[3] = {100, 0, 0}, turned[3] = {0, 90, 0}, straight[3] = {0, 0, 0};
    float a[3] = {100, -50, 48}, b[3] = {100, 50, 48};
    trace tr = CM_TransformedBoxTrace(a, b, vec3_origin, vec3_origin, head, -1, origin, turned);
    ASSERT_LT(tr.fraction, 1);
    EXPECT_NEAR(tr.endpos[1], 2 - DIST_EPSILON, 1e-3);
    EXPECT_NEAR(tr.endpos[0], 100, 1e-4);
    EXPECT_NEAR(tr.plane.normal[0], 0, 1e-5);
    EXPECT_NEAR(tr.plane.normal[1], -1, 1e-5);
    EXPECT_NEAR(tr.plane.normal[2], 0, 1e-5);
    tr = CM_TransformedBoxTrace(a, b, vec3_origin, vec3_origin, head, -1, origin, straight);
    EXPECT_EQ(tr.fraction, 1.0f);  // unturned, the door is at x 102..114
    // The first point has y 8, within the turned door's 2..14. The second has y 0, outside that,
    // but its x 108 is within the unturned door's 102..114.
    float inside[3] = {100, 8, 48}, outside[3] = {108, 0, 48};
    EXPECT_EQ(CM_TransformedPointContents(inside, head, origin, turned), CONTENTS_SOLID);
    EXPECT_EQ(CM_TransformedPointContents(outside, head, origin, turned), 0);
    EXPECT_EQ(CM_TransformedPointContents(outside, head, origin, straight), CONTENTS_SOLID);
    // the box hull is never turned
    float mins[3] = {-8, -8, -8}, maxs[3] = {8, 8, 8};
    int box = CM_HeadnodeForBox(mins, maxs);
    float c[3] = {0, 0, 0}, d[3] = {200, 0, 0};
    tr = CM_TransformedBoxTrace(c, d, vec3_origin, vec3_origin, box, -1, origin, turned);
    EXPECT_NEAR(tr.endpos[0], 92 - DIST_EPSILON, 1e-3);
}

TEST(CmTrace, BadHeadnodesAreRefused) {
    game_dir g;
    load_built(g, cm_maps::two_rooms());
    float p[3] = {0, 0, 0};
    // A negative head stands for leaf -1 - head, here 1048575, and a positive one for a node. Both
    // numbers lie far past what this map has.
    for (int head : {1 << 20, -(1 << 20)}) {
        EXPECT_THROW(CM_BoxTrace(p, p, vec3_origin, vec3_origin, head, -1), com_abort);
        EXPECT_THROW(CM_PointContents(p, head), com_abort);
    }
}

// ---- visibility ----

void put32(std::vector<uint8_t>& v, int32_t x) {
    // The lowest byte goes first whatever the host's byte order, so 36 becomes the hex bytes 24 00
    // 00 00.
    for (int i = 0; i < 4; i++) v.push_back(uint8_t(uint32_t(x) >> (8 * i)));
}

TEST(CmVis, RowsAreDecompressedWithinTheRowAndTheLump) {
    // the program's own start-up, with developer output on
    temp_dir dir;
    std::string base = dir.path;
    char exe[] = "exe", set[] = "+set", basedir[] = "basedir", set2[] = "+set", dev[] = "developer", one[] = "1";
    char* argv[] = {exe, set, basedir, base.data(), set2, dev, one};
    Com_Init(7, argv);
    cm_maps::map m = cm_maps::two_rooms();
    // 16 clusters (the leaf clusters go up to 15): rows of two bytes
    m.regions.insert(m.regions.begin(), cm_maps::region{{-250, 200, 0}, {-200, 250, 128}, 1, 15});
    // Without this box room A is one leaf with its centre at (-128, 0, 64), outside the small
    // region, so no leaf would get cluster 15 and the map would have two clusters.
    m.world.push_back(cm_maps::box(-200, 180, 0, -190, 190, 10));  // a cut so that region has a leaf
    std::vector<uint8_t> vis;
    put32(vis, 4);  // rows for clusters 0..3; clusters 4..15 have none
    // The lump starts with the row count, then holds two 32-bit offsets per row, PVS before PHS,
    // counted from the start of the lump: 4 + 4 * 8 = 36 bytes.
    int header = 4 + 8 * 4;
    // cluster 0: PVS "00 ff" (overrun), PHS "05 80"
    // cluster 1: PVS "03 00 01" -> 03 00, PHS "00" with no count byte (the lump's last byte)
    // cluster 2: PVS "ff 00 00" -> ff then zero run of 0 -> ff, then ...
    std::vector<uint8_t> rows = {0x00, 0xff, 0x05, 0x80, 0x03, 0x00, 0x01, 0xff, 0x7f, 0x00};
    // Indexes into rows, to which the header size is added. Cluster 1's PHS starts at 9, the last
    // byte of the lump. Cluster 2 reads ff 7f from 7, two plain bytes that fill its row.
    int row_ofs[4][2] = {{0, 2}, {4, 9}, {7, 7}, {2, 2}};
    for (auto& r : row_ofs) put32(vis, header + r[0]), put32(vis, header + r[1]);
    vis.insert(vis.end(), rows.begin(), rows.end());
    m.visibility = vis;
    std::vector<uint8_t> file = cm_maps::build(m);
    dir.write("basekv/maps/vis.bsp", std::string(file.begin(), file.end()));
    ASSERT_EQ(load_message("maps/vis.bsp"), "");
    ASSERT_EQ(CM_NumClusters(), 16);

    print_capture capture;
    // A zero byte is followed by the number of zero bytes it stands for. Here 00 ff asks for 255
    // of them in a row of 2, so the run is cut at the row's end and the warning printed.
    const uint8_t* row = CM_ClusterPVS(0);
    EXPECT_EQ(row[0], 0);
    EXPECT_EQ(row[1], 0);
    EXPECT_NE(capture.text().find("warning: Vis decompression overrun\n"), std::string::npos);
    row = CM_ClusterPHS(0);
    EXPECT_EQ(row[0], 0x05);
    EXPECT_EQ(row[1], 0x80);
    row = CM_ClusterPVS(1);
    EXPECT_EQ(row[0], 0x03);
    EXPECT_EQ(row[1], 0x00);
    row = CM_ClusterPHS(1);  // a zero byte with nothing after it: no reading past the lump
    EXPECT_EQ(row[0], 0);
    EXPECT_EQ(row[1], 0);
    row = CM_ClusterPVS(2);
    EXPECT_EQ(row[0], 0xff);
    EXPECT_EQ(row[1], 0x7f);
    // -1 sees nothing; clusters past the rows the data has see everything
    row = CM_ClusterPVS(-1);
    EXPECT_EQ(row[0], 0);
    EXPECT_EQ(row[1], 0);
    row = CM_ClusterPVS(9);
    EXPECT_EQ(row[0], 0xff);
    EXPECT_EQ(row[1], 0xff);
    // This map's clusters are 0 to 15, so 16 gives an empty row like -1, whereas 9 is a real
    // cluster that merely has no row in the data.
    row = CM_ClusterPHS(16);
    EXPECT_EQ(row[0], 0);
    EXPECT_EQ(row[1], 0);
}

TEST(CmVis, NoVisibilityDataMeansEverythingIsVisible) {
    game_dir g;
    load_built(g, cm_maps::two_rooms());
    ASSERT_EQ(CM_NumClusters(), 2);
    EXPECT_EQ(CM_ClusterPVS(0)[0], 0xff);
    EXPECT_EQ(CM_ClusterPHS(1)[0], 0xff);
    EXPECT_EQ(CM_ClusterPVS(-1)[0], 0);
    // the head node test walks down to the leafs' clusters
    uint8_t none[1] = {0}, room_b[1] = {2};
    EXPECT_EQ(CM_HeadnodeVisible(0, none), 0);
    EXPECT_EQ(CM_HeadnodeVisible(0, room_b), 1);
    float in_b[3] = {100, 0, 50};
    int leaf_b = -1 - CM_PointLeafnum(in_b);  // a leaf as the head of its own tree
    uint8_t room_a[1] = {1};
    EXPECT_EQ(CM_HeadnodeVisible(leaf_b, room_b), 1);
    EXPECT_EQ(CM_HeadnodeVisible(leaf_b, room_a), 0);
}

// ---- areas ----

void check_area_portal(int portal) {
    // Expects a map of three areas in which the closed portal joins areas 1 and 2, and leaves the
    // portal closed again.
    EXPECT_EQ(CM_AreasConnected(1, 2), 0);
    EXPECT_EQ(CM_AreasConnected(1, 1), 1);
    uint8_t bits[32];
    memset(bits, 0xee, sizeof bits);
    // Three areas fit in one byte, which is the returned length. Area 1 alone is bit 1, 0x02, and
    // with area 2 joined to it 0x06. Asking from area 0 sets all bits.
    EXPECT_EQ(CM_WriteAreaBits(bits, 1), 1);
    EXPECT_EQ(bits[0], 0x02);
    CM_SetAreaPortalState(portal, 1);
    EXPECT_EQ(CM_AreasConnected(1, 2), 1);
    EXPECT_EQ(CM_AreasConnected(2, 1), 1);
    EXPECT_EQ(CM_WriteAreaBits(bits, 1), 1);
    EXPECT_EQ(bits[0], 0x06);
    EXPECT_EQ(CM_WriteAreaBits(bits, 0), 1);
    EXPECT_EQ(bits[0], 0xff);
    CM_SetAreaPortalState(portal, 0);
    EXPECT_EQ(CM_AreasConnected(1, 2), 0);
}

TEST(CmArea, ClosingTheDoorsPortalSeparatesTheRooms) {
    game_dir g;
    load_built(g, cm_maps::two_rooms());
    float a[3] = {-100, 0, 50}, b[3] = {100, 0, 50};
    ASSERT_EQ(CM_LeafArea(CM_PointLeafnum(a)), 1);
    ASSERT_EQ(CM_LeafArea(CM_PointLeafnum(b)), 2);
    check_area_portal(1);
}

#ifdef T2_HAVE_MAPC
TEST(CmArea, ClosingTheDoorsPortalSeparatesTheRoomsOfTheDoorsMap) {
    game_dir g;
    load_sample(g, "doors");
    float a[3] = {-256, 0, 24}, b[3] = {256, 0, 24};
    int area_a = CM_LeafArea(CM_PointLeafnum(a)), area_b = CM_LeafArea(CM_PointLeafnum(b));
    ASSERT_GT(area_a, 0);
    ASSERT_GT(area_b, 0);
    ASSERT_NE(area_a, area_b);
    EXPECT_EQ(CM_AreasConnected(area_a, area_b), 0);
    bool opened = false;
    // The portal's number in the compiled map is not assumed, so portals are opened in turn until
    // the areas connect. The earlier ones stay open, and closing the last one alone must separate
    // the areas again.
    for (int portal = 0; portal < MAX_PORTAL_STATES && portal <= cm.numareaportals && !opened; portal++) {
        CM_SetAreaPortalState(portal, 1);
        opened = CM_AreasConnected(area_a, area_b);
        if (opened) {
            CM_SetAreaPortalState(portal, 0);
            EXPECT_EQ(CM_AreasConnected(area_a, area_b), 0);
        }
    }
    EXPECT_TRUE(opened);
}
#endif

TEST(CmArea, RangeChecksAndTheNoAreasSwitch) {
    game_dir g;
    load_built(g, cm_maps::two_rooms());
    // two_rooms has areas 0 to 2, so 3 is the first number refused.
    struct row {
        int a1, a2;
        const char* error;
    } rows[] = {{3, 1, "CM_AreasConnected: area > numareas"},
                {1, 300, "CM_AreasConnected: area > numareas"},
                {-1, 1, "CM_AreasConnected: area < 0"}};
    for (const row& r : rows) {
        EXPECT_THROW(CM_AreasConnected(r.a1, r.a2), com_abort);
        EXPECT_STREQ(Com_ErrorMessage(), r.error);
    }
    // two portal records: numbers up to 2 are accepted
    EXPECT_THROW(CM_SetAreaPortalState(3, 1), com_abort);
    EXPECT_STREQ(Com_ErrorMessage(), "CM_SetAreaPortalState: areaportal > numareaportals");
    EXPECT_THROW(CM_SetAreaPortalState(-1, 1), com_abort);
    EXPECT_STREQ(Com_ErrorMessage(), "CM_SetAreaPortalState: areaportal < 0");
    CM_SetAreaPortalState(2, 1);
    EXPECT_EQ(CM_AreasConnected(1, 2), 0);  // portal 2 joins nothing

    // With the switch on the answer is 1 even for -5 and 900, numbers outside the range, so no
    // range check may come first.
    Cvar_Set("map_noareas", "1");
    EXPECT_EQ(CM_AreasConnected(1, 2), 1);
    EXPECT_EQ(CM_AreasConnected(-5, 900), 1);
    uint8_t bits[4] = {};
    EXPECT_EQ(CM_WriteAreaBits(bits, 1), 1);
    EXPECT_EQ(bits[0], 0xff);
    // The variable outlives this test, so it must be put back, or later area tests in the same
    // process would find everything connected.
    Cvar_Set("map_noareas", "0");
}

TEST(CmArea, PortalStatesSurviveASaveAndRestore) {
    game_dir g;
    load_built(g, cm_maps::two_rooms());
    CM_SetAreaPortalState(1, 7);
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    CM_WritePortalState(f);
    // The file holds 1024 entries of 4 bytes whatever the map's portal count, so entry 1 starts at
    // byte 4.
    EXPECT_EQ(ftell(f), 4096);
    rewind(f);
    uint8_t bytes[4096];
    ASSERT_EQ(fread(bytes, 1, sizeof bytes, f), sizeof bytes);
    EXPECT_EQ(bytes[4], 7);  // entry 1, little-endian
    EXPECT_EQ(bytes[0] | bytes[5] | bytes[6] | bytes[7] | bytes[4095], 0);

    // Closing the portal first means the connection below can only come from the read, which must
    // bring back the states and the connections that follow from them.
    CM_SetAreaPortalState(1, 0);
    ASSERT_EQ(CM_AreasConnected(1, 2), 0);
    rewind(f);
    CM_ReadPortalState(f);
    EXPECT_EQ(CM_AreasConnected(1, 2), 1);

    // a short file changes nothing
    FILE* s = tmpfile();
    // The first 100 bytes include entry 1 with its 7, so a reader that applied what it got before
    // noticing the short file would open the door and fail the last check.
    fwrite(bytes, 1, 100, s);
    rewind(s);
    CM_SetAreaPortalState(1, 0);
    EXPECT_THROW(CM_ReadPortalState(s), com_abort);
    EXPECT_EQ(CM_AreasConnected(1, 2), 0);
    fclose(s);
    fclose(f);
}

}  // namespace
