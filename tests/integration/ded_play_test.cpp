// The dedicated server end to end: tarnex2-ded on a free port of 127.0.0.1
// with the sample game module and data, driven by scripted clients over UDP.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "tests/support/archive_writer.h"
#include "tests/support/process.h"
#include "tests/support/script_client.h"

#ifdef T2_HAVE_MAPC
#include "mapc.h"
#endif

namespace {

// A game tree of its own: the built data and module, plus a loose map that
// may be downloaded.
struct ded_tree {
    temp_dir dir;
    std::string tiny_map;
    ded_tree() {
        std::string build = T2_BUILD_DIR;
        dir.write("basekv/pak0.pak", read_bytes(build + "/basekv/pak0.pak"));
        dir.write("basekv/gamex86_64.so", read_bytes(build + "/basekv/gamex86_64.so"));
        chmod((dir.path + "/basekv/gamex86_64.so").c_str(), 0755);
        tiny_map = read_bytes(std::string(T2_SOURCE_DIR) + "/tools/maps/box1.map");
#ifdef T2_HAVE_MAPC
        std::vector<uint8_t> bsp;
        std::string error;
        EXPECT_TRUE(mapc_compile(tiny_map, "tiny", bsp, error)) << error;
        tiny_map.assign(bsp.begin(), bsp.end());
#endif
        dir.write("basekv/maps/tiny.bsp", tiny_map);
#ifdef T2_HAVE_MAPC
        // One room with two deathmatch spots facing north: whoever spawns
        // where, the two players stand in each other's view.
        std::string duel = read_bytes(std::string(T2_SOURCE_DIR) + "/tools/maps/box1.map");
        duel += "entity info_player_deathmatch\n  origin -128 -128 24\n  angle 90\nend\n"
                "entity info_player_deathmatch\n  origin 128 -128 24\n  angle 90\nend\n";
        EXPECT_TRUE(mapc_compile(duel, "duel", bsp, error)) << error;
        dir.write("basekv/maps/duel.bsp", std::string(bsp.begin(), bsp.end()));
#endif
    }
};

std::vector<std::string> server_args(const ded_tree& tree, std::initializer_list<std::string> more = {},
                                     const char* map = "arena") {
    std::vector<std::string> args = {"+set", "basedir", tree.dir.path, "+set", "deathmatch", "1", "+set",
                                     "rcon_password", "letmein", "+set", "hostname", "dedtest"};
    args.insert(args.end(), more.begin(), more.end());
    for (const char* a : {"+map", map}) args.push_back(a);
    return args;
}

// The entity numbers of the other players a frame shows.
std::vector<int> other_players(const script_frame& frame, int own_number) {
    std::vector<int> seen;
    for (const auto& [number, state] : frame.entities)
        if (number >= 1 && number <= 8 && number != own_number) seen.push_back(number);
    return seen;
}

bool ready(ded_server& server) {
    if (!server.wait_for("-------------------------------------\n", 15000)) return false;
    // The socket is open once the level spawned; a ping proves it.
    script_client probe;
    probe.set_server(server.port);
    for (int i = 0; i < 50; i++)
        if (probe.request("ping", 200) == "ack") return true;
    return false;
}

std::string joined_prints(const script_client& c) { return c.all_prints(); }

}  // namespace

TEST(DedPlay, TwoPlayersWalkSeeEachOtherAndChat) {
#ifndef T2_HAVE_MAPC
    GTEST_SKIP() << "needs the map compiler for its one-room map";
#endif
    ded_tree tree;
    ded_server server(server_args(tree, {}, "duel"));
    ASSERT_TRUE(ready(server)) << server.output();

    script_client a, b;
    a.set_server(server.port);
    b.set_server(server.port);
    ASSERT_EQ(a.connect(script_userinfo("alpha")), "client_connect");
    ASSERT_TRUE(a.enter_game(8000)) << server.output();
    const int a_number = a.playernum + 1;
    a.run(300);
    ASSERT_NE(a.latest(), nullptr);
    EXPECT_TRUE(other_players(*a.latest(), a_number).empty()) << "nobody else is in the game yet";

    // The game state names the map and what the sample game precaches.
    EXPECT_EQ(a.configstrings[CS_MODELS + 1], "maps/duel.bsp");
    auto has_configstring = [&](int first, int count, const std::string& value) {
        for (int i = first; i < first + count; i++)
            if (a.configstrings.count(i) && a.configstrings[i] == value) return true;
        return false;
    };
    EXPECT_TRUE(has_configstring(CS_MODELS, MAX_MODELS, "players/male/tris.md2"));
    EXPECT_TRUE(has_configstring(CS_SOUNDS, MAX_SOUNDS, "items/s_health.wav"));
    EXPECT_TRUE(has_configstring(CS_IMAGES, MAX_IMAGES, "i_health"));

    // b joins: each sees the other appear.
    ASSERT_EQ(b.connect(script_userinfo("beta")), "client_connect");
    ASSERT_TRUE(b.enter_game(8000)) << server.output();
    const int b_number = b.playernum + 1;
    ASSERT_NE(a_number, b_number);
    a.run(400);
    b.run(400);
    EXPECT_EQ(other_players(*a.latest(), a_number), std::vector<int>{b_number});
    EXPECT_EQ(other_players(*b.latest(), b_number), std::vector<int>{a_number});
    int16_t start[3];
    memcpy(start, a.latest()->ps.pmove.origin, sizeof start);

    // a walks north (both spots face north), then stands still.
    a.move_cmd.msec = 50;
    a.move_cmd.forwardmove = 300;
    a.run(1200);
    a.move_cmd.forwardmove = 0;
    a.run(800);
    const script_frame* later = a.latest();
    ASSERT_NE(later, nullptr);
    EXPECT_GT((later->ps.pmove.origin[1] - start[1]) * 0.125f, 100.0f) << "a walked more than 100 units north";
    EXPECT_NEAR(later->ps.pmove.origin[0], start[0], 8) << "straight ahead, not sideways";

    // b sees a standing where a's own movement put it.
    b.run(400);
    const script_frame* fb = b.latest();
    ASSERT_NE(fb, nullptr);
    auto seen = fb->entities.find(a_number);
    ASSERT_NE(seen, fb->entities.end()) << "b still sees a";
    for (int i = 0; i < 3; i++) EXPECT_NEAR(seen->second.origin[i], later->ps.pmove.origin[i] * 0.125f, 1.0f) << i;

    a.stringcmd("say \"hello beta\"");
    a.run(300);
    b.run(500);
    EXPECT_NE(joined_prints(b).find("alpha: hello beta"), std::string::npos) << joined_prints(b);

    // The operator's say reaches the players, without its quotes.
    script_client operator_console;
    operator_console.set_server(server.port);
    operator_console.request("rcon letmein say \"server notice\"");
    b.run(400);
    EXPECT_NE(joined_prints(b).find("console: server notice\n"), std::string::npos) << joined_prints(b);

    // a leaves: b's snapshots drop it.
    a.stringcmd("disconnect");
    a.run(300);
    b.run(800);
    EXPECT_TRUE(other_players(*b.latest(), b_number).empty());
    EXPECT_EQ(a.parse_errors, 0);
    EXPECT_EQ(b.parse_errors, 0);
    EXPECT_LE(b.max_packet, 1400);
}

TEST(DedPlay, QueriesRconAndDownloads) {
    ded_tree tree;
    ded_server server(server_args(tree));
    ASSERT_TRUE(ready(server)) << server.output();
    script_client q;
    q.set_server(server.port);

    EXPECT_EQ(q.request("ping"), "ack");
    EXPECT_EQ(q.request("info 34"), "info\n         dedtest    arena  0/ 8\n");
    EXPECT_EQ(q.request("info 35"), "info\ndedtest: wrong version\n");
    std::string status = q.request("status");
    EXPECT_EQ(status.rfind("print\n", 0), 0u);
    EXPECT_NE(status.find("\\mapname\\arena"), std::string::npos) << status;

    // echo marks its text for colour codes; the operator's console gets it
    // as printed.
    EXPECT_EQ(q.request("rcon letmein echo rcon works"), "print\n\x03rcon works\n");
    EXPECT_EQ(q.request("rcon wrong echo rcon works"), "print\nBad rcon_password.\n");
    EXPECT_EQ(server.output().find("letmein"), std::string::npos) << "the password is never shown";
    EXPECT_NE(server.output().find("Bad rcon from 127.0.0.1:"), std::string::npos);

    script_client c;
    c.set_server(server.port);
    ASSERT_EQ(c.connect(script_userinfo("fetch")), "client_connect");
    ASSERT_TRUE(c.enter_game(8000));
    // arena's door and pick-ups come as baselines.
    EXPECT_FALSE(c.baselines.empty());
    c.stringcmd("download maps/tiny.bsp");
    c.run(20000, [&] { return c.download_done || c.download_refused; });
    ASSERT_TRUE(c.download_done);
    EXPECT_EQ(std::string(c.download_data.begin(), c.download_data.end()), tree.tiny_map);
    EXPECT_EQ(c.download_chunks.back().second, 100);

    for (const char* bad : {"maps/arena.bsp", "../basekv/pak0.pak", "gamex86_64.so", "basekv/gamex86_64.so",
                            "/etc/passwd", "maps/../gamex86_64.so", "maps/nothere.bsp"}) {
        c.download_refused = c.download_done = false;
        c.stringcmd(std::string("download ") + bad);
        c.run(3000, [&] { return c.download_done || c.download_refused; });
        EXPECT_TRUE(c.download_refused) << bad;
    }
    EXPECT_TRUE(server.running());
    // Departed clients are dropped once, not again for every bounce.
    EXPECT_EQ(count_of(server.output(), " was dropped, reason: connection reset by peer"), 0) << server.output();
}

TEST(DedPlay, BadFieldsDropOnlyThatClientAndSilentOnesTimeOut) {
    ded_tree tree;
    ded_server server(server_args(tree));
    ASSERT_TRUE(ready(server)) << server.output();
    script_client good;
    good.set_server(server.port);
    ASSERT_EQ(good.connect(script_userinfo("good")), "client_connect");
    ASSERT_TRUE(good.enter_game(8000));

    const struct {
        const char* name;
        std::vector<uint8_t> payload;
        const char* message;
    } cases[] = {
        {"unknown opcode", {5, 0, 0, 0, 0}, "SV_ReadClientMessage: unknown command char"},
        {"short move", {2, 1, 2}, "SV_ReadClientMessage: badread"},
        {"negative offset",
         {4, 'd', 'o', 'w', 'n', 'l', 'o', 'a', 'd', ' ', 'm', 'a', 'p', 's', '/', 't', 'i', 'n', 'y', '.', 'b', 's',
          'p', ' ', '-', '9', 0},
         "bad offset -9"},
    };
    for (const auto& t : cases) {
        script_client bad;
        bad.set_server(server.port);
        ASSERT_EQ(bad.connect(script_userinfo("bad")), "client_connect") << t.name;
        ASSERT_TRUE(bad.enter_game(8000)) << t.name;
        bad.auto_move = false;
        bad.transmit(t.payload);
        bad.run(1000, [&] { return bad.disconnected; });
        EXPECT_NE(server.output().find(t.message), std::string::npos) << t.name << "\n" << server.output();
        int before = good.frames_received;
        good.run(500);
        EXPECT_GE(good.frames_received - before, 3) << t.name;
    }

    // A client that stops sending is timed out after 3 seconds.
    script_client op;
    op.set_server(server.port);
    EXPECT_EQ(op.request("rcon letmein set timeout 3"), "");
    script_client quiet;
    quiet.set_server(server.port);
    ASSERT_EQ(quiet.connect(script_userinfo("quiet")), "client_connect");
    ASSERT_TRUE(quiet.enter_game(8000));
    good.run(6000, [&] { return joined_prints(good).find("quiet timed out") != std::string::npos; });
    EXPECT_NE(joined_prints(good).find("quiet timed out"), std::string::npos) << joined_prints(good);
    EXPECT_TRUE(server.running());
    // Departed clients are dropped once, not again for every bounce.
    EXPECT_EQ(count_of(server.output(), " was dropped, reason: connection reset by peer"), 0) << server.output();
}

// A master server named on the command line gets a ping, then a heartbeat
// with the server's status, and a shutdown when the server stops.
TEST(DedPlay, AMasterHearsPingHeartbeatAndShutdown) {
    ded_tree tree;
    script_client master;
    const std::string master_address = "127.0.0.1:" + std::to_string(master.local_port());
    std::vector<std::string> args = server_args(tree);
    for (const std::string& a : {std::string("+setmaster"), master_address}) args.push_back(a);
    ded_server server(args);
    ASSERT_TRUE(ready(server)) << server.output();

    std::string heard = master.oob_replies(1500);
    EXPECT_EQ(heard.rfind("ping", 0), 0u) << heard;
    size_t heartbeat = heard.find("heartbeat\n");
    ASSERT_NE(heartbeat, std::string::npos) << heard;
    EXPECT_NE(heard.find("\\hostname\\dedtest", heartbeat), std::string::npos) << heard;
    EXPECT_NE(heard.find("\\mapname\\arena", heartbeat), std::string::npos) << heard;
    EXPECT_NE(server.output().find("Sending heartbeat to " + master_address), std::string::npos);

    script_client operator_console;
    operator_console.set_server(server.port);
    operator_console.request("rcon letmein killserver");
    EXPECT_NE(master.oob_replies(1000).find("shutdown"), std::string::npos);
}
