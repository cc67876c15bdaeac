// Shared start-up of the fuzz targets that read files through the engine: a
// temporary tree with a "basekv" game directory that `basedir` points at,
// quiet output, and seeds written into the corpus directories.
//
// Seeds: on start-up every corpus directory named on the command line that
// holds no generated seeds yet ("gen-*") gets the seeds the target makes with
// the project's own writers, so no binary seed is ever stored.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/core.h"

namespace fuzz_setup {

// The temporary tree; removed when the process ends.
inline std::string root;

// The bytes of a file, or "" when it cannot be read.
inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Writes bytes to a path (its parent directories created); aborts on failure.
inline void write_file(const std::string& path, const std::string& bytes) {
    std::filesystem::path p(path);
    if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) abort();
}

// The temporary tree with its empty "basekv" game directory.
inline void make_tree() {
    std::string pattern = (std::filesystem::temp_directory_path() / "t2fuzz-XXXXXX").string();
    if (!mkdtemp(pattern.data())) abort();
    root = pattern;
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    });
    std::filesystem::create_directories(root + "/basekv");
}

// The command core, the temporary tree and `basedir`; terminal output off
// (the log of a run would only slow it down). The filesystem is not started.
inline void make_game_tree() {
    Com_InitCommandCore();
    sys_console_output = false;
    make_tree();
    Cvar_Get("basedir", ".", CV_NOSET | CV_LOCAL_ONLY);
    Cvar_ForceSet("basedir", root.c_str());
}

// Whether a corpus directory already holds generated seeds.
inline bool holds_generated_seeds(const std::string& dir) {
    for (auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string().rfind("gen-", 0) == 0) return true;
    return false;
}

// Writes the seeds `make` returns as "gen-<n>" into every corpus directory
// named on the command line that holds none yet; `make` runs at most once.
inline void write_seeds(int argc, char** argv, std::vector<std::string> (*make)()) {
    std::vector<std::string> seeds;
    bool made = false;
    for (int i = 1; i < argc; i++) {
        std::error_code ec;
        if (argv[i][0] == '-' || !std::filesystem::is_directory(argv[i], ec) || holds_generated_seeds(argv[i])) continue;
        if (!made) {
            seeds = make();
            made = true;
        }
        for (size_t s = 0; s < seeds.size(); s++) write_file(std::string(argv[i]) + "/gen-" + std::to_string(s), seeds[s]);
    }
}

// Traps when a condition the target checks does not hold (a fault found).
inline void check(bool condition) {
    if (!condition) __builtin_trap();
}

}  // namespace fuzz_setup
