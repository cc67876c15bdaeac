// The WAL header reader fed arbitrary bytes: sizes and mip offsets that lie
// must never let mip level 0 reach past the file. Seeds: textures of a few
// sizes from the project's writer.
#include "fuzz/img_fuzz.h"
#include "tests/support/image_files.h"

namespace {

std::vector<std::string> seeds() {
    std::vector<std::string> out;
    for (int s : {8, 16, 32}) out.push_back(image_files::wal("e1/seed", s, s * 2, std::vector<uint8_t>(static_cast<size_t>(s * s * 2), 3)));
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    img_fuzz::start(argc, argv, seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> input(data, data + size);
    wal_header header;
    const uint8_t* mip0 = nullptr;
    if (WAL_Decode("fuzz", input.data(), input.size(), &header, &mip0)) {
        img_fuzz::check(mip0 && header.width > 0 && header.height > 0);
        img_fuzz::check(header.name[32] == 0 && header.animname[32] == 0);
        size_t count = static_cast<size_t>(header.width) * static_cast<size_t>(header.height);
        img_fuzz::check(mip0 >= input.data() && count <= input.size() - static_cast<size_t>(mip0 - input.data()));
        unsigned sum = 0;
        for (size_t i = 0; i < count; i++) sum += mip0[i];
        img_fuzz::sink = sum;
    } else {
        img_fuzz::check(mip0 == nullptr);
    }
    return 0;
}
