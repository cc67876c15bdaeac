// Connectionless packets over real UDP: queries, challenges, connect
// refusals, reconnects and the remote console.
#include <unistd.h>

#include "tests/unit/sv_conn_fixture.h"

using conn_test::in_game;

TEST(SvConnOob, QueriesAreAnswered) {
    conn_test::server server;
    Cvar_Set("hostname", "testhost");
    script_client a;
    server.attach(a);
    ASSERT_TRUE(in_game(a, "first"));
    // A name with a quote and a newline, as user info may carry them.
    a.userinfo("\\name\\Player\"One\n2\\rate\\15000");
    a.run(300);
    script_client c;
    server.attach(c);

    const struct {
        const char* request;
        std::string reply;  // exact, or a prefix when ending in '*'
    } cases[] = {
        {"ping", "ack"},
        {"info 34", "info\n        testhost    arena  1/ 4\n"},
        {"info 35", "info\ntesthost: wrong version\n"},
        {"info", "info\ntesthost: wrong version\n"},
        {"status", "print\n*"},
        {"nonsense words", ""},
        {"Ping", ""},
    };
    for (const auto& t : cases) {
        std::string got = c.request(t.request, 400);
        if (!t.reply.empty() && t.reply.back() == '*')
            EXPECT_EQ(got.rfind(t.reply.substr(0, t.reply.size() - 1), 0), 0u) << t.request << ": " << got;
        else
            EXPECT_EQ(got, t.reply) << t.request;
    }

    std::string status = c.request("status");
    EXPECT_NE(status.find("\\hostname\\testhost"), std::string::npos) << status;
    // The name cannot break the quotes or add a line.
    EXPECT_NE(status.find("\"Player.One.2\"\n"), std::string::npos) << status;
    EXPECT_EQ(count_of(status, "\n"), 3);
}

TEST(SvConnOob, ChallengesBelongToAddressesNotPorts) {
    conn_test::server server;
    script_client a, b, other("127.0.0.2");
    server.attach(a);
    server.attach(b);
    server.attach(other);
    std::string ra = a.request("getchallenge"), rb = b.request("getchallenge"), ro = other.request("getchallenge");
    ASSERT_EQ(ra.rfind("challenge ", 0), 0u);
    EXPECT_EQ(ra, rb);
    EXPECT_NE(ra, ro);
    long n = atol(ra.c_str() + 10);
    EXPECT_GT(n, 0);
    EXPECT_LE(n, 0x7fffffffL);

    // A connect with the right number from another port of that address.
    std::string num = ra.substr(10);
    script_client c("127.0.0.2");
    server.attach(c);
    std::string challenge = ro.substr(10);
    EXPECT_EQ(c.request("connect 34 77 " + challenge + " \"" + script_userinfo("p") + "\""), "client_connect");
}

TEST(SvConnOob, OldestChallengeGivesWayWhenTheTableIsFull) {
    conn_test::server server;
    // 1,025 senders in about a second: more than the total for all senders
    // lets through, which is not what this test is about.
    Cvar_Set("sv_query_total", "0");
    std::string first_number;
    for (int i = 0; i <= MAX_CHALLENGES; i++) {
        std::string ip = "127.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
        script_client c(ip.c_str());
        server.attach(c);
        std::string reply = c.request("getchallenge", 1000);
        ASSERT_EQ(reply.rfind("challenge ", 0), 0u) << ip;
        if (i == 0) first_number = reply.substr(10);
    }
    script_client first("127.1.0.1"), second("127.1.0.2");
    server.attach(first);
    server.attach(second);
    EXPECT_EQ(first.request("connect 34 5 " + first_number + " \"" + script_userinfo("a") + "\""),
              "print\nNo challenge for address.\n");
    EXPECT_EQ(second.connect(script_userinfo("b")), "client_connect");
}

TEST(SvConnOob, ConnectRefusals) {
    conn_test::server server(2);
    script_client local, second, third;
    server.attach(local);
    server.attach(second);
    server.attach(third);
    std::string info = script_userinfo("x");

    script_client remote("127.0.0.2");
    server.attach(remote);
    std::string number = remote.request("getchallenge").substr(10);
    std::string wrong = std::to_string(atoi(number.c_str()) ^ 1);
    std::string too_long = "\\name\\x";
    while (too_long.size() < 500) too_long += "\\k" + std::to_string(too_long.size()) + "\\v";

    const struct {
        script_client* from;
        std::string request;
        std::string reply;
    } cases[] = {
        {&local, "connect 35 1 0 \"" + info + "\" 1390 1904", "print\nServer is version 0.11.\n"},
        {&local, "connect 33 1 0 \"" + info + "\"", "print\nServer is version 0.11.\n"},
        {&remote, "connect 34 1 " + wrong + " \"" + info + "\"", "print\nBad challenge.\n"},
        {&local, "connect 34 1 0 \"\\refuse\\1\\name\\r\"", "print\nno entry\nConnection refused.\n"},
        {&local, "connect 34 1 0 \"" + too_long + "\"", "print\nUserinfo too long.\n"},
        {&local, "connect 34 70000 0 \"" + info + "\"", "client_connect"},
        {&second, "connect 34 2 0 \"" + info + "\"", "client_connect"},
        {&third, "connect 34 3 0 \"" + info + "\"", "print\nServer is full.\n"},
    };
    for (const auto& t : cases) EXPECT_EQ(t.from->request(t.request, 500), t.reply) << t.request;

    script_client nochallenge("127.0.0.3");
    server.attach(nochallenge);
    EXPECT_EQ(nochallenge.request("connect 34 1 0 \"" + info + "\""), "print\nNo challenge for address.\n");
    // A kport beyond 16 bits is kept as the 16 bits packets carry.
    EXPECT_EQ(svs.clients[0].netchan.kport, 70000 & 0xffff);
}

TEST(SvConnOob, QuickReconnectsFromRemoteAddressesAreIgnored) {
    conn_test::server server;
    script_client remote("127.0.0.2");
    server.attach(remote);
    ASSERT_EQ(remote.connect(script_userinfo("r"), 40), "client_connect");
    // Again at once, same kport, with a new challenge (each serves one
    // connect): no answer at all.
    std::string again = remote.request("getchallenge").substr(10);
    EXPECT_EQ(remote.request("connect 34 40 " + again + " \"" + script_userinfo("r") + "\"", 500), "");
    // From 127.0.0.1 a reconnect is taken at once and reuses the slot.
    script_client local;
    server.attach(local);
    ASSERT_EQ(local.connect(script_userinfo("l"), 41), "client_connect");
    print_capture console;
    EXPECT_EQ(local.request("connect 34 41 0 \"" + script_userinfo("l") + "\""), "client_connect");
    EXPECT_NE(console.text().find(":reconnect"), std::string::npos);
    int used = 0;
    for (int i = 0; i < 4; i++) used += svs.clients[i].state != cs_free;
    EXPECT_EQ(used, 2);
}

// Console commands for the remote console to run (the test has no client
// or common start-up to register the usual ones).
static void Echo_f() { Com_Print("%s\n", Cmd_Args()); }
static void Spam_f() {
    for (int i = 0; i < 300; i++) Com_Print("line %03d of the long output\n", i);
}

TEST(SvConnOob, RemoteConsole) {
    conn_test::server server;
    Cmd_AddCommand("echo", Echo_f);
    Cmd_AddCommand("spam", Spam_f);
    script_client c;
    server.attach(c);

    // No password set: always refused.
    EXPECT_EQ(c.request("rcon \"\" echo hi"), "print\nBad rcon_password.\n");
    EXPECT_EQ(c.request("rcon anything echo hi"), "print\nBad rcon_password.\n");

    Cvar_Set("rcon_password", "s3cret");
    print_capture console;
    const struct {
        const char* request;
        const char* reply;
    } cases[] = {
        {"rcon s3cret echo hello there", "print\nhello there\n"},
        {"rcon s3cre echo hi", "print\nBad rcon_password.\n"},
        {"rcon s3cret! echo hi", "print\nBad rcon_password.\n"},
        {"rcon S3CRET echo hi", "print\nBad rcon_password.\n"},
        {"rcon $rcon_password echo pwned", "print\nBad rcon_password.\n"},
        {"rcon s3cret set hostname viarcon", ""},
        {"rcon s3cret set rcon_password n3wpass", ""},
        {"rcon n3wpass rcon_password s3cret", ""},
        {"rcon s3cret set admin_Password hidden1", ""},
    };
    for (const auto& t : cases) EXPECT_EQ(c.request(t.request, 500), t.reply) << t.request;
    EXPECT_STREQ(Cvar_String("hostname"), "viarcon");
    // The console shows who asked and what, never a password given.
    std::string log = console.text();
    EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
    EXPECT_EQ(log.find("s3cre"), std::string::npos) << log;
    EXPECT_EQ(log.find("n3wpass"), std::string::npos) << log;
    EXPECT_EQ(log.find("hidden1"), std::string::npos) << log;
    EXPECT_NE(log.find("rcon ******** set rcon_password ********"), std::string::npos) << log;
    EXPECT_NE(log.find("rcon ******** rcon_password ********"), std::string::npos) << log;
    EXPECT_STREQ(Cvar_String("admin_Password"), "hidden1");
    EXPECT_NE(log.find("Rcon from 127.0.0.1:"), std::string::npos) << log;
    EXPECT_NE(log.find("Bad rcon from 127.0.0.1:"), std::string::npos) << log;
    EXPECT_NE(log.find("rcon ******** echo hello there"), std::string::npos) << log;

    // Long output comes back in pieces that add up to all of it.
    c.send_oob("rcon s3cret spam");
    std::string all = c.oob_replies(800);
    EXPECT_GE(count_of(all, "print\n"), 3);
    for (int i = 0; i < 300; i += 37) {
        char line[64];
        snprintf(line, sizeof line, "line %03d of the long output\n", i);
        EXPECT_NE(all.find(line), std::string::npos) << line;
    }
}

// The remote console may stop the server in the middle of the frame that
// read its packet: the rest of that frame, and the frames after, find no
// server and do nothing.
TEST(SvConnOob, RemoteConsoleStopsTheServerMidFrame) {
    conn_test::server server;
    Cvar_Set("rcon_password", "s3cret");
    script_client player, admin;
    server.attach(player);
    server.attach(admin);
    ASSERT_TRUE(in_game(player, "p"));
    admin.send_oob("rcon s3cret killserver");
    for (int i = 0; i < 100 && svs.initialized; i++) {
        usleep(10 * 1000);
        server.pump();
    }
    EXPECT_FALSE(svs.initialized);
    EXPECT_EQ(ge, nullptr);
    for (int i = 0; i < 3; i++) {
        usleep(10 * 1000);
        server.pump();
    }
}
