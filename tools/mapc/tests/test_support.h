// Helpers for the map compiler's tests: compiling sample maps and small
// descriptions, and brute-force geometry over the brushes of a compiled map.
#pragma once

#include "bsp_reader.h"
#include "mapc.h"

#include <gtest/gtest.h>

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
