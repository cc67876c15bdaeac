// Address text, comparison, socket-address conversion and the error texts.
// Numeric addresses only: nothing here asks the name resolver.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cerrno>
#include <string>

#include "core/core.h"
#include "net/netadr.h"
#include "tests/support/core_fixture.h"

namespace {

// Builds an address record for the tables. The port is given in host order and stored through
// htons, so the result can be compared field by field with what the parser fills in. The type is a
// plain integer so that cases can pass values outside the known kinds, such as 7 or -1.
netadr ip_adr(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t host_port, int32_t type = NA_IP) {
    netadr n{};
    n.type = type;
    n.ip[0] = a, n.ip[1] = b, n.ip[2] = c, n.ip[3] = d;
    n.port = htons(host_port);
    return n;
}

// One parser case; expected is not looked at when ok is false.
struct parse_case {
    std::string text;
    bool ok;
    netadr expected;
};

TEST(NetAddress, StringToAdrTable) {
    t2_core_init_for_tests();
    // The address and colon take 8 characters and the zeros 119, so the first 9 sits at index 127,
    // just beyond what is read. The port must therefore come out as 0, not 99.
    std::string long_port = "1.2.3.4:" + std::string(119, '0') + "99";  // digits past 127 are not read
    // Ports wrap to 16 bits: 70000 becomes 4464. The two long forms differ in one character. A
    // second colon after the twelve digits gets the text refused, while an x there merely ends the
    // number, and 123456789012 leaves 6676 in its low 16 bits.
    const parse_case cases[] = {
        {"localhost", true, netadr{NA_LOOPBACK, {0, 0, 0, 0}, 0}},
        {"LocalHost", true, netadr{NA_LOOPBACK, {0, 0, 0, 0}, 0}},
        {"LOCALHOST", true, netadr{NA_LOOPBACK, {0, 0, 0, 0}, 0}},
        {"192.168.0.1", true, ip_adr(192, 168, 0, 1, 0)},
        {"192.168.0.1:27910", true, ip_adr(192, 168, 0, 1, 27910)},
        {"127.0.0.1:1", true, ip_adr(127, 0, 0, 1, 1)},
        {"10.1.2.3:", true, ip_adr(10, 1, 2, 3, 0)},
        {"10.1.2.3:abc", true, ip_adr(10, 1, 2, 3, 0)},
        {"10.1.2.3:70000", true, ip_adr(10, 1, 2, 3, 70000 & 0xffff)},  // only 16 bits travel
        {"255.255.255.255:5", true, ip_adr(255, 255, 255, 255, 5)},
        {long_port, true, ip_adr(1, 2, 3, 4, 0)},
        // Malformed dotted addresses fail; they never become the all-ones address.
        {"999.1.1.1", false, {}},
        {"1.2.3", false, {}},
        {"1.2.3.4.5", false, {}},
        {"1.2.3.4x", false, {}},
        // The old network-and-node form.
        {"10.0.0.1:123456789012:1", false, {}},
        {"10.0.0.1:123456789012x1", true, ip_adr(10, 0, 0, 1, static_cast<uint16_t>(123456789012L))},
        {"", false, {}},
        {":27910", false, {}},
    };
    for (const parse_case& c : cases) {
        SCOPED_TRACE(c.text);
        netadr got;
        // A junk pattern goes in first, so a field the parser forgets to write shows up as a
        // mismatch. With zeroed memory a missing port or loopback address would pass unnoticed.
        memset(&got, 0xAB, sizeof got);
        ASSERT_EQ(NET_StringToAdr(c.text.c_str(), &got), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(got.type, c.expected.type);
        EXPECT_EQ(0, memcmp(got.ip, c.expected.ip, 4));
        EXPECT_EQ(got.port, c.expected.port);
    }
}

TEST(NetAddress, AdrToStringRoundTrips) {
    t2_core_init_for_tests();
    // Each text names its port, even 0, because NET_AdrToString prints the port for numeric
    // addresses. A text without one would not come back unchanged.
    const char* texts[] = {"192.168.0.1:27910", "127.0.0.1:0", "0.0.0.0:65535", "255.255.255.255:1"};
    for (const char* text : texts) {
        netadr a;
        ASSERT_TRUE(NET_StringToAdr(text, &a)) << text;
        EXPECT_STREQ(NET_AdrToString(a), text);
    }
    netadr loop;
    ASSERT_TRUE(NET_StringToAdr("localhost", &loop));
    // The name does not round-trip: "localhost" goes in and "loopback" comes out, so it is checked
    // apart from the table.
    EXPECT_STREQ(NET_AdrToString(loop), "loopback");
    // The longest text fits the static area.
    EXPECT_STREQ(NET_AdrToString(ip_adr(255, 255, 255, 255, 65535)), "255.255.255.255:65535");
}

// The flag equal is for the comparison that includes the port, base_equal for the one that leaves
// it out.
struct compare_case {
    const char* what;
    netadr a, b;
    bool equal, base_equal;
};

TEST(NetAddress, CompareTable) {
    // The two loopback records differ in address bytes and port, which shows that the type alone
    // decides their equality.
    netadr loop_a{NA_LOOPBACK, {1, 2, 3, 4}, 5};
    netadr loop_b{NA_LOOPBACK, {9, 9, 9, 9}, 7};
    // A record of an unknown type is not equal even to an identical copy of itself.
    const compare_case cases[] = {
        {"same", ip_adr(10, 0, 0, 1, 27910), ip_adr(10, 0, 0, 1, 27910), true, true},
        {"port differs", ip_adr(10, 0, 0, 1, 27910), ip_adr(10, 0, 0, 1, 27911), false, true},
        {"ip differs", ip_adr(10, 0, 0, 1, 27910), ip_adr(10, 0, 0, 2, 27910), false, false},
        {"loopbacks are equal", loop_a, loop_b, true, true},
        {"loopback vs ip", loop_a, ip_adr(127, 0, 0, 1, 0), false, false},
        {"broadcast same", ip_adr(1, 2, 3, 4, 9, NA_BROADCAST), ip_adr(1, 2, 3, 4, 9, NA_BROADCAST), true, true},
        {"broadcast vs ip", ip_adr(1, 2, 3, 4, 9, NA_BROADCAST), ip_adr(1, 2, 3, 4, 9), false, false},
        {"unknown type", ip_adr(1, 2, 3, 4, 9, 7), ip_adr(1, 2, 3, 4, 9, 7), false, false},
        {"negative type", ip_adr(1, 2, 3, 4, 9, -1), ip_adr(1, 2, 3, 4, 9, -1), false, false},
    };
    for (const compare_case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(NET_CompareAdr(c.a, c.b), c.equal);
        // Swapping the arguments must not change the answer.
        EXPECT_EQ(NET_CompareAdr(c.b, c.a), c.equal);
        EXPECT_EQ(NET_CompareBaseAdr(c.a, c.b), c.base_equal);
    }
}

TEST(NetAddress, SockaddrConversion) {
    t2_core_init_for_tests();
    sockaddr_in s;
    NET_AdrToSockaddr(ip_adr(127, 0, 0, 1, 27910), &s);
    EXPECT_EQ(s.sin_family, AF_INET);
    EXPECT_EQ(ntohl(s.sin_addr.s_addr), 0x7f000001u);
    EXPECT_EQ(ntohs(s.sin_port), 27910);
    // A broadcast goes to the all-ones address whatever the record holds;
    // converted only, never sent.
    NET_AdrToSockaddr(ip_adr(10, 0, 0, 7, 27910, NA_BROADCAST), &s);
    EXPECT_EQ(s.sin_addr.s_addr, htonl(INADDR_BROADCAST));
    EXPECT_EQ(ntohs(s.sin_port), 27910);
}

TEST(NetAddress, SockaddrOfLoopbackOrUnknownTypeIsFatal) {
    // EXPECT_EXIT runs its block in a child process, so the fatal exit does not end the test run.
    // The core is set up inside the block for that child, and the message is matched against its
    // error output.
    for (int32_t type : {int32_t{NA_LOOPBACK}, int32_t{5}}) {
        EXPECT_EXIT(
            {
                t2_core_init_for_tests();
                sockaddr_in s;
                NET_AdrToSockaddr(ip_adr(1, 2, 3, 4, 5, type), &s);
            },
            testing::ExitedWithCode(1), "NetadrToSockadr: bad address type");
    }
}

TEST(NetAddress, ErrorTexts) {
    // Both 0 and an error outside the known set, here ENOENT, give "NO ERROR". A refused
    // connection shares its text with a reset one.
    struct {
        int host_errno;
        const char* text;
    } cases[] = {
        {EAGAIN, "WSAEWOULDBLOCK: Resource temporarily unavailable"},
        {ECONNREFUSED, "WSAECONNRESET: Connection reset by peer"},
        {ECONNRESET, "WSAECONNRESET: Connection reset by peer"},
        {EHOSTUNREACH, "WSAEHOSTUNREACH: Host is unreachable"},
        {EADDRINUSE, "WSAEADDRINUSE: Address already in use"},
        {EADDRNOTAVAIL, "WSAEADDRNOTAVAIL: Cannot assign requested address"},
        {EMSGSIZE, "WSAEMSGSIZE: Message too long"},
        {ECONNABORTED, "WSWSAECONNABORTEDAEINTR"},
        {ENETUNREACH, "WSAENETUNREACH: No route to host"},
        {0, "NO ERROR"},
        {ENOENT, "NO ERROR"},
    };
    for (const auto& c : cases) EXPECT_STREQ(NET_ErrorText(c.host_errno), c.text) << c.host_errno;
}

}  // namespace
