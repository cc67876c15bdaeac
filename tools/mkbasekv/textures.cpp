// Wall textures: 64 x 64 WAL files with four mip levels, each drawn in full
// colour by a small pattern function and reduced to the palette per level.
#include "mkbasekv.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace {

constexpr double PI = 3.14159265358979323846;

// Surface flags and contents (values of the map format).
constexpr int32_t SURF_LIGHT = 0x1, SURF_SLICK = 0x2, SURF_SKY = 0x4, SURF_WARP = 0x8, SURF_TRANS33 = 0x10,
                  SURF_FLOWING = 0x40, SURF_NODRAW = 0x80;
constexpr int32_t CONTENTS_WINDOW = 0x2, CONTENTS_WATER = 0x20, CONTENTS_PLAYERCLIP = 0x10000,
                  CONTENTS_LADDER = 0x20000000;

// Channels run on a 0 to 255 scale but stay doubles, so averaging for the mip levels loses no
// fraction. Conversion to integers waits for Quantize or for the PNG loop in Textures_Generate.
struct colour {
    double r, g, b;
};
using pattern_fn = colour (*)(double u, double v, double noise);

// u, v in texels (0..64); noise in 0..1, fixed per texel of level 0.
colour Brick(double u, double v, double n) {
    int row = int(v / 8);
    // Odd rows shift by half a brick: at u = 3 in row 1, bu is 11 rather than 3. A brick is 16
    // texels wide and the texture 64, so the joints still meet when the texture repeats.
    double bu = std::fmod(u + (row & 1) * 8, 16.0), bv = std::fmod(v, 8.0);
    if (bu < 1 || bv < 1) return {70, 66, 60};
    // The row and column numbers are hashed into five shades, 0.04 apart, so neighbouring bricks
    // differ. At u = 20, v = 4 the row is 0 and the column 1, giving 3 % 5 = 3 and 0.12 of extra
    // brightness.
    double k = 0.8 + 0.3 * n + ((row * 7 + int((u + (row & 1) * 8) / 16) * 3) % 5) * 0.04;
    return {150 * k, 82 * k, 55 * k};
}
colour Panel(double u, double v, double n) {
    double pu = std::fmod(u, 32.0), pv = std::fmod(v, 32.0);
    double k = 0.85 + 0.2 * n;
    // The bright edge is tested before the dark one, so it wins in the two corners where they
    // meet.
    if (pu < 1 || pv < 1) return {150, 160, 185};
    if (pu > 31 || pv > 31) return {40, 44, 58};
    double ru = pu - 4, rv = pv - 4;
    // At 64 x 64 the samples sit on half texels. An offset of (0.5, 0.5) gives 0.5 and passes,
    // while (1.5, 0.5) gives exactly 2.5 and fails, so the rivet is a 2 x 2 block.
    if (ru * ru + rv * rv < 2.5) return {180, 185, 200};
    return {95 * k, 104 * k, 128 * k};
}
colour Tiles(double u, double v, double n) {
    double tu = std::fmod(u, 16.0), tv = std::fmod(v, 16.0);
    if (tu < 1 || tv < 1) return {55, 55, 55};
    double k = ((int(u / 16) + int(v / 16)) & 1) ? 1.0 : 0.82;
    k *= 0.9 + 0.15 * n;
    return {150 * k, 150 * k, 145 * k};
}
colour Sandstone(double, double v, double n) {
    double k = 0.85 + 0.25 * n + 0.05 * std::sin(v * 0.4);
    return {200 * k, 180 * k, 130 * k};
}
colour Ceiling(double u, double v, double n) {
    bool line = std::fmod(u, 16.0) < 2 || std::fmod(v, 16.0) < 2;
    double k = 0.8 + 0.2 * n;
    return line ? colour{60, 62, 45} : colour{110 * k, 112 * k, 80 * k};
}
colour Metal(double u, double v, double n) {
    // Adding 64 keeps the dividend positive, since fmod returns a negative result for a negative
    // one and that would pass e < 2. For u = 3, v = 9 this gives 58 mod 8 = 2, not -6. As a
    // multiple of 8, 64 does not move the stripes.
    double d = std::fmod(u + v, 8.0), e = std::fmod(u - v + 64, 8.0);
    // Cells of 8 x 8 texels alternate like a chessboard between the two diagonal directions.
    bool tread = (int(u / 8) + int(v / 8)) & 1 ? d < 2 : e < 2;
    double k = 0.85 + 0.15 * n;
    return tread ? colour{175 * k, 185 * k, 200 * k} : colour{100 * k, 110 * k, 125 * k};
}
colour Door(double u, double v, double n) {
    // The striped band must be tested before the seam below: v = 24.5 satisfies both, and the band
    // has to cover it.
    if (v > 24 && v < 40) return std::fmod(u + v, 16.0) < 8 ? colour{230, 190, 30} : colour{30, 28, 24};
    double k = 0.8 + 0.25 * n;
    if (std::fmod(v, 24.0) < 1) return {60, 30, 20};
    return {165 * k, 75 * k, 45 * k};
}
colour Water(double u, double v, double n) {
    // The periods, 32 texels in u and 64 in v, both divide the texture size, so the waves join at
    // the edges. The result w lies in 0..1.
    double w = std::sin(u * 2 * PI / 32 + std::sin(v * 2 * PI / 64) * 2) * 0.5 + 0.5;
    return {30 + 40 * w, 90 + 70 * w + 10 * n, 120 + 60 * w};
}
// The term multiplied by zero adds nothing, so the colour depends on the noise alone.
colour Sky(double u, double v, double n) { return {60 + 40 * n, 100 + 40 * n, 200 + 30 * n + 0 * (u + v)}; }
colour Light(double u, double v, double) {
    bool rim = u < 4 || v < 4 || u > 60 || v > 60;
    return rim ? colour{110, 110, 120} : colour{250, 245, 215};
}
colour Ladder(double u, double v, double n) {
    bool rail = u < 6 || u > 58;
    bool rung = std::fmod(v, 16.0) < 4;
    double k = 0.85 + 0.2 * n;
    if (rail || rung) return {120 * k, 90 * k, 55 * k};
    return {45, 40, 35};
}
colour Ice(double u, double v, double n) {
    double s = std::fabs(std::sin((u * 0.7 + v * 0.3) * 0.3));
    return {180 + 50 * s + 20 * n, 210 + 30 * s + 10 * n, 235 + 15 * n};
}
colour Glass(double u, double v, double n) {
    bool frame = std::fmod(u, 32.0) < 2 || std::fmod(v, 32.0) < 2;
    return frame ? colour{90, 95, 110} : colour{140 + 30 * n, 180 + 20 * n, 200 + 20 * n};
}
colour Flow(double u, double v, double) {
    // Arrows along +s, the direction the surface scrolls.
    double a = std::fmod(u + std::fabs(v - 32) * 0.5, 32.0);
    // At v = 32 the yellow band covers u from 0 to 10. At v = 0 the shift is 16, which puts it 16
    // texels further back, so the tip is on the middle row and points towards larger u.
    return a < 10 ? colour{230, 200, 40} : colour{60, 60, 70};
}
// Frame is a template argument because pattern_fn has no room for a fourth parameter; each
// instance is a plain function that fits the table.
template <int Frame>
colour Blink(double u, double v, double) {
    double du = u - 32, dv = v - 32, r = std::sqrt(du * du + dv * dv);
    // The glow radius is 10, 18 or 26 texels for frames 0, 1 and 2. All are below 32, so the light
    // fades out before it reaches the border.
    double glow = std::max(0.0, 1.0 - r / (10.0 + Frame * 8.0));
    // The comparison counts as 0 or 1, so green rises in frame 1 alone: its centre is (255, 160,
    // 80), against (255, 40, 80) in the others.
    return {60 + 195 * glow, 40 + 120 * glow * (Frame == 1), 40 + 40 * glow};
}
colour Trim(double u, double v, double n) {
    // A narrow metal band with a bright edge top and bottom.
    double k = 0.85 + 0.2 * n;
    if (v < 4 || v > 59) return {200, 170, 90};
    if (std::fmod(u, 16.0) < 2) return {70, 60, 40};
    return {150 * k, 125 * k, 70 * k};
}
colour Clip(double u, double v, double) {
    return (int(u / 8) + int(v / 8)) & 1 ? colour{200, 60, 200} : colour{60, 20, 60};
}

struct texture_def {
    kv_texture_info info;
    pattern_fn pattern;
    // The seed belongs to the row, not to its position, so reordering the table leaves the pixels
    // of a texture unchanged.
    uint32_t seed;
};

const std::vector<texture_def>& Texture_Defs() {
    // Built on the first call and kept until exit, so references into it stay valid. The three
    // blink entries name each other in a ring; a new frame has to be linked in without breaking
    // it.
    static const std::vector<texture_def> defs = {
        {{"e1/wall1", 0, 0, 0, ""}, Brick, 11},
        {{"e1/wall2", 0, 0, 0, ""}, Panel, 12},
        {{"e1/floor1", 0, 0, 0, ""}, Tiles, 13},
        {{"e1/floor2", 0, 0, 0, ""}, Sandstone, 14},
        {{"e1/ceil1", 0, 0, 0, ""}, Ceiling, 15},
        {{"e1/metal1", 0, 0, 0, ""}, Metal, 16},
        {{"e1/door1", 0, 0, 0, ""}, Door, 17},
        {{"e1/trim1", 0, 0, 0, ""}, Trim, 29},
        {{"e1/water1", SURF_WARP | SURF_TRANS33, CONTENTS_WATER, 0, ""}, Water, 18},
        {{"e1/sky1", SURF_SKY, 0, 0, ""}, Sky, 19},
        {{"e1/light1", SURF_LIGHT, 0, 300, ""}, Light, 20},
        {{"e1/ladder1", 0, CONTENTS_LADDER, 0, ""}, Ladder, 21},
        {{"e1/ice1", SURF_SLICK, 0, 0, ""}, Ice, 22},
        {{"e1/glass1", SURF_TRANS33, CONTENTS_WINDOW, 0, ""}, Glass, 23},
        {{"e1/flow1", SURF_FLOWING, 0, 0, ""}, Flow, 24},
        {{"e1/+0blink", SURF_LIGHT, 0, 100, "e1/+1blink"}, Blink<0>, 25},
        {{"e1/+1blink", SURF_LIGHT, 0, 100, "e1/+2blink"}, Blink<1>, 26},
        {{"e1/+2blink", SURF_LIGHT, 0, 100, "e1/+0blink"}, Blink<2>, 27},
        {{"e1/clip", SURF_NODRAW, CONTENTS_PLAYERCLIP, 0, ""}, Clip, 28},
    };
    return defs;
}

constexpr int TEX_SIZE = 64;

// Full-colour level 0 of a texture at size x size texels (64 for the WAL,
// larger for a high-colour replacement).
std::vector<colour> Render(const texture_def& def, int size) {
    // The noise grid is 64 x 64 at any output size, so a larger rendering shows the same grain. At
    // size 128, columns 2 and 3 map to u = 1.25 and 1.75 and share noise column 1.
    std::vector<double> noise(size_t(TEX_SIZE) * TEX_SIZE);
    // The unsigned product wraps, which spreads the consecutive seeds of the table far apart. No
    // clock or global state enters, so repeated runs draw the same picture.
    kv_rng rng{def.seed * 2654435761u};
    for (double& n : noise) n = Rng_Float(rng);
    std::vector<colour> img(size_t(size) * size);
    for (int y = 0; y < size; y++)
        for (int x = 0; x < size; x++) {
            // Sampling at texel centres keeps u and v strictly between 0 and 64, so the noise
            // index below cannot leave the grid.
            double u = (x + 0.5) * TEX_SIZE / size, v = (y + 0.5) * TEX_SIZE / size;
            double n = noise[size_t(int(v)) * TEX_SIZE + size_t(int(u))];
            img[size_t(y) * size + size_t(x)] = def.pattern(u, v, n);
        }
    return img;
}

// Clamping comes before rounding, so a pattern that overshoots the scale saturates instead of
// passing an out-of-range channel to the palette search.
uint8_t Quantize(const colour& c) {
    auto clamp = [](double v) { return int(std::lround(std::clamp(v, 0.0, 255.0))); };
    return Pal_Nearest(clamp(c.r), clamp(c.g), clamp(c.b));
}

kv_bytes Wal_Encode(const texture_def& def) {
    kv_bytes b;
    Put_Name(b, def.info.name, 32);
    Put_U32(b, TEX_SIZE);
    Put_U32(b, TEX_SIZE);
    // The header takes 32 + 8 + 16 + 32 + 12 = 100 bytes, so the levels start at 100, 4196, 5220
    // and 5476, and the file ends at 5540. A change to the header fields must change this number
    // too.
    uint32_t offset = 100;
    for (int level = 0; level < 4; level++) {
        Put_U32(b, offset);
        offset += uint32_t((TEX_SIZE >> level) * (TEX_SIZE >> level));
    }
    Put_Name(b, def.info.animname, 32);
    Put_I32(b, def.info.flags);
    Put_I32(b, def.info.contents);
    Put_I32(b, def.info.value);
    std::vector<colour> level = Render(def, TEX_SIZE);
    int size = TEX_SIZE;
    for (int l = 0; l < 4; l++) {
        // Palette indices cannot be averaged, so they are written out here while the level itself
        // stays in full colour for the next reduction.
        for (const colour& c : level) Put_U8(b, Quantize(c));
        // The 8 x 8 level is the last one the header announces, so nothing is reduced after it.
        if (l == 3) break;
        // 2 x 2 box filter in full colour, so each level keeps its tone.
        int half = size / 2;
        std::vector<colour> next(size_t(half) * half);
        for (int y = 0; y < half; y++)
            for (int x = 0; x < half; x++) {
                colour s{0, 0, 0};
                for (int j = 0; j < 2; j++)
                    for (int i = 0; i < 2; i++) {
                        const colour& c = level[size_t(2 * y + j) * size + size_t(2 * x + i)];
                        s.r += c.r / 4, s.g += c.g / 4, s.b += c.b / 4;
                    }
                next[size_t(y) * half + size_t(x)] = s;
            }
        level = std::move(next);
        size = half;
    }
    return b;
}

}  // namespace

const std::vector<kv_texture_info>& Textures_List() {
    // Copies the public part of the table once, in table order; the pattern and seed stay private
    // to this file.
    static const std::vector<kv_texture_info> list = [] {
        std::vector<kv_texture_info> l;
        for (const texture_def& d : Texture_Defs()) l.push_back(d.info);
        return l;
    }();
    return list;
}

void Textures_Generate(kv_output& out) {
    for (const texture_def& def : Texture_Defs()) {
        KV_AddFile(out, std::string("textures/") + def.info.name + ".wal", Wal_Encode(def));
        if (std::string_view(def.info.name) == "e1/metal1") {
            // A high-colour replacement at twice the resolution.
            std::vector<colour> img = Render(def, 128);
            std::vector<uint8_t> rgba;
            for (const colour& c : img) {
                // The cast drops the fraction where Quantize rounds, so a channel of 99.7 becomes
                // 99 here and 100 in the palette search.
                rgba.push_back(uint8_t(std::clamp(c.r, 0.0, 255.0)));
                rgba.push_back(uint8_t(std::clamp(c.g, 0.0, 255.0)));
                rgba.push_back(uint8_t(std::clamp(c.b, 0.0, 255.0)));
                rgba.push_back(255);
            }
            KV_AddFile(out, "textures/e1/metal1.png", PNG_Encode(128, 128, rgba));
        }
    }
}
