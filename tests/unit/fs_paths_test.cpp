// The path policy: which names are refused, finding loose files without
// regard to case, opening only regular files, and keeping every write below
// the game directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/core.h"
#include "filesystem/filesystem.h"
#include "tests/support/archive_writer.h"
#include "tests/support/core_fixture.h"

namespace {

// Returns paths relative to root, sorted because a directory iterator promises no order and
// callers compare two snapshots with ==. Directories are listed as well as files, so a stray empty
// folder also shows up as a difference. Symbolic links to folders are listed but not entered, the
// iterator's default. Only names are recorded, so a changed file content has to be checked
// separately.
std::vector<std::string> all_files(const std::string& root) {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::recursive_directory_iterator(root))
        out.push_back(std::filesystem::relative(e.path(), root).string());
    std::sort(out.begin(), out.end());
    return out;
}

// The name is a std::string so that rows can hold names built at run time, such as 128 repeated
// letters.
struct name_case {
    std::string name;
    const char* problem;  // null: accepted
};

TEST(FsPaths, CheckNameRefusesWhatCouldLeaveTheTree) {
    // Dots are refused only when ".." is a whole component between slashes or backslashes, so
    // "a..b/c...d" passes while "a/.." does not. The length limit is pinned from both sides: 127
    // characters pass and 128 fail. "a\x01" "b" is split in two because a hex escape takes in
    // every hex digit after it, and b is one.
    const name_case cases[] = {
        {"maps/kvdm1.bsp", nullptr},
        {"a..b/c...d", nullptr},
        {"./x.cfg", nullptr},
        {"sound\\misc\\hit.wav", nullptr},
        {"", "empty name"},
        {"/etc/passwd", "absolute path"},
        {"\\abs", "absolute path"},
        {"..", "'..' in name"},
        {"../x", "'..' in name"},
        {"a/../../x", "'..' in name"},
        {"a\\..\\..\\x", "'..' in name"},
        {"a/..", "'..' in name"},
        {"c:/x", "':' in name"},
        {"a\x01" "b", "control character in name"},
        {"a\tb", "control character in name"},
        {"a\x7f", "control character in name"},
        {std::string(128, 'a'), "name too long"},
        {std::string(127, 'a'), nullptr},
    };
    for (const name_case& c : cases) {
        const char* got = FS_CheckName(c.name.c_str());
        if (c.problem)
            EXPECT_STREQ(got, c.problem) << "name: " << c.name;
        else
            EXPECT_EQ(got, nullptr) << "name: " << c.name << " refused as " << got;
    }
    EXPECT_STREQ(FS_CheckName(nullptr), "empty name");
}

// The expected value is the content of the file, which tells which of several similarly named
// files was picked. "<missing>" is what the load helper gives when nothing could be loaded.
struct lookup_case {
    const char* name;
    const char* expected;
};

// The tree needs a file system that distinguishes case: dup/a.txt and dup/A.txt, or Both and both,
// would otherwise be one entry and the later put would hit the earlier one.
TEST(FsPaths, LooseFilesAreFoundWithoutRegardToCase) {
    t2_core_init_for_tests();
    game_tree tree;
    tree.put("basekv/Maps/Kvdm1.BSP", "map");
    tree.put("basekv/sound/Misc/Hit.wav", "hit");
    tree.put("basekv/dup/a.txt", "small");
    tree.put("basekv/dup/A.txt", "capital");
    tree.put("basekv/Both/x.txt", "upper dir");
    tree.put("basekv/both/y.txt", "lower dir");
    tree.start();
    // For "DUP/a.TXT" neither file in dup matches exactly, so both fold to the same name and A.txt
    // wins. For "both/x.txt" the exact directory both has no such file, and the search must go on
    // to Both instead of stopping at the first directory that fits.
    const lookup_case cases[] = {
        {"maps/kvdm1.bsp", "map"},
        {"MAPS/KVDM1.BSP", "map"},
        {"Maps/Kvdm1.BSP", "map"},
        {"maps\\kvdm1.bsp", "map"},  // a backslash separates loose names
        {"sound/misc/HIT.WAV", "hit"},
        {"maps/kvdm2.bsp", "<missing>"},
        {"maps", "<missing>"},                // a directory is not a file
        {"dup/a.txt", "small"},               // an exact match wins
        {"dup/A.txt", "capital"},
        {"DUP/a.TXT", "capital"},             // else the first in byte order ('A' < 'a')
        {"both/x.txt", "upper dir"},          // folded directories: the exact one first...
        {"both/y.txt", "lower dir"},
    };
    for (const lookup_case& c : cases) EXPECT_EQ(tree.load(c.name), c.expected) << c.name;
}

TEST(FsPaths, LookupsSeeFilesCreatedAfterTheListingWasCached) {
    t2_core_init_for_tests();
    game_tree tree;
    tree.put("basekv/maps/first.bsp", "1");
    tree.start();
    ASSERT_EQ(tree.load("MAPS/FIRST.BSP"), "1");  // lists basekv and basekv/maps
    // This miss comes from a directory that has already been listed, so the next step shows that
    // neither the old listing nor the failed lookup is held against a file that appears later.
    EXPECT_EQ(tree.load("MAPS/SECOND.BSP"), "<missing>");
    tree.put("basekv/maps/Second.bsp", "2");
    EXPECT_EQ(tree.load("MAPS/SECOND.BSP"), "2");
    // The rename goes straight to the operating system, so the file system code gets no notice of
    // it and has to detect the change by itself. The old name must stop resolving and the new one
    // must be found.
    std::filesystem::rename(tree.path("basekv/maps/Second.bsp"), tree.path("basekv/maps/Renamed.bsp"));
    EXPECT_EQ(tree.load("maps/second.bsp"), "<missing>");
    EXPECT_EQ(tree.load("maps/renamed.BSP"), "2");
}

TEST(FsPaths, OnlyRegularFilesOpen) {
    t2_core_init_for_tests();
    game_tree tree;
    tree.put("basekv/real.cfg", "x");
    std::filesystem::create_directories(tree.path("basekv/folder.cfg"));
    // Opening a FIFO for reading normally waits until a writer appears, so a lookup that opened
    // first and checked the type afterwards could hang the whole test run here.
    ASSERT_EQ(mkfifo(tree.path("basekv/pipe.cfg").c_str(), 0600), 0);
    tree.start();
    EXPECT_EQ(tree.load("real.cfg"), "x");
    EXPECT_EQ(tree.load("folder.cfg"), "<missing>");
    EXPECT_EQ(tree.load("pipe.cfg"), "<missing>");  // and does not block
    EXPECT_EQ(FS_LoadFile("folder.cfg", nullptr), -1);
    // The handle starts as a nonzero value so that the 0 checked afterwards proves that the failed
    // open reset it.
    int handle = 7;
    EXPECT_EQ(FS_FOpenFile("pipe.cfg", &handle, FS_MODE_WRITE), -1);
    EXPECT_EQ(handle, 0);
    EXPECT_FALSE(FS_LooseFileInGamedir("folder.cfg"));
    EXPECT_TRUE(FS_LooseFileInGamedir("REAL.CFG"));
}

TEST(FsPaths, RefusedWriteNamesWriteNothingAnywhere) {
    t2_core_init_for_tests();
    game_tree tree;
    tree.put("basekv/keep.txt", "keep");
    tree.put("outside.txt", "outside");
    tree.start();
    // The snapshot is taken after start, so anything start itself creates is not counted as a
    // difference at the end.
    std::vector<std::string> before = all_files(tree.root);
    // The rows cover each kind of refusal from the name check: climbing out, absolute, a colon,
    // too long, a control character and empty. "../outside.txt" names a file that really exists,
    // so a write that slipped through would damage it.
    const std::string names[] = {
        "../x", "a/../../x", "/abs/x", "a\\..\\..\\x", "c:/x", std::string(200, 'n'), "a\x02" "b", "",
        "../outside.txt",
    };
    for (const std::string& name : names) {
        // A new capture for each name keeps the message of an earlier name from satisfying the
        // check for this one.
        print_capture out;
        int handle = 5;
        EXPECT_EQ(FS_FOpenFile(name.c_str(), &handle, FS_MODE_WRITE), -1) << name;
        EXPECT_EQ(handle, 0);
        EXPECT_NE(out.text().find("FS_FOpenFileWrite: refusing"), std::string::npos) << out.text();
        // The source keep.txt exists, so the copy can fail only because of its destination.
        EXPECT_FALSE(FS_CopyFile("keep.txt", name.c_str())) << name;
        EXPECT_EQ(FS_OpenWriteStdio(name.c_str(), "wb"), nullptr) << name;
        // The buffer is left uninitialised on purpose: the empty string below shows that a refusal
        // still terminates it.
        char path[MAX_OSPATH];
        EXPECT_FALSE(FS_WritePath(name.c_str(), path, sizeof path)) << name;
        EXPECT_STREQ(path, "");
    }
    // Full-path operations accept only paths below the game directory.
    std::string gamedir = FS_Gamedir();
    FS_CreatePath((tree.root + "/made/here/x").c_str());
    // This path starts with the text of the game directory and then climbs out of it, so comparing
    // prefixes alone would accept it. The calls report nothing here; a folder made by mistake
    // shows up in the final snapshot.
    FS_CreatePath((gamedir + "/../made/x").c_str());
    EXPECT_FALSE(FS_RemoveFile((tree.root + "/outside.txt").c_str()));
    EXPECT_FALSE(FS_RemoveFile((gamedir + "/../outside.txt").c_str()));
    // Both ends of a rename are tested, first with only the target outside and then with only the
    // source outside.
    EXPECT_FALSE(FS_RenameFile((gamedir + "/keep.txt").c_str(), (tree.root + "/moved.txt").c_str()));
    EXPECT_FALSE(FS_RenameFile((tree.root + "/outside.txt").c_str(), (gamedir + "/in.txt").c_str()));
    EXPECT_EQ(all_files(tree.root), before);
    // The snapshot compares names only, so the content is read to show that the file was not
    // overwritten.
    EXPECT_EQ(read_bytes(tree.path("outside.txt")), "outside");
}

TEST(FsPaths, WritesReuseExistingDirectoriesWhateverTheirCase) {
    t2_core_init_for_tests();
    game_tree tree;
    tree.put("basekv/Demos/old.dm2", "old");
    tree.put("basekv/Demos/Keep.DM2", "was");
    tree.start();
    int handle = 0;
    // Demos exists and is reused for "demos", while new does not exist and is created inside it
    // with the spelling given. Opening for writing returns 0 on success.
    ASSERT_EQ(FS_FOpenFile("demos/new/one.dm2", &handle, FS_MODE_WRITE), 0);
    ASSERT_EQ(FS_Write("abc", 3, handle), 3);
    FS_FCloseFile(handle);
    EXPECT_EQ(read_bytes(tree.path("basekv/Demos/new/one.dm2")), "abc");
    EXPECT_FALSE(std::filesystem::exists(tree.path("basekv/demos")));
    // An existing file of another case is the one written, as on a system
    // whose names ignore case.
    ASSERT_EQ(FS_FOpenFile("demos/keep.dm2", &handle, FS_MODE_WRITE), 0);
    FS_Write("now", 3, handle);
    FS_FCloseFile(handle);
    EXPECT_EQ(read_bytes(tree.path("basekv/Demos/Keep.DM2")), "now");
    EXPECT_EQ(tree.load("DEMOS/NEW/ONE.DM2"), "abc");
    char path[MAX_OSPATH];
    // The existing folder is returned in its spelling on disk, and the missing file keeps the
    // spelling of the request: "DEMOS/shot.tga" becomes "Demos/shot.tga".
    ASSERT_TRUE(FS_WritePath("DEMOS/shot.tga", path, sizeof path));
    EXPECT_EQ(std::string(path), tree.root + "/basekv/Demos/shot.tga");
}

TEST(FsPaths, RenameNeverReplacesAndRemoveDeletes) {
    t2_core_init_for_tests();
    game_tree tree;
    tree.put("basekv/a.txt", "A");
    tree.put("basekv/b.txt", "B");
    tree.start();
    std::string gd = FS_Gamedir();
    // A plain POSIX rename silently replaces an existing target, so the refusal has to come from
    // FS_RenameFile itself. Reading both files afterwards shows that neither was touched.
    EXPECT_FALSE(FS_RenameFile((gd + "/a.txt").c_str(), (gd + "/b.txt").c_str()));
    EXPECT_EQ(read_bytes(tree.path("basekv/a.txt")), "A");
    EXPECT_EQ(read_bytes(tree.path("basekv/b.txt")), "B");
    EXPECT_TRUE(FS_RenameFile((gd + "/a.txt").c_str(), (gd + "/c.txt").c_str()));
    EXPECT_EQ(tree.load("c.txt"), "A");
    EXPECT_EQ(tree.load("a.txt"), "<missing>");
    EXPECT_TRUE(FS_RemoveFile((gd + "/b.txt").c_str()));
    EXPECT_EQ(tree.load("b.txt"), "<missing>");
    // Removing a file that is already gone reports failure.
    EXPECT_FALSE(FS_RemoveFile((gd + "/b.txt").c_str()));
}

// A tree with symbolic links: out of the game directory to a file and to a
// folder, a dangling one out, and links that stay inside (to a file, to a
// folder, and from the mod into the base game).
struct linked_tree {
    game_tree tree;
    // This folder is a sibling of basekv and mymod under the same test root: outside the game
    // directories, yet still part of the tree.
    std::string outside;
    linked_tree() {
        outside = tree.path("outside");
        tree.put("outside/secret.bsp", "secret");
        tree.put("basekv/shared/in.bsp", "inside");
        tree.put("basekv/maps/plain.bsp", "plain");
        tree.put("mymod/keep.txt", "mod");
        namespace fs = std::filesystem;
        fs::create_symlink(outside + "/secret.bsp", tree.path("basekv/maps/outfile.bsp"));
        fs::create_directory_symlink(outside, tree.path("basekv/outdir"));
        // A symbolic link can be made without its target. Writing through this one would create
        // none.bsp in the outside folder.
        fs::create_symlink(outside + "/none.bsp", tree.path("basekv/maps/dangling.bsp"));
        fs::create_symlink(tree.path("basekv/shared/in.bsp"), tree.path("basekv/maps/infile.bsp"));
        // A relative target is resolved from the folder that holds the link, so "shared" means
        // basekv/shared. In the same way "../../" from mymod/maps reaches the root of the tree.
        fs::create_directory_symlink("shared", tree.path("basekv/indir"));
        // The folder has to exist before a link can be made in it, and the put above created only
        // mymod.
        fs::create_directories(tree.path("mymod/maps"));
        fs::create_symlink("../../basekv/shared/in.bsp", tree.path("mymod/maps/frombase.bsp"));
    }
};

TEST(FsPaths, OutsideNamesAreNotReadThroughLinksThatLeaveTheGameDirectories) {
    t2_core_init_for_tests();
    linked_tree t;
    t.tree.start("mymod");
    const struct {
        const char* name;
        const char* outside_name;  // read with FS_OUTSIDE_NAME
        const char* local;         // read as a local name
    } cases[] = {
        {"maps/outfile.bsp", "<missing>", "secret"},     // a link to a file outside
        {"outdir/secret.bsp", "<missing>", "secret"},    // through a link to a folder outside
        {"maps/infile.bsp", "inside", "inside"},         // a link to a file inside
        {"indir/in.bsp", "inside", "inside"},            // through a link to a folder inside
        {"maps/frombase.bsp", "inside", "inside"},       // from the mod into the base game
        {"MAPS/OUTFILE.BSP", "<missing>", "secret"},     // found without regard to case
        {"maps/plain.bsp", "plain", "plain"},
    };
    for (const auto& c : cases) {
        print_capture out;
        EXPECT_EQ(t.tree.load(c.name, FS_OUTSIDE_NAME), c.outside_name) << c.name;
        // The message shows that the file was refused because of the link and not merely not
        // found. It is checked before the local load below, so the text can come only from the
        // outside read.
        if (std::string(c.outside_name) == "<missing>") {
            EXPECT_NE(out.text().find("a link leads out of the game directories"), std::string::npos) << out.text();
        }
        EXPECT_EQ(t.tree.load(c.name), c.local) << c.name;
    }
    int handle = 0;
    EXPECT_EQ(FS_FOpenFile("outdir/secret.bsp", &handle, FS_MODE_READ | FS_OUTSIDE_NAME), -1);
    EXPECT_EQ(handle, 0);
}

TEST(FsPaths, WritesNeverGoThroughLinksThatLeaveTheGameDirectories) {
    t2_core_init_for_tests();
    linked_tree t;
    t.tree.start();
    // Only the outside folder is compared, since the second half of the test does write inside the
    // game directory.
    std::vector<std::string> outside_before = all_files(t.outside);
    const char* refused[] = {
        "maps/outfile.bsp",   // a link to a file outside
        "MAPS/OutFile.bsp",   // the same, another case
        "maps/dangling.bsp",  // a link to a file outside that does not exist yet
        "outdir/secret.bsp",  // through a link to a folder outside
        "outdir/new.txt",
        "outdir/deeper/new.txt",  // no folder is made outside either
    };
    for (const char* name : refused) {
        // Each mode is tried on each name, because appending or updating an existing file could do
        // as much harm outside as replacing it.
        for (int mode : {FS_MODE_WRITE, FS_MODE_APPEND, FS_MODE_RDWR}) {
            print_capture out;
            int handle = 3;
            EXPECT_EQ(FS_FOpenFile(name, &handle, mode), -1) << name << " mode " << mode;
            EXPECT_EQ(handle, 0);
            EXPECT_NE(out.text().find("a link leads out of the game directories"), std::string::npos)
                << name << ": " << out.text();
        }
        EXPECT_EQ(FS_OpenWriteStdio(name, "wb"), nullptr) << name;
        EXPECT_FALSE(FS_CopyFile("maps/plain.bsp", name)) << name;
    }
    std::string gamedir = FS_Gamedir();
    EXPECT_FALSE(FS_RemoveFile((gamedir + "/outdir/secret.bsp").c_str()));
    EXPECT_FALSE(FS_RenameFile((gamedir + "/maps/plain.bsp").c_str(), (gamedir + "/outdir/moved.bsp").c_str()));
    // The source is reached through the folder link here; moving it would take secret.bsp out of
    // the outside folder.
    EXPECT_FALSE(FS_RenameFile((gamedir + "/outdir/secret.bsp").c_str(), (gamedir + "/maps/taken.bsp").c_str()));
    FS_CreatePath((gamedir + "/outdir/made/x").c_str());
    EXPECT_EQ(all_files(t.outside), outside_before);
    EXPECT_EQ(read_bytes(t.outside + "/secret.bsp"), "secret");
    EXPECT_EQ(read_bytes(t.tree.path("basekv/maps/plain.bsp")), "plain");

    // Links that stay inside are written through.
    int handle = 0;
    ASSERT_EQ(FS_FOpenFile("maps/infile.bsp", &handle, FS_MODE_WRITE), 0);
    FS_Write("new", 3, handle);
    FS_FCloseFile(handle);
    EXPECT_EQ(read_bytes(t.tree.path("basekv/shared/in.bsp")), "new");
    // Opening for append returns the current length, 3 for "new", and the two bytes written next
    // make it "newer".
    ASSERT_EQ(FS_FOpenFile("maps/infile.bsp", &handle, FS_MODE_APPEND), 3);
    FS_Write("er", 2, handle);
    FS_FCloseFile(handle);
    EXPECT_EQ(read_bytes(t.tree.path("basekv/shared/in.bsp")), "newer");
    // The missing folder sub is created behind the link, in basekv/shared.
    EXPECT_TRUE(FS_CopyFile("maps/plain.bsp", "indir/sub/copy.bsp"));
    EXPECT_EQ(read_bytes(t.tree.path("basekv/shared/sub/copy.bsp")), "plain");
    FILE* file = FS_OpenWriteStdio("indir/stdio.txt", "wb");
    ASSERT_NE(file, nullptr);
    fclose(file);
    EXPECT_TRUE(std::filesystem::exists(t.tree.path("basekv/shared/stdio.txt")));
    // The source is named through the link and the target is a real folder. The removal that
    // follows succeeds only if the file arrived there.
    EXPECT_TRUE(FS_RenameFile((gamedir + "/indir/stdio.txt").c_str(), (gamedir + "/maps/stdio.txt").c_str()));
    EXPECT_TRUE(FS_RemoveFile((gamedir + "/maps/stdio.txt").c_str()));
}

TEST(FsPaths, ResolvePathRefusesRatherThanCuts) {
    t2_core_init_for_tests();
    game_tree tree;
    tree.put("basekv/Models/Box.md2", "m");
    tree.start();
    char out[MAX_OSPATH];
    ASSERT_TRUE(FS_ResolvePath(FS_Gamedir(), "models/box.md2", out, sizeof out));
    EXPECT_EQ(std::string(out), tree.root + "/basekv/Models/Box.md2");
    // Success does not require the file to exist: Models takes its spelling from disk, and the
    // parts with no match are appended as given.
    ASSERT_TRUE(FS_ResolvePath(FS_Gamedir(), "models/new/file.txt", out, sizeof out));
    EXPECT_EQ(std::string(out), tree.root + "/basekv/Models/new/file.txt");
    // The request alone would fit, with 14 characters and the terminator, but the full path ends
    // in "/basekv/Models/Box.md2", which is 22 characters already. The result is an empty string,
    // not a shortened path that might name another file.
    char small[16];
    EXPECT_FALSE(FS_ResolvePath(FS_Gamedir(), "models/box.md2", small, sizeof small));
    EXPECT_STREQ(small, "");
    // At 120 characters this is within the 127 that the name check allows, so that limit does not
    // cover it; the path joined with the game directory is what has to fit into out.
    std::string long_name = std::string(120, 'q');
    EXPECT_FALSE(FS_ResolvePath(FS_Gamedir(), long_name.c_str(), out, sizeof out));
}

}  // namespace
