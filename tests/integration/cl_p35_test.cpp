// Protocol 35 end to end: the real headless tarnex2 against the scripted
// server over real UDP on 127.0.0.1. The server offers the protocols a case
// names, speaks protocol 35 with its own channel and its own writers and
// readers of the protocol-35 forms (tests/support/script_server.h), and the
// client is judged by what it sends and by what it then does: the console
// output, the macros that read its game state ($cl_health, $cl_ups) and its
// prediction, which runs the player's movement against the level and the
// solid entities of the frames it parsed.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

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

constexpr int VIEW_WEAPON_INDEX = 2;
const char* const VIEW_WEAPON = "models/weapons/v_rifle/tris.md2";

// The configstrings of a level on `map` (and a view weapon model) and the
// command that starts the client's precache walk.
std::vector<uint8_t> level_configstrings(const std::string& map, const std::string& map_bytes) {
    return join({script_server::configstring(CS_MODELS + 1, map),
                 script_server::configstring(CS_MODELS + VIEW_WEAPON_INDEX, VIEW_WEAPON),
                 script_server::configstring(CS_MAPCHECKSUM, checksum_text(map_bytes)),
                 script_server::stufftext("precache " + std::to_string(SPAWN_COUNT) + "\n")});
}

constexpr int16_t STANDING_HEIGHT = 24 * EIGHTHS + 1;

// The player standing still on the floor of the room, with 87 health.
scripted_snapshot standing_player() {
    scripted_snapshot s;
    s.ps.pmove.pm_type = PM_NORMAL;
    s.ps.pmove.origin[2] = STANDING_HEIGHT;
    s.ps.pmove.pm_flags = PMF_ON_GROUND;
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

    // `prepare` adds to the client's tree before the client starts.
    p35_session(const std::string& offer, const std::string& cl_protocol,
                const std::vector<std::string>& settings = {},
                const std::function<void(const temp_dir&)>& prepare = nullptr) {
        install_game_data(tree, sample_module());
        if (prepare) prepare(tree);
        server.protocol_offer = offer;
        server.answer_downloads = true;
        std::vector<std::string> args = {"+set", "basedir", tree.path, "+set", "net_port", "0",
                                         "+set", "cl_protocol", cl_protocol, "+set", "name", "Parlon"};
        args.insert(args.end(), settings.begin(), settings.end());
        args.insert(args.end(), {"+connect", "127.0.0.1:" + std::to_string(server.port())});
        client = std::make_unique<headless_client>(args);
    }
    // The client quits cleanly whatever the case did to it (a crash or a
    // sanitizer report ends it otherwise).
    ~p35_session() {
        client->send("quit");
        EXPECT_EQ(client->wait_exit(5000), 0) << client->output();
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
        std::vector<uint8_t> frame = script_server::frame(protocol, shown, first ? nullptr : &last, 0, extra16);
        server.transmit(compress_frames ? script_server::zpacket(frame) : frame);
        last = shown;
        next_frame_ms = script_now_ms() + FRAME_INTERVAL_MS;
    }
    bool extra16 = false;          // frames carry the two bytes PS_EXTRA16 announces
    bool compress_frames = false;  // frames travel inside compressed packets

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

    // Server data and the level's game state in one reliable message, sent
    // once the client asked for it, then the frames once the client begins;
    // true once the client is in the game (its health macro answers only
    // then).
    bool enter_with(const std::vector<uint8_t>& game_state, int begin_timeout_ms = 8000) {
        // As a server does: the game state answers the client's "new" (the
        // server data starts a new game state, which drops what the client
        // had queued for the connection).
        if (!wait_stringcmd("new", 8000, true)) return false;
        server.reliable(game_state);
        server.transmit();
        if (!wait_stringcmd("begin ", begin_timeout_ms, true)) return false;
        shown = standing_player();
        sending_frames = true;
        pump(300);
        return probe("$cl_health") == "87";
    }
    // The server data of `minor` and a level on the room map.
    bool enter(int minor, int no_landing_pause = 0) {
        server.data_minor = minor;
        return enter_with(join({script_server::serverdata(protocol, SPAWN_COUNT, "basekv", 0, "Parlon level",
                                                          minor, 0, no_landing_pause),
                                level_configstrings("maps/box1.bsp", box_map())}));
    }
    // Only the server data: the client waits in the loading state.
    bool load(int minor) {
        if (!wait_stringcmd("new", 8000, true)) return false;
        server.reliable(script_server::serverdata(protocol, SPAWN_COUNT, "basekv", 0, "Parlon level", minor));
        server.transmit();
        return wait_output("Parlon level");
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
        ASSERT_GE(w.size(), 5u) << s.server.connect_line;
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
        if (c.warning[0]) {
            EXPECT_TRUE(s.saw(c.warning)) << client_log(s);
        }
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
        // What follows the server data is not read.
        s.server.reliable(join({script_server::serverdata(35, SPAWN_COUNT, "basekv", 0, "Parlon level", c.minor,
                                                          c.enhanced),
                                script_server::print(2, "never read\n")}));
        s.server.transmit();
        ASSERT_TRUE(s.wait_output(c.message)) << client_log(s);
        // The protocol-35 connection ends ...
        EXPECT_TRUE(s.wait_stringcmd("disconnect")) << client_log(s);
        EXPECT_FALSE(s.saw("Parlon level")) << client_log(s);
        EXPECT_FALSE(s.saw("never read")) << client_log(s);
        // ... and the client connects again at once, with protocol 34, though
        // the server still offers 35.
        s.pump(8000, [&] { return s.server.connect_line.rfind("connect 34 ", 0) == 0; });
        ASSERT_EQ(s.server.connect_line.rfind("connect 34 ", 0), 0u) << s.server.connect_line << client_log(s);
        s.protocol = s.server.protocol;
        ASSERT_EQ(s.protocol, 34);
        ASSERT_TRUE(s.enter(0)) << client_log(s);
        EXPECT_TRUE(s.saw("Parlon level")) << client_log(s);

        // The choice holds for this server: told to reconnect (as on a
        // restart), the client connects with 34 again.
        auto connects = [&] {
            int n = 0;
            for (const std::string& text : s.server.oob_received) n += text.rfind("connect ", 0) == 0;
            return n;
        };
        int before = connects();
        s.sending_frames = false;
        s.server.reliable({svc_reconnect});
        s.server.transmit();
        s.pump(8000, [&] { return connects() > before; });
        ASSERT_GT(connects(), before) << client_log(s);
        EXPECT_EQ(s.server.connect_line.rfind("connect 34 ", 0), 0u) << s.server.connect_line;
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
    // Every other field of the player state once, ahead of the stats: the
    // protocol-35 order and widths (the weapon frame alone, its offset and
    // angles in extra flags) must hold for the fields behind them to read.
    player_state& ps = s.shown.ps;
    ps.pmove.pm_time = 9;
    ps.pmove.delta_angles[1] = 1000;
    ps.viewoffset[2] = 22;
    ps.viewangles[0] = 10, ps.viewangles[1] = 20, ps.viewangles[2] = 5;
    ps.kick_angles[0] = 1.5f;
    ps.gunindex = VIEW_WEAPON_INDEX;
    ps.gunframe = 3;
    ps.gunoffset[0] = 1, ps.gunoffset[2] = -2;
    ps.gunangles[1] = 4;
    ps.blend[0] = 0.5f, ps.blend[3] = 0.25f;
    ps.fov = 100;
    ps.rdflags = 1;
    ps.stats[STAT_HEALTH] = 86;
    s.pump(300);
    EXPECT_EQ(s.probe("$cl_ups"), "50") << client_log(s);
    EXPECT_EQ(s.probe("$cl_weaponmodel"), VIEW_WEAPON) << client_log(s);
    EXPECT_EQ(s.probe("$cl_health"), "86") << client_log(s);

    // Up by 5 units and a vertical speed, each alone in its extra flag; the
    // health in the stats (an extra flag that travels in the command byte);
    // two bytes the reader skips in front of them; all in a compressed
    // packet.
    s.extra16 = true;
    s.compress_frames = true;
    s.shown.ps.pmove.origin[2] += 5 * EIGHTHS;
    s.shown.ps.pmove.velocity[2] = 120 * EIGHTHS;
    s.shown.ps.stats[STAT_HEALTH] = 55;
    s.send_frame();
    int moved_up = s.last.number;
    s.extra16 = false;
    s.compress_frames = false;
    EXPECT_TRUE(s.wait_output("prediction miss on " + std::to_string(moved_up) + ": 40\n")) << client_log(s);
    EXPECT_EQ(s.probe("$cl_ups"), "130") << client_log(s);
    EXPECT_EQ(s.probe("$cl_health"), "55") << client_log(s);

    // Sideways by 3 units: the horizontal pair alone.
    s.shown.ps.pmove.origin[1] -= 3 * EIGHTHS;
    s.send_frame();
    EXPECT_TRUE(s.wait_output("prediction miss on " + std::to_string(s.last.number) + ": -24\n")) << client_log(s);

    // Back on the floor, walking forward (+x) with an entity far ahead.
    s.shown = standing_player();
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

// The moves acknowledge the newest whole frame; a frame whose delta base the
// client never got (the frame word's offset names it) stays incomplete, and
// the moves ask for a full frame until one comes.
TEST(Protocol35, MovesAcknowledgeWholeFramesOnly) {
    p35_session s("34,35", "35");
    ASSERT_TRUE(s.connect()) << client_log(s);
    ASSERT_TRUE(s.enter(1904)) << client_log(s);
    s.sending_frames = false;
    s.pump(200);
    EXPECT_EQ(s.server.move_frame, s.last.number);

    scripted_snapshot never_sent = s.last;
    never_sent.number = s.last.number + 1;
    scripted_snapshot orphan = s.shown;
    orphan.number = s.last.number + 2;
    s.server.transmit(script_server::frame(35, orphan, &never_sent));
    s.pump(300);
    EXPECT_EQ(s.server.move_frame, -1);

    // A full frame makes the game whole again.
    s.shown.ps.stats[STAT_HEALTH] = 64;
    s.shown.number = s.last.number + 3;
    s.server.transmit(script_server::frame(35, s.shown, nullptr));
    s.last = s.shown;
    s.pump(300);
    EXPECT_EQ(s.server.move_frame, s.shown.number);
    EXPECT_EQ(s.probe("$cl_health"), "64");
}

// ---------------------------------------------------------------------------
// Compressed packets and downloads

// A text of `length` characters that deflate shrinks but that is no
// repetition of one byte.
std::string long_text(size_t length) {
    std::string text;
    for (int i = 0; text.size() < length; i++) text += "line " + std::to_string(i) + " of the long text; ";
    text.resize(length);
    return text;
}

struct download_case {
    const char* what;
    size_t held;  // bytes of the map a cut-off earlier transfer left in its .tmp
};

// The level arrives in a compressed packet (with a text larger than a
// protocol-34 packet) and names a map the client lacks: the map comes in
// compressed blocks (the rest of it, when an earlier transfer left a part),
// lands in the game directory byte for byte, and loads.
TEST(Protocol35, CompressedGameStateAndDownloadArriveWhole) {
    const std::string map = box_map();
    ASSERT_GT(map.size(), 10000u);
    const download_case cases[] = {{"a fresh transfer", 0}, {"a transfer resumed", 3000}};
    for (const download_case& c : cases) {
        SCOPED_TRACE(c.what);
        p35_session s("34,35", "35", {}, [&](const temp_dir& tree) {
            if (c.held) tree.write("basekv/maps/p35dl.bsp.tmp", map.substr(0, c.held));
        });
        ASSERT_TRUE(s.connect()) << client_log(s);
        s.server.files["maps/p35dl.bsp"] = map;
        const std::string text = long_text(2000);
        std::vector<uint8_t> inner =
            join({script_server::print(2, text + "\n"), level_configstrings("maps/p35dl.bsp", map)});
        std::vector<uint8_t> packed = script_server::zpacket(inner);
        ASSERT_LT(packed.size(), inner.size() / 2);
        s.server.data_minor = 1904;
        ASSERT_TRUE(s.enter_with(
            join({script_server::serverdata(35, SPAWN_COUNT, "basekv", 0, "Parlon level", 1904), packed}), 20000))
            << client_log(s);

        EXPECT_TRUE(s.saw(text + "\n")) << client_log(s);
        EXPECT_TRUE(s.wait_stringcmd("download \"maps/p35dl.bsp\" " + std::to_string(c.held) + " udp-zlib"))
            << client_log(s);
        int nextdl = 0;
        for (const std::string& cmd : s.server.stringcmds) nextdl += cmd == "nextdl";
        EXPECT_EQ(nextdl, static_cast<int>((map.size() - c.held + 1023) / 1024) - 1);
        EXPECT_EQ(s.tree.read("basekv/maps/p35dl.bsp"), map);
        EXPECT_FALSE(s.tree.exists("basekv/maps/p35dl.bsp.tmp"));
        EXPECT_EQ(s.probe("$mapname"), "p35dl") << client_log(s);
    }
}

struct bad_data_case {
    const char* what;
    bool after_download_request;  // the client asked for maps/lie.bsp first
    std::vector<uint8_t> message;
    std::string error;
};

TEST(Protocol35, LyingOrNestedCompressedDataIsADropError) {
    const std::vector<uint8_t> hello = script_server::print(2, "hello from inside\n");
    const int size = static_cast<int>(hello.size());
    const std::vector<uint8_t> packed = script_server::zpacket(hello);
    const int packed_size = packed[1] | packed[2] << 8;
    // A stated length two bytes past the stream's end, the two bytes there.
    std::vector<uint8_t> overlong = script_server::zpacket(hello, packed_size + 2);
    overlong.insert(overlong.end(), {svc_nop, svc_nop});
    const bad_data_case cases[] = {
        {"a packet that claims more than it holds", false, script_server::zpacket(hello, -1, size + 5),
         "CL_ParseZPacket: uncompressed_len " + std::to_string(size + 5) + ", but the stream holds " +
             std::to_string(size)},
        {"a packet that claims less than it holds", false, script_server::zpacket(hello, -1, size - 1),
         "CL_ParseZPacket: uncompressed_len " + std::to_string(size - 1) + ", but the stream holds " +
             std::to_string(size)},
        {"a packet whose stream ends before its stated length", false, overlong,
         "CL_ParseZPacket: compressed_len " + std::to_string(packed_size + 2) + ", but the stream ends after " +
             std::to_string(packed_size)},
        {"a packet inside a packet", false, script_server::zpacket(packed),
         "CL_ParseZPacket: compressed packet inside another"},
        {"a block that inflates to more than it says", true, script_server::download_block(true, long_text(800), 50, 10),
         "CL_ParseDownload: a block said to inflate to 10 bytes gave 800"},
    };
    for (const bad_data_case& c : cases) {
        SCOPED_TRACE(c.what);
        p35_session s("34,35", "35");
        ASSERT_TRUE(s.connect()) << client_log(s);
        ASSERT_TRUE(s.load(1904)) << client_log(s);
        if (c.after_download_request) {
            s.server.answer_downloads = false;
            s.client->send("download maps/lie.bsp");
            ASSERT_TRUE(s.wait_stringcmd("download \"maps/lie.bsp\" 0 udp-zlib")) << client_log(s);
        }
        s.server.reliable(c.message);
        s.server.transmit();
        EXPECT_TRUE(s.wait_output("ERROR: " + c.error + "\n")) << client_log(s);
        EXPECT_FALSE(s.saw("hello from inside")) << client_log(s);
        // Nothing of the block reached the disk.
        EXPECT_EQ(s.tree.read("basekv/maps/lie.bsp.tmp"), "");
        EXPECT_FALSE(s.tree.exists("basekv/maps/lie.bsp"));
        // Back at the console, and still answering it.
        s.client->send("echo still here");
        EXPECT_TRUE(s.wait_output("still here")) << client_log(s);
        EXPECT_TRUE(s.client->running());
    }
}

// ---------------------------------------------------------------------------
// Settings

// The server's settings are read and dropped: the commands behind them
// parse, and nothing ends. The client's own setting (the view weapon) goes
// to the server at the end of the precache walk and whenever cl_gun
// changes, under protocol 35 only.
TEST(Protocol35, SettingsTravelBothWays) {
    p35_session s("34,35", "35");
    ASSERT_TRUE(s.connect()) << client_log(s);
    ASSERT_TRUE(s.enter(1904)) << client_log(s);
    s.server.reliable(join({script_server::setting(0, 1), script_server::setting(-7, 123456789),
                            script_server::print(2, "after the settings\n")}));
    s.server.transmit();
    EXPECT_TRUE(s.wait_output("after the settings\n")) << client_log(s);
    EXPECT_EQ(s.probe("$cl_health"), "87") << client_log(s);  // still in the game

    // Sent before "begin": the weapon is shown.
    ASSERT_FALSE(s.server.settings.empty());
    EXPECT_EQ(s.server.settings[0], std::make_pair(0, 0));
    s.client->send("set cl_gun 0");
    s.pump(300, [&] { return s.server.settings.size() >= 2; });
    s.client->send("set cl_gun 1");
    s.pump(300, [&] { return s.server.settings.size() >= 3; });
    EXPECT_EQ(s.server.settings, (std::vector<std::pair<int, int>>{{0, 0}, {0, 1}, {0, 0}}));

    // A setting cut off by the end of the message.
    std::vector<uint8_t> cut = script_server::setting(1, 2);
    cut.resize(cut.size() - 2);
    s.server.reliable(cut);
    s.server.transmit();
    EXPECT_TRUE(s.wait_output("ERROR: svc_setting: read past end of message")) << client_log(s);
}

TEST(Protocol35, NoSettingGoesToAProtocol34Server) {
    p35_session s("", "35");
    ASSERT_TRUE(s.connect()) << client_log(s);
    ASSERT_EQ(s.protocol, 34);
    ASSERT_TRUE(s.enter(0)) << client_log(s);
    s.client->send("set cl_gun 0");
    s.client->send("cmd say after the change");
    EXPECT_TRUE(s.wait_stringcmd("say after the change")) << client_log(s);
    EXPECT_TRUE(s.server.settings.empty());
    // The server read every packet to its end: no opcode it does not know.
    EXPECT_EQ(s.server.unknown_commands, 0);
}

// ---------------------------------------------------------------------------
// The client's moves

struct move_case {
    const char* offer;
    int minor;
    bool extended;  // the commands whose buttons change come in the extended form
};

// Keys pressed as one console line, so that one command carries every
// change at once: forward and left at full speed, the attack button, an
// impulse and a pitch the server's view angles give (centerview); then
// everything released. The extended form carries the moves and the pitch of
// that command in single bytes; a client that wrote the other form, or a
// wrong byte, decodes to other numbers.
TEST(Protocol35, MovesArriveInTheFormOfTheConnection) {
    const move_case cases[] = {
        {"34,35", 1904, true},
        {"34,35", 1903, false},
        {"", 0, false},  // protocol 34
    };
    for (const move_case& c : cases) {
        SCOPED_TRACE(std::string("offer '") + c.offer + "', minor " + std::to_string(c.minor));
        p35_session s(c.offer, "35", {"+set", "cl_async", "0"});
        ASSERT_TRUE(s.connect()) << client_log(s);
        ASSERT_TRUE(s.enter(c.minor)) << client_log(s);
        // The server's view turned by 10 x 64 units of pitch: centerview
        // answers with a pitch of 640 units.
        s.shown.ps.pmove.delta_angles[0] = -640;
        s.pump(300);

        size_t before = s.server.commands.size();
        s.client->send("centerview; +forward; +moveleft; +attack; impulse 7");
        s.pump(400);
        s.client->send("-attack; -moveleft; -forward");
        s.pump(400);
        EXPECT_EQ(s.server.bad_moves, 0);
        EXPECT_EQ(s.server.unknown_commands, 0);

        // The first command with the attack button, and the one before it:
        // everything of the press changed in that one command.
        size_t pressed = before;
        while (pressed < s.server.commands.size() && !(s.server.commands[pressed].buttons & 1)) pressed++;
        ASSERT_LT(pressed, s.server.commands.size()) << client_log(s);
        ASSERT_GT(pressed, 0u);
        const usercmd& previous = s.server.commands[pressed - 1];
        EXPECT_EQ(previous.forwardmove, 0);
        EXPECT_EQ(previous.sidemove, 0);
        EXPECT_EQ(previous.angles[0], 0);
        const usercmd& cmd = s.server.commands[pressed];
        EXPECT_EQ(cmd.buttons, 1);
        EXPECT_EQ(cmd.impulse, 7);
        EXPECT_EQ(cmd.forwardmove, 300);
        EXPECT_EQ(cmd.sidemove, -300);
        EXPECT_EQ(cmd.upmove, 0);
        EXPECT_EQ(cmd.angles[0], 640);
        EXPECT_GT(cmd.msec, 0);
        EXPECT_LE(cmd.msec, 250);
        EXPECT_EQ(cmd.lightlevel, 0);

        const usercmd& last = s.server.commands.back();
        EXPECT_EQ(last.buttons, 0);
        EXPECT_EQ(last.impulse, 0);
        EXPECT_EQ(last.forwardmove, 0);
        EXPECT_EQ(last.sidemove, 0);
        EXPECT_EQ(last.angles[0], 640);
        if (c.extended)
            EXPECT_GT(s.server.extended_commands, 0);
        else
            EXPECT_EQ(s.server.extended_commands, 0);
    }
}

}  // namespace
