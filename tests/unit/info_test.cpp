// Info strings: lookup, setting with its refusals, removal, walking the pairs,
// printing and validation, including hostile strings from the network.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/core.h"
#include "tests/support/core_fixture.h"

namespace {

// An info string being edited, in a buffer of the size every caller uses.
struct info_buffer {
    char text[MAX_INFO_STRING];
    explicit info_buffer(const char* initial = "") { Com_StrCopy(text, initial, sizeof text); }
};

TEST(InfoValueForKey, Table) {
    struct row {
        const char* info;
        const char* key;
        const char* value;
    };
    const row rows[] = {
        {"\\name\\bob\\skin\\male/grunt", "name", "bob"},
        {"\\name\\bob\\skin\\male/grunt", "skin", "male/grunt"},
        {"name\\bob\\skin\\x", "name", "bob"},  // leading backslash optional
        {"\\name\\bob", "nam", ""},             // whole keys only
        {"\\name\\bob", "names", ""},
        {"\\a\\1\\b", "b", ""},  // last key without value
        {"\\a\\1\\b", "a", "1"},
        {"\\a\\x", "A", ""},  // case-sensitive
        {"\\a\\\\b\\2", "b", "2"},
        {"\\a\\\\b\\2", "a", ""},  // empty value
        {"", "a", ""},
        {"\\", "a", ""},
        {"\\\\\\\\", "", ""},
        {"\\k\\v1\\k\\v2", "k", "v1"},  // the first of duplicates
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.info) + " / " + r.key);
        EXPECT_STREQ(Info_ValueForKey(r.info, r.key), r.value);
    }
    EXPECT_STREQ(Info_ValueForKey(nullptr, "a"), "");
    EXPECT_STREQ(Info_ValueForKey("\\a\\1", nullptr), "");
}

TEST(InfoValueForKey, TwoResultsLiveAtOnce) {
    const char* info = "\\a\\first\\b\\second";
    const char* a = Info_ValueForKey(info, "a");
    const char* b = Info_ValueForKey(info, "b");
    EXPECT_STREQ(a, "first");
    EXPECT_STREQ(b, "second");
}

TEST(InfoValueForKey, OverlongKeysAndValuesFromTheNetwork) {
    // Keys and values far longer than any buffer: found without overflow,
    // values cut to fit the result.
    const std::string long_key(900, 'k');
    const std::string long_value(1400, 'v');
    const std::string info = "\\" + long_key + "\\" + long_value + "\\short\\ok";
    EXPECT_STREQ(Info_ValueForKey(info.c_str(), "short"), "ok");
    EXPECT_EQ(std::string(Info_ValueForKey(info.c_str(), long_key.c_str())), std::string(MAX_INFO_STRING - 1, 'v'));
    // A cut key never matches a real key that is a prefix of it.
    EXPECT_STREQ(Info_ValueForKey(info.c_str(), std::string(511, 'k').c_str()), "");
}

TEST(InfoSetValueForKey, Table) {
    struct row {
        const char* before;
        const char* key;
        const char* value;
        const char* after;
        const char* message;
    };
    const std::string v63(63, 'v');
    const std::string v64(64, 'v');
    const std::string k64(64, 'k');
    const std::string with63 = "\\name\\" + v63;
    const std::string key_message = "Keys and values must be < 64 characters (attempted to set key '" + k64 + "')\n";
    const row rows[] = {
        {"", "name", "bob", "\\name\\bob", ""},
        {"\\name\\bob", "name", "al", "\\name\\al", ""},
        {"\\name\\bob\\skin\\x", "name", "al", "\\skin\\x\\name\\al", ""},  // replaced pairs move to the end
        {"\\name\\bob\\skin\\x", "name", "", "\\skin\\x", ""},              // an empty value removes
        {"\\name\\bob", "name", v63.c_str(), with63.c_str(), ""},
        {"\\name\\bob", "name", v64.c_str(), "\\name\\bob",
         "Keys and values must be < 64 characters (attempted to set key 'name')\n"},
        {"\\name\\bob", k64.c_str(), "x", "\\name\\bob", key_message.c_str()},
        {"\\name\\bob", "name", "a\\b", "\\name\\bob", "Can't use keys or values with a \\ (attempted to set key 'name')\n"},
        {"\\name\\bob", "na\\me", "x", "\\name\\bob", "Can't use keys or values with a \\ (attempted to set key 'na\\me')\n"},
        {"\\name\\bob", "name", "a;b", "\\name\\bob",
         "Can't use keys or values with a semicolon (attempted to set key 'name')\n"},
        {"\\name\\bob", "name", "a\"b", "\\name\\bob", "Can't use keys or values with a \" (attempted to set key 'name')\n"},
        // Bytes whose low 7 bits are forbidden are refused too: stored with
        // bit 7 cleared they would become a backslash, semicolon or quote.
        {"\\name\\bob", "name", "a\xDCip\xDC" "1.2.3.4", "\\name\\bob",
         "Can't use keys or values with a \\ (attempted to set key 'name')\n"},
        {"\\name\\bob", "name", "x\xBBquit", "\\name\\bob",
         "Can't use keys or values with a semicolon (attempted to set key 'name')\n"},
        {"\\name\\bob", "name", "x\xA2", "\\name\\bob", "Can't use keys or values with a \" (attempted to set key 'name')\n"},
        // Stored text: bit 7 cleared, bytes outside 32..126 dropped.
        {"", "name", "caf\xE9", "\\name\\cafi", ""},
        {"", "name", "a\tb\x7F" "c\x01", "\\name\\abc", ""},
        {"", "k\xEB" "y", "v", "\\kky\\v", ""},
        // Duplicates sent by a peer are all replaced, so the new value is the
        // one every reader finds.
        {"\\ip\\1.1.1.1\\ip\\6.6.6.6", "ip", "127.0.0.1", "\\ip\\127.0.0.1", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.before) + " <- " + r.key);
        info_buffer info(r.before);
        print_capture out;
        Info_SetValueForKey(info.text, r.key, r.value);
        EXPECT_STREQ(info.text, r.after);
        EXPECT_EQ(out.text(), r.message);
    }
}

TEST(InfoSetValueForKey, NullKeyOrValueChangesNothing) {
    info_buffer info("\\a\\1");
    Info_SetValueForKey(info.text, nullptr, "x");
    Info_SetValueForKey(info.text, "a", nullptr);
    EXPECT_STREQ(info.text, "\\a\\1");
}

TEST(InfoSetValueForKey, LengthLimitAndTheKeyStaysRemoved) {
    // 500 characters: the "name" pair (9) and one filler pair.
    info_buffer info(("\\name\\bob\\zz\\" + std::string(500 - 9 - 4, 'x')).c_str());
    const size_t length = std::strlen(info.text);
    ASSERT_EQ(length, 500u);

    // Removing "name" leaves 491 characters; the pair "\\name\\" + value
    // has 6 + length characters and must end below 512.
    {
        info_buffer copy(info.text);
        print_capture out;
        Info_SetValueForKey(copy.text, "name", "alan");
        EXPECT_EQ(out.text(), "");
        EXPECT_EQ(std::strlen(copy.text), 501u);
        EXPECT_STREQ(Info_ValueForKey(copy.text, "name"), "alan");
    }
    {
        info_buffer copy(info.text);
        print_capture out;
        const std::string value(15, 'q');  // pair of 21 characters: 491 + 21 = 512
        Info_SetValueForKey(copy.text, "name", value.c_str());
        EXPECT_EQ(out.text(), "Info string length exceeded while trying to set '\\name\\" + value + "'\n");
        EXPECT_STREQ(Info_ValueForKey(copy.text, "name"), "") << "the old value is gone";
        EXPECT_EQ(std::strlen(copy.text), 491u);
    }
    {
        info_buffer copy(info.text);
        const std::string value(14, 'q');  // 491 + 20 = 511: the last length that fits
        Info_SetValueForKey(copy.text, "name", value.c_str());
        EXPECT_EQ(std::strlen(copy.text), 511u);
        EXPECT_EQ(std::string(Info_ValueForKey(copy.text, "name")), value);
    }
}

TEST(InfoRemoveKey, Table) {
    struct row {
        const char* before;
        const char* key;
        const char* after;
    };
    const row rows[] = {
        {"\\a\\1\\b\\2\\c\\3", "b", "\\a\\1\\c\\3"},
        {"\\a\\1\\b\\2", "a", "\\b\\2"},
        {"a\\1\\b\\2", "a", "\\b\\2"},  // no leading backslash
        {"\\a\\1\\b\\2", "b", "\\a\\1"},
        {"\\a\\1\\b", "b", "\\a\\1"},  // a key without value
        {"\\a\\1", "c", "\\a\\1"},
        {"\\a\\1", "A", "\\a\\1"},
        {"\\ab\\1\\a\\2", "a", "\\ab\\1"},
        {"\\k\\1\\x\\2\\k\\3\\k\\4", "k", "\\x\\2"},  // every pair with the key
        {"", "a", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.before) + " - " + r.key);
        info_buffer info(r.before);
        Info_RemoveKey(info.text, r.key);
        EXPECT_STREQ(info.text, r.after);
    }
    info_buffer info("\\a\\1");
    print_capture out;
    Info_RemoveKey(info.text, "a\\1");
    EXPECT_EQ(out.text(), "Info_RemoveKey: Tried to remove illegal key 'a\\1'\n");
    EXPECT_STREQ(info.text, "\\a\\1");
}

TEST(InfoNextPair, WalksEveryPair) {
    struct row {
        const char* info;
        std::vector<std::pair<std::string, std::string>> pairs;
    };
    const row rows[] = {
        {"\\a\\1\\bb\\22\\c\\", {{"a", "1"}, {"bb", "22"}, {"c", ""}}},
        {"a\\1", {{"a", "1"}}},
        {"\\a\\1\\b", {{"a", "1"}, {"b", ""}}},
        {"", {}},
        {"\\", {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.info);
        const char* cursor = r.info;
        std::vector<std::pair<std::string, std::string>> got;
        char key[MAX_INFO_STRING], value[MAX_INFO_STRING];
        for (int guard = 0; guard < 50; guard++) {
            Info_NextPair(&cursor, key, value);
            if (!key[0] && !value[0] && !*cursor) break;
            got.emplace_back(key, value);
        }
        EXPECT_EQ(got, r.pairs);
        Info_NextPair(&cursor, key, value);
        EXPECT_STREQ(key, "") << "stays at the end";
        EXPECT_STREQ(value, "");
    }

    // Fields longer than the output buffers are cut, and the walk goes on.
    const std::string info = "\\" + std::string(800, 'k') + "\\" + std::string(700, 'v') + "\\x\\y";
    const char* cursor = info.c_str();
    char key[MAX_INFO_STRING], value[MAX_INFO_STRING];
    Info_NextPair(&cursor, key, value);
    EXPECT_EQ(std::strlen(key), MAX_INFO_STRING - 1u);
    EXPECT_EQ(std::strlen(value), MAX_INFO_STRING - 1u);
    Info_NextPair(&cursor, key, value);
    EXPECT_STREQ(key, "x");
    EXPECT_STREQ(value, "y");
}

TEST(InfoPrint, PadsKeysAndFlagsAMissingValue) {
    print_capture out;
    Info_Print("\\name\\bob\\a_very_long_key_name_here\\1\\rate\\");
    Info_Print("\\hostname\\x\\dangling");
    EXPECT_EQ(out.text(),
              "name                bob\n"
              "a_very_long_key_name_here1\n"
              "rate                \n"
              "hostname            x\n"
              "dangling            MISSING VALUE\n");
}

TEST(InfoValidate, Table) {
    struct row {
        std::string info;
        bool valid;
    };
    const row rows[] = {
        {"\\name\\bob\\rate\\25000", true},
        {"", true},
        {"\\name\\bo\"b", false},
        {"\\name\\bob;quit", false},
        {std::string(MAX_INFO_STRING - 1, 'a'), true},
        {std::string(MAX_INFO_STRING, 'a'), false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.info.substr(0, 40));
        EXPECT_EQ(Info_Validate(r.info.c_str()), r.valid);
    }
    EXPECT_FALSE(Info_Validate(nullptr));
}

}  // namespace
