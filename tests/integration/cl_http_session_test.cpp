// HTTP downloads end to end: the real headless tarnex2 connects to the
// scripted game server over UDP on 127.0.0.1, whose connect reply names a
// real HTTP server on 127.0.0.1 (tests/support/loopback_http.h). The level
// is on a map the client lacks, with textures it lacks, and the game
// directory's file list names a pack: all of it must come over HTTP (the
// HTTP server sees the requests, the game server sees no file request), the
// pack must be mounted, and the client must enter the level. With the HTTP
// server gone half-way, the client must fetch the rest over the game
// connection and still enter.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/archive_writer.h"
#include "tests/support/headless_client.h"
#include "tests/support/loopback_http.h"
#include "tests/support/process.h"
#include "tests/support/script_client.h"
#include "tests/support/script_server.h"
#include "world/bsp_file.h"
#include "world/world.h"

namespace {

constexpr int SPAWN_COUNT = 11;
constexpr int STAT_HEALTH = 1;
constexpr const char* MAP_NAME = "maps/httpbox.bsp";

uint32_t le32(const std::string& s, size_t at) {
    uint32_t v;
    memcpy(&v, s.data() + at, 4);
    return v;
}

std::string pack_member(const std::string& pack, const std::string& name) {
    if (pack.size() < 12 || pack.compare(0, 4, "PACK") != 0) return "";
    uint32_t dir = le32(pack, 4), length = le32(pack, 8);
    for (uint32_t at = dir; at + 64 <= dir + length && at + 64 <= pack.size(); at += 64) {
        std::string entry(pack.data() + at, strnlen(pack.data() + at, 56));
        if (entry == name) return pack.substr(le32(pack, at + 56), le32(pack, at + 60));
    }
    return "";
}

// The sample data's room map with its textures renamed to "ht/<name>", so
// the client's own data holds none of them; the renamed textures' files
// (the sample's own bytes) by name.
struct http_level {
    std::string map;
    std::vector<std::pair<std::string, std::string>> textures;  // "textures/ht/x.wal", bytes
};

const http_level& level() {
    static const http_level made = [] {
        http_level l;
        const std::string pak0 = read_bytes(std::string(T2_BUILD_DIR) + "/basekv/pak0.pak");
        l.map = pack_member(pak0, "maps/box1.bsp");
        const size_t lump = 8 + LUMP_TEXINFO * 8;
        const uint32_t offset = le32(l.map, lump), length = le32(l.map, lump + 4);
        std::vector<std::string> seen;
        for (uint32_t at = offset; at + sizeof(bsp_texinfo) <= offset + length; at += sizeof(bsp_texinfo)) {
            char* name = l.map.data() + at + offsetof(bsp_texinfo, texture);
            const std::string old(name, strnlen(name, 32));
            const std::string base = old.substr(old.rfind('/') + 1);
            const std::string renamed = "ht/" + base;
            memset(name, 0, 32);
            memcpy(name, renamed.data(), std::min<size_t>(renamed.size(), 31));
            if (std::find(seen.begin(), seen.end(), renamed) != seen.end()) continue;
            seen.push_back(renamed);
            l.textures.push_back({"textures/" + renamed + ".wal", pack_member(pak0, "textures/" + old + ".wal")});
        }
        return l;
    }();
    return made;
}

std::vector<uint8_t> join(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const std::vector<uint8_t>& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

struct http_session {
    temp_dir tree;
    script_server server;
    loopback_http web;
    std::unique_ptr<headless_client> client;
    scripted_snapshot last;
    bool frames = false;
    uint64_t next_frame_ms = 0;

    http_session() {
        install_game_data(tree, sample_module());
        server.answer_downloads = true;
        server.protocol_offer = "";  // protocol 34
        server.connect_options = " dlserver=" + web.base_url();
        client = std::make_unique<headless_client>(std::vector<std::string>{
            "+set", "basedir", tree.path, "+set", "net_port", "0", "+set", "cl_http_timeout", "3", "+connect",
            "127.0.0.1:" + std::to_string(server.port())});
    }
    ~http_session() {
        client->send("quit");
        EXPECT_EQ(client->wait_exit(5000), 0) << client->output();
    }

    void pump(int ms, const std::function<bool()>& until = nullptr) {
        server.run(ms, [&] {
            if (frames && script_now_ms() >= next_frame_ms) {
                scripted_snapshot s;
                s.number = last.number ? last.number + 1 : 100;
                s.ps.pmove.pm_type = PM_NORMAL;
                s.ps.pmove.origin[2] = 24 * 8 + 1;
                s.ps.pmove.pm_flags = PMF_ON_GROUND;
                s.ps.pmove.gravity = 800;
                s.ps.fov = 90;
                s.ps.stats[STAT_HEALTH] = 64;
                server.transmit(script_server::frame(server.protocol, s, last.number ? &last : nullptr));
                last = s;
                next_frame_ms = script_now_ms() + 50;
            }
            return until && until();
        });
    }
    bool sent(const std::string& prefix) const {
        for (const std::string& c : server.stringcmds)
            if (c.rfind(prefix, 0) == 0) return true;
        return false;
    }
    bool wait_sent(const std::string& prefix, int ms) {
        pump(ms, [&] { return sent(prefix); });
        return sent(prefix);
    }
    bool saw(const std::string& text) const { return client->output().find(text) != std::string::npos; }
    bool wait_output(const std::string& text, int ms = 8000) {
        pump(ms, [&] { return saw(text); });
        return saw(text);
    }

    // Connects, sends the level, and waits until the client is in the game.
    bool enter() {
        if (!server.accept(10000) || !wait_sent("new", 8000)) return false;
        const std::string checksum = std::to_string(MD4_BlockChecksum(level().map.data(), level().map.size()));
        server.reliable(join({script_server::serverdata(server.protocol, SPAWN_COUNT, "basekv", 0, "Web level"),
                              script_server::configstring(CS_MODELS + 1, MAP_NAME),
                              script_server::configstring(CS_MAPCHECKSUM, checksum),
                              script_server::stufftext("precache " + std::to_string(SPAWN_COUNT) + "\n")}));
        server.transmit();
        if (!wait_sent("begin ", 20000)) return false;
        frames = true;
        for (int attempt = 0; attempt < 20; attempt++) {
            pump(200);
            client->send("echo health [ $cl_health ]");
            if (wait_output("health [ 64 ]", 300)) return true;
        }
        return false;
    }
    // The file requests the game server received.
    std::vector<std::string> game_downloads() const {
        std::vector<std::string> out;
        for (const std::string& c : server.stringcmds)
            if (c.rfind("download \"", 0) == 0) out.push_back(c);
        return out;
    }
};

TEST(ClHttpSession, TheLevelAndAListedPackComeOverHttp) {
    http_session s;
    const std::string pack = pack_image({{"pics/fromweb.pcx", "a picture from the web"}});
    s.web.file("/basekv/maps/httpbox.bsp", level().map);
    for (const auto& [name, bytes] : level().textures) s.web.file("/basekv/" + name, bytes);
    s.web.file("/basekv.filelist", "pak7.pak\n");
    s.web.file("/basekv/pak7.pak", pack);
    ASSERT_FALSE(level().textures.empty());

    ASSERT_TRUE(s.enter()) << s.client->output();
    const std::vector<std::string> targets = s.web.targets();
    auto requested = [&](const std::string& t) { return std::find(targets.begin(), targets.end(), t) != targets.end(); };
    EXPECT_TRUE(requested("/basekv/maps/httpbox.bsp")) << testing::PrintToString(targets);
    EXPECT_TRUE(requested("/basekv.filelist"));
    EXPECT_TRUE(requested("/basekv/pak7.pak"));
    for (const auto& [name, bytes] : level().textures) EXPECT_TRUE(requested("/basekv/" + name)) << name;
    EXPECT_EQ(s.game_downloads(), std::vector<std::string>{}) << s.client->output();
    EXPECT_TRUE(s.sent("download http"));
    EXPECT_FALSE(s.saw("Server does not have this file.")) << s.client->output();
    EXPECT_EQ(s.tree.read("basekv/maps/httpbox.bsp"), level().map);
    EXPECT_EQ(s.tree.read("basekv/pak7.pak"), pack);
    // The filesystem was restarted with the pack in it.
    s.client->send("whereis pics/fromweb.pcx");
    EXPECT_TRUE(s.wait_output("pics/fromweb.pcx is found in pakfile")) << s.client->output();
}

TEST(ClHttpSession, WithTheHttpServerGoneHalfWayTheGameConnectionBringsTheRest) {
    http_session s;
    s.web.file("/basekv/maps/httpbox.bsp", level().map);
    s.server.files[MAP_NAME] = level().map;
    for (const auto& [name, bytes] : level().textures) {
        s.web.file("/basekv/" + name, bytes);
        s.server.files[name] = bytes;
    }
    // The map and the two lists, then nothing.
    s.web.stop_after(3);

    ASSERT_TRUE(s.enter()) << s.client->output();
    EXPECT_TRUE(s.saw("Fatal HTTP error")) << s.client->output();
    EXPECT_FALSE(s.game_downloads().empty()) << s.client->output();
    EXPECT_EQ(s.tree.read("basekv/maps/httpbox.bsp"), level().map);
    for (const auto& [name, bytes] : level().textures) EXPECT_EQ(s.tree.read("basekv/" + name), bytes) << name;
    EXPECT_TRUE(s.tree.exists("basekv/maps") && !s.tree.exists("basekv/maps/httpbox.bsp.tmp"));
}

}  // namespace
