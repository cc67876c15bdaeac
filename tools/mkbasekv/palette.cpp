// The palette of the data set, the light-level rows of "pics/colormap.pcx"
// and the PCX encoder.
//
// Layout: sixteen ramps of sixteen shades, dark to light. Ramp 0 is the grey
// ramp (0 black, 1 = 15,15,15, 15 = 235,235,235); the fire ramp holds the
// yellow-to-orange sparks (224..231) and the blood reds (232..239) that the
// client's effects use; entry 255 (159,91,83) is the transparent index.
#include "mkbasekv.h"

#include <cmath>

namespace {

struct ramp_base {
    int r, g, b;
};

// Brightest colour of each ramp (the grey, fire and bright ramps are special).
constexpr ramp_base ramp_tops[16] = {
    {235, 235, 235}, {150, 165, 195}, {195, 135, 80},  {100, 195, 80},  {215, 85, 50},   {240, 185, 145},
    {175, 175, 90},  {80, 205, 200},  {175, 105, 215}, {125, 155, 205}, {255, 185, 40},  {235, 215, 150},
    {70, 115, 255},  {205, 255, 60},  {0, 0, 0},       {0, 0, 0},
};

constexpr kv_rgb fire_shades[16] = {
    {255, 240, 130}, {255, 225, 90}, {255, 205, 60}, {250, 180, 40}, {240, 155, 30}, {230, 130, 20},
    {215, 105, 15},  {195, 80, 10},  {235, 45, 35},  {205, 30, 25},  {180, 22, 18},  {155, 16, 14},
    {130, 12, 10},   {110, 9, 8},    {90, 6, 6},     {70, 4, 4},
};

// Full-bright colours for markers, lasers and team colours; the last entry
// is the transparent colour. Entry 242 (shade 2) is red: the client draws the
// red flag's trail and the lag meter's dropped packets in it.
constexpr kv_rgb bright_shades[16] = {
    {255, 40, 40},   {40, 255, 40},   {220, 20, 20},   {255, 255, 40},  {40, 255, 255}, {255, 40, 255},
    {255, 140, 0},   {140, 255, 140}, {140, 170, 255}, {255, 200, 200}, {255, 255, 170}, {200, 255, 255},
    {250, 250, 250}, {255, 255, 255}, {245, 240, 225}, {159, 91, 83},
};

std::array<kv_rgb, 256> Build_Palette() {
    std::array<kv_rgb, 256> pal{};
    for (int ramp = 0; ramp < 16; ramp++) {
        for (int shade = 0; shade < 16; shade++) {
            kv_rgb c{};
            if (ramp == RAMP_GREY) {
                uint8_t v = uint8_t(shade * 235 / 15);
                c = {v, v, v};
            } else if (ramp == RAMP_FIRE) {
                c = fire_shades[shade];
            } else if (ramp == RAMP_BRIGHT) {
                c = bright_shades[shade];
            } else {
                const ramp_base& top = ramp_tops[ramp];
                double f = 0.12 + 0.88 * shade / 15.0;
                double w = shade >= 12 ? (shade - 11) * 0.05 : 0.0;  // the top shades lean to white
                auto mix = [&](int v) {
                    double x = v * f;
                    x += (255.0 - x) * w;
                    return uint8_t(std::lround(x));
                };
                c = {mix(top.r), mix(top.g), mix(top.b)};
            }
            pal[size_t(ramp * 16 + shade)] = c;
        }
    }
    return pal;
}

}  // namespace

const std::array<kv_rgb, 256>& Pal_Colors() {
    static const std::array<kv_rgb, 256> pal = Build_Palette();
    return pal;
}

uint8_t Pal_Nearest(int r, int g, int b) {
    const auto& pal = Pal_Colors();
    int best = 0;
    long best_d = -1;
    for (int i = 0; i < 255; i++) {
        long dr = pal[size_t(i)].r - r, dg = pal[size_t(i)].g - g, db = pal[size_t(i)].b - b;
        long d = 3 * dr * dr + 4 * dg * dg + 2 * db * db;
        if (best_d < 0 || d < best_d) {
            best_d = d;
            best = i;
        }
    }
    return uint8_t(best);
}

kv_bytes PCX_Encode(const kv_picture& p) {
    // Readers decode exactly width bytes per row and the format wants an even
    // line length, so only even widths are written (no padding byte needed).
    if (p.width < 2 || p.height < 1 || (p.width & 1) || p.width > 640 || p.height > 480 ||
        p.pixels.size() != size_t(p.width) * size_t(p.height))
        KV_Fatal("PCX picture of %d x %d cannot be written", p.width, p.height);
    kv_bytes b;
    Put_U8(b, 0x0A);  // manufacturer
    Put_U8(b, 5);     // version
    Put_U8(b, 1);     // run-length encoding
    Put_U8(b, 8);     // bits per pixel
    Put_U16(b, 0);
    Put_U16(b, 0);
    Put_U16(b, uint16_t(p.width - 1));
    Put_U16(b, uint16_t(p.height - 1));
    Put_U16(b, 72);
    Put_U16(b, 72);
    b.insert(b.end(), 48, 0);  // 16-colour palette, unused
    Put_U8(b, 0);              // reserved
    Put_U8(b, 1);              // planes
    Put_U16(b, uint16_t(p.width));
    Put_U16(b, 1);  // colour palette
    b.resize(128, 0);
    for (int y = 0; y < p.height; y++) {
        const uint8_t* row = &p.pixels[size_t(y) * size_t(p.width)];
        int x = 0;
        while (x < p.width) {
            uint8_t v = row[x];
            int run = 1;
            while (x + run < p.width && run < 63 && row[x + run] == v) run++;
            if (run > 1 || v >= 0xC0) {
                Put_U8(b, uint8_t(0xC0 | run));
                Put_U8(b, v);
            } else {
                Put_U8(b, v);
            }
            x += run;
        }
    }
    Put_U8(b, 0x0C);
    for (const kv_rgb& c : Pal_Colors()) {
        Put_U8(b, c.r);
        Put_U8(b, c.g);
        Put_U8(b, c.b);
    }
    return b;
}

void Palette_Generate(kv_output& out) {
    // 64 light levels: row 32 is the colour itself, row 0 twice as bright,
    // row 63 nearly black. The transparent index stays transparent.
    const auto& pal = Pal_Colors();
    kv_picture map = Pic_New(256, 64, 0);
    for (int row = 0; row < 64; row++) {
        double scale = (64 - row) / 32.0;
        for (int i = 0; i < 256; i++) {
            uint8_t v = PAL_TRANSPARENT;
            if (i != PAL_TRANSPARENT) {
                auto lit = [&](int c) { return std::min(255, int(std::lround(c * scale))); };
                v = row == 32 ? uint8_t(i) : Pal_Nearest(lit(pal[size_t(i)].r), lit(pal[size_t(i)].g), lit(pal[size_t(i)].b));
            }
            Pic_Set(map, i, row, v);
        }
    }
    KV_AddFile(out, "pics/colormap.pcx", PCX_Encode(map));
}
