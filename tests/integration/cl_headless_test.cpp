// The real headless tarnex2: joining the real tarnex2-ded over UDP, running
// a listen server with its own client over the loopback queues (and a
// second player over UDP), and its configuration kept across runs.
//
// The client reaches ca_connected against the real server here (the
// challenge, the connect, the channel and its first reliable command: the
// server prints "New() from <name>"). The game state the server then sends
// is read by the server message parser; with it in the tree these tests
// also wait for "Begin() from <name>" (the precache walk finished) and for
// the client's first frame (ca_active).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/headless_client.h"
#include "tests/support/process.h"
#include "tests/support/script_client.h"

namespace {

// A tree with the sample data and game module.
struct game_tree {
    temp_dir dir;
    game_tree() { install_game_data(dir, sample_module()); }
};

bool answers_ping(int port) {
    script_client probe;
    probe.set_server(port);
    for (int i = 0; i < 75; i++)
        if (probe.request("ping", 200) == "ack") return true;
    return false;
}

std::string status_of(int port) {
    script_client probe;
    probe.set_server(port);
    return probe.request("status", 1000);
}

// The client's UDP port as the server saw it ("Packet 127.0.0.1:P : ...").
int client_port_seen_by(const ded_server& server) {
    std::string out = server.output();
    size_t at = out.find("Packet 127.0.0.1:");
    if (at == std::string::npos) return 0;
    return atoi(out.c_str() + at + strlen("Packet 127.0.0.1:"));
}

// Junk at a port as fast as one socket sends it, until `stop`: random
// bytes, connectionless texts of every kind the client reads, and
// sequenced-looking packets, all from a stranger's address.
void flood(int port, const std::atomic<bool>& stop, std::atomic<long>& sent) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    to.sin_port = htons(static_cast<uint16_t>(port));
    std::mt19937 random(7);
    const std::string oob(4, '\xff');
    const std::string texts[] = {oob + "print\nflooded\n", oob + "challenge 1 p=34,35", oob + "client_connect",
                                 oob + "cmd\nquit", oob + "info\nfake", oob + "nonsense"};
    long count = 0;
    while (!stop) {
        std::string packet;
        switch (count % 3) {
            case 0:
                packet = texts[random() % 6];
                break;
            case 1:
                packet.resize(8 + random() % 60);
                for (char& c : packet) c = static_cast<char>(random());
                break;
            default:
                packet.assign(3, 'x');  // a runt
                break;
        }
        sendto(fd, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        count++;
    }
    close(fd);
    sent = count;
}

}  // namespace

TEST(HeadlessClient, JoinsTheDedicatedServerAndLeavesIt) {
    game_tree server_tree, client_tree;
    ded_server server({"+set", "basedir", server_tree.dir.path, "+set", "developer", "1", "+set", "deathmatch", "1",
                       "+map", "box1"});
    ASSERT_TRUE(server.wait_for("-------------------------------------\n", 15000)) << server.output();
    ASSERT_TRUE(answers_ping(server.port)) << server.output();

    const std::string address = "127.0.0.1:" + std::to_string(server.port);
    headless_client client({"+set", "basedir", client_tree.dir.path, "+set", "net_port", "0", "+set", "name",
                            "Tester", "+connect", address});
    ASSERT_TRUE(client.wait_for("Connecting to " + address + "...\n")) << client.output();
    // The challenge, the connect and the channel: the server took the
    // client's first reliable command.
    ASSERT_TRUE(server.wait_for("New() from Tester\n")) << server.output() << "\n--- client\n" << client.output();
    EXPECT_NE(server.output().find("Tester connected"), std::string::npos);
    EXPECT_NE(status_of(server.port).find("\"Tester\""), std::string::npos);

    // Console lines from standard input reach the server (once in the game:
    // the server data of the level entry clears what was still queued).
    ASSERT_TRUE(server.wait_for("Tester entered the game")) << server.output() << "\n--- client\n" << client.output();
    client.send("cmd say typed on the terminal");
    EXPECT_TRUE(server.wait_for("Tester: typed on the terminal")) << server.output() << "\n--- client\n" << client.output();

    // quit tells the server, writes the configuration and ends with 0.
    client.send("quit");
    EXPECT_EQ(client.wait_exit(), 0) << client.output();
    bool gone = false;
    for (int i = 0; i < 50 && !gone; i++) gone = status_of(server.port).find("\"Tester\"") == std::string::npos;
    EXPECT_TRUE(gone) << "the server dropped the client";
    EXPECT_TRUE(client_tree.dir.exists("basekv/skeldaconfig.cfg"));
    EXPECT_TRUE(server.running());
}

// tarnex2 +map: the server and its own client in one process, joined over
// the loopback queues; a second player joins over UDP.
TEST(HeadlessClient, ListenServerTakesItsOwnClientAndOneOverUdp) {
    game_tree tree;
    int port = free_udp_port();
    headless_client host({"+set", "basedir", tree.dir.path, "+set", "developer", "1", "+set", "deathmatch", "1",
                          "+set", "ip", "127.0.0.1", "+set", "port", std::to_string(port), "+set", "net_port", "0",
                          "+set", "name", "Host", "+map", "box1"});
    ASSERT_TRUE(host.wait_for("Packet loopback : connect\n", 15000)) << host.output();
    ASSERT_TRUE(host.wait_for("New() from Host\n")) << host.output();

    script_client guest;
    guest.set_server(port);
    ASSERT_EQ(guest.connect(script_userinfo("Guest")), "client_connect") << host.output();
    EXPECT_TRUE(guest.enter_game(8000)) << host.output();
    EXPECT_EQ(guest.parse_errors, 0);
    EXPECT_NE(status_of(port).find("\"Host\""), std::string::npos);

    host.send("quit");
    EXPECT_EQ(host.wait_exit(), 0) << host.output();
}

// What the player set comes back in the next run: skeldaconfig.cfg is
// written on quit and read at start-up.
TEST(HeadlessClient, BindingsAndSettingsSurviveARestart) {
    temp_dir dir;
    std::vector<std::string> args = {client_binary(), "+set", "headless", "1", "+set", "basedir", dir.path};
    process_result first = run_process(args,
                                       "bind F1 \"say hi there\"\n"
                                       "bind \"$\" \"echo dollar\"\n"
                                       "bind SEMICOLON \"say a;b\"\n"
                                       "set name Saver\n"
                                       "set cl_run 0\n"
                                       "quit\n");
    ASSERT_EQ(first.exit_code, 0) << first.out << first.err;
    std::string written = dir.read("basekv/skeldaconfig.cfg");
    EXPECT_EQ(written.rfind("// generated by Skelda, do not modify\n", 0), 0u) << written;

    process_result second = run_process(args, "bindlist\necho name=$name run=$cl_run\nquit\n");
    ASSERT_EQ(second.exit_code, 0) << second.out << second.err;
    EXPECT_NE(second.out.find("F1 \"say hi there\"\n"), std::string::npos) << second.out;
    EXPECT_NE(second.out.find("$ \"echo dollar\"\n"), std::string::npos) << second.out;
    EXPECT_NE(second.out.find("SEMICOLON \"say a;b\"\n"), std::string::npos) << second.out;
    EXPECT_NE(second.out.find("name=Saver run=0\n"), std::string::npos) << second.out;
}

// A flood of junk at the client's port: the connection goes on and typed
// commands still reach the server while it lasts.
TEST(HeadlessClient, AFloodAtItsPortDoesNotStallIt) {
    game_tree server_tree, client_tree;
    ded_server server({"+set", "basedir", server_tree.dir.path, "+set", "developer", "1", "+set", "deathmatch", "1",
                       "+map", "box1"});
    ASSERT_TRUE(server.wait_for("-------------------------------------\n", 15000)) << server.output();
    ASSERT_TRUE(answers_ping(server.port)) << server.output();
    headless_client client({"+set", "basedir", client_tree.dir.path, "+set", "net_port", "0", "+set", "name",
                            "Tester", "+connect", "127.0.0.1:" + std::to_string(server.port)});
    ASSERT_TRUE(server.wait_for("New() from Tester\n")) << server.output() << client.output();
    int port = client_port_seen_by(server);
    ASSERT_GT(port, 0) << server.output();

    std::atomic<bool> stop{false};
    std::atomic<long> sent{0};
    std::thread flooder(flood, port, std::cref(stop), std::ref(sent));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    client.send("cmd say during the flood");
    bool heard = server.wait_for("Tester: during the flood", 3000);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    stop = true;
    flooder.join();
    EXPECT_TRUE(heard) << client.output();
    EXPECT_GT(sent.load(), 10000) << "a flood";
    EXPECT_TRUE(client.running()) << "a stuffed quit from a stranger does nothing";
    EXPECT_EQ(client.output().find("flooded"), std::string::npos) << "no stranger's print is shown";
    EXPECT_NE(status_of(server.port).find("\"Tester\""), std::string::npos) << "still connected";
    client.send("quit");
    EXPECT_EQ(client.wait_exit(), 0);
}

// The server goes away: the client notices (the port no longer answers)
// and drops back to the console; `reconnect` joins the server started
// again on the same address (a client still holding the old channel would
// only send "new" on it, which the new server does not know).
TEST(HeadlessClient, ReconnectsToARestartedServer) {
    game_tree server_tree, client_tree;
    const std::vector<std::string> server_args = {"+set", "basedir", server_tree.dir.path, "+set", "developer", "1",
                                                  "+set", "deathmatch", "1", "+map", "box1"};
    auto first = std::make_unique<ded_server>(server_args);
    const int port = first->port;
    ASSERT_TRUE(first->wait_for("-------------------------------------\n", 15000)) << first->output();
    ASSERT_TRUE(answers_ping(port));
    headless_client client({"+set", "basedir", client_tree.dir.path, "+set", "net_port", "0", "+set", "name",
                            "Tester", "+connect", "127.0.0.1:" + std::to_string(port)});
    ASSERT_TRUE(first->wait_for("New() from Tester\n")) << first->output() << client.output();
    first.reset();  // the server quits
    // The next packets bounce ("Connection reset by peer"): the client drops
    // the connection, quietly, as a disconnect error does.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    // The same port again (the later "+set port" wins).
    std::vector<std::string> again = {"+set", "port", std::to_string(port)};
    again.insert(again.end(), server_args.begin(), server_args.end());
    ded_server second(again);
    ASSERT_TRUE(second.wait_for("-------------------------------------\n", 15000)) << second.output();
    ASSERT_TRUE(second.wait_for("Opening IP socket: 127.0.0.1:" + std::to_string(port))) << second.output();
    ASSERT_TRUE(answers_ping(port)) << second.output();
    client.send("reconnect");
    EXPECT_TRUE(second.wait_for("New() from Tester\n")) << second.output() << "\n--- client\n" << client.output();
    client.send("quit");
    EXPECT_EQ(client.wait_exit(), 0);
}

// Two headless players on one server: each sees the other arrive and hears
// the other's chat; a level change (the operator's `map` over rcon) takes
// both to the new level, where they enter the game again.
TEST(HeadlessClient, TwoPlayersSeeEachOtherChatAndFollowALevelChange) {
    game_tree server_tree, tree_a, tree_b;
    ded_server server({"+set", "basedir", server_tree.dir.path, "+set", "deathmatch", "1", "+set", "rcon_password",
                       "level-secret", "+map", "box1"});
    ASSERT_TRUE(server.wait_for("-------------------------------------\n", 15000)) << server.output();
    ASSERT_TRUE(answers_ping(server.port)) << server.output();
    const std::string address = "127.0.0.1:" + std::to_string(server.port);

    headless_client a({"+set", "basedir", tree_a.dir.path, "+set", "net_port", "0", "+set", "name", "Alpha",
                       "+connect", address});
    ASSERT_TRUE(server.wait_for("Alpha entered the game")) << server.output() << "\n--- a\n" << a.output();
    headless_client b({"+set", "basedir", tree_b.dir.path, "+set", "net_port", "0", "+set", "name", "Bravo",
                       "+connect", address});
    ASSERT_TRUE(server.wait_for("Bravo entered the game")) << server.output() << "\n--- b\n" << b.output();
    // The server's prints reach every player: Alpha sees Bravo arrive.
    EXPECT_TRUE(a.wait_for("Bravo entered the game")) << a.output();

    a.send("say hello from alpha");
    EXPECT_TRUE(b.wait_for("Alpha: hello from alpha")) << b.output();
    b.send("say and back from bravo");
    EXPECT_TRUE(a.wait_for("Bravo: and back from bravo")) << a.output();

    // The level changes: both are told, load the new level and enter again.
    a.send("set rcon_password level-secret");
    a.send("rcon map doors");
    ASSERT_TRUE(a.wait_for("Map: doors")) << server.output() << "\n--- a\n" << a.output();
    for (int tries = 0; tries < 100 && count_of(server.output(), "entered the game") < 4; tries++)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(count_of(server.output(), "Alpha entered the game"), 2) << server.output();
    EXPECT_EQ(count_of(server.output(), "Bravo entered the game"), 2) << server.output();
    EXPECT_TRUE(b.wait_for("Map: doors")) << b.output();
    // And they still talk on the new level. A player is in the game once its
    // first frame came, a moment after the server took its "begin": until
    // then the line is refused on its side, so it says it again.
    bool heard = false;
    for (int tries = 0; tries < 20 && !heard; tries++) {
        b.send("say on the new level");
        heard = a.wait_for("Bravo: on the new level", 500);
    }
    EXPECT_TRUE(heard) << a.output() << "\n--- server\n" << server.output() << "\n--- b\n" << b.output();
    a.send("quit");
    b.send("quit");
    EXPECT_EQ(a.wait_exit(), 0) << a.output();
    EXPECT_EQ(b.wait_exit(), 0) << b.output();
}

// A player walks with keys held on maps with stairs, ramps and doors; the
// client predicts its own movement with the server's movement code and logs
// every frame where the server's position differs from the prediction
// (cl_showmiss). Each difference must stay within one unit (8 eighths): the
// client and the server compute the same steps.
TEST(HeadlessClient, PredictionFollowsTheServerWhileWalking) {
    for (const char* map : {"pool", "doors"}) {
        SCOPED_TRACE(map);
        game_tree server_tree, client_tree;
        ded_server server({"+set", "basedir", server_tree.dir.path, "+set", "deathmatch", "1", "+map", map});
        ASSERT_TRUE(server.wait_for("-------------------------------------\n", 15000)) << server.output();
        ASSERT_TRUE(answers_ping(server.port)) << server.output();
        headless_client client({"+set", "basedir", client_tree.dir.path, "+set", "net_port", "0", "+set", "name",
                                "Walker", "+set", "cl_showmiss", "1", "+connect",
                                "127.0.0.1:" + std::to_string(server.port)});
        ASSERT_TRUE(server.wait_for("Walker entered the game")) << server.output() << "\n--- client\n"
                                                                << client.output();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // Forward, a turn, forward again, a strafe and a jump: keys as a player holds them.
        const std::pair<const char*, int> steps[] = {{"+forward", 600},  {"echo walking at $cl_ups", 600},
                                                     {"-forward", 0},   {"+right", 400},
                                                     {"-right", 0},      {"+forward", 900}, {"+moveup", 300},
                                                     {"-moveup", 0},     {"-forward", 0},   {"+moveleft", 600},
                                                     {"-moveleft", 300}};
        for (const auto& [line, wait_ms] : steps) {
            client.send(line);
            std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
        }
        client.send("quit");
        EXPECT_EQ(client.wait_exit(), 0) << client.output();

        std::string out = client.output();
        int misses = 0, worst = 0;
        for (size_t at = out.find("prediction miss on "); at != std::string::npos;
             at = out.find("prediction miss on ", at + 1)) {
            size_t colon = out.find(": ", at);
            ASSERT_NE(colon, std::string::npos);
            int size = std::abs(atoi(out.c_str() + colon + 2));
            worst = std::max(worst, size);
            misses++;
        }
        printf("%s: %d prediction misses, the largest %d eighths of a unit\n", map, misses, worst);
        EXPECT_LE(worst, 8) << out;
        // The player did walk: the predicted speed while the key was held.
        size_t speed_at = out.find("walking at ");
        ASSERT_NE(speed_at, std::string::npos) << out;
        EXPECT_GT(atoi(out.c_str() + speed_at + strlen("walking at ")), 100) << out;
    }
}
