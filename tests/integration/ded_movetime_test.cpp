// Movement timing against tarnex2-ded over real UDP: how far players get in
// two seconds of real time when their clients claim more time than has
// passed (moves of 255 ms sent a hundred times a second, or packets that
// claim that many others were lost), with and without sv_enforcetime.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/archive_writer.h"
#include "tests/support/process.h"
#include "tests/support/script_client.h"

#ifdef T2_HAVE_MAPC
#include "mapc.h"
#endif

namespace {

constexpr float RUN_SPEED = 300;  // units a second: the movement code's running speed
constexpr int MEASURE_MS = 2000;
constexpr float REAL_TIME_DISTANCE = RUN_SPEED * MEASURE_MS / 1000;  // 600 units

// A straight hall 352 wide and 8,000 long with three spawn spots at its
// south end facing north, 112 units apart: three runners in their own lanes,
// nothing stops them within the two seconds.
constexpr const char* RUNWAY_MAP = R"(texture e1/floor1
texture e1/wall1
texture e1/ceil1
entity worldspawn
  message Runway
end
box -192 -4016  -16   192  4016    0   e1/floor1
box -192 -4016  256   192  4016  272   e1/ceil1
box -192 -4016    0  -176  4016  256   e1/wall1
box  176 -4016    0   192  4016  256   e1/wall1
box -176 -4016    0   176 -4000  256   e1/wall1
box -176  4000    0   176  4016  256   e1/wall1
entity info_player_deathmatch
  origin -112 -3900 24
  angle 90
end
entity info_player_deathmatch
  origin 0 -3900 24
  angle 90
end
entity info_player_deathmatch
  origin 112 -3900 24
  angle 90
end
entity light
  origin 0 -3800 192
  light 300
end
)";

struct runway_tree {
    temp_dir dir;
    runway_tree() {
        std::string build = T2_BUILD_DIR;
        dir.write("basekv/pak0.pak", read_bytes(build + "/basekv/pak0.pak"));
        dir.write("basekv/gamex86_64.so", read_bytes(build + "/basekv/gamex86_64.so"));
        chmod((dir.path + "/basekv/gamex86_64.so").c_str(), 0755);
#ifdef T2_HAVE_MAPC
        std::vector<uint8_t> bsp;
        std::string error;
        EXPECT_TRUE(mapc_compile(RUNWAY_MAP, "runway", bsp, error)) << error;
        dir.write("basekv/maps/runway.bsp", std::string(bsp.begin(), bsp.end()));
#endif
    }
};

bool ready(ded_server& server) {
    if (!server.wait_for("-------------------------------------\n", 15000)) return false;
    script_client probe;
    probe.set_server(server.port);
    for (int i = 0; i < 50; i++)
        if (probe.request("ping", 200) == "ack") return true;
    return false;
}

enum class sending {
    honest,       // a move every 30 ms for the time that really passed
    long_moves,   // a 255 ms move every 10 ms
    claimed_loss  // a 100 ms move every 100 ms, each packet claiming 19 lost ones before it
};
constexpr sending ALL_SENDING[] = {sending::honest, sending::long_moves, sending::claimed_loss};
constexpr const char* SENDING_NAMES[] = {"honest", "255 ms moves", "claimed losses"};

struct runner {
    sending how;
    script_client client;
    uint64_t last_send = 0;
    float start = 0;
    float north() const { return client.latest()->ps.pmove.origin[1] * 0.125f; }
    // Sends what this runner sends when it is due.
    void step(uint64_t now) {
        usercmd cmd{};
        cmd.forwardmove = 400;
        uint64_t since = now - last_send;
        if (how == sending::honest && since >= 30) {
            cmd.msec = static_cast<uint8_t>(since > 255 ? 255 : since);
        } else if (how == sending::long_moves && since >= 10) {
            cmd.msec = 255;
        } else if (how == sending::claimed_loss && since >= 100) {
            cmd.msec = 100;
            client.lose_packets(19);
        } else {
            return;
        }
        client.send_move(cmd);
        last_send = now;
    }
};

// Keeps every runner's channel going for a while: packets read, and a move
// without movement or time every 100 ms (a client that waits).
void stand(std::vector<std::unique_ptr<runner>>& runners, int ms) {
    for (auto& r : runners) r->client.auto_move = true;
    uint64_t end = script_now_ms() + static_cast<uint64_t>(ms);
    while (script_now_ms() < end)
        for (auto& r : runners) r->client.run(3);
}

// Each runner joins; all wait long enough for any saved-up time budget to be
// full, then run north together for two seconds, each sending its own way.
// The distances north the snapshots show, in the order of ALL_SENDING.
std::vector<float> race(int port) {
    std::vector<std::unique_ptr<runner>> runners;
    for (sending how : ALL_SENDING) {
        auto r = std::make_unique<runner>();
        r->how = how;
        r->client.set_server(port);
        std::string name = std::string("runner") + std::to_string(runners.size());
        if (r->client.connect(script_userinfo(name)) != "client_connect" || !r->client.enter_game(8000)) return {};
        runners.push_back(std::move(r));
    }
    stand(runners, 1800);
    for (auto& r : runners) {
        if (!r->client.latest()) return {};
        r->start = r->north();
        r->client.auto_move = false;
    }
    const uint64_t begin = script_now_ms();
    while (script_now_ms() - begin < static_cast<uint64_t>(MEASURE_MS)) {
        for (auto& r : runners) {
            r->step(script_now_ms());
            r->client.drain();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // No more movement: the snapshots catch up with where the moves led.
    stand(runners, 400);
    std::vector<float> distances;
    for (auto& r : runners) distances.push_back(r->client.latest() ? r->north() - r->start : -1);
    return distances;
}

}  // namespace

// sv_enforcetime 1 holds every way of sending near the running speed over
// real time (the budget lets a client run at most half a second ahead, and
// time it saved up by waiting counts only up to that), and an honest client
// keeps its full speed; sv_enforcetime 0 (the default) lets the claimed time
// through, many times over.
TEST(DedMoveTime, EnforcedTimeHoldsPlayersToRealTime) {
#ifndef T2_HAVE_MAPC
    GTEST_SKIP() << "needs the map compiler for its runway";
#endif
    runway_tree tree;
    for (int enforce : {1, 0}) {
        SCOPED_TRACE(enforce ? "sv_enforcetime 1" : "sv_enforcetime 0");
        ded_server server({"+set", "basedir", tree.dir.path, "+set", "sv_enforcetime", enforce ? "1" : "0", "+map",
                           "runway"});
        ASSERT_TRUE(ready(server)) << server.output();
        std::vector<float> distances = race(server.port);
        ASSERT_EQ(distances.size(), 3u) << server.output();
        for (size_t i = 0; i < distances.size(); i++) {
            SCOPED_TRACE(SENDING_NAMES[i]);
            float distance = distances[i];
            std::printf("sv_enforcetime %d, %s: %.0f units in two seconds (%.2f x real time)\n", enforce,
                        SENDING_NAMES[i], distance, distance / REAL_TIME_DISTANCE);
            if (ALL_SENDING[i] == sending::honest) {
                EXPECT_GT(distance, 0.85f * REAL_TIME_DISTANCE) << "an honest client is never slowed";
                EXPECT_LT(distance, 1.15f * REAL_TIME_DISTANCE);
            } else if (enforce) {
                EXPECT_GT(distance, 0.5f * REAL_TIME_DISTANCE) << "held back, not frozen";
                EXPECT_LT(distance, 1.4f * REAL_TIME_DISTANCE) << "no further than real time and the allowance";
            } else {
                EXPECT_GT(distance, 3.0f * REAL_TIME_DISTANCE) << "without enforcement the claimed time counts";
            }
        }
        EXPECT_TRUE(server.running());
    }
}
