// Clusters and the potentially visible and hearable sets.
//
// Clusters: the open leafs of the world grouped by area and by a grid of
// 512-unit cells (coarser when that would give more than 4096 clusters). The
// tree cuts open space along the same grid, so no leaf straddles two cells.
//
// Visibility is conservative: a cluster may see another when a chain of
// portals leads there in which every later portal lies at least partly in
// front of the first portal and the first portal at least partly behind every
// later one. Any real line of sight passes such a chain, so nothing visible is
// ever left out; what lies behind the first portal's plane is culled. The
// hearable set of a cluster is everything visible from anything it sees.
// When a map has too many portals for this (over 40000 directed portals), the
// visibility lump is left empty, which the engine reads as "all visible".
#include "mapc_internal.h"

#include <map>
#include <tuple>

namespace mapc {

namespace {

constexpr int max_directed_portals = 40000;
constexpr double vis_epsilon = 0.01;

struct directed_portal {
    int from, to;
    plane pl; // normal points into `to`
    const winding* points;
};

void compress_row(const std::vector<uint8_t>& row, std::vector<uint8_t>& out) {
    for (size_t i = 0; i < row.size();) {
        if (row[i]) {
            out.push_back(row[i++]);
            continue;
        }
        size_t run = 0;
        while (i < row.size() && row[i] == 0 && run < 255) { ++i; ++run; }
        out.push_back(0);
        out.push_back(static_cast<uint8_t>(run));
    }
}

bool has_point_in_front(const winding& w, const plane& p) {
    for (const vec3& v : w)
        if (plane_distance(p, v) > -vis_epsilon) return true;
    return false;
}
bool has_point_behind(const winding& w, const plane& p) {
    for (const vec3& v : w)
        if (plane_distance(p, v) < vis_epsilon) return true;
    return false;
}

} // namespace

bool make_visibility(compile_state& st, compile_error& err) {
    auto open_leaf = [&](size_t l) { return st.leafs[l].model == 0 && !(st.leafs[l].contents & CONTENTS_SOLID); };
    double grid = cluster_grid;
    int clusters = 0;
    while (true) {
        std::map<std::tuple<int, int, int, int>, int> ids;
        for (size_t l = 1; l < st.leafs.size(); ++l) {
            if (!open_leaf(l)) { st.leafs[l].cluster = -1; continue; }
            vec3 c = (st.leafs[l].mins + st.leafs[l].maxs) * 0.5;
            auto key = std::make_tuple(st.leafs[l].area, static_cast<int>(std::floor(c[0] / grid)),
                                       static_cast<int>(std::floor(c[1] / grid)), static_cast<int>(std::floor(c[2] / grid)));
            auto it = ids.find(key);
            if (it == ids.end()) it = ids.emplace(key, static_cast<int>(ids.size())).first;
            st.leafs[l].cluster = it->second;
        }
        clusters = static_cast<int>(ids.size());
        if (clusters <= 4096) break;
        grid *= 2;
    }
    st.leafs[0].cluster = -1;
    st.num_clusters = clusters;
    st.visibility.clear();
    st.visibility_computed = false;
    if (clusters == 0) return true;

    std::vector<directed_portal> portals;
    for (const build_portal& p : st.portals) {
        int a = st.leafs[p.leafs[0]].cluster, b = st.leafs[p.leafs[1]].cluster;
        if (a < 0 || b < 0 || a == b) continue;
        const plane& pl = st.planes.planes[p.plane_num];
        plane into_back, into_front = pl;
        into_back.normal = pl.normal * -1.0;
        into_back.dist = -pl.dist;
        portals.push_back({a, b, into_back, &p.points});
        portals.push_back({b, a, into_front, &p.points});
        if (portals.size() > static_cast<size_t>(max_directed_portals)) return true; // too many: all visible
    }
    std::vector<std::vector<int>> outgoing(clusters);
    for (size_t i = 0; i < portals.size(); ++i) outgoing[portals[i].from].push_back(static_cast<int>(i));

    size_t row_bytes = (static_cast<size_t>(clusters) + 7) / 8;
    std::vector<std::vector<uint8_t>> pvs(clusters, std::vector<uint8_t>(row_bytes, 0));
    for (int c = 0; c < clusters; ++c) pvs[c][c >> 3] |= static_cast<uint8_t>(1 << (c & 7));

    std::vector<uint8_t> expanded(clusters);
    std::vector<int> stack;
    for (size_t pi = 0; pi < portals.size(); ++pi) {
        const directed_portal& p = portals[pi];
        std::vector<uint8_t>& row = pvs[p.from];
        std::fill(expanded.begin(), expanded.end(), 0);
        stack.assign(1, p.to);
        expanded[p.to] = 1;
        row[p.to >> 3] |= static_cast<uint8_t>(1 << (p.to & 7));
        while (!stack.empty()) {
            int c = stack.back();
            stack.pop_back();
            for (int qi : outgoing[c]) {
                if (static_cast<size_t>(qi) == (pi ^ 1)) continue;
                const directed_portal& q = portals[qi];
                if (expanded[q.to]) continue;
                if (!has_point_in_front(*q.points, p.pl) || !has_point_behind(*p.points, q.pl)) continue;
                expanded[q.to] = 1;
                row[q.to >> 3] |= static_cast<uint8_t>(1 << (q.to & 7));
                stack.push_back(q.to);
            }
        }
    }

    // Hearable: everything visible from any cluster this one sees.
    std::vector<std::vector<uint8_t>> phs(clusters, std::vector<uint8_t>(row_bytes, 0));
    for (int c = 0; c < clusters; ++c)
        for (int o = 0; o < clusters; ++o)
            if (pvs[c][o >> 3] & (1 << (o & 7)))
                for (size_t k = 0; k < row_bytes; ++k) phs[c][k] |= pvs[o][k];

    std::vector<uint8_t> lump(4 + 8 * static_cast<size_t>(clusters), 0);
    auto put32 = [&](size_t at, uint32_t v) {
        for (int k = 0; k < 4; ++k) lump[at + k] = static_cast<uint8_t>(v >> (8 * k));
    };
    put32(0, static_cast<uint32_t>(clusters));
    std::map<std::vector<uint8_t>, uint32_t> seen;
    std::vector<uint8_t> packed;
    auto add_row = [&](const std::vector<uint8_t>& row) {
        packed.clear();
        compress_row(row, packed);
        auto it = seen.find(packed);
        if (it != seen.end()) return it->second;
        uint32_t ofs = static_cast<uint32_t>(lump.size());
        lump.insert(lump.end(), packed.begin(), packed.end());
        seen.emplace(packed, ofs);
        return ofs;
    };
    for (int c = 0; c < clusters; ++c) {
        put32(4 + 8 * static_cast<size_t>(c), add_row(pvs[c]));
        put32(8 + 8 * static_cast<size_t>(c), add_row(phs[c]));
        if (lump.size() > static_cast<size_t>(max_visibility)) return true; // too large: all visible
    }
    (void)err;
    st.visibility = std::move(lump);
    st.visibility_computed = true;
    return true;
}

} // namespace mapc
