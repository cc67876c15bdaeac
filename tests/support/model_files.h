// Writers of small model files for tests and fuzz seeds: MD2, MD3 and sprite
// files byte by byte, written from the formats and sharing no code with the
// renderer's readers. Each writer gives a valid file; tests spoil single
// fields of it (the `*_field` offsets) to reach each check of a reader.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace model_files {

inline void put32(std::string& b, size_t at, int32_t v) {
    uint32_t u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; i++) b[at + size_t(i)] = static_cast<char>((u >> (8 * i)) & 0xFF);
}
inline void add16(std::string& b, int v) {
    b += static_cast<char>(v & 0xFF);
    b += static_cast<char>((v >> 8) & 0xFF);
}
inline void add32(std::string& b, int32_t v) {
    add16(b, v & 0xFFFF);
    add16(b, (static_cast<uint32_t>(v) >> 16) & 0xFFFF);
}
inline void addf(std::string& b, float f) {
    int32_t v;
    memcpy(&v, &f, 4);
    add32(b, v);
}
inline std::string name_field(const std::string& s, size_t size) {
    std::string field(size, 0);
    memcpy(field.data(), s.data(), std::min(s.size(), size));
    return field;
}

// A mesh: positions per frame (bytes 0..255 for MD2, units for MD3), texture
// coordinates (texels for MD2), triangles of (vertex, st) corners.
struct mesh {
    std::vector<std::vector<std::array<int, 3>>> frames;  // [frame][vertex]
    std::vector<std::array<int, 2>> st;
    std::vector<std::array<int, 6>> tris;  // v0 v1 v2 st0 st1 st2
    std::vector<int> normals;              // per vertex; 0 when empty
};

// A cube of 8 corners whose faces each map the whole skin, so corners along
// the seams share a position but not the texture coordinates: 12 triangles,
// 4 texture coordinates, 24 distinct (vertex, st) pairs. Frame f is moved
// by 32 * f along x.
inline mesh seamed_cube(int frames = 2) {
    mesh m;
    for (int f = 0; f < frames; f++) {
        std::vector<std::array<int, 3>> corners;
        for (int i = 0; i < 8; i++) corners.push_back({(i & 1) * 16 + 32 * f, (i & 2) / 2 * 16, (i & 4) / 4 * 16});
        m.frames.push_back(corners);
    }
    m.st = {{0, 0}, {7, 0}, {7, 7}, {0, 7}};
    const int faces[6][4] = {{4, 5, 1, 0}, {7, 6, 2, 3}, {6, 4, 0, 2}, {5, 7, 3, 1}, {4, 6, 7, 5}, {2, 0, 1, 3}};
    for (const auto& f : faces) {
        m.tris.push_back({f[0], f[3], f[2], 0, 3, 2});
        m.tris.push_back({f[0], f[2], f[1], 0, 2, 1});
    }
    return m;
}

// Offsets of the MD2 header fields.
enum md2_field : size_t {
    md2_version = 4, md2_skinwidth = 8, md2_skinheight = 12, md2_framesize = 16, md2_num_skins = 20,
    md2_num_xyz = 24, md2_num_st = 28, md2_num_tris = 32, md2_num_frames = 40, md2_ofs_skins = 44,
    md2_ofs_st = 48, md2_ofs_tris = 52, md2_ofs_frames = 56, md2_ofs_end = 64,
};

// An MD2 file: header, skins, texture coordinates, triangles, frames (scale
// 1, translate 0), with a skin of 8 x 8 texels.
inline std::string md2(const std::vector<std::string>& skins, const mesh& m = seamed_cube()) {
    std::string f(68, 0);
    memcpy(f.data(), "KMP2", 4);
    int num_xyz = m.frames.empty() ? 0 : int(m.frames[0].size());
    int framesize = 40 + 4 * num_xyz;
    put32(f, md2_version, 8);
    put32(f, md2_skinwidth, 8);
    put32(f, md2_skinheight, 8);
    put32(f, md2_framesize, framesize);
    put32(f, md2_num_skins, int32_t(skins.size()));
    put32(f, md2_num_xyz, num_xyz);
    put32(f, md2_num_st, int32_t(m.st.size()));
    put32(f, md2_num_tris, int32_t(m.tris.size()));
    put32(f, md2_num_frames, int32_t(m.frames.size()));
    put32(f, md2_ofs_skins, int32_t(f.size()));
    for (const std::string& s : skins) f += name_field(s, 64);
    put32(f, md2_ofs_st, int32_t(f.size()));
    for (const auto& st : m.st) add16(f, st[0]), add16(f, st[1]);
    put32(f, md2_ofs_tris, int32_t(f.size()));
    for (const auto& t : m.tris)
        for (int k = 0; k < 6; k++) add16(f, t[size_t(k)]);
    put32(f, md2_ofs_frames, int32_t(f.size()));
    for (size_t fr = 0; fr < m.frames.size(); fr++) {
        for (int j = 0; j < 3; j++) addf(f, 1.0f);
        for (int j = 0; j < 3; j++) addf(f, 0.0f);
        f += name_field("frame" + std::to_string(fr), 16);
        for (size_t v = 0; v < m.frames[fr].size(); v++) {
            for (int j = 0; j < 3; j++) f += static_cast<char>(m.frames[fr][v][size_t(j)]);
            f += static_cast<char>(v < m.normals.size() ? m.normals[v] : 0);
        }
    }
    put32(f, 60, int32_t(f.size()));  // gl commands: none
    put32(f, md2_ofs_end, int32_t(f.size()));
    return f;
}

// Offsets of the MD3 header and mesh header fields.
enum md3_field : size_t {
    md3_version = 4, md3_num_frames = 76, md3_num_meshes = 84, md3_ofs_frames = 92, md3_ofs_meshes = 100,
    md3_ofs_end = 104,
};
enum md3_mesh_field : size_t {
    md3m_num_skins = 76, md3m_num_verts = 80, md3m_num_tris = 84, md3m_ofs_tris = 88, md3m_ofs_skins = 92,
    md3m_ofs_st = 96, md3m_ofs_verts = 100, md3m_ofs_end = 104,
};

// An MD3 file with one mesh per list of skins, every mesh the same (vertex
// positions of `m` in units, texture coordinates st / 8, triangles by their
// vertex indices), frames with local origin 0.
inline std::string md3(const std::vector<std::vector<std::string>>& meshes, const mesh& m = seamed_cube()) {
    std::string f(108, 0);
    memcpy(f.data(), "KMP3", 4);
    put32(f, md3_version, 15);
    int frames = int(m.frames.size());
    put32(f, md3_num_frames, frames);
    put32(f, md3_num_meshes, int32_t(meshes.size()));
    put32(f, md3_ofs_frames, 108);
    for (int i = 0; i < frames; i++) {
        std::string frame(56, 0);
        memcpy(frame.data() + 40, "frame", 5);
        f += frame;
    }
    put32(f, md3_ofs_meshes, int32_t(f.size()));
    int verts = frames ? int(m.frames[0].size()) : 0;
    for (size_t mi = 0; mi < meshes.size(); mi++) {
        const auto& skins = meshes[mi];
        std::string h(108, 0);
        memcpy(h.data(), "KMP3", 4);
        memcpy(h.data() + 4, "mesh", 4);
        put32(h, 72, frames);
        put32(h, md3m_num_skins, int32_t(skins.size()));
        put32(h, md3m_num_verts, verts);
        put32(h, md3m_num_tris, int32_t(m.tris.size()));
        std::string body;
        put32(h, md3m_ofs_skins, int32_t(108 + body.size()));
        for (const std::string& s : skins) body += name_field(s, 64) + std::string(4, 0);
        put32(h, md3m_ofs_tris, int32_t(108 + body.size()));
        for (const auto& t : m.tris)
            for (int k = 0; k < 3; k++) add32(body, t[size_t(k)]);
        put32(h, md3m_ofs_st, int32_t(108 + body.size()));
        for (int v = 0; v < verts; v++) {
            const auto& st = m.st[size_t(v) % m.st.size()];
            addf(body, float(st[0]) / 8), addf(body, float(st[1]) / 8);
        }
        put32(h, md3m_ofs_verts, int32_t(108 + body.size()));
        for (int fr = 0; fr < frames; fr++)
            for (int v = 0; v < verts; v++) {
                for (int j = 0; j < 3; j++) add16(body, m.frames[size_t(fr)][size_t(v)][size_t(j)] * 64);
                body += '\0';
                body += '\0';
            }
        put32(h, md3m_ofs_end, int32_t(108 + body.size()));
        f += h + body;
    }
    put32(f, md3_ofs_end, int32_t(f.size()));
    return f;
}

// A sprite with one 16 x 16 frame per image name; `stated` frames in the
// header (the real count when negative).
inline std::string sp2(const std::vector<std::string>& names, int stated = -1) {
    std::string f(12, 0);
    memcpy(f.data(), "KMS2", 4);
    put32(f, 4, 2);
    put32(f, 8, stated >= 0 ? stated : int32_t(names.size()));
    for (const std::string& n : names) {
        std::string frame(16, 0);
        put32(frame, 0, 16);
        put32(frame, 4, 16);
        put32(frame, 8, 8);
        put32(frame, 12, 8);
        f += frame + name_field(n, 64);
    }
    return f;
}

}  // namespace model_files
