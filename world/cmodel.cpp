// Loading a map into the collision model: the per-lump loaders, the check of
// every cross-reference, the box hull, the map checksum and the reuse of a
// loaded map. A map is outside input (it can arrive by download), so nothing
// is stored until it has been checked, and a failed load always leaves the
// empty model behind, never a half-loaded one.
//
// Index of this file:
//   surfaces and the map name
//   the box hull
//   per-lump loaders
//   cross-references that need every table in place
//   the map checksum: MD4 (RFC 1320) folded to 32 bits
//   CM_LoadMap
//   inline models, leafs and counts
#include <cstdlib>
#include <cstring>

#include "core/core.h"
#include "filesystem/filesystem.h"
#include "world/bsp_file.h"
#include "world/cm_local.h"

collision_model cm;
// Null until the first load registers it in CM_LoadMapFromBuffer, and null again after
// CM_Shutdown.
cvar_record* map_noareas;

// Trees deeper than this are refused: the queries recurse once per level
// where a box straddles a plane, and real maps stay far below it.
constexpr int MAX_TREE_DEPTH = 2048;

// ---- surfaces and the map name ----

cm_surface* CM_SurfaceFor(int surfacenum) {
    // Only the negative case is handled here; the upper bound rests on CMod_LoadBrushSides, which
    // refuses a texinfo beyond the surface table.
    return surfacenum < 0 ? &cm.nullsurface.c : &cm.surfaces[surfacenum].c;
}

cm_surface* CM_NullSurface() { return &cm.nullsurface.c; }

const char* CM_MapName() { return cm.name; }

// ---- the box hull ----

static bool box_hull_fits() {
    // The loaders accept a table filled to its limit, so a map can pass all of them and still
    // leave no room for the hull's 6 nodes, 6 sides, 12 planes, brush, leaf and leaf brush.
    return cm.numnodes + 6 <= MAX_MAP_NODES && cm.numbrushes + 1 <= MAX_MAP_BRUSHES &&
           cm.numleafs + 1 <= MAX_MAP_LEAFS && cm.numleafbrushes + 1 <= MAX_MAP_LEAFBRUSHES &&
           cm.numbrushsides + 6 <= MAX_MAP_BRUSHSIDES && cm.numplanes + 12 <= MAX_MAP_PLANES;
}

// Places the hull's entries directly behind the map's own without raising the counts, so range
// checks against the counts still cover the map alone. It has to run once the counts are final; a
// count that grew later would let map entries overwrite the hull.
static void CM_InitBoxHull() {
    if (!box_hull_fits()) Com_Error(ERROR_DROP, "Not enough room for box tree");
    cm.box_firstplane = cm.numplanes;
    cm.box_headnode = cm.numnodes;
    cm.box_brush = cm.numbrushes;
    cm.box_leaf = cm.numleafs;

    cm_brush& brush = cm.brushes[cm.box_brush];
    brush.numsides = 6;
    brush.firstbrushside = cm.numbrushsides;
    brush.contents = CONTENTS_MONSTER;
    brush.checkcount = 0;

    cm_leaf& leaf = cm.leafs[cm.box_leaf];
    leaf.contents = CONTENTS_MONSTER;
    leaf.cluster = 0;
    leaf.area = 0;
    leaf.firstleafbrush = uint16_t(cm.numleafbrushes);
    leaf.numleafbrushes = 1;
    cm.leafbrushes[cm.numleafbrushes] = uint16_t(cm.box_brush);

    // Two sides per axis: even i is the upper bound, odd i the lower. Each i owns a pair of
    // opposite planes; the node takes the one with the positive normal, the brush side the one
    // that faces out of the box. For i = 3 (axis 1, lower bound) the node uses plane 6 and the
    // side plane 7, counted from box_firstplane.
    for (int i = 0; i < 6; i++) {
        int side = i & 1, axis = i >> 1;
        cm_brushside& s = cm.brushsides[cm.numbrushsides + i];
        s.planenum = cm.box_firstplane + i * 2 + side;
        s.surfacenum = -1;

        cm_node& n = cm.nodes[cm.box_headnode + i];
        n.planenum = cm.box_firstplane + i * 2;
        n.children[side] = -1 - cm.box_leaf;
        n.children[side ^ 1] = i != 5 ? cm.box_headnode + i + 1 : -1 - cm.box_leaf;

        // The distances stay 0 here; CM_HeadnodeForBox fills them in for each box.
        cm_plane& front = cm.planes[cm.box_firstplane + i * 2];
        front = cm_plane{};
        front.type = uint8_t(axis);
        front.normal[axis] = 1;
        cm_plane& back = cm.planes[cm.box_firstplane + i * 2 + 1];
        back = cm_plane{};
        back.type = uint8_t(axis + 3);
        back.normal[axis] = -1;
    }
}

// Turns the one shared hull into the given box by rewriting its 12 plane distances. The returned
// head node is the same for each call until another map is loaded, so a second call changes the
// box behind the first result: finish the queries on one box before asking for the next.
int CM_HeadnodeForBox(const float mins[3], const float maxs[3]) {
    cm_plane* p = &cm.planes[cm.box_firstplane];
    // Four planes per axis: the upper bound and its opposite, then the lower bound and its
    // opposite. A box from -16 to 24 on x gives 24, -24, -16 and 16; the opposite plane has a
    // negated normal, so its distance is negated too.
    for (int axis = 0; axis < 3; axis++) {
        p[axis * 4 + 0].dist = maxs[axis];
        p[axis * 4 + 1].dist = -maxs[axis];
        p[axis * 4 + 2].dist = mins[axis];
        p[axis * 4 + 3].dist = -mins[axis];
    }
    return cm.box_headnode;
}

// The model a spawn without a world gets, and what a failed load leaves:
// one empty leaf, one cluster, one area, no nodes, and the box hull.
static void CM_ResetEmpty() {
    // Only the counts go back to zero; old records stay in the tables, out of reach of anything
    // that honours the counts. This must come before CM_InitBoxHull, which places the hull by
    // these counts.
    cm.numplanes = cm.numnodes = cm.numleafbrushes = cm.numbrushes = cm.numbrushsides = 0;
    cm.numsurfaces = cm.numareaportals = 0;
    cm.nummodels = 1;
    cm.models[0] = cm_model{};
    cm.numleafs = 1;
    cm.leafs[0] = cm_leaf{};
    cm.numclusters = 1;
    cm.numareas = 1;
    cm.areas[0] = cm_area{};
    cm.numvisibility = 0;
    cm.vis_numclusters = 0;
    cm.numentitychars = 0;
    cm.entity_string[0] = 0;
    // An empty name keeps CM_LoadMap from taking this state for a map that is already loaded.
    cm.name[0] = 0;
    cm.checksum = 0;
    CM_InitBoxHull();
    CM_ResetPortals();
}

// The process starts with the empty model, box hull included.
[[maybe_unused]] static const bool cm_started_empty = (CM_ResetEmpty(), true);

// ---- per-lump loaders ----

static int lump_count(const bsp_view& v, int lump, size_t size, const char* loader) {
    // The -1 of a bad length becomes a drop error, so callers get a count of zero or more and only
    // compare it with their own limits.
    int n = BSP_LumpCount(v, lump, size);
    if (n < 0) Com_Error(ERROR_DROP, "%s: funny lump size", loader);
    return n;
}

// Copies up to the first zero, at most keep characters, and then terminates, so dst needs keep + 1
// bytes. The source field may fill all its 32 bytes without a zero, which is why srclen bounds the
// read.
static void copy_name(char* dst, size_t keep, const char* src, size_t srclen) {
    size_t n = 0;
    while (n < keep && n < srclen && src[n]) {
        dst[n] = src[n];
        n++;
    }
    dst[n] = 0;
}

// Requiring at least one surface also matters to CMod_LoadBrushSides, which falls back to surface
// 0.
static void CMod_LoadSurfaces(const bsp_view& v) {
    int n = lump_count(v, LUMP_TEXINFO, sizeof(bsp_texinfo), "CMod_LoadSurfaces");
    if (n < 1) Com_Error(ERROR_DROP, "Map with no surfaces");
    if (n > MAX_MAP_TEXINFO) Com_Error(ERROR_DROP, "Map has too many surfaces");
    for (int i = 0; i < n; i++) {
        bsp_texinfo in = BSP_Record<bsp_texinfo>(v, LUMP_TEXINFO, i);
        cm_mapsurface& out = cm.surfaces[i];
        copy_name(out.c.name, sizeof out.c.name - 1, in.texture, sizeof in.texture);
        copy_name(out.rname, sizeof out.rname - 1, in.texture, sizeof in.texture);
        out.c.flags = in.flags;
        out.c.value = in.value;
    }
    cm.numsurfaces = n;
}

static void CMod_LoadLeafs(const bsp_view& v, const char* name) {
    int n = lump_count(v, LUMP_LEAFS, sizeof(bsp_leaf), "CMod_LoadLeafs");
    if (n < 1) Com_Error(ERROR_DROP, "Map with no leafs");
    if (n > MAX_MAP_LEAFS) Com_Error(ERROR_DROP, "Map has too many leafs");
    int clusters = 0;
    for (int i = 0; i < n; i++) {
        bsp_leaf in = BSP_Record<bsp_leaf>(v, LUMP_LEAFS, i);
        cm_leaf& out = cm.leafs[i];
        out.contents = in.contents;
        out.cluster = in.cluster;
        out.area = in.area;
        out.firstleafbrush = in.firstleafbrush;
        out.numleafbrushes = in.numleafbrushes;
        // -1 means no cluster and is the only negative value let through.
        if (out.cluster < -1) Com_Error(ERROR_DROP, "CM_LoadMap: %s has bad cluster in leaf %d", name, i);
        // The cluster count is the highest number used plus one: leafs with clusters -1, 4 and 2
        // give 5, and a map whose leafs all hold -1 gives 0.
        if (out.cluster >= clusters) clusters = out.cluster + 1;
    }
    cm.numleafs = n;
    cm.numclusters = clusters;
    if (cm.leafs[0].contents != CONTENTS_SOLID) Com_Error(ERROR_DROP, "Map leaf 0 is not CONTENTS_SOLID");
}

// The brush numbers are stored unchecked for now because the brushes load later;
// CM_CheckReferences compares them with the brush count.
static void CMod_LoadLeafBrushes(const bsp_view& v) {
    int n = lump_count(v, LUMP_LEAFBRUSHES, sizeof(uint16_t), "CMod_LoadLeafBrushes");
    if (n < 1) Com_Error(ERROR_DROP, "Map with no leafbrushes");
    if (n > MAX_MAP_LEAFBRUSHES) Com_Error(ERROR_DROP, "Map has too many leafbrushes");
    for (int i = 0; i < n; i++) cm.leafbrushes[i] = BSP_Record<uint16_t>(v, LUMP_LEAFBRUSHES, i);
    cm.numleafbrushes = n;
}

static void CMod_LoadPlanes(const bsp_view& v) {
    int n = lump_count(v, LUMP_PLANES, sizeof(bsp_plane), "CMod_LoadPlanes");
    if (n < 1) Com_Error(ERROR_DROP, "Map with no planes");
    if (n > MAX_MAP_PLANES) Com_Error(ERROR_DROP, "Map has too many planes");
    for (int i = 0; i < n; i++) {
        bsp_plane in = BSP_Record<bsp_plane>(v, LUMP_PLANES, i);
        cm_plane& out = cm.planes[i];
        out = cm_plane{};
        uint8_t bits = 0;
        for (int j = 0; j < 3; j++) {
            out.normal[j] = in.normal[j];
            // One bit per negative component, x in bit 0: a normal of (-0.6, 0, -0.8) gives 1 + 4
            // = 5.
            if (in.normal[j] < 0) bits |= uint8_t(1 << j);
        }
        out.dist = in.dist;
        out.type = uint8_t(in.type & 0xff);
        out.signbits = bits;
    }
    cm.numplanes = n;
}

// Side ranges wait for CM_CheckReferences, since the sides are not loaded yet. No lower limit is
// set here, but a map without brushes still fails there: it must have a leaf brush, and that entry
// has nothing to point to.
static void CMod_LoadBrushes(const bsp_view& v) {
    int n = lump_count(v, LUMP_BRUSHES, sizeof(bsp_brush), "CMod_LoadBrushes");
    if (n > MAX_MAP_BRUSHES) Com_Error(ERROR_DROP, "Map has too many brushes");
    for (int i = 0; i < n; i++) {
        bsp_brush in = BSP_Record<bsp_brush>(v, LUMP_BRUSHES, i);
        cm_brush& out = cm.brushes[i];
        out.contents = in.contents;
        out.numsides = in.numsides;
        out.firstbrushside = in.firstside;
        // Clears the mark a trace on the previous map may have left in this slot.
        out.checkcount = 0;
    }
    cm.numbrushes = n;
}

// Needs the planes and surfaces in place, since both indices are checked on the spot.
static void CMod_LoadBrushSides(const bsp_view& v, const char* name) {
    int n = lump_count(v, LUMP_BRUSHSIDES, sizeof(bsp_brushside), "CMod_LoadBrushSides");
    if (n > MAX_MAP_BRUSHSIDES) Com_Error(ERROR_DROP, "Map has too many brushsides");
    for (int i = 0; i < n; i++) {
        bsp_brushside in = BSP_Record<bsp_brushside>(v, LUMP_BRUSHSIDES, i);
        if (in.planenum >= cm.numplanes) Com_Error(ERROR_DROP, "CM_LoadMap: %s has bad plane in brush side %d", name, i);
        if (in.texinfo >= cm.numsurfaces) Com_Error(ERROR_DROP, "Bad brushside texinfo");
        cm.brushsides[i].planenum = in.planenum;
        // A side without a texinfo gets surface 0, which exists because CMod_LoadSurfaces refuses
        // an empty table. The null surface (-1) is left to the box hull's sides.
        cm.brushsides[i].surfacenum = in.texinfo < 0 ? 0 : in.texinfo;
    }
    cm.numbrushsides = n;
}

static void CMod_LoadSubmodels(const bsp_view& v) {
    int n = lump_count(v, LUMP_MODELS, sizeof(bsp_model), "CMod_LoadSubmodels");
    if (n < 1) Com_Error(ERROR_DROP, "Map with no models");
    if (n > MAX_MAP_MODELS) Com_Error(ERROR_DROP, "Map has too many models");
    for (int i = 0; i < n; i++) {
        bsp_model in = BSP_Record<bsp_model>(v, LUMP_MODELS, i);
        cm_model& out = cm.models[i];
        for (int j = 0; j < 3; j++) {
            // spread by one unit so that boxes touching the model are found
            out.mins[j] = in.mins[j] - 1;
            out.maxs[j] = in.maxs[j] + 1;
            out.origin[j] = in.origin[j];
        }
        // Checked in CM_CheckReferences, once the node count is known.
        out.headnode = in.headnode;
    }
    cm.nummodels = n;
}

// Planes and leafs must be loaded first, as each node is checked against both before it is stored.
// Loops and shared children are left to CM_CheckTree.
static void CMod_LoadNodes(const bsp_view& v, const char* name) {
    int n = lump_count(v, LUMP_NODES, sizeof(bsp_node), "CMod_LoadNodes");
    if (n < 1) Com_Error(ERROR_DROP, "Map has no nodes");
    if (n > MAX_MAP_NODES) Com_Error(ERROR_DROP, "Map has too many nodes");
    for (int i = 0; i < n; i++) {
        bsp_node in = BSP_Record<bsp_node>(v, LUMP_NODES, i);
        if (in.planenum < 0 || in.planenum >= cm.numplanes)
            Com_Error(ERROR_DROP, "CM_LoadMap: %s has bad plane in node %d", name, i);
        for (int side = 0; side < 2; side++) {
            int32_t c = in.children[side];
            // A negative child c stands for leaf -1 - c, so -1 is leaf 0 and -3 is leaf 2. Node
            // children are compared with n because cm.numnodes is still 0 from the reset while
            // this loop runs.
            bool ok = c >= 0 ? c < n : int64_t(-1) - c < cm.numleafs;
            if (!ok) Com_Error(ERROR_DROP, "CM_LoadMap: %s has bad child in node %d", name, i);
        }
        cm.nodes[i].planenum = in.planenum;
        cm.nodes[i].children[0] = in.children[0];
        cm.nodes[i].children[1] = in.children[1];
    }
    cm.numnodes = n;
}

// A map may have no areas at all; CM_CheckReferences then asks for area 0 in each leaf. The portal
// ranges are checked there too, as the portals load after the areas.
static void CMod_LoadAreas(const bsp_view& v) {
    int n = lump_count(v, LUMP_AREAS, sizeof(bsp_area), "CMod_LoadAreas");
    if (n > MAX_MAP_AREAS) Com_Error(ERROR_DROP, "Map has too many areas");
    for (int i = 0; i < n; i++) {
        bsp_area in = BSP_Record<bsp_area>(v, LUMP_AREAS, i);
        cm.areas[i] = cm_area{in.numareaportals, in.firstareaportal, 0, 0};
    }
    cm.numareas = n;
}

static void CMod_LoadAreaPortals(const bsp_view& v, const char* name) {
    int n = lump_count(v, LUMP_AREAPORTALS, sizeof(bsp_areaportal), "CMod_LoadAreaPortals");
    // The table holds 1024 records; every one of them may be used.
    if (n > MAX_MAP_AREAPORTALS) Com_Error(ERROR_DROP, "Map has too many areaportals");
    for (int i = 0; i < n; i++) {
        bsp_areaportal in = BSP_Record<bsp_areaportal>(v, LUMP_AREAPORTALS, i);
        if (in.portalnum < 0 || in.portalnum >= MAX_PORTAL_STATES)
            Com_Error(ERROR_DROP, "CM_LoadMap: %s has bad portal number in area portal %d", name, i);
        if (in.otherarea < 0 || in.otherarea >= cm.numareas)
            Com_Error(ERROR_DROP, "CM_LoadMap: %s has bad area in area portal %d", name, i);
        cm.areaportals[i] = cm_areaportal{in.portalnum, in.otherarea};
    }
    cm.numareaportals = n;
}

static void CMod_LoadVisibility(const bsp_view& v, const char* name) {
    int len = BSP_LumpLength(v, LUMP_VISIBILITY);
    if (len > MAX_MAP_VISIBILITY) Com_Error(ERROR_DROP, "Map has too large visibility lump");
    const uint8_t* data = BSP_LumpData(v, LUMP_VISIBILITY);
    int clusters = 0;
    if (len > 0) {
        // The row offsets must lie inside the lump; the decompressor stops
        // at its end as well.
        int32_t count = -1;
        // A lump shorter than 4 bytes leaves count at -1, so the next test refuses it as well.
        if (len >= 4) std::memcpy(&count, data, 4);
        // The header is the count followed by two 32-bit offsets per cluster: 10 clusters need 4 +
        // 80 = 84 bytes. The 64-bit product keeps a huge count from wrapping to a small size, and
        // once the test has passed, count * 2 below cannot overflow.
        if (count < 0 || 4 + 8 * int64_t(count) > len)
            Com_Error(ERROR_DROP, "CM_LoadMap: %s has bad visibility header", name);
        for (int32_t i = 0; i < count * 2; i++) {
            int32_t ofs;
            std::memcpy(&ofs, data + 4 + 4 * size_t(i), 4);
            if (ofs < 0 || ofs > len)
                Com_Error(ERROR_DROP, "CM_LoadMap: %s has bad visibility offset for cluster %d", name, i / 2);
        }
        clusters = count;
        std::memcpy(cm.visibility, data, size_t(len));
    }
    cm.numvisibility = len;
    // Kept apart from cm.numclusters, which comes from the leafs; nothing here makes the two
    // agree.
    cm.vis_numclusters = clusters;
}

static void CMod_LoadEntityString(const bsp_view& v) {
    int len = BSP_LumpLength(v, LUMP_ENTITIES);
    if (len > MAX_MAP_ENTSTRING) Com_Error(ERROR_DROP, "Map has too large entity lump");
    if (len) std::memcpy(cm.entity_string, BSP_LumpData(v, LUMP_ENTITIES), size_t(len));
    // The lump need not end in a zero. The table has one byte more than the limit, so a lump of
    // the full size still gets its terminator.
    cm.entity_string[len] = 0;
    cm.numentitychars = len;
}

// ---- cross-references that need every table in place ----

static bool valid_tree_ref(int32_t ref) { return ref >= 0 ? ref < cm.numnodes : int64_t(-1) - ref < cm.numleafs; }

// Every node must hang in a proper tree: at most one parent, no loops and a
// bounded depth. A shared or looping node would make the recursive queries
// run for ever.
static void CM_CheckTree(const char* name) {
    // Static to keep these map-sized arrays off the call stack. Only parents needs clearing; depth
    // and stack entries are written before they are read.
    static uint8_t parents[MAX_MAP_NODES];
    static int32_t depth[MAX_MAP_NODES];
    static int32_t stack[MAX_MAP_NODES];
    std::memset(parents, 0, sizeof(uint8_t) * size_t(cm.numnodes));
    // Counts each node's parents and drops at the second one, so the byte counters cannot wrap. A
    // node named by both children of one parent counts twice and is refused too; leafs may be
    // shared.
    for (int i = 0; i < cm.numnodes; i++)
        for (int c : cm.nodes[i].children)
            if (c >= 0 && ++parents[c] > 1) Com_Error(ERROR_DROP, "CM_LoadMap: %s has shared node %d", name, c);
    int reached = 0;
    // Several roots are allowed, so separate models can have trees of their own. Each walk starts
    // at a node without a parent.
    for (int root = 0; root < cm.numnodes; root++) {
        if (parents[root]) continue;
        int top = 0;
        stack[top++] = root;
        depth[root] = 1;
        // With one parent at most, a node is pushed at most once, so the stack cannot outgrow the
        // node table and the walk ends.
        while (top) {
            int n = stack[--top];
            reached++;
            // A root has depth 1, so 2048 levels pass and the 2049th is refused.
            if (depth[n] > MAX_TREE_DEPTH) Com_Error(ERROR_DROP, "CM_LoadMap: %s has too deep a node tree", name);
            for (int c : cm.nodes[n].children)
                if (c >= 0) {
                    depth[c] = depth[n] + 1;
                    stack[top++] = c;
                }
        }
    }
    // Nodes no root reaches lie on loops.
    if (reached != cm.numnodes) Com_Error(ERROR_DROP, "CM_LoadMap: %s has looping nodes", name);
}

static void CM_CheckReferences(const char* name) {
    for (int i = 0; i < cm.numleafs; i++) {
        const cm_leaf& l = cm.leafs[i];
        // The two 16-bit values are added as int, so 65535 + 1 is 65536 and not 0.
        if (int(l.firstleafbrush) + int(l.numleafbrushes) > cm.numleafbrushes)
            Com_Error(ERROR_DROP, "CM_LoadMap: %s has bad leaf brushes in leaf %d", name, i);
        bool area_ok = cm.numareas ? l.area >= 0 && l.area < cm.numareas : l.area == 0;
        if (!area_ok) Com_Error(ERROR_DROP, "CM_LoadMap: %s has bad area in leaf %d", name, i);
    }
    for (int i = 0; i < cm.numleafbrushes; i++)
        if (cm.leafbrushes[i] >= cm.numbrushes) Com_Error(ERROR_DROP, "CM_LoadMap: %s has bad leaf brush %d", name, i);
    for (int i = 0; i < cm.numbrushes; i++) {
        const cm_brush& b = cm.brushes[i];
        // Added in 64 bits, because two large positive 32-bit values could overflow and slip under
        // the limit.
        if (b.firstbrushside < 0 || b.numsides < 0 || int64_t(b.firstbrushside) + b.numsides > cm.numbrushsides)
            Com_Error(ERROR_DROP, "CM_LoadMap: %s has bad sides in brush %d", name, i);
    }
    for (int i = 0; i < cm.nummodels; i++)
        if (!valid_tree_ref(cm.models[i].headnode))
            Com_Error(ERROR_DROP, "CM_LoadMap: %s has bad head node in model %d", name, i);
    for (int i = 0; i < cm.numareas; i++) {
        const cm_area& a = cm.areas[i];
        if (a.firstareaportal < 0 || a.numareaportals < 0 ||
            int64_t(a.firstareaportal) + a.numareaportals > cm.numareaportals)
            Com_Error(ERROR_DROP, "CM_LoadMap: %s has bad portals in area %d", name, i);
    }
    // Last, because the walk follows child indices without testing them; CMod_LoadNodes has
    // already done so.
    CM_CheckTree(name);
}

// ---- the map checksum: MD4 (RFC 1320) folded to 32 bits ----

namespace {
struct md4_state {
    uint32_t a = 0x67452301, b = 0xefcdab89, c = 0x98badcfe, d = 0x10325476;
};

// The shift must stay between 1 and 31, since a shift by 32 would be undefined; the tables below
// use 3 to 19.
inline uint32_t rotl(uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

void md4_block(md4_state& st, const uint8_t* block) {
    uint32_t x[16];
    for (int i = 0; i < 16; i++)
        x[i] = uint32_t(block[i * 4]) | uint32_t(block[i * 4 + 1]) << 8 | uint32_t(block[i * 4 + 2]) << 16 |
               uint32_t(block[i * 4 + 3]) << 24;
    uint32_t a = st.a, b = st.b, c = st.c, d = st.d;
    auto F = [](uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); };
    auto G = [](uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (x & z) | (y & z); };
    auto H = [](uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; };
    static constexpr int r1[4] = {3, 7, 11, 19}, r2[4] = {3, 5, 9, 13}, r3[4] = {3, 9, 11, 15};
    static constexpr int o2[4] = {0, 4, 8, 12}, o3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
    // The four values move along one place per step, so each step can use the same formula.
    // Sixteen steps are four full turns, which puts a, b, c and d back in their places for the
    // next round.
    for (int i = 0; i < 16; i++) {
        uint32_t t = rotl(a + F(b, c, d) + x[i], r1[i & 3]);
        a = d, d = c, c = b, b = t;
    }
    for (int i = 0; i < 16; i++) {
        // The index walks the block's words by columns: steps 0 to 3 read words 0, 4, 8 and 12,
        // step 4 reads word 1.
        uint32_t t = rotl(a + G(b, c, d) + x[(i >> 2) + o2[i & 3]] + 0x5a827999u, r2[i & 3]);
        a = d, d = c, c = b, b = t;
    }
    for (int i = 0; i < 16; i++) {
        uint32_t t = rotl(a + H(b, c, d) + x[o3[i]] + 0x6ed9eba1u, r3[i & 3]);
        a = d, d = c, c = b, b = t;
    }
    st.a += a, st.b += b, st.c += c, st.d += d;
}
}  // namespace

uint32_t MD4_BlockChecksum(const void* data, size_t length) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    md4_state st;
    // Rounds down to whole 64-byte blocks: 130 bytes give 128, with 2 left for the tail.
    size_t whole = length & ~size_t(63);
    for (size_t i = 0; i < whole; i += 64) md4_block(st, p + i);
    uint8_t tail[128] = {};
    size_t rest = length - whole;
    if (rest) std::memcpy(tail, p + whole, rest);
    tail[rest] = 0x80;
    // The tail must also hold the 0x80 byte and the 8-byte length. With 55 bytes left that makes
    // exactly 64; with 56 a second block is needed.
    size_t tail_len = rest < 56 ? 64 : 128;
    uint64_t bits = uint64_t(length) * 8;
    for (int i = 0; i < 8; i++) tail[tail_len - 8 + i] = uint8_t(bits >> (8 * i));
    for (size_t i = 0; i < tail_len; i += 64) md4_block(st, tail + i);
    return st.a ^ st.b ^ st.c ^ st.d;
}

// ---- CM_LoadMap ----

namespace {
// Releases the loaded file however the load ends.
struct file_guard {
    void* buffer = nullptr;
    ~file_guard() {
        if (buffer) FS_FreeFile(buffer);
    }
};
// Leaves the empty model behind when a load is abandoned by a drop error.
struct load_guard {
    // Set only as the last step of a load, so every earlier exit, a drop error included, clears
    // the tables again.
    bool done = false;
    ~load_guard() {
        if (!done) CM_ResetEmpty();
    }
};
}  // namespace

// Returns the world model by one of three ways: the empty model for no name, the tables as they
// stand when the same map is asked for again, or a fresh load through CM_LoadMapFromBuffer. A null
// checksum is allowed.
cm_model* CM_LoadMap(const char* name, bool clientload, uint32_t* checksum) {
    uint32_t unused_checksum;
    if (!checksum) checksum = &unused_checksum;

    // A spawn without a world comes first: after a failed load the stored
    // name is empty too, and must never count as "already loaded".
    if (!name || !name[0]) {
        CM_ResetEmpty();
        *checksum = 0;
        return &cm.models[0];
    }

    if (cm.name[0] && !strcmp(name, cm.name)) {
        const cvar_record* flushmap = Cvar_Find("flushmap");
        // A client load reuses the map whatever flushmap says; other loads reuse it only while
        // flushmap is zero or not registered.
        if (clientload || !flushmap || flushmap->value == 0) {
            *checksum = cm.checksum;
            // A client load must not touch the portals, or it would close those opened since the
            // map was loaded.
            if (!clientload) CM_ResetPortals();
            return &cm.models[0];
        }
    }

    // The loaders copy what they need into cm, so the file can be freed as soon as the load
    // returns.
    file_guard file;
    int length = FS_LoadFile(name, &file.buffer);
    if (length < 0 || !file.buffer) {
        // The load_guard exists only inside CM_LoadMapFromBuffer, so this early failure has to
        // empty the model itself.
        CM_ResetEmpty();
        Com_Error(ERROR_DROP, "Couldn't load %s", name);
    }
    return CM_LoadMapFromBuffer(name, static_cast<const uint8_t*>(file.buffer), size_t(length), checksum);
}

void CM_Shutdown() {
    CM_ResetEmpty();
    map_noareas = nullptr;
}

cm_model* CM_LoadMapFromBuffer(const char* name, const uint8_t* data, size_t length, uint32_t* checksum) {
    // Registered by every load (which CM_LoadMap ends in), so a map read from
    // memory honours it too.
    map_noareas = Cvar_Get("map_noareas", "0", 0);
    // A map loaded under an empty name works, but CM_LoadMap will not reuse it.
    if (!name) name = "";
    uint32_t unused_checksum;
    if (!checksum) checksum = &unused_checksum;
    CM_ResetEmpty();
    load_guard guard;

    // Taken over the raw bytes before any check, so the caller's checksum is written even if the
    // load then fails, while cm.checksum goes back to 0.
    cm.checksum = MD4_BlockChecksum(data, length);
    *checksum = cm.checksum;

    bsp_view v;
    int bad_lump = 0;
    // The failing cases need no break because a drop error does not return.
    switch (BSP_Open(data, length, v, &bad_lump)) {
    case BSP_OK:
        break;
    case BSP_SHORT:
        Com_Error(ERROR_DROP, "CM_LoadMap: %s has length < header length", name);
    case BSP_BAD_VERSION:
        Com_Error(ERROR_DROP, "CM_LoadMap: %s has wrong version number (%i should be %i)", name, v.version,
                  BSP_VERSION);
    case BSP_BAD_LUMP:
        Com_Error(ERROR_DROP,
                  "CM_LoadMap: lump %d offset %d of size %d is out of bounds\n%s is probably truncated or otherwise "
                  "corrupted",
                  bad_lump, v.lumps[bad_lump].fileofs, v.lumps[bad_lump].filelen, name);
    }

    // The order carries dependencies: surfaces and planes before brush sides, leafs and planes
    // before nodes, areas before area portals. CM_CheckReferences needs them all.
    CMod_LoadSurfaces(v);
    CMod_LoadLeafs(v, name);
    CMod_LoadLeafBrushes(v);
    CMod_LoadPlanes(v);
    CMod_LoadBrushes(v);
    CMod_LoadBrushSides(v, name);
    CMod_LoadSubmodels(v);
    CMod_LoadNodes(v, name);
    CMod_LoadAreas(v);
    CMod_LoadAreaPortals(v, name);
    CMod_LoadVisibility(v, name);
    CMod_LoadEntityString(v);
    CM_CheckReferences(name);

    // The guard is still armed here, so a map that leaves no room for the hull also ends as the
    // empty model.
    CM_InitBoxHull();
    CM_ResetPortals();
    // Stored only after everything has succeeded, since a name in place is what lets CM_LoadMap
    // skip the next load.
    Com_StrCopy(cm.name, name, sizeof cm.name);
    guard.done = true;
    return &cm.models[0];
}

// ---- inline models, leafs and counts ----

cm_model* CM_InlineModel(const char* name) {
    if (!name || name[0] != '*') Com_Error(ERROR_DROP, "CM_InlineModel: bad name");
    // atoi-like, without its undefined overflow
    long n = strtol(name + 1, nullptr, 10);
    // "*0" is refused because model 0 is the world; with 4 models "*1" to "*3" are valid. A name
    // without digits reads as 0, and strtol limits a huge number to the range of long, so both
    // fail here.
    if (n < 1 || n >= cm.nummodels) Com_Error(ERROR_DROP, "CM_InlineModel: bad number");
    return &cm.models[n];
}

int CM_NumClusters() { return cm.numclusters; }
// Counts the world model too, so the highest inline name is "*" followed by this number minus one.
int CM_NumInlineModels() { return cm.nummodels; }
const char* CM_EntityString() { return cm.entity_string; }
int CM_NumTextures() { return cm.numsurfaces; }
// An index out of range gives an empty string, unlike the leaf lookups below, which drop.
const char* CM_TextureName(int index) { return index >= 0 && index < cm.numsurfaces ? cm.surfaces[index].rname : ""; }
int CM_NumLeafs() { return cm.numleafs; }

// The box hull's leaf lies at numleafs and is therefore refused. The result can be -1 for a leaf
// without a cluster.
int CM_LeafCluster(int leafnum) {
    if (leafnum < 0 || leafnum >= cm.numleafs) Com_Error(ERROR_DROP, "CM_LeafCluster: bad number");
    return cm.leafs[leafnum].cluster;
}

int CM_LeafArea(int leafnum) {
    if (leafnum < 0 || leafnum >= cm.numleafs) Com_Error(ERROR_DROP, "CM_LeafArea: bad number");
    return cm.leafs[leafnum].area;
}
