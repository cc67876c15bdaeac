// mkbasekv: the content builder of the sample data set "basekv".
// Every file is generated from code (and the map descriptions), with fixed
// seeds and no time stamps, so two runs write the same bytes.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

using kv_bytes = std::vector<uint8_t>;

// ---- the output set ----
struct kv_file {
    std::string name;  // pack member name, "/" separated
    kv_bytes data;
};

struct kv_output {
    std::vector<kv_file> files;
};

// Adds a member; a duplicate or unusable name is a fatal build error.
void KV_AddFile(kv_output& out, std::string_view name, kv_bytes data);
[[noreturn, gnu::format(printf, 1, 2)]] void KV_Fatal(const char* format, ...);

// ---- little-endian record writing ----
void Put_U8(kv_bytes& b, uint8_t v);
void Put_U16(kv_bytes& b, uint16_t v);
void Put_I16(kv_bytes& b, int16_t v);
void Put_U32(kv_bytes& b, uint32_t v);
void Put_I32(kv_bytes& b, int32_t v);
void Put_F32(kv_bytes& b, float v);
void Put_Tag(kv_bytes& b, std::string_view four);              // 4 raw bytes
void Put_Name(kv_bytes& b, std::string_view name, size_t width);  // zero padded, NUL kept
void Patch_I32(kv_bytes& b, size_t offset, int32_t v);

// Deterministic generator (xorshift) for noise; never seeded from the clock.
struct kv_rng {
    uint32_t state;
};
uint32_t Rng_Next(kv_rng& r);
float Rng_Float(kv_rng& r);  // 0 .. 1
float Rng_Signed(kv_rng& r); // -1 .. 1

// ---- palette (palette.cpp) ----
struct kv_rgb {
    uint8_t r, g, b;
};
constexpr int PAL_TRANSPARENT = 255;
const std::array<kv_rgb, 256>& Pal_Colors();
uint8_t Pal_Nearest(int r, int g, int b);  // best of entries 0..254
// Named ramps of 16 shades, dark to light: index = ramp * 16 + shade.
enum pal_ramp : int {
    RAMP_GREY = 0, RAMP_SLATE, RAMP_BROWN, RAMP_GREEN, RAMP_RUST, RAMP_SKIN, RAMP_OLIVE, RAMP_TEAL,
    RAMP_PURPLE, RAMP_STEEL, RAMP_AMBER, RAMP_SAND, RAMP_BLUE, RAMP_LIME, RAMP_FIRE, RAMP_BRIGHT
};
constexpr uint8_t Pal_Shade(int ramp, int shade) {
    return static_cast<uint8_t>(ramp * 16 + (shade < 0 ? 0 : shade > 15 ? 15 : shade));
}

// ---- 8-bit pictures (pictures.cpp) ----
struct kv_picture {
    int width = 0, height = 0;
    std::vector<uint8_t> pixels;  // palette indices, row-major, top row first
};
kv_picture Pic_New(int width, int height, uint8_t fill);
void Pic_Set(kv_picture& p, int x, int y, uint8_t c);
uint8_t Pic_Get(const kv_picture& p, int x, int y);
void Pic_Fill(kv_picture& p, int x, int y, int w, int h, uint8_t c);
void Pic_Frame(kv_picture& p, int x, int y, int w, int h, uint8_t c);
void Pic_Bevel(kv_picture& p, int x, int y, int w, int h, int ramp, int base_shade);
// Text in the console font, each font pixel drawn as a scale x scale block,
// with a one-block dark shadow when shadow is set. Returns the pen x after it.
int Pic_Text(kv_picture& p, int x, int y, std::string_view text, int scale, uint8_t colour, bool shadow);
int Pic_TextWidth(std::string_view text, int scale);
// 24-bit form of a picture (for the TGA, PNG and JPEG files); index 255 gets alpha 0.
std::vector<uint8_t> Pic_ToRGBA(const kv_picture& p);

// ---- the console font (font.cpp) ----
// Eight rows of one glyph, bit 7 = leftmost pixel.
std::array<uint8_t, 8> Font_Glyph(int code);
kv_picture Font_Conchars();  // 128 x 128, 16 x 16 cells
constexpr uint8_t FONT_COLOUR = 15;                          // white (first half)
constexpr uint8_t FONT_HIGHLIGHT = Pal_Shade(RAMP_AMBER, 14);  // second half

// ---- file encoders ----
kv_bytes PCX_Encode(const kv_picture& p);  // 8-bit, run-length, our palette
// rgba: width * height * 4, top row first. rle picks image type 10 over 2;
// alpha keeps 32-bit pixels, otherwise 24-bit.
kv_bytes TGA_Encode(int width, int height, const std::vector<uint8_t>& rgba, bool rle, bool alpha);
kv_bytes PNG_Encode(int width, int height, const std::vector<uint8_t>& rgba);
kv_bytes JPEG_Encode(int width, int height, const std::vector<uint8_t>& rgba, int quality);

// ---- the generators, one per kind ----
void Palette_Generate(kv_output& out);   // pics/colormap.pcx
void Pictures_Generate(kv_output& out);  // pics/*, env/* (sky), sprites' frames
void Textures_Generate(kv_output& out);  // textures/*.wal and a replacement twin
void Models_Generate(kv_output& out);    // players/*, models/*, sprites/*.sp2
void Sounds_Generate(kv_output& out);    // sound/*, players/*/ *.wav
void Configs_Generate(kv_output& out);   // default.cfg, public.cfg

// ---- checks of every written file (checks.cpp) ----
// Each returns an empty string when all is sound, else what is wrong.
std::string Check_File(const kv_file& f);
// Every member, and every reference between members (skins, sprite frames,
// texture animation chains).
std::string Check_Set(const std::vector<kv_file>& files);

// ---- the pack (pack.cpp) ----
constexpr size_t PACK_NAME_MAX = 55;  // readers keep the first 55 bytes of 56
// Members are stored sorted by name, so the bytes never depend on the order
// in which the generators added them.
kv_bytes Pack_Build(std::vector<kv_file> files);

// ---- textures shared with the maps ----
// Name (below "textures/", no extension), surface flags, contents and value of
// every generated wall texture; the map descriptions refer to these names.
struct kv_texture_info {
    const char* name;
    int32_t flags;
    int32_t contents;
    int32_t value;
    const char* animname;  // next frame of an animated chain, or ""
};
const std::vector<kv_texture_info>& Textures_List();

// ---- models ----
extern const float kv_normals[162][3];
int Normal_Index(float x, float y, float z);  // nearest of the 162 shared normals
