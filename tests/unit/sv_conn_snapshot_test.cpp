// Snapshots: what each client sees, the delta against the acknowledged
// frame, owners' missiles, and snapshots that do not fit one packet.
#include <algorithm>
#include <vector>

#include "tests/unit/sv_conn_fixture.h"

using conn_test::in_game;

TEST(SvConnSnapshot, TwoClientsSeeEachOtherMoveAndLeave) {
    conn_test::server server;
    script_client a, b;
    server.attach(a);
    server.attach(b);
    ASSERT_TRUE(in_game(a, "alpha"));
    ASSERT_TRUE(in_game(b, "beta"));
    a.run(400);
    // a is entity 1, b entity 2; both stand in the hall.
    ASSERT_NE(a.latest(), nullptr);
    ASSERT_TRUE(a.latest()->entities.count(2));
    EXPECT_NEAR(a.latest()->entities.at(2).origin[0], -384, 1);

    // b walks: a sees it move.
    b.move_cmd.msec = 50;
    b.move_cmd.forwardmove = 400;
    b.run(1200);
    a.run(300);
    ASSERT_TRUE(a.latest()->entities.count(2));
    EXPECT_GT(a.latest()->entities.at(2).origin[0], -384 + 100);
    EXPECT_NEAR(a.latest()->entities.at(2).origin[0], b.latest()->ps.pmove.origin[0] * 0.125f, 60);

    // Chat reaches both.
    a.stringcmd("say hello beta");
    a.run(300);
    b.run(300);
    EXPECT_NE(b.all_prints().find("alpha: hello beta"), std::string::npos) << b.all_prints();

    // b leaves: it is removed from a's snapshots.
    b.stringcmd("disconnect");
    b.run(300);
    a.run(500);
    EXPECT_FALSE(a.latest()->entities.count(2));
    EXPECT_EQ(a.parse_errors, 0);
}

TEST(SvConnSnapshot, OnlyTheOwnerSeesItsMissileAsNotSolid) {
    conn_test::server server;
    script_client a, b;
    server.attach(a);
    server.attach(b);
    ASSERT_TRUE(in_game(a, "owner"));
    ASSERT_TRUE(in_game(b, "other"));
    a.stringcmd("missile");
    a.run(500);
    b.run(300);
    int missile = conn_test::exports.num_edicts - 1;
    int32_t packed = EDICT_NUM(missile)->s.solid;
    ASSERT_NE(packed, 0);
    ASSERT_TRUE(a.latest()->entities.count(missile));
    ASSERT_TRUE(b.latest()->entities.count(missile));
    EXPECT_EQ(a.latest()->entities.at(missile).solid, 0);
    EXPECT_EQ(b.latest()->entities.at(missile).solid, packed);
}

TEST(SvConnSnapshot, DeltaOnlyAgainstARecentAcknowledgedFrame) {
    conn_test::server server;
    script_client c;
    server.attach(c);
    ASSERT_TRUE(in_game(c, "acker"));
    c.auto_move = false;
    c.run(300);

    // Acknowledge one frame and hold it: the server deltas against it for
    // 12 frames and then sends full snapshots.
    int32_t acked = c.last_frame;
    usercmd cmds[3]{};
    c.transmit(c.move_bytes(cmds, acked));
    c.frame_headers.clear();
    c.run(2200);
    int deltas = 0, fulls = 0;
    for (auto [frame, delta] : c.frame_headers) {
        if (frame - acked < 13) {
            if (frame > acked + 1) {
                EXPECT_EQ(delta, acked) << frame;
            }
            deltas += delta == acked;
        } else {
            EXPECT_EQ(delta, -1) << frame;
            fulls++;
        }
    }
    EXPECT_GE(deltas, 8);
    EXPECT_GE(fulls, 5);

    // An acknowledgement of a frame not sent yet (or a negative one) never
    // selects a base.
    for (int32_t claim : {static_cast<int32_t>(sv.framenum) + 5, -7, 0}) {
        c.transmit(c.move_bytes(cmds, claim));
        c.frame_headers.clear();
        c.run(400);
        ASSERT_FALSE(c.frame_headers.empty());
        for (auto [frame, delta] : c.frame_headers) EXPECT_EQ(delta, -1) << "claim " << claim << " frame " << frame;
    }
}

TEST(SvConnSnapshot, CrowdedSnapshotsAreCutToThePacketAndStayTrue) {
    conn_test::server server;
    script_client c;
    server.attach(c);
    ASSERT_TRUE(in_game(c, "crowd"));
    c.stringcmd("ents 400");
    // Reliable traffic alongside: a long burst of text commands.
    for (int i = 0; i < 30; i++) c.stringcmd("echo filler text to keep the reliable stream busy " + std::to_string(i));
    c.run(4000);
    EXPECT_LE(c.max_packet, 1400);
    EXPECT_EQ(c.parse_errors, 0);
    EXPECT_EQ(svs.clients[0].state, cs_spawned);

    // Once the cut snapshots have caught up, the client holds every entity
    // exactly as the server has it.
    const script_frame* f = c.latest();
    ASSERT_NE(f, nullptr);
    int checked = 0;
    for (int e = conn_test::maxclients + 1; e < conn_test::exports.num_edicts; e++) {
        const entity_state& truth = EDICT_NUM(e)->s;
        auto it = f->entities.find(e);
        ASSERT_NE(it, f->entities.end()) << e;
        EXPECT_EQ(it->second.frame, truth.frame) << e;
        EXPECT_EQ(it->second.skinnum, truth.skinnum) << e;
        EXPECT_EQ(it->second.effects, truth.effects) << e;
        EXPECT_NEAR(it->second.origin[0], truth.origin[0], 0.2) << e;
        checked++;
    }
    EXPECT_EQ(checked, 400);
}

TEST(SvConnSnapshot, RateControlSkipsFramesAndCountsThem) {
    conn_test::server server;
    script_client c;
    server.attach(c);
    ASSERT_TRUE(in_game(c, "slow"));
    c.stringcmd("ents 150");
    c.stringcmd("spin");
    c.userinfo("\\name\\slow\\rate\\1000");
    c.run(1000);
    c.frame_headers.clear();
    c.suppressed_counts.clear();
    uint32_t start = sv.framenum;
    c.run(3000);
    uint32_t frames = sv.framenum - start;
    int sent = static_cast<int>(c.frame_headers.size());
    EXPECT_LT(sent, static_cast<int>(frames) / 2) << "a 1000 bytes/s client gets fewer snapshots";
    EXPECT_GT(sent, 0);
    // Every skipped frame is reported in the next snapshot.
    int skipped = 0;
    for (size_t i = 1; i < c.frame_headers.size(); i++) {
        int gap = c.frame_headers[i].first - c.frame_headers[i - 1].first - 1;
        EXPECT_EQ(c.suppressed_counts[i], gap) << "frame " << c.frame_headers[i].first;
        skipped += gap;
    }
    EXPECT_GT(skipped, sent);
}

// arena's west room lies behind a door with an area portal. While the portal
// is closed nobody on either side sees or hears the other; opened, both do.
TEST(SvConnSnapshot, AClosedAreaPortalHidesWhatIsBehindItAndMutesItsSounds) {
    conn_test::server server;
    script_client a, b, c;  // entities 1 and 2 in the hall, 3 in the west room
    server.attach(a);
    server.attach(b);
    server.attach(c);
    ASSERT_TRUE(in_game(a, "hall"));
    ASSERT_TRUE(in_game(b, "hall2"));
    ASSERT_TRUE(in_game(c, "west"));
    const int portal = 1;

    auto look = [&] {
        a.run(300);
        c.run(300);
        a.run(200);
    };
    auto sounds_heard_after_c_shouts = [&] {
        int before = a.sounds;
        c.stringcmd("sound 1 0");  // normal attenuation, from c's entity
        c.run(300);
        a.run(300);
        return a.sounds - before;
    };
    for (int open : {0, 1, 0}) {
        SCOPED_TRACE(open ? "portal open" : "portal closed");
        CM_SetAreaPortalState(portal, open);
        look();
        ASSERT_NE(a.latest(), nullptr);
        ASSERT_NE(c.latest(), nullptr);
        EXPECT_TRUE(a.latest()->entities.count(2)) << "the hall is always in view";
        EXPECT_EQ(a.latest()->entities.count(3), static_cast<size_t>(open));
        EXPECT_EQ(c.latest()->entities.count(1), static_cast<size_t>(open));
        EXPECT_EQ(sounds_heard_after_c_shouts(), open);
    }
    EXPECT_EQ(a.parse_errors + c.parse_errors, 0);
}

// The running index of the shared entity ring passes 2^32 after a long
// uptime (sooner with many clients and entities). A ring whose size is not a
// power of two (three slots: 3072 states) must still keep a held base intact
// across that point, so the deltas against it stay true.
TEST(SvConnSnapshot, DeltasStayTrueWhenTheEntityRingIndexWraps) {
    conn_test::server server(3);
    script_client c;
    server.attach(c);
    ASSERT_TRUE(in_game(c, "longrun"));
    c.stringcmd("ents 200");
    c.run(1500);
    c.auto_move = false;
    c.run(300);
    ASSERT_NE(c.latest(), nullptr);
    int32_t acked = c.last_frame;

    // Move every running index forward (the states with them) so that the
    // next frame crosses 2^32 while the acknowledged one lies before it.
    using running = decltype(svs.next_client_entities);
    running ring = svs.num_client_entities;
    running shift = running{0xFFFFFFFFu - 150} - svs.next_client_entities;
    std::vector<entity_state> moved(ring);
    for (running r = svs.next_client_entities - ring; r != svs.next_client_entities; r++)
        moved[(r + shift) % ring] = svs.client_entities[r % ring];
    std::copy(moved.begin(), moved.end(), svs.client_entities);
    svs.next_client_entities += shift;
    for (int i = 0; i < 3; i++)
        for (client_frame& f : svs.clients[i].frames) f.first_entity += shift;

    // Hold the acknowledgement: the server deltas against it for 12 frames,
    // while the ring index wraps.
    usercmd cmds[3]{};
    c.transmit(c.move_bytes(cmds, acked));
    c.frame_headers.clear();
    c.run(1000);
    int deltas = 0;
    for (auto [frame, delta] : c.frame_headers) deltas += delta == acked;
    EXPECT_GE(deltas, 6);
    EXPECT_LT(static_cast<uint32_t>(svs.next_client_entities), 0x80000000u) << "the index went past 2^32";

    const script_frame* f = c.latest();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->deltaframe, acked);
    EXPECT_EQ(c.parse_errors, 0);
    for (int e = conn_test::maxclients + 1; e < conn_test::exports.num_edicts; e++) {
        const entity_state& truth = EDICT_NUM(e)->s;
        auto it = f->entities.find(e);
        ASSERT_NE(it, f->entities.end()) << e;
        EXPECT_EQ(it->second.frame, truth.frame) << e;
        EXPECT_EQ(it->second.skinnum, truth.skinnum) << e;
        EXPECT_NEAR(it->second.origin[0], truth.origin[0], 0.2) << e;
    }
    EXPECT_EQ(f->entities.size(), static_cast<size_t>(201));
}

// Players keep their entities from one level to the next. Until a player
// has entered the new level its entity still carries the areas and clusters
// of the old map, which may have more of them: the snapshots of those who
// entered first must not look them up in the new map.
TEST(SvConnSnapshot, APlayerNotYetInTheNewLevelIsNotPlacedByTheOldMap) {
    conn_test::server server(3);
    script_client a, b, c;  // entities 1 and 2 in the hall, 3 in the west room
    server.attach(a);
    server.attach(b);
    server.attach(c);
    ASSERT_TRUE(in_game(a, "first"));
    ASSERT_TRUE(in_game(b, "second"));
    ASSERT_TRUE(in_game(c, "west"));
    a.run(300);
    ASSERT_GT(server.player(2)->areanum, 1) << "the west room has an area box1 does not have";

    server.game.write_map("box1", cm_test::compile_sample("box1"));
    try {
        SV_Map(false, "box1", false);  // the game goes on: a level change
    } catch (const com_abort&) {
        FAIL() << Com_ErrorMessage();
    }
    ASSERT_STREQ(sv.name, "box1");
    // Only the first player comes back for now.
    a.run(2000, [&] {
        return a.spawned && a.spawncount == static_cast<int32_t>(svs.spawncount) && a.latest() &&
               a.latest()->serverframe > 5;
    });
    EXPECT_EQ(svs.clients[0].state, cs_spawned);
    EXPECT_EQ(svs.clients[2].state, cs_connected);
    a.run(500);
    EXPECT_EQ(sv.state, ss_game);
    EXPECT_EQ(a.parse_errors, 0);
}
