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
    }
};

std::vector<std::string> server_args(const ded_tree& tree, std::initializer_list<std::string> more = {}) {
    std::vector<std::string> args = {"+set", "basedir", tree.dir.path, "+set", "deathmatch", "1", "+set",
                                     "rcon_password", "letmein", "+set", "hostname", "dedtest"};
    args.insert(args.end(), more.begin(), more.end());
    for (const char* a : {"+map", "arena"}) args.push_back(a);
    return args;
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
    ded_tree tree;
    ded_server server(server_args(tree));
    ASSERT_TRUE(ready(server)) << server.output();

    script_client a, b;
    a.set_server(server.port);
    b.set_server(server.port);
    ASSERT_EQ(a.connect(script_userinfo("alpha")), "client_connect");
    ASSERT_TRUE(a.enter_game(8000)) << server.output();
    ASSERT_EQ(b.connect(script_userinfo("beta")), "client_connect");
    ASSERT_TRUE(b.enter_game(8000)) << server.output();
    EXPECT_EQ(a.configstrings[33], "maps/arena.bsp");
    EXPECT_FALSE(a.baselines.empty());

    a.run(500);
    b.run(500);
    const script_frame* fa = a.latest();
    ASSERT_NE(fa, nullptr);
    int16_t start[3];
    memcpy(start, fa->ps.pmove.origin, sizeof start);
    EXPECT_TRUE(fa->entities.count(b.playernum + 1) || b.latest()->entities.count(a.playernum + 1))
        << "two players in the same hall see each other";

    // a walks forward (its view angle is whatever the spawn gave: compare
    // the distance covered).
    a.move_cmd.msec = 50;
    a.move_cmd.forwardmove = 300;
    a.run(1500);
    a.move_cmd.forwardmove = 0;
    a.run(300);
    const script_frame* later = a.latest();
    ASSERT_NE(later, nullptr);
    float moved = 0;
    for (int i = 0; i < 2; i++) {
        float d = (later->ps.pmove.origin[i] - start[i]) * 0.125f;
        moved += d * d;
    }
    EXPECT_GT(moved, 100.0f * 100.0f) << "the player walked more than 100 units";

    // b sees a where a says it is.
    b.run(400);
    const script_frame* fb = b.latest();
    ASSERT_NE(fb, nullptr);
    auto seen = fb->entities.find(a.playernum + 1);
    if (seen != fb->entities.end()) {
        EXPECT_NEAR(seen->second.origin[0], later->ps.pmove.origin[0] * 0.125f, 40);
        EXPECT_NEAR(seen->second.origin[1], later->ps.pmove.origin[1] * 0.125f, 40);
    }

    a.stringcmd("say \"hello beta\"");
    a.run(300);
    b.run(500);
    EXPECT_NE(joined_prints(b).find("alpha: hello beta"), std::string::npos) << joined_prints(b);

    // a leaves: b's snapshots drop it.
    a.stringcmd("disconnect");
    a.run(300);
    b.run(800);
    EXPECT_FALSE(b.latest()->entities.count(a.playernum + 1));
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
