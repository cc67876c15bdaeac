// Helpers for the map compiler's tests: compiling sample maps and small
// descriptions, and brute-force geometry over the brushes of a compiled map.
#pragma once

#include "bsp_reader.h"
#include "mapc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

inline std::string read_sample(const std::string& name) {
    std::ifstream in(std::string(T2_MAPS_DIR) + "/" + name + ".map", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline bspr::map compile_or_fail(const std::string& source, const std::string& name, std::vector<uint8_t>* bytes = nullptr) {
    std::vector<uint8_t> bsp;
    std::string error;
    bool ok = mapc_compile(source, name, bsp, error);
    EXPECT_TRUE(ok) << error;
    if (bytes) *bytes = bsp;
    bspr::map m = bspr::read(bsp);
    EXPECT_TRUE(!ok || m.ok) << m.why;
    return m;
}

// Brushes that belong to inline models (reached from the trees of models 1+).
inline std::set<int> model_brushes(const bspr::map& m) {
    std::set<int> out;
    for (size_t mi = 1; mi < m.models.size(); ++mi) {
        std::vector<int> stack{m.models[mi].headnode};
        while (!stack.empty()) {
            int n = stack.back();
            stack.pop_back();
            for (int c : m.nodes[n].child) {
                if (c >= 0) { stack.push_back(c); continue; }
                const bspr::leaf& l = m.leafs[-1 - c];
                for (int k = 0; k < l.numbrushes; ++k) out.insert(m.leafbrushes[l.firstbrush + k]);
            }
        }
    }
    return out;
}

// Largest signed distance of p outside brush b (negative: inside).
inline double brush_distance(const bspr::map& m, int b, const bspr::vec& p) {
    double worst = -1e30;
    const bspr::brush& br = m.brushes[b];
    for (int s = 0; s < br.numsides; ++s) {
        const bspr::plane& pl = m.planes[m.brushsides[br.firstside + s].plane];
        worst = std::fmax(worst, bspr::dotv(pl.n, p) - pl.d);
    }
    return worst;
}

// True when the segment a-b passes through the inside of a brush whose
// contents share a bit with mask (slab clipping against the brush planes).
inline bool segment_blocked(const bspr::map& m, const std::set<int>& skip, const bspr::vec& a, const bspr::vec& b, int mask) {
    for (size_t i = 0; i < m.brushes.size(); ++i) {
        if (skip.count(static_cast<int>(i)) || !(m.brushes[i].contents & mask)) continue;
        double enter = 0, leave = 1;
        bool miss = false;
        const bspr::brush& br = m.brushes[i];
        for (int s = 0; s < br.numsides && !miss; ++s) {
            const bspr::plane& pl = m.planes[m.brushsides[br.firstside + s].plane];
            double da = bspr::dotv(pl.n, a) - pl.d, db = bspr::dotv(pl.n, b) - pl.d;
            if (da >= 0 && db >= 0) { miss = true; break; }
            if (da < 0 && db < 0) continue;
            double t = da / (da - db);
            if (da > db) enter = std::fmax(enter, t); else leave = std::fmin(leave, t);
            if (enter >= leave) miss = true;
        }
        if (!miss && leave - enter > 1e-6) return true;
    }
    return false;
}

// The face seen from the side `normal` points to (an axis, +1 or -1) whose
// polygon holds point p, or -1.
inline int face_at(const bspr::map& m, const bspr::vec& p, const bspr::vec& normal) {
    for (size_t i = 0; i < m.faces.size(); ++i) {
        const bspr::face& f = m.faces[i];
        const bspr::plane& pl = m.planes[f.plane];
        double sign = f.side ? -1 : 1;
        if (std::fabs(pl.n.x * sign - normal.x) > 1e-6 || std::fabs(pl.n.y * sign - normal.y) > 1e-6 ||
            std::fabs(pl.n.z * sign - normal.z) > 1e-6 || std::fabs(bspr::dotv(pl.n, p) - pl.d) > 0.01)
            continue;
        // Inside when on the inner side of every edge (the polygon is convex).
        std::vector<bspr::vec> pts = bspr::face_points(m, f);
        bool inside = true;
        for (size_t k = 0; k < pts.size() && inside; ++k) {
            const bspr::vec& a = pts[k];
            const bspr::vec& b = pts[(k + 1) % pts.size()];
            bspr::vec e{b.x - a.x, b.y - a.y, b.z - a.z}, q{p.x - a.x, p.y - a.y, p.z - a.z};
            bspr::vec c{e.y * q.z - e.z * q.y, e.z * q.x - e.x * q.z, e.x * q.y - e.y * q.x};
            inside = bspr::dotv(c, normal) <= 1e-6; // clockwise seen from the front
        }
        if (inside) return static_cast<int>(i);
    }
    return -1;
}

// The red sample of the luxel nearest to p in a face's lightmap of the given
// style, or -1 when the face has no lighting for that style.
inline int luxel_of(const bspr::map& m, int face, const bspr::vec& p, int style = 0) {
    if (face < 0) return -1;
    const bspr::face& f = m.faces[face];
    int block = -1;
    for (int k = 0; k < 4 && f.styles[k] != 255; ++k)
        if (f.styles[k] == style) block = k;
    if (f.lightofs < 0 || block < 0) return -1;
    double mins[2];
    int size[2];
    bspr::face_lightmap(m, f, mins, size);
    const bspr::texinfo& t = m.texinfos[f.texinfo];
    double st[2];
    for (int j = 0; j < 2; ++j) st[j] = p.x * t.vecs[j][0] + p.y * t.vecs[j][1] + p.z * t.vecs[j][2] + t.vecs[j][3];
    int i = static_cast<int>(std::lround((st[0] - mins[0]) / 16)), j = static_cast<int>(std::lround((st[1] - mins[1]) / 16));
    i = std::clamp(i, 0, size[0] - 1);
    j = std::clamp(j, 0, size[1] - 1);
    size_t at = static_cast<size_t>(f.lightofs) + 3 * (static_cast<size_t>(block) * size[0] * size[1] + j * size[0] + i);
    return at < m.lighting.size() ? m.lighting[at] : -1;
}

// The luxel at p on the face looking along normal, or -1.
inline int luxel_at(const bspr::map& m, const bspr::vec& p, const bspr::vec& normal, int style = 0) {
    return luxel_of(m, face_at(m, p, normal), p, style);
}

// A small deterministic random generator for repeatable sampling.
struct lcg {
    uint64_t s;
    double next() {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<double>(s >> 11) / 9007199254740992.0;
    }
    double in(double lo, double hi) { return lo + (hi - lo) * next(); }
};

inline std::string compile_error_of(const std::string& source) {
    std::vector<uint8_t> bsp;
    std::string error;
    if (mapc_compile(source, "t.map", bsp, error)) return "(compiled)";
    EXPECT_TRUE(bsp.empty());
    return error;
}
