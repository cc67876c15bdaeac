// Fuzzes the zip archive reader through the zip library: the central
// directory walk, the member limits, and reads of stored and deflated
// members, shared and with streams of their own.
#include "fuzz/archive_fuzz.h"

static std::string zip_image(const std::vector<zip_entry>& members) {
    std::string path = archive_fuzz::root + "/seed.zip";
    if (!write_zip(path, members)) abort();
    std::string bytes = read_bytes(path);
    std::filesystem::remove(path);
    return bytes;
}

static std::vector<std::string> zip_seeds() {
    std::vector<std::string> seeds;
    seeds.push_back(zip_image({{"default.cfg", "echo hello\n"}}));
    seeds.push_back(zip_image({{"maps/", ""}, {"maps/kvdm1.bsp", std::string(2000, 'm')}, {"s.txt", "stored", false}}));
    seeds.push_back(zip_image({{"bomb.bin", std::string(5000, 'b'), true, 10}, {"short.bin", "abc", true, 500}}));
    seeds.push_back(zip_image({{"only/", ""}}));
    return seeds;
}

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    archive_fuzz::start(*argc, *argv, zip_seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    archive_fuzz::run_one(data, size, "a.pkz", FS_LoadZipFile);
    return 0;
}
