// The network channel: header forms, acceptance rules, one reliable message
// in flight, the size limits, and delivery over a seeded lossy link (drop,
// duplicate, reorder) both through the loopback queues and over real UDP
// sockets on 127.0.0.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/core.h"
#include "net/msg.h"
#include "net/netadr.h"
#include "net/netchan.h"
#include "tests/support/core_fixture.h"

namespace {

using bytes = std::vector<uint8_t>;

// Puts the net layer in a known quiet state before a test builds channels. Both print variables
// are forced to 0 because several tests compare captured output exactly; a test that wants the
// lines turns its variable on after this call.
void start_channels() {
    t2_core_init_for_tests();
    NET_Init();
    NET_Shutdown();
    Netchan_Init();
    Cvar_Set("net_ignore_icmp", "0");
    Cvar_Set("showpackets", "0");
    Cvar_Set("showdrop", "0");
    Sys_SetManualClock(1000);  // the wall clock returns at the next test
}

netadr loopback_adr() {
    netadr a{};
    a.type = NA_LOOPBACK;
    return a;
}

// A packet sent by one side is read from the opposite side's queue, so a test that transmits on a
// side reads the result with other(side).
netsrc other(netsrc side) { return side == NS_CLIENT ? NS_SERVER : NS_CLIENT; }

// The next packet waiting on a side's loopback queue (empty when none).
bytes take_loopback(netsrc reader, bool* got = nullptr) {
    // Reused by each call, which is why the result is returned as a copy; a packet taken earlier
    // stays valid after the next read.
    static uint8_t storage[LOOPBACK_PACKET_MAX + 1];
    sizebuf msg;
    SZ_Init(&msg, storage, sizeof storage);
    netadr from;
    int r = NET_GetPacket(reader, &from, &msg);
    // An empty result could also be a packet of zero length, so tests that must prove nothing was
    // sent check this flag instead.
    if (got) *got = r == 1;
    if (r != 1) return {};
    return bytes(storage, storage + msg.cursize);
}

// Lowest byte first: 0x80000001 becomes 01 00 00 80, which puts the top flag bit in the fourth
// byte of a header word.
bytes le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

// Joins the parts in order with nothing between them, so an expected packet can be written as
// header words, port bytes and payload.
bytes cat(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

bytes text_bytes(const std::string& s) { return bytes(s.begin(), s.end()); }

// Feeds one datagram to a channel as the owner would.
int process(netchan* chan, const bytes& packet, int* readcount = nullptr) {
    static uint8_t storage[LOOPBACK_PACKET_MAX];
    // The test also feeds zero-length packets; data() of an empty vector may be null, and memcpy
    // must not be given a null pointer even for zero bytes.
    if (!packet.empty()) memcpy(storage, packet.data(), packet.size());
    sizebuf msg;
    SZ_Init(&msg, storage, sizeof storage);
    // The buffer still holds bytes of earlier packets past this point, so cursize is what marks
    // where the datagram ends.
    msg.cursize = static_cast<int>(packet.size());
    int r = Netchan_Process(chan, &msg);
    // After Netchan_Process this is the offset where the header stopped and the payload begins.
    if (readcount) *readcount = msg.readcount;
    return r;
}

// Just appends to the channel's waiting queue. Nothing goes out until Netchan_Transmit finds no
// earlier reliable message in flight and takes the queue over.
void queue_reliable(netchan* chan, const std::string& text) {
    SZ_Write(&chan->message, text.data(), static_cast<int>(text.size()));
}

// ---- header forms ----

struct header_case {
    const char* what;
    netsrc side;
    int protocol;
    int kport;
    // Bytes expected between the acknowledge word and the payload. Client packets under 34 carry
    // two, low byte first; under 35 they carry the low 8 bits, or nothing when those are 0. For
    // 300 that is 300 - 256 = 44, or 0x2C. Server packets carry none.
    bytes kport_bytes;
};

TEST(NetChannel, HeaderFormsAndKeepAlive) {
    start_channels();
    const header_case cases[] = {
        {"client 34", NS_CLIENT, 34, 0x1234, {0x34, 0x12}},
        {"client 34 kport 0", NS_CLIENT, 34, 0, {0x00, 0x00}},
        {"client 34 kport 65535", NS_CLIENT, 34, 0xffff, {0xff, 0xff}},
        {"client 35 kport 0", NS_CLIENT, 35, 0, {}},
        {"client 35 kport 300", NS_CLIENT, 35, 300, {0x2C}},
        {"client 35 kport 7", NS_CLIENT, 35, 7, {0x07}},
        {"client 35 kport 256", NS_CLIENT, 35, 256, {}},  // its 8-bit number is 0
        {"server 34", NS_SERVER, 34, 0x1234, {}},
        {"server 35", NS_SERVER, 35, 5, {}},
    };
    for (const header_case& c : cases) {
        SCOPED_TRACE(c.what);
        netchan chan;
        Netchan_Setup(c.side, &chan, loopback_adr(), c.protocol, c.kport);
        // The first packet carries sequence 1 and acknowledges 0; with nothing
        // queued it is a bare keep-alive.
        ASSERT_EQ(Netchan_Transmit(&chan, 0, nullptr), 0);
        // The packet is taken from the queue before the next transmit, so each comparison sees
        // exactly one packet.
        EXPECT_EQ(take_loopback(other(c.side)), cat({le32(1), le32(0), c.kport_bytes}));
        const uint8_t unreliable[] = {'a', 'b', 'c'};
        ASSERT_EQ(Netchan_Transmit(&chan, 3, unreliable), 0);
        EXPECT_EQ(take_loopback(other(c.side)), cat({le32(2), le32(0), c.kport_bytes, text_bytes("abc")}));
        // Numbering starts at 1 and the field holds the next number to use, so two packets leave
        // 3.
        EXPECT_EQ(chan.outgoing_sequence, 3u);
    }
}

TEST(NetChannel, ReliableDataRidesAheadOfUnreliable) {
    start_channels();
    netchan chan;
    Netchan_Setup(NS_CLIENT, &chan, loopback_adr(), 34, 0x0102);
    // Moved on from the 1000 set by start_channels, so the last_sent check below can tell the time
    // of the transmit from the time of the setup.
    Sys_SetManualClock(5000);
    queue_reliable(&chan, "REL");
    const uint8_t un[] = {'u', 'n'};
    ASSERT_EQ(Netchan_Transmit(&chan, 2, un), 0);
    // The top bit of the sequence word says that reliable data is aboard, and the low 31 bits are
    // the packet number 1. The two payloads follow with no separator or length, reliable first.
    EXPECT_EQ(take_loopback(NS_SERVER), cat({le32(0x80000001u), le32(0), {0x02, 0x01}, text_bytes("RELun")}));
    // The transmit moved the three bytes out of message into the channel's in-flight copy and
    // flipped reliable_sequence from 0 to 1. The emptied queue can take new data while the copy
    // waits for its acknowledgement.
    EXPECT_EQ(chan.reliable_length, 3);
    EXPECT_EQ(chan.reliable_sequence, 1);
    EXPECT_EQ(chan.message.cursize, 0);
    EXPECT_EQ(chan.last_sent, 5000u);
    // Unacknowledged and not yet known lost: the next packet goes without it.
    ASSERT_EQ(Netchan_Transmit(&chan, 2, un), 0);
    EXPECT_EQ(take_loopback(NS_SERVER), cat({le32(2), le32(0), {0x02, 0x01}, text_bytes("un")}));
}

// ---- acceptance ----

struct accept_case {
    const char* what;
    netsrc side;
    int protocol;
    int kport;
    int header_length;  // what a full header takes on this channel
};

TEST(NetChannel, CutShortHeadersAreRefusedUntouched) {
    start_channels();
    // A server channel reads the client's port bytes: two under 34 even for 0, and under 35 none,
    // one or two for 0, 5 and 300. A client channel reads just the two words, 8 bytes.
    const accept_case cases[] = {
        {"server 34", NS_SERVER, 34, 0x1234, 10},
        {"server 34 kport 0", NS_SERVER, 34, 0, 10},
        {"server 35 kport 0", NS_SERVER, 35, 0, 8},
        {"server 35 kport 5", NS_SERVER, 35, 5, 9},
        {"server 35 kport 300", NS_SERVER, 35, 300, 10},
        {"client 34", NS_CLIENT, 34, 0x1234, 8},
        {"client 35", NS_CLIENT, 35, 7, 8},
    };
    for (const accept_case& c : cases) {
        SCOPED_TRACE(c.what);
        // A reliable message in flight: a runt must not be taken as its ack.
        netchan chan;
        Netchan_Setup(c.side, &chan, loopback_adr(), c.protocol, c.kport);
        queue_reliable(&chan, "pending");
        Netchan_Transmit(&chan, 0, nullptr);
        take_loopback(other(c.side));
        ASSERT_EQ(chan.reliable_length, 7);

        // A complete header: packet 1 with reliable data, acknowledging packet 1 with the reliable
        // bit set, then two port bytes. The resize trims those to the case's length. The 0x34
        // filler differs from the channel's own number in the server cases, so acceptance here
        // does not depend on a match.
        bytes full = cat({le32(0x80000001u), le32(0x80000001u), bytes(2, 0x34)});
        full.resize(static_cast<size_t>(c.header_length));
        // Runs from the empty datagram up to one byte short of a full header, twice per length:
        // once with the true leading bytes and once with 0xff.
        for (int length = 0; length < c.header_length; length++) {
            SCOPED_TRACE(length);
            netchan before;
            // Copied and compared as raw bytes, padding included, so a write to any field by a
            // refused packet shows up without naming the fields.
            memcpy(&before, &chan, sizeof chan);
            EXPECT_EQ(process(&chan, bytes(full.begin(), full.begin() + length)), 0);
            EXPECT_EQ(0, memcmp(&before, &chan, sizeof chan));
            // All-ones bytes are what a past-end read would invent.
            EXPECT_EQ(process(&chan, bytes(static_cast<size_t>(length), 0xff)), 0);
            EXPECT_EQ(0, memcmp(&before, &chan, sizeof chan));
        }
        int readcount = -1;
        // Sent on the same channel after all the refusals, which shows that they did not use up
        // the sequence number. Its acknowledge bit of 1 equals the sender's reliable_sequence of
        // 1, and that match releases the pending message.
        EXPECT_EQ(process(&chan, full, &readcount), 1);
        EXPECT_EQ(readcount, c.header_length);
        EXPECT_EQ(chan.incoming_sequence, 1u);
        EXPECT_EQ(chan.reliable_length, 0);  // the full header acknowledged it
    }
}

TEST(NetChannel, SequenceRulesAndDropCounting) {
    start_channels();
    netchan chan;
    Netchan_Setup(NS_CLIENT, &chan, loopback_adr(), 34, 0);
    Cvar_Set("showdrop", "1");
    print_capture out;
    // The rows build on each other and must stay in order. Packet 4 arrives after 1, so 4 - 1 - 1
    // = 2 were dropped, and its top bit flips the reliable bit to 1. Packet 5 has no top bit and
    // leaves it at 1; packet 6 has one and flips it back to 0.
    struct step {
        uint32_t sequence, ack;
        int accepted;
        uint32_t incoming_after;
        int dropped_after;
        int reliable_bit_after;
        const char* printed;
    } steps[] = {
        {1, 0, 1, 1, 0, 0, ""},
        {1, 0, 0, 1, 0, 0, "loopback:Out of order packet 1 at 1\n"},  // duplicate
        {0x80000004u, 0x80000001u, 1, 4, 2, 1, "loopback:Dropped 2 packets at 4\n"},
        {3, 1, 0, 4, 2, 1, "loopback:Out of order packet 3 at 4\n"},  // late
        {5, 2, 1, 5, 0, 1, ""},
        {0x80000006u, 3, 1, 6, 0, 0, ""},  // new reliable data flips the bit back
    };
    for (const step& s : steps) {
        SCOPED_TRACE(s.sequence);
        out.clear();
        // Gives each step its own time, so the last_received check fails if an accepted packet
        // left the previous stamp in place.
        Sys_AdvanceManualClock(10);
        EXPECT_EQ(process(&chan, cat({le32(s.sequence), le32(s.ack)})), s.accepted);
        EXPECT_EQ(chan.incoming_sequence, s.incoming_after);
        // A refused packet leaves the earlier count standing: after the late packet 3 it is still
        // the 2 found at packet 4.
        EXPECT_EQ(chan.dropped, s.dropped_after);
        EXPECT_EQ(chan.incoming_reliable_sequence, s.reliable_bit_after);
        EXPECT_EQ(out.text(), s.printed);
        if (s.accepted) {
            EXPECT_EQ(chan.last_received, curtime);
            // The acknowledge word splits like the sequence word: 0x80000001 gives packet number 1
            // and reliable bit 1.
            EXPECT_EQ(chan.incoming_acknowledged, s.ack & 0x7fffffffu);
            EXPECT_EQ(chan.incoming_reliable_acknowledged, int(s.ack >> 31));
        }
    }
}

// ---- one reliable message in flight ----

// Reads a packet body as the test's items: 'R' + text up to a 0 byte, or
// 'U' + one byte. Returns the reliable texts.
std::vector<std::string> reliable_texts(const bytes& packet, int header) {
    std::vector<std::string> texts;
    for (size_t i = static_cast<size_t>(header); i < packet.size();) {
        if (packet[i] == 'U') {
            // Skips the tag and its one data byte. If that passes the end of the packet, the loop
            // condition stops the scan.
            i += 2;
            continue;
        }
        std::string t;
        // Anything not tagged 'U' is read as a reliable text. The size test comes first, so a text
        // without its 0 byte ends with the packet instead of reading beyond it.
        for (i++; i < packet.size() && packet[i]; i++) t += char(packet[i]);
        // Steps over the terminator to the next tag.
        i++;
        texts.push_back(t);
    }
    return texts;
}

TEST(NetChannel, QueuedReliableWaitsForTheAcknowledgement) {
    start_channels();
    netchan client, server;
    Netchan_Setup(NS_CLIENT, &client, loopback_adr(), 34, 99);
    Netchan_Setup(NS_SERVER, &server, loopback_adr(), 34, 99);

    // The 0 is added as a character because a string built from a literal would stop at it. The
    // item is therefore 3 bytes: tag, letter, terminator.
    queue_reliable(&client, std::string("RA") + '\0');
    ASSERT_EQ(Netchan_Transmit(&client, 0, nullptr), 0);
    bytes p1 = take_loopback(NS_SERVER);
    // A has been sent but not acknowledged, so this lands in the queue behind it and the next
    // packet goes out without reliable data.
    queue_reliable(&client, std::string("RB") + '\0');
    ASSERT_EQ(Netchan_Transmit(&client, 0, nullptr), 0);
    bytes p2 = take_loopback(NS_SERVER);
    // 10 is the client's header under protocol 34: two 4-byte words and two port bytes.
    EXPECT_EQ(reliable_texts(p1, 10), (std::vector<std::string>{"A"}));
    EXPECT_TRUE(reliable_texts(p2, 10).empty());
    EXPECT_EQ(client.message.cursize, 3);  // B waits behind A

    ASSERT_EQ(process(&server, p1), 1);
    // got_reliable describes the latest packet alone, so it goes back to 0 with p2, which carries
    // no reliable data.
    EXPECT_EQ(server.got_reliable, 1);
    ASSERT_EQ(process(&server, p2), 1);
    EXPECT_EQ(server.got_reliable, 0);
    // The server has nothing to say, but its bare packet carries the reliable bit it flipped on
    // p1. The client finds that equal to its own reliable_sequence and frees the slot, which lets
    // B leave with the next transmit.
    ASSERT_EQ(Netchan_Transmit(&server, 0, nullptr), 0);
    ASSERT_EQ(process(&client, take_loopback(NS_CLIENT)), 1);
    EXPECT_EQ(client.reliable_length, 0);

    ASSERT_EQ(Netchan_Transmit(&client, 0, nullptr), 0);
    bytes p3 = take_loopback(NS_SERVER);
    EXPECT_EQ(reliable_texts(p3, 10), (std::vector<std::string>{"B"}));
    // Byte 3 is the high byte of the little-endian sequence word, where the reliable flag sits.
    EXPECT_EQ(p3[3] & 0x80, 0x80);
    ASSERT_EQ(process(&server, p3), 1);
    EXPECT_EQ(server.incoming_reliable_sequence, 0);  // flipped twice: A, then B
}

TEST(NetChannel, LostReliableIsResentAndArrivesOnce) {
    start_channels();
    netchan client, server;
    // With protocol 35 and number 0 the client adds no port bytes, so the header is 8 bytes in
    // both directions; the scan below relies on that.
    Netchan_Setup(NS_CLIENT, &client, loopback_adr(), 35, 0);
    Netchan_Setup(NS_SERVER, &server, loopback_adr(), 35, 0);
    queue_reliable(&client, std::string("Rlost") + '\0');
    Netchan_Transmit(&client, 0, nullptr);
    take_loopback(NS_SERVER);  // the reliable packet is lost

    int carried = 0, resent_in = 0;
    for (int round = 0; round < 6; round++) {
        // Gives each packet a payload of its own. The 'U' pair follows any resent reliable text
        // and is skipped by reliable_texts.
        const uint8_t un[] = {'U', uint8_t(round)};
        ASSERT_EQ(Netchan_Transmit(&client, 2, un), 0);
        bytes p = take_loopback(NS_SERVER);
        if (process(&server, p) == 1 && server.got_reliable) {
            EXPECT_EQ(reliable_texts(p, 8), (std::vector<std::string>{"lost"}));
            carried++;
            // Packet 1 went out before the loop, so round 0 sends packet 2. Zero means not seen
            // yet, and later deliveries do not overwrite the first.
            if (!resent_in) resent_in = round + 2;  // packet number
        }
        // The reply is what tells the client which packet arrived and with which reliable bit;
        // without it the client could not learn of the loss.
        ASSERT_EQ(Netchan_Transmit(&server, 0, nullptr), 0);
        ASSERT_EQ(process(&client, take_loopback(NS_CLIENT)), 1);
    }
    // Six rounds run well past the resend, so a message still repeated after its acknowledgement
    // would push this above 1.
    EXPECT_EQ(carried, 1);
    // Resent once the server has acknowledged a packet sent after it without
    // the matching reliable bit.
    EXPECT_EQ(resent_in, 4);
    EXPECT_EQ(client.reliable_length, 0);
}

// ---- limits ----

TEST(NetChannel, OverflowedReliableQueueSendsNothing) {
    start_channels();
    for (int protocol : {34, 35}) {
        SCOPED_TRACE(protocol);
        netchan chan;
        Netchan_Setup(NS_SERVER, &chan, loopback_adr(), protocol, 0);
        const int capacity = protocol == 35 ? NETCHAN_RELIABLE_ENHANCED : NETCHAN_RELIABLE_OLD;
        // The queue size is chosen by protocol at setup, with a separate constant for 35.
        EXPECT_EQ(chan.message.maxsize, capacity);
        std::string block(100, 'x');
        while (!chan.message.overflowed) queue_reliable(&chan, block);
        print_capture out;
        // A separate code from the -1 that reports an unreachable peer, so the owner can tell the
        // two failures apart.
        EXPECT_EQ(Netchan_Transmit(&chan, 0, nullptr), -2);
        EXPECT_EQ(out.text(), "loopback:Outgoing message overflow\n");
        // Starts as true so that the check below passes only if take_loopback really found the
        // queue empty.
        bool got = true;
        take_loopback(NS_CLIENT, &got);
        EXPECT_FALSE(got);
        // The failed transmit used no packet number, so the peer will not count a drop for it.
        EXPECT_EQ(chan.outgoing_sequence, 1u);
        EXPECT_EQ(chan.message.overflowed, 1);  // the owner decides what follows
    }
}

struct size_case {
    const char* what;
    netsrc side;
    int protocol;
    int reliable, unreliable;
    bool unreliable_sent;
    // Whole datagram, header included: 8 + 1392 = 1400 for a server under 34.
    int packet_length;
};

TEST(NetChannel, UnreliableThatDoesNotFitIsLeftOut) {
    start_channels();
    // Each limit is tested at the exact fit and one byte over. Behind 1390 reliable bytes there is
    // room for 2 more (8 + 1390 + 2 = 1400). With 3 the unreliable part is left out whole, not
    // cut, and the packet is 1398 bytes.
    const size_case cases[] = {
        {"server 34 fits", NS_SERVER, 34, 0, 1392, true, 1400},
        {"server 34 one over", NS_SERVER, 34, 0, 1393, false, 8},
        {"client 34 fits", NS_CLIENT, 34, 0, 1390, true, 1400},
        {"client 34 one over", NS_CLIENT, 34, 0, 1391, false, 10},
        {"server 35 fits", NS_SERVER, 35, 0, 4088, true, 4096},
        {"server 35 one over", NS_SERVER, 35, 0, 4089, false, 8},
        {"server 34 behind reliable", NS_SERVER, 34, 1390, 2, true, 1400},
        {"server 34 behind reliable, over", NS_SERVER, 34, 1390, 3, false, 1398},
        {"server 34 far over", NS_SERVER, 34, 0, 100000, false, 8},
    };
    for (const size_case& c : cases) {
        SCOPED_TRACE(c.what);
        netchan chan;
        Netchan_Setup(c.side, &chan, loopback_adr(), c.protocol, 0);
        if (c.reliable) queue_reliable(&chan, std::string(static_cast<size_t>(c.reliable), 'r'));
        bytes unreliable(static_cast<size_t>(c.unreliable), 'u');
        // Leaving out the unreliable data still returns 0, so a caller cannot learn of it from the
        // result.
        EXPECT_EQ(Netchan_Transmit(&chan, c.unreliable, unreliable.data()), 0);
        bytes p = take_loopback(other(c.side));
        ASSERT_EQ(static_cast<int>(p.size()), c.packet_length);
        // Just the client under 34 adds two port bytes here; the number is 0 in all cases, so
        // protocol 35 would add none.
        int header = c.side == NS_CLIENT && c.protocol == 34 ? 10 : 8;
        for (int i = header; i < header + c.reliable; i++) ASSERT_EQ(p[static_cast<size_t>(i)], 'r');
        if (c.unreliable_sent) {
            EXPECT_EQ(p.back(), 'u');
        }
        // The packet goes out and uses its number whether or not the unreliable part was aboard.
        EXPECT_EQ(chan.outgoing_sequence, 2u);
    }
}

// ---- variables and out-of-band packets ----

TEST(NetChannel, MaxMsgLenIsKeptInRange) {
    // Does not go through start_channels, because the out-of-range value has to be in place before
    // Netchan_Init registers the variable.
    t2_core_init_for_tests();
    Cvar_FullSet("net_maxmsglen", "9999", 0);
    Netchan_Init();
    EXPECT_STREQ(Cvar_String("net_maxmsglen"), "4086");  // clamped at registration
    // Covers a value beyond each end, both ends themselves and one value in between, which must be
    // kept as set.
    struct {
        const char* set;
        const char* kept;
    } cases[] = {{"-5", "0"}, {"5000", "4086"}, {"2000", "2000"}, {"4086", "4086"}, {"0", "0"}};
    for (const auto& c : cases) {
        Cvar_Set("net_maxmsglen", c.set);
        EXPECT_STREQ(Cvar_String("net_maxmsglen"), c.kept) << c.set;
    }
    cvar_record* kport = Cvar_Find("kport");
    ASSERT_NE(kport, nullptr);
    EXPECT_TRUE(kport->flags & CV_NOSET);
    EXPECT_GE(kport->integer, 0);
    // Below 65536 so that the number fits the two port bytes of a protocol 34 header.
    EXPECT_LT(kport->integer, 65536);
}

TEST(NetChannel, OutOfBandPackets) {
    start_channels();
    const uint8_t data[] = {'a', 'b', 'c'};
    Netchan_OutOfBand(NS_CLIENT, loopback_adr(), 3, data);
    // An out-of-band packet has a single all-ones word in place of the sequence and acknowledge
    // words, and the data follows it directly.
    EXPECT_EQ(take_loopback(NS_SERVER), cat({le32(0xffffffffu), text_bytes("abc")}));

    Netchan_OutOfBandPrint(NS_SERVER, loopback_adr(), "info %d", 34);
    EXPECT_EQ(take_loopback(NS_CLIENT), cat({le32(0xffffffffu), text_bytes("info 34")}));

    // Long text is cut at 4091 characters, sent without a terminator.
    std::string long_text(5000, 'z');
    // Passed as an argument to "%s", so the limit is tested on the formatted result and not on the
    // format string.
    Netchan_OutOfBandPrint(NS_SERVER, loopback_adr(), "%s", long_text.c_str());
    bytes p = take_loopback(NS_CLIENT);
    ASSERT_EQ(p.size(), 4u + 4091u);
    EXPECT_EQ(p.back(), 'z');

    // The limit counts the data without the 4-byte marker: the largest allowed packet is 4096
    // bytes on the wire, so NETCHAN_OOB_MAX is 4092.
    bytes most(NETCHAN_OOB_MAX, 'm'), too_many(NETCHAN_OOB_MAX + 1, 'm');
    Netchan_OutOfBand(NS_CLIENT, loopback_adr(), (int)most.size(), most.data());
    EXPECT_EQ(take_loopback(NS_SERVER).size(), 4096u);
    print_capture out;
    // Raw data over the limit is turned down whole with a printed message, unlike the printed text
    // above, which is shortened and still sent.
    Netchan_OutOfBand(NS_CLIENT, loopback_adr(), (int)too_many.size(), too_many.data());
    bool got = true;
    take_loopback(NS_SERVER, &got);
    EXPECT_FALSE(got);
    EXPECT_NE(out.text().find("refused"), std::string::npos);
}

TEST(NetChannel, ShowPacketsLines) {
    start_channels();
    Cvar_Set("showpackets", "1");
    netchan client, server;
    Netchan_Setup(NS_CLIENT, &client, loopback_adr(), 34, 1);
    Netchan_Setup(NS_SERVER, &server, loopback_adr(), 34, 1);
    print_capture out;
    queue_reliable(&client, "abc");
    Netchan_Transmit(&client, 0, nullptr);
    // 13 is the whole datagram: 10 header bytes and the 3 of "abc". The server's reply below is 8,
    // having neither port bytes nor payload, and its line leaves out the reliable field.
    EXPECT_EQ(out.text(), "send   13 : s=1 reliable=1 ack=0 rack=0\n");
    out.clear();
    // The receiving line repeats the sender's numbers, since both are printed from the same
    // header.
    process(&server, take_loopback(NS_SERVER));
    EXPECT_EQ(out.text(), "recv   13 : s=1 reliable=1 ack=0 rack=0\n");
    out.clear();
    Netchan_Transmit(&server, 0, nullptr);
    EXPECT_EQ(out.text(), "send    8 : s=1 ack=1 rack=1\n");
    out.clear();
    process(&client, take_loopback(NS_CLIENT));
    EXPECT_EQ(out.text(), "recv    8 : s=1 ack=1 rack=1\n");
}

// ---- delivery over a lossy link ----

struct link_params {
    // Also becomes part of the test's name, so it must be unique and made of letters, digits and
    // underscores.
    const char* what;
    uint32_t seed;
    int drop_percent, duplicate_percent, reorder_percent;
    int protocol;
    int kport;  // under 35 the client keeps only 8 bits, and so does the server
};

// One end of a conversation: its channel, what it queued and what it got.
// Reliable items are 'R', a 32-bit index, a length byte and that many bytes
// derived from the index; unreliable items are 'U' and a 32-bit index.
struct endpoint {
    netchan chan;
    // Each counter doubles as an index: reliable_queued is the next item to write and
    // reliable_delivered the next one expected from the peer.
    uint32_t reliable_queued = 0, reliable_delivered = 0;
    uint32_t unreliable_sent = 0;
    // Signed, wider than the 32-bit index and started at -1, so that index 0 counts as newer than
    // nothing received.
    int64_t last_unreliable = -1;
    uint64_t accepted = 0, refused = 0, dropped_total = 0;
    // Once set it stays set; the test loops check it each round and stop at the first bad one.
    bool corrupt = false;
};

// Depends on both the item and the position, so bytes that are shifted or taken from another item
// rarely match. The sum wraps to 8 bits: index 10 at position 0 gives 310 - 256 = 54.
uint8_t filler_byte(uint32_t index, int i) { return static_cast<uint8_t>(index * 31 + static_cast<uint32_t>(i) * 7); }

void queue_items(endpoint& e, uint32_t limit, std::mt19937& rng) {
    while (e.reliable_queued < limit) {
        // 0 to 119, which fits the one-byte length field.
        int filler = static_cast<int>(rng() % 120);
        // The 6 is the tag, the 4-byte index and the length byte. Checking before the first write
        // keeps the queue from overflowing, which would make the transmit return -2. The index has
        // not moved, so the same item is tried again on a later call with a new filler length.
        if (e.chan.message.cursize + 6 + filler > e.chan.message.maxsize) return;
        MSG_WriteByte(&e.chan.message, 'R');
        MSG_WriteLong(&e.chan.message, static_cast<int32_t>(e.reliable_queued));
        MSG_WriteByte(&e.chan.message, filler);
        for (int i = 0; i < filler; i++) MSG_WriteByte(&e.chan.message, filler_byte(e.reliable_queued, i));
        e.reliable_queued++;
        // Ends the batch about half the time, so the number of items queued per call varies.
        if (rng() % 2) return;
    }
}

int transmit(endpoint& e) {
    uint8_t un[5] = {'U'};
    // Counts sends, not arrivals. A lost packet leaves a gap in the numbers the peer sees, which
    // receive allows.
    uint32_t n = e.unreliable_sent++;
    memcpy(un + 1, &n, 4);  // the test reads it back the same way
    return Netchan_Transmit(&e.chan, sizeof un, un);
}

void receive(endpoint& e, const uint8_t* data, int length) {
    uint8_t storage[LOOPBACK_PACKET_MAX];
    // Works on a copy, so the caller can deliver the same bytes again as a duplicate.
    memcpy(storage, data, static_cast<size_t>(length));
    sizebuf msg;
    SZ_Init(&msg, storage, sizeof storage);
    msg.cursize = length;
    // Must be read before Netchan_Process, which moves incoming_sequence forward on acceptance.
    uint32_t before = e.chan.incoming_sequence;
    if (!Netchan_Process(&e.chan, &msg)) {
        e.refused++;
        return;
    }
    e.accepted++;
    // Going from packet 4 to packet 7 must report 7 - 4 - 1 = 2 dropped.
    EXPECT_EQ(static_cast<uint32_t>(e.chan.dropped), e.chan.incoming_sequence - before - 1);
    e.dropped_total += static_cast<uint32_t>(e.chan.dropped);
    // Netchan_Process left the read position after the header, so the loop meets the reliable
    // items first and the unreliable one last.
    while (msg.readcount < msg.cursize) {
        int tag = MSG_ReadByte(&msg);
        if (tag == 'U') {
            uint32_t n;
            MSG_ReadData(&msg, &n, 4);
            if (static_cast<int64_t>(n) <= e.last_unreliable) e.corrupt = true;  // never twice, never backwards
            e.last_unreliable = n;
        } else if (tag == 'R') {
            uint32_t index = static_cast<uint32_t>(MSG_ReadLong(&msg));
            int filler = MSG_ReadByte(&msg);
            for (int i = 0; i < filler; i++)
                if (MSG_ReadByte(&msg) != filler_byte(index, i)) e.corrupt = true;
            if (index != e.reliable_delivered) e.corrupt = true;  // exactly once, in order
            e.reliable_delivered = index + 1;
        } else {
            e.corrupt = true;
            // The length of an unknown item cannot be known, so the rest of the packet cannot be
            // read.
            return;
        }
    }
    // Catches a last item that was cut short: its reads ran past the end of the packet.
    if (MSG_ReadPastEnd(&msg)) e.corrupt = true;
}

// One direction of the link: packets in flight, with the seeded faults.
struct wire {
    std::deque<bytes> in_flight;
    uint64_t dropped = 0, duplicated = 0, reordered = 0;

    void carry(const bytes& packet, const link_params& p, std::mt19937& rng, bool faults) {
        // rng() % 100 gives 0 to 99, so 0 percent never fires and 30 percent fires for 0 to 29.
        // The loss is decided first, so a dropped packet cannot also be duplicated or reordered.
        if (faults && static_cast<int>(rng() % 100) < p.drop_percent) {
            dropped++;
            return;
        }
        in_flight.push_back(packet);
        if (faults && static_cast<int>(rng() % 100) < p.duplicate_percent) {
            in_flight.push_back(packet);
            duplicated++;
        }
        // Needs two packets in flight; with one, the modulus below would be 0.
        if (faults && in_flight.size() > 1 && static_cast<int>(rng() % 100) < p.reorder_percent) {
            // Picks a packet ahead of the last one, so the newest packet trades places with one
            // queued earlier and overtakes those in between.
            size_t j = rng() % (in_flight.size() - 1);
            std::swap(in_flight.back(), in_flight[j]);
            reordered++;
        }
    }
    void deliver(endpoint& to, size_t count) {
        for (size_t i = 0; i < count && !in_flight.empty(); i++) {
            // Moved out before pop_front, which destroys the element.
            bytes p = std::move(in_flight.front());
            in_flight.pop_front();
            receive(to, p.data(), static_cast<int>(p.size()));
        }
    }
};

class NetChannelLossyLink : public testing::TestWithParam<link_params> {};

TEST_P(NetChannelLossyLink, EveryReliableMessageOnceAndInOrder) {
    const link_params& p = GetParam();
    start_channels();
    // One generator drives item sizes, faults and arrivals. Adding or removing a draw anywhere
    // changes all that follows for the same seed.
    std::mt19937 rng(p.seed);
    endpoint client, server;
    Netchan_Setup(NS_CLIENT, &client.chan, loopback_adr(), p.protocol, p.kport);
    Netchan_Setup(NS_SERVER, &server.chan, loopback_adr(), p.protocol, p.kport);
    wire to_server, to_client;
    constexpr uint32_t items = 400;
    // The last 200 rounds run without faults, so that resends can finish and both queues drain
    // before the totals are checked.
    constexpr int lossy_rounds = 3000, clean_rounds = 200;

    for (int round = 0; round < lossy_rounds + clean_rounds; round++) {
        bool faults = round < lossy_rounds;
        Sys_AdvanceManualClock(10);
        queue_items(client, items, rng);
        queue_items(server, items, rng);
        // Transmitting never waits and never fails on this link.
        ASSERT_EQ(transmit(client), 0);
        bool got;
        // Taken off the loopback queue at once and handed to the wire, so loss and order are
        // decided there and not by the loopback.
        bytes packet = take_loopback(NS_SERVER, &got);
        ASSERT_TRUE(got);
        to_server.carry(packet, p, rng, faults);
        ASSERT_EQ(transmit(server), 0);
        packet = take_loopback(NS_CLIENT, &got);
        ASSERT_TRUE(got);
        to_client.carry(packet, p, rng, faults);
        // Bursty arrivals: sometimes nothing, sometimes several at once.
        to_server.deliver(server, faults ? rng() % 3 : 100);
        // Lossy rounds deliver 0, 1 or 2 packets, about one on average, which lets a backlog build
        // up for the reordering to work on. Clean rounds deliver up to 100, enough to work the
        // backlog off.
        to_client.deliver(client, faults ? rng() % 3 : 100);
        ASSERT_FALSE(client.corrupt || server.corrupt) << "round " << round;
    }
    for (endpoint* e : {&client, &server}) {
        EXPECT_EQ(e->reliable_queued, items);
        EXPECT_EQ(e->reliable_delivered, items);
        EXPECT_FALSE(e->corrupt);
        EXPECT_GT(e->accepted, 0u);
        // Every packet number up to the last accepted one is either accepted
        // or counted as dropped.
        EXPECT_EQ(e->accepted + e->dropped_total, e->chan.incoming_sequence);
    }
    if (p.drop_percent) {
        EXPECT_GT(to_server.dropped + to_client.dropped, 0u);
    }
    // Loss alone causes no refusals; it takes a second copy or an overtaken packet to arrive with
    // a number that is no longer new.
    if (p.duplicate_percent || p.reorder_percent) {
        EXPECT_GT(client.refused + server.refused, 0u);
    }
    std::printf("%s: dropped %llu, duplicated %llu, reordered %llu, refused %llu\n", p.what,
                (unsigned long long)(to_server.dropped + to_client.dropped),
                (unsigned long long)(to_server.duplicated + to_client.duplicated),
                (unsigned long long)(to_server.reordered + to_client.reordered),
                (unsigned long long)(client.refused + server.refused));
}

// The clean row is the control with no faults. Each fault then runs alone before the mixed rows,
// so a failure in one row points at its cause.
const link_params lossy_links[] = {
    {"clean", 1, 0, 0, 0, 34, 4321},
    {"drop", 2, 30, 0, 0, 34, 4321},
    {"duplicate", 3, 0, 30, 0, 34, 4321},
    {"reorder", 4, 0, 0, 40, 34, 4321},
    {"everything", 5, 25, 20, 30, 34, 0xffff},
    {"everything_35", 6, 25, 20, 30, 35, 0xe1},
    {"everything_35_no_kport", 8, 25, 20, 30, 35, 0},
    {"heavy_loss", 7, 60, 10, 20, 35, 0x12},
};

// Names each case by its text instead of its position, so a failing link can be read off the test
// name.
INSTANTIATE_TEST_SUITE_P(NetLinks, NetChannelLossyLink, testing::ValuesIn(lossy_links),
                         [](const testing::TestParamInfo<link_params>& info) { return std::string(info.param.what); });

// The same conversation over real UDP sockets on 127.0.0.1, with seeded
// drops and duplicates at the receiving end.
TEST(NetChannelUdp, EveryReliableMessageOnceAndInOrder) {
    // Real sockets on 127.0.0.1, with loss, duplicates and reordering.
    start_channels();
    Cvar_FullSet("ip", "127.0.0.1", CV_NOSET);
    // Port 0 lets the system pick free ports, so the test does not depend on a fixed one. The
    // ports actually given are read back below.
    Cvar_FullSet("net_port", "0", 0);
    Cvar_FullSet("port", "0", CV_NOSET);
    Cvar_FullSet("dedicated", "0", CV_NOSET);
    // Opens the sockets, so the address and port variables must be set first.
    NET_Config(NET_CLIENT_SOCKET | NET_SERVER_SOCKET);
    netadr client_adr, server_adr;
    ASSERT_TRUE(NET_LocalAddress(NS_CLIENT, &client_adr));
    ASSERT_TRUE(NET_LocalAddress(NS_SERVER, &server_adr));

    endpoint client, server;
    // The peers are crossed: each channel sends to the address of the other side's socket.
    Netchan_Setup(NS_CLIENT, &client.chan, server_adr, 34, 777);
    Netchan_Setup(NS_SERVER, &server.chan, client_adr, 34, 777);
    std::mt19937 rng(11);
    constexpr uint32_t items = 300;
    constexpr int packets = 1000;
    uint8_t storage[LOOPBACK_PACKET_MAX];
    sizebuf msg;
    SZ_Init(&msg, storage, sizeof storage);

    // One packet per side may be held back and handed over after a later
    // one: reordered.
    std::vector<uint8_t> held[2];
    // Reads one side's socket until it is empty and applies the faults on arrival. An ASSERT in
    // here leaves just this lambda, not the test.
    auto drain = [&](netsrc side, endpoint& e, const netadr& peer, bool faults) {
        std::vector<uint8_t>& late = held[side == NS_SERVER];
        netadr from;
        int r;
        while ((r = NET_GetPacket(side, &from, &msg)) == 1) {
            ASSERT_TRUE(NET_CompareAdr(from, peer));
            // Has been read from the socket but is not passed on, which to the channel is the same
            // as a loss on the way.
            if (faults && rng() % 100 < 20) continue;  // lost
            if (faults && late.empty() && rng() % 100 < 10) {
                late.assign(storage, storage + msg.cursize);
                continue;
            }
            receive(e, storage, msg.cursize);
            if (faults && rng() % 100 < 10) receive(e, storage, msg.cursize);  // duplicated
            // The held packet follows one that was read after it, so its number is old by then and
            // the channel refuses it. This runs with faults off too, so a packet held in the last
            // faulty round is still released.
            if (!late.empty()) {
                receive(e, late.data(), static_cast<int>(late.size()));
                late.clear();
            }
        }
        // 0 means that nothing more is waiting; any other value ended the loop for a different
        // reason and fails the test.
        ASSERT_EQ(r, 0);
    };

    // Uses the real clock, because the manual clock moves only when the loop advances it and could
    // not limit a hang.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int round = 0;
    // Runs at least 1000 rounds with faults, then goes on without them until both sides have all
    // their items, as the arrival times on real sockets are not fixed.
    for (; round < packets || client.reliable_delivered < items || server.reliable_delivered < items; round++) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "round " << round;
        bool faults = round < packets;
        Sys_AdvanceManualClock(10);
        queue_items(client, items, rng);
        queue_items(server, items, rng);
        ASSERT_EQ(transmit(client), 0);
        ASSERT_EQ(transmit(server), 0);
        // Let the datagrams cross, without ever blocking on a socket.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        drain(NS_SERVER, server, client_adr, faults);
        drain(NS_CLIENT, client, server_adr, faults);
        ASSERT_FALSE(client.corrupt || server.corrupt) << "round " << round;
    }
    for (endpoint* e : {&client, &server}) {
        EXPECT_EQ(e->reliable_delivered, items);
        // A floor of 500 accepted packets, to show that the bulk of the traffic really crossed the
        // sockets.
        EXPECT_GT(e->accepted, static_cast<uint64_t>(packets / 2));
        EXPECT_EQ(e->accepted + e->dropped_total, e->chan.incoming_sequence);
    }
    EXPECT_GT(client.refused + server.refused, 0u);  // the duplicates
}

// A channel to a peer that has gone: the unreachable report reaches the owner
// as -1 from Netchan_Transmit.
TEST(NetChannelUdp, TransmitToDepartedPeerReportsReset) {
    start_channels();
    Cvar_FullSet("ip", "127.0.0.1", CV_NOSET);
    Cvar_FullSet("port", "0", CV_NOSET);
    NET_Config(NET_SERVER_SOCKET);
    // Binds to a port chosen by the system, notes it and closes the socket again. That leaves a
    // loopback port that existed a moment ago and now has no listener.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in s{};
    s.sin_family = AF_INET;
    s.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&s), sizeof s), 0);
    socklen_t l = sizeof s;
    // Overwrites s with the bound address, which replaces the port 0 of the request with the real
    // one.
    getsockname(fd, reinterpret_cast<sockaddr*>(&s), &l);
    close(fd);
    netadr departed{};
    departed.type = NA_IP;
    memcpy(departed.ip, &s.sin_addr.s_addr, 4);
    // Copied without conversion: both sin_port and netadr.port hold the port in network byte
    // order.
    departed.port = s.sin_port;

    netchan chan;
    Netchan_Setup(NS_SERVER, &chan, departed, 34, 0);
    int result = 0;
    // The first send can succeed, since the unreachable report comes back afterwards and surfaces
    // on a later call. The loop tries up to 50 times, 5 ms apart, and stops at the first result
    // other than 0.
    for (int i = 0; i < 50 && result == 0; i++) {
        result = Netchan_Transmit(&chan, 0, nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(result, -1);
}

}  // namespace
