// Downloads from a hostile server, against the real headless tarnex2 over
// UDP: names a server puts in the level (configstrings, stuffed text, the
// skin table of a model file it sent) that must never be asked for, blocks
// nobody asked for, and blocks that lie about their sizes. The scripted
// server answers each download request the client sends, so what goes out is
// exactly the list of its received commands; the tree listing shows what
// came to disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "client/client.h"
#include "core/core.h"
#include "net/msg.h"
#include "tests/support/archive_writer.h"
#include "tests/support/hostile_session.h"
#include "tests/support/model_files.h"
#include "world/world.h"

namespace {

using message_writer = std::function<void(sizebuf*)>;

constexpr const char* MAP = "maps/box1.bsp";
constexpr const char* AFTER_THE_BLOCK = "printed after the block";

// The configstrings of a level on the sample map (its true checksum) with
// `more` on top, then the stuffed line that starts the precache walk.
std::vector<uint8_t> level(const std::vector<std::pair<int, std::string>>& more) {
    const std::string pak = file_bytes(std::string(T2_BUILD_DIR) + "/basekv/pak0.pak");
    const std::string map = pack_file_member(pak, MAP);
    const int32_t checksum = static_cast<int32_t>(MD4_BlockChecksum(map.data(), map.size()));
    std::vector<std::pair<int, std::string>> strings = {{CS_MODELS + 1, MAP},
                                                        {CS_MAPCHECKSUM, std::to_string(checksum)},
                                                        {CS_MAXCLIENTS, "1"}};
    strings.insert(strings.end(), more.begin(), more.end());
    return script_server::build([&](sizebuf* msg) {
        for (const auto& [index, text] : strings) {
            MSG_WriteByte(msg, svc_configstring);
            MSG_WriteShort(msg, index);
            MSG_WriteString(msg, text.c_str());
        }
        MSG_WriteByte(msg, svc_stufftext);
        MSG_WriteString(msg, "precache 7\n");
    });
}

void write_block(sizebuf* msg, int size, int percent, const std::string& data) {
    MSG_WriteByte(msg, svc_download);
    MSG_WriteShort(msg, size);
    MSG_WriteByte(msg, percent);
    SZ_Write(msg, data.data(), static_cast<int>(data.size()));
}

void write_zblock(sizebuf* msg, int inflated_length, int percent, const std::string& stream) {
    MSG_WriteByte(msg, svc_zdownload);
    MSG_WriteShort(msg, static_cast<int>(stream.size()));
    MSG_WriteByte(msg, percent);
    MSG_WriteShort(msg, inflated_length);
    SZ_Write(msg, stream.data(), static_cast<int>(stream.size()));
}

void write_marker(sizebuf* msg) {
    MSG_WriteByte(msg, svc_print);
    MSG_WriteByte(msg, 2);
    MSG_WriteString(msg, (std::string(AFTER_THE_BLOCK) + "\n").c_str());
}

// "The server does not have this file".
std::vector<uint8_t> not_here() {
    return script_server::build([](sizebuf* msg) { write_block(msg, -1, 0, ""); });
}

// Plays the precache walk of `level_bytes`, answering every download request
// with `not_here`, until the client sends "begin" (its index in the
// commands, -1 when it never came). `requested` gets the requests.
int walk_answering(hostile_session& s, const std::vector<uint8_t>& level_bytes, std::vector<std::string>* requested) {
    s.send(level_bytes);
    size_t seen = 0;
    for (int round = 0; round < 100; round++) {
        s.server.run(100, [&] { return s.server.stringcmds.size() > seen; });
        for (; seen < s.server.stringcmds.size(); seen++) {
            const std::string& cmd = s.server.stringcmds[seen];
            if (cmd.rfind("begin", 0) == 0) return static_cast<int>(seen);
            if (cmd.rfind("download", 0) == 0) {
                requested->push_back(cmd);
                s.send(not_here());
            }
        }
    }
    return -1;
}

// A valid model file (the client's renderer loads it once the level is
// prepared) whose skin table holds `skins`.
std::string md2_with_skins(const std::vector<std::string>& skins) { return model_files::md2(skins); }

// Every name here must be refused before a request goes out; the walk asks
// only for the one honest missing file of each stage and then begins.
TEST(HostileDownloads, NamesThatLeaveTheGameDirectoryOrBringCodeAreNeverRequested) {
    hostile_session s({"+set", "allow_download_players", "1"});
    ASSERT_TRUE(s.connect()) << s.client->output();
    // Stuffed text may not start a download of its own.
    s.send(script_server::stufftext("download models/../autoexec.cfg\n"));
    ASSERT_TRUE(s.pump_until_printed("Remote command \"download\" refused.")) << s.client->output();

    const char* const bad_models[] = {
        "../autoexec.cfg",         // climbs out
        "models/../autoexec.cfg",  // climbs out of models/ into a config
        "models/x/../../../evil.md2",
        "/tmp/evil.md2",       // absolute
        "\\evil\\x.md2",       // absolute the other way
        "c:/evil.md2",         // a drive
        "models/a:b.md2",      // a colon
        "models/ctl\x01.md2",  // control bytes
        "models/tab\t.md2",
        "models/del\x7f.md2",
        "models/evil.so",  // a shared library
        "models/evil.cfg",  // a config
        "models/./evil.cfg",  // a config once the path is cleaned
        "models/evil.sh",     // a script
        "models/evil",        // an executable has no extension
        "models/evil.exe",
        "gamex86_64.so",      // the game module, at the top of the game directory
        "autoexec.cfg",       // a config at the top
        "models/.hidden.md2",  // hidden
        "models/a b.md2",      // a blank
    };
    std::vector<std::pair<int, std::string>> strings;
    int index = CS_MODELS + 2;
    for (const char* name : bad_models) strings.push_back({index++, name});
    strings.push_back({index++, "models/sentinel/tris.md2"});
    strings.push_back({CS_SOUNDS + 1, "../../evil.wav"});
    strings.push_back({CS_SOUNDS + 2, "evil.sh"});
    strings.push_back({CS_SOUNDS + 3, "sentinel/s.wav"});
    strings.push_back({CS_IMAGES + 1, "../../../evil"});
    strings.push_back({CS_IMAGES + 2, "sentinel"});
    strings.push_back({CS_PLAYERSKINS, "Evil\\../../x/skin"});
    strings.push_back({CS_SKY, "../../sky"});

    std::vector<std::string> requested;
    ASSERT_GE(walk_answering(s, level(strings), &requested), 0) << s.client->output();
    const std::vector<std::string> expected = {"download \"models/sentinel/tris.md2\"",
                                               "download \"sound/sentinel/s.wav\"", "download \"pics/sentinel.pcx\""};
    EXPECT_EQ(requested, expected) << s.client->output();
    // Each refusal is said.
    EXPECT_GE(count_of(s.client->output(), "Refusing "), static_cast<int>(std::size(bad_models))) << s.client->output();
    EXPECT_EQ(s.new_paths(), std::vector<std::string>{});
    EXPECT_EQ(s.leaked_secret(), "");
    EXPECT_TRUE(s.answers()) << s.client->output();
    EXPECT_EQ(s.quit(), 0) << s.client->output();
    EXPECT_EQ(s.written_outside_game_dir(), std::vector<std::string>{});
}

// A model file is the server's too: the skin names in it go through the
// same checks as the level's own names.
TEST(HostileDownloads, SkinNamesInADownloadedModelAreCheckedLikeTheLevelsNames) {
    hostile_session s;
    ASSERT_TRUE(s.connect()) << s.client->output();
    const std::string model = md2_with_skins(
        {"../../evil.pcx", "models/evil.so", "players/../../../x.pcx", "/abs/skin.pcx", "models/dl/skin.pcx"});
    s.send(level({{CS_MODELS + 2, "models/dl/tris.md2"}}));
    int asked = s.pump_until_command("download \"models/dl/tris.md2\"");
    ASSERT_GE(asked, 0) << s.client->output();
    s.send(script_server::build(
        [&](sizebuf* msg) { write_block(msg, static_cast<int>(model.size()), 100, model); }));
    int skin = s.pump_until_command("download", asked + 1);
    ASSERT_GE(skin, 0) << s.client->output();
    EXPECT_EQ(s.server.stringcmds[skin], "download \"models/dl/skin.pcx\"") << s.client->output();
    s.send(not_here());
    EXPECT_GE(s.pump_until_command("begin", skin + 1), 0) << s.client->output();
    int requests = 0;
    for (const std::string& cmd : s.server.stringcmds) requests += cmd.rfind("download", 0) == 0;
    EXPECT_EQ(requests, 2);
    EXPECT_EQ(read_bytes(s.gamedir + "/models/dl/tris.md2"), model);
    EXPECT_EQ(s.leaked_secret(), "");
    EXPECT_EQ(s.quit(), 0) << s.client->output();
    EXPECT_EQ(s.written_outside_game_dir(), std::vector<std::string>{});
}

// Blocks when no transfer was asked for are dropped whole: no file opens,
// none is renamed, also when the server made the client send a download
// command of its own.
TEST(HostileDownloads, BlocksNobodyAskedForWriteNothing) {
    hostile_session s;
    ASSERT_TRUE(s.connect()) << s.client->output();
    s.send(script_server::stufftext("cmd download models/x/tris.md2\n"));
    ASSERT_GE(s.pump_until_command("download models/x/tris.md2"), 0) << s.client->output();
    const std::string data(200, 'u');
    s.send(script_server::build([&](sizebuf* msg) {
        write_block(msg, 200, 50, data);
        write_block(msg, 200, 100, data);
        write_zblock(msg, 200, 100, raw_deflate(data));
        write_block(msg, -1, 0, "");
        write_marker(msg);
    }));
    ASSERT_TRUE(s.pump_until_printed(AFTER_THE_BLOCK)) << s.client->output();
    EXPECT_EQ(count_of(s.client->output(), "Received download packet without request. Ignored."), 4)
        << s.client->output();
    EXPECT_EQ(s.client->output().find("ERROR: "), std::string::npos) << s.client->output();
    EXPECT_EQ(s.new_paths(), std::vector<std::string>{});
    for (const std::string& cmd : s.server.stringcmds) EXPECT_NE(cmd, "nextdl");
    EXPECT_TRUE(s.answers()) << s.client->output();
    EXPECT_EQ(s.leaked_secret(), "");
    EXPECT_EQ(s.quit(), 0) << s.client->output();
}

// A transfer the client asked for, one good block in, then the server's
// next block. Only a whole transfer ends under the file's name; every other
// end leaves the ".tmp" holding exactly the good blocks.
TEST(HostileDownloads, ABlockThatLiesNeverCompletesTheFile) {
    const std::string first(100, 'a'), second(60, 'b');
    const std::string huge_stream = raw_deflate(std::string(70000, '\0'));
    struct transfer_case {
        const char* what;
        message_writer step;
        std::string wait_for;  // in the client's output; "": for its disconnect command
        bool renamed;          // the file took its name (else the .tmp holds `kept`)
        std::string kept;
    };
    const transfer_case cases[] = {
        {"an honest last block (the file takes its name)",
         [&](sizebuf* msg) {
             write_block(msg, static_cast<int>(second.size()), 100, second);
             write_marker(msg);
         },
         AFTER_THE_BLOCK, true, ""},
        {"a block after the last one (it opens no file again)",
         [&](sizebuf* msg) {
             write_block(msg, static_cast<int>(second.size()), 100, second);
             write_block(msg, 30, 100, std::string(30, 'z'));
             write_marker(msg);
         },
         AFTER_THE_BLOCK, true, ""},
        {"a block larger than the message",
         [&](sizebuf* msg) { write_block(msg, 900, 100, second); },
         "ERROR: CL_ParseDownload: a block of 900 bytes with 60 left in the message", false, first},
        {"a compressed last block that inflates to less than it says",
         [&](sizebuf* msg) { write_zblock(msg, 500, 100, raw_deflate(second)); },
         "ERROR: CL_ParseDownload: a block said to inflate to 500 bytes gave 60", false, first},
        {"a compressed last block that inflates past its 64 KB buffer",
         [&](sizebuf* msg) { write_zblock(msg, 0xffff, 100, huge_stream); },
         "ERROR: ZLib data error! Error -5 on inflate.", false, first},
        {"a compressed last block that says it inflates to nothing",
         [&](sizebuf* msg) { write_zblock(msg, 0, 100, raw_deflate(second)); }, "ERROR: uncompressedLen == 0", false,
         first},
        {"a block that says 250 percent (only 100 ends a file)",
         [&](sizebuf* msg) {
             write_block(msg, static_cast<int>(second.size()), 250, second);
             write_marker(msg);
         },
         AFTER_THE_BLOCK, false, first + second},
        {"a size below -1 mid-way",
         [&](sizebuf* msg) { write_block(msg, -5, 100, ""); }, "Bad download data from server.", false, first},
        {"the server going away mid-way",
         [&](sizebuf* msg) { MSG_WriteByte(msg, svc_disconnect); }, "", false, first},
    };
    for (const transfer_case& c : cases) {
        SCOPED_TRACE(c.what);
        hostile_session s;
        ASSERT_TRUE(s.connect()) << s.client->output();
        s.send(level({{CS_MODELS + 2, "models/dl/tris.md2"}}));
        int asked = s.pump_until_command("download \"models/dl/tris.md2\"");
        ASSERT_GE(asked, 0) << s.client->output();
        s.send(script_server::build([&](sizebuf* msg) { write_block(msg, static_cast<int>(first.size()), 40, first); }));
        int next = s.pump_until_command("nextdl", asked + 1);
        ASSERT_GE(next, 0) << s.client->output();
        s.send(script_server::build(c.step));
        if (c.wait_for.empty()) {
            EXPECT_GE(s.pump_until_command("disconnect", next + 1), 0) << s.client->output();
        } else {
            EXPECT_TRUE(s.pump_until_printed(c.wait_for)) << s.client->output();
        }
        const std::string name = s.gamedir + "/models/dl/tris.md2";
        if (c.renamed) {
            EXPECT_EQ(read_bytes(name), first + second);
        } else {
            EXPECT_FALSE(std::filesystem::exists(name));
        }
        EXPECT_TRUE(s.answers()) << s.client->output();
        EXPECT_EQ(s.leaked_secret(), "");
        EXPECT_EQ(s.quit(), 0) << s.client->output();
        // The file is closed now: what the .tmp holds is all there is.
        EXPECT_EQ(std::filesystem::exists(name), c.renamed);
        EXPECT_EQ(std::filesystem::exists(name + ".tmp"), !c.renamed);
        if (!c.renamed) {
            EXPECT_EQ(read_bytes(name + ".tmp"), c.kept);
        }
        EXPECT_EQ(s.written_outside_game_dir(), std::vector<std::string>{});
    }
}

// The game directory a server names is taken only when it is a plain
// directory name; anything else is the base game. A download then lands in
// the base game directory, never where the name points.
TEST(HostileDownloads, AGameDirectoryThatIsAPathKeepsDownloadsInTheBaseGame) {
    const std::string model = md2_with_skins({});
    const char* const game_directories[] = {"../outside", "..", "/tmp", "basekv/../..", "a/b", "a\\b", "c:", ".hidden"};
    for (const char* game : game_directories) {
        SCOPED_TRACE(game);
        hostile_session s;
        ASSERT_TRUE(s.connect(game)) << s.client->output();
        s.send(level({{CS_MODELS + 2, "models/dl/tris.md2"}}));
        int asked = s.pump_until_command("download \"models/dl/tris.md2\"");
        ASSERT_GE(asked, 0) << s.client->output();
        s.send(script_server::build(
            [&](sizebuf* msg) { write_block(msg, static_cast<int>(model.size()), 100, model); }));
        EXPECT_GE(s.pump_until_command("begin", asked + 1), 0) << s.client->output();
        EXPECT_TRUE(s.answers()) << s.client->output();
        EXPECT_EQ(s.quit(), 0) << s.client->output();
        EXPECT_EQ(read_bytes(s.gamedir + "/models/dl/tris.md2"), model);
        EXPECT_EQ(s.written_outside_game_dir(), std::vector<std::string>{});
        EXPECT_EQ(s.leaked_secret(), "");
    }
}

}  // namespace
