// Queries on the collision model: point and box to leafs, contents, box
// traces (also for moved and rotated models), visibility rows and area
// connectivity. Scratch state lives at file level: not reentrant.
//
// Index of this file:
//   points
//   boxes to leafs
//   box traces
//   visibility
//   areas
#include <cmath>
#include <cstring>

#include "core/core.h"
#include "world/cm_local.h"

// Running numbers compared for equality only; they wrap, and 0 (the value of
// a freshly loaded brush or area) is skipped.
static uint32_t checkcount;
// Stamp of the current flood pass. An area whose own floodvalid equals it has been numbered in
// this pass, so no clearing loop over the areas is needed.
static uint32_t floodvalid;
// Two buffers, so a caller can hold a PVS row and a PHS row at once. 8192 bytes give bits for
// 65536 clusters.
static uint8_t pvsrow[MAX_VIS_ROW];
static uint8_t phsrow[MAX_VIS_ROW];

// Adds in unsigned arithmetic because signed overflow is undefined. 2147483647 steps to
// -2147483648 and counting goes on.
static inline void count_up(int& counter) { counter = int(unsigned(counter) + 1u); }

// Signed distance, positive in front. Types 0 to 2 mean the normal is the unit vector of that
// axis, so one subtraction replaces the dot product.
static inline float plane_distance(const cm_plane& plane, const float p[3]) {
    return plane.type < 3 ? p[plane.type] - plane.dist : DotProduct(plane.normal, p) - plane.dist;
}

// Callers use the head node as an index straight afterwards, so they rely on the drop error not
// returning.
static void check_headnode(int headnode, const char* who) {
    if (!CM_ValidHeadnode(headnode)) Com_Error(ERROR_DROP, "%s: bad headnode %d", who, headnode);
}

// ---- points ----

static int point_leafnum_r(const float p[3], int num) {
    // A child number of 0 or more is a node, a negative one is a leaf stored as -1 - leaf: -1 is
    // leaf 0, -6 is leaf 5. The same formula decodes it below.
    while (num >= 0) {
        const cm_node& node = cm.nodes[num];
        // a point exactly on the plane goes to the front
        num = plane_distance(cm.planes[node.planenum], p) < 0 ? node.children[1] : node.children[0];
    }
    count_up(c_pointcontents);
    return -1 - num;
}

int CM_PointLeafnum(const float p[3]) {
    if (!cm.numplanes) return 0;
    return point_leafnum_r(p, 0);
}

int CM_PointContents(const float p[3], int headnode) {
    // Comes before the head node check, so without a map any head node gives 0 and no error.
    if (!cm.numnodes) return 0;
    check_headnode(headnode, "CM_PointContents");
    return cm.leafs[point_leafnum_r(p, headnode)].contents;
}

// The model's frame: (p . forward, -(p . right), p . up).
static void rotate_point(float p[3], const float forward[3], const float right[3], const float up[3]) {
    // p is overwritten in place, so all three products must read a copy. Otherwise the second
    // would already see the turned p[0].
    float t[3];
    VectorCopy(p, t);
    p[0] = DotProduct(t, forward);
    p[1] = -DotProduct(t, right);
    p[2] = DotProduct(t, up);
}

int CM_TransformedPointContents(const float p[3], int headnode, const float origin[3], const float angles[3]) {
    float local[3];
    // The origin comes off first because the model turns about its own origin. Turning first would
    // swing the point around the world's origin.
    VectorSubtract(p, origin, local);
    if (headnode != cm.box_headnode && (angles[0] || angles[1] || angles[2])) {
        float forward[3], right[3], up[3];
        AngleVectors(angles, forward, right, up);
        rotate_point(local, forward, right, up);
    }
    return CM_PointContents(local, headnode);
}

// ---- boxes to leafs ----

namespace {
// State shared by one walk of the tree. count never passes maxcount, and topnode stays -1 until
// the box first straddles a plane.
struct leaf_query {
    const float* mins;
    const float* maxs;
    int* list;
    int count;
    int maxcount;
    int topnode;
};
}  // namespace

// Recurses into front children and loops on back ones, so only straddled planes use stack. Leafs
// are therefore listed front to back child, in tree order.
static void box_leafnums_r(leaf_query& q, int nodenum) {
    for (;;) {
        if (nodenum < 0) {
            // A full list doesn't end the walk: further leafs are dropped, but topnode can still
            // be set and the count stays at maxcount.
            if (q.count < q.maxcount) q.list[q.count++] = -1 - nodenum;
            return;
        }
        const cm_node& node = cm.nodes[nodenum];
        const cm_plane& plane = cm.planes[node.planenum];
        int s;
        if (plane.type < 3) {
            // The results follow BoxOnPlaneSide: 1 front, 2 back, 3 both. A box from 0 to 32 gives
            // 1 for dist 0, 2 for dist 32 and 3 for dist 16, so a box that only touches the plane
            // goes to one side.
            if (plane.dist <= q.mins[plane.type])
                s = 1;
            else if (plane.dist >= q.maxs[plane.type])
                s = 2;
            else
                s = 3;
        } else {
            s = BoxOnPlaneSide(q.mins, q.maxs, &plane);
        }
        if (s == 1) {
            nodenum = node.children[0];
        } else if (s == 2) {
            nodenum = node.children[1];
        } else {
            // Parents are visited before their children, so the first straddled node is also the
            // highest one, and every listed leaf lies below it.
            if (q.topnode == -1) q.topnode = nodenum;
            box_leafnums_r(q, node.children[0]);
            nodenum = node.children[1];
        }
    }
}

int CM_BoxLeafnums_headnode(const float mins[3], const float maxs[3], int* list, int listsize, int headnode,
                            int* topnode) {
    leaf_query q{mins, maxs, list, 0, listsize, -1};
    if (!cm.numnodes) {
        // no map: everything is in the one empty leaf
        if (listsize > 0) list[q.count++] = 0;
    } else {
        check_headnode(headnode, "CM_BoxLeafnums");
        box_leafnums_r(q, headnode);
    }
    if (topnode) *topnode = q.topnode;
    return q.count;
}

int CM_BoxLeafnums(const float mins[3], const float maxs[3], int* list, int listsize, int* topnode) {
    return CM_BoxLeafnums_headnode(mins, maxs, list, listsize, 0, topnode);
}

// ---- box traces ----

namespace {
// Input and running result of the one trace in progress. The walk passes pieces of the path as
// arguments, while start and end here keep the whole path for the brush tests.
struct trace_work {
    float start[3], end[3];
    float mins[3], maxs[3];
    float extents[3];
    int contents;  // the brush mask
    bool ispoint;
    trace result;
};
}  // namespace

static trace_work tw;

// Clips the whole path against the convex brush. The box is inside only between the last entry
// through any side (enterfrac) and the first exit (leavefrac). A hit is recorded only if it is
// nearer than the best so far.
static void clip_box_to_brush(const cm_brush& brush) {
    if (!brush.numsides) return;
    count_up(c_brush_traces);
    float enterfrac = -1, leavefrac = 1;
    bool getout = false, startout = false;
    const cm_brushside* lead = nullptr;
    for (int i = 0; i < brush.numsides; i++) {
        const cm_brushside& side = cm.brushsides[brush.firstbrushside + i];
        const cm_plane& plane = cm.planes[side.planenum];
        float dist = plane.dist;
        if (!tw.ispoint) {
            // push the plane out to the box corner nearest to it
            float ofs[3];
            // Growing the brush lets the box be traced as a point. With normal (1,0,0), dist 100
            // and mins x -16, dist becomes 116, the x at which the box's origin stands when its
            // face meets the wall.
            for (int j = 0; j < 3; j++) ofs[j] = plane.normal[j] < 0 ? tw.maxs[j] : tw.mins[j];
            dist -= DotProduct(ofs, plane.normal);
        }
        float d1 = DotProduct(tw.start, plane.normal) - dist;
        float d2 = DotProduct(tw.end, plane.normal) - dist;
        // getout and startout record whether the end and the start lie in front of at least one
        // side, which for a convex brush means outside it.
        if (d2 > 0) getout = true;
        if (d1 > 0) {
            startout = true;
            if (d2 >= d1) return;  // moving away from this side: no hit
        }
        // Both ends are behind this side, so it doesn't limit the path; another side has to
        // decide.
        if (d1 <= 0 && d2 <= 0) continue;
        if (d1 > d2) {
            // Stops DIST_EPSILON before the plane. With d1 = 100 and d2 = -100, f is 99.96875 /
            // 200 = 0.49984, which leaves the box 0.03125 in front.
            float f = (d1 - DIST_EPSILON) / (d1 - d2);
            if (f > enterfrac) {
                enterfrac = f;
                lead = &side;
            }
        } else {
            // Here d1 <= 0 < d2, so the divisor is negative and f positive: d1 = -10 and d2 = 10
            // give -9.96875 / -20 = 0.4984, an exit slightly before the plane.
            float f = (d1 + DIST_EPSILON) / (d1 - d2);
            if (f < leavefrac) leavefrac = f;
        }
    }
    // A start inside the brush leaves fraction alone, so the box can move out of it and still hit
    // other brushes. If the end is inside too, convexity puts the whole path inside.
    if (!startout) {
        tw.result.startsolid = 1;
        if (!getout) tw.result.allsolid = 1;
        return;
    }
    // If the path leaves through one side before entering through another, it passes the brush by,
    // hence enterfrac < leavefrac.
    if (lead && enterfrac < leavefrac && enterfrac > -1 && enterfrac < tw.result.fraction) {
        // A start nearer than DIST_EPSILON gives a negative entry: d1 = 0.01 and d2 = -9.99 make f
        // = -0.002. It is clamped so the box stays put rather than moving backwards.
        tw.result.fraction = enterfrac < 0 ? 0 : enterfrac;
        tw.result.plane = cm.planes[lead->planenum];
        tw.result.surface = CM_SurfaceFor(lead->surfacenum);
        tw.result.contents = brush.contents;
    }
}

// Looks for one side that the box at tw.start is wholly in front of. If none exists, the position
// is solid; a box exactly touching a side (distance 0) is not held clear by that side.
static void test_box_in_brush(const cm_brush& brush) {
    if (!brush.numsides) return;
    for (int i = 0; i < brush.numsides; i++) {
        const cm_brushside& side = cm.brushsides[brush.firstbrushside + i];
        const cm_plane& plane = cm.planes[side.planenum];
        float ofs[3];
        for (int j = 0; j < 3; j++) ofs[j] = plane.normal[j] < 0 ? tw.maxs[j] : tw.mins[j];
        float dist = plane.dist - DotProduct(ofs, plane.normal);
        if (DotProduct(tw.start, plane.normal) - dist > 0) return;
    }
    tw.result.startsolid = tw.result.allsolid = 1;
    tw.result.fraction = 0;
    tw.result.contents = brush.contents;
}

template <bool position_test>
static void trace_leaf(int leafnum) {
    const cm_leaf& leaf = cm.leafs[leafnum];
    // Rejects the leaf by its own contents before any brush is read.
    if (!(leaf.contents & tw.contents)) return;
    for (int k = 0; k < leaf.numleafbrushes; k++) {
        cm_brush& brush = cm.brushes[cm.leafbrushes[leaf.firstleafbrush + k]];
        // A brush that spans several leafs is listed in each. Since each test uses the whole path,
        // a second test would only repeat the first. The stamp also covers brushes the mask
        // rejects below.
        if (brush.checkcount == checkcount) continue;  // already tested in this trace
        brush.checkcount = checkcount;
        if (!(brush.contents & tw.contents)) continue;
        if (position_test) {
            test_box_in_brush(brush);
            if (tw.result.allsolid) return;
        } else {
            clip_box_to_brush(brush);
            // Nothing can be nearer than fraction 0, so the rest of the leaf can be skipped.
            if (!tw.result.fraction) return;
        }
    }
}

// Walks the leafs along the path from near to far. p1 and p2 bound the current piece, and p1f and
// p2f are their fractions of the whole path, so they can be compared with tw.result.fraction.
static void recursive_hull_check(int num, float p1f, float p2f, const float p1[3], const float p2[3]) {
    for (;;) {
        if (tw.result.fraction <= p1f) return;  // something nearer was already hit
        if (num < 0) {
            trace_leaf<false>(-1 - num);
            return;
        }
        const cm_node& node = cm.nodes[num];
        const cm_plane& plane = cm.planes[node.planenum];
        float t1, t2, offset;
        if (plane.type < 3) {
            t1 = p1[plane.type] - plane.dist;
            t2 = p2[plane.type] - plane.dist;
            offset = tw.extents[plane.type];
        } else {
            t1 = DotProduct(plane.normal, p1) - plane.dist;
            t2 = DotProduct(plane.normal, p2) - plane.dist;
            // Reach of the box along the normal, taken from extents. The box can touch the plane
            // only while its origin is within this distance of it.
            offset = tw.ispoint ? 0
                                : fabsf(tw.extents[0] * plane.normal[0]) + fabsf(tw.extents[1] * plane.normal[1]) +
                                      fabsf(tw.extents[2] * plane.normal[2]);
        }
        // The piece goes down one side only if both ends clear the plane by the full reach.
        // Exactly at offset counts as front, while the back test is strict.
        if (t1 >= offset && t2 >= offset) {
            num = node.children[0];
            continue;
        }
        if (t1 < -offset && t2 < -offset) {
            num = node.children[1];
            continue;
        }

        // the segment crosses the plane: put each cross point DIST_EPSILON on
        // the near side of it
        int side;
        float frac, frac2;
        if (t1 < t2) {
            float idist = 1.0f / (t1 - t2);
            side = 1;
            frac2 = (t1 + offset + DIST_EPSILON) * idist;
            frac = (t1 - offset + DIST_EPSILON) * idist;
        } else if (t1 > t2) {
            float idist = 1.0f / (t1 - t2);
            side = 0;
            // Worked case: t1 = 100, t2 = -100, offset 16. frac2 is 83.96875 / 200 = 0.4198 and
            // frac is 116.03125 / 200 = 0.5802. The two pieces overlap, so the stretch where the
            // box touches the plane is searched on both sides.
            frac2 = (t1 - offset - DIST_EPSILON) * idist;
            frac = (t1 + offset + DIST_EPSILON) * idist;
        } else {
            // The path runs parallel to the plane and within reach of it. Both children get the
            // whole piece, and the division by t1 - t2 = 0 is avoided.
            side = 0;
            frac = 1;
            frac2 = 0;
        }

        // The overlap can reach past either end of the piece; without the clamp, mid would lie off
        // the path.
        if (frac < 0) frac = 0;
        if (frac > 1) frac = 1;
        float midf = p1f + (p2f - p1f) * frac;
        float mid[3];
        for (int i = 0; i < 3; i++) mid[i] = p1[i] + frac * (p2[i] - p1[i]);
        // The near side must go first: a hit there lowers tw.result.fraction, which lets the check
        // at the top of the loop cut the far side short.
        recursive_hull_check(node.children[side], p1f, midf, p1, mid);

        if (frac2 < 0) frac2 = 0;
        if (frac2 > 1) frac2 = 1;
        midf = p1f + (p2f - p1f) * frac2;
        for (int i = 0; i < 3; i++) mid[i] = p1[i] + frac2 * (p2[i] - p1[i]);
        recursive_hull_check(node.children[side ^ 1], midf, p2f, mid, p2);
        return;
    }
}

constexpr int MAX_POSITION_LEAFS = 1024;

trace CM_BoxTrace(const float start[3], const float end[3], const float mins[3], const float maxs[3], int headnode,
                  int brushmask) {
    // A new number makes every brush untested again without touching the brushes. It must change
    // before any leaf is traced.
    if (++checkcount == 0) checkcount = 1;
    count_up(c_traces);
    tw.result = trace{};
    tw.result.fraction = 1;
    tw.result.surface = &cm.nullsurface.c;
    if (!cm.numnodes) return tw.result;
    check_headnode(headnode, "CM_BoxTrace");

    tw.contents = brushmask;
    VectorCopy(start, tw.start);
    VectorCopy(end, tw.end);
    VectorCopy(mins, tw.mins);
    VectorCopy(maxs, tw.maxs);

    if (VectorCompare(start, end)) {
        // position test: every leaf the slightly grown box touches
        static int leafs[MAX_POSITION_LEAFS];
        float c1[3], c2[3];
        // The extra unit brings in leafs the box only touches, which the one-sided choice in
        // box_leafnums_r would leave out. The brush test itself uses the box at its true size.
        for (int i = 0; i < 3; i++) {
            c1[i] = start[i] + mins[i] - 1;
            c2[i] = start[i] + maxs[i] + 1;
        }
        int topnode;
        int n = CM_BoxLeafnums_headnode(c1, c2, leafs, MAX_POSITION_LEAFS, headnode, &topnode);
        for (int i = 0; i < n; i++) {
            trace_leaf<true>(leafs[i]);
            if (tw.result.allsolid) break;
        }
        VectorCopy(start, tw.result.endpos);
        return tw.result;
    }

    if (!mins[0] && !mins[1] && !mins[2] && !maxs[0] && !maxs[1] && !maxs[2]) {
        tw.ispoint = true;
        VectorClear(tw.extents);
    } else {
        tw.ispoint = false;
        // Takes the larger reach on each axis: mins -24 and maxs 32 give 32. The tree walk may so
        // visit leafs the box misses, but clip_box_to_brush works with the real mins and maxs.
        for (int i = 0; i < 3; i++) tw.extents[i] = -mins[i] > maxs[i] ? -mins[i] : maxs[i];
    }

    recursive_hull_check(headnode, 0, 1, start, end);

    // Copies end exactly, so an unhindered move has no rounding error.
    if (tw.result.fraction == 1) {
        VectorCopy(end, tw.result.endpos);
    } else {
        for (int i = 0; i < 3; i++) tw.result.endpos[i] = start[i] + tw.result.fraction * (end[i] - start[i]);
    }
    return tw.result;
}

trace CM_TransformedBoxTrace(const float start[3], const float end[3], const float mins[3], const float maxs[3],
                             int headnode, int brushmask, const float origin[3], const float angles[3]) {
    float start_l[3], end_l[3];
    VectorSubtract(start, origin, start_l);
    VectorSubtract(end, origin, end_l);
    // only the points turn; the box stays axis-aligned
    bool rotated = headnode != cm.box_headnode && (angles[0] || angles[1] || angles[2]);
    if (rotated) {
        float forward[3], right[3], up[3];
        AngleVectors(angles, forward, right, up);
        rotate_point(start_l, forward, right, up);
        rotate_point(end_l, forward, right, up);
    }
    trace tr = CM_BoxTrace(start_l, end_l, mins, maxs, headnode, brushmask);
    // With fraction 1 no plane was recorded, so there is no normal to turn.
    if (rotated && tr.fraction != 1) {
        float back[3] = {-angles[0], -angles[1], -angles[2]};
        float forward[3], right[3], up[3];
        AngleVectors(back, forward, right, up);
        rotate_point(tr.plane.normal, forward, right, up);
    }
    // The endpos from CM_BoxTrace is in the model's frame. The fraction is the same in both
    // frames, so applying it to the world start and end gives the world point without turning
    // anything back.
    for (int i = 0; i < 3; i++) tr.endpos[i] = start[i] + tr.fraction * (end[i] - start[i]);
    return tr;
}

// ---- visibility ----

static int vis_row_bytes() { return (cm.numclusters + 7) >> 3; }

// Run-length rows: a zero byte is followed by a count of zero bytes. Input
// stops at the end of the lump; a run past the row is cut.
static void decompress_vis(int offset, uint8_t* out) {
    const int row = vis_row_bytes();
    const uint8_t* vis = cm.visibility;
    const int end = cm.numvisibility;
    int in = offset, n = 0;
    // The bytes 05 00 03 80 unpack to 05 00 00 00 80. The loop ends when the row is full, as the
    // data has no end mark.
    while (n < row) {
        if (in >= end) {
            Com_DPrint("warning: Vis decompression overrun\n");
            std::memset(out + n, 0, size_t(row - n));
            return;
        }
        if (vis[in]) {
            out[n++] = vis[in++];
            continue;
        }
        // If the lump ends right after a zero byte, its count is missing, and the rest of the row
        // is taken as zeros.
        int c = in + 1 < end ? vis[in + 1] : row - n;
        in += 2;
        if (c > row - n) {
            c = row - n;
            Com_DPrint("warning: Vis decompression overrun\n");
        }
        std::memset(out + n, 0, size_t(c));
        n += c;
    }
}

static const uint8_t* cluster_row(int cluster, int which, uint8_t* out) {
    int row = vis_row_bytes();
    if (cluster < 0 || cluster >= cm.numclusters) {
        // -1 (and any cluster the map does not have) sees nothing
        std::memset(out, 0, size_t(row));
    } else if (!cm.numvisibility || cluster >= cm.vis_numclusters) {
        // no data for it: everything is visible
        std::memset(out, 0xff, size_t(row));
    } else {
        int32_t ofs;
        // The lump starts with 4 bytes, then holds two 4-byte offsets per cluster, PVS before PHS:
        // cluster 3 with which 1 is read at 4 + 24 + 4 = 32. The copy avoids an unaligned read
        // from the byte array.
        std::memcpy(&ofs, cm.visibility + 4 + 8 * size_t(cluster) + 4 * size_t(which), 4);
        decompress_vis(ofs, out);
    }
    return out;
}

const uint8_t* CM_ClusterPVS(int cluster) { return cluster_row(cluster, 0, pvsrow); }
const uint8_t* CM_ClusterPHS(int cluster) { return cluster_row(cluster, 1, phsrow); }

static int headnode_visible_r(int nodenum, const uint8_t* visbits) {
    while (nodenum >= 0) {
        const cm_node& node = cm.nodes[nodenum];
        // The first visible leaf ends the whole search; only the front child recurses.
        if (headnode_visible_r(node.children[0], visbits)) return 1;
        nodenum = node.children[1];
    }
    int cluster = cm.leafs[-1 - nodenum].cluster;
    // Must come before the bit test, since -1 would index in front of the row. Cluster 10 is bit 2
    // of byte 1.
    if (cluster == -1) return 0;
    return (visbits[cluster >> 3] & (1 << (cluster & 7))) ? 1 : 0;
}

int CM_HeadnodeVisible(int headnode, const uint8_t* visbits) {
    if (!cm.numnodes) return 0;
    check_headnode(headnode, "CM_HeadnodeVisible");
    return headnode_visible_r(headnode, visbits);
}

// ---- areas ----

static void flood_area_r(int areanum, int floodnum) {
    cm_area& area = cm.areas[areanum];
    // Meeting an area again under the same number is normal, since portals lead both ways. A
    // different number means an earlier flood of this pass didn't get through a portal that this
    // one did, so the two sides disagree.
    if (area.floodvalid == floodvalid) {
        if (area.floodnum == floodnum) return;
        Com_Error(ERROR_DROP, "FloodArea_r: reflooded");
    }
    area.floodnum = floodnum;
    area.floodvalid = floodvalid;
    for (int i = 0; i < area.numareaportals; i++) {
        const cm_areaportal& p = cm.areaportals[area.firstareaportal + i];
        if (cm.portal_open[p.portalnum]) flood_area_r(p.otherarea, floodnum);
    }
}

void FloodAreaConnections() {
    if (++floodvalid == 0) floodvalid = 1;
    int floodnum = 0;
    // area 0 is solid space and takes no part
    for (int i = 1; i < cm.numareas; i++) {
        // Areas reached by an earlier flood already have their number. Each area left starts a new
        // group, so two areas are joined exactly when their numbers match.
        if (cm.areas[i].floodvalid == floodvalid) continue;
        floodnum++;
        flood_area_r(i, floodnum);
    }
}

void CM_ResetPortals() {
    std::memset(cm.portal_open, 0, sizeof cm.portal_open);
    // The flood numbers are derived from portal_open, so every change to the table must be
    // followed by this call; otherwise the area queries answer for the old state.
    FloodAreaConnections();
}

void CM_SetAreaPortalState(int portalnum, int open) {
    if (portalnum > cm.numareaportals || portalnum >= MAX_PORTAL_STATES)
        Com_Error(ERROR_DROP, "CM_SetAreaPortalState: areaportal > numareaportals");
    if (portalnum < 0) Com_Error(ERROR_DROP, "CM_SetAreaPortalState: areaportal < 0");
    cm.portal_open[portalnum] = open;
    FloodAreaConnections();
}

// The variable's pointer can be null, which counts as not set.
static bool no_areas() { return map_noareas && map_noareas->value != 0; }

int CM_AreasConnected(int area1, int area2) {
    // Answers before the range checks, so with map_noareas set even an area outside the map gives
    // 1.
    if (no_areas()) return 1;
    if (area1 > cm.numareas - 1 || area2 > cm.numareas - 1) Com_Error(ERROR_DROP, "CM_AreasConnected: area > numareas");
    if (area1 < 0 || area2 < 0) Com_Error(ERROR_DROP, "CM_AreasConnected: area < 0");
    return cm.areas[area1].floodnum == cm.areas[area2].floodnum ? 1 : 0;
}

int CM_WriteAreaBits(uint8_t* buffer, int area) {
    // Rounds up to whole bytes: 10 areas take 2. The buffer must have room for that many.
    int bytes = (cm.numareas + 7) >> 3;
    if (no_areas() || area == 0) {
        // Fills whole bytes, so the spare bits after the last area are set as well.
        std::memset(buffer, 0xff, size_t(bytes));
        return bytes;
    }
    if (area < 0 || area >= cm.numareas) Com_Error(ERROR_DROP, "CM_WriteAreaBits: bad area %d", area);
    std::memset(buffer, 0, size_t(bytes));
    int floodnum = cm.areas[area].floodnum;
    for (int i = 0; i < cm.numareas; i++)
        if (cm.areas[i].floodnum == floodnum) buffer[i >> 3] |= uint8_t(1 << (i & 7));
    return bytes;
}

void CM_WritePortalState(FILE* file) {
    uint8_t bytes[MAX_PORTAL_STATES * 4];
    for (int i = 0; i < MAX_PORTAL_STATES; i++) {
        uint32_t v = uint32_t(cm.portal_open[i]);
        // Writes the low byte first by shifting, so the file doesn't depend on the machine's byte
        // order: 1 becomes 01 00 00 00.
        for (int b = 0; b < 4; b++) bytes[i * 4 + b] = uint8_t(v >> (8 * b));
    }
    fwrite(bytes, 1, sizeof bytes, file);
}

void CM_ReadPortalState(FILE* file) {
    // Reads into a local buffer, so portal_open is touched only once all 4096 bytes have arrived.
    uint8_t bytes[MAX_PORTAL_STATES * 4];
    // a short file changes nothing
    if (fread(bytes, 1, sizeof bytes, file) != sizeof bytes)
        Com_Error(ERROR_DROP, "CM_ReadPortalState: truncated portal state");
    for (int i = 0; i < MAX_PORTAL_STATES; i++) {
        uint32_t v = uint32_t(bytes[i * 4]) | uint32_t(bytes[i * 4 + 1]) << 8 | uint32_t(bytes[i * 4 + 2]) << 16 |
                     uint32_t(bytes[i * 4 + 3]) << 24;
        cm.portal_open[i] = int32_t(v);
    }
    FloodAreaConnections();
}
