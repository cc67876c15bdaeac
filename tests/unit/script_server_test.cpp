// The scripted server the client's tests are built on, checked against the
// scripted client (two independent channel implementations): the handshake
// with and without a protocol offer, reliable messages that arrive once and
// in order, and the client's commands read back. Its own protocol-35 reader
// and writer are checked against the byte examples of docs/protocol.md.
#include <gtest/gtest.h>

#include <vector>

#include "net/delta.h"
#include "net/msg.h"
#include "tests/support/core_fixture.h"
#include "tests/support/script_client.h"
#include "tests/support/script_server.h"

namespace {

// Checks the scripted server in two ways: in an exchange with the scripted client, and through its
// static reader and writers, called on buffers with no connection. For the exchange one object
// holds both ends, and the client's pump gives the server a turn, so a test that waits on the
// client also moves the server on. A test connects first, then queues reliable messages, transmits
// them and runs one side until a condition holds. The static checks compare exact bytes, along
// with the flags the writers hand back separately.
struct pair_fixture {
    script_server server;
    script_client client;
    pair_fixture() {
        t2_core_init_for_tests();
        client.set_server(server.port());
        // The lambda keeps the address of this object, so a copied or moved fixture would still
        // pump the old server.
        client.pump = [this] { server.run(1); };
    }
};

TEST(ScriptServer, OffersTheProtocolsItIsToldInTheChallengeReply) {
    const std::pair<const char*, const char*> offers[] = {
        {"34,35", "challenge 19088743 p=34,35"},
        {"", "challenge 19088743"},
    };
    for (const auto& [offer, reply] : offers) {
        // A new pair for each offer, so no challenge or connection carries over.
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
    // The last check expects "new" as the only command read back, so the client must send none of
    // its own accord.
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
        // The condition looks at the server while the client runs; it can come true here only
        // because the pump runs the server too.
        p.client.run(300, [&] { return p.server.reliable_acknowledged(); });
        p.client.transmit();  // the acknowledgement
        p.server.run(50);
    }
    p.client.run(1000, [&] { return p.client.stufftexts.size() >= 3; });
    // Comparing the whole list catches a repeated or reordered message, which the count waited for
    // above would let through.
    EXPECT_EQ(p.client.stufftexts, (std::vector<std::string>{"echo one\n", "echo two\n", "echo three\n"}));

    p.client.stringcmd("new");
    p.client.transmit();
    p.server.run(500, [&] { return !p.server.stringcmds.empty(); });
    EXPECT_EQ(p.server.stringcmds, std::vector<std::string>{"new"});
}

struct usercmd_example {
    std::vector<uint8_t> bytes;
    bool extended;  // the form of the example (the extended form allowed)
    usercmd expected;
};

// The msec of 16 and light level of 128 are the 0x10 and 0x80 that end each example.
usercmd command(int16_t forward, int16_t side, int16_t pitch, uint8_t buttons) {
    usercmd c{};
    c.forwardmove = forward;
    c.sidemove = side;
    c.angles[0] = pitch;
    c.buttons = buttons;
    c.msec = 16;
    c.lightlevel = 128;
    return c;
}

TEST(ScriptServer, ReadsTheUserCommandFormsOfTheProtocolReference) {
    // The pairs sit on both sides of a limit. A move of 400 fits one byte as 80 × 5 (0x50), but
    // 401 is no multiple of 5 and takes two bytes, low byte first. A pitch of 8128 is 127 × 64 and
    // fits a signed byte; 8192 would need 128, so it takes two as well.
    const usercmd_example examples[] = {
        {{0x48, 0x90, 0x01, 0x01, 0x10, 0x80}, false, command(400, 0, 0, 1)},
        {{0x48, 0x1D, 0x50, 0x10, 0x80}, true, command(400, 0, 0, 1)},
        {{0x48, 0x19, 0x91, 0x01, 0x10, 0x80}, true, command(401, 0, 0, 1)},
        {{0x41, 0x39, 0x7F, 0x10, 0x80}, true, command(0, 0, 8128, 1)},
        {{0x41, 0x19, 0x00, 0x20, 0x10, 0x80}, true, command(0, 0, 8192, 1)},
        // A negative move as one signed byte: -300 / 5.
        {{0x50, 0x19, 0xC4, 0x10, 0x80}, true, command(0, -300, 0, 1)},
    };
    for (const usercmd_example& e : examples) {
        std::vector<uint8_t> bytes = e.bytes;
        sizebuf msg;
        SZ_Init(&msg, bytes.data(), static_cast<int>(bytes.size()));
        // The bytes are already in place, so the length is set by hand; SZ_Init leaves the message
        // empty.
        msg.cursize = static_cast<int>(bytes.size());
        usercmd got{};
        EXPECT_EQ(script_server::read_usercmd(&msg, usercmd{}, &got, e.extended), e.extended);
        EXPECT_EQ(msg.readcount, msg.cursize);  // every byte read, none past the end
        EXPECT_EQ(got.forwardmove, e.expected.forwardmove);
        EXPECT_EQ(got.sidemove, e.expected.sidemove);
        EXPECT_EQ(got.angles[0], e.expected.angles[0]);
        EXPECT_EQ(got.buttons, e.expected.buttons);
        EXPECT_EQ(got.msec, 16);
        EXPECT_EQ(got.lightlevel, 128);
    }
}

// Copies just the bytes written, so a comparison checks the length too.
std::vector<uint8_t> bytes_of(const sizebuf& msg) { return std::vector<uint8_t>(msg.data, msg.data + msg.cursize); }

TEST(ScriptServer, WritesTheEnhancedPlayerStateOfTheProtocolReference) {
    t2_core_init_for_tests();
    player_state to{};
    // Six different values, so that swapped fields would show in the bytes.
    to.pmove.origin[0] = 10, to.pmove.origin[1] = 11, to.pmove.origin[2] = 12;
    to.pmove.velocity[0] = 13, to.pmove.velocity[1] = 14, to.pmove.velocity[2] = 15;
    uint8_t storage[64];
    sizebuf msg;
    SZ_Init(&msg, storage, sizeof storage);
    unsigned extra = 0;
    script_server::write_enhanced_playerstate(&msg, nullptr, to, &extra);
    EXPECT_EQ(extra, EPS_PMOVE_ORIGIN2 | EPS_PMOVE_VELOCITY2);
    EXPECT_EQ(bytes_of(msg), (std::vector<uint8_t>{0x06, 0x00, 0x0A, 0x00, 0x0B, 0x00, 0x0C, 0x00, 0x0D, 0x00, 0x0E,
                                                   0x00, 0x0F, 0x00}));

    // A lone vertical change: only its extra flag, no horizontal pair.
    player_state up = to;
    up.pmove.origin[2] = 20;
    SZ_Init(&msg, storage, sizeof storage);
    // extra still holds both flags from the first call, so the check below also shows that it is
    // set anew, not added to.
    script_server::write_enhanced_playerstate(&msg, &to, up, &extra);
    EXPECT_EQ(extra, EPS_PMOVE_ORIGIN2);
    EXPECT_EQ(bytes_of(msg), (std::vector<uint8_t>{0x00, 0x00, 0x14, 0x00}));
}

TEST(ScriptServer, PutsTheExtraFlagsAndTheDeltaOffsetIntoTheFrameHeader) {
    t2_core_init_for_tests();
    scripted_snapshot base, next;
    base.number = 100;
    next.number = 101;
    next.ps.stats[1] = 5;  // EPS_STATS, extra bit 5: in the command byte
    std::vector<uint8_t> delta = script_server::frame(35, next, &base);
    ASSERT_GE(delta.size(), 6u);
    // 0x14 with 0x40 added: extra bit 5 (0x20) lands one place higher in the command byte.
    EXPECT_EQ(delta[0], 0x54);
    // The low 27 bits hold the frame number and the top five the distance to the base, 101 - 100 =
    // 1.
    EXPECT_EQ(delta[1] | delta[2] << 8 | delta[3] << 16 | uint32_t(delta[4]) << 24, 101u | 1u << 27);
    EXPECT_EQ(delta[5], 0x00);  // no packets suppressed, extra bits 0..3 clear

    next.ps.stats[1] = 0;
    next.ps.pmove.velocity[2] = 8;  // EPS_PMOVE_VELOCITY2, extra bit 2: in the suppress byte
    std::vector<uint8_t> full = script_server::frame(35, next, nullptr, 3);
    ASSERT_GE(full.size(), 6u);
    EXPECT_EQ(full[0], 0x14);
    // Without a base the top five bits are all set, 31. The last byte is then 0xF8, which is why
    // it is widened to unsigned before the shift by 24.
    EXPECT_EQ(full[1] | full[2] << 8 | full[3] << 16 | uint32_t(full[4]) << 24, 101u | 31u << 27);
    // The low half is the 3 suppressed packets, the high half extra bits 0 to 3: bit 2 gives 4,
    // hence 0x43.
    EXPECT_EQ(full[5], 0x43);
}

}  // namespace
