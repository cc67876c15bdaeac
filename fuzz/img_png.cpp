// The PNG reader (libpng behind the engine's memory reader) fed arbitrary
// bytes: libpng's errors must end the decode inside the reader. Seeds: every
// colour type, low and 16-bit depths, palettes with transparency, an
// interlaced picture.
#include "fuzz/img_fuzz.h"
#include "tests/support/image_files.h"

namespace {

std::vector<std::string> seeds() {
    using namespace image_files;
    std::vector<std::string> out;
    struct kind {
        int type, depth, channels;
    };
    const kind kinds[] = {{PNG_COLOR_TYPE_GRAY, 1, 1},       {PNG_COLOR_TYPE_GRAY, 4, 1}, {PNG_COLOR_TYPE_GRAY, 16, 1},
                          {PNG_COLOR_TYPE_GRAY_ALPHA, 8, 2}, {PNG_COLOR_TYPE_RGB, 8, 3},  {PNG_COLOR_TYPE_RGB, 16, 3},
                          {PNG_COLOR_TYPE_RGB_ALPHA, 8, 4},  {PNG_COLOR_TYPE_PALETTE, 2, 1}, {PNG_COLOR_TYPE_PALETTE, 8, 1}};
    for (const kind& k : kinds)
        for (bool interlaced : {false, true}) {
            png_spec s;
            s.width = 7, s.height = 5, s.colour_type = k.type, s.bit_depth = k.depth, s.interlaced = interlaced;
            size_t row_bytes = (static_cast<size_t>(7 * k.channels * k.depth) + 7) / 8;
            // Palette indices stay within the four entries.
            for (int y = 0; y < 5; y++)
                s.rows.push_back(std::string(row_bytes, static_cast<char>(k.type == PNG_COLOR_TYPE_PALETTE && k.depth == 8 ? y % 4 : 0x11 * (y + 1))));
            if (k.type == PNG_COLOR_TYPE_PALETTE) {
                s.palette = std::string("\x10\x20\x30\x40\x50\x60\x70\x80\x90\xA0\xB0\xC0", 12);
                s.trns = {0, 128};
            }
            if (k.type == PNG_COLOR_TYPE_GRAY && k.depth == 16) s.trns_grey = 0x1111;
            out.push_back(png(s));
        }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    img_fuzz::start(argc, argv, seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    img_fuzz::run_rgba(PNG_Decode, data, size, HICOLOUR_MAX_SIZE);
    return 0;
}
