// A connection's life after the handshake: a client whose port goes away,
// a client whose address translator gives it a new port, a level change
// under a connected client, clients that connect but never enter, and
// clients entering a level restored from a damaged level file.
#include "tests/unit/sv_conn_fixture.h"

using conn_test::in_game;

namespace {

usercmd forward_cmd(int msec = 50) {
    usercmd cmd{};
    cmd.msec = static_cast<uint8_t>(msec);
    cmd.forwardmove = 400;
    return cmd;
}

int count_prints(const script_client& c, const std::string& part) {
    int n = 0;
    for (const std::string& p : c.prints) n += p.find(part) != std::string::npos;
    return n;
}

std::string address_of(int slot) { return NET_AdrToString(svs.clients[slot].netchan.remote_address); }

}  // namespace

// The server's next packet to a closed port bounces; the bounce names the
// port, so only the client behind it goes (every client here shares
// 127.0.0.1). It is a zombie, holding its slot, until zombietime has passed
// since its last packet; then the slot takes a new client.
TEST(SvConnLifecycle, AnUnreachablePortDropsOnlyThatClientAndFreesItsSlotAfterZombietime) {
    const struct {
        const char* name;
        bool spawned;        // in the game, or only connected (keep-alives once a second)
        const char* zombietime;
        int disconnects;     // the game hears of players only
    } cases[] = {
        {"spawned", true, "0.5", 1},
        {"connected", false, "2", 0},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        conn_test::disconnects = 0;
        conn_test::server server(2);
        Cvar_Set("zombietime", t.zombietime);
        script_client stay, gone;
        server.attach(stay);
        server.attach(gone);
        ASSERT_TRUE(in_game(stay, "stay"));
        if (t.spawned)
            ASSERT_TRUE(in_game(gone, "gone"));
        else
            ASSERT_EQ(gone.connect(script_userinfo("gone")), "client_connect");
        ASSERT_EQ(svs.clients[1].state, t.spawned ? cs_spawned : cs_connected);

        gone.close_socket();
        uint64_t closed = script_now_ms();
        stay.run(2500, [] { return svs.clients[1].state != cs_spawned && svs.clients[1].state != cs_connected; });
        EXPECT_EQ(svs.clients[1].state, cs_zombie) << "dropped well before any timeout";
        EXPECT_EQ(svs.clients[0].state, cs_spawned) << "the client on the other port stays";
        EXPECT_EQ(conn_test::disconnects, t.disconnects);

        // The zombie still holds its slot: the same program on a new port
        // finds the server full.
        gone.rebind();
        EXPECT_EQ(gone.connect(script_userinfo("back")), "print\nServer is full.\n");

        int frames_before = stay.frames_received;
        stay.run(3000, [] { return svs.clients[1].state == cs_free; });
        ASSERT_EQ(svs.clients[1].state, cs_free);
        if (t.spawned) {
            EXPECT_GE(script_now_ms() - closed, 400u) << "not freed before zombietime";
        }
        EXPECT_EQ(count_prints(stay, "gone was dropped, reason: connection reset by peer\n"), 1) << stay.all_prints();
        EXPECT_EQ(count_prints(stay, "timed out"), 0);
        EXPECT_GE(stay.frames_received - frames_before, 3) << "the other client keeps its snapshots";

        // Free again: the slot takes the returning client, whose new
        // connection starts from nothing.
        ASSERT_TRUE(in_game(gone, "back"));
        gone.run(300, [&] { return gone.latest() != nullptr; });
        EXPECT_EQ(gone.playernum, 1);
        EXPECT_EQ(svs.clients[1].state, cs_spawned);
        EXPECT_STREQ(svs.clients[1].name, "back");
        ASSERT_NE(gone.latest(), nullptr);
        EXPECT_EQ(stay.parse_errors + gone.parse_errors, 0);
    }
}

// An address translator moves the client to a new port; the qport still
// names its slot. A packet from the new port with another qport belongs to
// someone else and changes nothing; the first accepted packet with the
// right one moves the channel to the new port, and the game goes on there.
TEST(SvConnLifecycle, ANewPortWithTheSameQportKeepsTheChannel) {
    conn_test::server server;
    script_client c;
    server.attach(c);
    ASSERT_TRUE(in_game(c, "roamer"));
    c.run(300);
    int old_port = c.local_port();
    ASSERT_EQ(address_of(0), "127.0.0.1:" + std::to_string(old_port));
    ASSERT_NE(c.latest(), nullptr);
    float x0 = c.latest()->ps.pmove.origin[0] * 0.125f;

    print_capture console;
    c.rebind();
    int new_port = c.local_port();
    ASSERT_NE(new_port, old_port);

    // Another qport from the new port: not this slot's packet.
    std::vector<uint8_t> echo{clc_stringcmd};
    for (char ch : std::string("echo stranger")) echo.push_back(static_cast<uint8_t>(ch));
    echo.push_back(0);
    c.transmit_raw(echo, c.kport ^ 0x5a5a);
    SV_ReadPackets();
    EXPECT_EQ(address_of(0), "127.0.0.1:" + std::to_string(old_port));
    EXPECT_EQ(console.text().find("fixing up a translated port"), std::string::npos);

    // The right qport: adopted before the server sends again (the old port
    // is closed, so a snapshot there would bounce).
    c.move_cmd = forward_cmd();
    c.send_move(c.move_cmd);
    c.stringcmd("echo settled");
    int frames_before = c.frames_received;
    c.run(1500);
    EXPECT_EQ(address_of(0), "127.0.0.1:" + std::to_string(new_port));
    EXPECT_NE(console.text().find("SV_ReadPackets: fixing up a translated port\n"), std::string::npos)
        << console.text();
    EXPECT_EQ(svs.clients[0].state, cs_spawned);
    EXPECT_EQ(conn_test::disconnects, 0);
    EXPECT_GE(c.frames_received - frames_before, 8) << "snapshots reach the new port";
    ASSERT_NE(c.latest(), nullptr);
    EXPECT_GT(c.latest()->ps.pmove.origin[0] * 0.125f, x0 + 100) << "moves from the new port walk the player";
    EXPECT_EQ(count_prints(c, "echo:settled"), 1) << "the reliable stream goes on";
    EXPECT_EQ(count_prints(c, "echo:stranger"), 0);
    EXPECT_EQ(c.parse_errors, 0);
}

// A level change under a connected client: it is told to reconnect, enters
// again, and then holds the new level's state only (spawn count, config
// strings, baselines) and gets a snapshot that deltas from nothing of the
// old level.
TEST(SvConnLifecycle, AClientThatReconnectsAfterALevelChangeGetsTheNewLevel) {
    conn_test::begins = 0;
    conn_test::server server(4, "arena", 30);
    script_client c;
    server.attach(c);
    ASSERT_TRUE(in_game(c, "traveller"));
    c.run(300);
    const int first_grid = conn_test::maxclients + 1;
    ASSERT_EQ(c.baselines.size(), 30u);
    ASSERT_TRUE(c.baselines.count(first_grid + 29));
    int32_t old_spawncount = c.spawncount;
    std::string old_checksum = c.configstrings[CS_MAPCHECKSUM];

    server.game.write_map("pool", cm_test::compile_sample("pool"));
    conn_test::level_entities = 12;
    try {
        SV_Map(false, "pool", false);
    } catch (const com_abort&) {
        FAIL() << "map change raised: " << Com_ErrorMessage();
    }
    EXPECT_EQ(svs.clients[0].state, cs_connected);
    // What the old level sent on its way out.
    c.drain();
    c.frame_headers.clear();
    c.run(5000, [&] { return c.levelname == "pool" && c.spawned && c.latest() != nullptr; });
    ASSERT_EQ(c.levelname, "pool");
    ASSERT_NE(c.latest(), nullptr);

    EXPECT_EQ(svs.clients[0].state, cs_spawned);
    EXPECT_EQ(conn_test::begins, 2);
    EXPECT_EQ(c.spawncount, static_cast<int32_t>(svs.spawncount));
    EXPECT_NE(c.spawncount, old_spawncount);

    // The configstrings are the new level's, none left of the old one.
    EXPECT_EQ(c.configstrings[CS_MODELS + 1], "maps/pool.bsp");
    EXPECT_NE(c.configstrings[CS_MAPCHECKSUM], old_checksum);
    int held = 0;
    for (int i = 0; i < MAX_CONFIGSTRINGS; i++) {
        if (!sv.configstrings[i][0]) continue;
        held++;
        EXPECT_EQ(c.configstrings[i], std::string(sv.configstrings[i]).substr(0, 64)) << i;
    }
    EXPECT_EQ(static_cast<int>(c.configstrings.size()), held);

    // Baselines of the twelve entities the new level spawned (and of the
    // player's entity, which the game kept), none of the old level's.
    for (int e = first_grid; e < first_grid + 12; e++) {
        ASSERT_TRUE(c.baselines.count(e)) << e;
        EXPECT_EQ(c.baselines[e].frame, sv.baselines[e].frame) << e;
        EXPECT_EQ(c.baselines[e].skinnum, sv.baselines[e].skinnum) << e;
    }
    for (const auto& [number, state] : c.baselines) {
        EXPECT_LT(number, first_grid + 12) << "a baseline of the old level";
        EXPECT_EQ(state.modelindex, sv.baselines[number].modelindex) << number;
    }
    EXPECT_EQ(c.baselines.size(), 13u);

    // The first snapshot of the new level is a full one, and it holds the
    // new level's entities and the player at its spawn spot.
    ASSERT_FALSE(c.frame_headers.empty());
    EXPECT_EQ(c.frame_headers.front().second, -1);
    const script_frame* f = c.latest();
    for (int e = first_grid; e < first_grid + 12; e++) EXPECT_TRUE(f->entities.count(e)) << e;
    for (const auto& [number, state] : f->entities) EXPECT_LT(number, first_grid + 12) << "left from the old level";
    EXPECT_NEAR(f->ps.pmove.origin[1] * 0.125f, -400, 1);
    EXPECT_EQ(c.parse_errors, 0);
}

// Timeouts count from the last packet, whatever the state: a client that
// connected and then went silent without entering the game is freed (no
// zombie period, and the game never heard of it as a player); one that
// keeps its channel alive while it loads stays.
TEST(SvConnLifecycle, AConnectedClientThatNeverEntersTimesOut) {
    conn_test::disconnects = 0;
    conn_test::server server;
    Cvar_Set("timeout", "1");
    script_client watcher, idle, loading;
    server.attach(watcher);
    server.attach(idle);
    server.attach(loading);
    ASSERT_TRUE(in_game(watcher, "watcher"));
    ASSERT_EQ(idle.connect(script_userinfo("idle")), "client_connect");
    ASSERT_EQ(loading.connect(script_userinfo("loading")), "client_connect");
    ASSERT_EQ(svs.clients[1].state, cs_connected);

    // idle sends nothing more; loading sends empty packets ten times a
    // second but never asks for the level.
    uint64_t end = script_now_ms() + 3000;
    while (script_now_ms() < end && count_prints(watcher, "idle timed out") == 0) {
        watcher.run(100);
        loading.run(100);
    }
    EXPECT_EQ(svs.clients[1].state, cs_free) << "freed at once, no zombie period";
    EXPECT_EQ(count_prints(watcher, "idle timed out\n"), 1) << watcher.all_prints();
    EXPECT_EQ(conn_test::disconnects, 0);
    EXPECT_EQ(svs.clients[2].state, cs_connected);
    EXPECT_EQ(count_prints(watcher, "loading timed out"), 0);
    EXPECT_EQ(svs.clients[0].state, cs_spawned);

    // Its slot is the first free one again.
    script_client next;
    server.attach(next);
    ASSERT_TRUE(in_game(next, "next"));
    EXPECT_EQ(next.playernum, 1);
}

// A level file holds the configstrings as the table's bytes, and a damaged
// one need not end its texts: here the name and every slot up to the models
// run on without a terminator (2048 characters). A client entering that
// level still gets in: the reply to "new" carries the name's own slot, and
// the configstrings carry every slot.
TEST(SvConnLifecycle, ALevelNameThatRunsOnOverManySlotsStillLetsPlayersIn) {
    conn_test::server server(4, "arena");
    ASSERT_TRUE(SV_WriteLevelFile());
    std::string level = server.game.dir.read("basekv/save/current/arena.sv2");
    ASSERT_GT(level.size(), static_cast<size_t>(CS_MODELS * MAX_CONFIGSTRING_CHARS));
    level.replace(0, CS_MODELS * MAX_CONFIGSTRING_CHARS, CS_MODELS * MAX_CONFIGSTRING_CHARS, 'n');
    server.game.dir.write("basekv/save/current/arena.sv2", level);
    ASSERT_TRUE(SV_ReadLevelFile());
    ASSERT_EQ(strlen(sv.configstrings[CS_NAME]), static_cast<size_t>(CS_MODELS * MAX_CONFIGSTRING_CHARS));

    script_client c;
    server.attach(c);
    ASSERT_TRUE(in_game(c, "visitor"));
    EXPECT_EQ(svs.clients[0].state, cs_spawned);
    EXPECT_EQ(c.levelname, std::string(MAX_CONFIGSTRING_CHARS - 1, 'n'));
    for (int i = CS_NAME; i < CS_MODELS; i++) EXPECT_EQ(c.configstrings[i], std::string(64, 'n')) << i;
    EXPECT_EQ(c.configstrings[CS_MODELS + 1], "maps/arena.bsp");
    EXPECT_EQ(count_prints(c, "overflowed"), 0);
    EXPECT_EQ(c.parse_errors, 0);
}
