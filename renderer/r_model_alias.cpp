// Alias models and sprites: the MD2 ("KMP2") and MD3 ("KMP3") readers,
// which turn both formats into the one mesh form of r_model.h, and the
// sprite ("KMS2") reader. Every count, offset and index of a file is checked
// before use; a failed check is a drop error naming the model.
//
// Index of this file:
//   Reading helpers
//   MD2
//   MD3
//   Sprites
#include <cmath>
#include <cstring>
#include <vector>

#include "core/core.h"
#include "renderer/r_model.h"

// ---------------------------------------------------------------------------
// Reading helpers

namespace {

// The memcpy reads four bytes at any alignment, where a cast pointer would need an aligned
// address. Nothing here knows the length of the data: the caller must already have shown, through
// inside() or a test of the header length, that offset + 4 stays within it. The bytes are taken in
// the machine's own order.
int32_t read_i32(const uint8_t* data, size_t offset) {
    int32_t v;
    memcpy(&v, data + offset, 4);
    return v;
}
int16_t read_i16(const uint8_t* data, size_t offset) {
    int16_t v;
    memcpy(&v, data + offset, 2);
    return v;
}
float read_f32(const uint8_t* data, size_t offset) {
    float v;
    memcpy(&v, data + offset, 4);
    return v;
}

// Whether count records of `size` bytes from `offset` lie inside `length`
// bytes (64-bit arithmetic, so no product or sum wraps).
bool inside(int64_t offset, int64_t count, int64_t size, size_t length) {
    // The signs are tested first, since a negative count could otherwise pull the sum back below
    // the length. Ending exactly at the end passes: 10 records of 12 bytes from offset 80 reach
    // 200, which fits a file of 200 bytes but not one of 199.
    return offset >= 0 && count >= 0 && size >= 0 && offset + count * size <= int64_t(length);
}

// A name field of `size` bytes as a terminated string.
void copy_name(char* out, size_t out_size, const uint8_t* field, size_t size) {
    // Copying stops at a zero byte, at the end of the field or one short of the output, so a field
    // that fills all its bytes without a terminator is handled too. For such a field of 64 bytes
    // to arrive whole, the output needs 65. out_size must be at least 1, for the closing zero.
    size_t n = 0;
    while (n < size && n + 1 < out_size && field[n]) n++;
    memcpy(out, field, n);
    out[n] = 0;
}

// Hands out pieces of one zone block, each 8-byte aligned; the model owns
// the block from the start, so a later drop error frees it with the model.
struct block_carver {
    uint8_t* base = nullptr;
    size_t used = 0;
    size_t size = 0;
    // Rounds up to a multiple of 8: 13 becomes 20 & ~7 = 16, and 16 becomes 23 & ~7 = 16. The
    // total given to begin must be summed from sizes rounded the same way, or the last pieces
    // would run past the block.
    static size_t round(size_t n) { return (n + 7) & ~size_t(7); }
    // Call this once, before the first take. The zero fill is relied on: fields and slots a reader
    // leaves unset then read as 0 or null.
    void begin(gl_model* model, size_t total) {
        size = total;
        base = static_cast<uint8_t*>(Z_TagMalloc(total, TAG_R_MODELS));
        memset(base, 0, total);
        model->extradata = base;
        model->extradatasize = int(total);
    }
    // The fill level is not compared with size, so a reader must take no more than it summed for
    // begin. No constructor runs either: T has to be a plain type for which zero bytes are a
    // usable start.
    template <typename T>
    T* take(size_t count) {
        T* p = reinterpret_cast<T*>(base + used);
        used += round(count * sizeof(T));
        return p;
    }
};

// Both bounds must be final and in model units by now; the MD3 reader has to convert its raw
// bounds before it calls this.
void finish_frame_radius(alias_frame& f) { f.radius = RadiusFromBounds(f.mins, f.maxs); }

}  // namespace

// ---------------------------------------------------------------------------
// MD2

namespace {

constexpr int MD2_HEADER = 68;
constexpr int MD2_VERSION = 8;
constexpr int MD2_SKIN_NAME = 64;
constexpr int MD2_FRAME_HEADER = 40;  // scale, translate, name

// Copied straight from the start of the file, so the order and width of the fields are the file
// layout: 17 fields of 4 bytes make the 68 of MD2_HEADER. The assertion below stops the build if a
// field is added or padding creeps in.
struct md2_header {
    int32_t ident, version, skinwidth, skinheight, framesize, num_skins, num_xyz, num_st, num_tris, num_glcmds,
        num_frames, ofs_skins, ofs_st, ofs_tris, ofs_frames, ofs_glcmds, ofs_end;
};
static_assert(sizeof(md2_header) == MD2_HEADER);

}  // namespace

// Works in steps: check the header, resolve the corners of all triangles, merge equal corners into
// vertices, then size and fill one block. The merge is needed because an MD2 corner has separate
// indices for position and texture coordinate, while alias_mesh has one index for both. The checks
// all come before carve.begin, so none of them can leave a half-filled model.
void Mod_LoadAliasMD2Model(gl_model* model, const uint8_t* data, size_t length) {
    const char* name = model->name;
    constexpr const char* F = "Mod_LoadAliasMD2Model";
    if (length < MD2_HEADER) Mod_Refuse("%s: %s has length < header length\n", F, name);
    md2_header h;
    memcpy(&h, data, sizeof h);
    if (h.version != MD2_VERSION)
        Mod_Refuse("%s: %s has wrong version number (%d should be %d)\n", F, name, h.version,
                  MD2_VERSION);
    if (h.skinwidth < 1 || h.skinheight < 1)
        Mod_Refuse("%s: %s has bad skin dimensions: %d x %d\n", F, name, h.skinwidth, h.skinheight);
    // Counts are bounded before the offsets are looked at, because later lines multiply them in
    // plain int: 4 * num_xyz for the frame size, 3 * num_tris for the corners. The lower bounds
    // guarantee a first frame and at least one vertex.
    if (h.num_frames < 1) Mod_Refuse("%s: %s bad number of frames: %d\n", F, name, h.num_frames);
    if (h.num_frames > MD2_MAX_FRAMES)
        Mod_Refuse("%s: %s has too many frames: %d > %d\n", F, name, h.num_frames, MD2_MAX_FRAMES);
    if (h.num_tris < 1) Mod_Refuse("%s: %s bad number of triangles: %d\n", F, name, h.num_tris);
    if (h.num_tris > MD2_MAX_TRIANGLES)
        Mod_Refuse("%s: %s has too many triangles: %d > %d\n", F, name, h.num_tris, MD2_MAX_TRIANGLES);
    if (h.num_xyz < 1) Mod_Refuse("%s: %s has bad number of vertices: %d\n", F, name, h.num_xyz);
    if (h.num_xyz > MD2_MAX_VERTS)
        Mod_Refuse("%s: %s has too many vertices: %d > %d\n", F, name, h.num_xyz, MD2_MAX_VERTS);
    if (h.num_skins < 0 || h.num_skins > MD2_MAX_SKINS)
        Mod_Refuse("%s: %s has too many skins: %d > %d\n", F, name, h.num_skins, MD2_MAX_SKINS);
    if (h.ofs_tris <= 0 || !inside(h.ofs_tris, h.num_tris, 12, length))
        Mod_Refuse("%s: %s has bad triangles offset\n", F, name);
    // An offset of -1 stands for no skin list; num_skins is then ignored and counts as 0 further
    // down. Other offsets must be positive and leave room for num_skins names of 64 bytes.
    if (!(h.ofs_skins == -1 || (h.ofs_skins >= 1 && inside(h.ofs_skins, h.num_skins, MD2_SKIN_NAME, length))))
        Mod_Refuse("%s: %s has bad skins offset\n", F, name);
    // A frame must hold its header and every vertex, or the vertices of the
    // last frames would be read past it.
    if (h.framesize < MD2_FRAME_HEADER + 4 * h.num_xyz)
        Mod_Refuse("%s: %s has bad frame size: %d\n", F, name, h.framesize);
    // framesize is the stride from frame to frame and may exceed what a frame holds. With 100
    // vertices it must be at least 40 + 400 = 440; extra bytes are stepped over.
    if (h.ofs_frames < 1 || !inside(h.ofs_frames, h.num_frames, h.framesize, length))
        Mod_Refuse("%s: %s has bad frame offset\n", F, name);
    // The texture coordinates the triangles index.
    if (h.num_st < 1 || h.ofs_st < 1 || !inside(h.ofs_st, h.num_st, 4, length))
        Mod_Refuse("%s: %s has bad texture coordinates offset\n", F, name);

    // Every corner's indices, checked before any is followed.
    const int corners = 3 * h.num_tris;
    const size_t n_corners = static_cast<size_t>(corners);
    // Parallel arrays indexed by corner number, 3 * triangle + corner, so corner 2 of triangle 4
    // is entry 14. The mesh indexes are later written in the same numbering, which keeps the order
    // of the triangles and their winding.
    std::vector<int> corner_vertex(n_corners), corner_s(n_corners), corner_t(n_corners);
    for (int i = 0; i < h.num_tris; i++) {
        // A triangle record is three 16-bit vertex indices followed by three 16-bit texture
        // coordinate indices, hence 12 bytes and the + 6 below. A stored index above 32767 reads
        // as negative and is refused by the test against 0.
        size_t tri = size_t(h.ofs_tris) + 12 * size_t(i);
        for (int k = 0; k < 3; k++) {
            int v = read_i16(data, tri + 2 * size_t(k));
            int st = read_i16(data, tri + 6 + 2 * size_t(k));
            if (v < 0 || v >= h.num_xyz)
                Mod_Refuse("%s: %s has bad vertex index %d in triangle %d\n", F, name, v, i);
            if (st < 0 || st >= h.num_st)
                Mod_Refuse("%s: %s has bad texture coordinate index %d in triangle %d\n", F, name, st,
                          i);
            int c = 3 * i + k;
            corner_vertex[size_t(c)] = v;
            corner_s[size_t(c)] = read_i16(data, size_t(h.ofs_st) + 4 * size_t(st));
            corner_t[size_t(c)] = read_i16(data, size_t(h.ofs_st) + 4 * size_t(st) + 2);
        }
    }

    // One mesh vertex per distinct (vertex, s, t): a hash keyed on all three,
    // since comparing every corner with every other is quadratic.
    std::vector<int> corner_new(n_corners);
    std::vector<int> source_of;  // new vertex -> corner that made it
    // The table gets the smallest power of two that is at least twice the corner count: 2
    // triangles have 6 corners and get 16 slots. The power of two lets a mask pick the slot, and
    // since at least half the slots stay empty, the probing loop below is sure to end.
    size_t slots = 1;
    while (slots < size_t(corners) * 2) slots <<= 1;
    std::vector<int> table(slots, -1);
    for (int c = 0; c < corners; c++) {
        // The masks keep the 16 bits read_i16 delivered, so a negative coordinate hashes by its
        // bit pattern, and the unsigned products may wrap. The key picks just the starting slot;
        // equality is decided by the comparison below, so a poor spread costs time, not
        // correctness.
        uint32_t key = uint32_t(corner_vertex[size_t(c)]) * 2654435761u ^ uint32_t(corner_s[size_t(c)] & 0xffff) * 40503u ^
                       uint32_t(corner_t[size_t(c)] & 0xffff) * 9973u;
        size_t slot = key & (slots - 1);
        while (true) {
            int n = table[slot];
            // An empty slot means no earlier corner had this combination, so the corner founds a
            // new vertex. Numbers follow first appearance: corners (5, 0, 0), (5, 0, 0) and (5,
            // 16, 0) become vertices 0, 0 and 1.
            if (n < 0) {
                n = int(source_of.size());
                source_of.push_back(c);
                table[slot] = n;
                corner_new[size_t(c)] = n;
                break;
            }
            // The slot holds a vertex number, and source_of leads back to the corner whose values
            // stand for it. If they differ, two combinations share the slot and the search moves
            // to the next one, wrapping at the end of the table.
            int s = source_of[size_t(n)];
            if (corner_vertex[size_t(s)] == corner_vertex[size_t(c)] && corner_s[size_t(s)] == corner_s[size_t(c)] &&
                corner_t[size_t(s)] == corner_t[size_t(c)]) {
                corner_new[size_t(c)] = n;
                break;
            }
            slot = (slot + 1) & (slots - 1);
        }
    }
    const int num_verts = int(source_of.size());
    Com_DPrint("%s: remapped %i verts to %i (%i tris)\n", name, h.num_xyz, num_verts, h.num_tris);

    const int num_skins = h.ofs_skins == -1 ? 0 : h.num_skins;
    block_carver carve;
    // These terms mirror the takes below, with the same types and counts; a piece added to one
    // list has to be added to the other. The skin array gets at least one slot, so mesh.skins
    // points at a null entry inside the block when the model has no skins.
    size_t total = block_carver::round(sizeof(alias_model)) +
                   block_carver::round(sizeof(alias_frame) * size_t(h.num_frames)) +
                   block_carver::round(sizeof(alias_mesh)) +
                   block_carver::round(sizeof(alias_vertex) * size_t(h.num_frames) * size_t(num_verts)) +
                   block_carver::round(sizeof(alias_st) * size_t(num_verts)) +
                   block_carver::round(sizeof(int32_t) * size_t(corners)) +
                   block_carver::round(sizeof(gl_image*) * size_t(num_skins > 0 ? num_skins : 1));
    carve.begin(model, total);
    alias_model* out = carve.take<alias_model>(1);
    out->num_frames = h.num_frames;
    out->frames = carve.take<alias_frame>(size_t(h.num_frames));
    out->num_meshes = 1;
    out->meshes = carve.take<alias_mesh>(1);
    alias_mesh& mesh = out->meshes[0];
    mesh.num_verts = num_verts;
    mesh.verts = carve.take<alias_vertex>(size_t(h.num_frames) * size_t(num_verts));
    mesh.st = carve.take<alias_st>(size_t(num_verts));
    mesh.num_tris = h.num_tris;
    mesh.indexes = carve.take<int32_t>(size_t(corners));
    mesh.skins = carve.take<gl_image*>(size_t(num_skins > 0 ? num_skins : 1));

    for (int c = 0; c < corners; c++) mesh.indexes[c] = corner_new[size_t(c)];
    for (int n = 0; n < num_verts; n++) {
        int c = source_of[size_t(n)];
        // Texel numbers become fractions of the skin, measured at the texel centre: s = 31 on a
        // skin 64 wide gives 31.5 / 64 = 0.4921875. The header check on the skin size rules out a
        // division by zero.
        mesh.st[n].s = (float(corner_s[size_t(c)]) + 0.5f) / float(h.skinwidth);
        mesh.st[n].t = (float(corner_t[size_t(c)]) + 0.5f) / float(h.skinheight);
    }
    for (int f = 0; f < h.num_frames; f++) {
        size_t frame = size_t(h.ofs_frames) + size_t(f) * size_t(h.framesize);
        alias_frame& af = out->frames[f];
        for (int j = 0; j < 3; j++) {
            af.scale[j] = read_f32(data, frame + 4 * size_t(j));
            af.translate[j] = read_f32(data, frame + 12 + 4 * size_t(j));
            // The box comes from the frame's scale rather than its vertices: a stored coordinate
            // is a byte, so 0 and 255 are its extremes. Scale 0.5 and translate -64 give -64 to
            // 63.5.
            af.mins[j] = af.translate[j];
            af.maxs[j] = af.translate[j] + 255 * af.scale[j];
        }
        finish_frame_radius(af);
        for (int n = 0; n < num_verts; n++) {
            // Two steps lead from a new vertex to its data: source_of names a corner,
            // corner_vertex the vertex in the file. A file vertex used with several texture
            // coordinates is therefore copied several times. mesh.verts holds whole frames end to
            // end, so with 100 vertices frame 2 begins at entry 200.
            const uint8_t* src = data + frame + MD2_FRAME_HEADER + 4 * size_t(corner_vertex[size_t(source_of[size_t(n)])]);
            alias_vertex& v = mesh.verts[size_t(f) * size_t(num_verts) + size_t(n)];
            v.xyz[0] = src[0];
            v.xyz[1] = src[1];
            v.xyz[2] = src[2];
            // Shells push vertices along the normal: an index past the table
            // would read outside it.
            v.normal = src[3] < NUM_VERTEX_NORMALS ? src[3] : 0;
        }
    }
    mesh.num_skins = num_skins;
    for (int s = 0; s < num_skins; s++) {
        char skin[MD2_SKIN_NAME + 1];
        copy_name(skin, sizeof skin, data + size_t(h.ofs_skins) + size_t(s) * MD2_SKIN_NAME, MD2_SKIN_NAME);
        // An empty name becomes a null entry without asking the backend; otherwise the backend's
        // answer is stored as it comes.
        mesh.skins[s] = skin[0] ? mod_backend.find_image(skin, it_skin) : nullptr;
    }
    model->alias = out;
    model->type = mod_alias;
}

// ---------------------------------------------------------------------------
// MD3

namespace {

constexpr int MD3_HEADER = 108;
constexpr int MD3_VERSION = 15;
constexpr int MD3_FRAME = 56;
constexpr int MD3_MESH_HEADER = 108;
constexpr int MD3_SKIN = 68;
constexpr int MD3_VERTEX = 8;

// Carries the checked header values from the first pass over the meshes to the second, so that
// sizing and copying use the same counts. start is the mesh's place in the file, and the ofs_
// values count from there.
struct md3_mesh_info {
    size_t start;
    int32_t num_skins, num_verts, num_tris, ofs_tris, ofs_skins, ofs_st, ofs_verts;
};

}  // namespace

// Goes over the meshes twice: the first pass checks them and sums the block size, the second
// copies. An MD3 corner has one index for position and texture coordinate, so nothing needs
// merging as in the MD2 reader.
void Mod_LoadAliasMD3Model(gl_model* model, const uint8_t* data, size_t length) {
    const char* name = model->name;
    constexpr const char* F = "Mod_LoadAliasMD3Model";
    if (length < MD3_HEADER) Mod_Refuse("%s: %s has length < header length\n", F, name);
    int32_t version = read_i32(data, 4);
    if (version != MD3_VERSION)
        Mod_Refuse("%s: %s has wrong version number (%d should be %d)\n", F, name, version, MD3_VERSION);
    int32_t num_frames = read_i32(data, 76), num_meshes = read_i32(data, 84);
    int32_t ofs_frames = read_i32(data, 92), ofs_meshes = read_i32(data, 100);
    if (num_frames < 1) Mod_Refuse("%s: %s has bad number of frames: %d\n", F, name, num_frames);
    if (num_frames > MD3_MAX_FRAMES)
        Mod_Refuse("%s: %s has too many frames: %d > %d\n", F, name, num_frames, MD3_MAX_FRAMES);
    if (num_meshes < 1) Mod_Refuse("%s: %s has bad number of meshes: %d\n", F, name, num_meshes);
    if (num_meshes > MD3_MAX_MESHES)
        Mod_Refuse("%s: %s has too many meshes: %d > %d\n", F, name, num_meshes, MD3_MAX_MESHES);
    if (ofs_frames < 1 || !inside(ofs_frames, num_frames, MD3_FRAME, length))
        Mod_Refuse("%s: %s has bad frame offset\n", F, name);

    // The mesh headers, each checked, and the size of everything.
    md3_mesh_info meshes[MD3_MAX_MESHES];
    // Kept in 64 bits so that adding ofs_end mesh after mesh cannot wrap. The inside test at the
    // top of the loop covers ofs_meshes for the first mesh and the running sum for later ones,
    // negative values included.
    int64_t start = ofs_meshes;
    size_t total = block_carver::round(sizeof(alias_model)) +
                   block_carver::round(sizeof(alias_frame) * size_t(num_frames)) +
                   block_carver::round(sizeof(alias_mesh) * size_t(num_meshes));
    for (int i = 0; i < num_meshes; i++) {
        if (!inside(start, 1, MD3_MESH_HEADER, length))
            Mod_Refuse("%s: %s has bad offset for mesh %d\n", F, name, i);
        size_t at = size_t(start);
        md3_mesh_info& m = meshes[i];
        m.start = at;
        if (memcmp(data + at, "KMP3", 4)) {
            char mesh_name[65], ident[5];
            // Neither field has to be terminated in the file, so both are copied before they are
            // printed.
            copy_name(mesh_name, sizeof mesh_name, data + at + 4, 64);
            copy_name(ident, sizeof ident, data + at, 4);
            Mod_Refuse("%s: %s has wrong id for mesh %s (%s should be %s)\n", F, name, mesh_name, ident,
                      "KMP3");
        }
        m.num_skins = read_i32(data, at + 76);
        m.num_verts = read_i32(data, at + 80);
        m.num_tris = read_i32(data, at + 84);
        m.ofs_tris = read_i32(data, at + 88);
        m.ofs_skins = read_i32(data, at + 92);
        m.ofs_st = read_i32(data, at + 96);
        m.ofs_verts = read_i32(data, at + 100);
        int32_t ofs_end = read_i32(data, at + 104);
        if (m.num_skins < 1) Mod_Refuse("%s: %s has no skins for mesh %d\n", F, name, i);
        if (m.num_skins > MD3_MAX_SKINS)
            Mod_Refuse("%s: %s has too many skins (%d > %d) for mesh %d\n", F, name, m.num_skins,
                      MD3_MAX_SKINS, i);
        if (m.num_tris < 1) Mod_Refuse("%s: %s has no elements for mesh %d\n", F, name, i);
        if (m.num_tris > MD3_MAX_TRIANGLES)
            Mod_Refuse("%s: %s has too many triangles (%d > %d) for mesh %d\n", F, name, m.num_tris,
                      MD3_MAX_TRIANGLES, i);
        if (m.num_verts < 1) Mod_Refuse("%s: %s has no vertices for mesh %d\n", F, name, i);
        if (m.num_verts > MD3_MAX_VERTS)
            Mod_Refuse("%s: %s has too many vertices (%d > %d) for mesh %d\n", F, name, m.num_verts,
                      MD3_MAX_VERTS, i);
        // Here and below the offset is also tested alone: added to start, a negative one could
        // still land inside the file, ahead of this mesh. The vertex test counts num_frames *
        // num_verts records, since the frames of a mesh lie end to end.
        if (!inside(start + m.ofs_skins, m.num_skins, MD3_SKIN, length) || m.ofs_skins < 0)
            Mod_Refuse("%s: %s has bad skin offset for mesh %d\n", F, name, i);
        if (!inside(start + m.ofs_tris, m.num_tris, 12, length) || m.ofs_tris < 0)
            Mod_Refuse("%s: %s has bad indices offset for mesh %d\n", F, name, i);
        if (!inside(start + m.ofs_st, m.num_verts, 8, length) || m.ofs_st < 0)
            Mod_Refuse("%s: %s has bad tcoords offset for mesh %d\n", F, name, i);
        if (!inside(start + m.ofs_verts, int64_t(num_frames) * m.num_verts, MD3_VERTEX, length) || m.ofs_verts < 0)
            Mod_Refuse("%s: %s has bad vertices offset for mesh %d\n", F, name, i);
        // Every index must name a vertex of its mesh: the drawing code
        // follows them into the vertex arrays.
        for (int t = 0; t < 3 * m.num_tris; t++) {
            int32_t index = read_i32(data, at + size_t(m.ofs_tris) + 4 * size_t(t));
            if (index < 0 || index >= m.num_verts)
                Mod_Refuse("%s: %s has bad index %d in mesh %d\n", F, name, index, i);
        }
        // Must match what the second pass takes for this mesh, piece by piece. Three triangles,
        // for example, need 36 bytes of indexes, which round to 40.
        total += block_carver::round(sizeof(gl_image*) * size_t(m.num_skins)) +
                 block_carver::round(sizeof(int32_t) * 3 * size_t(m.num_tris)) +
                 block_carver::round(sizeof(alias_st) * size_t(m.num_verts)) +
                 block_carver::round(sizeof(alias_vertex) * size_t(num_frames) * size_t(m.num_verts));
        start += ofs_end;
    }

    block_carver carve;
    carve.begin(model, total);
    alias_model* out = carve.take<alias_model>(1);
    out->num_frames = num_frames;
    out->frames = carve.take<alias_frame>(size_t(num_frames));
    out->num_meshes = num_meshes;
    out->meshes = carve.take<alias_mesh>(size_t(num_meshes));
    for (int f = 0; f < num_frames; f++) {
        alias_frame& af = out->frames[f];
        size_t at = size_t(ofs_frames) + size_t(f) * MD3_FRAME;
        for (int j = 0; j < 3; j++) {
            // MD3 positions are stored in 64ths of a unit, so the scale is the same for all
            // frames. The starting bounds lie outside the 16-bit range of -32768 to 32767, so the
            // first vertex replaces them; the checks above guarantee there is one.
            af.scale[j] = 1.0f / 64;
            af.translate[j] = read_f32(data, at + 24 + 4 * size_t(j));
            af.mins[j] = 99999;
            af.maxs[j] = -99999;
        }
    }
    for (int i = 0; i < num_meshes; i++) {
        const md3_mesh_info& m = meshes[i];
        alias_mesh& mesh = out->meshes[i];
        mesh.num_skins = m.num_skins;
        mesh.skins = carve.take<gl_image*>(size_t(m.num_skins));
        for (int s = 0; s < m.num_skins; s++) {
            char skin[65];
            copy_name(skin, sizeof skin, data + m.start + size_t(m.ofs_skins) + size_t(s) * MD3_SKIN, 64);
            mesh.skins[s] = skin[0] ? mod_backend.find_image(skin, it_skin) : nullptr;
        }
        mesh.num_tris = m.num_tris;
        mesh.indexes = carve.take<int32_t>(3 * size_t(m.num_tris));
        memcpy(mesh.indexes, data + m.start + size_t(m.ofs_tris), 12 * size_t(m.num_tris));
        mesh.num_verts = m.num_verts;
        mesh.st = carve.take<alias_st>(size_t(m.num_verts));
        // The file holds s and t as floats that are already fractions of the skin, so the MD2
        // reader's conversion is not needed. Copying 8 bytes per vertex relies on alias_st being
        // just these two floats.
        memcpy(mesh.st, data + m.start + size_t(m.ofs_st), 8 * size_t(m.num_verts));
        mesh.verts = carve.take<alias_vertex>(size_t(num_frames) * size_t(m.num_verts));
        for (int f = 0; f < num_frames; f++) {
            alias_frame& af = out->frames[f];
            for (int v = 0; v < m.num_verts; v++) {
                size_t at = m.start + size_t(m.ofs_verts) + (size_t(f) * size_t(m.num_verts) + size_t(v)) * MD3_VERTEX;
                alias_vertex& av = mesh.verts[size_t(f) * size_t(m.num_verts) + size_t(v)];
                for (int j = 0; j < 3; j++) {
                    av.xyz[j] = read_i16(data, at + 2 * size_t(j));
                    // Bounds are gathered in raw units over all meshes, because a frame is shared
                    // by them; they cannot be converted before the last mesh is done.
                    float p = av.xyz[j];
                    if (p < af.mins[j]) af.mins[j] = p;
                    if (p > af.maxs[j]) af.maxs[j] = p;
                }
                // The normal is two angles with 255 as a full circle: the first byte is the tilt
                // from the z axis, the second the turn around it. Bytes 0 and 0 give the direction
                // (0, 0, 1). DirToByte turns the direction into a normal index, the form MD2 files
                // store directly.
                double a = data[at + 6] * 2 * M_PI / 255, b = data[at + 7] * 2 * M_PI / 255;
                float dir[3] = {float(cos(b) * sin(a)), float(sin(b) * sin(a)), float(cos(a))};
                av.normal = uint8_t(DirToByte(dir));
            }
        }
    }
    for (int f = 0; f < num_frames; f++) {
        alias_frame& af = out->frames[f];
        for (int j = 0; j < 3; j++) {
            // The bounds get the conversion the vertices get from scale and translate: raw 640
            // with translate 8 becomes 640 / 64 + 8 = 18.
            af.mins[j] = af.mins[j] / 64 + af.translate[j];
            af.maxs[j] = af.maxs[j] / 64 + af.translate[j];
        }
        finish_frame_radius(af);
    }
    model->alias = out;
    model->type = mod_alias;
}

// ---------------------------------------------------------------------------
// Sprites

namespace {
constexpr int SP2_HEADER = 12;
constexpr int SP2_FRAME = 80;
constexpr int SP2_VERSION = 2;
}  // namespace

// More lenient than the alias readers: once the opening checks pass, a short file loses frames, a
// bad size is raised and an unfound image is replaced, each with a message instead of a refusal.
void Mod_LoadSpriteModel(gl_model* model, const uint8_t* data, size_t length) {
    const char* name = model->name;
    constexpr const char* F = "Mod_LoadSpriteModel";
    // Header and one whole frame, 12 + 80 = 92 bytes, are the least accepted. The subtraction in
    // the frame count below depends on this, as length is unsigned and would wrap for a shorter
    // file.
    if (length < SP2_HEADER + SP2_FRAME) Mod_Refuse("%s: %s has length < header length\n", F, name);
    int32_t version = read_i32(data, 4), numframes = read_i32(data, 8);
    if (version != SP2_VERSION)
        Mod_Refuse("%s: %s has wrong version number (%d should be %d)\n", F, name, version, SP2_VERSION);
    if (numframes < 1) Mod_Refuse("%s: %s has bad number of frames: %d\n", F, name, numframes);
    if (numframes > SP2_MAX_FRAMES)
        Mod_Refuse("%s: %s has too many frames: %d > %d\n", F, name, numframes, SP2_MAX_FRAMES);
    int64_t needed = int64_t(numframes) * SP2_FRAME + SP2_HEADER;
    if (needed > int64_t(length)) {
        Com_Print("%s: WARNING: %s frames exeeds the filelenght with %d\n", F, name, int(needed - int64_t(length)));
        // Keeps the frames that are wholly present. A file of 300 bytes claiming 5 frames would
        // need 412; (300 - 92) / 80 + 1 gives 3, which end at byte 252.
        numframes = int((length - (SP2_HEADER + SP2_FRAME)) / SP2_FRAME + 1);
    }
    block_carver carve;
    carve.begin(model, block_carver::round(sizeof(sprite_model)) +
                           block_carver::round(sizeof(sprite_frame) * size_t(numframes)));
    sprite_model* out = carve.take<sprite_model>(1);
    out->numframes = numframes;
    out->frames = carve.take<sprite_frame>(size_t(numframes));
    for (int i = 0; i < numframes; i++) {
        size_t at = SP2_HEADER + size_t(i) * SP2_FRAME;
        sprite_frame& f = out->frames[i];
        f.width = read_i32(data, at);
        f.height = read_i32(data, at + 4);
        f.origin_x = read_i32(data, at + 8);
        f.origin_y = read_i32(data, at + 12);
        if (f.width < 1 || f.height < 1) {
            Com_DPrint("%s: %s has bad image dimensions for frame #%d: %d x %d\n", F, name, i, f.width, f.height);
            if (f.width < 1) f.width = 1;
            if (f.height < 1) f.height = 1;
        }
        char image[65];
        copy_name(image, sizeof image, data + at + 16, 64);
        f.image = image[0] ? mod_backend.find_image(image, it_sprite) : nullptr;
        // An unnamed image and one the backend could not supply both end up here and get the
        // missing_wall image.
        if (!f.image) {
            Com_DPrint("%s: %s: Couldn't find image '%s' for frame #%d\n", F, name, image, i);
            f.image = mod_backend.missing_wall();
        }
    }
    model->sprite = out;
    model->type = mod_sprite;
}
