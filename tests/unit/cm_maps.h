// Small maps built in code for the world tests, the map fuzzer's seeds and
// the benchmarks: axis-aligned boxes (optionally cut by one slope plane),
// inline models, areas with portals, clusters and raw visibility data. The
// tree is a kd-tree on the box faces; a leaf lists every brush that overlaps
// its cell, so traces see exactly the brushes, and cells of pure boxes have
// a single contents value.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "world/bsp_file.h"

namespace cm_maps {

// The box becomes six side planes, and sloped adds a seventh. Bounds and tree cells go by the box
// alone, so mins must lie below maxs on each axis.
struct brush {
    float mins[3], maxs[3];
    int32_t contents = 1;
    int texinfo = 0;
    bool sloped = false;  // also cut by normal . p <= dist
    float slope_normal[3] = {0, 0, 1};
    float slope_dist = 0;
};

// Leafs whose centre lies in the box get this area and cluster.
struct region {
    // The bounds are inclusive, and the first region in the list that holds a leaf's centre wins,
    // so a small region inside a larger one must come before it.
    float mins[3], maxs[3];
    int area;
    int cluster;
};

// One entry becomes two records in the built file, one under each area and pointing at the other,
// both with the same portalnum.
struct portal {
    int portalnum;
    int area1, area2;
};

struct surface {
    std::string name;
    int32_t flags = 0;
    int32_t value = 0;
};

struct map {
    std::vector<brush> world;
    // Element i becomes model i + 1, as model 0 is the world, so the first is found under the name
    // "*1".
    std::vector<std::vector<brush>> inline_models;
    std::vector<region> regions;
    std::vector<portal> portals;
    std::vector<surface> surfaces{{"base/floor"}};
    std::vector<uint8_t> visibility;  // the raw lump
    std::string entities = "{\n\"classname\" \"worldspawn\"\n}\n";
};

inline brush box(float x0, float y0, float z0, float x1, float y1, float z1, int32_t contents = 1, int texinfo = 0) {
    brush b;
    b.mins[0] = x0, b.mins[1] = y0, b.mins[2] = z0;
    b.maxs[0] = x1, b.maxs[1] = y1, b.maxs[2] = z1;
    b.contents = contents;
    b.texinfo = texinfo;
    return b;
}

// A closed room: floor, ceiling and four walls of the given thickness
// around the inside box.
inline void add_room(std::vector<brush>& out, float x0, float y0, float z0, float x1, float y1, float z1,
                     float wall = 16) {
    // The x walls take the corners, so the six brushes touch without overlapping. For an inside of
    // x 0..64 and wall 16 the floor runs from x -16 to 80.
    out.push_back(box(x0 - wall, y0 - wall, z0 - wall, x1 + wall, y1 + wall, z0));  // floor
    out.push_back(box(x0 - wall, y0 - wall, z1, x1 + wall, y1 + wall, z1 + wall));  // ceiling
    out.push_back(box(x0 - wall, y0 - wall, z0, x0, y1 + wall, z1));
    out.push_back(box(x1, y0 - wall, z0, x1 + wall, y1 + wall, z1));
    out.push_back(box(x0, y0 - wall, z0, x1, y0, z1));
    out.push_back(box(x0, y1, z0, x1, y1 + wall, z1));
}

// The member vectors are the lumps under construction. build() appends to them and never clears
// them, so a builder serves for a single build() call.
class builder {
public:
    explicit builder(const map& m) : m_(m) {}

    std::vector<uint8_t> build() {
        leafs_.push_back(bsp_leaf{1, -1, 0, {}, {}, 0, 0, 0, 0});  // leaf 0: solid, never reached
        for (const surface& s : m_.surfaces) {
            bsp_texinfo t{};
            std::memcpy(t.texture, s.name.data(), std::min(s.name.size(), sizeof t.texture));
            t.flags = s.flags;
            t.value = s.value;
            texinfo_.push_back(t);
        }
        std::vector<const std::vector<brush>*> models{&m_.world};
        for (const auto& im : m_.inline_models) models.push_back(&im);
        for (size_t mi = 0; mi < models.size(); mi++) {
            const std::vector<brush>& list = *models[mi];
            // Brush ids run on over all models, and one id indexes all_, brushes_ and the records
            // that leafs list. Each model's ids therefore start where the previous model's ended.
            int first = int(brushes_.size());
            for (const brush& b : list) add_brush(b);
            std::vector<int> ids;
            for (int i = 0; i < int(list.size()); i++) ids.push_back(first + i);
            float lo[3] = {-65536, -65536, -65536}, hi[3] = {65536, 65536, 65536};
            // Needed when the tree is a bare leaf: build_tree has then added no node, so the node
            // pushed below lands in exactly this slot.
            int root_slot = int(nodes_.size());
            int head = build_tree(lo, hi, ids, mi == 0);
            if (mi == 0 && head < 0) {
                // the world needs a node: a split far away with the tree on both sides
                nodes_.push_back(bsp_node{plane_for(2, 60000.0f), {head, head}, {}, {}, 0, 0});
                head = root_slot;
            }
            bsp_model model{};
            // A model without brushes keeps zero bounds. Otherwise the first brush seeds them,
            // since starting from zero would stretch the bounds to the origin.
            float mn[3] = {0, 0, 0}, mx[3] = {0, 0, 0};
            for (size_t i = 0; i < list.size(); i++)
                for (int j = 0; j < 3; j++) {
                    mn[j] = i ? std::min(mn[j], list[i].mins[j]) : list[i].mins[j];
                    mx[j] = i ? std::max(mx[j], list[i].maxs[j]) : list[i].maxs[j];
                }
            std::memcpy(model.mins, mn, sizeof mn);
            std::memcpy(model.maxs, mx, sizeof mx);
            model.headnode = head;
            models_.push_back(model);
        }
        // areas: area 0 plus every region's area; each area's portals together
        int numareas = 1;
        for (const region& r : m_.regions) numareas = std::max(numareas, r.area + 1);
        for (const portal& p : m_.portals) numareas = std::max(numareas, std::max(p.area1, p.area2) + 1);
        std::vector<bsp_area> areas(static_cast<size_t>(numareas));
        std::vector<bsp_areaportal> aps;
        for (int a = 0; a < numareas; a++) {
            // With the single portal {1, 1, 2}, area 0 gets no record, area 1 gets record 0 as {1,
            // 2} and area 2 gets record 1 as {1, 1}.
            areas[size_t(a)].firstareaportal = int32_t(aps.size());
            for (const portal& p : m_.portals) {
                if (p.area1 == a) aps.push_back(bsp_areaportal{p.portalnum, p.area2});
                if (p.area2 == a) aps.push_back(bsp_areaportal{p.portalnum, p.area1});
            }
            areas[size_t(a)].numareaportals = int32_t(aps.size()) - areas[size_t(a)].firstareaportal;
        }

        bsp_lumps out;
        std::vector<uint8_t> ents(m_.entities.begin(), m_.entities.end());
        ents.push_back(0);
        out.lump[LUMP_ENTITIES] = ents;
        BSP_SetRecords(out, LUMP_PLANES, planes_);
        BSP_SetRecords(out, LUMP_NODES, nodes_);
        BSP_SetRecords(out, LUMP_TEXINFO, texinfo_);
        BSP_SetRecords(out, LUMP_LEAFS, leafs_);
        // Keeps the lump from being empty when no leaf lists a brush. The leafs' counts are then
        // zero, so none of them refers to this entry.
        if (leafbrushes_.empty()) leafbrushes_.push_back(0);
        BSP_SetRecords(out, LUMP_LEAFBRUSHES, leafbrushes_);
        BSP_SetRecords(out, LUMP_MODELS, models_);
        BSP_SetRecords(out, LUMP_BRUSHES, brushes_);
        BSP_SetRecords(out, LUMP_BRUSHSIDES, sides_);
        BSP_SetRecords(out, LUMP_AREAS, areas);
        BSP_SetRecords(out, LUMP_AREAPORTALS, aps);
        out.lump[LUMP_VISIBILITY] = m_.visibility;
        add_face(out);
        return BSP_WriteFile(out);
    }

private:
    // One small triangle on the first plane, so the renderer (which needs a
    // face and its edges) loads these maps too; no leaf lists it.
    void add_face(bsp_lumps& out) {
        std::vector<bsp_vertex> verts = {{{0, 0, 0}}, {{16, 0, 0}}, {{0, 16, 0}}};
        // Surfedges name edges by signed number, negative for reversed. Edge 0 cannot carry a
        // sign, so it is a dummy and the triangle uses edges 1 to 3.
        std::vector<bsp_edge> edges = {{{0, 0}}, {{0, 1}}, {{1, 2}}, {{2, 0}}};
        std::vector<int32_t> surfedges = {1, 2, 3};
        bsp_face face{};
        face.numedges = 3;
        face.firstedge = 0;
        face.lightofs = -1;
        std::memset(face.styles, 255, sizeof face.styles);
        BSP_SetRecords(out, LUMP_VERTEXES, verts);
        BSP_SetRecords(out, LUMP_EDGES, edges);
        BSP_SetRecords(out, LUMP_SURFEDGES, surfedges);
        BSP_SetRecords(out, LUMP_FACES, std::vector<bsp_face>{face});
    }

    // Returns the plane's index, adding it at first use. The match is exact on all four floats.
    // The two facings of one surface, such as (1, 0, 0) at 5 and (-1, 0, 0) at -5, are separate
    // entries.
    int plane_for(const float normal[3], float dist) {
        auto key = std::make_tuple(normal[0], normal[1], normal[2], dist);
        auto it = plane_ids_.find(key);
        if (it != plane_ids_.end()) return it->second;
        bsp_plane p{};
        std::memcpy(p.normal, normal, sizeof p.normal);
        p.dist = dist;
        // Types 0 to 2 are for normals pointing exactly along +x, +y or +z. Others get 3 to 5 by
        // their largest component, so (0, 0, -1) becomes 5; on a tie x goes before y and y before
        // z.
        p.type = 3;
        for (int j = 0; j < 3; j++)
            if (normal[j] == 1 && normal[(j + 1) % 3] == 0 && normal[(j + 2) % 3] == 0) p.type = j;
        if (p.type == 3) {
            float ax = std::fabs(normal[0]), ay = std::fabs(normal[1]), az = std::fabs(normal[2]);
            p.type = ax >= ay && ax >= az ? 3 : ay >= az ? 4 : 5;
        }
        planes_.push_back(p);
        plane_ids_[key] = int(planes_.size()) - 1;
        return int(planes_.size()) - 1;
    }
    int plane_for(int axis, float dist) {
        float n[3] = {0, 0, 0};
        n[axis] = 1;
        return plane_for(n, dist);
    }

    void add_brush(const brush& b) {
        bsp_brush out{int32_t(sides_.size()), 0, b.contents};
        for (int axis = 0; axis < 3; axis++) {
            float n[3] = {0, 0, 0};
            n[axis] = 1;
            sides_.push_back(bsp_brushside{uint16_t(plane_for(n, b.maxs[axis])), int16_t(b.texinfo)});
            // The lower face points outwards too, so its distance is negated: mins 2 gives normal
            // -1 and dist -2, and a point at 1 is one unit in front, that is outside.
            n[axis] = -1;
            sides_.push_back(bsp_brushside{uint16_t(plane_for(n, -b.mins[axis])), int16_t(b.texinfo)});
        }
        if (b.sloped) sides_.push_back(bsp_brushside{uint16_t(plane_for(b.slope_normal, b.slope_dist)), int16_t(b.texinfo)});
        out.numsides = int32_t(sides_.size()) - out.firstside;
        brushes_.push_back(out);
        all_.push_back(b);
    }

    // Touching does not count: a brush ending at x 0 is absent from a cell starting at x 0. The
    // slope plane is not looked at, so a sloped brush is listed wherever its box reaches.
    bool overlaps(const brush& b, const float lo[3], const float hi[3]) const {
        for (int j = 0; j < 3; j++)
            if (b.maxs[j] <= lo[j] || b.mins[j] >= hi[j]) return false;
        return true;
    }

    // Splits the cell until no face of an overlapping brush lies strictly inside it, so the box of
    // each brush listed in a leaf covers the whole cell. Returns a node index, or -1 - leaf for a
    // leaf.
    int build_tree(const float lo[3], const float hi[3], const std::vector<int>& ids, bool world) {
        std::vector<int> inside;
        for (int id : ids)
            if (overlaps(all_[size_t(id)], lo, hi)) inside.push_back(id);
        // split on the box face nearest the middle of the longest axis that has one
        int best_axis = -1;
        float best_value = 0, best_score = 0;
        for (int id : inside) {
            const brush& b = all_[size_t(id)];
            for (int axis = 0; axis < 3; axis++)
                for (float v : {b.mins[axis], b.maxs[axis]}) {
                    // A face on the cell's border would give one empty child and one equal to the
                    // parent, and the recursion would not end.
                    if (v <= lo[axis] || v >= hi[axis]) continue;
                    float extent = std::min(hi[axis], 70000.0f) - std::max(lo[axis], -70000.0f);
                    float mid = (std::max(lo[axis], -8192.0f) + std::min(hi[axis], 8192.0f)) * 0.5f;
                    // In a cell 1000 long in x and 900 in y, an x face 450 off the middle scores
                    // 4000 - 450 = 3550 and loses to a y face at the middle with 3600. On equal
                    // scores the earlier face stays.
                    float score = extent * 4 - std::fabs(v - mid);
                    if (best_axis < 0 || score > best_score) best_axis = axis, best_value = v, best_score = score;
                }
        }
        if (best_axis < 0) return -1 - make_leaf(lo, hi, inside, world);
        // The node takes its slot before its children, which keeps the root first. The children
        // are filled in by index after both calls, as the recursion can reallocate nodes_.
        int index = int(nodes_.size());
        nodes_.push_back(bsp_node{plane_for(best_axis, best_value), {0, 0}, {}, {}, 0, 0});
        float flo[3], fhi[3], blo[3], bhi[3];
        std::memcpy(flo, lo, sizeof flo), std::memcpy(fhi, hi, sizeof fhi);
        std::memcpy(blo, lo, sizeof blo), std::memcpy(bhi, hi, sizeof bhi);
        // Child 0 is the side the plane's normal points to, so front keeps the upper part of the
        // axis.
        flo[best_axis] = best_value;
        bhi[best_axis] = best_value;
        int front = build_tree(flo, fhi, inside, world);
        int back = build_tree(blo, bhi, inside, world);
        nodes_[size_t(index)].children[0] = front;
        nodes_[size_t(index)].children[1] = back;
        return index;
    }

    int make_leaf(const float lo[3], const float hi[3], const std::vector<int>& inside, bool world) {
        bsp_leaf leaf{};
        leaf.cluster = -1;
        leaf.firstleafbrush = uint16_t(leafbrushes_.size());
        for (int id : inside) {
            leaf.contents |= all_[size_t(id)].contents;
            leafbrushes_.push_back(uint16_t(id));
        }
        leaf.numleafbrushes = uint16_t(inside.size());
        float c[3];
        // The limits pull in the outermost cells: one from z 144 to 65536 gets the centre (144 +
        // 60000) / 2 = 30072.
        for (int j = 0; j < 3; j++) c[j] = (std::max(lo[j], -60000.0f) + std::min(hi[j], 60000.0f)) * 0.5f;
        // Solid leafs and the leafs of inline models stay at cluster -1 and area 0. An open world
        // leaf that no region claims gets cluster 0 and area 0.
        if (world && !(leaf.contents & 1)) {
            leaf.cluster = 0;
            for (const region& r : m_.regions)
                if (c[0] >= r.mins[0] && c[0] <= r.maxs[0] && c[1] >= r.mins[1] && c[1] <= r.maxs[1] &&
                    c[2] >= r.mins[2] && c[2] <= r.maxs[2]) {
                    leaf.area = int16_t(r.area);
                    leaf.cluster = int16_t(r.cluster);
                    break;
                }
        }
        for (int j = 0; j < 3; j++) {
            // Cells reach out to 65536, which does not fit 16 bits, so the outer bounds are cut to
            // -32768 and 32767.
            leaf.mins[j] = int16_t(std::clamp(lo[j], -32768.0f, 32767.0f));
            leaf.maxs[j] = int16_t(std::clamp(hi[j], -32768.0f, 32767.0f));
        }
        leafs_.push_back(leaf);
        return int(leafs_.size()) - 1;
    }

    // Held by reference, so the map must outlive the builder.
    const map& m_;
    std::vector<brush> all_;
    std::vector<bsp_plane> planes_;
    std::map<std::tuple<float, float, float, float>, int> plane_ids_;
    std::vector<bsp_node> nodes_;
    std::vector<bsp_leaf> leafs_;
    std::vector<uint16_t> leafbrushes_;
    std::vector<bsp_brush> brushes_;
    std::vector<bsp_brushside> sides_;
    std::vector<bsp_texinfo> texinfo_;
    std::vector<bsp_model> models_;
};

inline std::vector<uint8_t> build(const map& m) { return builder(m).build(); }

// Two rooms joined by a doorway that an inline model (a door) fills; the
// doorway is area portal 1 between areas 1 and 2.
inline map two_rooms() {
    map m;
    // room A: x -256..0, room B: x 16..272, the wall between them x 0..16
    // with a doorway y -32..32, z 0..96
    m.world.push_back(box(-272, -272, -16, 288, 272, 0));    // floor
    m.world.push_back(box(-272, -272, 128, 288, 272, 144));  // ceiling
    m.world.push_back(box(-272, -272, 0, -256, 272, 128));
    m.world.push_back(box(272, -272, 0, 288, 272, 128));
    m.world.push_back(box(-256, -272, 0, 272, -256, 128));
    m.world.push_back(box(-256, 256, 0, 272, 272, 128));
    m.world.push_back(box(0, -256, 0, 16, -32, 128));  // dividing wall, left of the door
    m.world.push_back(box(0, 32, 0, 16, 256, 128));    // right of the door
    m.world.push_back(box(0, -32, 96, 16, 32, 128));   // above the door
    // Without the solid bit the doorway counts as open, so its leaf still gets an area and a
    // cluster from the regions below.
    m.world.push_back(box(0, -32, 0, 16, 32, 96, 0x8000));  // the area portal brush
    m.inline_models.push_back({box(2, -32, 0, 14, 32, 96)});
    m.regions.push_back(region{{-256, -256, 0}, {0, 256, 128}, 1, 0});
    m.regions.push_back(region{{0, -32, 0}, {16, 32, 96}, 1, 0});
    m.regions.push_back(region{{16, -256, 0}, {272, 256, 128}, 2, 1});
    m.portals.push_back(portal{1, 1, 2});
    return m;
}

}  // namespace cm_maps
