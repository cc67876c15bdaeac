// Models: the player models with their skins, icons and visible weapons, the
// view weapons, items, effect models the client registers, one MD3 model and
// one sprite. Meshes are built from boxes and spheres, animated per frame.
#include "mkbasekv.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace {

// Builds models from boxes and spheres, computes the vertex positions of each animation frame and
// adds the encoded models with their skins to the output set. Mesh_AddBox and Mesh_AddSphere fix
// the triangles and texture coordinates and reserve vertex numbers, without positions. Box_Corners
// and Sphere_Points must then append positions for each frame in the same order as the parts were
// added, or triangles join the wrong points. The MD2 and MD3 encoders take the finished mesh,
// derive normals with Frame_Normals and reverse the winding. Models_Generate runs the whole list.
constexpr double PI = 3.14159265358979323846;

struct vec3 {
    float x, y, z;
};
vec3 operator+(vec3 a, vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
vec3 operator-(vec3 a, vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
vec3 operator*(vec3 a, float s) { return {a.x * s, a.y * s, a.z * s}; }
// For a triangle listed counter-clockwise from outside, the cross product of its edges, taken in
// order, points outwards; Frame_Normals relies on this.
vec3 Cross(vec3 a, vec3 b) { return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x}; }

struct mesh_tri {
    int v[3];   // vertex indices, counter-clockwise seen from outside
    int st[3];  // texture coordinate indices
};

// Each entry of frames must hold exactly num_verts positions. MD2_Encode also needs one frame name
// per frame, while MD3_Encode does not read the names.
struct kv_mesh {
    int skin_width = 0, skin_height = 0;
    std::vector<std::string> skins;
    std::vector<std::array<int16_t, 2>> st;  // texels
    std::vector<mesh_tri> tris;
    int num_verts = 0;
    std::vector<std::string> frame_names;
    std::vector<std::vector<vec3>> frames;  // [frame][vertex]
};

// ---- building blocks ----

struct skin_rect {
    // The size counts texels, so the last column is x + w - 1 and the last row y + h - 1.
    int x, y, w, h;
};

// A box part: 8 corners, every face mapped onto the whole skin rectangle.
// Returns the first vertex index; the corners are added to the frames later.
int Mesh_AddBox(kv_mesh& m, skin_rect r) {
    // Indices continue after the parts already in the mesh, which lets several boxes share one
    // vertex list.
    int base = m.num_verts;
    m.num_verts += 8;
    int st0 = int(m.st.size());
    // Four coordinates serve all six faces. The rectangle {64, 96, 64, 32} gives columns 64 and
    // 127 and rows 96 and 127.
    m.st.push_back({int16_t(r.x), int16_t(r.y)});
    m.st.push_back({int16_t(r.x + r.w - 1), int16_t(r.y)});
    m.st.push_back({int16_t(r.x + r.w - 1), int16_t(r.y + r.h - 1)});
    m.st.push_back({int16_t(r.x), int16_t(r.y + r.h - 1)});
    // Corner i: x from bit 0, y from bit 1, z from bit 2. Each face lists the
    // corners that take the skin's top-left, top-right, bottom-right and
    // bottom-left texel, in that order as seen from outside (so clockwise;
    // side faces have +z up), which makes the two triangles below
    // counter-clockwise seen from outside. Listed the other way round, the
    // boxes came out inside out: culled from outside, normals pointing
    // inwards and the skin mirrored.
    static constexpr int faces[6][4] = {
        {4, 5, 1, 0}, {7, 6, 2, 3}, {6, 4, 0, 2}, {5, 7, 3, 1}, {4, 6, 7, 5}, {2, 0, 1, 3},
    };
    // The face {4, 5, 1, 0} becomes the triangles 4, 0, 1 and 4, 1, 5, whose cross products point
    // to -y, out of the box. Vertex and texture indices are picked in the same order so that each
    // corner keeps its texel.
    for (const auto& f : faces) {
        m.tris.push_back({{base + f[0], base + f[3], base + f[2]}, {st0 + 0, st0 + 3, st0 + 2}});
        m.tris.push_back({{base + f[0], base + f[2], base + f[1]}, {st0 + 0, st0 + 2, st0 + 1}});
    }
    return base;
}

// Corners of a box of half sizes h around centre c, turned by pitch (about y,
// through pivot) and then yaw (about z, through the origin).
void Box_Corners(std::vector<vec3>& out, vec3 centre, vec3 half, vec3 pivot, float pitch, float yaw) {
    float cp = std::cos(pitch), sp = std::sin(pitch), cy = std::cos(yaw), sy = std::sin(yaw);
    // The bit order must match the corner numbering in Mesh_AddBox.
    for (int i = 0; i < 8; i++) {
        vec3 p{centre.x + ((i & 1) ? half.x : -half.x), centre.y + ((i & 2) ? half.y : -half.y),
               centre.z + ((i & 4) ? half.z : -half.z)};
        vec3 d = p - pivot;
        // A positive pitch tips +x downwards and leans an upright part towards +x; a negative one
        // raises the front or leans the part backwards.
        vec3 q{d.x * cp + d.z * sp, d.y, -d.x * sp + d.z * cp};
        q = q + pivot;
        out.push_back({q.x * cy - q.y * sy, q.x * sy + q.y * cy, q.z});
    }
}

// A UV sphere of rings x segments; vertices are produced by Sphere_Points.
int Mesh_AddSphere(kv_mesh& m, int rings, int segments, skin_rect r) {
    // Each ring has one vertex more than it has segments. The last lies on the first, but takes
    // the right edge of the skin where the first takes the left. Six rings of ten segments reserve
    // 7 * 11 = 77 vertices.
    int base = m.num_verts;
    m.num_verts += (rings + 1) * (segments + 1);
    int st0 = int(m.st.size());
    // Texture coordinates are added in vertex order, one per vertex, so the same local index works
    // for both lists.
    for (int i = 0; i <= rings; i++)
        for (int j = 0; j <= segments; j++)
            m.st.push_back({int16_t(r.x + j * (r.w - 1) / segments), int16_t(r.y + i * (r.h - 1) / rings)});
    auto at = [&](int i, int j) { return i * (segments + 1) + j; };
    for (int i = 0; i < rings; i++)
        for (int j = 0; j < segments; j++) {
            // The corners a and b lie on the upper ring, d and c below them. At the top a and b
            // coincide, at the bottom c and d do, so the triangle that would have no area is left
            // out there. Six rings of ten segments give 100 triangles.
            int a = at(i, j), b = at(i, j + 1), c = at(i + 1, j + 1), d = at(i + 1, j);
            if (i != 0) m.tris.push_back({{base + a, base + d, base + b}, {st0 + a, st0 + d, st0 + b}});
            if (i != rings - 1) m.tris.push_back({{base + b, base + d, base + c}, {st0 + b, st0 + d, st0 + c}});
        }
    return base;
}

// Rings and segments must equal those given to Mesh_AddSphere, since the point order here is the
// vertex numbering there.
void Sphere_Points(std::vector<vec3>& out, int rings, int segments, vec3 centre, vec3 radius) {
    for (int i = 0; i <= rings; i++) {
        double theta = PI * i / rings;  // 0 at the top
        for (int j = 0; j <= segments; j++) {
            double phi = 2 * PI * j / segments;
            out.push_back({centre.x + radius.x * float(std::sin(theta) * std::cos(phi)),
                           centre.y + radius.y * float(std::sin(theta) * std::sin(phi)),
                           centre.z + radius.z * float(std::cos(theta))});
        }
    }
}

// Per-vertex directions of one frame: the area-weighted sum of the normals
// of the triangles around each vertex.
std::vector<vec3> Frame_Normals(const kv_mesh& m, const std::vector<vec3>& pos) {
    std::vector<vec3> n(size_t(m.num_verts), vec3{0, 0, 0});
    for (const mesh_tri& t : m.tris) {
        vec3 a = pos[size_t(t.v[0])], b = pos[size_t(t.v[1])], c = pos[size_t(t.v[2])];
        // The cross product is left unnormalised: its length is twice the triangle's area, which
        // gives the weighting.
        vec3 f = Cross(b - a, c - a);
        for (int k = 0; k < 3; k++) n[size_t(t.v[k])] = n[size_t(t.v[k])] + f;
    }
    for (vec3& v : n) {
        float l = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
        // A vertex that no triangle uses, such as the first one in a sphere's top ring, sums to
        // zero. It gets a unit vector pointing up instead of a division by zero.
        v = l > 1e-6f ? v * (1.0f / l) : vec3{0, 0, 1};
    }
    return n;
}

// ---- encoders ----

kv_bytes MD2_Encode(const kv_mesh& m) {
    const int num_frames = int(m.frames.size());
    const int num_tris = int(m.tris.size());
    if (num_frames < 1 || num_frames > 512 || num_tris < 1 || num_tris > 4096 || m.num_verts < 1 ||
        m.num_verts > 2048 || m.skins.size() > 32)
        KV_Fatal("MD2 mesh out of limits: %d frames, %d triangles, %d vertices", num_frames, num_tris, m.num_verts);
    // A frame is six floats of scale and translation, a 16-byte name and four bytes per vertex. A
    // single box takes 40 + 4 * 8 = 72 bytes.
    const int framesize = 40 + 4 * m.num_verts;
    // Each triangle is its own strip: count, then s, t, vertex per corner.
    const int num_glcmds = num_tris * 10 + 1;
    // The header is the tag plus 16 integers, 68 bytes, and the sections follow in the order they
    // are written below. For one box with one skin and one frame the offsets are 68, 132, 148, 292
    // and 364, and the end is 848. Adding or moving a section means changing both places; the size
    // check at the end catches a difference in length, but not two swapped sections.
    const int ofs_skins = 68;
    const int ofs_st = ofs_skins + 64 * int(m.skins.size());
    const int ofs_tris = ofs_st + 4 * int(m.st.size());
    const int ofs_frames = ofs_tris + 12 * num_tris;
    const int ofs_glcmds = ofs_frames + framesize * num_frames;
    const int ofs_end = ofs_glcmds + 4 * num_glcmds;
    kv_bytes b;
    Put_Tag(b, "KMP2");
    for (int v : {8, m.skin_width, m.skin_height, framesize, int(m.skins.size()), m.num_verts, int(m.st.size()),
                  num_tris, num_glcmds, num_frames, ofs_skins, ofs_st, ofs_tris, ofs_frames, ofs_glcmds, ofs_end})
        Put_I32(b, v);
    for (const std::string& s : m.skins) Put_Name(b, s, 64);
    for (const auto& st : m.st) {
        Put_I16(b, st[0]);
        Put_I16(b, st[1]);
    }
    // The renderer culls counter-clockwise faces, so corners are written
    // clockwise seen from outside.
    for (const mesh_tri& t : m.tris) {
        // Swapping the last two corners reverses the winding. The texture indices below use the
        // same order, so corners and texels stay paired.
        for (int k : {0, 2, 1}) Put_I16(b, int16_t(t.v[k]));
        for (int k : {0, 2, 1}) Put_I16(b, int16_t(t.st[k]));
    }
    for (int f = 0; f < num_frames; f++) {
        const std::vector<vec3>& pos = m.frames[size_t(f)];
        // Positions are stored as one byte per axis relative to this frame's own bounds, so each
        // frame uses the full range of 0..255.
        vec3 lo = pos[0], hi = pos[0];
        for (const vec3& p : pos) {
            lo = {std::min(lo.x, p.x), std::min(lo.y, p.y), std::min(lo.z, p.z)};
            hi = {std::max(hi.x, p.x), std::max(hi.y, p.y), std::max(hi.z, p.z)};
        }
        // The lower limit keeps a frame that is flat along an axis from dividing by zero in q.
        vec3 scale{std::max((hi.x - lo.x) / 255.0f, 1e-3f), std::max((hi.y - lo.y) / 255.0f, 1e-3f),
                   std::max((hi.z - lo.z) / 255.0f, 1e-3f)};
        // A reader gets a coordinate back as byte * scale + lo. For a box from -8 to 8 the scale
        // is 16 / 255, so 8 is stored as 255 and returns as 8.
        for (float v : {scale.x, scale.y, scale.z, lo.x, lo.y, lo.z}) Put_F32(b, v);
        Put_Name(b, m.frame_names[size_t(f)], 16);
        std::vector<vec3> normals = Frame_Normals(m, pos);
        for (size_t i = 0; i < pos.size(); i++) {
            auto q = [](float v, float t, float s) {
                // Rounding to the nearest step keeps the error within half a step; the clamp stops
                // a result just outside the range from wrapping round in the byte.
                long c = std::lround((v - t) / s);
                return uint8_t(c < 0 ? 0 : c > 255 ? 255 : c);
            };
            Put_U8(b, q(pos[i].x, lo.x, scale.x));
            Put_U8(b, q(pos[i].y, lo.y, scale.y));
            Put_U8(b, q(pos[i].z, lo.z, scale.z));
            Put_U8(b, uint8_t(Normal_Index(normals[i].x, normals[i].y, normals[i].z)));
        }
    }
    // The drawing commands repeat the triangles with ready-made texture coordinates. Each takes
    // one count and three corners of three values, 10 words, and the final zero ends the list.
    for (const mesh_tri& t : m.tris) {
        Put_I32(b, 3);
        for (int k : {0, 2, 1}) {
            const auto& st = m.st[size_t(t.st[k])];
            // Half a texel is added to aim at the texel's centre: on a skin 32 wide, column 0
            // becomes 0.5 / 32 and column 31 becomes 31.5 / 32, so neither lies on the skin's
            // border.
            Put_F32(b, (st[0] + 0.5f) / float(m.skin_width));
            Put_F32(b, (st[1] + 0.5f) / float(m.skin_height));
            Put_I32(b, t.v[k]);
        }
    }
    Put_I32(b, 0);
    if (b.size() != size_t(ofs_end)) KV_Fatal("MD2 size mismatch (%zu != %d)", b.size(), ofs_end);
    return b;
}

// MD3 keeps one texture coordinate per vertex, so a mesh is first split
// into unique (vertex, st) pairs.
kv_bytes MD3_Encode(const kv_mesh& m, std::string_view name) {
    // Pairs keep the order in which they are first met, and their position is the new vertex
    // number. Corner 4 of a first box is used with coordinate 0 by two faces and with coordinate 1
    // by a third, so it becomes two vertices. The search is linear, which suits meshes of a few
    // boxes.
    std::vector<std::pair<int, int>> unique;  // (vertex, st)
    std::vector<std::array<int, 3>> tris;
    for (const mesh_tri& t : m.tris) {
        std::array<int, 3> out{};
        for (int k = 0; k < 3; k++) {
            std::pair<int, int> key{t.v[k], t.st[k]};
            size_t i = 0;
            while (i < unique.size() && unique[i] != key) i++;
            if (i == unique.size()) unique.push_back(key);
            out[size_t(k)] = int(i);
        }
        tris.push_back({out[0], out[2], out[1]});  // clockwise seen from outside
    }
    const int num_frames = int(m.frames.size()), num_verts = int(unique.size()), num_tris = int(tris.size());
    const int num_skins = int(m.skins.size());
    if (num_frames < 1 || num_frames > 1024 || num_verts > 4096 || num_tris > 8192 || num_skins < 1)
        KV_Fatal("MD3 mesh out of limits");
    // The header is tag, version, 64-byte name and nine integers, 108 bytes. A frame record is ten
    // floats and a 16-byte name, 56 bytes.
    const int ofs_frames = 108, ofs_meshes = ofs_frames + 56 * num_frames;
    // These offsets count from the start of the mesh, not of the file. Each vertex takes 8 bytes
    // per frame: three 16-bit coordinates and two angle bytes.
    const int mesh_skins = 108, mesh_tris = mesh_skins + 68 * num_skins, mesh_st = mesh_tris + 12 * num_tris,
              mesh_verts = mesh_st + 8 * num_verts, mesh_end = mesh_verts + 8 * num_verts * num_frames;
    const int ofs_end = ofs_meshes + mesh_end;
    kv_bytes b;
    Put_Tag(b, "KMP3");
    Put_I32(b, 15);
    Put_Name(b, name, 64);
    // There are no tags, so the tag section is empty and its offset equals that of the meshes.
    for (int v : {0, num_frames, 0, 1, num_skins, ofs_frames, ofs_meshes, ofs_meshes, ofs_end}) Put_I32(b, v);
    // Header fields in order: flags, frames, tags, meshes, skins, ofs_frames,
    // ofs_tags, ofs_meshes, ofs_end.
    for (const auto& pos : m.frames) {
        vec3 lo = pos[0], hi = pos[0];
        for (const vec3& p : pos) {
            lo = {std::min(lo.x, p.x), std::min(lo.y, p.y), std::min(lo.z, p.z)};
            hi = {std::max(hi.x, p.x), std::max(hi.y, p.y), std::max(hi.z, p.z)};
        }
        // The radius is measured from the model's origin, which is also the zero origin written
        // with it, not from the middle of the bounds.
        float radius = 0;
        for (const vec3& p : pos) radius = std::max(radius, std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z));
        for (float v : {lo.x, lo.y, lo.z, hi.x, hi.y, hi.z, 0.0f, 0.0f, 0.0f, radius}) Put_F32(b, v);
        Put_Name(b, "frame", 16);
    }
    size_t mesh_start = b.size();
    Put_Tag(b, "KMP3");
    Put_Name(b, "body", 64);
    for (int v : {0, num_frames, num_skins, num_verts, num_tris, mesh_tris, mesh_skins, mesh_st, mesh_verts, mesh_end})
        Put_I32(b, v);
    for (int i = 0; i < num_skins; i++) {
        Put_Name(b, m.skins[size_t(i)], 64);
        Put_I32(b, i);
    }
    for (const auto& t : tris)
        for (int v : t) Put_I32(b, v);
    // Texture coordinates and the vertices of each frame both follow the order of unique, because
    // a triangle uses one index for both.
    for (const auto& u : unique) {
        const auto& st = m.st[size_t(u.second)];
        Put_F32(b, (st[0] + 0.5f) / float(m.skin_width));
        Put_F32(b, (st[1] + 0.5f) / float(m.skin_height));
    }
    for (const auto& pos : m.frames) {
        std::vector<vec3> normals = Frame_Normals(m, pos);
        for (const auto& u : unique) {
            const vec3& p = pos[size_t(u.first)];
            for (float c : {p.x, p.y, p.z}) {
                // Coordinates are stored in steps of 1/64, so 10.5 becomes 672. The 16-bit range
                // ends just short of 512 units, and anything beyond is clamped rather than
                // wrapped.
                long v = std::lround(c * 64.0f);
                Put_I16(b, int16_t(v < -32768 ? -32768 : v > 32767 ? 32767 : v));
            }
            const vec3& n = normals[size_t(u.first)];
            // Rounding can leave n.z slightly beyond 1, where acos has no result, hence the clamp.
            // The first angle is measured from straight up, the second around the z axis.
            double lat = std::acos(std::max(-1.0f, std::min(1.0f, n.z)));
            double lng = std::atan2(n.y, n.x);
            // atan2 gives -PI..PI; negative angles are moved up so that the byte counts one turn
            // from zero.
            if (lng < 0) lng += 2 * PI;
            Put_U8(b, uint8_t(std::lround(lat * 255 / (2 * PI)) & 255));
            // An angle that rounds to 255 is a full turn, so the remainder makes it 0, the same
            // direction.
            Put_U8(b, uint8_t(std::lround(lng * 255 / (2 * PI)) % 255));
        }
    }
    if (b.size() - mesh_start != size_t(mesh_end) || b.size() != size_t(ofs_end)) KV_Fatal("MD3 size mismatch");
    return b;
}

struct sprite_frame {
    int width, height, origin_x, origin_y;
    std::string image;
};

// The file is a 12-byte header and 80 bytes per frame. Only the names of the images are stored, so
// the pictures must be added as members of their own.
kv_bytes SP2_Encode(const std::vector<sprite_frame>& frames) {
    if (frames.empty() || frames.size() > 32) KV_Fatal("sprite with %zu frames", frames.size());
    kv_bytes b;
    Put_Tag(b, "KMS2");
    Put_I32(b, 2);
    Put_I32(b, int32_t(frames.size()));
    for (const sprite_frame& f : frames) {
        Put_I32(b, f.width);
        Put_I32(b, f.height);
        Put_I32(b, f.origin_x);
        Put_I32(b, f.origin_y);
        Put_Name(b, f.image, 64);
    }
    return b;
}

// ---- the player ----

// Player frames: name and count of each animation, in file order.
struct anim_range {
    const char* name;
    int count;
};
// The order here is the frame order in the file, 28 frames in total; inserting an animation shifts
// the numbers of those after it.
constexpr anim_range player_anims[] = {
    {"stand", 4}, {"run", 6}, {"attack", 4}, {"pain", 4}, {"jump", 4}, {"death", 6},
};

// Swings and pitches are angles in radians; body_drop and bob are distances in model units.
struct pose {
    float leg_swing, arm_swing, gun_pitch, body_pitch, body_drop, bob;
};

pose Player_Pose(const char* anim, int i, int count) {
    std::string_view a(anim);
    // t stops short of 1, so a cycle does not repeat its first pose at the end. In "run", frame 1
    // of 6 has t = 1/6 and a leg swing of 0.6 * 0.866 = 0.52.
    float t = float(i) / float(count);
    float s = float(std::sin(2 * PI * t));
    if (a == "stand") return {0, 0.05f * s, 0, 0, 0, 0.5f * s};
    if (a == "run") {
        return {0.6f * s, -0.5f * s, 0, 0, 0, 0};
    }
    // The negative pitch raises the muzzle in the second and third frames.
    if (a == "attack") return {0, 0, -0.25f * float(i == 1 || i == 2), 0, 0, 0};
    if (a == "pain") return {0, 0.3f * s, 0, -0.3f * float(std::sin(PI * t)), 0, 0};
    if (a == "jump") return {0.3f * float(std::sin(PI * t)), 0.4f, 0, 0, 0, 2.5f * float(std::sin(PI * t))};
    // Counting from i + 1 makes the last frame reach the full fall: 1.45 radians, about 83
    // degrees, and a drop of 16. A name that matches none of the tests above also ends up here.
    float f = float(i + 1) / float(count);  // death: falls backwards
    return {0.2f, 0.6f * f, 0, -1.45f * f, 16.0f * f, 0};
}

struct body_shape {
    float height_scale, width_scale;
};

// Parts: legs, torso, head, arms, gun. The model faces +x, feet at z = -24.
kv_mesh Player_Mesh(body_shape shape, bool weapon_only) {
    // Body and separate weapon are built by the same loop, so both models get the same frames and
    // names. With weapon_only the gun is the sole part and has a small skin of its own.
    kv_mesh m;
    m.skin_width = weapon_only ? 64 : 128;
    m.skin_height = weapon_only ? 32 : 128;
    const skin_rect legs{0, 0, 32, 64}, torso{32, 0, 32, 64}, head{64, 0, 32, 32}, arms{96, 0, 32, 64},
        gun_on_body{64, 96, 64, 32}, gun_alone{0, 0, 64, 32};
    if (!weapon_only) {
        // The order of parts, legs, torso, head, arms and gun, must be repeated by the body()
        // calls for each frame. Swapping two of them on one side only would put the wrong skin on
        // a part.
        Mesh_AddBox(m, legs);
        Mesh_AddBox(m, legs);
        Mesh_AddBox(m, torso);
        Mesh_AddBox(m, head);
        Mesh_AddBox(m, arms);
        Mesh_AddBox(m, arms);
    }
    Mesh_AddBox(m, weapon_only ? gun_alone : gun_on_body);
    const float w = shape.width_scale, hs = shape.height_scale;
    for (const anim_range& a : player_anims)
        for (int i = 0; i < a.count; i++) {
            pose p = Player_Pose(a.name, i, a.count);
            std::vector<vec3> v;
            const vec3 feet{0, 0, -24};
            // Heights are built up from the feet, so a shorter shape still stands at -24. A scale
            // of 1 gives hip 0 and shoulder 18; 0.95 gives -1.2 and 15.9.
            const float hip = -24 + 24 * hs, shoulder = hip + 18 * hs;
            // Places one box: first it turns about its own joint, then with the whole body about
            // the feet, and last it is moved up or down. Moving it after the lean keeps bob and
            // drop vertical even when the body lies flat.
            auto body = [&](vec3 c, vec3 h, vec3 pivot, float pitch) {
                // Whole-body lean (pain, death) turns about the feet.
                std::vector<vec3> tmp;
                Box_Corners(tmp, c, h, pivot, pitch, 0);
                float cp = std::cos(p.body_pitch), sp = std::sin(p.body_pitch);
                for (vec3 q : tmp) {
                    vec3 d = q - feet;
                    vec3 r{d.x * cp + d.z * sp, d.y, -d.x * sp + d.z * cp};
                    r = r + feet;
                    r.z += p.bob - p.body_drop;
                    v.push_back(r);
                }
            };
            // The side is -1 or 1 and also multiplies the swing, so the two legs turn in opposite
            // directions about the hip.
            if (!weapon_only) {
                for (int side = -1; side <= 1; side += 2)
                    body({0, side * 4.0f * w, hip - 12 * hs}, {3 * w, 3 * w, 12 * hs}, {0, 0, hip},
                         side * p.leg_swing);
                body({0, 0, hip + 10 * hs}, {4 * w, 8 * w, 10 * hs}, {0, 0, hip}, 0);
                body({0.5f, 0, shoulder + 7 * hs}, {4, 4, 4}, {0, 0, shoulder}, 0);
                // An arm hangs below the shoulder, and the fixed -0.9 radians bring it forward to
                // +x; the swing is added with opposite signs for the two arms.
                for (int side = -1; side <= 1; side += 2)
                    body({0, side * 10.5f * w, shoulder - 7 * hs}, {2.5f * w, 2.5f * w, 9 * hs},
                         {0, 0, shoulder}, side * p.arm_swing - 0.9f);
            }
            // The gun, held forward at chest height.
            body({12, 6 * w, shoulder - 4 * hs}, {9, 1.5f, 2}, {0, 6 * w, shoulder - 4 * hs}, p.gun_pitch);
            // Swinging legs lift the feet: on the ground, the body sinks
            // until the lower foot touches the floor again.
            bool airborne = std::string_view(a.name) == "jump" || std::string_view(a.name) == "death";
            if (!weapon_only && !airborne) {
                // With height scale 1 and a leg swing of 0.52, the lowest corner of the legs is at
                // about -22.3, so the figure is moved down by about 1.7. One offset for all
                // vertices keeps the parts together.
                float lowest = v[0].z;
                for (const vec3& q : v) lowest = std::min(lowest, q.z);
                for (vec3& q : v) q.z += -24.0f - lowest;
            }
            m.frames.push_back(std::move(v));
            char name[16];
            std::snprintf(name, sizeof name, "%s%02d", a.name, i + 1);
            m.frame_names.push_back(name);
        }
    return m;
}

// Skin for the player mesh: legs, torso, head, arms in their rectangles.
kv_picture Player_Skin(int ramp) {
    kv_picture p = Pic_New(128, 128, Pal_Shade(ramp, 5));
    // The seed depends only on the ramp, so a skin has the same noise in each run.
    kv_rng rng{0x5C1Fu + uint32_t(ramp)};
    for (uint8_t& px : p.pixels) px = Pal_Shade(ramp, 6 + int(Rng_Next(rng) % 3));
    // These areas must lie inside the rectangles of Player_Mesh. A box shows its whole rectangle
    // on each side, so boots form a band round the leg and the eyes appear on all six sides of the
    // head.
    Pic_Fill(p, 0, 52, 32, 12, Pal_Shade(RAMP_BROWN, 4));          // boots
    Pic_Fill(p, 32, 28, 32, 4, Pal_Shade(RAMP_BROWN, 6));          // belt
    Pic_Fill(p, 64, 0, 32, 32, Pal_Shade(RAMP_SKIN, 10));          // face
    // Drawn after the face, whose top eight rows it covers.
    Pic_Fill(p, 64, 0, 32, 8, Pal_Shade(RAMP_BROWN, 5));           // hair
    Pic_Fill(p, 70, 12, 6, 4, Pal_Shade(RAMP_GREY, 1));            // eyes
    Pic_Fill(p, 84, 12, 6, 4, Pal_Shade(RAMP_GREY, 1));
    Pic_Fill(p, 96, 52, 32, 12, Pal_Shade(RAMP_SKIN, 9));          // hands
    // This is the gun_on_body rectangle of Player_Mesh and has to move with it.
    Pic_Bevel(p, 64, 96, 64, 32, RAMP_STEEL, 8);                   // gun
    Pic_Fill(p, 40, 8, 16, 12, Pal_Shade(ramp, 11));               // chest plate
    return p;
}

kv_picture Player_Icon(int ramp) {
    kv_picture p = Pic_New(32, 32, Pal_Shade(ramp, 4));
    Pic_Bevel(p, 0, 0, 32, 32, ramp, 6);
    Pic_Fill(p, 8, 6, 16, 18, Pal_Shade(RAMP_SKIN, 10));
    // The hair overlaps the first rows of the face, so it has to come after it.
    Pic_Fill(p, 8, 4, 16, 5, Pal_Shade(RAMP_BROWN, 5));
    Pic_Fill(p, 11, 12, 3, 3, Pal_Shade(RAMP_GREY, 1));
    Pic_Fill(p, 18, 12, 3, 3, Pal_Shade(RAMP_GREY, 1));
    Pic_Fill(p, 12, 19, 8, 2, Pal_Shade(RAMP_RUST, 6));
    Pic_Fill(p, 4, 24, 24, 8, Pal_Shade(ramp, 9));
    return p;
}

// Shades vary between 8 and 10, and the top quarter is 3 lighter. On a skin 32 high that is rows 0
// to 7 with shades 11 to 13.
kv_picture Flat_Skin(int w, int h, int ramp, uint32_t seed) {
    kv_picture p = Pic_New(w, h, 0);
    kv_rng rng{seed};
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) Pic_Set(p, x, y, Pal_Shade(ramp, 8 + int(Rng_Next(rng) % 3) + (y < h / 4 ? 3 : 0)));
    return p;
}

void Add_Player(kv_output& out, const std::string& model, body_shape shape,
                const std::vector<std::pair<std::string, int>>& skins) {
    std::string dir = "players/" + model + "/";
    kv_mesh body = Player_Mesh(shape, false);
    // Skin names go into the mesh before it is encoded, since MD2_Encode writes them into the
    // file. They must equal the member names used below, or the model refers to a picture that is
    // not in the set.
    for (const auto& s : skins) body.skins.push_back(dir + s.first + ".pcx");
    KV_AddFile(out, dir + "tris.md2", MD2_Encode(body));
    for (const auto& s : skins) {
        KV_AddFile(out, dir + s.first + ".pcx", PCX_Encode(Player_Skin(s.second)));
        KV_AddFile(out, dir + s.first + "_i.pcx", PCX_Encode(Player_Icon(s.second)));
    }
    kv_mesh gun = Player_Mesh(shape, true);
    gun.skins.push_back(dir + "weapon.pcx");
    KV_AddFile(out, dir + "weapon.md2", MD2_Encode(gun));
    kv_picture gskin = Pic_New(64, 32, 0);
    Pic_Bevel(gskin, 0, 0, 64, 32, RAMP_STEEL, 8);
    KV_AddFile(out, dir + "weapon.pcx", PCX_Encode(gskin));
}

// ---- view weapons ----

void Add_View_Weapon(kv_output& out, const std::string& name, float length, float thickness, int ramp) {
    std::string dir = "models/weapons/" + name + "/";
    kv_mesh m;
    m.skin_width = 64;
    m.skin_height = 64;
    m.skins.push_back(dir + "skin.pcx");
    Mesh_AddBox(m, {0, 0, 64, 32});  // barrel
    Mesh_AddBox(m, {0, 32, 32, 32}); // grip
    static constexpr anim_range anims[] = {{"idle", 4}, {"fire", 4}};
    for (const anim_range& a : anims)
        for (int i = 0; i < a.count; i++) {
            bool firing = std::string_view(a.name) == "fire";
            // The first firing frame is still at rest, then the weapon jumps back by 3 and returns
            // through 1.5 to 1. Testing i == 0 also avoids dividing by zero.
            float recoil = firing ? (i == 0 ? 0 : 3.0f / float(i)) : 0;
            float sway = firing ? 0 : 0.3f * float(std::sin(2 * PI * i / a.count));
            // The barrel begins at x = 10 and ends at 10 + length before recoil. Thickness is a
            // half size, so 1.5 gives a barrel 3 wide. Both boxes take the same recoil and sway
            // and so move as one.
            std::vector<vec3> v;
            // View space: x forward, y left, z up; the weapon sits low right.
            Box_Corners(v, {10 + length / 2 - recoil, -6, -7 + sway}, {length / 2, thickness, thickness},
                        {0, 0, 0}, 0, 0);
            Box_Corners(v, {12 - recoil, -6, -11 + sway}, {2, 1.5f, 4}, {0, 0, 0}, 0, 0);
            m.frames.push_back(std::move(v));
            // A single digit is enough for the four frames of each animation; more than nine would
            // need another way of numbering.
            m.frame_names.push_back(std::string(a.name) + char('1' + i));
        }
    KV_AddFile(out, dir + "tris.md2", MD2_Encode(m));
    KV_AddFile(out, dir + "skin.pcx", PCX_Encode(Flat_Skin(64, 64, ramp, 0xA11u + uint32_t(ramp))));
}

// ---- spheres, boxes and beams for items and effects ----

// A sphere that grows from r0 to r1 over each of the given runs of frames
// (the frames follow each other in the file).
void Add_Sphere_Model(kv_output& out, const std::string& dir, const std::vector<int>& runs, float r0, float r1,
                      int ramp) {
    kv_mesh m;
    m.skin_width = 32;
    m.skin_height = 32;
    m.skins.push_back(dir + "skin.pcx");
    // The 6 and 10 must be the same as in the Sphere_Points call below.
    Mesh_AddSphere(m, 6, 10, {0, 0, 32, 32});
    for (int frames : runs)
        for (int f = 0; f < frames; f++) {
            // A run of one frame stays at r0 and avoids dividing by zero. Five frames from 8 to 40
            // give the radii 8, 16, 24, 32 and 40, and each new run starts again at r0.
            float t = frames == 1 ? 0 : float(f) / float(frames - 1);
            float r = r0 + (r1 - r0) * t;
            std::vector<vec3> v;
            Sphere_Points(v, 6, 10, {0, 0, 0}, {r, r, r * 0.9f});
            m.frames.push_back(std::move(v));
            // The size is read after the frame was added, so names start at "frame1" and count on
            // across runs.
            m.frame_names.push_back("frame" + std::to_string(m.frames.size()));
        }
    KV_AddFile(out, dir + "tris.md2", MD2_Encode(m));
    // The seed uses the first run, so the list of runs must not be empty.
    KV_AddFile(out, dir + "skin.pcx", PCX_Encode(Flat_Skin(32, 32, ramp, 0xB0Bu + uint32_t(runs.front()))));
}

void Add_Box_Model(kv_output& out, const std::string& dir, vec3 centre, vec3 half, int ramp) {
    kv_mesh m;
    m.skin_width = 32;
    m.skin_height = 32;
    m.skins.push_back(dir + "skin.pcx");
    Mesh_AddBox(m, {0, 0, 32, 32});
    std::vector<vec3> v;
    // With no rotation the box lies exactly at centre plus and minus half.
    Box_Corners(v, centre, half, {0, 0, 0}, 0, 0);
    m.frames.push_back(std::move(v));
    m.frame_names.push_back("frame1");
    KV_AddFile(out, dir + "tris.md2", MD2_Encode(m));
    KV_AddFile(out, dir + "skin.pcx", PCX_Encode(Flat_Skin(32, 32, ramp, 0xB0Cu + uint32_t(ramp))));
}

kv_picture Health_Skin() {
    kv_picture p = Pic_New(32, 32, Pal_Shade(RAMP_GREY, 13));
    // Two bars of 8 by 24 texels cross in the middle of the skin; as the box shows the full skin
    // on each face, the cross is visible from every side.
    Pic_Fill(p, 12, 4, 8, 24, Pal_Shade(RAMP_BRIGHT, 0));
    Pic_Fill(p, 4, 12, 24, 8, Pal_Shade(RAMP_BRIGHT, 0));
    Pic_Frame(p, 0, 0, 32, 32, Pal_Shade(RAMP_GREY, 8));
    return p;
}

void Add_Ammo_MD3(kv_output& out) {
    // An ammunition crate that bobs over two frames.
    const std::string dir = "models/items/ammo/";
    kv_mesh m;
    m.skin_width = 32;
    m.skin_height = 32;
    m.skins.push_back(dir + "skin.pcx");
    Mesh_AddBox(m, {0, 0, 32, 32});
    // The lid uses the top eight rows of the skin, which Flat_Skin makes lighter, so it stands out
    // from the crate.
    Mesh_AddBox(m, {0, 0, 32, 8});
    for (int f = 0; f < 2; f++) {
        std::vector<vec3> v;
        float up = f * 2.0f;
        // At rest the crate reaches from z = -14 to -2 and the lid from -2 to 0, half a unit wider
        // on each side. Both take the same offset, so the lid stays on.
        Box_Corners(v, {0, 0, -8 + up}, {10, 7, 6}, {0, 0, 0}, 0, 0);
        Box_Corners(v, {0, 0, -1 + up}, {10.5f, 7.5f, 1}, {0, 0, 0}, 0, 0);
        m.frames.push_back(std::move(v));
    }
    KV_AddFile(out, dir + "tris.md3", MD3_Encode(m, "ammo"));
    kv_picture skin = Flat_Skin(32, 32, RAMP_OLIVE, 0xA33u);
    // Three letters are 24 texels wide, so from x = 4 they end at 28, inside the skin of 32.
    Pic_Text(skin, 4, 12, "AMO", 1, Pal_Shade(RAMP_AMBER, 14), true);
    KV_AddFile(out, dir + "skin.pcx", PCX_Encode(skin));
}

void Add_Sprite(kv_output& out) {
    // The green glow of the big energy ball: three frames of a soft disc.
    std::vector<sprite_frame> frames;
    for (int f = 0; f < 3; f++) {
        kv_picture p = Pic_New(32, 32, PAL_TRANSPARENT);
        // The radii are 10, 13 and 16, the last one reaching the edges of the 32-texel picture.
        double radius = 10 + 3 * f;
        for (int y = 0; y < 32; y++)
            for (int x = 0; x < 32; x++) {
                // Distances are taken from pixel centres to the middle of the picture at 16, which
                // makes the disc symmetrical.
                double dx = x + 0.5 - 16, dy = y + 0.5 - 16, r = std::sqrt(dx * dx + dy * dy);
                // The shade falls from near 15 in the middle to about 5 at the rim; pixels beyond
                // the radius stay transparent.
                if (r < radius) Pic_Set(p, x, y, Pal_Shade(RAMP_LIME, int(15 - 10 * r / radius)));
            }
        std::string name = "sprites/s_bfg2_" + std::to_string(f) + ".pcx";
        KV_AddFile(out, name, PCX_Encode(p));
        // The origin 16, 16 is the middle of the picture, and the name is the member just added,
        // so the sprite's reference matches it.
        frames.push_back({32, 32, 16, 16, name});
    }
    KV_AddFile(out, "sprites/s_bfg2.sp2", SP2_Encode(frames));
}

}  // namespace

void Models_Generate(kv_output& out) {
    Add_Player(out, "male", {1.0f, 1.0f}, {{"grunt", RAMP_OLIVE}, {"scout", RAMP_STEEL}});
    Add_Player(out, "female", {0.95f, 0.85f}, {{"ranger", RAMP_TEAL}, {"warden", RAMP_PURPLE}});
    Add_View_Weapon(out, "v_rifle", 22, 1.5f, RAMP_STEEL);
    Add_View_Weapon(out, "v_launcher", 18, 3.0f, RAMP_OLIVE);

    // Items, standing on the floor around their origin.
    {
        // Built by hand like Add_Box_Model, but with the cross skin instead of a plain one. The
        // box reaches from z = -16 to 0.
        const std::string dir = "models/items/healing/";
        kv_mesh m;
        m.skin_width = 32;
        m.skin_height = 32;
        m.skins.push_back(dir + "skin.pcx");
        Mesh_AddBox(m, {0, 0, 32, 32});
        std::vector<vec3> v;
        Box_Corners(v, {0, 0, -8}, {8, 8, 8}, {0, 0, 0}, 0, 0);
        m.frames.push_back(std::move(v));
        m.frame_names.push_back("frame1");
        KV_AddFile(out, dir + "tris.md2", MD2_Encode(m));
        KV_AddFile(out, dir + "skin.pcx", PCX_Encode(Health_Skin()));
    }
    Add_Ammo_MD3(out);
    Add_Box_Model(out, "models/objects/rocket/", {0, 0, 0}, {8, 2, 2}, RAMP_STEEL);

    // Effect models that the client registers for temporary entities.
    Add_Sphere_Model(out, "models/objects/explode/", {5}, 8, 40, RAMP_FIRE);
    // The client plays the rocket explosion from frame 0 or 15 for 15 frames
    // and the grenade explosion from frame 30 for 19 (frames up to 48); a
    // frame past the model's last is drawn as frame 0, so all 49 must exist.
    Add_Sphere_Model(out, "models/objects/r_explode/", {15, 15, 19}, 6, 48, RAMP_FIRE);
    Add_Sphere_Model(out, "models/objects/smoke/", {4}, 4, 12, RAMP_GREY);
    Add_Sphere_Model(out, "models/objects/flash/", {2}, 4, 8, RAMP_AMBER);
    // Centre 15 and half length 15 place the box from x = 0 to 30, so the origin is at one end and
    // not in the middle.
    Add_Box_Model(out, "models/monsters/parasite/segment/", {15, 0, 0}, {15, 1, 1}, RAMP_RUST);
    Add_Box_Model(out, "models/ctf/segment/", {15, 0, 0}, {15, 1.5f, 1.5f}, RAMP_BLUE);
    Add_Box_Model(out, "models/monsters/parasite/tip/", {2, 0, 0}, {2, 2, 2}, RAMP_RUST);
    // A thin upright plate, 2 deep, 32 wide and 40 high, centred on the origin.
    Add_Box_Model(out, "models/items/armor/effect/", {0, 0, 0}, {1, 16, 20}, RAMP_GREEN);
    Add_Sprite(out);
}
