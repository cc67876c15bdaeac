// Saved games and server recordings on the dedicated server with the sample
// game module: a save survives a restart of the server, a damaged save is
// refused without touching the running game, and names that would leave the
// game directory are refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "server/server.h"
#include "tests/support/process.h"

namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A game tree with the sample data and the sample game module.
struct game_tree {
    temp_dir dir;
    game_tree() {
        install_game_data(dir, sample_module());
    }
    // A coop game (a dedicated server plays deathmatch otherwise) on `map`,
    // with `console` typed at its console and a final "quit".
    process_result run(const std::string& map, const std::string& console) const {
        std::vector<std::string> argv = {ded_binary(), "+set", "basedir", dir.path, "+set", "port", "0",
                                         "+set", "ip", "127.0.0.1", "+set", "coop", "1", "+map", map};
        return run_process(argv, console + "quit\n");
    }
    std::string slot_file(const std::string& slot, const std::string& name) const {
        return dir.path + "/basekv/save/" + slot + "/" + name;
    }
};

TEST(OpsSave, SaveSurvivesARestartAndLoadBringsTheLevelBack) {
    game_tree tree;
    auto saved = tree.run("arena", "save s1\n");
    ASSERT_EQ(saved.exit_code, 0) << saved.out << saved.err;
    ASSERT_TRUE(has(saved.out, "Saving game...\nDone.\n")) << saved.out;
    for (const char* file : {"server.ssv", "game.ssv", "arena.sv2", "arena.sav"})
        EXPECT_TRUE(std::filesystem::exists(tree.slot_file("s1", file))) << file;
    std::string ssv = file_bytes(tree.slot_file("s1", "server.ssv"));
    ASSERT_GE(ssv.size(), 160u);
    EXPECT_STREQ(ssv.c_str() + 32, "arena");

    // A new server process, on another map, loads the slot.
    auto loaded = tree.run("city", "load s1\nstatus\nsv ents\n");
    ASSERT_EQ(loaded.exit_code, 0) << loaded.out << loaded.err;
    size_t loading = loaded.out.find("Loading game...\n");
    ASSERT_NE(loading, std::string::npos) << loaded.out;
    EXPECT_TRUE(has(loaded.out.substr(loading), "map              : arena\n")) << loaded.out;
    EXPECT_FALSE(has(loaded.out, "ERROR")) << loaded.out;
    EXPECT_FALSE(has(loaded.out, "ReadGame:")) << "the module read its own file" << loaded.out;
    EXPECT_FALSE(has(loaded.out, "ReadLevel:")) << loaded.out;
    // The slot is now the working slot.
    EXPECT_EQ(file_bytes(tree.slot_file("current", "arena.sv2")), file_bytes(tree.slot_file("s1", "arena.sv2")));
}

TEST(OpsSave, DamagedSaveIsRefusedAndTheGameGoesOn) {
    const struct {
        const char* what;
        const char* file;
        size_t keep;
    } cases[] = {
        {"server file cut inside a variable", "server.ssv", 200},
        {"server file cut inside the header", "server.ssv", 40},
        {"level file cut", "arena.sv2", 5000},
    };
    game_tree tree;
    auto saved = tree.run("arena", "save s1\n");
    ASSERT_TRUE(has(saved.out, "Done.\n")) << saved.out;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string good = file_bytes(tree.slot_file("s1", c.file));
        tree.dir.write(std::string("basekv/save/s1/") + c.file, good.substr(0, c.keep));
        auto r = tree.run("city", "load s1\nstatus\n");
        tree.dir.write(std::string("basekv/save/s1/") + c.file, good);
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_TRUE(has(r.out, "is damaged")) << r.out;
        EXPECT_FALSE(has(r.out, "Loading game...")) << r.out;
        EXPECT_TRUE(has(r.out, "map              : city\n")) << r.out;
    }
}

TEST(OpsSave, NamesOutsideTheGameDirectoryAreRefused) {
    game_tree tree;
    auto r = tree.run("arena", "save ../x\nsave /tmp/x\nload ../x\nserverrecord /tmp/ops_abs\nserverrecord ../ops_up\n"
                               "serverrecord ok1\nserverstop\n");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(count_of(r.out, "Bad savedir.\n"), 3) << r.out;
    EXPECT_TRUE(has(r.out, "Bad demo name /tmp/ops_abs")) << r.out;
    EXPECT_TRUE(has(r.out, "Bad demo name ../ops_up")) << r.out;
    EXPECT_FALSE(std::filesystem::exists("/tmp/ops_abs.dm2"));
    EXPECT_FALSE(std::filesystem::exists(tree.dir.path + "/basekv/ops_up.dm2"));
    EXPECT_FALSE(std::filesystem::exists(tree.dir.path + "/basekv/x"));
    EXPECT_TRUE(has(r.out, "Recording completed.\n")) << r.out;
    EXPECT_TRUE(std::filesystem::exists(tree.dir.path + "/basekv/demos/ok1.dm2"));
}

}  // namespace
