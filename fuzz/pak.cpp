// Fuzzes the pack file reader: the directory checks, the lookups and the
// bounded reads of members.
#include "fuzz/archive_fuzz.h"

// Later images add what the first lacks: names differing only in case, an empty member, many
// members and a long name.
static std::vector<std::string> pak_seeds() {
    std::vector<std::string> seeds;
    seeds.push_back(pack_image({{"default.cfg", "echo hello\n"}}));
    seeds.push_back(pack_image({{"maps/kvdm1.bsp", std::string(300, 'm')}, {"MAPS/KVDM1.BSP", "dup"}, {"a", ""}}));
    std::vector<archive_entry> many;
    // Sizes run from 0 to 39 bytes, so no two members have the same length and the first is empty.
    for (int i = 0; i < 40; i++) many.push_back({"sound/s" + std::to_string(i) + ".wav", std::string((size_t)i, 'x')});
    seeds.push_back(pack_image(many));
    seeds.push_back(pack_image({{std::string(56, 'n'), "long name"}}));
    return seeds;
}

// libFuzzer calls this once, before the first input.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    archive_fuzz::start(*argc, *argv, pak_seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    archive_fuzz::run_one(data, size, "pak0.pak", FS_LoadPakFile);
    return 0;
}
