// The POSIX platform layer: directory search, the millisecond clock and the
// clipboard.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/core.h"
#include "tests/support/core_fixture.h"
#include "tests/support/process.h"

namespace {

// A directory with plain, upper-case, dot-less, hidden and read-only files,
// a subdirectory (with a file of its own) and a hidden subdirectory.
struct search_tree {
    temp_dir dir;
    search_tree() {
        for (const char* name : {"file.cfg", "UPPER.CFG", "noext", ".hidden.cfg", "ro.cfg", "x.cfgx", "sub/inner.txt"})
            dir.write(name, "x");
        std::filesystem::create_directories(dir.path + "/.hiddendir");
        chmod((dir.path + "/ro.cfg").c_str(), 0444);
    }
    // Every match of the search, as names inside the directory, sorted (the
    // order of a directory listing is the system's).
    std::vector<std::string> find(const std::string& pattern, unsigned must_have, unsigned cant_have) const {
        std::vector<std::string> names;
        std::string prefix = dir.path + "/";
        for (const char* found = Sys_FindFirst((prefix + pattern).c_str(), must_have, cant_have); found;
             found = Sys_FindNext(must_have, cant_have)) {
            std::string path = found;
            EXPECT_EQ(path.compare(0, prefix.size(), prefix), 0) << path << " is not inside the searched directory";
            names.push_back(path.substr(prefix.size()));
        }
        Sys_FindClose();
        std::sort(names.begin(), names.end());
        return names;
    }
};

using names = std::vector<std::string>;

TEST(DirectorySearch, AttributeAndPatternRules) {
    t2_core_init_for_tests();
    search_tree tree;
    const names all = {".hidden.cfg", ".hiddendir", "UPPER.CFG", "file.cfg", "noext", "ro.cfg", "sub", "x.cfgx"};
    const names files = {".hidden.cfg", "UPPER.CFG", "file.cfg", "noext", "ro.cfg", "x.cfgx"};
    const struct {
        const char* pattern;
        unsigned must_have;
        unsigned cant_have;
        names expected;
    } cases[] = {
        // Attributes: a directory, hidden (a leading dot), system (nothing
        // is); read-only is not tested, and bits 0x01 and 0x04 are ignored.
        {"*", 0, 0, all},
        {"*", 0, FIND_SUBDIR, files},
        {"*", FIND_SUBDIR, 0, {".hiddendir", "sub"}},
        {"*", FIND_SUBDIR, FIND_HIDDEN, {"sub"}},
        {"*", FIND_HIDDEN, 0, {".hidden.cfg", ".hiddendir"}},
        {"*", FIND_HIDDEN, FIND_SUBDIR, {".hidden.cfg"}},
        {"*", FIND_SYSTEM, 0, {}},
        {"*", 0, FIND_SYSTEM, all},
        {"*", 0, FIND_SUBDIR | FIND_HIDDEN | FIND_SYSTEM, {"UPPER.CFG", "file.cfg", "noext", "ro.cfg", "x.cfgx"}},
        {"*", 0x01 | 0x04, 0x01 | 0x04, all},
        // Patterns: "*" and "?", letters in either case, "*.*" also
        // matching names without a dot; never below the directory.
        {"*.cfg", 0, 0, {".hidden.cfg", "UPPER.CFG", "file.cfg", "ro.cfg"}},
        {"*.CFG", 0, FIND_HIDDEN, {"UPPER.CFG", "file.cfg", "ro.cfg"}},
        {"*.*", 0, FIND_SUBDIR, files},
        {"FILE.CFG", 0, 0, {"file.cfg"}},
        {"?o*", 0, 0, {"noext", "ro.cfg"}},
        {"*x", 0, 0, {"x.cfgx"}},
        {"*.c?g", 0, FIND_HIDDEN, {"UPPER.CFG", "file.cfg", "ro.cfg"}},
        {"*e*t", 0, 0, {"noext"}},
        {"file.cfg?", 0, 0, {}},
        {"inner.txt", 0, 0, {}},
        {"nothing*", 0, 0, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tree.find(c.pattern, c.must_have, c.cant_have), c.expected)
            << "pattern " << c.pattern << " must " << c.must_have << " cant " << c.cant_have;
}

TEST(DirectorySearch, MatchIsTheDirectoryOfThePatternSlashTheName) {
    t2_core_init_for_tests();
    search_tree tree;
    const char* found = Sys_FindFirst((tree.dir.path + "/sub/*").c_str(), 0, 0);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(std::string(found), tree.dir.path + "/sub/inner.txt");
    EXPECT_EQ(Sys_FindNext(0, 0), nullptr);
    EXPECT_EQ(Sys_FindNext(0, 0), nullptr) << "the end stays the end";
    Sys_FindClose();

    // A backslash separates the directory part too; the match uses a slash.
    found = Sys_FindFirst((tree.dir.path + "\\FILE.CFG").c_str(), 0, 0);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(std::string(found), tree.dir.path + "/file.cfg");
    Sys_FindClose();
}

// A search that found nothing, or whose directory does not exist, is not
// open: the next one may start without a close, and closing twice is fine.
TEST(DirectorySearch, SearchWithoutMatchIsNotOpen) {
    t2_core_init_for_tests();
    search_tree tree;
    EXPECT_EQ(Sys_FindFirst((tree.dir.path + "/nothing*").c_str(), 0, 0), nullptr);
    EXPECT_EQ(Sys_FindFirst((tree.dir.path + "/missing/*").c_str(), 0, 0), nullptr);
    EXPECT_EQ(Sys_FindFirst((tree.dir.path + "/*.cfg").c_str(), FIND_SUBDIR, 0), nullptr);
    EXPECT_NE(Sys_FindFirst((tree.dir.path + "/noext").c_str(), 0, 0), nullptr);
    Sys_FindClose();
    Sys_FindClose();
    EXPECT_NE(Sys_FindFirst((tree.dir.path + "/noext").c_str(), 0, 0), nullptr);
    Sys_FindClose();
}

TEST(DirectorySearchDeathTest, SecondSearchWithoutCloseIsFatal) {
    search_tree tree;
    EXPECT_EXIT(
        {
            t2_core_init_for_tests();
            if (!Sys_FindFirst((tree.dir.path + "/*").c_str(), 0, 0)) _exit(2);
            Sys_FindFirst((tree.dir.path + "/*").c_str(), 0, 0);
        },
        testing::ExitedWithCode(1), "Sys_FindFirst without close");
}

uint64_t monotonic_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

// The first value lies in 0..65535: the base is the first reading of the
// monotonic clock with its low 16 bits cleared. Checked in a freshly started
// copy of this program, where no earlier call has fixed the base.
TEST(ClockDeathTest, FirstValueIsTheReadingBelowItsLow16Bits) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            uint64_t before = monotonic_ms();
            unsigned first = Sys_ClockMs();
            uint64_t after = monotonic_ms();
            unsigned first_curtime = curtime;
            unsigned second = Sys_ClockMs();
            // The base lies in [before - first, after - first] and has its
            // low 16 bits clear.
            bool base_rounded = false;
            for (uint64_t base = before - first; base <= after - first; base++)
                if ((base & 0xffff) == 0) base_rounded = true;
            fprintf(stderr, "first %u curtime %u second %u curtime %u base_rounded %d\n", first, first_curtime,
                    second, curtime, (int)base_rounded);
            bool ok = first < 65536 && first_curtime == first && second >= first && curtime == second &&
                      base_rounded;
            _exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// Without a window there is no clipboard; the window layer supplies it.
TEST(Clipboard, NullUntilAWindowProvidesIt) {
    t2_core_init_for_tests();
    host.clipboard_text = nullptr;
    EXPECT_EQ(Sys_GetClipboardText(), nullptr);

    host.clipboard_text = [] { return Z_CopyString("pasted", TAG_SYS_CLIPBOARD); };
    char* text = Sys_GetClipboardText();
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "pasted");
    Z_Free(text);
    host.clipboard_text = nullptr;
}

}  // namespace
