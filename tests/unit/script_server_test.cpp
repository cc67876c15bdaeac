// The scripted server the client's tests are built on, checked against the
// scripted client (two independent channel implementations): the handshake
// with and without a protocol offer, reliable messages that arrive once and
// in order, and the client's commands read back.
#include <gtest/gtest.h>

#include "tests/support/core_fixture.h"
#include "tests/support/script_client.h"
#include "tests/support/script_server.h"

namespace {

struct pair_fixture {
    script_server server;
    script_client client;
    pair_fixture() {
        t2_core_init_for_tests();
        client.set_server(server.port());
        client.pump = [this] { server.run(1); };
    }
};

TEST(ScriptServer, OffersTheProtocolsItIsToldInTheChallengeReply) {
    const std::pair<const char*, const char*> offers[] = {
        {"34,35", "challenge 19088743 p=34,35"},
        {"", "challenge 19088743"},
    };
    for (const auto& [offer, reply] : offers) {
        pair_fixture p;
        p.server.protocol_offer = offer;
        EXPECT_EQ(p.client.request("getchallenge\n"), reply);
    }
}

TEST(ScriptServer, AcceptsAConnectAndReadsItsFields) {
    pair_fixture p;
    EXPECT_EQ(p.client.connect("\\name\\tester\\rate\\15000", 4321), "client_connect");
    EXPECT_EQ(p.server.protocol, 34);
    EXPECT_EQ(p.server.client_kport, 4321);
    EXPECT_EQ(p.server.userinfo, "\\name\\tester\\rate\\15000");
}

TEST(ScriptServer, ReliableMessagesArriveOnceAndInOrderAndCommandsComeBack) {
    pair_fixture p;
    ASSERT_EQ(p.client.connect("\\name\\tester"), "client_connect");
    p.client.auto_handshake = false;
    p.server.reliable(script_server::serverdata(34, 7, "basekv", 3, "Test Level"));
    p.server.reliable(script_server::configstring(CS_NAME, "Test Level"));
    p.server.transmit();
    p.client.run(2000, [&] { return p.client.got_serverdata; });
    ASSERT_TRUE(p.client.got_serverdata);
    EXPECT_EQ(p.client.spawncount, 7);
    EXPECT_EQ(p.client.playernum, 3);
    EXPECT_EQ(p.client.levelname, "Test Level");
    EXPECT_EQ(p.client.configstrings[CS_NAME], "Test Level");

    // Three more messages, each queued behind the one in flight.
    for (const char* text : {"echo one\n", "echo two\n", "echo three\n"}) {
        p.server.reliable(script_server::stufftext(text));
        p.server.transmit();
        p.client.run(300, [&] { return p.server.reliable_acknowledged(); });
        p.client.transmit();  // the acknowledgement
        p.server.run(50);
    }
    p.client.run(1000, [&] { return p.client.stufftexts.size() >= 3; });
    EXPECT_EQ(p.client.stufftexts, (std::vector<std::string>{"echo one\n", "echo two\n", "echo three\n"}));

    p.client.stringcmd("new");
    p.client.transmit();
    p.server.run(500, [&] { return !p.server.stringcmds.empty(); });
    EXPECT_EQ(p.server.stringcmds, std::vector<std::string>{"new"});
}

}  // namespace
