// Readers of the data set's file formats, written for the tests apart from
// the builder: they share no code with it and throw format_error on any
// malformed input.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

using bytes = std::vector<uint8_t>;

struct format_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct pack_member {
    std::string name;
    uint32_t offset, length;
};
std::vector<pack_member> Read_Pack_Directory(const bytes& pack);
std::map<std::string, bytes> Read_Pack(const bytes& pack);  // name -> data

struct image8 {
    int width = 0, height = 0;
    std::vector<uint8_t> index;  // width * height palette indices
    std::vector<uint8_t> palette;  // 768 bytes (PCX only)
};
image8 Read_PCX(const bytes& file);

struct wal_texture {
    std::string name, animname;
    int width = 0, height = 0;
    int32_t flags = 0, contents = 0, value = 0;
    std::vector<std::vector<uint8_t>> mips;  // four levels
};
wal_texture Read_WAL(const bytes& file);

struct image32 {
    int width = 0, height = 0;
    std::vector<uint8_t> rgba;  // top row first
};
image32 Read_TGA(const bytes& file);
image32 Read_PNG(const bytes& file);  // through libpng
image32 Read_JPEG(const bytes& file);  // through libjpeg

struct vertex {
    float x, y, z;
    int normal;  // index into the 162 shared normals
};
struct alias_model {
    int skin_width = 0, skin_height = 0;  // MD2 only
    std::vector<std::string> skins;
    int num_verts = 0;
    std::vector<std::array<int, 3>> tris;       // vertex indices
    std::vector<std::vector<vertex>> frames;    // decoded positions
    std::vector<std::string> frame_names;
    std::vector<std::array<float, 2>> st;       // per triangle corner (MD2) or vertex (MD3), 0..1
};
alias_model Read_MD2(const bytes& file);
alias_model Read_MD3(const bytes& file);

struct sprite_frame_info {
    int width, height, origin_x, origin_y;
    std::string image;
};
std::vector<sprite_frame_info> Read_SP2(const bytes& file);

struct wave {
    int rate = 0, channels = 0, bits = 0;
    int loop_start = -1;   // from a cue chunk
    int loop_length = 0;   // from a "mark" label, 0 = none
    std::vector<int> samples;  // interleaved, 16-bit range (8-bit scaled)
};
wave Read_WAV(const bytes& file);

bytes Read_File(const std::string& path);
