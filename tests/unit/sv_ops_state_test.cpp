// Operator commands across the server's states and game modes: loading a
// saved game whose rules differ from the running game's, and the map
// commands in each server state.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/unit/sv_test_util.h"

namespace {

using sv_test::run;
using sv_test::server_dir;

// A game whose slot count differs from the saved one: loading it ends the
// running game over the slots that game has, not over the count the saved
// game brings along.
TEST(SvOpsLoad, ASaveWithOtherSlotCountsLoadsOverTheRunningGame) {
    const struct {
        const char* saved_coop;
        const char* running_coop;
        int saved_slots;
    } cases[] = {
        {"1", "0", 4},  // a coop save loaded over a single-player game
        {"0", "1", 1},  // and the other way round
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.saved_coop);
        server_dir server;
        Cvar_ForceSet("dedicated", "0");
        Cvar_ForceSet("deathmatch", "0");
        Cvar_ForceSet("coop", c.saved_coop);
        ASSERT_EQ(run("map base1"), "");
        ASSERT_EQ(sv_maxclients->integer, c.saved_slots);
        ASSERT_EQ(run("save s1"), "");
        ASSERT_TRUE(std::filesystem::exists(server.dir.path + "/basekv/save/s1/server.ssv"));

        Cvar_ForceSet("coop", c.running_coop);
        ASSERT_EQ(run("map base2"), "");
        ASSERT_NE(sv_maxclients->integer, c.saved_slots);
        print_capture capture;
        ASSERT_EQ(run("load s1"), "");
        EXPECT_NE(capture.text().find("Loading game...\n"), std::string::npos) << capture.text();
        EXPECT_EQ(sv.state, ss_game);
        EXPECT_STREQ(sv.name, "base1");
        EXPECT_EQ(sv_maxclients->integer, c.saved_slots);
        EXPECT_EQ(std::string(Cvar_String("coop")), c.saved_coop);
    }
}

}  // namespace

// A level string longer than a level string holds (63 characters) is
// refused whole by both map commands: cut short it would name another
// spawn point or another next level than the one asked for.
TEST(SvOpsMaps, LevelStringsTooLongToHoldAreRefusedWhole) {
    server_dir server;
    Cvar_ForceSet("deathmatch", "1");
    ASSERT_EQ(run("map kvdm1"), "");
    const uint32_t spawncount = svs.spawncount;
    const std::string spawnpoint = "kvdm2$" + std::string(60, 's');
    const std::string next = "kvdm2+" + std::string(58, 'n') + "+kvdm1";
    for (const char* command : {"map", "gamemap"}) {
        for (const std::string& level : {spawnpoint, next}) {
            SCOPED_TRACE(std::string(command) + " " + level);
            print_capture capture;
            ASSERT_EQ(run(std::string(command) + " \"" + level + "\""), "");
            EXPECT_EQ(capture.text(), "Bad level name " + level + ": too long\n");
            EXPECT_EQ(sv.state, ss_game);
            EXPECT_STREQ(sv.name, "kvdm1");
            EXPECT_EQ(svs.spawncount, spawncount);
        }
    }
    // 63 characters still fit.
    const std::string longest = "kvdm2$" + std::string(57, 's');
    ASSERT_EQ(run("gamemap \"" + longest + "\""), "");
    EXPECT_STREQ(sv.name, "kvdm2");
    EXPECT_STREQ(svs.mapcmd, longest.c_str());
}
