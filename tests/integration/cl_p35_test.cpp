// Protocol 35 end to end: the real headless tarnex2 against the scripted
// server over real UDP on 127.0.0.1. The server offers the protocols a case
// names, speaks protocol 35 with its own channel and its own writers and
// readers of the protocol-35 forms (tests/support/script_server.h), and the
// client is judged by what it sends and by what it then does: the console
// output, the macros that read its game state ($cl_health, $cl_ups) and its
// prediction, which runs the player's movement against the level and the
// solid entities of the frames it parsed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/core.h"
#include "net/delta.h"
#include "net/msg.h"
#include "tests/support/archive_writer.h"
#include "tests/support/headless_client.h"
#include "tests/support/process.h"
#include "tests/support/script_client.h"
#include "tests/support/script_server.h"
#include "world/world.h"

namespace {

constexpr int SPAWN_COUNT = 7;
constexpr int STAT_HEALTH = 1;
constexpr int FRAME_INTERVAL_MS = 50;
constexpr int16_t EIGHTHS = 8;  // pmove coordinates and speeds travel in 1/8 units
constexpr uint8_t PMF_ON_GROUND_FLAG = 4;
// A solid box as the server packs it: half-width 16, 24 below and 32 above
// the origin (a player's size).
constexpr int32_t PLAYER_SIZED_BOX = 2 | (3 << 5) | (8 << 10);

// A member of a pack file, or "" (the test's own reader of the format).
std::string pack_member(const std::string& pack, const std::string& name) {
    if (pack.size() < 12 || pack.compare(0, 4, "PACK") != 0) return "";
    auto le32 = [&](size_t at) {
        uint32_t v;
        memcpy(&v, pack.data() + at, 4);
        return v;
    };
    uint32_t dir = le32(4), length = le32(8);
    for (uint32_t at = dir; at + 64 <= dir + length && at + 64 <= pack.size(); at += 64) {
        std::string entry(pack.data() + at, strnlen(pack.data() + at, 56));
        if (entry == name) return pack.substr(le32(at + 56), le32(at + 60));
    }
    return "";
}

// The one-room map of the sample data: its floor is at height 0, so a
// player at (0, 0, 24.125) stands on it (24 units below the origin, and the
// eighth of a unit the movement keeps between a box and a surface).
const std::string& box_map() {
    static const std::string bytes =
        pack_member(read_bytes(std::string(T2_BUILD_DIR) + "/basekv/pak0.pak"), "maps/box1.bsp");
    return bytes;
}

std::string checksum_text(const std::string& map) {
    return std::to_string(MD4_BlockChecksum(map.data(), map.size()));
}

std::vector<uint8_t> join(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const std::vector<uint8_t>& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The configstrings of a level on `map` and the command that starts the
// client's precache walk.
std::vector<uint8_t> level_configstrings(const std::string& map, const std::string& map_bytes) {
    return join({script_server::configstring(CS_MODELS + 1, map),
                 script_server::configstring(CS_MAPCHECKSUM, checksum_text(map_bytes)),
                 script_server::stufftext("precache " + std::to_string(SPAWN_COUNT) + "\n")});
}

constexpr int16_t STANDING_HEIGHT = 24 * EIGHTHS + 1;

// The player standing still on the floor of the room, with 87 health.
scripted_snapshot standing_player() {
    scripted_snapshot s;
    s.ps.pmove.pm_type = PM_NORMAL;
    s.ps.pmove.origin[2] = STANDING_HEIGHT;
    s.ps.pmove.pm_flags = PMF_ON_GROUND_FLAG;
    s.ps.pmove.gravity = 800;
    s.ps.fov = 90;
    s.ps.stats[STAT_HEALTH] = 87;
    return s;
}

// A headless client joined to the scripted server, and the frames the
// server sends it once it is in the game.
struct p35_session {
    temp_dir tree;
    script_server server;
    std::unique_ptr<headless_client> client;
    int protocol = 0;
    scripted_snapshot shown;  // what the next frame shows
    scripted_snapshot last;   // the last frame sent, the base of the next
    bool sending_frames = false;
    uint64_t next_frame_ms = 0;
    int probes = 0;

    p35_session(const std::string& offer, const std::string& cl_protocol,
                const std::vector<std::string>& settings = {}) {
        install_game_data(tree, sample_module());
        server.protocol_offer = offer;
        server.answer_downloads = true;
        std::vector<std::string> args = {"+set", "basedir", tree.path, "+set", "net_port", "0",
                                         "+set", "cl_protocol", cl_protocol, "+set", "name", "Parlon"};
        args.insert(args.end(), settings.begin(), settings.end());
        args.insert(args.end(), {"+connect", "127.0.0.1:" + std::to_string(server.port())});
        client = std::make_unique<headless_client>(args);
    }
    ~p35_session() {
        client->send("quit");
        client->wait_exit(3000);
    }

    bool connect() {
        if (!server.accept(10000)) return false;
        protocol = server.protocol;
        return true;
    }

    // Runs the server for `ms`, sending a frame every FRAME_INTERVAL_MS once
    // frames are on (each a delta from the one before).
    void pump(int ms, const std::function<bool()>& until = nullptr) {
        server.run(ms, [&] {
            if (sending_frames && script_now_ms() >= next_frame_ms) send_frame();
            return until && until();
        });
    }
    void send_frame() {
        bool first = last.number == 0;
        shown.number = first ? 100 : last.number + 1;
        server.transmit(script_server::frame(protocol, shown, first ? nullptr : &last, 0, extra16));
        last = shown;
        next_frame_ms = script_now_ms() + FRAME_INTERVAL_MS;
    }
    bool extra16 = false;

    bool saw(const std::string& text) const { return client->output().find(text) != std::string::npos; }
    bool wait_output(const std::string& text, int ms = 8000) {
        pump(ms, [&] { return saw(text); });
        return saw(text);
    }
    // Waits until the client sent a text command starting with `prefix` (on
    // this connection only, or on any).
    bool wait_stringcmd(const std::string& prefix, int ms = 8000, bool this_connection = false) {
        auto has = [&] {
            size_t from = this_connection ? server.connection_stringcmds : 0;
            for (size_t i = from; i < server.stringcmds.size(); i++)
                if (server.stringcmds[i].rfind(prefix, 0) == 0) return true;
            return false;
        };
        pump(ms, has);
        return has();
    }
    // What `text` expands to on the client's console (macros included).
    std::string probe(const std::string& text) {
        std::string mark = "probe" + std::to_string(++probes) + " [ ";
        client->send("echo " + mark + text + " ]");
        if (!wait_output(mark)) return "<no answer>";
        pump(200, [&] { return client->output().find(" ]", client->output().find(mark)) != std::string::npos; });
        std::string out = client->output();
        size_t at = out.find(mark) + mark.size();
        return out.substr(at, out.find(" ]", at) - at);
    }
    int probe_number(const std::string& macro) { return atoi(probe(macro).c_str()); }

    // The server data of `minor` and a level on the room map in one reliable
    // message, then the frames once the client begins; true once the client
    // is in the game (its health macro answers only then).
    bool enter(int minor, int no_landing_pause = 0) {
        // As a server does: the game state answers the client's "new" (the
        // server data starts a new game state, which drops what the client
        // had queued for the connection).
        if (!wait_stringcmd("new", 8000, true)) return false;
        server.reliable(join({script_server::serverdata(protocol, SPAWN_COUNT, "basekv", 0, "Parlon level", minor,
                                                        0, no_landing_pause),
                              level_configstrings("maps/box1.bsp", box_map())}));
        server.transmit();
        if (!wait_stringcmd("begin ")) return false;
        shown = standing_player();
        sending_frames = true;
        pump(300);
        return probe("$cl_health") == "87";
    }
};

std::string client_log(const p35_session& s) {
    std::string text = "--- commands the server read:";
    for (const std::string& c : s.server.stringcmds) text += " [" + c + "]";
    return text + "\n--- client\n" + s.client->output();
}

// ---------------------------------------------------------------------------
// The choice of protocol

struct choice_case {
    const char* offer;        // the p= list of the challenge reply ("" none)
    const char* cl_protocol;  // the client's setting
    int expected;
};

TEST(Protocol35, TheClientSpeaksWhatTheServerOffersAndItsSettingAllows) {
    const choice_case cases[] = {
        {"34,35", "35", 35}, {"35", "35", 35}, {"36,35,34", "35", 35},  // listed and allowed
        {"34,35", "34", 34}, {"34,35", "0", 34},                          // not allowed
        {"", "35", 34},      {"34", "35", 34},                            // not listed
    };
    for (const choice_case& c : cases) {
        SCOPED_TRACE(std::string("offer '") + c.offer + "', cl_protocol " + c.cl_protocol);
        p35_session s(c.offer, c.cl_protocol);
        ASSERT_TRUE(s.connect()) << client_log(s);
        EXPECT_EQ(s.server.protocol, c.expected) << s.server.connect_line;
        std::vector<std::string> w;
        for (size_t at = 0; at < s.server.connect_line.size();) {
            size_t end = s.server.connect_line.find_first_of(" \n", at);
            if (end == std::string::npos) end = s.server.connect_line.size();
            if (end > at) w.push_back(s.server.connect_line.substr(at, end - at));
            at = end + 1;
        }
        EXPECT_EQ(w[3], std::to_string(s.server.challenge));
        if (c.expected == 35) {
            // connect 35 <kport & 255> <challenge> "<userinfo>" <maxmsglen> 1904
            ASSERT_EQ(w.size(), 7u) << s.server.connect_line;
            EXPECT_LT(s.server.client_kport, 256);
            EXPECT_EQ(w[5], "1390");
            EXPECT_EQ(w[6], "1904");
        } else {
            EXPECT_EQ(w.size(), 5u) << s.server.connect_line;
        }
        // The channel: "new" decoded behind the header of the protocol,
        // which carries the kport of the connect line.
        ASSERT_TRUE(s.wait_stringcmd("new")) << client_log(s);
        EXPECT_EQ(s.server.channel_kport, s.server.client_kport);
    }
}

// ---------------------------------------------------------------------------
// Server data: the tails of the minor versions

struct tail_case {
    int minor;
    int no_landing_pause;  // sent from 1903 on
    bool lands_and_jumps;  // the switch reached the movement: a jump right on landing
    const char* warning;   // printed on the way ("" none)
};

// The player falls onto the floor with +moveup held. Landing hard pauses
// the movement (no jump), unless the server data's no-landing-pause switch
// is on: the prediction then jumps at once. A tail read wrongly misreads the
// configstrings behind it in the same message, and the level never loads.
TEST(Protocol35, ServerDataOfEachMinorVersionReachesTheGame) {
    const tail_case cases[] = {
        {1902, 0, false, ""},
        {1903, 1, true, ""},
        {1904, 0, false, ""},
        {1904, 1, true, ""},
        {1905, 1, true, "Server uses NEWER minor Parlon protocol version (1905 > 1904), some features will be "
                        "unavailable.\n"},
    };
    for (const tail_case& c : cases) {
        SCOPED_TRACE("minor " + std::to_string(c.minor));
        p35_session s("34,35", "35");
        ASSERT_TRUE(s.connect()) << client_log(s);
        ASSERT_EQ(s.protocol, 35);
        ASSERT_TRUE(s.enter(c.minor, c.no_landing_pause)) << client_log(s);
        if (c.warning[0]) EXPECT_TRUE(s.saw(c.warning)) << client_log(s);
        EXPECT_FALSE(s.saw("falling back")) << client_log(s);

        // Falling at 300 units a second, just above the floor: the next move
        // lands.
        s.shown.ps.pmove.velocity[2] = -300 * EIGHTHS;
        s.shown.ps.pmove.pm_flags = 0;
        s.client->send("+moveup");
        s.pump(300);
        int ups = s.probe_number("$cl_ups");
        if (c.lands_and_jumps)
            EXPECT_GT(ups, 150) << client_log(s);
        else
            EXPECT_LT(ups, 50) << client_log(s);
    }
}

// ---------------------------------------------------------------------------
// The fall-backs to protocol 34

struct fallback_case {
    int minor;
    int enhanced;
    const char* message;
};

TEST(Protocol35, UnusableServerDataFallsBackToProtocol34) {
    const fallback_case cases[] = {
        {1904, 1, "'Enhanced' Parlon servers are not supported, falling back to protocol 34.\n"},
        {1901, 0,
         "Server uses OLDER minor Parlon protocol version than minimum supported (1901 < 1902), falling back to "
         "protocol 34.\n"},
    };
    for (const fallback_case& c : cases) {
        SCOPED_TRACE(c.message);
        p35_session s("34,35", "35");
        ASSERT_TRUE(s.connect()) << client_log(s);
        ASSERT_EQ(s.protocol, 35);
        // The configstrings behind the server data are not read.
        s.server.reliable(join({script_server::serverdata(35, SPAWN_COUNT, "basekv", 0, "Parlon level", c.minor,
                                                          c.enhanced),
                                script_server::configstring(CS_NAME, "never read")}));
        s.server.transmit();
        ASSERT_TRUE(s.wait_output(c.message)) << client_log(s);
        // The protocol-35 connection ends ...
        EXPECT_TRUE(s.wait_stringcmd("disconnect")) << client_log(s);
        EXPECT_FALSE(s.saw("Parlon level")) << client_log(s);
        // ... and the client connects again at once, with protocol 34, though
        // the server still offers 35.
        s.pump(8000, [&] { return s.server.connect_line.rfind("connect 34 ", 0) == 0; });
        ASSERT_EQ(s.server.connect_line.rfind("connect 34 ", 0), 0u) << s.server.connect_line << client_log(s);
        s.protocol = s.server.protocol;
        ASSERT_EQ(s.protocol, 34);
        ASSERT_TRUE(s.enter(0)) << client_log(s);
        EXPECT_TRUE(s.saw("Parlon level")) << client_log(s);
    }
}

// ---------------------------------------------------------------------------
// Frames

// The frames of protocol 35 move the player (origin and velocity, each
// vertical component also on its own, as the extra flags of the frame
// header announce it) and an entity, whose solid box the client's
// prediction runs into.
TEST(Protocol35, EnhancedFramesMoveThePlayerAndAnEntity) {
    p35_session s("34,35", "35", {"+set", "cl_showmiss", "1", "+set", "cl_async", "0"});
    ASSERT_TRUE(s.connect()) << client_log(s);
    ASSERT_TRUE(s.enter(1904)) << client_log(s);

    // A frozen player moves only where the frames put it: every difference
    // between a frame and the prediction is the frame's move.
    s.shown.ps.pmove.pm_type = PM_FREEZE;
    s.shown.ps.pmove.velocity[0] = 30 * EIGHTHS;
    s.shown.ps.pmove.velocity[1] = 40 * EIGHTHS;
    s.pump(300);
    EXPECT_EQ(s.probe("$cl_ups"), "50") << client_log(s);

    // Up by 5 units and a vertical speed, each alone in its extra flag; the
    // health in the stats; two bytes the reader skips in front of them.
    s.extra16 = true;
    s.shown.ps.pmove.origin[2] += 5 * EIGHTHS;
    s.shown.ps.pmove.velocity[2] = 120 * EIGHTHS;
    s.shown.ps.stats[STAT_HEALTH] = 55;
    s.send_frame();
    int moved_up = s.last.number;
    s.extra16 = false;
    EXPECT_TRUE(s.wait_output("prediction miss on " + std::to_string(moved_up) + ": 40\n")) << client_log(s);
    EXPECT_EQ(s.probe("$cl_ups"), "130") << client_log(s);
    EXPECT_EQ(s.probe("$cl_health"), "55") << client_log(s);

    // Sideways by 3 units: the horizontal pair alone.
    s.shown.ps.pmove.origin[1] -= 3 * EIGHTHS;
    s.send_frame();
    EXPECT_TRUE(s.wait_output("prediction miss on " + std::to_string(s.last.number) + ": -24\n")) << client_log(s);

    // Back on the floor, walking forward (+x) with an entity far ahead.
    s.shown = standing_player();
    s.shown.number = s.last.number;
    entity_state box{};
    box.number = 5;
    box.modelindex = 1;
    box.origin[0] = 200;
    box.origin[2] = STANDING_HEIGHT / 8.0f;
    box.solid = PLAYER_SIZED_BOX;
    s.shown.entities = {box};
    s.client->send("+forward");
    s.pump(400);
    // The predicted speed, sampled a few times. It depends on how many
    // commands the server has not acknowledged yet; with every frame a
    // packet frame (cl_async 0) at least one whole command is replayed.
    auto speeds = [&] {
        std::vector<int> seen;
        for (int i = 0; i < 3; i++) seen.push_back(s.probe_number("$cl_ups"));
        return seen;
    };
    // A walking start reaches 30 units a second within one command; a walk
    // against the box keeps at most the few units a second left over from
    // sliding along it.
    auto walking = [](const std::vector<int>& seen) {
        for (int v : seen)
            if (v < 20) return false;
        return true;
    };
    auto stopped = [](const std::vector<int>& seen) {
        for (int v : seen)
            if (v > 5) return false;
        return true;
    };
    std::vector<int> seen = speeds();
    EXPECT_TRUE(walking(seen)) << testing::PrintToString(seen) << client_log(s);

    // The entity moves to an eighth of a unit in front of the player: the
    // predicted walk runs into it and stops.
    s.shown.entities[0].origin[0] = 32.125f;
    s.pump(400);
    seen = speeds();
    EXPECT_TRUE(stopped(seen)) << testing::PrintToString(seen) << client_log(s);

    // And away behind the player: the way is free again.
    s.shown.entities[0].origin[0] = -200;
    s.pump(400);
    seen = speeds();
    EXPECT_TRUE(walking(seen)) << testing::PrintToString(seen) << client_log(s);
    EXPECT_FALSE(s.saw("ERROR")) << client_log(s);
}

}  // namespace
