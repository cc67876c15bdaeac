// The server's snapshots on the sample map "rooms", whose rooms are out of
// sight of each other: a player is sent nothing from a room it cannot see,
// and the bytes a client receives fall against the same map with its
// visibility left out (the engine then takes everything as visible, as it did
// for every sample map before the compiler culled).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/script_client.h"

#ifdef T2_HAVE_MAPC
#include "mapc.h"
#endif

namespace {

// The rooms of the map, inside (x and y).
struct room {
    const char* name;
    float mins[2], maxs[2];
};
const room rooms[] = {
    {"SW", {-1472, -960}, {-1088, -576}}, {"SM", {-448, -960}, {-64, -576}}, {"SE", {576, -960}, {960, -576}},
    {"NW", {-1472, 64}, {-1088, 448}},    {"NM", {-448, 64}, {-64, 448}},    {"NE", {576, 64}, {960, 448}},
};

const room* room_at(const float origin[3]) {
    for (const room& r : rooms)
        if (origin[0] >= r.mins[0] && origin[0] <= r.maxs[0] && origin[1] >= r.mins[1] && origin[1] <= r.maxs[1])
            return &r;
    return nullptr;
}

// A game tree with the sample data, and rooms compiled again as
// "rooms_allvis" with an empty visibility lump.
struct rooms_tree {
    temp_dir dir;
    bool ok = false;
    rooms_tree() {
        install_game_data(dir, sample_module());
#ifdef T2_HAVE_MAPC
        std::vector<uint8_t> bsp;
        std::string error;
        std::string source = file_bytes(std::string(T2_SOURCE_DIR) + "/tools/maps/rooms.map");
        if (!mapc_compile(source, "rooms", bsp, error)) {
            ADD_FAILURE() << error;
            return;
        }
        // Lump 3 (visibility): length 0.
        const size_t length_at = 8 + 8 * 3 + 4;
        for (int k = 0; k < 4; ++k) bsp[length_at + k] = 0;
        dir.write("basekv/maps/rooms_allvis.bsp", std::string(bsp.begin(), bsp.end()));
        ok = true;
#endif
    }
};

// Deathmatch, or a cooperative game (a dedicated server plays one or the
// other), where every player starts at the info_player_start in SW.
std::vector<std::string> server_args(const rooms_tree& tree, const char* map, bool deathmatch) {
    return {"+set", "basedir", tree.dir.path, "+set", deathmatch ? "deathmatch" : "coop", "1", "+map", map};
}

bool ready(ded_server& server) {
    if (!server.wait_for("-------------------------------------\n", 15000)) return false;
    script_client probe;
    probe.set_server(server.port);
    for (int i = 0; i < 50; i++)
        if (probe.request("ping", 200) == "ack") return true;
    return false;
}

// The rooms of the pick-ups a client's newest frame holds, by room name,
// from the baselines (the pick-ups do not move).
std::vector<std::string> rooms_of_sent_pickups(const script_client& c, int own_number) {
    std::vector<std::string> out;
    const script_frame* f = c.latest();
    if (!f) return out;
    for (const auto& [number, state] : f->entities) {
        if (number == own_number || number <= 8) continue; // players
        const room* r = room_at(state.origin);
        out.push_back(r ? r->name : "(outside the rooms)");
    }
    return out;
}

std::string joined(const std::vector<std::string>& v) {
    std::string s;
    for (const std::string& x : v) s += (s.empty() ? "" : " ") + x;
    return s;
}

}  // namespace

// A player at the start in SW is sent SW's pick-up and none of the others:
// every other room is out of its sight (NE is also behind the closed door's
// area portal). With the visibility left out the same player is sent every
// pick-up of its area.
TEST(DedVisibility, SnapshotsCarryNothingFromRoomsOutOfSight) {
#ifndef T2_HAVE_MAPC
    GTEST_SKIP() << "needs the map compiler";
#endif
    rooms_tree tree;
    ASSERT_TRUE(tree.ok);
    struct variant {
        const char* map;
        const char* expected; // rooms of the pick-ups sent, in entity order
    };
    const variant variants[] = {
        {"rooms", "SW"},
        {"rooms_allvis", "SW SM SE NW NM"},
    };
    for (const variant& v : variants) {
        SCOPED_TRACE(v.map);
        ded_server server(server_args(tree, v.map, false));
        ASSERT_TRUE(ready(server)) << server.output();
        script_client c;
        c.set_server(server.port);
        ASSERT_EQ(c.connect(script_userinfo("viewer")), "client_connect");
        ASSERT_TRUE(c.enter_game(8000)) << server.output();
        c.run(500);
        ASSERT_NE(c.latest(), nullptr);
        float own[3];
        for (int k = 0; k < 3; ++k) own[k] = c.latest()->ps.pmove.origin[k] * 0.125f;
        const room* here = room_at(own);
        ASSERT_NE(here, nullptr);
        EXPECT_STREQ(here->name, "SW");
        // The map has six pick-ups, one per room; all six have baselines.
        int pickups = 0;
        for (const auto& [number, state] : c.baselines) pickups += number > 8 && room_at(state.origin) != nullptr;
        EXPECT_EQ(pickups, 6);
        std::vector<std::string> sent = rooms_of_sent_pickups(c, c.playernum + 1);
        std::sort(sent.begin(), sent.end(), [](const std::string& a, const std::string& b) {
            auto order = [](const std::string& n) {
                for (size_t i = 0; i < std::size(rooms); ++i)
                    if (n == rooms[i].name) return i;
                return std::size(rooms);
            };
            return order(a) < order(b);
        });
        EXPECT_EQ(joined(sent), v.expected);
        EXPECT_EQ(c.parse_errors, 0);
    }
}

// Two players in deathmatch spawn in two of the three rooms with spots, out
// of sight of each other. While one runs in circles, the other, standing
// still, is sent less with the map's visibility than without it: its frames
// no longer carry the runner. Prints the bytes per second of both.
TEST(DedVisibility, BytesPerClientFallWhenPlayersAreOutOfSight) {
#ifndef T2_HAVE_MAPC
    GTEST_SKIP() << "needs the map compiler";
#endif
    rooms_tree tree;
    ASSERT_TRUE(tree.ok);
    double rate[2] = {0, 0};
    int runner_seen[2] = {0, 0};
    const char* maps[2] = {"rooms", "rooms_allvis"};
    for (int v = 0; v < 2; ++v) {
        SCOPED_TRACE(maps[v]);
        ded_server server(server_args(tree, maps[v], true));
        ASSERT_TRUE(ready(server)) << server.output();
        script_client still, runner;
        still.set_server(server.port);
        runner.set_server(server.port);
        ASSERT_EQ(still.connect(script_userinfo("still")), "client_connect");
        ASSERT_TRUE(still.enter_game(8000)) << server.output();
        ASSERT_EQ(runner.connect(script_userinfo("runner")), "client_connect");
        ASSERT_TRUE(runner.enter_game(8000)) << server.output();
        still.run(300);
        runner.run(300);
        const int runner_number = runner.playernum + 1;

        runner.move_cmd.msec = 50;
        runner.move_cmd.forwardmove = 200;
        int64_t before = still.bytes_received;
        uint64_t start = script_now_ms();
        for (int step = 0; step < 30; ++step) {
            runner.move_cmd.angles[1] = static_cast<int16_t>(runner.move_cmd.angles[1] + 1200);
            runner.run(50);
            still.run(50);
            const script_frame* f = still.latest();
            if (f && f->entities.count(runner_number)) ++runner_seen[v];
        }
        still.drain();
        double seconds = (script_now_ms() - start) / 1000.0;
        rate[v] = (still.bytes_received - before) / seconds;
        EXPECT_EQ(still.parse_errors, 0);
        EXPECT_EQ(runner.parse_errors, 0);
    }
    std::printf("bytes per second to a client standing still, another player running out of sight: "
                "%.0f with visibility, %.0f without\n", rate[0], rate[1]);
    EXPECT_EQ(runner_seen[0], 0) << "out of sight: never sent";
    EXPECT_GT(runner_seen[1], 20) << "without visibility: sent in nearly every frame";
    EXPECT_LT(rate[0], rate[1] * 0.95);
}
