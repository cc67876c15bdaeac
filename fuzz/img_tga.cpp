// The TGA reader fed arbitrary bytes. Seeds: every type (colour-mapped, true
// colour, grey, each run-length too), each depth, the origin and interleave
// descriptor bits, a colour map before true-colour pixels.
#include "fuzz/img_fuzz.h"
#include "tests/support/image_files.h"

namespace {

std::vector<std::string> seeds() {
    using namespace image_files;
    std::vector<std::string> out;
    const int types[] = {1, 2, 3, 9, 10, 11};
    const int descriptors[] = {0x00, 0x20, 0x30, 0x60, 0xA0};
    for (int type : types) {
        bool mapped = type == 1 || type == 9;
        for (int bits : {8, 15, 16, 24, 32}) {
            if ((mapped || type == 3 || type == 11) && bits != 8) continue;
            for (int descriptor : descriptors) {
                std::string b = tga_header(type, 5, 3, bits, descriptor, mapped ? 1 : 0, mapped ? 4 : 0, mapped ? 24 : 0);
                if (mapped) b += std::string("\x10\x20\x30\x40\x50\x60\x70\x80\x90\xA0\xB0\xC0", 12);
                int bytes = (bits + 7) / 8;
                if (type >= 9) {
                    b += '\x82' + std::string(static_cast<size_t>(bytes), '\x03');  // a run of 3
                    b += '\x0B' + std::string(static_cast<size_t>(12 * bytes), '\x05');  // 12 raw
                } else {
                    for (int i = 0; i < 15 * bytes; i++) b += static_cast<char>(i * 17);
                }
                out.push_back(b);
            }
        }
    }
    out.push_back(tga_header(2, 2, 2, 24, 0x20, 1, 2, 16, 3) + "abcd" + std::string(12, '\x44'));
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    img_fuzz::start(argc, argv, seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    img_fuzz::run_rgba(TGA_Decode, data, size, TGA_MAX_SIZE);
    return 0;
}
