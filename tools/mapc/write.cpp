// Writing the map file, and the compile as a whole.
#include "mapc.h"
#include "mapc_internal.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <tuple>

namespace mapc {

namespace {

// Collects the bytes of one lump, low byte first whatever the host's byte order, because each
// value is split by shifts. For example u16(0x1234) appends 34 then 12. Nothing is padded here;
// write_bsp aligns the lumps when it joins them.
struct lump_writer {
    std::vector<uint8_t> bytes;
    void u8(uint8_t v) { bytes.push_back(v); }
    // Keeps the low 16 bits, so -1 becomes FF FF. A value out of range wraps silently, so callers
    // must clamp or check it first.
    void i16(int v) { u16(static_cast<uint16_t>(static_cast<int16_t>(v))); }
    void u16(uint16_t v) { bytes.push_back(static_cast<uint8_t>(v)); bytes.push_back(static_cast<uint8_t>(v >> 8)); }
    void i32(int32_t v) { u32(static_cast<uint32_t>(v)); }
    void u32(uint32_t v) { for (int k = 0; k < 4; ++k) bytes.push_back(static_cast<uint8_t>(v >> (8 * k))); }
    // Narrows to float, then copies the bit pattern with memcpy, since reading a float through an
    // integer pointer would be undefined behaviour.
    void f32(double v) {
        float f = static_cast<float>(v);
        uint32_t u;
        std::memcpy(&u, &f, 4);
        u32(u);
    }
    void vec(const vec3& v) { f32(v[0]); f32(v[1]); f32(v[2]); }
};

// The clamp must come before the cast: converting a double outside the int16_t range is undefined.
// 40000.0 gives 32767.
int16_t clamp16(double v) { return static_cast<int16_t>(std::clamp(v, -32768.0, 32767.0)); }

// Rounds outwards so that the integer box still encloses the real one: a minimum of -0.5 becomes
// -1 and a maximum of 10.2 becomes 11. Coordinates beyond the 16-bit range are cut to its ends.
void bounds16(lump_writer& w, const vec3& mins, const vec3& maxs) {
    for (int k = 0; k < 3; ++k) w.i16(clamp16(std::floor(mins[k])));
    for (int k = 0; k < 3; ++k) w.i16(clamp16(std::ceil(maxs[k])));
}

// Builds one brace-enclosed block per entity, in the order of the description, with the class name
// first and one quoted key and value per line.
std::string entity_text(const compile_state& st) {
    std::string text;
    for (const map_entity& e : st.desc.entities) {
        text += "{\n\"classname\" \"" + e.classname + "\"\n";
        for (const auto& [k, v] : e.keys) text += "\"" + k + "\" \"" + v + "\"\n";
        // Model and portal numbers are written only when above zero, so model 0 gets no key. Model
        // 3 gives "model" "*3".
        if (e.model > 0) text += "\"model\" \"*" + std::to_string(e.model) + "\"\n";
        if (e.portal_number > 0) text += "\"style\" \"" + std::to_string(e.portal_number) + "\"\n";
        text += "}\n";
    }
    return text;
}

} // namespace

// Serialises a finished compile_state into separate lumps, then joins them behind a header. Every
// failure returns before out is touched, so the caller's buffer changes only on success.
bool write_bsp(const compile_state& st, std::vector<uint8_t>& out, compile_error& err) {
    lump_writer lumps[lump_count];
    auto fail = [&](int line, std::string msg) { err.line = line; err.message = std::move(msg); return false; };

    std::string text = entity_text(st);
    if (text.size() > static_cast<size_t>(max_entity_text)) return fail(1, "the entity text is too long");
    lumps[LUMP_ENTITIES].bytes.assign(text.begin(), text.end());
    // The terminating zero is part of the lump's length but is not counted in the size check
    // above.
    lumps[LUMP_ENTITIES].u8(0);

    for (const plane& p : st.planes.planes) {
        lumps[LUMP_PLANES].vec(p.normal);
        lumps[LUMP_PLANES].f32(p.dist);
        lumps[LUMP_PLANES].i32(p.type);
    }
    lumps[LUMP_VISIBILITY].bytes = st.visibility;

    for (const build_node& n : st.nodes) {
        lump_writer& w = lumps[LUMP_NODES];
        w.i32(n.plane_num);
        w.i32(n.children[0]);
        w.i32(n.children[1]);
        bounds16(w, n.mins, n.maxs);
        // Only the first index and a count are stored, so a node's faces must be consecutive in
        // st.faces. A node without faces writes 0 and 0.
        w.u16(static_cast<uint16_t>(n.faces.empty() ? 0 : n.faces.front()));
        w.u16(static_cast<uint16_t>(n.faces.size()));
    }
    for (const build_texinfo& t : st.texinfo) {
        lump_writer& w = lumps[LUMP_TEXINFO];
        for (int i = 0; i < 2; ++i)
            for (int k = 0; k < 4; ++k) w.f32(t.vecs[i][k]);
        w.i32(t.flags);
        w.i32(t.value);
        char name[32] = {};
        // Copies at most 31 of the 32 bytes, so the zero-filled array always keeps a terminator.
        // Longer texture names are cut.
        std::memcpy(name, t.texture.data(), std::min<size_t>(t.texture.size(), 31));
        for (char c : name) w.u8(static_cast<uint8_t>(c));
        w.i32(t.next);
    }

    // Vertices and edges, shared between faces; edge 0 is never used.
    std::map<std::tuple<float, float, float>, int> vertex_index;
    std::map<std::pair<int, int>, int> edge_index;
    // Edge 0 is reserved because a surfedge's sign gives its direction, and zero cannot carry a
    // minus sign. Real edges therefore start at 1.
    lumps[LUMP_EDGES].u16(0);
    lumps[LUMP_EDGES].u16(0);
    int num_edges = 1, num_surfedges = 0, num_vertexes = 0;
    for (const build_face& f : st.faces) {
        std::vector<int> verts;
        for (const vec3& v : f.points) {
            // The key uses floats because that is the precision written to the file: points that
            // differ only as doubles become one vertex.
            auto key = std::make_tuple(static_cast<float>(v[0]), static_cast<float>(v[1]), static_cast<float>(v[2]));
            auto it = vertex_index.find(key);
            if (it == vertex_index.end()) {
                // Tested before the new index is handed out, so that indexes still fit the 16-bit
                // fields of the edge lump.
                if (num_vertexes >= max_vertexes) return fail(f.line, "too many vertices (at most 65535)");
                it = vertex_index.emplace(key, num_vertexes++).first;
                lumps[LUMP_VERTEXES].vec(v);
            }
            // Merging can make neighbouring points equal, which would give an edge of no length.
            // Repeats are dropped here, and the loop below drops a last vertex equal to the first:
            // 4, 4, 9, 12, 4 becomes 4, 9, 12.
            if (verts.empty() || verts.back() != it->second) verts.push_back(it->second);
        }
        while (verts.size() > 1 && verts.front() == verts.back()) verts.pop_back();
        if (verts.size() < 3) return fail(f.line, "internal error: a face collapsed to fewer than three vertices");
        lump_writer& w = lumps[LUMP_FACES];
        w.u16(static_cast<uint16_t>(f.plane_num));
        w.i16(f.side);
        // Index of the face's first surfedge. It has to be written before the loop below advances
        // the counter.
        w.i32(num_surfedges);
        w.i16(static_cast<int>(verts.size()));
        w.i16(f.texinfo);
        for (uint8_t style : f.styles) w.u8(style);
        w.i32(f.lightofs);
        for (size_t i = 0; i < verts.size(); ++i) {
            // The modulo joins the last vertex back to the first and closes the polygon.
            int a = verts[i], b = verts[(i + 1) % verts.size()];
            int e;
            // Looks for the edge in the opposite direction first, as a neighbouring face may have
            // stored it. If one face created edge 1 from vertex 5 to 7, a face going from 7 to 5
            // writes -1 and adds no edge. A match in the same direction is reused with a positive
            // sign.
            auto rev = edge_index.find({b, a});
            if (rev != edge_index.end()) {
                e = -rev->second;
            } else {
                auto fwd = edge_index.find({a, b});
                if (fwd != edge_index.end()) {
                    e = fwd->second;
                } else {
                    e = num_edges++;
                    edge_index.emplace(std::make_pair(a, b), e);
                    lumps[LUMP_EDGES].u16(static_cast<uint16_t>(a));
                    lumps[LUMP_EDGES].u16(static_cast<uint16_t>(b));
                }
            }
            lumps[LUMP_SURFEDGES].i32(e);
            if (++num_surfedges > max_surfedges) return fail(f.line, "too many face edges: simplify the map");
        }
    }
    lumps[LUMP_LIGHTING].bytes = st.lighting;

    int num_marksurfaces = 0, num_leafbrushes = 0;
    for (const build_leaf& l : st.leafs) {
        lump_writer& w = lumps[LUMP_LEAFS];
        w.i32(l.contents);
        w.i16(l.cluster);
        w.i16(l.area);
        bounds16(w, l.mins, l.maxs);
        // Checks the totals including this leaf before anything is narrowed, so an oversized leaf
        // fails instead of having its first index or count cut to 16 bits.
        if (num_marksurfaces + l.faces.size() > static_cast<size_t>(max_marksurfaces) ||
            num_leafbrushes + l.brushes.size() > static_cast<size_t>(max_leafbrushes) || l.faces.size() > 65535 ||
            l.brushes.size() > 65535)
            return fail(1, "too many leaf faces or leaf brushes: simplify the map");
        w.u16(static_cast<uint16_t>(num_marksurfaces));
        w.u16(static_cast<uint16_t>(l.faces.size()));
        w.u16(static_cast<uint16_t>(num_leafbrushes));
        w.u16(static_cast<uint16_t>(l.brushes.size()));
        for (int f : l.faces) lumps[LUMP_MARKSURFACES].i16(f);
        for (int b : l.brushes) lumps[LUMP_LEAFBRUSHES].u16(static_cast<uint16_t>(b));
        num_marksurfaces += static_cast<int>(l.faces.size());
        num_leafbrushes += static_cast<int>(l.brushes.size());
    }
    if (num_leafbrushes == 0) lumps[LUMP_LEAFBRUSHES].u16(0); // the reader wants at least one entry

    for (const build_model& m : st.models) {
        lump_writer& w = lumps[LUMP_MODELS];
        w.vec(m.mins);
        w.vec(m.maxs);
        w.vec(vec3());
        w.i32(m.head_node);
        w.i32(m.first_face);
        w.i32(m.num_faces);
    }
    int num_sides = 0;
    for (const build_brush& b : st.brushes) {
        lump_writer& w = lumps[LUMP_BRUSHES];
        // Sides of all brushes share one lump, so each brush stores where its own begin; the
        // running count moves on only after they are written.
        w.i32(num_sides);
        w.i32(static_cast<int32_t>(b.sides.size()));
        w.i32(b.contents);
        for (size_t s = 0; s < b.sides.size(); ++s) {
            lumps[LUMP_BRUSHSIDES].u16(static_cast<uint16_t>(b.sides[s]));
            // A brush without side texinfo writes -1 for each side. Otherwise side_texinfo must
            // run parallel to sides, as both are read with the same index.
            lumps[LUMP_BRUSHSIDES].i16(b.side_texinfo.empty() ? -1 : b.side_texinfo[s]);
        }
        num_sides += static_cast<int>(b.sides.size());
    }
    if (num_sides > max_brushsides) return fail(1, "too many brush sides");

    // Areas: area 0 first, then each area with its portal records.
    std::vector<std::vector<std::pair<int, int>>> records(st.num_areas);
    // Each portal is recorded from both sides: portal 3 between areas 1 and 2 gives area 1 the
    // pair (3, 2) and area 2 the pair (3, 1). Both area numbers must be below num_areas, as they
    // index the vector directly.
    for (const build_area_portal& p : st.area_portals) {
        records[p.areas[0]].emplace_back(p.portal_number, p.areas[1]);
        records[p.areas[1]].emplace_back(p.portal_number, p.areas[0]);
    }
    // Records are written grouped by area, so a count and a first index are enough to find them.
    // With 0, 1 and 1 records, the areas start at 0, 0 and 1.
    int first_record = 0;
    for (int a = 0; a < st.num_areas; ++a) {
        lumps[LUMP_AREAS].i32(static_cast<int32_t>(records[a].size()));
        lumps[LUMP_AREAS].i32(first_record);
        for (auto [portal, other] : records[a]) {
            lumps[LUMP_AREAPORTALS].i32(portal);
            lumps[LUMP_AREAPORTALS].i32(other);
        }
        first_record += static_cast<int>(records[a].size());
    }

    out.clear();
    lump_writer header;
    header.bytes = {'K', 'B', 'S', 'P'};
    header.i32(bsp_version);
    // The data starts after 4 identifying bytes, 4 version bytes and 8 bytes (offset and length)
    // per lump.
    uint32_t offset = 8 + lump_count * 8;
    std::vector<uint8_t> body;
    for (int i = 0; i < lump_count; ++i) {
        uint32_t len = static_cast<uint32_t>(lumps[i].bytes.size());
        // An empty lump gets offset 0 as well as length 0.
        header.u32(len ? offset : 0);
        header.u32(len);
        body.insert(body.end(), lumps[i].bytes.begin(), lumps[i].bytes.end());
        offset += len;
        // Pads to a multiple of four so the next lump starts aligned. The stored length leaves the
        // padding out: a 10-byte lump records 10, but the next starts 12 bytes later.
        while (body.size() % 4) { body.push_back(0); ++offset; }
    }
    out = std::move(header.bytes);
    out.insert(out.end(), body.begin(), body.end());
    return true;
}

} // namespace mapc

namespace {

// Runs the whole compile for both public overloads. On failure bsp_out stays empty, error_out
// holds the message and the report is left as it was.
bool run_compile(std::string_view source, std::string_view name, std::vector<uint8_t>& bsp_out, std::string& error_out,
                 mapc_report* report) {
    using namespace mapc;
    bsp_out.clear();
    error_out.clear();
    compile_state st;
    compile_error err{0, {}};
    // The stages share st and must run in this order, since later ones build on what earlier ones
    // put there. The && chain stops at the first failure, leaving that stage's line and message in
    // err.
    bool ok = parse_description(source, name, st.desc, err) && make_brushes(st, err) && check_moving_brushes(st, err) &&
              build_trees(st, err) && make_portals(st, err) && fill_outside(st, err) && make_areas(st, err) &&
              make_visibility(st, err) && make_faces(st, err) && light_faces(st, err);
    std::vector<uint8_t> bsp;
    if (ok) ok = write_bsp(st, bsp, err);
    if (!ok) {
        error_out = std::string(name) + ":" + std::to_string(err.line) + ": " + err.message;
        return false;
    }
    std::string why;
    // Checks the finished bytes rather than the state they came from, so mistakes made while
    // writing are caught too. The output is handed over only after this passes.
    if (!mapc_validate(bsp, why)) {
        error_out = std::string(name) + ": internal error: the compiled map fails its check: " + why;
        return false;
    }
    if (report) {
        report->brushes = static_cast<int>(st.brushes.size());
        report->planes = static_cast<int>(st.planes.planes.size());
        report->nodes = static_cast<int>(st.nodes.size());
        report->leafs = static_cast<int>(st.leafs.size());
        report->faces = static_cast<int>(st.faces.size());
        report->models = static_cast<int>(st.models.size());
        report->areas = st.num_areas;
        report->area_portals = static_cast<int>(st.area_portals.size());
        report->clusters = st.num_clusters;
        report->lit_faces = st.lit_faces;
        report->lightmap_blocks = st.lightmap_blocks;
        report->visibility_computed = st.visibility_computed;
        // Average number of visible clusters per cluster: 10 pairs over 4 clusters give 2.5.
        // Without computed visibility the result is the cluster count itself, and the test for
        // zero clusters avoids a division by zero.
        report->visible_per_cluster =
            st.visibility_computed && st.num_clusters ? static_cast<double>(st.visible_pairs) / st.num_clusters : st.num_clusters;
    }
    bsp_out = std::move(bsp);
    return true;
}

} // namespace

// The report may be null, in which case no figures are gathered.
bool mapc_compile(std::string_view source, std::string_view source_name, std::vector<uint8_t>& bsp_out,
                  std::string& error_out, mapc_report* report) {
    return run_compile(source, source_name, bsp_out, error_out, report);
}

bool mapc_compile(std::string_view source, std::string_view source_name, std::vector<uint8_t>& bsp_out,
                  std::string& error_out) {
    return run_compile(source, source_name, bsp_out, error_out, nullptr);
}
