// The JPEG reader (libjpeg behind the engine's memory source and error
// manager) fed arbitrary bytes: libjpeg's errors must end the decode inside
// the reader, never the process, and a short file must never be read past
// its end. Seeds: colour and grey JFIF files from the engine's writer at a
// few qualities and sizes.
#include "fuzz/img_fuzz.h"

namespace {

std::vector<std::string> seeds() {
    std::vector<std::string> out;
    struct kind {
        int w, h, quality;
        bool grey;
    };
    const kind kinds[] = {{8, 8, 90, false}, {17, 9, 50, false}, {16, 16, 10, true}, {3, 40, 100, false}};
    for (const kind& k : kinds) {
        std::vector<uint8_t> rgb;
        for (int i = 0; i < k.w * k.h; i++) {
            uint8_t v = static_cast<uint8_t>(i * 37);
            rgb.insert(rgb.end(), {v, k.grey ? v : static_cast<uint8_t>(255 - v), k.grey ? v : static_cast<uint8_t>(i * 5)});
        }
        uint8_t* jpeg;
        size_t size;
        if (!JPG_Encode(rgb.data(), k.w, k.h, k.quality, &jpeg, &size)) continue;
        out.emplace_back(reinterpret_cast<char*>(jpeg), size);
        Z_Free(jpeg);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    img_fuzz::start(argc, argv, seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    img_fuzz::run_rgba(JPG_Decode, data, size, HICOLOUR_MAX_SIZE);
    return 0;
}
