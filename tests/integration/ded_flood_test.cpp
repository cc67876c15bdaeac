// A flood of connectionless packets (10,000 a second for 10 seconds, on
// loopback only) leaves a connected client playing: its snapshots keep
// arriving about every 100 ms.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "tests/support/archive_writer.h"
#include "tests/support/process.h"
#include "tests/support/script_client.h"

TEST(DedFlood, ConnectionlessFloodLeavesPlayersPlaying) {
    temp_dir dir;
    std::string build = T2_BUILD_DIR;
    dir.write("basekv/pak0.pak", read_bytes(build + "/basekv/pak0.pak"));
    dir.write("basekv/gamex86_64.so", read_bytes(build + "/basekv/gamex86_64.so"));
    chmod((dir.path + "/basekv/gamex86_64.so").c_str(), 0755);
    ded_server server({"+set", "basedir", dir.path, "+set", "deathmatch", "1", "+map", "arena"});
    ASSERT_TRUE(server.wait_for("-------------------------------------\n", 15000)) << server.output();

    script_client player;
    player.set_server(server.port);
    std::string reply;
    for (int i = 0; i < 20 && reply != "client_connect"; i++) reply = player.connect(script_userinfo("steady"));
    ASSERT_EQ(reply, "client_connect");
    ASSERT_TRUE(player.enter_game(8000));

    // The flood: status, info, challenges and junk from one socket, paced
    // to 10,000 packets a second.
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    std::thread flooder([&] {
        // From another loopback address, as an outside sender would be
        // (127.0.0.1 itself may connect without a challenge).
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.2", &from.sin_addr);
        bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(server.port));
        inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
#define OOB "\xff\xff\xff\xff"
        const char* texts[] = {OOB "status", OOB "info 34", OOB "getchallenge", OOB "connect 34 1 1 \"\\name\\x\"",
                               OOB "junk junk"};
#undef OOB
        uint64_t start = script_now_ms();
        while (!stop && script_now_ms() - start < 10000) {
            uint64_t due = (script_now_ms() - start) * 10;  // packets due by now
            while (static_cast<uint64_t>(sent) < due) {
                const char* t = texts[sent % 5];
                sendto(fd, t, strlen(t), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
                sent++;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        close(fd);
    });

    // Measure the gaps between snapshots while the flood runs.
    int before = player.frames_received;
    uint64_t last = script_now_ms(), worst = 0;
    int seen = before;
    uint64_t end = script_now_ms() + 10000;
    while (script_now_ms() < end) {
        player.run(20);
        if (player.frames_received != seen) {
            uint64_t now = script_now_ms();
            worst = std::max(worst, now - last);
            last = now;
            seen = player.frames_received;
        }
    }
    stop = true;
    flooder.join();
    int frames = player.frames_received - before;
    printf("flood: %d packets sent, %d snapshots in 10 s, worst gap %llu ms\n", sent.load(), frames,
           static_cast<unsigned long long>(worst));
    EXPECT_GE(sent.load(), 90000);
    EXPECT_GE(frames, 85);
    EXPECT_LT(worst, 400u);
    EXPECT_TRUE(server.running());
}
