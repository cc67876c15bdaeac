// Loopback queues and real UDP sockets, bound to 127.0.0.1 on ports the
// system chooses. Nothing is sent anywhere but 127.0.0.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/core.h"
#include "net/msg.h"
#include "net/netadr.h"
#include "tests/support/core_fixture.h"

namespace {

using clock_type = std::chrono::steady_clock;

void start_network() {
    t2_core_init_for_tests();
    NET_Init();
    NET_Shutdown();  // nothing left over from an earlier test in this process
    Cvar_Set("net_ignore_icmp", "0");
    // Only the loopback interface, ports chosen by the system.
    Cvar_FullSet("ip", "127.0.0.1", CV_NOSET);
    Cvar_FullSet("net_port", "0", 0);
    Cvar_FullSet("port", "0", CV_NOSET);
    Cvar_FullSet("dedicated", "0", CV_NOSET);
}

netadr loopback_adr() {
    netadr a{};
    a.type = NA_LOOPBACK;
    return a;
}

netadr local_adr(netsrc side) {
    netadr a;
    EXPECT_TRUE(NET_LocalAddress(side, &a));
    return a;
}

// A test-owned UDP socket on 127.0.0.1 (the far end of a conversation).
struct raw_socket {
    int fd = -1;
    uint16_t port = 0;  // host order
    raw_socket() {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in s{};
        s.sin_family = AF_INET;
        s.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&s), sizeof s), 0);
        socklen_t l = sizeof s;
        getsockname(fd, reinterpret_cast<sockaddr*>(&s), &l);
        port = ntohs(s.sin_port);
    }
    ~raw_socket() { close_now(); }
    void close_now() {
        if (fd != -1) close(fd);
        fd = -1;
    }
    void send_to(const netadr& to, const std::string& bytes) const {
        sockaddr_in s{};
        s.sin_family = AF_INET;
        memcpy(&s.sin_addr.s_addr, to.ip, 4);
        s.sin_port = to.port;
        ASSERT_EQ(sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&s), sizeof s),
                  static_cast<ssize_t>(bytes.size()));
    }
    netadr address() const {
        netadr a{};
        a.type = NA_IP;
        a.ip[0] = 127, a.ip[3] = 1;
        a.port = htons(port);
        return a;
    }
};

// Polls until a packet (or an error report) arrives, for at most `limit_ms`.
int wait_packet(netsrc side, netadr* from, sizebuf* message, int limit_ms = 2000) {
    auto deadline = clock_type::now() + std::chrono::milliseconds(limit_ms);
    for (;;) {
        int r = NET_GetPacket(side, from, message);
        if (r != 0 || clock_type::now() > deadline) return r;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

TEST(NetLoopback, FiveSendsKeepTheFourNewest) {
    start_network();
    for (uint8_t n = 1; n <= 5; n++) ASSERT_EQ(NET_SendPacket(NS_CLIENT, 1, &n, loopback_adr()), 1);
    uint8_t storage[64];
    sizebuf msg;
    SZ_Init(&msg, storage, sizeof storage);
    std::vector<int> got;
    netadr from;
    while (NET_GetPacket(NS_SERVER, &from, &msg) == 1) {
        EXPECT_EQ(from.type, NA_LOOPBACK);
        EXPECT_EQ(msg.cursize, 1);
        got.push_back(storage[0]);
    }
    EXPECT_EQ(got, (std::vector<int>{2, 3, 4, 5}));
    // What the client sent never shows up on its own side.
    EXPECT_EQ(NET_GetPacket(NS_CLIENT, &from, &msg), 0);
}

TEST(NetLoopback, SidesAreIndependentAndKeepOrder) {
    start_network();
    const char* to_server[] = {"a", "bb", "ccc"};
    const char* to_client[] = {"x", "yy"};
    for (const char* t : to_server) NET_SendPacket(NS_CLIENT, (int)strlen(t), t, loopback_adr());
    for (const char* t : to_client) NET_SendPacket(NS_SERVER, (int)strlen(t), t, loopback_adr());
    uint8_t storage[64];
    sizebuf msg;
    SZ_Init(&msg, storage, sizeof storage);
    netadr from;
    for (netsrc side : {NS_SERVER, NS_CLIENT}) {
        std::vector<std::string> got;
        msg.readcount = 3;
        while (NET_GetPacket(side, &from, &msg) == 1) {
            got.emplace_back(reinterpret_cast<char*>(storage), msg.cursize);
            EXPECT_EQ(msg.readcount, 3);  // the read cursor is the caller's
        }
        if (side == NS_SERVER)
            EXPECT_EQ(got, (std::vector<std::string>{"a", "bb", "ccc"}));
        else
            EXPECT_EQ(got, (std::vector<std::string>{"x", "yy"}));
    }
}

TEST(NetLoopback, OversizePacketsAreRefusedWithoutOverrun) {
    start_network();
    std::vector<uint8_t> big(LOOPBACK_PACKET_MAX + 1, 0x5A);
    EXPECT_EQ(NET_SendPacket(NS_CLIENT, LOOPBACK_PACKET_MAX + 1, big.data(), loopback_adr()), 0);
    EXPECT_EQ(NET_SendPacket(NS_CLIENT, -1, big.data(), loopback_adr()), 0);

    // The reader's capacity bounds the copy: 100 fits a buffer of 100, 101 does not.
    uint8_t storage[200];
    memset(storage, 0xEE, sizeof storage);
    sizebuf msg;
    SZ_Init(&msg, storage, 100);
    netadr from;
    print_capture out;
    ASSERT_EQ(NET_SendPacket(NS_CLIENT, 101, big.data(), loopback_adr()), 1);
    EXPECT_EQ(NET_GetPacket(NS_SERVER, &from, &msg), 0);
    EXPECT_NE(out.text().find("Oversize packet from loopback\n"), std::string::npos);
    for (int i = 0; i < 200; i++) ASSERT_EQ(storage[i], 0xEE) << i;

    ASSERT_EQ(NET_SendPacket(NS_CLIENT, 100, big.data(), loopback_adr()), 1);
    EXPECT_EQ(NET_GetPacket(NS_SERVER, &from, &msg), 1);
    EXPECT_EQ(msg.cursize, 100);
    EXPECT_EQ(storage[99], 0x5A);
    EXPECT_EQ(storage[100], 0xEE);

    // The largest slot goes through whole.
    std::vector<uint8_t> full(LOOPBACK_PACKET_MAX);
    for (size_t i = 0; i < full.size(); i++) full[i] = static_cast<uint8_t>(i * 7);
    std::vector<uint8_t> into(LOOPBACK_PACKET_MAX);
    SZ_Init(&msg, into.data(), (int)into.size());
    ASSERT_EQ(NET_SendPacket(NS_CLIENT, (int)full.size(), full.data(), loopback_adr()), 1);
    ASSERT_EQ(NET_GetPacket(NS_SERVER, &from, &msg), 1);
    EXPECT_EQ(into, full);
}

TEST(NetUdp, NoSocketMeansNothingSentOrReceived) {
    start_network();
    netadr far;
    ASSERT_TRUE(NET_StringToAdr("127.0.0.1:9", &far));
    uint8_t storage[16];
    sizebuf msg;
    SZ_Init(&msg, storage, sizeof storage);
    EXPECT_EQ(NET_SendPacket(NS_CLIENT, 1, storage, far), 0);
    EXPECT_EQ(NET_GetPacket(NS_CLIENT, &far, &msg), 0);
    EXPECT_FALSE(NET_LocalAddress(NS_CLIENT, &far));
}

TEST(NetUdp, ClientAndServerSocketsTalk) {
    start_network();
    print_capture out;
    NET_Config(NET_CLIENT_SOCKET | NET_SERVER_SOCKET);
    EXPECT_NE(out.text().find("Opening IP socket: 127.0.0.1:0\n"), std::string::npos);
    netadr client = local_adr(NS_CLIENT), server = local_adr(NS_SERVER);
    EXPECT_NE(client.port, server.port);

    uint8_t storage[256];
    sizebuf msg;
    SZ_Init(&msg, storage, sizeof storage);
    netadr from;
    ASSERT_EQ(NET_SendPacket(NS_CLIENT, 5, "hello", server), 1);
    ASSERT_EQ(wait_packet(NS_SERVER, &from, &msg), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(storage), msg.cursize), "hello");
    EXPECT_TRUE(NET_CompareAdr(from, client)) << NET_AdrToString(from);

    ASSERT_EQ(NET_SendPacket(NS_SERVER, 3, "ack", from), 1);
    ASSERT_EQ(wait_packet(NS_CLIENT, &from, &msg), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(storage), msg.cursize), "ack");
    EXPECT_TRUE(NET_CompareAdr(from, server));

    // Loopback and the socket share the reader: loopback comes first.
    raw_socket far;
    far.send_to(server, "udp");
    NET_SendPacket(NS_CLIENT, 4, "loop", loopback_adr());
    ASSERT_EQ(NET_GetPacket(NS_SERVER, &from, &msg), 1);
    EXPECT_EQ(from.type, NA_LOOPBACK);
    ASSERT_EQ(wait_packet(NS_SERVER, &from, &msg), 1);
    EXPECT_TRUE(NET_CompareAdr(from, far.address()));
}

TEST(NetUdp, DatagramFillingTheBufferIsOversize) {
    start_network();
    NET_Config(NET_SERVER_SOCKET);
    netadr server = local_adr(NS_SERVER);
    raw_socket far;
    constexpr int maxsize = 64;
    struct {
        int length;
        int result;
    } cases[] = {{maxsize + 100, 0}, {maxsize, 0}, {maxsize - 1, 1}, {1, 1}, {0, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        uint8_t storage[maxsize + 16];
        memset(storage, 0xEE, sizeof storage);
        sizebuf msg;
        SZ_Init(&msg, storage, maxsize);
        print_capture out;
        far.send_to(server, std::string(c.length, 'q'));
        netadr from;
        // Wait for the datagram to be taken (accepted or refused).
        auto deadline = clock_type::now() + std::chrono::seconds(2);
        int r;
        while ((r = NET_GetPacket(NS_SERVER, &from, &msg)) == 0 && out.text().empty() && clock_type::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(r, c.result);
        if (c.result == 1) {
            EXPECT_EQ(msg.cursize, c.length);
        } else {
            std::string expected = std::string("Oversize packet from ") + NET_AdrToString(far.address()) + "\n";
            EXPECT_EQ(out.text(), expected);
        }
        for (int i = maxsize; i < maxsize + 16; i++) ASSERT_EQ(storage[i], 0xEE);
    }
}

TEST(NetUdp, ConfigOpensClosesAndRestarts) {
    start_network();
    netadr a;
    NET_Config(NET_CLIENT_SOCKET);
    EXPECT_TRUE(NET_LocalAddress(NS_CLIENT, &a));
    EXPECT_FALSE(NET_LocalAddress(NS_SERVER, &a));
    netadr first = local_adr(NS_CLIENT);

    // The same flags again keep the same socket.
    NET_Config(NET_CLIENT_SOCKET);
    EXPECT_TRUE(NET_CompareAdr(local_adr(NS_CLIENT), first));

    NET_Config(0);
    EXPECT_FALSE(NET_LocalAddress(NS_CLIENT, &a));
    // After a close-all the same flags open the socket again.
    NET_Config(NET_CLIENT_SOCKET);
    EXPECT_TRUE(NET_LocalAddress(NS_CLIENT, &a));

    // net_restart reopens exactly the set that was asked for.
    NET_Config(NET_SERVER_SOCKET);
    Cbuf_AddText("net_restart\n");
    Cbuf_Execute();
    EXPECT_TRUE(NET_LocalAddress(NS_CLIENT, &a));
    EXPECT_TRUE(NET_LocalAddress(NS_SERVER, &a));
    NET_Config(0);
    Cbuf_AddText("net_restart\n");
    Cbuf_Execute();
    EXPECT_FALSE(NET_LocalAddress(NS_CLIENT, &a));
    EXPECT_FALSE(NET_LocalAddress(NS_SERVER, &a));
}

TEST(NetUdp, DedicatedServerNeverOpensTheClientSocket) {
    start_network();
    Cvar_FullSet("dedicated", "1", CV_NOSET);
    NET_Config(NET_CLIENT_SOCKET | NET_SERVER_SOCKET);
    netadr a;
    EXPECT_TRUE(NET_LocalAddress(NS_SERVER, &a));
    EXPECT_FALSE(NET_LocalAddress(NS_CLIENT, &a));
}

TEST(NetUdp, ServerPortChoiceOrder) {
    start_network();
    raw_socket p1, p2, p3;
    std::string s1 = std::to_string(p1.port), s2 = std::to_string(p2.port), s3 = std::to_string(p3.port);
    p1.close_now(), p2.close_now(), p3.close_now();
    struct {
        const char *ip_hostport, *hostport, *port;
        uint16_t expected;
    } cases[] = {
        {s1.c_str(), s2.c_str(), s3.c_str(), p1.port},
        {"0", s2.c_str(), s3.c_str(), p2.port},
        {"0", "0", s3.c_str(), p3.port},
    };
    for (const auto& c : cases) {
        Cvar_FullSet("ip_hostport", c.ip_hostport, CV_NOSET);
        Cvar_FullSet("hostport", c.hostport, CV_NOSET);
        Cvar_FullSet("port", c.port, CV_NOSET);
        NET_Config(NET_SERVER_SOCKET);
        EXPECT_EQ(ntohs(local_adr(NS_SERVER).port), c.expected);
        NET_Config(0);
    }
}

TEST(NetUdp, ClientPortInUseFallsBackToAnyPort) {
    start_network();
    raw_socket taken;
    Cvar_FullSet("net_port", std::to_string(taken.port).c_str(), 0);
    print_capture out;
    NET_Config(NET_CLIENT_SOCKET);
    netadr a = local_adr(NS_CLIENT);
    EXPECT_NE(ntohs(a.port), taken.port);
    EXPECT_NE(a.port, 0);
    EXPECT_NE(out.text().find("WARNING: UDP_OpenSocket: bind: WSAEADDRINUSE: Address already in use\n"),
              std::string::npos)
        << out.text();
}

TEST(NetUdp, BadBindAddressIsAWarning) {
    start_network();
    // 192.0.2.1 is a documentation address: never assigned here, so binding fails.
    Cvar_FullSet("ip", "192.0.2.1", CV_NOSET);
    print_capture out;
    EXPECT_THROW(NET_Config(NET_CLIENT_SOCKET), com_abort);
    EXPECT_NE(out.text().find("WARNING: UDP_OpenSocket: bind: WSAEADDRNOTAVAIL"), std::string::npos) << out.text();
    EXPECT_STREQ(Com_ErrorMessage(), "Couldn't allocate client IP port.");
}

TEST(NetUdp, DedicatedServerPortInUseIsFatal) {
    EXPECT_EXIT(
        {
            start_network();
            raw_socket taken;
            Cvar_FullSet("dedicated", "1", CV_NOSET);
            Cvar_FullSet("port", std::to_string(taken.port).c_str(), CV_NOSET);
            NET_Config(NET_SERVER_SOCKET);
        },
        testing::ExitedWithCode(1), "Couldn't allocate dedicated server IP port on 127.0.0.1:[0-9]+\\.");
}

void send_to_unknown_type() {
    start_network();
    netadr bad{};
    bad.type = 9;
    NET_SendPacket(NS_CLIENT, 1, "x", bad);
}

TEST(NetUdp, UnknownAddressTypeIsFatalOnSend) {
    EXPECT_EXIT(send_to_unknown_type(), testing::ExitedWithCode(1), "NET_SendPacket: bad address type");
}

// A datagram to a port nobody listens on comes back as port unreachable;
// the next read reports it, naming the peer, unless net_ignore_icmp is set.
TEST(NetUdp, PortUnreachableIsReportedWithThePeer) {
    start_network();
    NET_Config(NET_SERVER_SOCKET);
    struct {
        const char* ignore;
        bool send_twice;  // the second send takes the pending error itself
        int expected;
    } cases[] = {{"0", false, -1}, {"0", true, -1}, {"1", false, 0}, {"1", true, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("ignore ") + c.ignore + (c.send_twice ? " twice" : " once"));
        Cvar_Set("net_ignore_icmp", c.ignore);
        raw_socket departed;
        netadr peer = departed.address();
        departed.close_now();

        ASSERT_EQ(NET_SendPacket(NS_SERVER, 4, "ping", peer), 1);
        // The report arrives within a moment on loopback.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (c.send_twice) {
            EXPECT_EQ(NET_SendPacket(NS_SERVER, 4, "ping", peer), c.expected);
        }

        uint8_t storage[64];
        sizebuf msg;
        SZ_Init(&msg, storage, sizeof storage);
        netadr from{};
        int r = wait_packet(NS_SERVER, &from, &msg, c.expected == -1 ? 2000 : 300);
        if (c.expected == -1) {
            ASSERT_EQ(r, -1);
            EXPECT_TRUE(NET_CompareAdr(from, peer)) << NET_AdrToString(from);
        } else {
            EXPECT_EQ(r, 0);
        }
        // One report per bounced datagram; afterwards the socket is quiet.
        while (NET_GetPacket(NS_SERVER, &from, &msg) != 0) {
        }
        EXPECT_EQ(NET_GetPacket(NS_SERVER, &from, &msg), 0);
    }
}

TEST(NetUdp, ADepartedPeerDoesNotCostAnotherPeerItsPacket) {
    start_network();
    NET_Config(NET_SERVER_SOCKET);
    Cvar_Set("net_ignore_icmp", "0");
    raw_socket departed, alive;
    netadr gone = departed.address();
    departed.close_now();

    ASSERT_EQ(NET_SendPacket(NS_SERVER, 4, "ping", gone), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The bounce of the first datagram is pending on the socket; the packet
    // for the living peer still goes out.
    EXPECT_EQ(NET_SendPacket(NS_SERVER, 5, "hello", alive.address()), 1);
    char got[16] = {};
    pollfd p{alive.fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    EXPECT_EQ(recv(alive.fd, got, sizeof got, 0), 5);
    EXPECT_STREQ(got, "hello");

    // The receive side still names the departed peer.
    uint8_t storage[64];
    sizebuf msg;
    SZ_Init(&msg, storage, sizeof storage);
    netadr from{};
    ASSERT_EQ(wait_packet(NS_SERVER, &from, &msg), -1);
    EXPECT_TRUE(NET_CompareAdr(from, gone)) << NET_AdrToString(from);
}

TEST(NetUdp, SleepWaitsOnlyOnADedicatedServer) {
    start_network();
    NET_Config(NET_SERVER_SOCKET);
    auto elapsed_ms = [](int msec) {
        auto start = clock_type::now();
        NET_Sleep(msec);
        return std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - start).count();
    };
    // Not dedicated: returns at once even with a long wait asked for.
    EXPECT_LT(elapsed_ms(5000), 2500);

    Cvar_FullSet("dedicated", "1", CV_NOSET);
    EXPECT_GE(elapsed_ms(60), 50);  // nothing to read: the whole wait
    raw_socket far;
    far.send_to(local_adr(NS_SERVER), "wake");
    EXPECT_LT(elapsed_ms(5000), 2500);  // readable: returns early
}

}  // namespace

namespace {

// Several departed peers bounce at once: every packet to a living peer still
// goes out, every report names one of the departed, and the good packets
// queued among the reports all arrive.
TEST(NetUdp, ManyDepartedPeersAreEachReportedAndCostNoPacket) {
    start_network();
    NET_Config(NET_SERVER_SOCKET);
    Cvar_Set("net_ignore_icmp", "0");
    constexpr int departed_count = 24;
    std::vector<netadr> gone;
    for (int i = 0; i < departed_count; i++) {
        raw_socket s;
        gone.push_back(s.address());
    }  // all closed again
    for (const netadr& g : gone) ASSERT_EQ(NET_SendPacket(NS_SERVER, 4, "ping", g), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

    raw_socket alive;
    for (int i = 0; i < 8; i++) {
        std::string text = "hello" + std::to_string(i);
        EXPECT_EQ(NET_SendPacket(NS_SERVER, static_cast<int>(text.size()), text.data(), alive.address()), 1) << i;
        alive.send_to(local_adr(NS_SERVER), text);
    }
    int received_by_alive = 0;
    char got[32];
    pollfd p{alive.fd, POLLIN, 0};
    while (received_by_alive < 8 && poll(&p, 1, 500) == 1 && recv(alive.fd, got, sizeof got, 0) > 0)
        received_by_alive++;
    EXPECT_EQ(received_by_alive, 8);

    uint8_t storage[64];
    sizebuf msg;
    SZ_Init(&msg, storage, sizeof storage);
    netadr from{};
    int good = 0, reports = 0, unnamed = 0;
    auto deadline = clock_type::now() + std::chrono::milliseconds(2000);
    while (clock_type::now() < deadline && (good < 8 || reports < departed_count)) {
        int r = NET_GetPacket(NS_SERVER, &from, &msg);
        if (r == 1) good++;
        if (r == -1) {
            reports++;
            bool known = false;
            for (const netadr& g : gone) known |= NET_CompareAdr(from, g);
            if (!known) unnamed++;
        }
        if (r == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(good, 8);
    EXPECT_EQ(reports, departed_count);
    EXPECT_EQ(unnamed, 0);
}

}  // namespace

namespace {

// The descriptor of the engine's socket bound to `local` (found by address).
int engine_socket_fd(const netadr& local) {
    for (int fd = 3; fd < 1024; fd++) {
        sockaddr_in s{};
        socklen_t l = sizeof s;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&s), &l) != 0 || s.sin_family != AF_INET) continue;
        if (s.sin_port == local.port && memcmp(&s.sin_addr.s_addr, local.ip, 4) == 0) return fd;
    }
    return -1;
}

// Reports that pile up between two sends (as they do when they arrive from
// the network while the server runs its frame) still cost a living peer no
// packet.
TEST(NetUdp, QueuedReportsCostALivingPeerNoPacket) {
    start_network();
    NET_Config(NET_SERVER_SOCKET);
    Cvar_Set("net_ignore_icmp", "0");
    int fd = engine_socket_fd(local_adr(NS_SERVER));
    ASSERT_NE(fd, -1);
    // On loopback a bounce arrives during the send itself and the next send
    // on the socket fails with it; alternating leaves one report queued per
    // successful send and the last one pending.
    std::vector<netadr> gone;
    for (int i = 0; i < 6; i++) {
        raw_socket s;
        gone.push_back(s.address());
    }
    int queued = 0;
    for (const netadr& g : gone) {
        sockaddr_in target;
        NET_AdrToSockaddr(g, &target);
        for (int attempt = 0; attempt < 2; attempt++)
            if (sendto(fd, "ping", 4, 0, reinterpret_cast<sockaddr*>(&target), sizeof target) == 4) {
                queued++;
                break;
            }
    }
    ASSERT_EQ(queued, 6);

    raw_socket alive;
    EXPECT_EQ(NET_SendPacket(NS_SERVER, 5, "hello", alive.address()), 1);
    char got[16] = {};
    pollfd p{alive.fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 500), 1);
    EXPECT_EQ(recv(alive.fd, got, sizeof got, MSG_DONTWAIT), 5);

    // Every queued report still names its peer on the receive side.
    uint8_t storage[64];
    sizebuf msg;
    SZ_Init(&msg, storage, sizeof storage);
    netadr from{};
    std::vector<bool> named(gone.size());
    int r;
    while ((r = NET_GetPacket(NS_SERVER, &from, &msg)) != 0) {
        ASSERT_EQ(r, -1);
        for (size_t i = 0; i < gone.size(); i++)
            if (NET_CompareAdr(from, gone[i])) named[i] = true;
    }
    for (size_t i = 0; i < gone.size(); i++) EXPECT_TRUE(named[i]) << NET_AdrToString(gone[i]);
}

}  // namespace

namespace {

// Sends an ICMP message (type, code) to 127.0.0.1 about a datagram that went
// from `source` to `target`, as a router on the way would. Needs a raw
// socket; false when the process may not open one.
bool inject_icmp(uint8_t type, uint8_t code, const netadr& source, const netadr& target) {
    int raw = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (raw == -1) return false;
    uint8_t packet[8 + 20 + 8] = {};
    packet[0] = type;
    packet[1] = code;
    uint8_t* ip = packet + 8;
    ip[0] = 0x45;
    ip[3] = 20 + 8 + 4;  // total length of the bounced datagram
    ip[8] = 64;
    ip[9] = IPPROTO_UDP;
    memcpy(ip + 12, source.ip, 4);
    memcpy(ip + 16, target.ip, 4);
    uint8_t* udp = ip + 20;
    memcpy(udp, &source.port, 2);
    memcpy(udp + 2, &target.port, 2);
    udp[5] = 8 + 4;
    uint32_t sum = 0;
    for (size_t i = 0; i < sizeof packet; i += 2) sum += static_cast<uint32_t>(packet[i] << 8 | packet[i + 1]);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    packet[2] = static_cast<uint8_t>(~sum >> 8);
    packet[3] = static_cast<uint8_t>(~sum);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool sent = sendto(raw, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
                static_cast<ssize_t>(sizeof packet);
    close(raw);
    return sent;
}

// An ICMP message that does not mean "gone" (a parameter problem) is not a
// departure: it names no peer, later port-unreachable reports still name
// their own peer, and a flood of them never stops the socket receiving.
TEST(NetUdp, OtherIcmpMessagesNeitherNameAPeerNorBlockTheSocket) {
    start_network();
    NET_Config(NET_SERVER_SOCKET);
    Cvar_Set("net_ignore_icmp", "0");
    netadr local = local_adr(NS_SERVER);
    raw_socket alive;
    if (!inject_icmp(12, 0, local, alive.address())) GTEST_SKIP() << "no raw socket";

    uint8_t storage[64];
    sizebuf msg;
    SZ_Init(&msg, storage, sizeof storage);
    netadr from{};
    for (int i = 0; i < 5; i++) EXPECT_NE(NET_GetPacket(NS_SERVER, &from, &msg), -1);

    raw_socket departed;
    netadr gone = departed.address();
    departed.close_now();
    ASSERT_EQ(NET_SendPacket(NS_SERVER, 4, "ping", gone), 1);
    ASSERT_EQ(wait_packet(NS_SERVER, &from, &msg), -1);
    EXPECT_TRUE(NET_CompareAdr(from, gone)) << NET_AdrToString(from);

    // Thousands of them between two reads of the socket.
    for (int i = 0; i < 4000; i++) ASSERT_TRUE(inject_icmp(12, 0, local, alive.address()));
    for (int i = 0; i < 4000 && NET_GetPacket(NS_SERVER, &from, &msg) != 0; i++) {
    }
    for (int i = 0; i < 4000; i++) ASSERT_TRUE(inject_icmp(12, 0, local, alive.address()));
    for (int i = 0; i < 4000 && NET_GetPacket(NS_SERVER, &from, &msg) != 0; i++) {
    }
    // The socket still holds a frame's worth of packets between two reads.
    for (int i = 0; i < 8; i++) alive.send_to(local, "hello" + std::to_string(i));
    int good = 0;
    auto deadline = clock_type::now() + std::chrono::milliseconds(500);
    while (good < 8 && clock_type::now() < deadline) {
        int r = NET_GetPacket(NS_SERVER, &from, &msg);
        EXPECT_NE(r, -1);
        if (r == 1) {
            EXPECT_TRUE(NET_CompareAdr(from, alive.address())) << NET_AdrToString(from);
            good++;
        }
    }
    EXPECT_EQ(good, 8);

    // One pending when a packet goes out: the packet still leaves.
    ASSERT_TRUE(inject_icmp(12, 0, local, alive.address()));
    EXPECT_EQ(NET_SendPacket(NS_SERVER, 5, "reply", alive.address()), 1);
    char got[16] = {};
    pollfd p{alive.fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 500), 1);
    EXPECT_EQ(recv(alive.fd, got, sizeof got, MSG_DONTWAIT), 5);
    EXPECT_STREQ(got, "reply");
}

}  // namespace

namespace {

// With net_ignore_icmp set, queued reports are skipped, not handed out as
// "nothing to read": a reader that stops at the first 0 (the server reads
// until then every frame) still gets every datagram waiting behind them.
TEST(NetUdp, IgnoredReportsDoNotHideWaitingPackets) {
    start_network();
    NET_Config(NET_SERVER_SOCKET);
    Cvar_Set("net_ignore_icmp", "1");
    netadr local = local_adr(NS_SERVER);
    int fd = engine_socket_fd(local);
    ASSERT_NE(fd, -1);
    int queued = 0;
    for (int i = 0; i < 6; i++) {
        raw_socket s;
        sockaddr_in target;
        NET_AdrToSockaddr(s.address(), &target);
        s.close_now();
        for (int attempt = 0; attempt < 2; attempt++)
            if (sendto(fd, "ping", 4, 0, reinterpret_cast<sockaddr*>(&target), sizeof target) == 4) {
                queued++;
                break;
            }
    }
    ASSERT_EQ(queued, 6);
    raw_socket alive;
    for (int i = 0; i < 4; i++) alive.send_to(local, "hello" + std::to_string(i));

    uint8_t storage[64];
    sizebuf msg;
    SZ_Init(&msg, storage, sizeof storage);
    netadr from{};
    int good = 0, r;
    while ((r = NET_GetPacket(NS_SERVER, &from, &msg)) != 0) {
        EXPECT_EQ(r, 1);
        good += r == 1;
    }
    EXPECT_EQ(good, 4);
}

}  // namespace
