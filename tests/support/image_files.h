// Writers of small picture files for tests, fuzz seeds and benchmarks: PCX,
// WAL and TGA byte by byte (written from the formats, sharing no code with the
// engine's readers), PNG through libpng's writer, and ImageMagick's `convert`
// as an independent third party where it is installed.
#pragma once

#include <png.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace image_files {

inline void put16(std::string& b, unsigned v) {
    b += static_cast<char>(v & 0xFF);
    b += static_cast<char>((v >> 8) & 0xFF);
}
inline void put32(std::string& b, uint32_t v) {
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}

// A palette whose entry i is (i, 255 - i, i * 7 mod 256): every entry differs.
inline std::string test_palette() {
    std::string p;
    for (int i = 0; i < 256; i++) {
        p += static_cast<char>(i);
        p += static_cast<char>(255 - i);
        p += static_cast<char>((i * 7) & 0xFF);
    }
    return p;
}

// A PCX header (version 5, run-length, 8 bits) with xmax/ymax as given, then
// `rle` as the picture data, then the 0x0C marker and the 768-byte palette.
inline std::string pcx_raw(int xmax, int ymax, const std::string& rle, const std::string& palette = test_palette()) {
    std::string b(128, '\0');
    b[0] = 0x0A, b[1] = 5, b[2] = 1, b[3] = 8;
    b[8] = static_cast<char>(xmax & 0xFF), b[9] = static_cast<char>(xmax >> 8);
    b[10] = static_cast<char>(ymax & 0xFF), b[11] = static_cast<char>(ymax >> 8);
    b[65] = 1;  // planes
    b[66] = static_cast<char>((xmax + 1) & 0xFF), b[67] = static_cast<char>((xmax + 1) >> 8);  // bytes per line
    b += rle;
    b += '\x0C';
    b += palette;
    return b;
}

// Run-length data for rows of indices: runs of up to 63 inside a row, values
// of 0xC0 and above always as a run.
inline std::string pcx_rle(int width, const std::vector<uint8_t>& indices) {
    std::string out;
    for (size_t y = 0; y * static_cast<size_t>(width) < indices.size(); y++) {
        const uint8_t* row = &indices[y * static_cast<size_t>(width)];
        int x = 0;
        while (x < width) {
            int run = 1;
            while (x + run < width && run < 63 && row[x + run] == row[x]) run++;
            if (run > 1 || row[x] >= 0xC0) out += static_cast<char>(0xC0 | run);
            out += static_cast<char>(row[x]);
            x += run;
        }
    }
    return out;
}

inline std::string pcx(int width, int height, const std::vector<uint8_t>& indices,
                       const std::string& palette = test_palette()) {
    return pcx_raw(width - 1, height - 1, pcx_rle(width, indices), palette);
}

// A WAL texture: the 100-byte header, then mip level 0 and three smaller
// levels (every second texel of the level above).
inline std::string wal(const char* name, int width, int height, const std::vector<uint8_t>& mip0,
                       const char* animname = "") {
    std::string levels[4];
    levels[0].assign(mip0.begin(), mip0.end());
    for (int m = 1; m < 4; m++) {
        int w = width >> m, h = height >> m;
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) levels[m] += static_cast<char>(mip0[static_cast<size_t>((y << m) * width + (x << m))]);
    }
    std::string b(32, '\0');
    strncpy(&b[0], name, 31);
    put32(b, static_cast<uint32_t>(width));
    put32(b, static_cast<uint32_t>(height));
    uint32_t offset = 100;
    for (int m = 0; m < 4; m++) {
        put32(b, offset);
        offset += static_cast<uint32_t>(levels[m].size());
    }
    std::string anim(32, '\0');
    strncpy(&anim[0], animname, 31);
    b += anim;
    put32(b, 0), put32(b, 0), put32(b, 0);
    for (auto& l : levels) b += l;
    return b;
}

// The 18-byte TGA header.
inline std::string tga_header(int type, int width, int height, int bits, int descriptor = 0, int colormap_type = 0,
                              int colormap_length = 0, int colormap_bits = 0, int id_length = 0) {
    std::string b;
    b += static_cast<char>(id_length);
    b += static_cast<char>(colormap_type);
    b += static_cast<char>(type);
    put16(b, 0);  // first colour-map index
    put16(b, static_cast<unsigned>(colormap_length));
    b += static_cast<char>(colormap_bits);
    put16(b, 0), put16(b, 0);  // origin
    put16(b, static_cast<unsigned>(width));
    put16(b, static_cast<unsigned>(height));
    b += static_cast<char>(bits);
    b += static_cast<char>(descriptor);
    b += std::string(static_cast<size_t>(id_length), 'i');
    return b;
}

// An RGBA texel as stored in a TGA pixel (or colour-map entry) of `bits`:
// grey for 8 (red taken), ARRRRRGGGGGBBBBB for 15/16, BGR, BGRA.
inline std::string tga_texel(const uint8_t rgba[4], int bits) {
    std::string b;
    switch (bits) {
        case 8: b += static_cast<char>(rgba[0]); break;
        case 15:
        case 16:
            put16(b, ((rgba[3] >= 128) << 15) | ((rgba[0] >> 3) << 10) | ((rgba[1] >> 3) << 5) | (rgba[2] >> 3));
            break;
        case 24: b += static_cast<char>(rgba[2]), b += static_cast<char>(rgba[1]), b += static_cast<char>(rgba[0]); break;
        default:
            b += static_cast<char>(rgba[2]), b += static_cast<char>(rgba[1]), b += static_cast<char>(rgba[0]);
            b += static_cast<char>(rgba[3]);
    }
    return b;
}

// A PNG of any colour type and depth from raw rows (each row's bytes as
// libpng takes them), with an optional palette (RGB triplets) and tRNS chunk.
struct png_spec {
    int width = 1, height = 1;
    int colour_type = PNG_COLOR_TYPE_RGB_ALPHA;
    int bit_depth = 8;
    std::vector<std::string> rows;
    std::string palette;             // PNG_COLOR_TYPE_PALETTE: RGB triplets
    std::vector<uint8_t> trns;       // palette alphas
    int trns_grey = -1;              // grey pictures: the transparent value
    bool interlaced = false;
};

inline void png_append(png_structp png, png_bytep data, png_size_t length) {
    static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<char*>(data), length);
}
inline void png_no_flush(png_structp) {}

// The file's bytes; "" when libpng refuses the description.
inline std::string png(const png_spec& s) {
    // Everything with a destructor is made before the jump point: libpng
    // reports errors by jumping back to it.
    std::string out;
    std::vector<png_bytep> rows;
    for (auto& r : s.rows) rows.push_back(reinterpret_cast<png_bytep>(const_cast<char*>(r.data())));
    std::vector<png_color> pal;
    for (size_t i = 0; i + 2 < s.palette.size(); i += 3)
        pal.push_back({static_cast<png_byte>(s.palette[i]), static_cast<png_byte>(s.palette[i + 1]),
                       static_cast<png_byte>(s.palette[i + 2])});
    png_color_16 grey{};
    png_structp w = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(w);
    if (setjmp(png_jmpbuf(w))) {
        png_destroy_write_struct(&w, &info);
        out.clear();
        return out;
    }
    png_set_write_fn(w, &out, png_append, png_no_flush);
    png_set_IHDR(w, info, static_cast<png_uint_32>(s.width), static_cast<png_uint_32>(s.height), s.bit_depth,
                 s.colour_type, s.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (!pal.empty()) png_set_PLTE(w, info, pal.data(), static_cast<int>(pal.size()));
    if (!s.trns.empty()) png_set_tRNS(w, info, s.trns.data(), static_cast<int>(s.trns.size()), nullptr);
    if (s.trns_grey >= 0) {
        grey.gray = static_cast<png_uint_16>(s.trns_grey);
        png_set_tRNS(w, info, nullptr, 0, &grey);
    }
    png_write_info(w, info);
    png_write_image(w, rows.data());
    png_write_end(w, nullptr);
    png_destroy_write_struct(&w, &info);
    return out;
}

// An RGBA picture as an 8-bit RGBA PNG.
inline std::string png_rgba(int width, int height, const std::vector<uint8_t>& rgba) {
    png_spec s;
    s.width = width, s.height = height;
    for (int y = 0; y < height; y++)
        s.rows.emplace_back(reinterpret_cast<const char*>(&rgba[static_cast<size_t>(y * width * 4)]),
                            static_cast<size_t>(width * 4));
    return png(s);
}

// A binary PPM (P6) of RGB triplets, top row first: what `convert` reads.
inline std::string ppm(int width, int height, const std::vector<uint8_t>& rgb) {
    std::string b = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    b.append(reinterpret_cast<const char*>(rgb.data()), rgb.size());
    return b;
}

// Whether ImageMagick's own `convert` is installed (not a stand-in).
inline bool have_imagemagick() {
    FILE* p = popen("convert -version 2>/dev/null", "r");
    if (!p) return false;
    char line[256] = {0};
    bool found = fgets(line, sizeof line, p) && strstr(line, "Version: ImageMagick");
    pclose(p);
    return found;
}

// Runs `convert` with the arguments (a shell line); true when it succeeded.
inline bool convert(const std::string& arguments) {
    std::string line = "convert " + arguments + " >/dev/null 2>&1";
    return std::system(line.c_str()) == 0;
}

}  // namespace image_files
