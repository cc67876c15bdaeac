// Status and kick with real scripted clients connected over UDP.
#include <gtest/gtest.h>

#include <string>

#include "tests/unit/sv_conn_fixture.h"

namespace {

using conn_test::in_game;

// Returns what the console line printed, so an empty string means the command ran without a word.
std::string run_line(const char* line) {
    print_capture capture;
    Cmd_ExecuteLine(line);
    return capture.text();
}

TEST(SvOpsClients, StatusListsThePlayersAndKickDropsTheOneNamed) {
    conn_test::server server;
    script_client ann, bob;
    server.attach(ann);
    server.attach(bob);
    // Slots are handed out in the order of connecting: ann gets 0 and bob 1. The rows, the slot
    // checks and "kick 0" below depend on it.
    ASSERT_TRUE(in_game(ann, "ann"));
    ASSERT_TRUE(in_game(bob, "bob"));
    ann.run(300);

    std::string status = run_line("status");
    EXPECT_NE(status.find("map              : arena\n"), std::string::npos) << status;
    EXPECT_NE(status.find("num score ping name            lastmsg address               kport \n"), std::string::npos);
    // Each row starts with the slot number, 3 wide, and the score, 5 wide, so these pieces match
    // slots 0 and 1 with no points.
    for (const char* row : {"  0     0 ", "  1     0 "}) EXPECT_NE(status.find(row), std::string::npos) << status;
    for (const char* name : {" ann             ", " bob             "})
        EXPECT_NE(status.find(name), std::string::npos) << status;
    EXPECT_NE(status.find("127.0.0.1:"), std::string::npos) << status;
    EXPECT_EQ(status.find("CNCT"), std::string::npos) << "both are in the game";

    ASSERT_EQ(run_line("kick bob"), "");
    // Runs until the condition holds, with 1000 as the limit, so the result is checked again
    // afterwards.
    bob.run(1000, [&] { return bob.disconnected; });
    EXPECT_TRUE(bob.disconnected);
    EXPECT_NE(bob.all_prints().find("You were kicked from the game\n"), std::string::npos) << bob.all_prints();
    ann.run(500, [&] { return ann.all_prints().find("bob was kicked\n") != std::string::npos; });
    EXPECT_NE(ann.all_prints().find("bob was kicked\n"), std::string::npos) << ann.all_prints();
    EXPECT_FALSE(ann.disconnected);
    // A kicked client's slot stays a zombie at first and is not free at once.
    EXPECT_EQ(server.slot(1)->state, cs_zombie);
    EXPECT_EQ(server.slot(0)->state, cs_spawned);

    // A number picks the slot instead of a name.
    ASSERT_EQ(run_line("kick 0"), "");
    ann.run(1000, [&] { return ann.disconnected; });
    EXPECT_TRUE(ann.disconnected);
    EXPECT_EQ(run_line("kick 7"), "Bad client slot: 7\n");
}

}  // namespace
