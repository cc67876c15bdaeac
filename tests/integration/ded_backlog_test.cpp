// The reliable stream under load, against a running tarnex2-ded over real
// UDP: a chat flood from one player and a rush of players joining must not
// get anybody else dropped.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/archive_writer.h"
#include "tests/support/process.h"
#include "tests/support/script_client.h"

namespace {

constexpr int MOVE_MS = 100;

// A game tree with the built data and module, and a server on it.
struct backlog_server {
    temp_dir dir;
    std::unique_ptr<ded_server> server;
    explicit backlog_server(const std::vector<std::string>& settings) {
        std::string build = T2_BUILD_DIR;
        dir.write("basekv/pak0.pak", read_bytes(build + "/basekv/pak0.pak"));
        dir.write("basekv/gamex86_64.so", read_bytes(build + "/basekv/gamex86_64.so"));
        chmod((dir.path + "/basekv/gamex86_64.so").c_str(), 0755);
        std::vector<std::string> args = {"+set", "basedir", dir.path, "+set", "deathmatch", "1"};
        args.insert(args.end(), settings.begin(), settings.end());
        for (const char* a : {"+map", "arena"}) args.push_back(a);
        server = std::make_unique<ded_server>(args);
    }
    // The level is up and the socket answers.
    bool ready() {
        if (!server->wait_for("-------------------------------------\n", 15000)) return false;
        script_client probe;
        probe.set_server(server->port);
        for (int i = 0; i < 50; i++)
            if (probe.request("ping", 200) == "ack") return true;
        return false;
    }
};

// Clients on their own loopback addresses (127.0.<net>.<1..count>), so no
// two share an address the server could throttle together.
std::vector<std::unique_ptr<script_client>> make_clients(int net, int count, int port) {
    std::vector<std::unique_ptr<script_client>> clients;
    for (int i = 0; i < count; i++) {
        std::string address = "127.0." + std::to_string(net) + "." + std::to_string(i + 1);
        clients.push_back(std::make_unique<script_client>(address.c_str()));
        clients.back()->set_server(port);
    }
    return clients;
}

// Runs many clients side by side from one thread for `ms` (or until `until`
// holds): each handles what arrived, and sends a move (or an empty packet
// while it is not in the game) every 100 ms.
void pump(const std::vector<script_client*>& clients, int ms, const std::function<bool()>& until = nullptr) {
    std::vector<uint64_t> last(clients.size(), 0);
    uint64_t end = script_now_ms() + static_cast<uint64_t>(ms);
    while (script_now_ms() < end) {
        if (until && until()) return;
        for (size_t i = 0; i < clients.size(); i++) {
            script_client* c = clients[i];
            c->drain();
            if (!c->connected || c->disconnected) continue;
            uint64_t now = script_now_ms();
            if (now - last[i] < MOVE_MS) continue;
            last[i] = now;
            if (c->spawned)
                c->send_move(c->move_cmd);
            else
                c->transmit();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

std::vector<script_client*> raw(const std::vector<std::unique_ptr<script_client>>& clients) {
    std::vector<script_client*> out;
    for (const auto& c : clients) out.push_back(c.get());
    return out;
}

// Connects every client and brings them all into the game at once.
bool enter_all(const std::vector<script_client*>& clients, const std::string& name_prefix, int timeout_ms) {
    for (size_t i = 0; i < clients.size(); i++) {
        std::string reply;
        for (int attempt = 0; attempt < 5 && reply != "client_connect"; attempt++)
            reply = clients[i]->connect(script_userinfo(name_prefix + std::to_string(i)));
        if (reply != "client_connect") return false;
        clients[i]->stringcmd("new");
    }
    auto all_in = [&] {
        for (script_client* c : clients)
            if (!c->spawned || c->frames_received == 0) return false;
        return true;
    };
    pump(clients, timeout_ms, all_in);
    return all_in();
}

int count_lines_from(const script_client& c, const std::string& sender) {
    int count = 0;
    for (const std::string& p : c.prints) count += p.rfind(sender + ": ", 0) == 0;
    return count;
}

// ---------------------------------------------------------------------------
// A chat flood: one player sends "say" with 140 characters, 7 to a packet
// (as many text commands as a packet may run), 1,400 packets a second for
// two seconds.

constexpr int FLOOD_PACKETS_PER_SECOND = 1400;
constexpr int FLOOD_MS = 2000;
constexpr int SAYS_PER_PACKET = 7;
constexpr int SAY_CHARS = 140;

struct flood_case {
    const char* what;
    std::vector<std::string> settings;
    bool module_limits;  // the flooder is silenced by the game module
};

void PrintTo(const flood_case& c, std::ostream* out) { *out << c.what; }

class DedChatFlood : public ::testing::TestWithParam<flood_case> {};

TEST_P(DedChatFlood, NobodyElseIsDropped) {
    const flood_case& param = GetParam();
    std::vector<std::string> settings = {"+set", "maxclients", "8"};
    settings.insert(settings.end(), param.settings.begin(), param.settings.end());
    backlog_server tree(settings);
    ASSERT_TRUE(tree.ready()) << tree.server->output();
    ded_server& server = *tree.server;

    auto victims_owned = make_clients(2, 3, server.port);
    std::vector<script_client*> victims = raw(victims_owned);
    script_client flooder("127.0.3.1");
    flooder.set_server(server.port);
    ASSERT_TRUE(enter_all(victims, "victim", 8000)) << server.output();
    ASSERT_EQ(flooder.connect(script_userinfo("flooder")), "client_connect");
    ASSERT_TRUE(flooder.enter_game(8000)) << server.output();
    pump(victims, 300);
    for (script_client* v : victims) v->prints.clear();
    std::vector<int> frames_before;
    for (script_client* v : victims) frames_before.push_back(v->frames_received);

    std::vector<uint8_t> payload;
    std::string say = "say " + std::string(SAY_CHARS, 'f');
    for (int i = 0; i < SAYS_PER_PACKET; i++) {
        payload.push_back(4);  // clc_stringcmd
        payload.insert(payload.end(), say.begin(), say.end());
        payload.push_back(0);
    }
    std::atomic<int> sent{0};
    std::thread flood([&] {
        uint64_t start = script_now_ms();
        while (script_now_ms() - start < FLOOD_MS) {
            uint64_t due = (script_now_ms() - start) * FLOOD_PACKETS_PER_SECOND / 1000;
            while (static_cast<uint64_t>(sent) < due) {
                flooder.transmit(payload);
                sent++;
            }
            flooder.drain();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    pump(victims, FLOOD_MS);
    flood.join();
    // The flood is over: the backlogs drain and the players go on.
    pump(victims, 1500);
    std::vector<int> lines;
    for (script_client* v : victims) lines.push_back(count_lines_from(*v, "flooder"));

    // Chat still reaches everyone afterwards.
    victims[0]->stringcmd("say \"still here\"");
    auto heard = [&] {
        for (script_client* v : victims)
            if (v->all_prints().find("victim0: still here") == std::string::npos) return false;
        return true;
    };
    pump(victims, 4000, heard);

    std::string log = server.output();
    printf("%s: %d packets (%d says) in %d ms; flood lines received:", param.what, sent.load(),
           sent.load() * SAYS_PER_PACKET, FLOOD_MS);
    for (size_t i = 0; i < victims.size(); i++)
        printf(" %d (%d snapshots)", lines[i], victims[i]->frames_received - frames_before[i]);
    printf("; overflowed: %d\n", count_of(log, "overflowed"));
    for (size_t at = log.find("text messages left out"); at != std::string::npos;
         at = log.find("text messages left out", at + 1)) {
        size_t line = log.rfind('\n', at);
        line = line == std::string::npos ? 0 : line + 1;
        printf("  server: %s\n", log.substr(line, log.find('\n', at) - line).c_str());
    }

    EXPECT_GE(sent.load(), FLOOD_PACKETS_PER_SECOND * FLOOD_MS / 1000 * 9 / 10);
    EXPECT_EQ(count_of(log, "overflowed"), 0) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    EXPECT_TRUE(heard());
    for (size_t i = 0; i < victims.size(); i++) {
        SCOPED_TRACE("victim " + std::to_string(i));
        EXPECT_FALSE(victims[i]->disconnected);
        EXPECT_GT(lines[i], 0) << "some of the chat arrives";
        EXPECT_GT(victims[i]->frames_received - frames_before[i], 20) << "snapshots keep coming";
        EXPECT_EQ(victims[i]->parse_errors, 0);
    }
    EXPECT_TRUE(server.running());
    if (param.module_limits) {
        // The default limit lets a burst of 4 lines through, then silences.
        for (int n : lines) EXPECT_LE(n, 4);
        EXPECT_NE(flooder.all_prints().find("can't talk for"), std::string::npos) << flooder.all_prints();
        EXPECT_EQ(log.find("text messages left out"), std::string::npos);
    } else {
        // Only the engine stands between the flood and the players: most of
        // it is left out, and the operator is told so.
        for (int n : lines) EXPECT_LT(n, sent.load() * SAYS_PER_PACKET / 4);
        EXPECT_NE(log.find("text messages left out"), std::string::npos) << log;
        EXPECT_LE(count_of(log, "text messages left out"), 3) << "the note is rate-limited";
    }
}

INSTANTIATE_TEST_SUITE_P(Limits, DedChatFlood,
                         ::testing::Values(flood_case{"module limit (defaults)", {}, true},
                                           flood_case{"engine alone (module limit very high)",
                                                      {"+set", "flood_msgs", "1000000", "+set", "flood_persecond",
                                                       "1"},
                                                      false}),
                         [](const ::testing::TestParamInfo<flood_case>& info) {
                             return info.param.module_limits ? std::string("ModuleLimit") : std::string("EngineAlone");
                         });

// ---------------------------------------------------------------------------
// A rush of players: 40 join while one client is still loading the level
// (it got the server data, then reads nothing for a while, as a client does
// while it loads a map). The broadcasts of their arrival pile up in its
// reliable stream; when it asks for the configstrings at last, the reply must
// wait its turn in the backlog instead of overflowing the stream.

TEST(DedJoinRush, AClientStillLoadingSurvivesFortyJoining) {
    backlog_server tree({"+set", "maxclients", "48"});
    ASSERT_TRUE(tree.ready()) << tree.server->output();
    ded_server& server = *tree.server;

    script_client loader("127.0.4.1");
    loader.set_server(server.port);
    ASSERT_EQ(loader.connect(script_userinfo("loader")), "client_connect");
    loader.auto_handshake = false;
    loader.stringcmd("new");
    loader.transmit();
    loader.run(1000, [&] { return loader.got_serverdata && !loader.stufftexts.empty(); });
    ASSERT_TRUE(loader.got_serverdata);
    std::string next_step = loader.stufftexts.back();
    ASSERT_EQ(next_step.rfind("cmd configstrings ", 0), 0u) << next_step;

    // Loading: the loader reads nothing while the others join.
    auto joiners_owned = make_clients(5, 40, server.port);
    std::vector<script_client*> joiners = raw(joiners_owned);
    uint64_t start = script_now_ms();
    bool all_in = enter_all(joiners, "rush", 10000);
    uint64_t join_ms = script_now_ms() - start;

    // Loaded: the handshake goes on.
    loader.auto_handshake = true;
    loader.stringcmd(next_step.substr(4, next_step.size() - 5));
    loader.transmit();
    std::vector<script_client*> everyone = joiners;
    everyone.push_back(&loader);
    pump(everyone, 5000, [&] { return loader.disconnected || (loader.spawned && loader.frames_received > 0); });

    std::string log = server.output();
    int joined = 0;
    for (script_client* j : joiners) joined += j->spawned && !j->disconnected;
    printf("join rush: %d of 40 joined in %llu ms; loader %s; overflowed: %d\n", joined,
           static_cast<unsigned long long>(join_ms),
           loader.disconnected ? "dropped" : (loader.frames_received > 0 ? "in the game" : "still loading"),
           count_of(log, "overflowed"));
    EXPECT_TRUE(all_in);
    EXPECT_FALSE(loader.disconnected) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    EXPECT_TRUE(loader.spawned && loader.frames_received > 0);
    EXPECT_EQ(count_of(log, "overflowed"), 0);
    EXPECT_EQ(loader.parse_errors, 0);
    // The loader has the whole game state, including every joiner's skin.
    int skins = 0;
    for (const auto& [index, text] : loader.configstrings)
        skins += index >= CS_PLAYERSKINS && index < CS_PLAYERSKINS + 48 && text.rfind("rush", 0) == 0;
    EXPECT_EQ(skins, 40);
}

}  // namespace
