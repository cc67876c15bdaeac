// The compiler's check of a finished map file. It reads the bytes back as the
// engine would, independently of the structures the file was written from.
#include "mapc.h"
#include "mapc_internal.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <tuple>

namespace mapc {

// Packs lightmaps into blocks to count them, and checks a finished map file from its raw bytes.
// mapc_validate first proves that the header, lump bounds and record counts are sound, because the
// reader does no bounds checks and all later steps index through these numbers. It then follows
// the references between the lumps, collecting lightmap sizes from the faces for
// count_lightmap_blocks and portal records from the areas for a final comparison. The first fault
// ends the check with a message in error_out.
int count_lightmap_blocks(const std::vector<std::pair<int, int>>& sizes) {
    // The used height of each column in the current block. Earlier blocks are never gone back to,
    // so the order of the sizes affects the count.
    int heights[lightmap_block_size] = {};
    int blocks = sizes.empty() ? 0 : 1;
    for (auto [w, h] : sizes) {
        for (int attempt = 0; attempt < 2; ++attempt) {
            int best = lightmap_block_size, best_x = -1;
            // Tries each position and keeps the one whose tallest column is lowest, the leftmost
            // on a tie. After a 10 x 4 map at x = 0, a second one goes to x = 10 if the block is
            // at least 20 wide, since the columns there are still empty.
            for (int x = 0; x + w <= lightmap_block_size; ++x) {
                int top = 0;
                for (int k = 0; k < w; ++k) top = std::max(top, heights[x + k]);
                if (top < best) { best = top; best_x = x; }
            }
            if (best_x >= 0 && best + h <= lightmap_block_size) {
                // All columns below the map rise to its top, even where a gap remains under it;
                // that space is lost.
                for (int k = 0; k < w; ++k) heights[best_x + k] = best + h;
                break;
            }
            // The second attempt runs on an empty block, so a map that fails again is larger than
            // a block and fits nowhere.
            if (attempt == 1) return -1;
            std::fill(std::begin(heights), std::end(heights), 0);
            ++blocks;
        }
    }
    return blocks;
}

} // namespace mapc

namespace {

using namespace mapc;

// Puts little-endian values together byte by byte, so neither the host's byte order nor the
// alignment of the data matters. Callers must make sure that the offset and the bytes after it lie
// inside data.
struct reader {
    std::span<const uint8_t> data;
    uint32_t u32(size_t at) const {
        return static_cast<uint32_t>(data[at]) | static_cast<uint32_t>(data[at + 1]) << 8 |
               static_cast<uint32_t>(data[at + 2]) << 16 | static_cast<uint32_t>(data[at + 3]) << 24;
    }
    int32_t i32(size_t at) const { return static_cast<int32_t>(u32(at)); }
    uint16_t u16(size_t at) const { return static_cast<uint16_t>(data[at] | data[at + 1] << 8); }
    int16_t i16(size_t at) const { return static_cast<int16_t>(u16(at)); }
    float f32(size_t at) const {
        uint32_t u = u32(at);
        float f;
        std::memcpy(&f, &u, 4);
        return f;
    }
};

// Bytes per record, indexed by lump number. A 1 stands for a lump that is treated as plain bytes,
// so any length passes the whole-record test.
constexpr int record_size[lump_count] = {1, 20, 12, 1, 28, 76, 20, 1, 28, 2, 2, 4, 4, 48, 12, 4, 1, 8, 8};

// The name must end in a NUL within its n bytes, so a field of 32 holds at most 31 characters.
// Empty names, a leading slash, spaces, control characters, colons, backslashes and two dots in a
// row are refused.
bool valid_name(const char* name, size_t n) {
    size_t len = strnlen(name, n);
    if (len == n || len == 0 || name[0] == '/') return false;
    for (size_t i = 0; i < len; ++i) {
        char c = name[i];
        if (static_cast<unsigned char>(c) < 33 || c > 126 || c == ':' || c == '\\') return false;
        if (c == '.' && i + 1 < len && name[i + 1] == '.') return false;
    }
    return true;
}

} // namespace

// Returns true when every check passes and leaves error_out untouched in that case. The order of
// the blocks matters: each one reads only through indices and ranges that an earlier one has
// checked.
bool mapc_validate(std::span<const uint8_t> bsp, std::string& error_out) {
    auto fail = [&](std::string why) { error_out = std::move(why); return false; };
    reader r{bsp};
    // 160 bytes are the ident and version, 4 each, plus 19 lump entries of 8 bytes. Everything the
    // header loop reads is covered by this one test.
    if (bsp.size() < 160) return fail("file shorter than its header");
    if (std::memcmp(bsp.data(), "KBSP", 4) != 0) return fail("ident is not KBSP");
    if (r.i32(4) != bsp_version) return fail("version is not 38");
    size_t ofs[lump_count], count[lump_count], len[lump_count];
    for (int i = 0; i < lump_count; ++i) {
        int32_t o = r.i32(8 + 8 * i), l = r.i32(12 + 8 * i);
        // The sum is done in 64 bits, because two large positive 32-bit values could overflow and
        // slip past the comparison.
        if (o < 0 || l < 0 || static_cast<int64_t>(o) + l > static_cast<int64_t>(bsp.size()))
            return fail("lump " + std::to_string(i) + " lies outside the file");
        if (l % record_size[i]) return fail("lump " + std::to_string(i) + " has a size that is not a whole number of records");
        ofs[i] = static_cast<size_t>(o);
        len[i] = static_cast<size_t>(l);
        count[i] = len[i] / record_size[i];
    }
    // Byte position of a field: field 16 of plane 2 lies 2 * 20 + 16 = 56 bytes into its lump. The
    // index must already be known to be in range.
    auto at = [&](int lump, size_t index, size_t field) { return ofs[lump] + index * record_size[lump] + field; };
    size_t planes = count[LUMP_PLANES], nodes = count[LUMP_NODES], leafs = count[LUMP_LEAFS], faces = count[LUMP_FACES],
           texinfo = count[LUMP_TEXINFO], brushes = count[LUMP_BRUSHES], sides = count[LUMP_BRUSHSIDES],
           leafbrushes = count[LUMP_LEAFBRUSHES], marks = count[LUMP_MARKSURFACES], edges = count[LUMP_EDGES],
           surfedges = count[LUMP_SURFEDGES], vertexes = count[LUMP_VERTEXES], models = count[LUMP_MODELS],
           areas = count[LUMP_AREAS], aportals = count[LUMP_AREAPORTALS];
    struct limit { size_t n, lo, hi; const char* what; } limits[] = {
        {texinfo, 1, max_texinfo, "texture infos"}, {leafs, 1, max_leafs, "leafs"},
        {leafbrushes, 1, max_leafbrushes, "leaf brushes"}, {planes, 1, max_planes, "planes"},
        {brushes, 0, max_brushes, "brushes"}, {sides, 0, max_brushsides, "brush sides"},
        {models, 1, max_models, "models"}, {nodes, 1, max_nodes, "nodes"}, {areas, 0, max_areas, "areas"},
        {aportals, 0, max_area_portal_records, "area portals"}, {surfedges, 1, max_surfedges, "surface edges"},
        {faces, 0, max_faces, "faces"}, {marks, 0, max_marksurfaces, "leaf faces"},
        {len[LUMP_VISIBILITY], 0, max_visibility, "visibility bytes"},
        {len[LUMP_ENTITIES], 1, max_entity_text + 1, "entity bytes"}};
    // Lower limits of 1 are relied on below: reading the last entity byte and leaf 0 would run
    // outside their lumps if these were empty.
    for (const limit& l : limits)
        if (l.n < l.lo || l.n > l.hi) return fail(std::string("number of ") + l.what + " out of range: " + std::to_string(l.n));
    if (bsp[ofs[LUMP_ENTITIES] + len[LUMP_ENTITIES] - 1] != 0) return fail("entity text does not end in a NUL");

    for (size_t i = 0; i < planes; ++i) {
        float n[3] = {r.f32(at(LUMP_PLANES, i, 0)), r.f32(at(LUMP_PLANES, i, 4)), r.f32(at(LUMP_PLANES, i, 8))};
        int32_t type = r.i32(at(LUMP_PLANES, i, 16));
        double l = std::sqrt(double(n[0]) * n[0] + double(n[1]) * n[1] + double(n[2]) * n[2]);
        // A small tolerance is needed because the normals are stored as 32-bit floats and are
        // seldom exactly of length 1.
        if (std::fabs(l - 1) > 1e-4) return fail("plane " + std::to_string(i) + " has no unit normal");
        if (type < 0 || type > 5) return fail("plane " + std::to_string(i) + " has a bad type");
        // Types 0 to 2 promise a normal of exactly +1 on that axis. An axial plane facing the
        // negative way must carry a type from 3 to 5.
        if (type < 3 && n[type] != 1) return fail("plane " + std::to_string(i) + " is typed axial but is not");
    }
    for (size_t i = 0; i < texinfo; ++i) {
        int32_t next = r.i32(at(LUMP_TEXINFO, i, 72));
        if (next > 0 && static_cast<size_t>(next) >= texinfo) return fail("texture info " + std::to_string(i) + " has a bad successor");
        char name[32];
        std::memcpy(name, &bsp[at(LUMP_TEXINFO, i, 40)], 32);
        if (!valid_name(name, 32)) return fail("texture info " + std::to_string(i) + " has a bad texture name");
    }
    // Visibility.
    int vis_clusters = -1;
    if (len[LUMP_VISIBILITY]) {
        size_t vl = len[LUMP_VISIBILITY], vo = ofs[LUMP_VISIBILITY];
        if (vl < 4) return fail("visibility lump too short");
        int32_t n = r.i32(vo);
        // The lump starts with the cluster count and two row offsets per cluster, 4 + 8 * n bytes
        // in all. Capping n first keeps the same sum from overflowing in the offset test below.
        if (n < 0 || n > max_clusters || 4 + 8 * static_cast<size_t>(n) > vl) return fail("visibility cluster count out of range");
        vis_clusters = n;
        // One bit per cluster, rounded up to whole bytes: 9 clusters need 2.
        size_t row = (static_cast<size_t>(n) + 7) / 8;
        for (int c = 0; c < n; ++c)
            for (int kind = 0; kind < 2; ++kind) {
                int32_t start = r.i32(vo + 4 + 8 * static_cast<size_t>(c) + 4 * kind);
                // Offsets count from the start of the lump, so one below the end of the offset
                // table would take the table itself for row data.
                if (start < 4 + 8 * n || static_cast<size_t>(start) >= vl) return fail("visibility row offset outside the lump");
                size_t pos = static_cast<size_t>(start), filled = 0;
                // Unpacks the row only to measure it. A non-zero byte stands for itself, while a
                // zero is followed by the number of zero bytes it replaces: 5, 0, 3, 128 fills 1 +
                // 3 + 1 = 5 bytes. The row must come out at exactly its length.
                while (filled < row) {
                    if (pos >= vl) return fail("visibility row runs past the lump");
                    uint8_t b = bsp[vo + pos++];
                    if (b) { ++filled; continue; }
                    if (pos >= vl) return fail("visibility row runs past the lump");
                    size_t run = bsp[vo + pos++];
                    if (run == 0 || filled + run > row) return fail("visibility row has a bad zero run");
                    filled += run;
                }
            }
    }
    // Leafs.
    if (r.i32(at(LUMP_LEAFS, 0, 0)) != CONTENTS_SOLID) return fail("leaf 0 is not solid");
    for (size_t i = 0; i < leafs; ++i) {
        int cluster = r.i16(at(LUMP_LEAFS, i, 4)), area = r.i16(at(LUMP_LEAFS, i, 6));
        size_t fl = r.u16(at(LUMP_LEAFS, i, 20)), nl = r.u16(at(LUMP_LEAFS, i, 22));
        size_t fb = r.u16(at(LUMP_LEAFS, i, 24)), nb = r.u16(at(LUMP_LEAFS, i, 26));
        std::string which = "leaf " + std::to_string(i);
        if (cluster < -1 || (vis_clusters >= 0 && cluster >= vis_clusters)) return fail(which + " has a bad cluster");
        // Without an area lump, 0 is the only area a leaf may name.
        if (area < 0 || (areas ? static_cast<size_t>(area) >= areas : area != 0)) return fail(which + " has a bad area");
        if (fl + nl > marks) return fail(which + " has faces out of range");
        if (fb + nb > leafbrushes) return fail(which + " has brushes out of range");
    }
    // The limits demand one leaf brush entry even in a map with no brushes. That entry has nothing
    // to refer to, so the test is skipped.
    for (size_t i = 0; i < leafbrushes; ++i)
        if (brushes && r.u16(at(LUMP_LEAFBRUSHES, i, 0)) >= brushes) return fail("leaf brush " + std::to_string(i) + " out of range");
    for (size_t i = 0; i < marks; ++i) {
        // Read as a signed value, so face numbers above 32767 come out negative and are refused.
        int f = r.i16(at(LUMP_MARKSURFACES, i, 0));
        if (f < 0 || static_cast<size_t>(f) >= faces) return fail("leaf face " + std::to_string(i) + " out of range");
    }
    for (size_t i = 0; i < brushes; ++i) {
        int32_t first = r.i32(at(LUMP_BRUSHES, i, 0)), num = r.i32(at(LUMP_BRUSHES, i, 4));
        if (first < 0 || num < 0 || static_cast<size_t>(first) + static_cast<size_t>(num) > sides)
            return fail("brush " + std::to_string(i) + " has sides out of range");
    }
    for (size_t i = 0; i < sides; ++i) {
        int tex = r.i16(at(LUMP_BRUSHSIDES, i, 2));
        // A texture info of -1 is allowed and means that the side has none.
        if (r.u16(at(LUMP_BRUSHSIDES, i, 0)) >= planes || tex < -1 || (tex >= 0 && static_cast<size_t>(tex) >= texinfo))
            return fail("brush side " + std::to_string(i) + " out of range");
    }
    // Nodes and the trees below every model: each node is reached exactly once.
    for (size_t i = 0; i < nodes; ++i) {
        // The cast turns a negative plane number into a huge one, so a single comparison covers
        // both ends of the range.
        if (static_cast<uint32_t>(r.i32(at(LUMP_NODES, i, 0))) >= planes) return fail("node " + std::to_string(i) + " has a bad plane");
        size_t ff = r.u16(at(LUMP_NODES, i, 24)), nf = r.u16(at(LUMP_NODES, i, 26));
        if (ff + nf > faces) return fail("node " + std::to_string(i) + " has faces out of range");
        for (int s = 0; s < 2; ++s) {
            int32_t c = r.i32(at(LUMP_NODES, i, 4 + 4 * s));
            // A negative child c is leaf -1 - c, so -3 means leaf 2. The walk below follows
            // children without testing them again and depends on this check.
            if (c >= 0 ? static_cast<size_t>(c) >= nodes : static_cast<size_t>(-1 - static_cast<int64_t>(c)) >= leafs)
                return fail("node " + std::to_string(i) + " has a child out of range");
        }
    }
    // Shared by all models, so a node that two trees have in common is found as surely as a cycle
    // within one.
    std::vector<uint8_t> seen(nodes, 0);
    for (size_t m = 0; m < models; ++m) {
        int32_t head = r.i32(at(LUMP_MODELS, m, 36));
        int32_t ff = r.i32(at(LUMP_MODELS, m, 40)), nf = r.i32(at(LUMP_MODELS, m, 44));
        if (head < 0 || static_cast<size_t>(head) >= nodes) return fail("model " + std::to_string(m) + " has a bad head node");
        if (ff < 0 || nf < 0 || static_cast<size_t>(ff) + static_cast<size_t>(nf) > faces)
            return fail("model " + std::to_string(m) + " has faces out of range");
        // An explicit stack instead of recursion, so that a very deep tree cannot exhaust the call
        // stack. The seen marks guarantee an end, as no node is expanded twice.
        std::vector<int32_t> stack{head};
        while (!stack.empty()) {
            int32_t n = stack.back();
            stack.pop_back();
            if (seen[n]) return fail("the tree has a cycle or a shared node at node " + std::to_string(n));
            seen[n] = 1;
            for (int s = 0; s < 2; ++s) {
                int32_t c = r.i32(at(LUMP_NODES, static_cast<size_t>(n), 4 + 4 * s));
                if (c >= 0) stack.push_back(c);
            }
        }
    }
    // Faces, their edges and lightmaps.
    std::vector<std::pair<int, int>> lightmaps;
    for (size_t i = 0; i < faces; ++i) {
        std::string which = "face " + std::to_string(i);
        size_t plane = r.u16(at(LUMP_FACES, i, 0));
        int32_t first = r.i32(at(LUMP_FACES, i, 4));
        int num = r.i16(at(LUMP_FACES, i, 8)), tex = r.i16(at(LUMP_FACES, i, 10));
        int32_t lightofs = r.i32(at(LUMP_FACES, i, 16));
        if (plane >= planes) return fail(which + " has a bad plane");
        if (num < 3 || num > max_face_edges || first < 0 || static_cast<size_t>(first) + static_cast<size_t>(num) > surfedges)
            return fail(which + " has edges out of range");
        if (tex < 0 || static_cast<size_t>(tex) >= texinfo) return fail(which + " has a bad texture info");
        winding points;
        for (int k = 0; k < num; ++k) {
            int32_t e = r.i32(at(LUMP_SURFEDGES, static_cast<size_t>(first + k), 0));
            // The sign gives the direction: 5 runs along edge 5 from its first vertex, -5 along
            // the same edge from its second. Edge 0 cannot be used, as zero has no sign. The
            // negation is done in 64 bits because the lowest 32-bit value has no positive
            // counterpart.
            int64_t index = e < 0 ? -static_cast<int64_t>(e) : e;
            if (e == 0 || static_cast<size_t>(index) >= edges) return fail(which + " uses a bad edge");
            size_t v = r.u16(at(LUMP_EDGES, static_cast<size_t>(index), e > 0 ? 0 : 2));
            // Only the starting vertex becomes a point of the face, but the far end has to be a
            // valid index too.
            if (v >= vertexes || r.u16(at(LUMP_EDGES, static_cast<size_t>(index), e > 0 ? 2 : 0)) >= vertexes)
                return fail(which + " uses a bad vertex");
            points.push_back(make_vec(r.f32(at(LUMP_VERTEXES, v, 0)), r.f32(at(LUMP_VERTEXES, v, 4)), r.f32(at(LUMP_VERTEXES, v, 8))));
        }
        build_texinfo ti;
        for (int a = 0; a < 2; ++a)
            for (int k = 0; k < 4; ++k) ti.vecs[a][k] = r.f32(at(LUMP_TEXINFO, static_cast<size_t>(tex), 16 * a + 4 * k));
        int32_t flags = r.i32(at(LUMP_TEXINFO, static_cast<size_t>(tex), 32));
        // Such faces take no room in the blocks, so their extents and lighting are not looked at.
        if (flags & SURF_NO_LIGHTMAP) continue;
        double mins[2];
        int w, h;
        lightmap_extents(points, ti, mins, w, h);
        // The width and height are tested before they are multiplied, which keeps the product
        // small.
        if (w > lightmap_block_size || h > lightmap_block_size || w * h >= max_lightmap_luxels)
            return fail(which + " has a lightmap of " + std::to_string(w) + " x " + std::to_string(h) + " luxels");
        // Added before the lighting offset is looked at, so a face without stored light still
        // takes up its space in a block.
        lightmaps.emplace_back(w, h);
        if (lightofs != -1) {
            int styles = 0;
            // Up to four styles are in use and 255 ends the list early. Each has its own full set
            // of 3-byte luxels: 10 x 8 with two styles takes 480 bytes.
            for (int k = 0; k < 4 && bsp[at(LUMP_FACES, i, 12 + k)] != 255; ++k) ++styles;
            if (lightofs < 0 || static_cast<size_t>(lightofs) + static_cast<size_t>(w) * h * 3 * styles > len[LUMP_LIGHTING])
                return fail(which + " has lighting outside the lump");
        }
    }
    int blocks = count_lightmap_blocks(lightmaps);
    if (blocks < 0 || blocks > max_lightmap_blocks) return fail("the lightmaps need more than 127 blocks");
    // Areas and portals: in range, and every portal seen from both of its areas.
    std::set<std::tuple<size_t, int32_t, int32_t>> records;
    for (size_t a = 0; a < areas; ++a) {
        int32_t num = r.i32(at(LUMP_AREAS, a, 0)), first = r.i32(at(LUMP_AREAS, a, 4));
        if (num < 0 || first < 0 || static_cast<size_t>(first) + static_cast<size_t>(num) > aportals)
            return fail("area " + std::to_string(a) + " has portals out of range");
        if (a == 0 && num) return fail("area 0 has portals");
        for (int32_t k = 0; k < num; ++k) {
            int32_t portal = r.i32(at(LUMP_AREAPORTALS, static_cast<size_t>(first + k), 0));
            int32_t other = r.i32(at(LUMP_AREAPORTALS, static_cast<size_t>(first + k), 4));
            // The far side must be a real area other than this one, which rules out area 0 and
            // portals that lead back to where they start.
            if (portal < 0 || portal > max_portal_number || other < 1 || static_cast<size_t>(other) >= areas || static_cast<size_t>(other) == a)
                return fail("area " + std::to_string(a) + " has a bad portal record");
            records.insert({a, portal, other});
        }
    }
    // Can only run once all areas have been read, since the partner may belong to a later one. The
    // record (1, 7, 2) needs (2, 7, 1) to go with it.
    for (const auto& [a, portal, other] : records)
        if (!records.count({static_cast<size_t>(other), portal, static_cast<int32_t>(a)}))
            return fail("area portal " + std::to_string(portal) + " is not seen from both of its areas");
    return true;
}
