// A small reader of map files for the compiler's tests, written from the file
// layout alone (it shares no code with the compiler): lumps into plain
// records, the tree walk, visibility rows and the entity text.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace bspr {

// Coordinates are held as doubles although the file stores 32-bit floats; the widening is exact,
// so later sums add only double rounding.
struct vec { double x = 0, y = 0, z = 0; };
inline double dotv(const vec& a, const vec& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

// A type of 0, 1 or 2 names the axis the plane is perpendicular to; any higher type needs the full
// dot product with n.
struct plane { vec n; double d; int type; };
// A child of 0 or more is a node index; a negative child c stands for leaf -1 - c, so -1 is leaf 0
// and -5 is leaf 4.
struct node { int plane; int child[2]; int mins[3], maxs[3]; int firstface, numfaces; };
struct leaf { int contents, cluster, area; int mins[3], maxs[3]; int firstface, numfaces, firstbrush, numbrushes; };
// Each row of vecs maps a point to one texture coordinate: three factors for x, y and z, then an
// offset. next is the index of the following texinfo in an animation chain.
struct texinfo { double vecs[2][4]; int flags, value; std::string texture; int next; };
// lightofs is a byte offset into the lighting lump, and firstedge indexes surfedges, not edges.
struct face { int plane, side, firstedge, numedges, texinfo; uint8_t styles[4]; int lightofs; };
struct model { vec mins, maxs, origin; int headnode, firstface, numfaces; };
struct brush { int firstside, numsides, contents; };
struct brushside { int plane, texinfo; };
struct area { int num, first; };
struct areaportal { int portal, other; };
using entity = std::map<std::string, std::string>;

struct map {
    // Set only after all lumps passed the bounds and size checks. The indices inside the records
    // are not checked, so the helpers below rely on a file whose indices are in range.
    bool ok = false;
    std::string why;
    std::vector<plane> planes;
    std::vector<vec> vertexes;
    std::vector<uint8_t> vis;
    std::vector<node> nodes;
    std::vector<texinfo> texinfos;
    std::vector<face> faces;
    std::vector<uint8_t> lighting;
    std::vector<leaf> leafs;
    std::vector<int> leaffaces;
    std::vector<int> leafbrushes;
    // Edge e occupies entries 2 * e and 2 * e + 1, so this vector is twice as long as the lump has
    // edges.
    std::vector<int> edges; // pairs
    std::vector<int> surfedges;
    std::vector<model> models;
    std::vector<brush> brushes;
    std::vector<brushside> brushsides;
    std::vector<area> areas;
    std::vector<areaportal> areaportals;
    std::vector<entity> entities;
    // Kept after reading so that a test can find a record's bytes in the file and overwrite them
    // in place.
    int lump_ofs[19] = {}, lump_len[19] = {};
};

namespace detail {
// The top byte is widened to unsigned before its shift, because a value of 128 or more would
// otherwise move into the sign bit of an int.
inline uint32_t u32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
inline int32_t i32(const uint8_t* p) { return static_cast<int32_t>(u32(p)); }
inline int16_t i16(const uint8_t* p) { return static_cast<int16_t>(p[0] | p[1] << 8); }
inline uint16_t u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline double f32(const uint8_t* p) { uint32_t u = u32(p); float f; std::memcpy(&f, &u, 4); return f; }
inline vec v3(const uint8_t* p) { return {f32(p), f32(p + 4), f32(p + 8)}; }

// Returns an empty list when a block does not start with a brace or a key has no value. Within one
// block a repeated key keeps its last value.
inline std::vector<entity> parse_entities(const std::string& text) {
    std::vector<entity> out;
    size_t i = 0;
    // Yields a brace or the inside of a quoted string and moves i past it. False means the end of
    // the text, a character that starts no token, or an unclosed quote. Zero bytes count as
    // blanks, so a terminator at the end of the lump does no harm.
    auto token = [&](std::string& t) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\n' || text[i] == '\t' || text[i] == '\0')) ++i;
        if (i >= text.size()) return false;
        if (text[i] == '{' || text[i] == '}') { t = text.substr(i++, 1); return true; }
        if (text[i] != '"') return false;
        size_t e = text.find('"', i + 1);
        if (e == std::string::npos) return false;
        t = text.substr(i + 1, e - i - 1);
        i = e + 1;
        return true;
    };
    std::string t, k, v;
    while (token(t)) {
        if (t != "{") return {};
        entity e;
        while (token(k) && k != "}") {
            if (!token(v)) return {};
            e[k] = v;
        }
        out.push_back(e);
    }
    return out;
}
} // namespace detail

// Failure is reported through ok and why, not by an exception; the map then holds just what was
// decoded before the failing check.
inline map read(const std::vector<uint8_t>& f) {
    using namespace detail;
    map m;
    // The size test comes first because the others read bytes. 160 is 8 bytes of header plus 19
    // lump entries of 8 bytes.
    if (f.size() < 160 || std::memcmp(f.data(), "KBSP", 4) != 0 || i32(&f[4]) != 38) { m.why = "header"; return m; }
    for (int i = 0; i < 19; ++i) {
        m.lump_ofs[i] = i32(&f[8 + 8 * i]);
        m.lump_len[i] = i32(&f[12 + 8 * i]);
        // Negative values are ruled out before the conversion to size_t, and the sum is made in
        // size_t, so a large offset plus a large length cannot overflow an int.
        if (m.lump_ofs[i] < 0 || m.lump_len[i] < 0 || static_cast<size_t>(m.lump_ofs[i]) + m.lump_len[i] > f.size()) {
            m.why = "lump " + std::to_string(i);
            return m;
        }
    }
    // Hands fn a pointer to the start of each record. A length that is no multiple of the record
    // size fails: with 20-byte planes, 100 bytes give 5 records and 99 give an error. An empty
    // lump succeeds with no calls.
    auto each = [&](int lump, int size, auto fn) {
        if (m.lump_len[lump] % size) { m.why = "size of lump " + std::to_string(lump); return false; }
        for (int k = 0; k < m.lump_len[lump] / size; ++k) fn(&f[m.lump_ofs[lump] + k * size]);
        return true;
    };
    // The && chain stops at the first lump of a bad size, so why names that one.
    bool good =
        each(1, 20, [&](const uint8_t* p) { m.planes.push_back({v3(p), f32(p + 12), i32(p + 16)}); }) &&
        each(2, 12, [&](const uint8_t* p) { m.vertexes.push_back(v3(p)); }) &&
        each(4, 28, [&](const uint8_t* p) {
            node n{i32(p), {i32(p + 4), i32(p + 8)}, {i16(p + 12), i16(p + 14), i16(p + 16)},
                   {i16(p + 18), i16(p + 20), i16(p + 22)}, u16(p + 24), u16(p + 26)};
            m.nodes.push_back(n);
        }) &&
        each(5, 76, [&](const uint8_t* p) {
            texinfo t;
            for (int a = 0; a < 2; ++a)
                for (int k = 0; k < 4; ++k) t.vecs[a][k] = f32(p + 16 * a + 4 * k);
            t.flags = i32(p + 32);
            t.value = i32(p + 36);
            // A name that fills all 32 bytes has no terminator, hence the bounded length.
            t.texture = std::string(reinterpret_cast<const char*>(p + 40), strnlen(reinterpret_cast<const char*>(p + 40), 32));
            t.next = i32(p + 72);
            m.texinfos.push_back(t);
        }) &&
        each(6, 20, [&](const uint8_t* p) {
            face fc{u16(p), i16(p + 2), i32(p + 4), i16(p + 8), i16(p + 10), {p[12], p[13], p[14], p[15]}, i32(p + 16)};
            m.faces.push_back(fc);
        }) &&
        each(8, 28, [&](const uint8_t* p) {
            leaf l{i32(p), i16(p + 4), i16(p + 6), {i16(p + 8), i16(p + 10), i16(p + 12)},
                   {i16(p + 14), i16(p + 16), i16(p + 18)}, u16(p + 20), u16(p + 22), u16(p + 24), u16(p + 26)};
            m.leafs.push_back(l);
        }) &&
        each(9, 2, [&](const uint8_t* p) { m.leaffaces.push_back(i16(p)); }) &&
        each(10, 2, [&](const uint8_t* p) { m.leafbrushes.push_back(u16(p)); }) &&
        each(11, 4, [&](const uint8_t* p) { m.edges.push_back(u16(p)); m.edges.push_back(u16(p + 2)); }) &&
        each(12, 4, [&](const uint8_t* p) { m.surfedges.push_back(i32(p)); }) &&
        each(13, 48, [&](const uint8_t* p) {
            m.models.push_back({v3(p), v3(p + 12), v3(p + 24), i32(p + 36), i32(p + 40), i32(p + 44)});
        }) &&
        each(14, 12, [&](const uint8_t* p) { m.brushes.push_back({i32(p), i32(p + 4), i32(p + 8)}); }) &&
        each(15, 4, [&](const uint8_t* p) { m.brushsides.push_back({u16(p), i16(p + 2)}); }) &&
        each(17, 8, [&](const uint8_t* p) { m.areas.push_back({i32(p), i32(p + 4)}); }) &&
        each(18, 8, [&](const uint8_t* p) { m.areaportals.push_back({i32(p), i32(p + 4)}); });
    if (!good) return m;
    m.vis.assign(f.begin() + m.lump_ofs[3], f.begin() + m.lump_ofs[3] + m.lump_len[3]);
    m.lighting.assign(f.begin() + m.lump_ofs[7], f.begin() + m.lump_ofs[7] + m.lump_len[7]);
    std::string text(f.begin() + m.lump_ofs[0], f.begin() + m.lump_ofs[0] + m.lump_len[0]);
    m.entities = parse_entities(text);
    m.ok = true;
    return m;
}

// The leaf a point is in, walking from a head node (on the plane: front).
inline int point_leaf(const map& m, int head, const vec& p) {
    int n = head;
    for (int guard = 0; n >= 0 && guard < 100000; ++guard) {
        const plane& pl = m.planes[m.nodes[n].plane];
        // Axial planes compare one coordinate directly. With a plane at x 64, a point at x 64
        // gives 0 and goes to child 0, one at x 63 gives -1 and goes to child 1.
        double d = (pl.type < 3 ? (pl.type == 0 ? p.x : pl.type == 1 ? p.y : p.z) : dotv(pl.n, p)) - pl.d;
        n = m.nodes[n].child[d >= 0 ? 0 : 1];
    }
    return -1 - n;
}

inline int cluster_count(const map& m) { return m.vis.size() >= 4 ? static_cast<int>(detail::u32(m.vis.data())) : 0; }

// A decompressed visibility row: kind 0 visible, 1 hearable. Empty lump: all ones.
inline std::vector<uint8_t> vis_row(const map& m, int cluster, int kind) {
    int n = cluster_count(m);
    if (m.vis.empty()) return std::vector<uint8_t>(8192, 0xff);
    std::vector<uint8_t> row;
    size_t bytes = (static_cast<size_t>(n) + 7) / 8;
    // The lump starts with the cluster count, then two offsets per cluster, one for each kind,
    // counted from the start of the lump. The cluster must lie between 0 and the count less one.
    size_t pos = detail::u32(&m.vis[4 + 8 * cluster + 4 * kind]);
    // A nonzero byte stands for itself, and a zero byte is followed by the length of a run of
    // zeros: 5 0 3 129 expands to 5 0 0 0 129. Data that ends early leaves a shorter row.
    while (row.size() < bytes && pos < m.vis.size()) {
        uint8_t b = m.vis[pos++];
        if (b) { row.push_back(b); continue; }
        if (pos >= m.vis.size()) break;
        for (int c = m.vis[pos++]; c > 0; --c) row.push_back(0);
    }
    return row;
}
inline bool row_has(const std::vector<uint8_t>& row, int cluster) {
    // Cluster 13 is bit 5 of byte 1. Clusters past the end of the row read as not set, and so does
    // -1, whose byte index becomes a huge size_t.
    return static_cast<size_t>(cluster >> 3) < row.size() && (row[cluster >> 3] >> (cluster & 7) & 1);
}

// Vertices of a face, in order.
inline std::vector<vec> face_points(const map& m, const face& f) {
    std::vector<vec> pts;
    for (int k = 0; k < f.numedges; ++k) {
        int e = m.surfedges[f.firstedge + k];
        // The sign of a surfedge gives the direction of travel: a negative one runs the edge
        // backwards, so its start is the second vertex. Taking just the start of each edge lists
        // every corner once.
        int v = e >= 0 ? m.edges[2 * e] : m.edges[2 * -e + 1];
        pts.push_back(m.vertexes[v]);
    }
    return pts;
}

// The face's lightmap: texture minimums and size in luxels.
inline void face_lightmap(const map& m, const face& f, double mins[2], int size[2]) {
    std::vector<vec> pts = face_points(m, f);
    const texinfo& t = m.texinfos[f.texinfo];
    for (int j = 0; j < 2; ++j) {
        double lo = 1e9, hi = -1e9;
        for (const vec& p : pts) {
            double s = p.x * t.vecs[j][0] + p.y * t.vecs[j][1] + p.z * t.vecs[j][2] + t.vecs[j][3];
            lo = std::fmin(lo, s);
            hi = std::fmax(hi, s);
        }
        // Luxels lie 16 texels apart on multiples of 16, with one at both ends. Coordinates from
        // 10 to 70 give a minimum of 0 and a size of 5 - 0 + 1 = 6.
        mins[j] = std::floor(lo / 16) * 16;
        size[j] = static_cast<int>(std::ceil(hi / 16) - std::floor(lo / 16)) + 1;
    }
}

} // namespace bspr
