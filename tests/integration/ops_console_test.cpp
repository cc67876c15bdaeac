// Operator commands typed at the console of the dedicated server with the
// sample data and game module: level strings with a next level.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "server/server.h"
#include "tests/support/process.h"

namespace {

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

struct game_tree {
    temp_dir dir;
    game_tree() {
        install_game_data(dir, sample_module());
    }
    process_result run(std::vector<std::string> words, const std::string& console) const {
        std::vector<std::string> argv = {ded_binary(), "+set", "basedir", dir.path, "+set", "port", "0",
                                         "+set", "ip", "127.0.0.1"};
        argv.insert(argv.end(), words.begin(), words.end());
        return run_process(argv, console + "quit\n");
    }
};

// "demomap intro.dm2+city" plays intro.dm2 and keeps city as the next level,
// as "map" and "gamemap" do with their "+" part.
TEST(OpsConsole, DemomapWithANextLevelPlaysTheDemoAndKeepsTheNextLevel) {
    game_tree tree;
    auto r = tree.run({"+set", "deathmatch", "1", "+map", "arena"},
                      "serverrecord intro\nserverstop\ndemomap intro.dm2+city\nstatus\nnextserver\n");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    ASSERT_TRUE(has(r.out, "Recording completed.\n")) << r.out;
    EXPECT_FALSE(has(r.out, "Can't find")) << r.out;
    EXPECT_TRUE(has(r.out, "map              : intro.dm2\n")) << r.out;
    EXPECT_TRUE(has(r.out, "\"nextserver\" is \"gamemap \"city\"\"")) << r.out;
}

}  // namespace
