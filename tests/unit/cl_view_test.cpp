// Level registration: every model, picture and player the configstrings
// name is registered with the renderer at once, over a temporary data tree
// where the null renderer finds only the files that are there.
#include <gtest/gtest.h>

#include <string>

#include "client/client.h"
#include "host/host.h"
#include "tests/support/core_fixture.h"
#include "tests/support/image_files.h"
#include "tests/support/model_files.h"
#include "tests/support/process.h"
#include "tests/unit/cm_maps.h"

namespace {

struct prep_fixture : testing::Test {
    temp_dir dir;
    void SetUp() override {
        std::string base = dir.path;
        for (const char* file : {"models/box/tris.md2", "pics/hud.pcx", "players/male/tris.md2",
                                 "players/male/weapon.md2", "players/male/grunt.pcx", "players/male/grunt_i.pcx"}) {
            // Pictures and models must load: the null renderer checks them.
            bool picture = std::string(file).find(".pcx") != std::string::npos;
            dir.write(std::string("basekv/") + file, picture ? image_files::pcx(2, 2, {1, 2, 3, 4}) : model_files::md2({}));
        }
        cm_maps::map room;
        cm_maps::add_room(room.world, 0, 0, 0, 256, 256, 128);
        std::vector<uint8_t> bsp = cm_maps::build(room);
        dir.write("basekv/maps/test.bsp", std::string(bsp.begin(), bsp.end()));
        char exe[] = "exe", set[] = "+set", basedir[] = "basedir";
        char* argv[] = {exe, set, basedir, base.data()};
        Com_Init(4, argv);
        CL_RegisterVariables();
        R_InstallNull();
        S_InstallNull();
        CL_ClearState();
    }
    void TearDown() override { host = host_hooks{}; }
    void set(int index, const char* text) { Com_StrCopy(cl.configstrings[index], text, MAX_CONFIGSTRING_CHARS); }
};

TEST_F(prep_fixture, NothingBeforeTheWorldModelIsKnown) {
    set(CS_MODELS + 2, "models/box/tris.md2");
    CL_PrepRefresh();
    EXPECT_FALSE(cl.refresh_prepped);
    EXPECT_EQ(cl.model_draw[2], nullptr);
}

TEST_F(prep_fixture, RegistersModelsPicturesAndPlayersOfTheLevel) {
    set(CS_MODELS + 1, "maps/test.bsp");
    Com_StrCopy(cls.mapname, "test", sizeof cls.mapname);
    set(CS_MODELS + 2, "models/box/tris.md2");
    set(CS_MODELS + 3, "#w_rifle.md2");  // a visible weapon name, not a model of the level
    set(CS_MODELS + 4, "models/missing/tris.md2");
    set(CS_MODELS + 6, "models/box/tris.md2");  // past the first empty slot: not looked at
    set(CS_IMAGES + 1, "hud");
    set(CS_PLAYERSKINS + 0, "Bob\\male/grunt");
    set(CS_SKY, "unit1_");
    CL_PrepRefresh();

    EXPECT_TRUE(cl.refresh_prepped);
    EXPECT_TRUE(cl.force_refdef);
    EXPECT_NE(cl.model_draw[2], nullptr);
    EXPECT_EQ(cl.model_draw[3], nullptr);
    EXPECT_EQ(cl.model_draw[4], nullptr);
    EXPECT_EQ(cl.model_draw[6], nullptr);
    EXPECT_NE(cl.image_precache[1], nullptr);
    EXPECT_STREQ(cl.clientinfo[0].name, "Bob");
    EXPECT_NE(cl.clientinfo[0].model, nullptr);
    EXPECT_NE(cl.clientinfo[0].skin, nullptr);
    EXPECT_NE(cl.baseclientinfo.model, nullptr);
    EXPECT_EQ(cl.clientinfo[1].model, nullptr);  // no configstring, nothing loaded
}

}  // namespace
