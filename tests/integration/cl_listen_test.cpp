// A listen server sends its own client over the loopback queues the same
// messages it sends a client over UDP. The real headless tarnex2 runs a
// level with its own client, a second headless tarnex2 joins it over UDP,
// and both print every record they receive with its bytes (cl_shownet 4).
// The two streams are compared byte for byte: the server data (but for the
// player number), every configstring, every baseline, the handshake's
// stuffed commands, and each frame both received coded against the same
// frame (but for the player's own state).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/headless_client.h"
#include "tests/support/process.h"
#include "tests/support/script_client.h"

namespace {

// One record of a server message as the client's trace showed it.
struct traced_record {
    int message = 0;  // which message of the stream (from 0)
    std::string name;  // "svc_frame", ...
    std::vector<uint8_t> bytes;
    // Records read inside this one (a frame's player state and entities),
    // by name: their offset from this record's first byte.
    std::map<std::string, int> parts;
};

// The records of the trace in `output`: lines "<offset>:<name>" name a record
// (or one inside a frame), lines "<offset>= xx xx ..." give the bytes of the
// record that began at that offset, and a line ending in dashes starts a
// message.
std::vector<traced_record> read_trace(const std::string& output) {
    std::vector<traced_record> records;
    std::map<int, std::string> names;        // this message's record names by offset
    std::vector<std::pair<int, std::vector<uint8_t>>> bytes;  // in the order they came
    int message = -1;
    auto finish_message = [&]() {
        for (auto& [start, data] : bytes) {
            traced_record r;
            r.message = message;
            r.name = names.count(start) ? names[start] : "?";
            for (const auto& [at, name] : names)
                if (at > start && at < start + static_cast<int>(data.size())) r.parts[name] = at - start;
            r.bytes = data;
            records.push_back(r);
        }
        names.clear();
        bytes.clear();
    };
    size_t at = 0;
    while (at < output.size()) {
        size_t end = output.find('\n', at);
        if (end == std::string::npos) end = output.size();
        std::string line = output.substr(at, end - at);
        at = end + 1;
        // The console drops carriage returns, so a message's first line can
        // follow the loading progress on one line.
        const std::string dashes = "------------------";
        if (line.size() >= dashes.size() && line.compare(line.size() - dashes.size(), dashes.size(), dashes) == 0) {
            finish_message();
            message++;
            continue;
        }
        const char* p = line.c_str();
        while (*p == ' ') p++;
        char* after = nullptr;
        long offset = strtol(p, &after, 10);
        if (after == p) continue;
        if (*after == ':' && strncmp(after + 1, "svc_", 4) == 0) {
            names[static_cast<int>(offset)] = after + 1;
        } else if (*after == '=') {
            if (bytes.empty() || bytes.back().first != offset) bytes.push_back({static_cast<int>(offset), {}});
            for (const char* h = after + 1; *h == ' ' && h[1] && h[2]; h += 3)
                bytes.back().second.push_back(static_cast<uint8_t>(strtol(std::string(h + 1, 2).c_str(), nullptr, 16)));
        }
    }
    finish_message();
    return records;
}

int32_t read_long(const std::vector<uint8_t>& b, size_t at) {
    if (at + 4 > b.size()) return 0;
    return static_cast<int32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24);
}

std::string hex(const std::vector<uint8_t>& b) {
    std::string text;
    char two[4];
    for (uint8_t c : b) {
        snprintf(two, sizeof two, "%02x ", c);
        text += two;
    }
    return text;
}

// What one client received, sorted out from its trace.
struct stream {
    std::vector<traced_record> serverdata;
    std::map<int, std::vector<uint8_t>> configstrings;  // the last record for each index
    std::vector<std::vector<uint8_t>> baselines;
    std::vector<std::vector<uint8_t>> handshake_stufftexts;  // before the first frame
    // Frames by server frame number (the last one when it came twice).
    std::map<int32_t, traced_record> frames;
};

stream sort_out(const std::vector<traced_record>& records) {
    stream s;
    for (const traced_record& r : records) {
        if (r.name == "svc_serverdata") s.serverdata.push_back(r);
        if (r.name == "svc_configstring" && r.bytes.size() >= 3) s.configstrings[r.bytes[1] | r.bytes[2] << 8] = r.bytes;
        if (r.name == "svc_spawnbaseline") s.baselines.push_back(r.bytes);
        if (r.name == "svc_stufftext" && s.frames.empty()) s.handshake_stufftexts.push_back(r.bytes);
        if (r.name == "svc_frame") s.frames[read_long(r.bytes, 1)] = r;
    }
    return s;
}

// The server data without its player number (protocol 34: the command,
// protocol, spawn count, demo flag, game directory, then the number).
std::vector<uint8_t> serverdata_without_player(const std::vector<uint8_t>& b, int* player) {
    size_t at = 10;
    while (at < b.size() && b[at]) at++;
    at++;  // the game directory's terminator
    std::vector<uint8_t> rest = b;
    *player = -1;
    if (at + 2 > b.size()) return rest;
    *player = b[at] | b[at + 1] << 8;
    rest.erase(rest.begin() + static_cast<long>(at), rest.begin() + static_cast<long>(at) + 2);
    return rest;
}

// A frame's bytes without the player's own state (the svc_playerinfo part).
std::vector<uint8_t> frame_without_player(const traced_record& r) {
    auto from = r.parts.find("svc_playerinfo"), to = r.parts.find("svc_packetentities");
    if (from == r.parts.end() || to == r.parts.end() || from->second > to->second) return r.bytes;
    std::vector<uint8_t> rest(r.bytes.begin(), r.bytes.begin() + from->second);
    rest.insert(rest.end(), r.bytes.begin() + to->second, r.bytes.end());
    return rest;
}

struct listen_case {
    const char* map;
    const char* walk_away;  // the host's key that takes it off the spawn point
    bool has_baselines;
};

class ListenServer : public testing::TestWithParam<listen_case> {};

void PrintTo(const listen_case& c, std::ostream* out) { *out << c.map; }

TEST_P(ListenServer, SendsItsOwnClientTheMessagesItSendsOverUdp) {
    const listen_case& c = GetParam();
    temp_dir host_tree, guest_tree;
    install_game_data(host_tree, sample_module());
    install_game_data(guest_tree, sample_module());
    const int port = free_udp_port();
    headless_client host({"+set", "basedir", host_tree.path, "+set", "deathmatch", "1", "+set", "ip", "127.0.0.1",
                          "+set", "port", std::to_string(port), "+set", "net_port", "0", "+set", "name", "Host",
                          "+set", "cl_shownet", "4", "+map", c.map});
    ASSERT_TRUE(host.wait_for("Host entered the game", 15000)) << host.output();
    // Off the only spawn point, so the guest does not land on the host.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    host.send(c.walk_away);
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    host.send(std::string("-") + (c.walk_away + 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    headless_client guest({"+set", "basedir", guest_tree.path, "+set", "net_port", "0", "+set", "name", "Guest",
                           "+set", "cl_shownet", "4", "+connect", "127.0.0.1:" + std::to_string(port)});
    ASSERT_TRUE(guest.wait_for("Guest entered the game")) << guest.output() << "\n--- host\n" << host.output();
    ASSERT_TRUE(host.wait_for("Guest entered the game")) << host.output();
    // A second and a half of frames to both.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    guest.send("quit");
    EXPECT_EQ(guest.wait_exit(), 0) << guest.output();
    host.send("quit");
    EXPECT_EQ(host.wait_exit(), 0) << host.output();

    const stream over_loopback = sort_out(read_trace(host.output()));
    const stream over_udp = sort_out(read_trace(guest.output()));

    // One level entry each; the same but for the player number, which is
    // the slot: 0 for the host's own client, 1 for the guest.
    ASSERT_EQ(over_loopback.serverdata.size(), 1u) << host.output();
    ASSERT_EQ(over_udp.serverdata.size(), 1u) << guest.output();
    int host_player = -1, guest_player = -1;
    EXPECT_EQ(hex(serverdata_without_player(over_loopback.serverdata[0].bytes, &host_player)),
              hex(serverdata_without_player(over_udp.serverdata[0].bytes, &guest_player)));
    EXPECT_EQ(host_player, 0);
    EXPECT_EQ(guest_player, 1);

    // Every configstring, whether it came with the level entry or later.
    EXPECT_GT(over_udp.configstrings.size(), 20u);
    EXPECT_EQ(over_loopback.configstrings.size(), over_udp.configstrings.size());
    for (const auto& [index, bytes] : over_udp.configstrings) {
        auto same = over_loopback.configstrings.find(index);
        if (same == over_loopback.configstrings.end()) {
            ADD_FAILURE() << "configstring " << index << " never reached the host's client";
            continue;
        }
        EXPECT_EQ(hex(same->second), hex(bytes)) << "configstring " << index;
    }
    EXPECT_EQ(over_loopback.baselines, over_udp.baselines);
    EXPECT_EQ(!over_udp.baselines.empty(), c.has_baselines);
    EXPECT_FALSE(over_udp.handshake_stufftexts.empty());
    EXPECT_EQ(over_loopback.handshake_stufftexts, over_udp.handshake_stufftexts);

    // The frames both received coded against the same frame: the same bytes
    // but for the player's own state.
    int compared = 0, deltas = 0;
    for (const auto& [number, guest_frame] : over_udp.frames) {
        auto host_frame = over_loopback.frames.find(number);
        if (host_frame == over_loopback.frames.end()) continue;
        int32_t delta = read_long(guest_frame.bytes, 5);
        if (read_long(host_frame->second.bytes, 5) != delta) continue;
        EXPECT_EQ(hex(frame_without_player(host_frame->second)), hex(frame_without_player(guest_frame)))
            << "frame " << number << " against " << delta;
        EXPECT_EQ(host_frame->second.parts.count("svc_playerinfo"), 1u);
        compared++;
        if (delta > 0) deltas++;
    }
    printf("%s: %zu configstrings, %zu baselines, %d frames compared (%d coded against an earlier frame)\n", c.map,
           over_udp.configstrings.size(), over_udp.baselines.size(), compared, deltas);
    EXPECT_GE(compared, 5);
    EXPECT_GE(deltas, 5);
}

INSTANTIATE_TEST_SUITE_P(OnTheSampleMaps, ListenServer,
                         testing::Values(listen_case{"box1", "+forward", false}, listen_case{"doors", "+back", true}),
                         [](const testing::TestParamInfo<listen_case>& info) { return std::string(info.param.map); });

}  // namespace
