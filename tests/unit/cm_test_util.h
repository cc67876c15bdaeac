// Shared helpers of the collision-model tests: a game directory in a
// temporary tree, writing and loading maps through the filesystem, patching
// records of a built map in place.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/core.h"
#include "filesystem/filesystem.h"
#include "tests/support/core_fixture.h"
#include "tests/support/process.h"
#include "tests/unit/cm_maps.h"
#include "world/bsp_file.h"
#include "world/world.h"

#ifdef T2_HAVE_MAPC
#include "mapc.h"
#endif

namespace cm_test {

// A game directory in a temporary tree, with the filesystem pointed at it.
struct game_dir {
    temp_dir dir;
    game_dir() {
        t2_core_init_for_tests();
        Cvar_ForceSet("basedir", dir.path.c_str());
        FS_InitFilesystem();
    }
    void write_map(const std::string& name, const std::vector<uint8_t>& file) const {
        dir.write("basekv/maps/" + name + ".bsp", std::string(file.begin(), file.end()));
    }
};

// Loads a map; returns "" on success or the drop error's message.
inline std::string load_message(const char* name, bool clientload = false, uint32_t* checksum = nullptr) {
    uint32_t sum = 0;
    try {
        CM_LoadMap(name, clientload, checksum ? checksum : &sum);
    } catch (const com_abort&) {
        return Com_ErrorMessage();
    }
    return "";
}

// The lumps of a file, for rebuilding it with changed contents.
inline bsp_lumps split(const std::vector<uint8_t>& file) {
    bsp_view v;
    int bad = 0;
    EXPECT_EQ(BSP_Open(file.data(), file.size(), v, &bad), BSP_OK);
    bsp_lumps out;
    for (int i = 0; i < BSP_NUM_LUMPS; i++)
        out.lump[i].assign(BSP_LumpData(v, i), BSP_LumpData(v, i) + BSP_LumpLength(v, i));
    return out;
}

template <typename T>
std::vector<T> records(const bsp_lumps& l, int lump) {
    std::vector<T> out(l.lump[lump].size() / sizeof(T));
    if (!out.empty()) std::memcpy(out.data(), l.lump[lump].data(), out.size() * sizeof(T));
    return out;
}

// Changes record `index` of a lump in place.
template <typename T>
void patch(std::vector<uint8_t>& file, int lump, int index, const std::function<void(T&)>& change) {
    bsp_lump dir;
    std::memcpy(&dir, file.data() + BSP_LumpDirOffset(lump), sizeof dir);
    ASSERT_LE(size_t(index + 1) * sizeof(T), size_t(dir.filelen));
    T record;
    uint8_t* at = file.data() + dir.fileofs + size_t(index) * sizeof(T);
    std::memcpy(&record, at, sizeof record);
    change(record);
    std::memcpy(at, &record, sizeof record);
}

// The edict pointer a test trace callback reports for the world.
inline edict* world_edict() {
    static char world;
    return reinterpret_cast<edict*>(&world);
}

#ifdef T2_HAVE_MAPC
// A sample map of tools/maps compiled by the map compiler.
inline std::vector<uint8_t> compile_sample(const char* name) {
    std::string path = std::string(T2_SOURCE_DIR) + "/tools/maps/" + name + ".map";
    FILE* f = fopen(path.c_str(), "rb");
    EXPECT_NE(f, nullptr) << path;
    std::string text;
    if (f) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
        fclose(f);
    }
    std::vector<uint8_t> bsp;
    std::string error;
    EXPECT_TRUE(mapc_compile(text, name, bsp, error)) << error;
    return bsp;
}

inline void load_sample(game_dir& g, const char* name) {
    g.write_map(name, compile_sample(name));
    CM_LoadMap("", false, nullptr);
    ASSERT_EQ(load_message((std::string("maps/") + name + ".bsp").c_str()), "");
}
#endif

}  // namespace cm_test
