// A flood of junk datagrams at the real headless tarnex2's port while it
// plays a game with a scripted server over UDP on 127.0.0.1: random bytes,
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
// The client's budget of lines about such datagrams: a burst, then one a
// second (each shown line may bring the count of those held back).
constexpr int LINE_BURST = 10;
constexpr int MOST_LINES = LINE_BURST + 2 * (FLOOD_MS / 1000 + 1);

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
std::set<int32_t> acknowledged_frames(const script_server& server, size_t first) {
    std::set<int32_t> out;
    for (size_t i = first; i < server.datagrams.size(); i++) {
        std::vector<uint8_t> d = server.datagrams[i];
        if (d.size() < 10 || (d[0] == 0xff && d[1] == 0xff && d[2] == 0xff && d[3] == 0xff)) continue;
        sizebuf msg;
        SZ_Init(&msg, d.data() + 10, static_cast<int>(d.size()) - 10);
        msg.cursize = msg.maxsize;
        while (msg.readcount < msg.cursize) {
            int op = MSG_ReadByte(&msg);
            if (op == clc_nop) continue;
            if (op == clc_userinfo || op == clc_stringcmd) {
                MSG_ReadString(&msg);
                continue;
            }
            if (op == clc_move) {
                MSG_ReadByte(&msg);
                int32_t frame = MSG_ReadLong(&msg);
                if (!MSG_ReadPastEnd(&msg) && frame > 0) out.insert(frame);
            }
            break;
        }
    }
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
        while (!stop) {
            for (int i = 0; i < FLOOD_PER_MS && !fds.empty(); i++, n++) {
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

TEST(HostileFlood, JunkDatagramsAtTheClientsPortDoNotStallTheGame) {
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
    const std::set<int32_t> before = acknowledged_frames(s.server, 0);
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
    for (int32_t f : acknowledged_frames(s.server, first_datagram))
        if (f >= first_frame && f <= last_frame) acknowledged.insert(f);
    const int sent_frames = last_frame - first_frame + 1;
    const int lines = count_of(during, "\n");
    printf("flood: %ld junk datagrams in %d ms; %d frames sent, %zu acknowledged; %d console lines\n",
           flood.sent.load(), FLOOD_MS, sent_frames, acknowledged.size(), lines);

    EXPECT_GE(flood.sent.load(), FLOOD_MS * FLOOD_PER_MS / 2);
    // Every frame but perhaps the last one or two is acknowledged.
    EXPECT_GE(static_cast<int>(acknowledged.size()), sent_frames - 2) << during;
    // A handful of lines: a burst, then one a second.
    EXPECT_LE(lines, MOST_LINES) << during.substr(0, 4000);
    EXPECT_LE(count_of(during, "flood print line"), LINE_BURST) << during.substr(0, 4000);
    EXPECT_EQ(s.client->output().find("forged command ran"), std::string::npos);
    EXPECT_TRUE(s.client->running());
    EXPECT_TRUE(s.answers()) << s.client->output().substr(0, 4000);
    EXPECT_EQ(s.leaked_secret(), "");
    EXPECT_EQ(s.quit(), 0);
    EXPECT_EQ(s.written_outside_game_dir(), std::vector<std::string>{});
}

}  // namespace
