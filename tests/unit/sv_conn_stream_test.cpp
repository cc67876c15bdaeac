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

namespace {

std::vector<uint8_t> stringcmd_bytes(const std::string& text) {
    std::vector<uint8_t> out;
    out.push_back(clc_stringcmd);
    for (char ch : text) out.push_back(static_cast<uint8_t>(ch));
    out.push_back(0);
    return out;
}

std::vector<uint8_t> joined(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

int thinks(int slot) { return conn_test::entities[slot + 1].think_count; }

// Waits until the server has read what was sent (a few frames).
void settle(script_client& c, int ms = 250) { c.run(ms); }

int count_prints(const script_client& c, const std::string& part) {
    int n = 0;
    for (const std::string& p : c.prints) n += p.find(part) != std::string::npos;
    return n;
}

}  // namespace

TEST(SvConnStream, LostPacketsReplayTheOlderCommands) {
    conn_test::server server;
    script_client c;
    server.attach(c);
    ASSERT_TRUE(in_game(c, "lossy"));
    c.auto_move = false;
    settle(c);

    // dropped packets -> commands run: the newest, plus older ones for the
    // gap (lastcmd again beyond two), nothing but the newest from 20 on.
    const struct {
        int dropped, runs;
    } cases[] = {{0, 1}, {1, 2}, {2, 3}, {5, 6}, {19, 20}, {20, 1}, {100, 1}};
    for (const auto& t : cases) {
        int before = thinks(0);
        c.lose_packets(t.dropped);
        c.send_move(forward_cmd(10));
        settle(c);
        EXPECT_EQ(thinks(0) - before, t.runs) << "dropped " << t.dropped;
    }
}

// With sv_enforcetime set, the commands of a client that claims more time
// than has passed are skipped once its budget (the frames' time, at most
// 500 ms ahead) is spent; without it every command runs.
TEST(SvConnStream, TheTimeBudgetSkipsCommandsOnlyWhenEnforced) {
    for (int enforce : {0, 1}) {
        SCOPED_TRACE(enforce ? "enforced" : "not enforced");
        conn_test::server server;
        script_client c;
        server.attach(c);
        ASSERT_TRUE(in_game(c, "fast"));
        c.auto_move = false;
        Cvar_Set("sv_enforcetime", enforce ? "1" : "0");
        for (int i = 0; i < 2; i++) {
            c.send_move(forward_cmd(250));
            settle(c);
        }
        // One packet that replays 19 lost commands: 20 commands of 250 ms.
        int runs_before = thinks(0);
        int msec_before = conn_test::entities[1].msec_total;
        c.lose_packets(19);
        c.send_move(forward_cmd(250));
        settle(c);
        int runs = thinks(0) - runs_before;
        int msec = conn_test::entities[1].msec_total - msec_before;
        if (enforce) {
            EXPECT_GE(runs, 1);
            EXPECT_LE(runs, 2);
            EXPECT_LE(msec, 500);
        } else {
            EXPECT_EQ(runs, 20);
            EXPECT_EQ(msec, 20 * 250);
        }
        EXPECT_EQ(c.disconnected, false) << "an over-budget client is slowed, not dropped";
    }
}

TEST(SvConnStream, PerPacketRulesForMovesAndTextCommands) {
    conn_test::server server;
    script_client c;
    server.attach(c);
    ASSERT_TRUE(in_game(c, "rules"));
    c.auto_move = false;
    settle(c);
    usercmd cmds[3] = {forward_cmd(), forward_cmd(), forward_cmd()};

    // A wrong checksum: the move and everything after it are ignored.
    int before = thinks(0);
    c.transmit(joined({c.move_bytes(cmds, -1, true), stringcmd_bytes("echo after-bad-move")}));
    settle(c);
    EXPECT_EQ(thinks(0), before);
    EXPECT_EQ(count_prints(c, "echo:after-bad-move"), 0);

    // A second move ends the packet.
    before = thinks(0);
    std::vector<uint8_t> move = c.move_bytes(cmds, -1);
    c.transmit(joined({move, move, stringcmd_bytes("echo after-second-move")}));
    settle(c);
    EXPECT_EQ(thinks(0) - before, 1);
    EXPECT_EQ(count_prints(c, "echo:after-second-move"), 0);

    // Eight text commands: the first seven run.
    std::vector<uint8_t> eight;
    for (int i = 1; i <= 8; i++) {
        auto one = stringcmd_bytes("echo n" + std::to_string(i));
        eight.insert(eight.end(), one.begin(), one.end());
    }
    c.transmit(eight);
    settle(c);
    for (int i = 1; i <= 7; i++) EXPECT_EQ(count_prints(c, "echo:n" + std::to_string(i)), 1) << i;
    EXPECT_EQ(count_prints(c, "echo:n8"), 0);

    // Client text is never expanded.
    c.stringcmd("echo $rcon_password$hostname");
    settle(c);
    EXPECT_EQ(count_prints(c, "echo:$rcon_password$hostname"), 1);
    EXPECT_EQ(svs.clients[0].state, cs_spawned);
}

TEST(SvConnStream, TheAddressInTheUserInfoIsTheServers) {
    conn_test::server server;
    script_client c;
    server.attach(c);
    std::string forged = "\\ip\\1.2.3.4\\name\\forger\\ip\\5.6.7.8\\rate\\9000";
    ASSERT_EQ(c.connect(forged), "client_connect");
    ASSERT_TRUE(c.enter_game());
    std::string real = NET_AdrToString(svs.clients[0].netchan.remote_address);
    ASSERT_EQ(real.rfind("127.0.0.1:", 0), 0u);

    c.stringcmd("ip");
    settle(c);
    EXPECT_EQ(count_prints(c, "ip:" + real + "\n"), 1) << c.all_prints();

    c.userinfo("\\name\\forger2\\ip\\9.9.9.9\\rate\\20000");
    c.stringcmd("ip");
    settle(c);
    EXPECT_EQ(count_prints(c, "ip:" + real + "\n"), 2) << c.all_prints();
    EXPECT_STREQ(svs.clients[0].name, "forger2");
    EXPECT_EQ(svs.clients[0].rate, 15000);  // clamped
    EXPECT_EQ(count_prints(c, "9.9.9.9") + count_prints(c, "1.2.3.4"), 0);
}

// Each malformed packet drops its sender with a message; the other client
// keeps playing.
TEST(SvConnStream, MalformedPacketsDropOnlyTheirSender) {
    std::vector<uint8_t> long_userinfo{clc_userinfo};
    for (int i = 0; i < 120; i++) {
        const char* pair = "\\k\\vvv";
        long_userinfo.insert(long_userinfo.end(), pair, pair + 6);
    }
    long_userinfo.push_back(0);

    const struct {
        const char* name;
        std::vector<uint8_t> payload;
        const char* message;
    } cases[] = {
        {"clc_setting", {clc_setting, 0, 0, 1, 0}, "SV_ReadClientMessage: unknown command char"},
        {"opcode 200", {200}, "SV_ReadClientMessage: unknown command char"},
        {"opcode 0", {0}, "SV_ReadClientMessage: unknown command char"},
        {"short move", {clc_move, 0x12, 0xff, 0xff}, "SV_ReadClientMessage: badread"},
        {"unterminated text", {clc_stringcmd, 'e', 'c', 'h', 'o'}, "SV_ReadClientMessage: badread"},
        {"unterminated userinfo", {clc_userinfo, '\\', 'n'}, "SV_ReadClientMessage: badread"},
        {"userinfo without room for the address", long_userinfo, "userinfo too long"},
        {"negative download offset", stringcmd_bytes("download maps/x.bsp -4096"), "bad offset -4096"},
    };
    conn_test::server server(12);
    script_client good;
    server.attach(good);
    ASSERT_TRUE(in_game(good, "good"));
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        script_client bad;
        server.attach(bad);
        ASSERT_TRUE(in_game(bad, "bad"));
        int slot = bad.playernum;
        ASSERT_GT(slot, 0);
        print_capture console;
        bad.auto_move = false;
        bad.transmit(t.payload);
        int frames_before = good.frames_received;
        good.run(600);
        EXPECT_NE(console.text().find(t.message), std::string::npos) << console.text();
        EXPECT_EQ(svs.clients[slot].state, cs_zombie);
        EXPECT_EQ(svs.clients[0].state, cs_spawned);
        EXPECT_GE(good.frames_received - frames_before, 4);
        bad.run(200);
        EXPECT_TRUE(bad.disconnected);
    }
}

TEST(SvConnStream, HandshakeStepsCheckTheirNumbers) {
    conn_test::server server;
    script_client c;
    server.attach(c);
    c.auto_handshake = false;
    ASSERT_EQ(c.connect(script_userinfo("steps")), "client_connect");
    int sc = static_cast<int>(svs.spawncount);

    // A stale spawn count restarts with a fresh serverdata.
    c.stringcmd("configstrings " + std::to_string(sc - 1) + " 0");
    c.run(300);
    EXPECT_TRUE(c.got_serverdata);
    EXPECT_EQ(c.spawncount, sc);

    // Begin from another level does not spawn.
    c.stringcmd("begin " + std::to_string(sc + 7));
    c.run(300);
    EXPECT_EQ(svs.clients[0].state, cs_connected);

    // Start indices past the end send nothing but the next step.
    c.stufftexts.clear();
    c.stringcmd("configstrings " + std::to_string(sc) + " 2080");
    c.run(300);
    ASSERT_FALSE(c.stufftexts.empty());
    EXPECT_EQ(c.stufftexts.back(), "cmd baselines " + std::to_string(sc) + " 0\n");
    c.stringcmd("baselines " + std::to_string(sc) + " 1024");
    c.run(300);
    EXPECT_EQ(c.stufftexts.back(), "precache " + std::to_string(sc) + "\n");

    // A negative start index is a bad field: the client goes.
    print_capture console;
    c.stringcmd("configstrings " + std::to_string(sc) + " -5");
    c.run(300);
    EXPECT_NE(console.text().find("bad start index -5"), std::string::npos);
    EXPECT_EQ(svs.clients[0].state, cs_zombie);
}

TEST(SvConnStream, BeginRunsOnceAndBaselinesHoldTheLevelsEntities) {
    conn_test::server server;
    script_client c;
    server.attach(c);
    ASSERT_TRUE(in_game(c, "once"));
    EXPECT_EQ(conn_test::begins, 1);
    c.stringcmd("begin " + std::to_string(svs.spawncount));
    settle(c);
    EXPECT_EQ(conn_test::begins, 1);
    // Every baseline the server holds arrived, equal to what it holds.
    int expected = 0;
    for (int i = 0; i < MAX_EDICTS; i++) {
        const entity_state& b = sv.baselines[i];
        if (!b.modelindex && !b.sound && !b.effects) continue;
        expected++;
        ASSERT_TRUE(c.baselines.count(i)) << i;
        EXPECT_EQ(c.baselines[i].modelindex, b.modelindex);
    }
    EXPECT_EQ(static_cast<int>(c.baselines.size()), expected);
}

TEST(SvConnStream, SilentClientsTimeOutAndFreeTheirSlot) {
    conn_test::server server;
    Cvar_Set("timeout", "1");
    script_client quiet, talker;
    server.attach(quiet);
    server.attach(talker);
    ASSERT_TRUE(in_game(quiet, "quiet"));
    ASSERT_TRUE(in_game(talker, "talker"));
    // quiet sends nothing more; talker keeps playing (and runs the frames).
    talker.run(2500, [] { return svs.clients[0].state == cs_free; });
    EXPECT_EQ(svs.clients[0].state, cs_free) << "freed at once, no zombie period";
    EXPECT_EQ(svs.clients[1].state, cs_spawned);
    talker.run(300);
    EXPECT_EQ(count_prints(talker, "quiet timed out"), 1) << talker.all_prints();
    EXPECT_EQ(conn_test::disconnects, 1);
}

// More reliable text in one frame than the channel holds waits its turn and
// arrives whole and in order; text beyond its share of the backlog is left
// out for that client (and noted), while the game state behind it still
// goes; only game state beyond the backlog overflows the stream and drops
// the client.
TEST(SvConnStream, ReliableTextBeyondTheChannelWaitsAndArrivesInOrder) {
    conn_test::server server;
    script_client c, other;
    server.attach(c);
    server.attach(other);
    ASSERT_TRUE(in_game(c, "reader"));
    ASSERT_TRUE(in_game(other, "other"));
    settle(c);
    client_slot* cl = server.slot(0);
    const std::string line(50, 'x');
    constexpr int lines = 60;  // about 3.3 KB
    for (int i = 0; i < lines; i++) SV_ClientPrintf(cl, PRINT_HIGH, "%03d %s\n", i, line.c_str());
    EXPECT_GT(cl->backlog_length, 0) << "more than the channel holds";
    c.run(5000, [&] { return count_prints(c, " " + line) == lines; });
    std::vector<int> order;
    for (const std::string& p : c.prints)
        if (p.find(" " + line) != std::string::npos) order.push_back(std::stoi(p));
    ASSERT_EQ(order.size(), static_cast<size_t>(lines));
    for (int i = 0; i < lines; i++) EXPECT_EQ(order[i], i);
    EXPECT_EQ(cl->state, cs_spawned);
    EXPECT_EQ(cl->backlog_length, 0);

    // Text beyond the backlog: left out for this client, never a reason to
    // drop it; a configstring set behind it still arrives.
    print_capture console;
    c.prints.clear();
    const int flood = 2 * RELIABLE_BACKLOG_BYTES / 50;
    for (int i = 0; i < flood; i++) SV_ClientPrintf(cl, PRINT_HIGH, "%s\n", line.c_str());
    SV_SetConfigstring(CS_GENERAL + 1, "after the flood");
    c.run(5000, [&] { return c.configstrings[CS_GENERAL + 1] == "after the flood"; });
    EXPECT_EQ(c.configstrings[CS_GENERAL + 1], "after the flood");
    EXPECT_EQ(cl->state, cs_spawned);
    int arrived = count_prints(c, line);
    EXPECT_GT(arrived, 0);
    EXPECT_LT(arrived, flood);
    EXPECT_NE(console.text().find(std::to_string(flood - arrived) +
                                  " text messages left out for 1 client whose reliable backlog was full: reader"),
              std::string::npos)
        << console.text();

    // Game state beyond the backlog: the stream overflows and that client
    // alone goes.
    uint8_t command[64];
    sizebuf msg;
    SZ_Init(&msg, command, sizeof command);
    MSG_WriteByte(&msg, svc_stufftext);
    MSG_WriteString(&msg, ("echo " + line + "\n").c_str());
    for (int i = 0; i < 2 * RELIABLE_BACKLOG_BYTES / msg.cursize; i++) SV_WriteReliable(cl, msg.data, msg.cursize);
    other.run(500);
    EXPECT_EQ(cl->state, cs_zombie);
    EXPECT_NE(other.all_prints().find("reader overflowed"), std::string::npos) << other.all_prints();
    EXPECT_EQ(server.slot(1)->state, cs_spawned);
}
