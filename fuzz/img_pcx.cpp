// The PCX reader fed arbitrary bytes: runs past the row, past the data and
// lying sizes. Seeds: pictures of a few sizes from the project's writer, with
// long runs, values that need a run marker, and a run across a row end.
#include "fuzz/img_fuzz.h"
#include "tests/support/image_files.h"

namespace {

std::vector<std::string> seeds() {
    using namespace image_files;
    std::vector<std::string> out;
    for (int w : {2, 7, 64}) {
        std::vector<uint8_t> indices;
        for (int i = 0; i < w * 5; i++) indices.push_back(static_cast<uint8_t>(i / 3 % 2 ? 0xC7 : i));
        out.push_back(pcx(w, 5, indices));
    }
    out.push_back(pcx_raw(3, 1, std::string("\x01\xC6\x07\x01\x02\xC5\x03", 7)));
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    img_fuzz::start(argc, argv, seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> input(data, data + size);
    uint8_t *pixels = reinterpret_cast<uint8_t*>(1), *palette = reinterpret_cast<uint8_t*>(1);
    int width = -1, height = -1;
    bool ok = PCX_Decode("fuzz", input.data(), input.size(), &pixels, &palette, &width, &height);
    if (ok) {
        img_fuzz::check(pixels && palette);
        img_fuzz::check(width >= 1 && height >= 1 && width <= PCX_MAX_WIDTH && height <= PCX_MAX_HEIGHT);
        unsigned sum = 0;
        for (int i = 0; i < width * height; i++) sum += pixels[i];
        for (int i = 0; i < 768; i++) sum += palette[i];
        img_fuzz::sink = sum;
        Z_Free(pixels);
        Z_Free(palette);
    } else {
        img_fuzz::check(!pixels && !palette);
    }
    img_fuzz::check(Z_TagStats(TAG_R_IMAGES).blocks == 0);
    return 0;
}
