// The filesystem in the real dedicated executable: start-up scripts from
// packs and loose files, mods, damaged archives and refused writes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/archive_writer.h"
#include "tests/support/process.h"

namespace {

// Starts the dedicated executable on a temporary directory tree and judges its filesystem from the
// outside, by exit code, printed text and the files left behind. The tests first lay out basekv,
// and a mod directory where one is needed, then most of them pass commands as "+" words through
// run_ded. It puts basedir ahead of the words of the test, so that the tree is named before
// anything else is asked of it. The last two tests type at the console through run_process
// instead, since they change the game after start-up. Each run must end in quit, or the process
// would not exit by itself.
process_result run_ded(const temp_dir& dir, std::vector<std::string> rest) {
    std::vector<std::string> argv = {ded_binary(), "+set", "basedir", dir.path};
    argv.insert(argv.end(), rest.begin(), rest.end());
    return run_process(argv);
}

// Gives the offset of the first match, or npos. As npos is the largest size_t, a missing
// right-hand text would satisfy EXPECT_LT, so callers rule it out before they compare offsets.
size_t at(const std::string& text, const std::string& part) { return text.find(part); }

TEST(FsStartup, ScriptsFromAPackAndALooseFileRunInOrder) {
    temp_dir dir;
    write_bytes(dir.path + "/basekv/pak0.pak", pack_image({{"default.cfg", "echo from-default-pak\n"}}));
    dir.write("basekv/autoexec.cfg", "echo from-autoexec\n");
    auto r = run_ded(dir, {"+path", "+quit"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    size_t def = at(r.out, "from-default-pak\n"), autoexec = at(r.out, "from-autoexec\n");
    // With no mod set, nothing stands above the dashed line. The pack is listed before the loose
    // directory it lies in, which is also the order of the search.
    size_t path = at(r.out, "Current search path:\n----------\n" + dir.path + "/basekv/pak0.pak (1 files)\n" +
                                dir.path + "/basekv\n");
    ASSERT_NE(def, std::string::npos) << r.out;
    ASSERT_NE(autoexec, std::string::npos) << r.out;
    ASSERT_NE(path, std::string::npos) << r.out;
    // Offsets in the output stand for time: the packed default.cfg runs first, then the loose
    // autoexec.cfg, and the "+path" command only after both.
    EXPECT_LT(def, autoexec);
    EXPECT_LT(autoexec, path);
    EXPECT_NE(at(r.out, "Added pakfile '" + dir.path + "/basekv/pak0.pak' (1 files).\n"), std::string::npos);
}

TEST(FsStartup, AModsFilesWinOverTheBaseGame) {
    temp_dir dir;
    // Two entries with different roles: default.cfg has a rival in the mod and must lose, while
    // maps/x.txt exists only here and must still be found. Its content "base" gives the 4 bytes
    // expected below.
    write_bytes(dir.path + "/basekv/pak0.pak",
                pack_image({{"default.cfg", "echo from-default-pak\n"}, {"maps/x.txt", "base"}}));
    dir.write("basekv/autoexec.cfg", "echo base-autoexec\n");
    dir.write("Mymod/default.cfg", "echo from-mod-default\n");
    write_bytes(dir.path + "/Mymod/pak0.pak", pack_image({{"autoexec.cfg", "echo packed-mod-autoexec\n"}}));
    dir.write("Mymod/autoexec.cfg", "echo loose-mod-autoexec\n");
    auto r = run_ded(dir, {"+set", "game", "Mymod", "+path", "+whereis", "maps/x.txt", "+quit"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(at(r.out, "from-mod-default\n"), std::string::npos) << r.out;
    // The needle leaves out the newline, so even a partial echo of the base script would fail the
    // test.
    EXPECT_EQ(at(r.out, "from-default-pak"), std::string::npos) << r.out;
    // The loose autoexec.cfg makes it run; the copy in the mod's pack is the one loaded.
    EXPECT_NE(at(r.out, "packed-mod-autoexec\n"), std::string::npos) << r.out;
    EXPECT_EQ(at(r.out, "base-autoexec"), std::string::npos) << r.out;
    std::string m = dir.path + "/Mymod", b = dir.path + "/basekv";
    // The mod's entries come above the dashed line and those of the base game below it. Within
    // each half the pack precedes its directory, so a packed file beats a loose one of the same
    // name.
    EXPECT_NE(at(r.out, "Current search path:\n" + m + "/pak0.pak (1 files)\n" + m + "\n----------\n" + b +
                            "/pak0.pak (2 files)\n" + b + "\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(at(r.out, "maps/x.txt is found in pakfile " + b + "/pak0.pak as maps/x.txt, 4 bytes.\n"),
              std::string::npos)
        << r.out;
}

TEST(FsStartup, APathAsModNameFallsBackToTheBaseGame) {
    temp_dir dir;
    dir.write("basekv/default.cfg", "echo base-default\n");
    // Seen from inside basekv, "../x" is this directory, so its script would echo "escaped" if the
    // name were followed as a path.
    dir.write("x/default.cfg", "echo escaped\n");
    auto r = run_ded(dir, {"+set", "game", "../x", "+quit"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(at(r.out, "Gamedir should be a single filename, not a path\n"), std::string::npos) << r.out;
    EXPECT_NE(at(r.out, "base-default\n"), std::string::npos) << r.out;
    EXPECT_EQ(at(r.out, "escaped"), std::string::npos) << r.out;
}

TEST(FsStartup, ADamagedPackDoesNotStopTheOthers) {
    temp_dir dir;
    std::string bad = pack_image({{"default.cfg", "echo bad\n"}});
    // Only the first byte changes, which spoils the "PACK" mark at the front of the file and
    // leaves the rest of the image as it was built.
    bad[0] = 'J';
    write_bytes(dir.path + "/basekv/pak0.pak", bad);
    // Carries the same default.cfg name as the damaged pack, so its echo proves both that loading
    // went on and which copy was used.
    write_bytes(dir.path + "/basekv/pak1.pak", pack_image({{"default.cfg", "echo from-pak1\n"}}));
    // Begins with the signature of a zip entry but has no central directory, so opening it as an
    // archive fails.
    dir.write("basekv/broken.pkz", "PK\x03\x04 not really");
    auto r = run_ded(dir, {"+quit"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(at(r.out, "FS_LoadPakFile: " + dir.path + "/basekv/pak0.pak is not a packfile\n"), std::string::npos)
        << r.out;
    EXPECT_NE(at(r.out, "FS_LoadZipFile: unzOpen() failed on " + dir.path + "/basekv/broken.pkz\n"), std::string::npos)
        << r.out;
    EXPECT_NE(at(r.out, "from-pak1\n"), std::string::npos) << r.out;
}

TEST(FsStartup, WritesOutsideTheGameDirectoryAreRefused) {
    temp_dir dir;
    dir.write("basekv/default.cfg", "echo hello\n");
    // Two targets that must be refused, each for its own reason, then a valid one in a directory
    // that does not exist yet. The valid copy comes last to show that a refusal does not stop
    // later commands.
    auto r = run_ded(dir, {"+copyfile", "default.cfg", "../escape.cfg", "+copyfile", "default.cfg", "/tmp/escape.cfg",
                           "+copyfile", "default.cfg", "Maps/Copy.cfg", "+quit"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(at(r.out, "FS_FOpenFileWrite: refusing '../escape.cfg': '..' in name\n"), std::string::npos) << r.out;
    EXPECT_NE(at(r.out, "FS_FOpenFileWrite: refusing '/tmp/escape.cfg': absolute path\n"), std::string::npos) << r.out;
    EXPECT_EQ(count_of(r.out, "Failed to copy file\n"), 2) << r.out;
    EXPECT_EQ(count_of(r.out, "File copied successfully\n"), 1) << r.out;
    // This is where "../escape.cfg" would land if it were resolved from basekv.
    EXPECT_FALSE(dir.exists("escape.cfg"));
    // The read uses the exact spelling of the command, so the copy must have created Maps and kept
    // the capitals.
    EXPECT_EQ(dir.read("basekv/Maps/Copy.cfg"), "echo hello\n");
}

TEST(FsStartup, CaseOfLooseNamesDoesNotMatter) {
    temp_dir dir;
    dir.write("basekv/Maps/Kvdm1.BSP", "not really a map");
    // The script's own name is in mixed case too, so its whereis runs only if start-up finds it as
    // autoexec.cfg. One run thus covers both lookups.
    dir.write("basekv/AutoExec.CFG", "whereis maps/kvdm1.bsp\n");
    auto r = run_ded(dir, {"+quit"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    // The answer repeats the name as asked, in lower case, but gives the path with the spelling on
    // disk.
    EXPECT_NE(at(r.out, "maps/kvdm1.bsp is found on disk as " + dir.path + "/basekv/Maps/Kvdm1.BSP\n"),
              std::string::npos)
        << r.out;
}

}  // namespace

namespace {

TEST(FsStartup, ChangingTheGameAtTheConsoleSwitchesAndRunsItsAutoexec) {
    temp_dir dir;
    dir.write("basekv/autoexec.cfg", "echo base-autoexec\n");
    dir.write("basekv/which.txt", "base");
    dir.write("mymod/autoexec.cfg", "echo mod-autoexec\n");
    dir.write("mymod/which.txt", "mod");
    // The whereis follows the switch, and which.txt exists in both directories, so the path it
    // prints tells which game is searched first.
    auto r = run_process({ded_binary(), "+set", "basedir", dir.path}, "set game mymod\nwhereis which.txt\ngamedir\nquit\n");
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    size_t restart = r.out.find("---------- FS_Restart ----------\n");
    size_t mod = r.out.find("mod-autoexec\n");
    ASSERT_NE(restart, std::string::npos) << r.out;
    ASSERT_NE(mod, std::string::npos) << r.out;
    // No check for npos is needed here: a missing base-autoexec line would give the largest offset
    // and fail the comparison.
    EXPECT_LT(r.out.find("base-autoexec\n"), restart);
    EXPECT_LT(restart, mod);
    EXPECT_NE(r.out.find("which.txt is found on disk as " + dir.path + "/mymod/which.txt\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\"gamedir\" is \"mymod\""), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("write protected"), std::string::npos) << r.out;
}

}  // namespace

namespace {

// Two mods whose autoexec.cfg name each other: the switch happens once, the
// second name is only kept for later, and the server runs on.
TEST(FsStartup, ModsWhoseAutoexecsNameEachOtherSwitchOnce) {
    temp_dir dir;
    dir.write("basekv/autoexec.cfg", "echo base-autoexec\n");
    dir.write("moda/autoexec.cfg", "echo moda-autoexec\nset game modb\n");
    dir.write("modb/autoexec.cfg", "echo modb-autoexec\nset game moda\n");
    // Scripts that kept switching back and forth would never let the console reach quit. The run
    // therefore has a time limit, and timed_out is checked before anything else.
    auto r = run_process({ded_binary(), "+set", "basedir", dir.path}, "set game moda\ngamedir\necho still-here\nquit\n",
                         "", 10000);
    ASSERT_FALSE(r.timed_out) << r.out;
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    // The one restart is the step from basekv to moda. The "set game modb" inside moda's script
    // must not add a second.
    EXPECT_EQ(count_of(r.out, "---------- FS_Restart ----------\n"), 1) << r.out;
    EXPECT_EQ(count_of(r.out, "moda-autoexec\n"), 1) << r.out;
    EXPECT_EQ(count_of(r.out, "modb-autoexec\n"), 0) << r.out;
    // The directory in use stays moda although `game` was last set to modb.
    EXPECT_NE(r.out.find("\"gamedir\" is \"moda\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("still-here\n"), std::string::npos) << r.out;
}

}  // namespace
