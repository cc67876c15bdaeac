// Saved games: the slot files, save and load, level changes that keep the
// visited levels, and damaged slots that must change nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "tests/unit/sv_test_util.h"

namespace {

using sv_test::configstring;
using sv_test::read_text;
using sv_test::run;
using sv_test::server_dir;

constexpr int LEVEL_FILE_BYTES = 2080 * 64 + 4096;

// A server file laid out as the writer lays it out.
std::string server_file(const std::string& comment, const std::string& mapcmd,
                        const std::vector<std::pair<std::string, std::string>>& pairs) {
    // The header is 160 bytes, the comment at 0 and the map command at 32. Filling it with zeros
    // first terminates any text shorter than its field.
    std::string bytes(160, '\0');
    // The count replaced equals the length put in, so the string never changes size and later
    // offsets hold. A comment of 32 characters or more fills its field and leaves no terminator.
    bytes.replace(0, std::min<size_t>(comment.size(), 32), comment.substr(0, 32));
    bytes.replace(32, std::min<size_t>(mapcmd.size(), 128), mapcmd.substr(0, 128));
    // Each pair takes 256 bytes, the name at 0 and the value at 128. The first pair's name is
    // therefore at 160 and its value at 288, and a second pair starts at 416.
    for (const auto& [name, value] : pairs) {
        std::string pair(256, '\0');
        pair.replace(0, std::min<size_t>(name.size(), 128), name.substr(0, 128));
        pair.replace(128, std::min<size_t>(value.size(), 128), value.substr(0, 128));
        bytes += pair;
    }
    return bytes;
}

// The full path, for reading, checking and removing files. server.dir.write takes its path
// relative to the temporary tree instead, so the two forms are not interchangeable.
std::string slot_path(const server_dir& server, const std::string& slot, const std::string& file) {
    return server.dir.path + "/basekv/save/" + slot + "/" + file;
}

// The test module keeps no level state of its own; a real module writes
// "<map>.sav" beside every level file, and slots are copied by those.
void module_level_files(const server_dir& server) {
    // Both maps get a file in the working slot, whether or not the level has been visited yet.
    for (const char* map : {"base1", "base2"})
        server.dir.write(std::string("basekv/save/current/") + map + ".sav", "module level");
}

// A single-player game on base1 with a marker configstring the tests watch.
void start_single_player(const char* map = "base1") {
    // The mode is set before the map starts, since a deathmatch game refuses to save. A failed
    // ASSERT below only leaves this helper; the calling test carries on.
    Cvar_ForceSet("deathmatch", "0");
    Cvar_ForceSet("coop", "0");
    ASSERT_EQ(run(std::string("map ") + map), "");
    ASSERT_EQ(sv.state, ss_game);
    ASSERT_EQ(run("sv cs 1600 saved-marker"), "");
}

// Each case breaks one rule of the format and must get a reason back. The parser returns null for
// a file it accepts and a text for one it refuses.
TEST(SvOpsSaveFile, DamagedServerFilesAreRefusedWithAReason) {
    t2_core_init_for_tests();
    // Two pairs make this 160 + 2 * 256 = 672 bytes, and the damaged copies below are cut from it
    // or overwritten at fixed offsets.
    const std::string good = server_file("12:34  5/ 6  base1", "base1", {{"maxclients", "1"}, {"coop", "0"}});
    struct damage_case {
        const char* what;
        std::string bytes;
    };
    std::string unterminated_map = good;
    // All 128 bytes of the map command are overwritten, so no zero is left inside the field. The
    // next two loops do the same to the first pair's name and value.
    for (int i = 32; i < 160; i++) unterminated_map[i] = 'a';
    std::string unterminated_name = good;
    for (int i = 160; i < 288; i++) unterminated_name[i] = 'n';
    std::string unterminated_value = good;
    for (int i = 288; i < 416; i++) unterminated_value[i] = 'v';
    std::string control_value = good;
    control_value[288] = '\n';
    // The cuts fall just short of a boundary or inside a pair: 159 is one byte less than a header,
    // and 516 holds the first pair whole and 100 bytes of the second. The 70-character map command
    // fits its 128-byte field, so it is refused for the level string's limit and not for the
    // field's.
    const damage_case cases[] = {
        {"empty", ""},
        {"header cut", good.substr(0, 159)},
        {"pair cut", good.substr(0, 160 + 256 + 100)},
        {"map command unterminated", unterminated_map},
        {"empty map command", server_file("", "", {})},
        {"map command that ends a quoted argument", server_file("", "base1\";quit", {})},
        {"map command too long for a level string", server_file("", std::string(70, 'm'), {})},
        {"name unterminated", unterminated_name},
        {"empty name", server_file("", "base1", {{"", "1"}})},
        {"name with a semicolon", server_file("", "base1", {{"a;quit", "1"}})},
        {"value unterminated", unterminated_value},
        {"value with a control byte", control_value},
        {"too many pairs", server_file("", "base1", std::vector<std::pair<std::string, std::string>>(1025, {"x", "1"}))},
    };
    for (const damage_case& c : cases) {
        SCOPED_TRACE(c.what);
        saved_server parsed;
        EXPECT_NE(SV_ParseServerFile(reinterpret_cast<const uint8_t*>(c.bytes.data()),
                                     static_cast<int>(c.bytes.size()), &parsed),
                  nullptr);
    }

    // A 32-character comment has no terminator in the file; it reads whole.
    std::string full_comment = server_file(std::string(32, 'c'), "base2$start+base1", {{"skill", "3"}});
    saved_server parsed;
    ASSERT_EQ(SV_ParseServerFile(reinterpret_cast<const uint8_t*>(full_comment.data()),
                                 static_cast<int>(full_comment.size()), &parsed),
              nullptr);
    // Comparing as a string stops at the first zero, so equality with 32 characters also shows
    // that the parser added the terminator the file lacks.
    EXPECT_EQ(std::string(parsed.comment), std::string(32, 'c'));
    EXPECT_STREQ(parsed.mapcmd, "base2$start+base1");
    ASSERT_EQ(parsed.variable_count, 1);
    // The parsed variables keep the layout of the file, with the value 128 bytes after its name.
    EXPECT_STREQ(reinterpret_cast<const char*>(parsed.variables), "skill");
    EXPECT_STREQ(reinterpret_cast<const char*>(parsed.variables + 128), "3");
}

// A single dot inside a name is allowed, as in my.save, but two in a row are refused even where
// they are no path step, as in a..b. Separators, a colon, control bytes and the empty name are
// refused too.
TEST(SvOpsSaveFile, SlotNamesStayOneDirectoryBelowSave) {
    t2_core_init_for_tests();
    const struct {
        const char* name;
        bool usable;
    } cases[] = {
        {"s1", true},   {"save0", true}, {"my.save", true}, {"..", false},   {"../x", false}, {"a..b", false},
        {"a/b", false}, {"a\\b", false}, {"/abs", false},   {".", false},    {"", false},     {"c:x", false},
        {"x\x01", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SV_CheckSaveName(c.name) == nullptr, c.usable);
    }
}

// Refusals are printed and not raised as errors, so run returns an empty string and the running
// game must survive each of them.
TEST(SvOpsSave, RefusalsPrintTheirMessageAndWriteNothing) {
    server_dir server;
    const struct {
        const char* line;
        const char* message;
    } cases[] = {
        {"save current", "Can't save to 'current'\n"},
        {"save CURRENT", "Can't save to 'current'\n"},
        {"save ../x", "Bad savedir.\n"},
        {"save a/b", "Bad savedir.\n"},
        {"save a\\b", "Bad savedir.\n"},
        {"save", "USAGE: savegame <directory>\n"},
        {"load ../x", "Bad savedir.\n"},
        {"load nosuch", "No such savegame: save/nosuch/server.ssv\n"},
        {"load", "USAGE: loadgame <directory>\n"},
    };
    {
        // No map has been started yet, so this save is refused for want of a game.
        print_capture capture;
        run("save s1");
        EXPECT_NE(capture.text().find("You must be in a game to save.\n"), std::string::npos) << capture.text();
    }
    start_single_player();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        print_capture capture;
        EXPECT_EQ(run(c.line), "");
        EXPECT_NE(capture.text().find(c.message), std::string::npos) << capture.text();
        EXPECT_EQ(sv.state, ss_game);
    }
    // These are the places the refused names would have reached: ../x leads out of the save
    // directory to basekv/x, and a/b would have needed save/a.
    EXPECT_FALSE(std::filesystem::exists(server.dir.path + "/basekv/x"));
    EXPECT_FALSE(std::filesystem::exists(server.dir.path + "/basekv/save/a"));

    // The new mode needs a newly started map before the save is tried. Slot s1 was also refused
    // before the first map, so finding no file there covers both attempts.
    Cvar_ForceSet("deathmatch", "1");
    ASSERT_EQ(run("map kvdm1"), "");
    print_capture capture;
    run("save s1");
    EXPECT_NE(capture.text().find("Can't savegame in a deathmatch\n"), std::string::npos) << capture.text();
    EXPECT_FALSE(std::filesystem::exists(slot_path(server, "s1", "server.ssv")));
}

// Follows one slot through its whole life: two levels visited, saved, left for another game, then
// loaded and compared with what was saved.
TEST(SvOpsSave, SaveWritesTheSlotAndLoadRestoresLevelAndVariables) {
    server_dir server;
    start_single_player();
    ASSERT_EQ(run("gamemap base2"), "");  // the unit has visited two levels
    // The marker is set again because a level entered for the first time starts with that
    // configstring empty.
    ASSERT_EQ(run("sv cs 1600 saved-marker"), "");
    module_level_files(server);
    {
        print_capture capture;
        ASSERT_EQ(run("save s1"), "");
        EXPECT_NE(capture.text().find("Saving game...\nDone.\n"), std::string::npos) << capture.text();
    }

    std::string ssv = read_text(slot_path(server, "s1", "server.ssv"));
    ASSERT_GE(ssv.size(), 160u);
    // Whatever follows the 160-byte header must be a whole number of 256-byte pairs.
    EXPECT_EQ((ssv.size() - 160) % 256, 0u);
    EXPECT_NE(ssv.substr(0, 32).find("base2"), std::string::npos) << "the comment names the level";
    EXPECT_STREQ(ssv.c_str() + 32, "base2");
    bool has_maxclients = false;
    // The bound keeps each step inside a complete pair, so reading the value at 128 stays within
    // the file.
    for (size_t at = 160; at + 256 <= ssv.size(); at += 256)
        if (std::string(ssv.c_str() + at) == "maxclients") has_maxclients = std::string(ssv.c_str() + at + 128) == "1";
    EXPECT_TRUE(has_maxclients);
    for (const char* level : {"base1.sv2", "base2.sv2"})
        EXPECT_EQ(read_text(slot_path(server, "s1", level)).size(), static_cast<size_t>(LEVEL_FILE_BYTES)) << level;
    std::string sv2 = read_text(slot_path(server, "s1", "base2.sv2"));
    // Configstrings sit at index times 64, so number 1600 is at byte 102400.
    EXPECT_STREQ(sv2.c_str() + 1600 * 64, "saved-marker");

    // Somewhere else with other rules; then back to the saved game.
    ASSERT_EQ(run("map base1"), "");
    ASSERT_EQ(run("sv cs 1600 other"), "");
    Cvar_ForceSet("skill", "3");
    print_capture capture;
    ASSERT_EQ(run("load s1"), "");
    EXPECT_NE(capture.text().find("Loading game...\n"), std::string::npos) << capture.text();
    EXPECT_EQ(sv.state, ss_game);
    EXPECT_STREQ(sv.name, "base2");
    EXPECT_STREQ(svs.mapcmd, "base2");
    EXPECT_TRUE(sv.loadgame);
    EXPECT_EQ(std::string(Cvar_String("maxclients")), "1");
    // The slot became the working slot, level files included.
    EXPECT_EQ(read_text(slot_path(server, "current", "base1.sv2")), read_text(slot_path(server, "s1", "base1.sv2")));
}

// A save whose files cannot be written says so, and leaves the slot it was
// meant for as it was: copying the working slot would replace a good save
// with what the failed write left behind.
TEST(SvOpsSave, AFailedWriteKeepsTheSlotAndIsNotReportedDone) {
    // The good slot is saved first, then each kind of file is blocked in turn and the slot is
    // compared with its earlier contents.
    server_dir server;
    start_single_player();
    module_level_files(server);
    ASSERT_EQ(run("save s1"), "");
    const std::string saved = read_text(slot_path(server, "s1", "server.ssv"));
    ASSERT_GE(saved.size(), 160u);

    for (const char* file : {"server.ssv", "base1.sv2"}) {
        SCOPED_TRACE(file);
        // A directory where the working slot's file goes: it cannot be written.
        std::string blocked = slot_path(server, "current", file);
        // The file from the first save has to go before a directory can take its name.
        std::filesystem::remove(blocked);
        std::filesystem::create_directory(blocked);
        print_capture capture;
        ASSERT_EQ(run("save s1"), "");
        EXPECT_EQ(capture.text().find("Done."), std::string::npos) << capture.text();
        EXPECT_NE(capture.text().find("Game not saved.\n"), std::string::npos) << capture.text();
        EXPECT_EQ(read_text(slot_path(server, "s1", "server.ssv")), saved);
        EXPECT_EQ(read_text(slot_path(server, "s1", "base1.sv2")).size(), static_cast<size_t>(LEVEL_FILE_BYTES));
        // The blocker is removed so that the next pass fails on its own file alone, and so that
        // the load after the loop has a usable working slot.
        std::filesystem::remove(blocked);
    }
    // Loading the slot shows that its files still agree with each other, which the comparisons of
    // text and size alone do not.
    print_capture capture;
    ASSERT_EQ(run("load s1"), "");
    EXPECT_NE(capture.text().find("Loading game...\n"), std::string::npos) << capture.text();
}

// A variable is restored only if it is latched for the game and neither private nor local. The
// crafted file names one of each kind, so a rule that is dropped shows up as a changed value.
TEST(SvOpsSave, LoadingRestoresOnlyLatchedGameVariables) {
    server_dir server;
    start_single_player();
    ASSERT_EQ(run("save s1"), "");
    // These are registered before the load because a name the server does not know is skipped and
    // not created, as the last pair checks.
    Cvar_Get("game_latched_test", "0", CV_LATCH_GAME);
    Cvar_Get("private_latched_test", "secret", CV_LATCH_GAME | CV_PRIVATE);
    Cvar_Get("path_latched_test", "lib.so", CV_LATCH_GAME | CV_LOCAL_ONLY);
    Cvar_ForceSet("rcon_password", "keep");
    Cvar_ForceSet("allow_download_players", "0");
    server.dir.write("basekv/save/s1/server.ssv",
                     server_file("crafted", "base1",
                                 {{"coop", "1"},
                                  {"game_latched_test", "7"},
                                  {"rcon_password", "x"},
                                  {"allow_download_players", "1"},
                                  {"private_latched_test", "stolen"},
                                  {"path_latched_test", "/tmp/evil.so"},
                                  {"no_such_variable_anywhere", "1"}}));
    // A slot made by hand keeps no checksum list; the reader's own checks
    // are what stands between it and the variables.
    std::filesystem::remove(slot_path(server, "s1", SAVE_CHECKSUM_FILE));
    print_capture capture;
    ASSERT_EQ(run("load s1"), "");
    EXPECT_EQ(sv.state, ss_game);
    EXPECT_EQ(std::string(Cvar_String("coop")), "1");
    EXPECT_EQ(std::string(Cvar_String("game_latched_test")), "7");
    EXPECT_EQ(std::string(Cvar_String("rcon_password")), "keep");
    EXPECT_EQ(std::string(Cvar_String("allow_download_players")), "0");
    EXPECT_EQ(std::string(Cvar_String("private_latched_test")), "secret");
    EXPECT_EQ(std::string(Cvar_String("path_latched_test")), "lib.so");
    EXPECT_EQ(Cvar_Find("no_such_variable_anywhere"), nullptr);
    EXPECT_NE(capture.text().find("not restoring rcon_password"), std::string::npos) << capture.text();
}

// Every check has to come before the running game is touched. Each case damages one file of a good
// slot, tries to load it, and then expects the level, spawn count, marker and working slot
// unchanged.
TEST(SvOpsSave, DamagedSlotChangesNothing) {
    struct damage_case {
        const char* what;
        const char* file;
        // Maps the good contents to the damaged ones; null means the file is removed instead.
        std::function<std::string(const std::string&)> damage;
        const char* message;
    };
    // Each message tells which check caught the damage. A cut at 170 leaves the header and 10
    // bytes of a pair, while a cut at 100 ends inside the map command. In the base1.x case
    // base1.bsp exists, so the dot must not be taken for the start of an extension.
    const damage_case cases[] = {
        {"server file cut", "server.ssv", [](const std::string& s) { return s.substr(0, 170); }, "is damaged"},
        {"server file header only cut", "server.ssv", [](const std::string& s) { return s.substr(0, 100); },
         "is damaged"},
        {"map command unterminated", "server.ssv",
         [](const std::string& s) { return s.substr(0, 32) + std::string(128, 'a') + s.substr(160); }, "is damaged"},
        {"map command names a missing map", "server.ssv",
         [](const std::string& s) {
             std::string out = s;
             std::memset(&out[32], 0, 128);
             std::memcpy(&out[32], "nomap", 5);
             return out;
         },
         "missing map (maps/nomap.bsp)"},
        {"map command names a missing map with a dot", "server.ssv",
         [](const std::string& s) {
             std::string out = s;
             std::memset(&out[32], 0, 128);
             std::memcpy(&out[32], "base1.x", 7);
             return out;
         },
         "missing map (maps/base1.x.bsp)"},
        {"level file cut", "base1.sv2", [](const std::string& s) { return s.substr(0, 1000); }, "is damaged"},
        {"level file longer", "base1.sv2", [](const std::string& s) { return s + "x"; }, "is damaged"},
        // Files only the game module reads: caught by the slot's checksums
        // before the running game is shut down.
        {"module level file cut", "base1.sav", [](const std::string& s) { return s.substr(0, 3); },
         "base1.sav changed after the game was saved"},
        {"module level file edited", "base1.sav",
         [](const std::string& s) {
             std::string out = s;
             // Flipping the lowest bit turns the leading m into an l and keeps the length, so a
             // size check could not notice it.
             out[0] ^= 1;
             return out;
         },
         "base1.sav changed after the game was saved"},
        {"module level file removed", "base1.sav", nullptr, "base1.sav is missing"},
    };
    for (const damage_case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new server and a new save for each case, so damage from one never reaches the next.
        server_dir server;
        start_single_player();
        module_level_files(server);
        ASSERT_EQ(run("save s1"), "");
        // The game moves on after saving, so the running level and marker differ from the saved
        // ones. Leaving base1 also writes its level file to the working slot, which is compared at
        // the end.
        ASSERT_EQ(run("gamemap base2"), "");
        ASSERT_EQ(run("sv cs 1600 running"), "");
        std::string file = slot_path(server, "s1", c.file);
        if (c.damage)
            server.dir.write(std::string("basekv/save/s1/") + c.file, c.damage(read_text(file)));
        else
            std::filesystem::remove(file);
        std::string current_level = read_text(slot_path(server, "current", "base1.sv2"));
        uint32_t spawncount = svs.spawncount;

        print_capture capture;
        ASSERT_EQ(run("load s1"), "");
        EXPECT_NE(capture.text().find(c.message), std::string::npos) << capture.text();
        // That text belongs to a load that has been accepted, so its absence shows that the
        // refusal came first.
        EXPECT_EQ(capture.text().find("Loading game..."), std::string::npos) << capture.text();
        EXPECT_EQ(sv.state, ss_game);
        EXPECT_STREQ(sv.name, "base2");
        EXPECT_EQ(svs.spawncount, spawncount) << "the running game goes on";
        EXPECT_EQ(configstring(1600), "running");
        EXPECT_EQ(read_text(slot_path(server, "current", "base1.sv2")), current_level);
    }
}

// Without a star, gamemap saves the level it leaves and brings back one visited before. With a
// star it forgets the levels of the unit.
TEST(SvOpsGameMap, LevelsOfTheUnitComeBackAndAStarStartsANewUnit) {
    server_dir server;
    start_single_player();
    ASSERT_EQ(run("gamemap base2"), "");
    std::string sv2 = read_text(slot_path(server, "current", "base1.sv2"));
    ASSERT_EQ(sv2.size(), static_cast<size_t>(LEVEL_FILE_BYTES)) << "leaving a level saves it";
    EXPECT_STREQ(sv2.c_str() + 1600 * 64, "saved-marker");
    EXPECT_EQ(configstring(1600), "");

    // The module's own level file marks a level to reload; its contents
    // belong to the module.
    server.dir.write("basekv/save/current/base1.sav", "module level");
    ASSERT_EQ(run("gamemap base1"), "");
    EXPECT_EQ(configstring(1600), "saved-marker") << "the level came back as it was left";

    ASSERT_EQ(run("gamemap *base2"), "");
    EXPECT_FALSE(std::filesystem::exists(slot_path(server, "current", "base1.sv2")));
    EXPECT_FALSE(std::filesystem::exists(slot_path(server, "current", "base1.sav")));

    // A missing map is found before anything is wiped or saved.
    ASSERT_EQ(run("gamemap base1"), "");
    ASSERT_TRUE(std::filesystem::exists(slot_path(server, "current", "base2.sv2")));
    print_capture capture;
    EXPECT_EQ(run("gamemap *nomap"), "");
    EXPECT_NE(capture.text().find("Can't find maps/nomap.bsp\n"), std::string::npos) << capture.text();
    EXPECT_TRUE(std::filesystem::exists(slot_path(server, "current", "base2.sv2")));
    EXPECT_STREQ(sv.name, "base1");
}

// Entering a level on a server that is not dedicated also fills slot save0. The module files are
// written before the level change because the autosave happens during it.
TEST(SvOpsGameMap, AutosaveOnAListenServerCopiesTheUnitToSave0) {
    server_dir server;
    Cvar_ForceSet("dedicated", "0");
    start_single_player();
    module_level_files(server);
    ASSERT_EQ(run("gamemap base2"), "");
    std::string ssv = read_text(slot_path(server, "save0", "server.ssv"));
    ASSERT_GE(ssv.size(), 160u);
    // ENTERING, a space and base2 are 14 characters, which is why 14 are compared.
    EXPECT_EQ(ssv.substr(0, 14), std::string("ENTERING base2"));
    EXPECT_STREQ(ssv.c_str() + 32, "base2");
    EXPECT_TRUE(std::filesystem::exists(slot_path(server, "save0", "base1.sv2")));
}

}  // namespace
