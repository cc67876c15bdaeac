// Walks on purpose: the real headless tarnex2 joins the real tarnex2-ded and
// a script holds its keys for known times (turning with +left/+right at
// cl_yawspeed, walking with +forward), so that the player goes through the
// door of "doors" and back, or up the 18-unit stairs of "pool". The server's
// own positions (its `sv ents` over rcon, sampled while the keys are held)
// show the path was taken; the client logs every frame where the server's
// position differs from its prediction (cl_showmiss), and each difference
// stays within one unit.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/headless_client.h"
#include "tests/support/process.h"
#include "tests/support/script_client.h"

namespace {

constexpr const char* RCON_PASSWORD = "walk-rcon";
constexpr int SAMPLE_EVERY_MS = 10;

// A box the player's origin must be in (inclusive).
struct region {
    float lo[3], hi[3];
};

// One step of a walk: a console line typed into the client ("" for none),
// then a wait; at its end the server's origin of the player must be in
// `end` (unchecked when `check_end` is false).
struct walk_step {
    const char* line;
    int wait_ms;
    bool check_end;
    region end;
};

// A plane x = `x` the player must cross while inside the doorway (|y| at
// most `half_width`), in the given directions in order (-1 towards -x).
struct doorway {
    float x, half_width;
    std::vector<int> directions;
};

struct walk_case {
    const char* name;
    const char* map;
    const char* yawspeed;  // cl_yawspeed: degrees a second while +left or +right is held
    std::vector<walk_step> steps;
    doorway door;  // no crossings expected when directions is empty
    // Heights the player's origin stands at, in this order, while it walks
    // (the floor and each step of a flight of stairs); empty: unchecked.
    std::vector<float> heights;
    float door_rises_to;  // the door entity's height must reach this (0: no door)
};

struct server_sample {
    int step;
    float player[3];
    float door_z;
};

// The player's and the door's origins from one `sv ents` reply ("   1 player
// x y z" lines); false when the reply has no player.
bool parse_ents(const std::string& reply, server_sample* sample) {
    std::istringstream lines(reply);
    std::string line;
    bool player = false;
    while (std::getline(lines, line)) {
        int number = 0;
        char kind[32] = {};
        float x = 0, y = 0, z = 0;
        if (sscanf(line.c_str(), "%d %31s %f %f %f", &number, kind, &x, &y, &z) != 5) continue;
        if (std::string(kind) == "player") {
            sample->player[0] = x, sample->player[1] = y, sample->player[2] = z;
            player = true;
        } else if (std::string(kind) == "door") {
            sample->door_z = z;
        }
    }
    return player;
}

bool inside(const region& r, const float p[3]) {
    for (int k = 0; k < 3; k++)
        if (p[k] < r.lo[k] || p[k] > r.hi[k]) return false;
    return true;
}

std::string describe(const float p[3]) {
    char text[64];
    snprintf(text, sizeof text, "(%.1f %.1f %.1f)", p[0], p[1], p[2]);
    return text;
}

// The largest prediction miss the client logged, in eighths of a unit, and
// how many there were.
void prediction_misses(const std::string& out, int* count, int* worst) {
    *count = *worst = 0;
    const std::string marker = "prediction miss on ";
    for (size_t at = out.find(marker); at != std::string::npos; at = out.find(marker, at + 1)) {
        size_t colon = out.find(": ", at);
        if (colon == std::string::npos) break;
        *worst = std::max(*worst, std::abs(atoi(out.c_str() + colon + 2)));
        ++*count;
    }
}

constexpr float ANY = 4096;

// From the west room's spawn point facing the door (deathmatch puts the
// player on the east spot, facing west): walk west through the doorway,
// waiting at the door while it rises, turn about and walk back east through
// it. The dividing wall stands at x -16..16 with the doorway at |y| < 64.
const walk_case door_walk = {
    "door",
    "doors",
    "180",
    {
        {"", 300, true, {{250, -2, 23}, {262, 2, 26}}},
        {"+forward", 2000, true, {{-400, -48, 23}, {-40, 48, 26}}},
        {"-forward", 300, false, {}},
        {"+left", 1000, false, {}},  // 180 degrees
        {"-left", 200, false, {}},
        {"+forward", 1600, true, {{40, -64, 23}, {496, 64, 26}}},
        {"-forward", 300, false, {}},
    },
    {0, 48, {-1, +1}},
    {},
    56,  // above the player's head (32 over its origin, which is 24 over the floor)
};

// From the spawn point of "pool" (x -640, facing east, the pool ahead):
// turn left and walk north past the pool's edge, turn right and walk east
// along y 336, up the stairs of 18-unit steps (x 0..128, y 288..384) and
// off their far side.
const walk_case stairs_walk = {
    "stairs",
    "pool",
    "90",  // slowly: an error in the heading grows over the 640 units to the stairs
    {
        {"", 300, true, {{-642, -2, 23}, {-638, 2, 26}}},
        {"+left", 1000, false, {}},  // 90 degrees
        {"-left", 200, true, {{-642, -2, 23}, {-638, 2, 26}}},
        {"+forward", 1070, false, {}},
        {"-forward", 400, true, {{-700, 300, 23}, {-580, 370, 26}}},
        {"+right", 1000, false, {}},
        {"-right", 200, false, {}},
        // Past the top step, on the way down or on the floor again.
        {"+forward", 3000, true, {{200, 272, 23}, {ANY, 400, 97}}},
        {"-forward", 300, false, {}},
    },
    {0, 0, {}},
    // Origins stand 24 units over the floor: the floor, the four steps.
    {24, 42, 60, 78, 96},
    0,
};

class Walk : public testing::TestWithParam<walk_case> {};

// Names the case in gtest's messages.
void PrintTo(const walk_case& c, std::ostream* out) { *out << c.name << " on " << c.map; }

TEST_P(Walk, ThePlayerTakesThePathAndThePredictionFollowsTheServer) {
    const walk_case& c = GetParam();
    temp_dir server_tree, client_tree;
    install_game_data(server_tree, sample_module());
    install_game_data(client_tree, sample_module());
    // rcon replies as fast as the samples ask for them.
    ded_server server({"+set", "basedir", server_tree.path, "+set", "deathmatch", "1", "+set", "rcon_password",
                       RCON_PASSWORD, "+set", "sv_query_rate", "1000", "+set", "sv_query_burst", "1000", "+map",
                       c.map});
    ASSERT_TRUE(server.wait_for("-------------------------------------\n", 15000)) << server.output();
    script_client rcon;
    rcon.set_server(server.port);
    const std::string ents = std::string("rcon ") + RCON_PASSWORD + " sv ents";
    bool answered = false;
    for (int i = 0; i < 75 && !answered; i++) answered = rcon.request("ping", 200) == "ack";
    ASSERT_TRUE(answered) << server.output();

    headless_client client({"+set", "basedir", client_tree.path, "+set", "net_port", "0", "+set", "name", "Walker",
                            "+set", "cl_showmiss", "1", "+set", "cl_yawspeed", c.yawspeed, "+connect",
                            "127.0.0.1:" + std::to_string(server.port)});
    ASSERT_TRUE(server.wait_for("Walker entered the game")) << server.output() << "\n--- client\n" << client.output();
    // The first frame makes the client active; the teleport pause ends.
    ASSERT_TRUE(client.wait_for("Walker entered the game")) << client.output();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    std::vector<server_sample> samples;
    std::string failures, ends;
    for (size_t s = 0; s < c.steps.size(); s++) {
        const walk_step& step = c.steps[s];
        if (step.line[0]) client.send(step.line);
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(step.wait_ms);
        server_sample last{};
        bool have_last = false;
        // The samples never hold the next key back: a key held a few
        // milliseconds long turns the player a degree too far.
        auto left = [&end]() {
            return std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        };
        while (left() > 0) {
            server_sample sample{static_cast<int>(s), {0, 0, 0}, 0};
            if (parse_ents(rcon.request(ents, static_cast<int>(std::min<long long>(left(), 200))), &sample)) {
                samples.push_back(sample);
                last = sample;
                have_last = true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(left(), SAMPLE_EVERY_MS)));
        }
        std::this_thread::sleep_until(end);
        if (!step.check_end) continue;
        if (have_last) ends += describe(last.player) + " ";
        if (!have_last) {
            failures += "no position from the server during step " + std::to_string(s) + "\n";
        } else if (!inside(step.end, last.player)) {
            failures += "after step " + std::to_string(s) + " (" + (step.line[0] ? step.line : "standing") +
                        ") the player is at " + describe(last.player) + ", outside " + describe(step.end.lo) +
                        " .. " + describe(step.end.hi) + "\n";
        }
    }
    client.send("quit");
    EXPECT_EQ(client.wait_exit(), 0) << client.output();
    std::string path;
    for (const server_sample& sample : samples) path += describe(sample.player) + " ";
    EXPECT_EQ(failures, "") << "path: " << path;
    // The doorway: every crossing of its plane, in order, within its width.
    if (!c.door.directions.empty()) {
        std::vector<int> crossings;
        for (size_t i = 1; i < samples.size(); i++) {
            float before = samples[i - 1].player[0] - c.door.x, after = samples[i].player[0] - c.door.x;
            if ((before > 0) == (after > 0)) continue;
            crossings.push_back(after > 0 ? +1 : -1);
            EXPECT_LE(std::fabs(samples[i].player[1]), c.door.half_width) << path;
        }
        EXPECT_EQ(crossings, c.door.directions) << path;
    }
    if (c.door_rises_to > 0) {
        float highest = 0;
        for (const server_sample& sample : samples) highest = std::max(highest, sample.door_z);
        EXPECT_GE(highest, c.door_rises_to) << "the door opened";
    }
    // The stairs: the heights the player stood at, each new one in turn.
    if (!c.heights.empty()) {
        std::vector<float> levels;
        for (const server_sample& sample : samples) {
            float z = sample.player[2];
            if (levels.empty() || std::fabs(z - levels.back()) > 1) levels.push_back(z);
        }
        size_t matched = 0;
        for (float z : levels)
            if (matched < c.heights.size() && std::fabs(z - c.heights[matched]) <= 1) matched++;
        std::string seen;
        for (float z : levels) seen += std::to_string(z) + " ";
        EXPECT_EQ(matched, c.heights.size()) << "heights in turn: " << seen << "\npath: " << path;
        float top = 0;
        for (float z : levels) top = std::max(top, z);
        EXPECT_NEAR(top - levels.front(), c.heights.back() - c.heights.front(), 1) << seen;
    }

    int misses = 0, worst = 0;
    prediction_misses(client.output(), &misses, &worst);
    printf("%s: %zu server positions (at the checks: %s), %d prediction misses, the largest %d eighths of a unit\n",
           c.name, samples.size(), ends.c_str(), misses, worst);
    EXPECT_LE(worst, 8) << client.output();
}

INSTANTIATE_TEST_SUITE_P(OnTheSampleMaps, Walk, testing::Values(door_walk, stairs_walk),
                         [](const testing::TestParamInfo<walk_case>& info) { return std::string(info.param.name); });

}  // namespace
