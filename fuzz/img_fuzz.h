// Shared start of the picture reader fuzz targets: the zone and printing
// without a terminal, seeds from the project's own writers, and the checks
// every reader must pass on any input: a decoded picture has a size within
// the format's limits and every texel readable, a refused one hands out no
// pixels, and nothing is left allocated either way.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/core.h"
#include "fuzz/fuzz_setup.h"
#include "renderer/r_image_load.h"

namespace img_fuzz {

using fuzz_setup::check;

inline void start(int* argc, char*** argv, std::vector<std::string> (*seeds)()) {
    Com_InitCommandCore();
    sys_console_output = false;
    fuzz_setup::write_seeds(*argc, *argv, seeds);
}

inline volatile unsigned sink;

// Runs an RGBA reader on the input and checks its answer.
template <typename Decode>
void run_rgba(Decode decode, const uint8_t* data, size_t size, int max_size) {
    // An exact-size copy, so a read one byte past the input is caught.
    std::vector<uint8_t> input(data, data + size);
    uint8_t* pixels = reinterpret_cast<uint8_t*>(1);
    int width = -1, height = -1, samples = -1;
    bool ok = decode("fuzz", input.data(), input.size(), &pixels, &width, &height, &samples);
    if (ok) {
        check(pixels != nullptr);
        check(width >= 1 && height >= 1 && width <= max_size && height <= max_size);
        check(samples == 3 || samples == 4);
        // Every texel is read, so a block shorter than the size it claims is
        // caught by the address sanitizer.
        unsigned sum = 0;
        for (size_t i = 0; i < static_cast<size_t>(width) * static_cast<size_t>(height) * 4; i++) sum += pixels[i];
        sink = sum;
        Z_Free(pixels);
    } else {
        check(pixels == nullptr);
    }
    check(Z_TagStats(TAG_R_IMAGES).blocks == 0);
}

}  // namespace img_fuzz
