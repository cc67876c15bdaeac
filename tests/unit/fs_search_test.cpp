// The search list and the handles: search order, spans, game directories,
// gzip files, whole-file loads, the handle table, restarts and commands.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/core.h"
#include "filesystem/filesystem.h"
#include "tests/support/archive_writer.h"
#include "tests/support/core_fixture.h"

namespace {

// Starts the file system on prepared trees and follows files through the search list, the handles
// and the console commands. Contents usually name the place they came from, so a single load shows
// which directory or archive won. Settings such as the game and the pack loading switch must be
// made before tree.start or FS_Restart, because the search list is built there. Handles stay open
// until they are closed, even across a restart, and several tests check by zone tag that no memory
// is left behind. Misuse that ends the program is tried in child processes.
int count_lines(const std::string& text) { return (int)std::count(text.begin(), text.end(), '\n'); }

// Returns everything the command line printed, so tests can compare whole command outputs.
std::string run(const char* line) {
    print_capture out;
    Cmd_ExecuteLine(line);
    return out.text();
}

// A base game and a mod, each with archives and loose files whose contents
// say where they came from.
void build_layered_tree(const game_tree& tree) {
    // The same names recur on purpose. order.txt is in every base pack, low.txt is both packed and
    // loose, and modloose.txt and both.txt are in the base and in the mod, so each rule of
    // precedence has a name that decides it.
    tree.put("basekv/pak0.pak", pack_image({{"order.txt", "pak0"}, {"low.txt", "pak0"}, {"modloose.txt", "base-pak0"},
                                            {"both.txt", "base-pak0"}}));
    tree.put("basekv/pak1.pak", pack_image({{"order.txt", "pak1"}, {"mid.txt", "pak1"}}));
    tree.put("basekv/pak10.pak", pack_image({{"order.txt", "pak10"}}));
    tree.put("basekv/pak123.pak", pack_image({{"order.txt", "pak123"}, {"extra.txt", "pak123"}}));
    // A failed ASSERT returns from this helper alone; the calling test then carries on with an
    // incomplete tree.
    ASSERT_TRUE(write_zip(tree.path("basekv/zz.pkz"), {{"zipped.txt", "zip"}, {"mid.txt", "zip"}}));
    tree.put("basekv/loose.txt", "base-loose");
    tree.put("basekv/low.txt", "base-loose");
    tree.put("mymod/modloose.txt", "mod-loose");
    tree.put("mymod/both.txt", "mod-loose");
    tree.put("mymod/pak0.pak", pack_image({{"both.txt", "mod-pak"}}));
}

TEST(FsSearch, SearchOrderAcrossModAndBase) {
    t2_core_init_for_tests();
    game_tree tree;
    build_layered_tree(tree);
    tree.start("mymod");
    struct expectation {
        const char* name;
        const char* from;
    };
    const expectation cases[] = {
        {"order.txt", "pak10"},         // pak10 after pak1 after pak0, searched first
        {"mid.txt", "zip"},             // zip archives before pack files
        {"low.txt", "pak0"},            // archives before loose files of the same directory
        {"loose.txt", "base-loose"},
        {"zipped.txt", "zip"},
        {"modloose.txt", "mod-loose"},  // the mod's loose file beats a base pack
        {"both.txt", "mod-pak"},        // the mod's pack beats the mod's loose file
        {"extra.txt", "<missing>"},     // pak123 is not numbered: not loaded by default
    };
    // The rows go from first to last, and the check that follows depends on the last one being a
    // miss.
    for (const expectation& c : cases) EXPECT_EQ(tree.load(c.name), c.from) << c.name;
    EXPECT_TRUE(FS_FileFromPack() == false);  // the last load was a miss
    tree.load("order.txt");
    EXPECT_TRUE(FS_FileFromPack());
    tree.load("loose.txt");
    EXPECT_FALSE(FS_FileFromPack());

    std::string r = tree.root;
    // The listing is in search order, with the dashed line between the mod and the base.
    // pak123.pak is absent, since it was not loaded.
    EXPECT_EQ(run("path"), "Current search path:\n" + r + "/mymod/pak0.pak (1 files)\n" + r + "/mymod\n" +
                               "----------\n" + r + "/basekv/zz.pkz (2 files)\n" + r + "/basekv/pak10.pak (1 files)\n" +
                               r + "/basekv/pak1.pak (2 files)\n" + r + "/basekv/pak0.pak (4 files)\n" + r +
                               "/basekv\n");
    // The same archives in the same order, without the directories.
    EXPECT_EQ(run("paklist"), "PackFile: " + r + "/mymod/pak0.pak (1 files)\nPackFile: " + r +
                                  "/basekv/zz.pkz (2 files)\nPackFile: " + r + "/basekv/pak10.pak (1 files)\nPackFile: " +
                                  r + "/basekv/pak1.pak (2 files)\nPackFile: " + r + "/basekv/pak0.pak (4 files)\n");
    // Null asks for the first directory, and passing a result back gives the next. Archives are
    // passed over, and null marks the end after the base.
    EXPECT_STREQ(FS_NextPath(nullptr), (r + "/mymod").c_str());
    EXPECT_STREQ(FS_NextPath(FS_NextPath(nullptr)), (r + "/basekv").c_str());
    EXPECT_EQ(FS_NextPath(FS_NextPath(FS_NextPath(nullptr))), nullptr);
}

TEST(FsSearch, SpansChooseModBaseLooseOrArchives) {
    t2_core_init_for_tests();
    game_tree tree;
    build_layered_tree(tree);
    tree.start("mymod");
    struct span_case {
        int flags;
        const char* name;
        const char* from;
    };
    // Each flag takes away places that would otherwise win. low.txt normally comes from pak0, but
    // with base and loose combined it comes from the directory. modloose.txt from packs alone
    // comes from the base, because the mod has it just as a loose file.
    const span_case cases[] = {
        {FS_BASE_ONLY, "modloose.txt", "base-pak0"},
        {FS_GAME_ONLY, "modloose.txt", "mod-loose"},
        {FS_GAME_ONLY, "order.txt", "<missing>"},
        {FS_LOOSE_ONLY, "both.txt", "mod-loose"},
        {FS_LOOSE_ONLY, "order.txt", "<missing>"},
        {FS_PACKS_ONLY, "modloose.txt", "base-pak0"},
        {FS_PACKS_ONLY, "loose.txt", "<missing>"},
        {FS_BASE_ONLY | FS_LOOSE_ONLY, "low.txt", "base-loose"},
    };
    for (const span_case& c : cases) EXPECT_EQ(tree.load(c.name, c.flags), c.from) << c.name << " flags " << c.flags;
    EXPECT_TRUE(FS_FileExists("modloose.txt"));
    EXPECT_FALSE(FS_FileExists("order.txt"));  // only the mod's paths count while a mod is active
}

TEST(FsSearch, WithoutAModGameOnlySearchesEverything) {
    t2_core_init_for_tests();
    game_tree tree;
    build_layered_tree(tree);
    tree.start();
    // The mod part of the list is empty here, so the flag falls back to the whole list instead of
    // finding nothing.
    EXPECT_EQ(tree.load("order.txt", FS_GAME_ONLY), "pak10");
    EXPECT_TRUE(FS_FileExists("order.txt"));
    EXPECT_TRUE(FS_FileExists("LOOSE.TXT"));
    EXPECT_FALSE(FS_FileExists("modloose.txt.x"));
    std::string r = tree.root;
    EXPECT_EQ(run("path").substr(0, 32), "Current search path:\n----------\n");
}

TEST(FsSearch, NumberedPackRules) {
    t2_core_init_for_tests();
    // Every archive holds order.txt with the archive's own file name as contents, so a load names
    // the archive that is searched first.
    struct pack_case {
        std::vector<std::string> files;
        bool allpak;
        const char* order_from;  // what "order.txt" loads
        int archives;            // lines of paklist
    };
    // One or two digits make a numbered pack; pak123.pak loads just with the switch on, and then
    // comes ahead of pak1.pak. A number is turned back into a name without leading zeros, so
    // pak07.pak and pak7.pak together yield one archive. Among the other packs the later path
    // wins, hence b.pak before a.pak. Zip archives load without the switch.
    const pack_case cases[] = {
        {{"pak0.pak", "pak1.pak", "pak10.pak"}, false, "pak10.pak", 3},
        {{"pak07.pak"}, false, "<missing>", 0},  // recorded as 7, opened as pak7.pak
        {{"pak07.pak", "pak7.pak"}, false, "pak7.pak", 1},
        {{"PAK2.PAK", "pak1.pak"}, false, "PAK2.PAK", 2},
        {{"pak123.pak", "pak1.pak"}, false, "pak1.pak", 1},
        {{"pak123.pak", "pak1.pak"}, true, "pak123.pak", 2},
        {{"pak1.pak", "b.pak", "a.pak"}, true, "b.pak", 3},  // others by path, after the numbered ones
        {{"other.pak"}, false, "<missing>", 0},
        {{"pak1.pak", "data.pkz"}, false, "data.pkz", 2},
    };
    for (const pack_case& c : cases) {
        // A new tree for each row keeps the archives of one row out of the next.
        game_tree tree;
        for (const std::string& f : c.files) {
            // The length is tested first because the subtraction would wrap round for a name
            // shorter than four characters.
            if (f.size() > 4 && f.substr(f.size() - 4) == ".pkz")
                ASSERT_TRUE(write_zip(tree.path("basekv/" + f), {{"order.txt", f}}));
            else
                tree.put("basekv/" + f, pack_image({{"order.txt", f}}));
        }
        // The variable has to exist before it can be set, and to be set before the start. It
        // outlives the row, so rows that want it off must say so.
        Cvar_Get("fs_allpakloading", "0", CV_ARCHIVE);
        Cvar_Set("fs_allpakloading", c.allpak ? "1" : "0");
        tree.start();
        EXPECT_EQ(tree.load("order.txt"), c.order_from) << c.files[0];
        // paklist prints one line per archive and nothing when there are none, so the line count
        // is the archive count.
        EXPECT_EQ(count_lines(run("paklist")), c.archives) << c.files[0];
    }
}

struct gamedir_case {
    const char* game;
    const char* dir;      // below the root
    // Refused names do not stop the start: the game falls back to the base directory.
    const char* gamedir;  // the gamedir variable
    const char* message;  // printed when the name is refused
};

TEST(FsSearch, GameDirectoryNamesAreSingleNames) {
    t2_core_init_for_tests();
    // The base game's own name, in any case, counts as no mod and leaves both variables empty. A
    // backslash is already refused by the rules for info variables, so that row expects a
    // different message from the other refused names.
    const gamedir_case cases[] = {
        {"", "basekv", "", nullptr},
        {"basekv", "basekv", "", nullptr},
        {"BASEKV", "basekv", "", nullptr},
        {"mymod", "mymod", "mymod", nullptr},
        {"../x", "basekv", "", "Gamedir should be a single filename, not a path\n"},
        {"a/b", "basekv", "", "Gamedir should be a single filename, not a path\n"},
        {"a\\b", "basekv", "", "Invalid info cvar value"},  // never reaches the variable
        {"c:", "basekv", "", "Gamedir should be a single filename, not a path\n"},
        {".", "basekv", "", "Gamedir should be a single filename, not a path\n"},
        {".hidden", "basekv", "", "Gamedir should be a single filename, not a path\n"},
    };
    for (const gamedir_case& c : cases) {
        game_tree tree;
        // Must exist before the start, which is when the name is checked and the refusal printed.
        print_capture out;
        tree.start(c.game);
        EXPECT_EQ(std::string(FS_Gamedir()), tree.root + "/" + c.dir) << c.game;
        EXPECT_STREQ(Cvar_String("gamedir"), c.gamedir) << c.game;
        // A refused or redundant name is also cleared from "game", so the variable agrees with the
        // directory in use.
        if (!c.gamedir[0]) {
            EXPECT_STREQ(Cvar_String("game"), "") << c.game;
        }
        if (c.message)
            EXPECT_NE(out.text().find(c.message), std::string::npos) << c.game << ": " << out.text();
        else
            EXPECT_EQ(out.text().find("Gamedir"), std::string::npos) << c.game << ": " << out.text();
    }
}

TEST(FsSearch, GzipFilesWriteAndReadBack) {
    t2_core_init_for_tests();
    game_tree tree;
    tree.start();
    std::string text;
    for (int i = 0; i < 2000; i++) text += "line " + std::to_string(i) + "\n";
    int handle = 0;
    ASSERT_EQ(FS_FOpenFile("sub/new.txt.gz", &handle, FS_MODE_WRITE), 0);
    // The inflated size of gzip data is not known in advance, so the length is reported as -1 for
    // writing and for reading alike.
    EXPECT_EQ(FS_GetFileLength(handle), -1);
    ASSERT_EQ(FS_Write(text.data(), (int)text.size(), handle), (int)text.size());
    FS_FCloseFile(handle);
    std::string on_disk = read_bytes(tree.path("basekv/sub/new.txt.gz"));
    ASSERT_GE(on_disk.size(), 2u);
    // 0x1f 0x8b is the signature every gzip file begins with. Together with the smaller size it
    // proves that the data was really compressed.
    EXPECT_EQ((unsigned char)on_disk[0], 0x1f);
    EXPECT_EQ((unsigned char)on_disk[1], 0x8b);
    EXPECT_LT(on_disk.size(), text.size());

    int length = FS_FOpenFile("sub/new.txt.gz", &handle, FS_MODE_READ);
    EXPECT_EQ(length, (int)on_disk.size());  // the open reports the compressed size
    EXPECT_EQ(FS_GetFileLength(handle), -1);
    // The buffer is 100 bytes larger than the text, so the read must stop at the end of the data
    // and return the true count.
    std::string back(text.size() + 100, '\0');
    EXPECT_EQ(FS_Read(back.data(), (int)back.size(), handle), (int)text.size());
    back.resize(text.size());
    EXPECT_EQ(back, text);
    FS_FCloseFile(handle);

    EXPECT_EQ(tree.load("sub/new.txt.gz"), text);  // loads as its inflated contents
    // With no buffer the call still reports the inflated length, 18890 bytes here, not the size on
    // disk.
    EXPECT_EQ(FS_LoadFile("SUB/NEW.TXT.gz", nullptr), (int)text.size());
    EXPECT_EQ(tree.load("sub/new.txt.gz", FS_NO_GZIP), on_disk);
    // A file named .gz that is not gzip data is refused, not read raw.
    tree.put("basekv/fake.gz", "plain text");
    print_capture out;
    EXPECT_EQ(tree.load("fake.gz"), "<missing>");
    EXPECT_NE(out.text().find("not a GZIP file?"), std::string::npos);
    EXPECT_EQ(tree.load("fake.gz", FS_NO_GZIP), "plain text");
    // Damaged compressed data is a failed load.
    std::string damaged = gzip_bytes(text);
    damaged.resize(damaged.size() / 2);
    tree.put("basekv/cut.gz", damaged);
    EXPECT_EQ(tree.load("cut.gz"), "<missing>");
}

TEST(FsSearch, LoadFileEdges) {
    t2_core_init_for_tests();
    game_tree tree;
    tree.put("basekv/empty.txt", "");
    tree.put("basekv/data.bin", std::string("a\0b", 3));
    tree.start();
    // An invalid non-null value, so that a call which leaves the pointer alone is noticed.
    void* buffer = (void*)1;
    // An empty file gives length 0 and a real buffer holding one zero byte. A missing file gives
    // -1 and null, so callers can tell the two apart.
    ASSERT_EQ(FS_LoadFile("empty.txt", &buffer), 0);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(((char*)buffer)[0], 0);
    FS_FreeFile(buffer);
    buffer = (void*)1;
    EXPECT_EQ(FS_LoadFile("missing.txt", &buffer), -1);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(FS_LoadFile("data.bin", nullptr), 3);
    ASSERT_EQ(FS_LoadFile("data.bin", &buffer), 3);
    // Three bytes of data, with a zero among them, and the terminator that the load adds beyond
    // the returned length.
    EXPECT_EQ(std::string((char*)buffer, 4), std::string("a\0b\0", 4));
    FS_FreeFile(buffer);
    // Loads that merely ask for the length, and those that fail, must also release any buffer they
    // used.
    EXPECT_EQ(Z_TagStats(TAG_FS_FILES).blocks, 0);
    // Refused names are not looked up at all.
    print_capture out;
    // The path would lead to a file that exists, so the failure can come only from the name check.
    EXPECT_EQ(FS_LoadFile("../basekv/data.bin", nullptr), -1);
    EXPECT_NE(out.text().find("FS_FOpenFileRead: refusing '../basekv/data.bin'"), std::string::npos);
}

TEST(FsSearch, ArchiveMembersThatLieAboutTheirDataFailToLoad) {
    t2_core_init_for_tests();
    game_tree tree;
    std::string big(100000, 'b');
    // The last value is the size stated in the directory. fine.bin states the truth and serves as
    // the control; the other two state too little and too much.
    ASSERT_TRUE(write_zip(tree.path("basekv/lies.pkz"), {
                                                            {"bomb.bin", big, true, 10},       // inflates past 10 bytes
                                                            {"short.bin", "abc", true, 5000},  // inflates short
                                                            {"fine.bin", big, true, 100000},
                                                        }));
    tree.start();
    EXPECT_EQ(tree.load("fine.bin"), big);
    print_capture out;
    EXPECT_EQ(tree.load("bomb.bin"), "<missing>");
    EXPECT_EQ(tree.load("short.bin"), "<missing>");
    // bomb.bin fills its stated 10 bytes exactly, so the count alone looks right and the checksum
    // over the full data is what exposes it. short.bin already fails on the count, 3 of 5000.
    EXPECT_NE(out.text().find("FS_LoadFile: bomb.bin: read 10 of 10 bytes, checksum mismatch"), std::string::npos)
        << out.text();
    EXPECT_NE(out.text().find("FS_LoadFile: short.bin: read 3 of 5000 bytes"), std::string::npos) << out.text();
    // Streaming reads stop at the stated size too.
    int handle = 0;
    // Opening succeeds with the stated size, because the data is not examined until it is read.
    ASSERT_EQ(FS_FOpenFile("bomb.bin", &handle, FS_MODE_READ), 10);
    std::string buffer(1000, '\0');
    EXPECT_EQ(FS_Read(buffer.data(), 1000, handle), 10);
    FS_FCloseFile(handle);
    EXPECT_EQ(Z_TagStats(TAG_FS_FILES).blocks, 0);
}

TEST(FsSearch, AModArchiveWithAnUnknownMethodIsNotFatal) {
    t2_core_init_for_tests();
    game_tree tree;
    ASSERT_TRUE(write_zip(tree.path("basekv/odd.pkz"), {{"odd.txt", std::string(100, 'o')}, {"ok.txt", "ok", false}}));
    std::string bytes = read_bytes(tree.path("basekv/odd.pkz"));
    // The compression method of the first member, in its local header and
    // in its central-directory header.
    size_t local = bytes.find(std::string("PK\x03\x04", 4));
    size_t central = bytes.find(std::string("PK\x01\x02", 4));
    ASSERT_NE(local, std::string::npos);
    ASSERT_NE(central, std::string::npos);
    // The method field starts 8 bytes into the local header and 10 into the central one. Both
    // copies are changed so that they still agree, and the file must be rewritten before the start
    // reads its directory.
    bytes[local + 8] = 99;
    bytes[central + 10] = 99;
    tree.put("basekv/odd.pkz", bytes);
    tree.start();
    print_capture out;
    EXPECT_EQ(tree.load("odd.txt"), "<missing>");
    EXPECT_NE(out.text().find("failed"), std::string::npos) << out.text();
    // The second member is stored and untouched; a bad neighbour must not cost the rest of the
    // archive.
    EXPECT_EQ(tree.load("ok.txt"), "ok");
}

TEST(FsSearch, PackMemberReadsStayInsideTheMember) {
    t2_core_init_for_tests();
    game_tree tree;
    tree.put("basekv/pak0.pak", pack_image({{"first.txt", "0123456789"}, {"second.txt", "SECRET"}}));
    tree.start();
    int handle = 0;
    ASSERT_EQ(FS_FOpenFile("first.txt", &handle, FS_MODE_READ), 10);
    std::string buffer(64, '\0');
    // 4 and then 6 bytes use up the ten of the member, although 60 were asked for. Once the end is
    // reached, a read returns 0.
    EXPECT_EQ(FS_Read(buffer.data(), 4, handle), 4);
    EXPECT_EQ(FS_Read(buffer.data() + 4, 60, handle), 6);  // never into the next member
    EXPECT_EQ(buffer.substr(0, 10), "0123456789");
    EXPECT_EQ(FS_Read(buffer.data(), 60, handle), 0);
    FS_FCloseFile(handle);
    // The pack shrinks under the running program: the load fails, nothing
    // outside the buffer is read.
    std::filesystem::resize_file(tree.path("basekv/pak0.pak"), 12 + 12);
    // The file was cut to 24 bytes. second.txt lies at 12 + 10 = 22, so 2 of its 6 bytes remain.
    // The directory was read at the start and still lists it, so the shortfall appears during the
    // read.
    EXPECT_EQ(tree.load("second.txt"), "<missing>");
}

TEST(FsSearch, TwoHandlesOnOneZipMemberReadIndependently) {
    t2_core_init_for_tests();
    game_tree tree;
    std::string data;
    // The letters repeat every 26 bytes, which does not divide 1000, so a piece delivered twice or
    // to the wrong handle would break the pattern.
    for (int i = 0; i < 10000; i++) data += (char)('a' + i % 26);
    ASSERT_TRUE(write_zip(tree.path("mymod/m.pkz"), {{"shared.bin", data}}));
    tree.start("mymod");
    int a = 0, b = 0;
    ASSERT_EQ(FS_FOpenFile("shared.bin", &a, FS_MODE_READ), 10000);
    ASSERT_EQ(FS_FOpenFile("shared.bin", &b, FS_MODE_READ), 10000);
    std::string got_a, got_b;
    char piece[1024];
    // Ten pieces of 1000 bytes cover the member, taken by turns so that a shared read position
    // would mix the two results.
    for (int round = 0; round < 10; round++) {
        int n = FS_Read(piece, 1000, a);
        got_a.append(piece, (size_t)n);
        n = FS_Read(piece, 1000, b);
        got_b.append(piece, (size_t)n);
        // Halfway through, with 5000 bytes read on each handle.
        if (round == 4) {
            // A mod change releases the archive; the handles own their streams.
            Cvar_ForceSet("game", "");
            FS_Restart();
            EXPECT_EQ(std::string(FS_Gamedir()), tree.root + "/basekv");
        }
    }
    EXPECT_EQ(got_a, data);
    EXPECT_EQ(got_b, data);
    FS_FCloseFile(a);
    FS_FCloseFile(b);
    // The mod has left the search list: the open handles could finish, but a new lookup finds
    // nothing.
    EXPECT_EQ(tree.load("shared.bin"), "<missing>");
}

TEST(FsSearch, RestartSwitchesTheModAndKeepsTheBase) {
    t2_core_init_for_tests();
    game_tree tree;
    build_layered_tree(tree);
    tree.put("othermod/modloose.txt", "other");
    tree.start("mymod");
    EXPECT_EQ(tree.load("modloose.txt"), "mod-loose");
    // The new value takes effect at the restart and not before.
    Cvar_ForceSet("game", "othermod");
    print_capture out;
    FS_Restart();
    EXPECT_NE(out.text().find("---------- FS_Restart ----------\n"), std::string::npos);
    EXPECT_EQ(tree.load("modloose.txt"), "other");
    // mymod held two copies of both.txt. Neither may survive the switch, so the base copy shows
    // through again.
    EXPECT_EQ(tree.load("both.txt"), "base-pak0");
    EXPECT_EQ(tree.load("order.txt"), "pak10");
    EXPECT_STREQ(Cvar_String("gamedir"), "othermod");
    // A refused name during a restart falls back to the base, as it does at the first start, and
    // drops the previous mod.
    Cvar_ForceSet("game", "bad/name");
    FS_Restart();
    EXPECT_EQ(std::string(FS_Gamedir()), tree.root + "/basekv");
    EXPECT_EQ(tree.load("modloose.txt"), "base-pak0");
}

TEST(FsSearch, WriteModesAndPositions) {
    t2_core_init_for_tests();
    game_tree tree;
    tree.start();
    int handle = 0;
    ASSERT_EQ(FS_FOpenFile("log.txt", &handle, FS_MODE_RDWR), -1);  // update needs an existing file
    EXPECT_EQ(handle, 0);
    ASSERT_EQ(FS_FOpenFile("log.txt", &handle, FS_MODE_WRITE | FS_FLUSH_SYNC), 0);
    FS_Write("hello", 5, handle);
    // Read while the handle is still open; without the sync flag the bytes could still be waiting
    // in a buffer.
    EXPECT_EQ(read_bytes(tree.path("basekv/log.txt")), "hello");  // flushed at once
    EXPECT_EQ(FS_GetFileLength(handle), 5);
    FS_FCloseFile(handle);
    // Opening an existing file returns its present length, 5 here and 11 after the append.
    ASSERT_EQ(FS_FOpenFile("log.txt", &handle, FS_MODE_APPEND), 5);
    FS_Write(" world", 6, handle);
    FS_FCloseFile(handle);
    ASSERT_EQ(FS_FOpenFile("log.txt", &handle, FS_MODE_RDWR), 11);
    // The final contents show that writing in update mode begins at the end of the file and not
    // over the first byte.
    FS_Write("!", 1, handle);
    FS_FCloseFile(handle);
    EXPECT_EQ(tree.load("log.txt"), "hello world!");
}

TEST(FsSearch, BeforeStartUpNothingOpens) {
    t2_core_init_for_tests();
    // No tree is started in this test. Calls must fail softly in that state and still clear the
    // handle.
    int handle = 3;
    EXPECT_EQ(FS_FOpenFile("x", &handle, FS_MODE_READ), -1);
    EXPECT_EQ(handle, 0);
    EXPECT_EQ(FS_FOpenFile("x", &handle, FS_MODE_WRITE), -1);
    void* buffer = nullptr;
    EXPECT_EQ(FS_LoadFile("x", &buffer), -1);
    EXPECT_FALSE(FS_CopyFile("a", "b"));
    EXPECT_FALSE(FS_RemoveFile("/tmp/x"));
}

using FsSearchDeathTest = ::testing::Test;

TEST(FsSearchDeathTest, HandleMisuseIsFatal) {
    t2_core_init_for_tests();
    struct death_case {
        const char* what;
        // A plain function pointer, so the actions cannot capture anything and have to use the
        // fixed file names placed in the tree below.
        void (*action)();
        const char* message;
    };
    // Handles run from 1 to 8, so the ninth open finds none free, and 0 and 9 lie just outside the
    // range. The first open gets handle 1, which is the number reported for the double close.
    const death_case cases[] = {
        {"ninth open",
         [] {
             int h;
             for (int i = 0; i < 9; i++) FS_FOpenFile("x.txt", &h, FS_MODE_READ);
         },
         "FS_AllocHandle: none free"},
        {"handle 0", [] { FS_FCloseFile(0); }, "FS_FileForHandle: invalid handle: 0"},
        {"handle 9", [] { FS_GetFileLength(9); }, "FS_FileForHandle: invalid handle: 9"},
        {"freed handle",
         [] {
             int h;
             FS_FOpenFile("x.txt", &h, FS_MODE_READ);
             FS_FCloseFile(h);
             FS_FCloseFile(h);
         },
         "FS_FileForHandle: free file: 1"},
        {"write on a pack member",
         [] {
             int h;
             FS_FOpenFile("p.txt", &h, FS_MODE_READ);
             FS_Write("x", 1, h);
         },
         "FS_Write: illegal file type"},
        {"null name", [] { FS_FOpenFile(nullptr, nullptr, 0); }, "FS_FOpenFile: NULL"},
        {"null load", [] { FS_LoadFile(nullptr, nullptr); }, "FS_LoadFile: NULL"},
        {"null free", [] { FS_FreeFile(nullptr); }, "FS_FreeFile: NULL"},
    };
    // Built once in the parent; the child processes merely read these files.
    game_tree tree;
    tree.put("basekv/x.txt", "x");
    tree.put("basekv/pak0.pak", pack_image({{"p.txt", "p"}}));
    for (const death_case& c : cases) {
        // The block runs in a child process, so each case has its own handle table and the parent
        // is not ended. A case passes only with exit code 1 and the message on the error output;
        // an action that returns reaches exit code 0 and fails.
        EXPECT_EXIT(
            {
                tree.start();
                c.action();
                fprintf(stderr, "survived\n");
                exit(0);
            },
            ::testing::ExitedWithCode(1), c.message)
            << c.what;
    }
    // A failed open leaves its handle free: many misses in a row are fine.
    tree.start();
    int h = 0;
    // 20 misses are more than the 8 handles, so a single handle lost per miss would end the
    // program before the loop does.
    for (int i = 0; i < 20; i++) EXPECT_EQ(FS_FOpenFile("missing.txt", &h, FS_MODE_READ), -1);
}

TEST(FsSearch, CommandsReportWhereFilesComeFrom) {
    t2_core_init_for_tests();
    game_tree tree;
    ASSERT_TRUE(write_zip(tree.path("basekv/z.pkz"), {{"maps/kvdm1.bsp", std::string(4321, 'm')}}));
    ASSERT_TRUE(write_zip(tree.path("basekv/dirs.pkz"), {{"only/", ""}}));
    tree.put("basekv/Docs/ReadMe.TXT", "r");
    tree.put("basekv/docs2.txt", "d");
    tree.start();
    std::string r = tree.root;
    // The answer repeats the name as typed, then gives the member's own spelling and its
    // uncompressed size.
    EXPECT_EQ(run("whereis maps/KVDM1.bsp"),
              "maps/KVDM1.bsp is found in pakfile " + r + "/basekv/z.pkz as maps/kvdm1.bsp, 4321 bytes.\n");
    // For a loose file the path is shown as spelled on disk, which reveals what the caseless
    // lookup matched.
    EXPECT_EQ(run("whereis docs/readme.txt"), "docs/readme.txt is found on disk as " + r + "/basekv/Docs/ReadMe.TXT\n");
    EXPECT_EQ(run("whereis nothing.txt"), "Can't find nothing.txt\n");
    EXPECT_EQ(run("whereis"), "Purpose: Find where a file is being loaded from on the filesystem.\nSyntax : whereis "
                              "<path>\nExample: whereis maps/kvdm1.bsp\n");
    std::string dir = run("dir *.txt");
    // The pattern covers the game directory itself and does not descend, so the text file in Docs
    // is left out.
    EXPECT_EQ(dir, "Directory of " + r + "/basekv/*.txt\n----\ndocs2.txt\n\n");
    // "docs" finds the directory Docs, and the names are printed in lower case.
    EXPECT_NE(run("dir docs/*").find("\nreadme.txt\n"), std::string::npos);
    // A zip of directories only has no members: the average must not divide by zero.
    std::string stats = run("fs_stats");
    EXPECT_NE(stats.find(r + "/basekv/dirs.pkz hashSize: 1\n"), std::string::npos) << stats;
    // One member sits in one bucket, so both figures are 1. The empty archive is loaded as well
    // and does not pull the average down.
    EXPECT_NE(stats.find("Maximum hash bucket length is 1, average is 1.00\n"), std::string::npos) << stats;
    EXPECT_NE(stats.find("Dumping longest bucket (" + r + "/basekv/z.pkz):\nmaps/kvdm1.bsp\n"), std::string::npos)
        << stats;
}

TEST(FsSearch, StatsWithOnlyEmptyArchivesOrNone) {
    t2_core_init_for_tests();
    {
        // The inner scope ends this tree before the second one is set up, so the two starts do not
        // overlap.
        game_tree tree;
        tree.start();
        EXPECT_EQ(run("fs_stats"), "No stats to display\n");
    }
    game_tree tree;
    ASSERT_TRUE(write_zip(tree.path("basekv/dirs.pkz"), {{"only/", ""}}));
    tree.start();
    std::string stats = run("fs_stats");
    // An archive is loaded but has no members, which differs from having no archives: the figures
    // are printed, as zeros.
    EXPECT_NE(stats.find("Maximum hash bucket length is 0, average is 0.00\n"), std::string::npos) << stats;
}

TEST(FsSearch, CopyFileIsByteForByteAndNeverOntoItself) {
    t2_core_init_for_tests();
    game_tree tree;
    // The size makes a copy in several pieces likely, and the single 'Z' would reveal bytes that
    // were lost or moved.
    std::string member(300000, 'q');
    member[12345] = 'Z';
    tree.put("basekv/pak0.pak", pack_image({{"maps/big.bsp", member}}));
    std::string compressed = gzip_bytes("inflated text");
    tree.put("basekv/a.gz", compressed);
    tree.put("basekv/same.txt", "precious");
    tree.start();
    // The target directory does not exist yet and is created by the copy.
    EXPECT_EQ(run("copyfile maps/big.bsp copies/big.bsp"), "File copied successfully\n");
    EXPECT_EQ(read_bytes(tree.path("basekv/copies/big.bsp")), member);
    // The copy takes the compressed bytes as they are; inflating them would store plain text under
    // a .gz name, which the next load would refuse.
    EXPECT_TRUE(FS_CopyFile("a.gz", "b.gz"));
    EXPECT_EQ(read_bytes(tree.path("basekv/b.gz")), compressed);
    EXPECT_EQ(tree.load("b.gz"), "inflated text");
    // Opening the target for writing empties it, so the two must be compared before that, or the
    // source would be lost.
    EXPECT_EQ(run("copyfile same.txt same.txt"), "FS_CopyFile: same.txt is the source itself\nFailed to copy file\n");
    // Two spellings of one file, by case and by "./", so comparing the names as text would not be
    // enough.
    EXPECT_NE(run("copyfile SAME.TXT ./same.txt").find("is the source itself"), std::string::npos);
    EXPECT_EQ(read_bytes(tree.path("basekv/same.txt")), "precious");
    // A member copied onto its own archive would truncate the archive.
    std::string pack_before = read_bytes(tree.path("basekv/pak0.pak"));
    EXPECT_EQ(run("copyfile maps/big.bsp pak0.pak"), "FS_CopyFile: pak0.pak is the source itself\nFailed to copy file\n");
    EXPECT_EQ(read_bytes(tree.path("basekv/pak0.pak")), pack_before);
    EXPECT_EQ(run("copyfile missing.txt x.txt"), "Failed to copy file\n");
    // A copy without a source must fail before it creates the target, or an empty file would
    // remain.
    EXPECT_FALSE(std::filesystem::exists(tree.path("basekv/x.txt")));
    EXPECT_EQ(run("copyfile only"), "Usage: copyfile <sourcePath> <destPath>\n");
}

TEST(FsSearch, ListFilesLowerCasesFullPaths) {
    t2_core_init_for_tests();
    game_tree tree;
    tree.put("basekv/players/Male/a.pcx", "");
    tree.put("basekv/players/Female/b.pcx", "");
    tree.put("basekv/players/readme.txt", "");
    tree.start();
    int count = 0;
    // "*.*" also matches names without a dot, here the two directories.
    std::string pattern = std::string(FS_Gamedir()) + "/players/*.*";
    // FIND_SUBDIR asks for directories, which leaves out readme.txt.
    char** list = FS_ListFiles(pattern.c_str(), &count, FIND_SUBDIR, 0);
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(count, 3);  // two matches and the closing null
    std::vector<std::string> names = {list[0], list[1]};
    EXPECT_EQ(list[2], nullptr);
    // The order of the list is not promised, so it is sorted before the comparison.
    std::sort(names.begin(), names.end());
    std::string gd = FS_Gamedir();
    // The whole path is lowered, the game directory included, so the expected prefix must be
    // lowered as well.
    for (char& c : gd) c = (char)tolower((unsigned char)c);
    EXPECT_EQ(names[0], gd + "/players/female");
    EXPECT_EQ(names[1], gd + "/players/male");
    // The caller owns every string and the array itself. The array goes last, since it holds the
    // pointers, and its closing null is not freed.
    for (int i = 0; i < count - 1; i++) Z_Free(list[i]);
    Z_Free(list);
    EXPECT_EQ(FS_ListFiles((std::string(FS_Gamedir()) + "/nothing/*").c_str(), &count, 0, 0), nullptr);
    EXPECT_EQ(Z_TagStats(TAG_FS_FILELIST).blocks, 0);
}

TEST(FsSearch, MissionPackKindAndPendingGame) {
    t2_core_init_for_tests();
    game_tree tree;
    tree.start();
    EXPECT_EQ(FS_MissionPackKind(), 0);
    EXPECT_FALSE(FS_GamePending());
    // The name must match whole and with its case: "Ferrum" and "umbrae" both give 0. The first
    // element spells out std::pair because the type of the list is taken from it.
    for (auto [game, kind] : {std::pair{"ferrum", 1}, {"umbra", 2}, {"Ferrum", 0}, {"umbrae", 0}}) {
        Cvar_ForceSet("game", game);
        EXPECT_EQ(FS_MissionPackKind(), kind) << game;
    }
}

TEST(FsSearch, LooseConfigsInTheGameDirectoryOnly) {
    t2_core_init_for_tests();
    game_tree tree;
    tree.put("basekv/pak0.pak", pack_image({{"packed.cfg", "echo packed"}}));
    tree.put("basekv/AutoExec.cfg", "echo auto");
    tree.put("basekv/.hidden.cfg", "echo hidden");
    tree.start();
    EXPECT_TRUE(FS_LooseFileInGamedir("autoexec.cfg"));
    EXPECT_FALSE(FS_LooseFileInGamedir("packed.cfg"));  // a copy inside a pack does not count
    // The file exists, so it is the leading dot that rules it out.
    EXPECT_FALSE(FS_LooseFileInGamedir(".hidden.cfg"));
    // Resolved on disk this would reach AutoExec.cfg, yet a name containing ".." is refused before
    // any lookup.
    EXPECT_FALSE(FS_LooseFileInGamedir("../basekv/AutoExec.cfg"));
}

}  // namespace
