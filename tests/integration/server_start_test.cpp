// The dedicated server from the outside: spawning the sample maps with a
// game module, refusing unusable modules, errors raised inside the module,
// and memory across level changes.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "server/server.h"
#include "tests/support/process.h"

namespace {

// A game tree with the sample data and a test module (or none).
struct game_tree {
    temp_dir dir;
    // `module` names a directory below T2_TEST_MODULES_DIR that holds a built library. With
    // nullptr the tree gets the sample pack but no library, so a test can leave it missing or
    // write its own.
    explicit game_tree(const char* module = "good") {
        dir.write("basekv/pak0.pak", file_bytes(std::string(T2_BUILD_DIR) + "/basekv/pak0.pak"));
        if (module)
            dir.write(std::string("basekv/") + Sys_GameLibraryName(),
                      file_bytes(std::string(T2_TEST_MODULES_DIR) + "/" + module + "/" + Sys_GameLibraryName()));
    }
    // Runs the dedicated server with the command line words; `console` is
    // typed at its console (a final "quit" is added).
    process_result run(std::vector<std::string> words, const std::string& console) const {
        // By socket convention port 0 asks the system for a free port, and the loopback address
        // keeps the server on this machine, so runs side by side need not compete for one port.
        std::vector<std::string> argv = {ded_binary(), "+set", "basedir", dir.path, "+set", "port", "0", "+set",
                                         "ip", "127.0.0.1"};
        // The words of the test follow the fixed settings, so a "+map" among them comes after
        // basedir, port and ip.
        argv.insert(argv.end(), words.begin(), words.end());
        // `console` must be empty or end in a newline, otherwise "quit" would be glued to its last
        // command.
        return run_process(argv, console + "quit\n");
    }
};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(ServerStart, DeathmatchArenaSpawnsTheLevelAndItsEntities) {
    game_tree tree;
    auto r = tree.run({"+set", "deathmatch", "1", "+map", "arena"}, "sv ents\nsv calls\n");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    size_t start = r.out.find("------- Server Initialization -------\n");
    size_t end = r.out.find("-------------------------------------\n");
    ASSERT_NE(start, std::string::npos) << r.out;
    ASSERT_NE(end, std::string::npos) << r.out;
    EXPECT_LT(start, end);
    // The door holds inline model 1 (index 2), the spawn points the module's model.
    EXPECT_TRUE(has(r.out, "func_door model 2 solid 31\n")) << r.out;
    EXPECT_TRUE(has(r.out, "info_player_deathmatch model 3 solid 0\n")) << r.out;
    // The text stops after the second RunFrame without a newline, so further frames logged before
    // "sv calls" are allowed.
    EXPECT_TRUE(has(r.out, "calls: Init;SpawnEntities(arena,);RunFrame;RunFrame;")) << r.out;
    EXPECT_FALSE(has(r.out, "ERROR")) << r.out;
}

TEST(ServerStart, MissingMapLeavesTheServerWaitingAtTheConsole) {
    game_tree tree;
    // The same "sv ents" is typed twice: the first must answer that no game is loaded, the second
    // must list the door of arena. Comparing their offsets shows that the order was kept.
    auto r = tree.run({"+map", "nosuchmap"}, "sv ents\nmap arena\nsv ents\n");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "Can't find maps/nosuchmap.bsp\n")) << r.out;
    size_t none = r.out.find("No game loaded.\n");
    size_t spawned = r.out.find("func_door model 2");
    ASSERT_NE(none, std::string::npos) << r.out;
    ASSERT_NE(spawned, std::string::npos) << r.out;
    EXPECT_LT(none, spawned) << "the console still works and a later map spawns";
}

TEST(ServerStart, DamagedMapIsADropErrorAndTheProgramGoesOn) {
    game_tree tree;
    // Five bytes are far less than a BSP header, so this map is found, unlike a missing one, and
    // fails while it is being loaded.
    tree.dir.write("basekv/maps/broken.bsp", "KBSP\x26");
    auto r = tree.run({"+map", "broken"}, "sv ents\nmap city\nsv calls\n");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "********************\nERROR: ")) << r.out;
    EXPECT_TRUE(has(r.out, "No game loaded.\n")) << r.out;
    EXPECT_TRUE(has(r.out, "SpawnEntities(city,)")) << r.out;
}

TEST(ServerStart, UnusableModulesAreRefusedWithTheirMessages) {
    struct module_case {
        const char* module;  // test module directory; "text" writes a file that is not a library
        const char* message;
        const char* reason;  // after the module's path in the error; null: what dlopen says of it
    };
    const module_case cases[] = {
        {nullptr, "ERROR: failed to load game DLL (tried ", ": No such file or directory)\n"},
        {"version2", "ERROR: game is version 2, not 3\n", ""},
        {"noentry", "ERROR: failed to load game DLL (tried ", ": no GetGameAPI entry ("},
        {"text", "ERROR: failed to load game DLL (tried ", nullptr},
    };
    for (const module_case& c : cases) {
        SCOPED_TRACE(c.module ? c.module : "none");
        bool text = c.module && std::string(c.module) == "text";
        game_tree tree(text ? nullptr : c.module);
        std::string module = tree.dir.path + "/basekv/" + Sys_GameLibraryName();
        if (text) tree.dir.write(std::string("basekv/") + Sys_GameLibraryName(), "#!/bin/sh\necho not a module\n");
        auto r = tree.run({"+map", "arena"}, "sv ents\n");
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_TRUE(has(r.out, c.message)) << r.out;
        EXPECT_TRUE(has(r.out, "No game loaded.\n")) << r.out;
        std::string reason = c.reason ? c.reason : "";
        if (!c.reason) {
            // The reason dlopen gives, as it gives it for this file.
            void* library = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
            ASSERT_EQ(library, nullptr);
            std::string why = dlerror();
            reason = ": " + (why.rfind(module + ": ", 0) == 0 ? why.substr(module.size() + 2) : why) + ")\n";
        }
        if (!reason.empty()) {
            EXPECT_TRUE(has(r.out, module + reason)) << r.out;
        }
    }
}

TEST(ServerStart, ErrorInsideTheModuleShutsTheServerDownCleanly) {
    game_tree tree;
    // After the error, "sv ents" must find no game, and "map arena" must then start one in the
    // same process. The log expected below ends in a newline, so it has to hold the calls of the
    // second start and nothing more.
    auto r = tree.run({"+map", "arena"}, "sv error boom\nsv ents\nmap arena\nsv calls\n");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "ERROR: Game Error: boom\n")) << r.out;
    EXPECT_TRUE(has(r.out, "No game loaded.\n")) << r.out;
    // The module was unloaded and loads afresh: its call log starts again.
    EXPECT_TRUE(has(r.out, "calls: Init;SpawnEntities(arena,);RunFrame;RunFrame;\n")) << r.out;
}

// The RUNNING_TOTAL line of each z_stats in the output.
std::vector<std::string> zone_totals(const std::string& out) {
    std::vector<std::string> totals;
    // Searching on from at + 1 steps past the current match, so the loop ends. If the last line
    // has no newline, find gives npos and the huge length is cut by substr to the end of the text.
    for (size_t at = out.find("RUNNING_TOTAL:"); at != std::string::npos; at = out.find("RUNNING_TOTAL:", at + 1))
        totals.push_back(out.substr(at, out.find('\n', at) - at));
    return totals;
}

TEST(ServerStart, ChangingMapsLeaksNoMemory) {
    game_tree tree;
    // Both z_stats are taken while arena is running, so the totals are comparable; a different map
    // could hold a different amount.
    auto r = tree.run({"+set", "deathmatch", "1", "+map", "arena"},
                      "z_stats\nmap city\nmap arena\ngamemap city\ngamemap arena\nz_stats\n");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    auto totals = zone_totals(r.out);
    // Exactly two totals must be there before they are indexed, one for each z_stats.
    ASSERT_EQ(totals.size(), 2u) << r.out;
    EXPECT_EQ(totals[0], totals[1]);
    // Five starts: arena from the command line, then city, arena, city and arena. This shows that
    // the map changes really took place and equal totals are not the result of ignored commands.
    EXPECT_EQ(count_of(r.out, "------- Server Initialization -------\n"), 5) << r.out;
}

TEST(ServerStart, TheSampleGameModuleSpawnsArenaAndCity) {
    std::string sample = sample_module();
    // The stream converts to false when the library cannot be opened, and the test is then skipped
    // instead of failing.
    if (!std::ifstream(sample)) GTEST_SKIP() << "the sample game module is not part of this tree";
    // Passing nullptr keeps the test module out, so the only library in the tree is the sample one
    // written next.
    game_tree tree(nullptr);
    tree.dir.write(std::string("basekv/") + Sys_GameLibraryName(), file_bytes(sample));
    auto r = tree.run({"+set", "deathmatch", "1", "+map", "arena"}, "z_stats\nmap city\nmap arena\nz_stats\n");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    // Three starts: arena from the command line, city, and arena again, which puts both
    // measurements on the same map.
    EXPECT_EQ(count_of(r.out, "------- Server Initialization -------\n"), 3) << r.out;
    EXPECT_FALSE(has(r.out, "ERROR")) << r.out;
    auto totals = zone_totals(r.out);
    ASSERT_EQ(totals.size(), 2u) << r.out;
    EXPECT_EQ(totals[0], totals[1]);
}

}  // namespace
