// The client command stream over real UDP: the level-entry handshake, moves
// that walk the player, loss recovery, the checksum, the per-packet limits,
// user info, and malformed packets that drop only their sender.
#include "tests/unit/sv_conn_fixture.h"

using conn_test::in_game;

namespace {

usercmd forward_cmd(int msec = 50) {
    usercmd cmd{};
    cmd.msec = static_cast<uint8_t>(msec);
    cmd.forwardmove = 400;
    return cmd;
}

}  // namespace

TEST(SvConnStream, HandshakeDeliversGameStateAndMovesWalkThePlayer) {
    conn_test::server server;
    script_client c;
    server.attach(c);
    ASSERT_TRUE(in_game(c, "walker"));

    EXPECT_TRUE(c.got_serverdata);
    EXPECT_EQ(c.spawncount, static_cast<int32_t>(svs.spawncount));
    EXPECT_EQ(c.playernum, 0);
    EXPECT_EQ(c.levelname, "arena");
    EXPECT_EQ(c.configstrings[CS_MODELS + 1], "maps/arena.bsp");
    EXPECT_EQ(c.configstrings[CS_NAME], "arena");
    EXPECT_FALSE(c.configstrings[CS_MAPCHECKSUM].empty());
    EXPECT_EQ(svs.clients[0].state, cs_spawned);

    // View angles are zero, so forward is +x: the origin in the snapshots
    // follows the walk.
    const script_frame* first = c.latest();
    ASSERT_NE(first, nullptr);
    float x0 = first->ps.pmove.origin[0] * 0.125f;
    EXPECT_NEAR(x0, 0, 1);
    c.move_cmd = forward_cmd();
    c.run(1500);
    const script_frame* later = c.latest();
    ASSERT_NE(later, nullptr);
    float x1 = later->ps.pmove.origin[0] * 0.125f;
    float y1 = later->ps.pmove.origin[1] * 0.125f;
    EXPECT_GT(x1, x0 + 100) << "the player should have walked forward";
    EXPECT_NEAR(y1, -400, 2) << "no sideways drift";
    // The player's own entity moves with it.
    auto self = later->entities.find(1);
    ASSERT_NE(self, later->entities.end());
    EXPECT_NEAR(self->second.origin[0], x1, 40);
    EXPECT_EQ(c.parse_errors, 0);
}
