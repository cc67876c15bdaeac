// What an operator of tarnex2-ded sees with the sample data and game module:
// a plain start, the public-server settings, the master list at shutdown and
// an over-long host name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/script_client.h"

namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Every "Unknown command" line of the output, except for the periodic
// gesture, which only a client can forward.
std::vector<std::string> unknown_commands(const std::string& out) {
    std::vector<std::string> lines;
    for (size_t at = out.find("Unknown command"); at != std::string::npos; at = out.find("Unknown command", at + 1)) {
        std::string line = out.substr(at, out.find('\n', at) - at);
        if (line != "Unknown command \"wave\"") lines.push_back(line);
    }
    return lines;
}

struct sample_tree {
    temp_dir dir;
    sample_tree() { install_game_data(dir, sample_module()); }
    // The dedicated server with these words, `console` typed at it, then quit.
    process_result run(std::vector<std::string> words, const std::string& console) const {
        std::vector<std::string> argv = {ded_binary(), "+set", "basedir", dir.path, "+set", "port", "0",
                                         "+set", "ip", "127.0.0.1"};
        argv.insert(argv.end(), words.begin(), words.end());
        return run_process(argv, console + "quit\n");
    }
};

}  // namespace

// No "+" commands: default.cfg runs (its key bindings passed over without a
// word, there being no keys) and its dedicated_start starts the sample arena,
// which answers queries.
TEST(DedOperator, APlainStartRunsTheArena) {
    sample_tree tree;
    ded_server server({"+set", "basedir", tree.dir.path});
    ASSERT_TRUE(server.wait_for("-------------------------------------\n", 15000)) << server.output();
    script_client q;
    q.set_server(server.port);
    std::string status;
    for (int i = 0; i < 50 && status.empty(); i++) status = q.request("status", 200);
    EXPECT_NE(status.find("\\mapname\\arena"), std::string::npos) << status;
    EXPECT_TRUE(has(server.output(), "execing default.cfg\n")) << server.output();
    EXPECT_EQ(unknown_commands(server.output()), std::vector<std::string>{}) << server.output();
}

// public.cfg from the sample data, run before the map: its settings hold,
// and it runs without an unknown command.
TEST(DedOperator, PublicCfgSetsThePublicServerLimits) {
    sample_tree tree;
    auto r = tree.run({"+exec", "public.cfg", "+map", "arena"},
                      "sv_enforcetime\ntimeout\nsv_query_total\nsv_rcon_maxdelay\nflood_msgs\nstatus\n");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "execing public.cfg\n")) << r.out;
    EXPECT_TRUE(has(r.out, "\"sv_enforcetime\" is \"1\"")) << r.out;
    EXPECT_TRUE(has(r.out, "\"timeout\" is \"60\"")) << r.out;
    EXPECT_TRUE(has(r.out, "\"sv_query_total\" is \"500\"")) << r.out;
    EXPECT_TRUE(has(r.out, "\"sv_rcon_maxdelay\" is \"60\"")) << r.out;
    EXPECT_TRUE(has(r.out, "\"flood_msgs\" is \"4\"")) << r.out;
    EXPECT_TRUE(has(r.out, "map              : arena\n")) << r.out;
    EXPECT_EQ(unknown_commands(r.out), std::vector<std::string>{}) << r.out;
}

// killserver tells the masters; the quit after it has nobody left to tell.
TEST(DedOperator, QuitAfterKillserverSendsNoHeartbeat) {
    sample_tree tree;
    script_client master;
    const std::string address = "127.0.0.1:" + std::to_string(master.local_port());
    auto r = tree.run({"+map", "arena", "+setmaster", address}, "killserver\necho after-killserver\n");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    size_t killed = r.out.find("after-killserver\n");
    ASSERT_NE(killed, std::string::npos) << r.out;
    EXPECT_TRUE(has(r.out.substr(0, killed), "Master server at " + address)) << r.out;
    EXPECT_FALSE(has(r.out.substr(killed), "Sending heartbeat")) << r.out;
    EXPECT_EQ(count_of(master.oob_replies(300), "shutdown"), 1) << "told once, by killserver";
}

// A host name the info strings cannot hold (64 characters or more) is
// refused when it is set, on the command line or at the console, with the
// info string's message; one that fits is in the server info.
TEST(DedOperator, AnOverLongHostnameIsRefusedWhenSet) {
    sample_tree tree;
    const std::string fits(63, 'h'), too_long = std::string(64, 'x'), longer = std::string(90, 'y');
    auto r = tree.run({"+set", "hostname", too_long, "+map", "arena"},
                      "hostname\nhostname " + longer + "\nhostname\nserverinfo\nhostname " + fits + "\nserverinfo\n");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(count_of(r.out, "Keys and values must be < 64 characters (attempted to set key 'hostname')\n"), 2)
        << r.out;
    EXPECT_EQ(count_of(r.out, "\"hostname\" is \"noname\""), 2) << r.out;
    EXPECT_TRUE(has(r.out, "hostname            noname\n")) << r.out;
    EXPECT_TRUE(has(r.out, "hostname            " + fits + "\n")) << r.out;
    EXPECT_FALSE(has(r.out, too_long)) << r.out;
    EXPECT_FALSE(has(r.out, longer.substr(0, 64))) << r.out;
}
