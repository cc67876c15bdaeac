// The shared driver of the archive fuzz targets: each input becomes an
// archive in a temporary game directory, the filesystem starts on it, and
// every member is looked up and read, whole and in pieces.
//
// Seeds: on start-up every corpus directory named on the command line that
// holds no generated seeds yet gets a few archives made by the project's own
// writers, so no binary seed is ever stored.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/core.h"
#include "filesystem/fs_local.h"
#include "tests/support/archive_writer.cpp"

namespace archive_fuzz {

inline std::string root;

inline void discard_output(int, char* buffer) { buffer[0] = 0; }
inline char redirect_buffer[4096];

inline bool holds_generated_seeds(const std::string& dir) {
    for (auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string().rfind("gen-", 0) == 0) return true;
    return false;
}

inline void start(int argc, char** argv, std::vector<std::string> (*make_seeds)()) {
    Com_InitCommandCore();
    std::string pattern = (std::filesystem::temp_directory_path() / "t2fuzz-XXXXXX").string();
    if (!mkdtemp(pattern.data())) abort();
    root = pattern;
    std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    });
    std::filesystem::create_directories(root + "/basekv");
    Cvar_Get("basedir", ".", CV_NOSET | CV_LOCAL_ONLY);
    Cvar_ForceSet("basedir", root.c_str());
    for (int i = 1; i < argc; i++) {
        std::error_code ec;
        if (argv[i][0] == '-' || !std::filesystem::is_directory(argv[i], ec) || holds_generated_seeds(argv[i])) continue;
        std::vector<std::string> seeds = make_seeds();
        for (size_t s = 0; s < seeds.size(); s++)
            write_bytes(std::string(argv[i]) + "/gen-" + std::to_string(s), seeds[s]);
    }
    Com_BeginRedirect(1, redirect_buffer, sizeof redirect_buffer, discard_output);
}

// Reads every member of the archive at `path` through the search list.
inline void read_members(archive* arc) {
    if (!arc) return;
    for (int i = 0; i < arc->member_count; i++) {
        const archive_member* m = &arc->members[i];
        if (!FS_FindInArchive(arc, m->name)) abort();  // every member is found by its own name
        void* buffer = nullptr;
        int length = FS_LoadFile(m->name, &buffer);
        if (length >= 0) {
            if (((const char*)buffer)[length] != 0) abort();
            FS_FreeFile(buffer);
        }
        int handle = 0;
        int open_length = FS_FOpenFile(m->name, &handle, FS_MODE_READ);
        if (open_length >= 0) {
            char piece[1000];
            int total = 0, got;
            while ((got = FS_Read(piece, sizeof piece, handle)) > 0) total += got;
            if (total > open_length && open_length >= 0) abort();  // never more than the member holds
            FS_FCloseFile(handle);
        }
    }
}

inline void run_one(const uint8_t* data, size_t size, const char* file_name, archive* (*loader)(const char*)) {
    std::string path = root + "/basekv/" + file_name;
    write_bytes(path, std::string((const char*)data, size));
    FS_InitFilesystem();
    archive* arc = loader(path.c_str());
    read_members(arc);
    FS_CloseArchive(arc);
    FS_Shutdown();
    if (Z_TagStats(TAG_FS_PAKS).blocks || Z_TagStats(TAG_FS_FILES).blocks || Z_TagStats(TAG_FS_SEARCHPATH).blocks)
        abort();  // everything the filesystem took is given back
}

}  // namespace archive_fuzz
