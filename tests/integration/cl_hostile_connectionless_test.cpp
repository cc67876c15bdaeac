// Connectionless datagrams against the real headless tarnex2 over UDP on
// 127.0.0.1: what a connect reply carries, handshake replies from others than
// the server being connected to, and a flood.
//
// The flood comes while the client plays a game with a scripted server: random bytes,
// runts, connectionless lines it does not know, handshake replies nobody
// asked for, "print" lines and a "cmd quit" that claims to come from this
// machine, from senders on eight loopback addresses. The game must go on (the
// client acknowledges the server's frames during the flood as before it),
// the forged command must not run, and the console gets a few lines about
// it, not one per datagram. The figures are printed.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "net/msg.h"
#include "tests/support/hostile_session.h"
#include "tests/support/script_client.h"

namespace {

constexpr int FLOOD_MS = 3000;
constexpr int FLOOD_PER_MS = 20;  // datagrams each millisecond: 20,000 a second
constexpr int SENDERS = 8;
// The client's budget for lines about such datagrams: those of a burst of
// datagrams, then of one a second. A datagram here says two lines at most
// (where it came from, why it is ignored), and a shown line may bring one
// with the count of those held back.
constexpr int DATAGRAM_BURST = 10;
constexpr int SHOWN_DATAGRAMS = DATAGRAM_BURST + FLOOD_MS / 1000 + 1;
constexpr int MOST_LINES = 3 * SHOWN_DATAGRAMS;

// A frame with two unchanged entities: a delta from the frame before, the
// first one from nothing.
std::vector<uint8_t> game_frame(int32_t serverframe, bool first) {
    return script_server::build([&](sizebuf* msg) {
        MSG_WriteByte(msg, svc_frame);
        MSG_WriteLong(msg, serverframe);
        MSG_WriteLong(msg, first ? -1 : serverframe - 1);
        MSG_WriteByte(msg, 0);
        MSG_WriteByte(msg, 0);
        MSG_WriteByte(msg, svc_playerinfo);
        MSG_WriteShort(msg, 0);
        MSG_WriteLong(msg, 0);
        MSG_WriteByte(msg, svc_packetentities);
        for (int n = 1; n <= 2; n++) {
            MSG_WriteByte(msg, 0);
            MSG_WriteByte(msg, n);
        }
        MSG_WriteShort(msg, 0);
    });
}

// The frames the client's moves from datagram `first` on say it holds.
std::set<int32_t> frames_held(const script_server& server, size_t first) {
    std::set<int32_t> out;
    for (int32_t frame : acknowledged_frames(server, first))
        if (frame > 0) out.insert(frame);
    return out;
}

// Sockets on 127.0.0.1 and 127.0.0.2..8 sending junk at one port until told
// to stop.
struct junk_flood {
    std::vector<int> fds;
    sockaddr_in to{};
    std::atomic<bool> stop{false};
    std::atomic<long> sent{0};
    std::thread thread;

    explicit junk_flood(int port) {
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        for (int i = 0; i < SENDERS; i++) {
            int fd = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in from{};
            from.sin_family = AF_INET;
            from.sin_addr.s_addr = htonl(0x7f000001u + static_cast<uint32_t>(i));
            if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
                if (fd >= 0) close(fd);
                continue;
            }
            fcntl(fd, F_SETFL, O_NONBLOCK);
            fds.push_back(fd);
        }
    }
    ~junk_flood() {
        finish();
        for (int fd : fds) close(fd);
    }

    void start() {
        thread = std::thread([this] { run(); });
    }
    void finish() {
        stop = true;
        if (thread.joinable()) thread.join();
    }

    void run() {
        const std::string oob = "\xff\xff\xff\xff";
        const std::vector<std::string> lines = {
            // From 127.0.0.1 too: still not the program's own loopback queue.
            oob + "cmd quit",
            oob + "cmd echo forged command ran",
            oob + "print\nflood print line\n",
            oob + "client_connect",
            oob + "challenge 12345 p=34,35",
            oob + "info\nflood info line\n",
            oob + "no such command \x1b[2J",
            oob,  // the marker alone
        };
        uint32_t seed = 1;
        auto next = [&] { return seed = seed * 1103515245u + 12345u; };
        uint8_t junk[1400];
        long n = 0;
        // The rate is kept against the clock, not by sleeping a millisecond
        // per batch, so a loaded machine whose sleeps run long still sends
        // the whole flood (in larger batches).
        const auto started = std::chrono::steady_clock::now();
        while (!stop) {
            const long elapsed_ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                          std::chrono::steady_clock::now() - started)
                                                          .count());
            const long due = std::min<long>((elapsed_ms + 1) * FLOOD_PER_MS - n, 50L * FLOOD_PER_MS);
            for (long i = 0; i < due && !fds.empty(); i++, n++) {
                int fd = fds[static_cast<size_t>(n) % fds.size()];
                if (n % 3 == 0) {
                    const std::string& line = lines[static_cast<size_t>(n / 3) % lines.size()];
                    sendto(fd, line.data(), line.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
                } else {
                    // Random bytes, from runts of one byte to a full datagram.
                    size_t length = 1 + (next() >> 8) % sizeof junk;
                    for (size_t b = 0; b < length; b++) junk[b] = static_cast<uint8_t>(next() >> 16);
                    if (junk[0] == 0xff) junk[0] = 0;  // connectionless lines are the other kind
                    sendto(fd, junk, length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
                }
            }
            sent = n;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        sent = n;
    }
};

TEST(HostileConnectionless, AFloodOfJunkDatagramsDoesNotStallTheGame) {
    const int port = free_udp_port();
    hostile_session s({"+set", "net_port", std::to_string(port)});
    ASSERT_TRUE(s.connect()) << s.client->output();

    // The game: a frame every 100 ms, as a server sends them.
    int32_t frame = 1;
    auto play = [&](int ms) {
        const uint64_t end = script_now_ms() + static_cast<uint64_t>(ms);
        while (script_now_ms() < end) {
            s.server.transmit(game_frame(frame, frame == 1));
            frame++;
            s.server.run(100);
        }
    };
    play(1000);
    const std::set<int32_t> before = frames_held(s.server, 0);
    ASSERT_GE(before.size(), 5u) << s.client->output();

    const size_t first_datagram = s.server.datagrams.size();
    const int32_t first_frame = frame;
    const size_t output_before = s.client->output().size();
    junk_flood flood(port);
    ASSERT_EQ(flood.fds.size(), static_cast<size_t>(SENDERS));
    flood.start();
    play(FLOOD_MS);
    flood.finish();
    const int32_t last_frame = frame - 1;
    const std::string during = s.client->output().substr(output_before);
    s.server.run(300);  // the answer to the last frame

    std::set<int32_t> acknowledged;
    for (int32_t f : frames_held(s.server, first_datagram))
        if (f >= first_frame && f <= last_frame) acknowledged.insert(f);
    const int sent_frames = last_frame - first_frame + 1;
    const int lines = count_of(during, "\n");
    printf("flood: %ld junk datagrams in %d ms; %d frames sent, %zu acknowledged; %d console lines\n",
           flood.sent.load(), FLOOD_MS, sent_frames, acknowledged.size(), lines);

    EXPECT_GE(flood.sent.load(), FLOOD_MS * FLOOD_PER_MS / 2);
    // The game goes on: on a quiet machine every frame but perhaps the last
    // one or two is acknowledged; on a loaded one (a sanitizer build sharing
    // two cores) the kernel may drop a frame from the full receive buffer,
    // which is no stall. A stalled client acknowledges next to none.
    EXPECT_GE(static_cast<int>(acknowledged.size()), sent_frames * 3 / 4) << during;
    // A handful of lines: a burst, then one a second.
    EXPECT_LE(lines, MOST_LINES) << during.substr(0, 4000);
    // ... and they say how many were held back.
    EXPECT_NE(during.find(" lines about network packets not shown)"), std::string::npos) << during.substr(0, 4000);
    EXPECT_LE(count_of(during, "flood print line"), SHOWN_DATAGRAMS) << during.substr(0, 4000);
    EXPECT_EQ(s.client->output().find("forged command ran"), std::string::npos);
    EXPECT_TRUE(s.client->running());
    EXPECT_TRUE(s.answers()) << s.client->output().substr(0, 4000);
    EXPECT_EQ(s.leaked_secret(), "");
    EXPECT_EQ(s.quit(), 0);
    EXPECT_EQ(s.written_outside_game_dir(), std::vector<std::string>{});
}

// A UDP socket bound to `ip` that sends connectionless lines to a port and
// counts what comes back.
struct stranger {
    int fd = -1;
    sockaddr_in to{};
    stranger(const char* ip, int port) {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        inet_pton(AF_INET, ip, &from.sin_addr);
        if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
            close(fd);
            fd = -1;
        }
        if (fd >= 0) fcntl(fd, F_SETFL, O_NONBLOCK);
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    }
    ~stranger() {
        if (fd >= 0) close(fd);
    }
    void send(const std::string& line) {
        const std::string datagram = "\xff\xff\xff\xff" + line;
        sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    int received() {
        int n = 0;
        char buf[2048];
        while (recv(fd, buf, sizeof buf, 0) > 0) n++;
        return n;
    }
};

// While the client connects, only the server it connects to may answer:
// a challenge, a connect reply or a print from another address (another
// port of the server's own address too) changes nothing and gets no answer.
TEST(HostileConnectionless, OnlyTheServerBeingConnectedToAnswersTheHandshake) {
    const int port = free_udp_port();
    hostile_session s({"+set", "net_port", std::to_string(port)});
    s.server.answer_handshake = false;
    s.server.run(5000, [&] { return !s.server.oob_received.empty(); });
    ASSERT_FALSE(s.server.oob_received.empty()) << s.client->output();
    ASSERT_EQ(s.server.oob_received[0].rfind("getchallenge", 0), 0u);
    // And it is this client that is connecting (not a datagram left over for
    // a port that was some other test's a moment ago).
    ASSERT_TRUE(s.client->wait_for("Connecting to 127.0.0.1:")) << s.client->output();

    stranger elsewhere("127.0.0.2", port), same_host("127.0.0.1", port);
    ASSERT_GE(elsewhere.fd, 0);
    ASSERT_GE(same_host.fd, 0);
    for (stranger* from : {&elsewhere, &same_host}) {
        from->send("challenge 999 p=34,35");
        from->send("client_connect");
        from->send("cmd echo stranger command ran");
    }
    // (A print from this machine is shown: only the other address's is a stranger's.)
    elsewhere.send("print\nstranger says hi\n");
    s.server.run(500);
    // No connect went anywhere on the strangers' word.
    for (const std::string& text : s.server.oob_received) EXPECT_NE(text.rfind("connect ", 0), 0u) << text;
    EXPECT_EQ(elsewhere.received(), 0);
    EXPECT_EQ(same_host.received(), 0);

    s.server.answer_handshake = true;
    ASSERT_TRUE(s.connect()) << s.client->output();
    EXPECT_NE(s.server.connect_line.find(" " + std::to_string(s.server.challenge) + " "), std::string::npos)
        << s.server.connect_line;
    // The client's output reaches the test through a pipe that is read on
    // the side, so a line it printed may arrive a moment later.
    EXPECT_TRUE(s.client->wait_for("Challenge from different address.  Ignored.")) << s.client->output();
    EXPECT_TRUE(s.client->wait_for("Connect from different address.  Ignored.")) << s.client->output();
    const std::string out = s.client->output();
    EXPECT_EQ(out.find("stranger says hi"), std::string::npos) << out;
    EXPECT_EQ(out.find("stranger command ran"), std::string::npos) << out;
    EXPECT_TRUE(s.answers()) << out;
    EXPECT_EQ(s.leaked_secret(), "");
    EXPECT_EQ(s.quit(), 0);
    EXPECT_EQ(s.written_outside_game_dir(), std::vector<std::string>{});
}

// What the connect reply carries never loads a library, and a download
// server is taken only over http or https; the connection goes on either way.
TEST(HostileConnectionless, TheConnectReplysOptionsLoadNothing) {
    struct option_case {
        const char* options;
        const char* printed;  // "": no refusal
    };
    const option_case cases[] = {
        {" ac=1", "The server asks for an anti-cheat module; none is loaded."},
        {" dlserver=file:///etc/passwd", "Download server file:///etc/passwd refused: only http and https are used"},
        {" dlserver=ftp://127.0.0.1/x", "Download server ftp://127.0.0.1/x refused: only http and https are used"},
        {" ac=1 dlserver=gopher://127.0.0.1/", "Download server gopher://127.0.0.1/ refused"},
        {" dlserver=http://127.0.0.1:9/", ""},
    };
    for (const option_case& c : cases) {
        SCOPED_TRACE(c.options);
        hostile_session s;
        s.server.connect_options = c.options;
        ASSERT_TRUE(s.connect()) << s.client->output();
        if (c.printed[0]) {
            EXPECT_NE(s.client->output().find(c.printed), std::string::npos) << s.client->output();
        } else {
            EXPECT_EQ(s.client->output().find("refused"), std::string::npos) << s.client->output();
        }
        EXPECT_TRUE(s.answers()) << s.client->output();
        EXPECT_EQ(s.leaked_secret(), "");
        EXPECT_EQ(s.quit(), 0);
        EXPECT_EQ(s.written_outside_game_dir(), std::vector<std::string>{});
    }
}

}  // namespace
