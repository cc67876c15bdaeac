// The token parser, bounded copies and formatting, case-insensitive helpers,
// wildcard matching, path names and the 16-bit CRC.
#include <fnmatch.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/core.h"

namespace {

// All tokens of a text, and whether the cursor ended as null.
std::vector<std::string> tokens_of(const char* text, bool* ended_null = nullptr) {
    std::vector<std::string> out;
    const char* cursor = text;
    // A parser that never nulls its cursor fails here instead of hanging the run. The end takes a
    // call of its own, so a text may hold at most 99 tokens.
    for (int guard = 0; guard < 100; guard++) {
        const char* token = Com_ParseToken(&cursor);
        // The null cursor marks the end, not the empty token: `"" z` first yields an empty token
        // with the cursor still set, and stopping on empty text would lose the z.
        if (!cursor) {
            EXPECT_STREQ(token, "") << "the end returns the empty string";
            if (ended_null) *ended_null = true;
            return out;
        }
        // Stored as a std::string copy, so the list does not depend on how long the parser keeps
        // its returned text.
        out.push_back(token);
    }
    ADD_FAILURE() << "parser did not reach the end";
    return out;
}

using strings = std::vector<std::string>;

TEST(ParseToken, Table) {
    struct row {
        const char* text;
        strings tokens;
    };
    const row rows[] = {
        {"a \"b c\" // d", {"a", "b c"}},
        {"", {}},
        {"   \t\n ", {}},
        {"one\ntwo\r\nthree", {"one", "two", "three"}},
        {"// only a comment", {}},
        {"x // c1\n// c2\ny", {"x", "y"}},
        {"a//b", {"a//b"}},  // "//" inside a token is ordinary text
        {"/ a /b", {"/", "a", "/b"}},
        {"\"\" z", {"", "z"}},                      // an empty quoted token is a token
        {"\"open ended", {"open ended"}},           // unterminated quote ends at the text's end
        {"pre\"mid\"post", {"pre\"mid\"post"}},     // a quote inside a word is ordinary
        {"a\x80" "b\xff" "c", {"a", "b", "c"}},     // bytes 128..255 separate like blanks
        {"\"x;y\" w", {"x;y", "w"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        // Reset for each row, because tokens_of only ever sets the flag to true and a stale value
        // would hide a failure.
        bool ended_null = false;
        EXPECT_EQ(tokens_of(r.text, &ended_null), r.tokens);
        EXPECT_TRUE(ended_null);
    }
}

TEST(ParseToken, CursorPositions) {
    // Offsets used below: the blank is at 2, the opening quote at 3, the closing quote at 7, e at
    // 8 and the terminator at 9.
    const char* text = "ab \"c d\"e";
    const char* cursor = text;
    EXPECT_STREQ(Com_ParseToken(&cursor), "ab");
    EXPECT_EQ(cursor, text + 2) << "the blank after a word is not consumed";
    EXPECT_STREQ(Com_ParseToken(&cursor), "c d");
    EXPECT_EQ(cursor, text + 8) << "left after the closing quote";
    EXPECT_STREQ(Com_ParseToken(&cursor), "e");
    // Reaching the terminator does not yet null the cursor. Only the next call, which finds no
    // token, returns the empty string and sets it to null.
    EXPECT_EQ(cursor, text + 9);
    EXPECT_STREQ(Com_ParseToken(&cursor), "");
    EXPECT_EQ(cursor, nullptr);
    EXPECT_STREQ(Com_ParseToken(&cursor), "") << "a null cursor stays harmless";
    EXPECT_STREQ(Com_ParseToken(nullptr), "");

    const char* open = "\"abc";
    cursor = open;
    EXPECT_STREQ(Com_ParseToken(&cursor), "abc");
    EXPECT_EQ(cursor, open + 4) << "an unterminated quote leaves the cursor at the end";
}

TEST(ParseToken, OverlongTokensComeBackEmptyAndAreSkipped) {
    for (size_t length : {127u, 128u, 200u, 5000u}) {
        for (bool quoted : {false, true}) {
            SCOPED_TRACE(std::to_string(length) + (quoted ? " quoted" : ""));
            const std::string word(length, 'w');
            const std::string text = (quoted ? "\"" + word + "\"" : word) + " next";
            const char* cursor = text.c_str();
            const std::string first = Com_ParseToken(&cursor);
            // The word has to be strictly shorter than MAX_PARSE_TOKEN. At that length or above
            // the caller gets an empty string, not a shortened word.
            EXPECT_EQ(first, length < MAX_PARSE_TOKEN ? word : "");
            // Shows that the cursor went past the whole long word, closing quote included;
            // otherwise its remaining letters would come back as the next token.
            EXPECT_STREQ(Com_ParseToken(&cursor), "next");
        }
    }
}

TEST(StrCopy, BoundsAndTerminates) {
    struct row {
        const char* src;
        size_t size;
        const char* expected;
    };
    // The size counts the terminator: "hello" fits exactly in 6, loses its last letter in 5, and
    // with 1 there is room for the terminator alone.
    const row rows[] = {{"hello", 10, "hello"}, {"hello", 6, "hello"}, {"hello", 5, "hell"}, {"hello", 1, ""}, {"", 4, ""}};
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.src) + " " + std::to_string(r.size));
        char buffer[16];
        std::memset(buffer, '#', sizeof buffer);
        Com_StrCopy(buffer, r.src, r.size);
        EXPECT_STREQ(buffer, r.expected);
        // Checks only the bytes from size onwards. What lies between the terminator and size is
        // left open, so padding there would pass.
        for (size_t i = r.size; i < sizeof buffer; i++) EXPECT_EQ(buffer[i], '#') << "wrote past size at " << i;
    }
    char untouched[2] = {'#', '#'};
    // With size 0 there is no room even for a terminator, so the buffer must stay as it was.
    Com_StrCopy(untouched, "abc", 0);
    EXPECT_EQ(untouched[0], '#');
}

TEST(StrCat, BoundsAndCutsAnOverlongDestination) {
    struct row {
        const char* dst;
        const char* src;
        size_t size;
        const char* expected;
    };
    // The size is the capacity of the whole destination, not the room left as with strncat: "ab"
    // plus "cdef" in 5 bytes gives four characters and the terminator.
    const row rows[] = {
        {"ab", "cd", 10, "abcd"}, {"ab", "cdef", 5, "abcd"}, {"abcd", "x", 5, "abcd"}, {"", "xyz", 3, "xy"}, {"ab", "", 3, "ab"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.dst) + "+" + r.src);
        char buffer[16];
        std::memset(buffer, '#', sizeof buffer);
        std::strcpy(buffer, r.dst);
        Com_StrCat(buffer, r.src, r.size);
        EXPECT_STREQ(buffer, r.expected);
        for (size_t i = r.size; i < sizeof buffer; i++) EXPECT_EQ(buffer[i], '#') << i;
    }
    // A destination that fills its whole size without a terminator is cut.
    char full[4] = {'a', 'b', 'c', 'd'};
    // The fourth byte becomes the terminator, so the d is lost and the e finds no room.
    Com_StrCat(full, "e", 4);
    EXPECT_STREQ(full, "abc");
}

TEST(FormatBuf, TerminatesAndReportsTheWholeLength) {
    char buffer[8];
    std::memset(buffer, '#', sizeof buffer);
    // Like snprintf, the result is the length the full text "abc-42" would have. A result at or
    // above the size, here 6 against 5, tells the caller that the text was cut.
    EXPECT_EQ(Com_FormatBuf(buffer, 5, "%s-%d", "abc", 42), 6);
    EXPECT_STREQ(buffer, "abc-");
    EXPECT_EQ(buffer[5], '#');
    EXPECT_EQ(Com_FormatBuf(buffer, sizeof buffer, "%d", 7), 1);
    EXPECT_STREQ(buffer, "7");
    buffer[0] = '#';
    EXPECT_EQ(Com_FormatBuf(buffer, 0, "%s", "abc"), 3);
    EXPECT_EQ(buffer[0], '#') << "size 0 writes nothing";
}

TEST(FormatTemp, TwoResultsLiveAtOnceAndTextIsBounded) {
    char* a = Com_FormatTemp("first %d", 1);
    char* b = Com_FormatTemp("second %d", 2);
    EXPECT_NE(a, b);
    // Checked after both calls, to show that the second one left the first text alone.
    EXPECT_STREQ(a, "first 1");
    EXPECT_STREQ(b, "second 2");
    char* c = Com_FormatTemp("third");
    // A returned pointer is therefore good for one further call; after this one, a reads "third".
    EXPECT_EQ(c, a) << "the third call reuses the first buffer";
    const std::string big(5000, 'q');
    // The 5000 characters are cut to 2047, which makes 2048 bytes with the terminator.
    EXPECT_EQ(std::strlen(Com_FormatTemp("%s", big.c_str())), 2047u);
}

TEST(IsNumber, Table) {
    struct row {
        const char* text;
        bool number;
    };
    // Accepted is an optional leading minus, then digits with at most one dot. A lone dot passes
    // too, so a true result does not promise a digit; exponents, blanks and a plus sign are
    // refused.
    const row rows[] = {{"0", true},    {"123", true},  {"-5", true},   {"1.5", true},  {".", true},   {"-.", true},
                        {"-", false},   {"", false},    {"1.2.3", false}, {"1e5", false}, {" 1", false}, {"--1", false},
                        {"1-", false},  {"+1", false},  {nullptr, false}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.text ? r.text : "(null)");
        EXPECT_EQ(Com_IsNumber(r.text), r.number);
    }
}

TEST(CaseInsensitive, AsciiLettersOnly) {
    EXPECT_EQ(Com_StrCaseCmp("Hello", "hELLO"), 0);
    EXPECT_LT(Com_StrCaseCmp("abc", "ABD"), 0);
    EXPECT_GT(Com_StrCaseCmp("abd", "ABC"), 0);
    EXPECT_LT(Com_StrCaseCmp("ab", "abc"), 0);
    // 0xC4 and 0xE4 differ by 0x20, just as A and a do, so folding must check for the letter range
    // and not merely flip that bit.
    EXPECT_NE(Com_StrCaseCmp("\xC4", "\xE4"), 0) << "bytes above 127 never fold";
    // The same trap within ASCII: 0x5B and 0x7B are also 0x20 apart but are not letters.
    EXPECT_NE(Com_StrCaseCmp("[", "{"), 0);
    // As an unsigned byte 0xE4 is 228 and sorts after a, which is 97; as a signed char it would be
    // -28 and sort before it.
    EXPECT_GT(Com_StrCaseCmp("\xE4", "a"), 0) << "compared as unsigned bytes";
    EXPECT_EQ(Com_StrNCaseCmp("MAPS/x", "maps/y", 5), 0);
    EXPECT_NE(Com_StrNCaseCmp("MAPS/x", "maps/y", 6), 0);
    // A count beyond both strings is fine, since the comparison ends at their terminators.
    EXPECT_EQ(Com_StrNCaseCmp("ab", "AB", 10), 0);

    // An array rather than a pointer to a literal, because Com_StrLower writes into the text it is
    // given.
    char text[] = "MiXeD 123 \xC4Z";
    Com_StrLower(text);
    EXPECT_STREQ(text, "mixed 123 \xC4z");

    const char* hay = "Say HELLO there";
    EXPECT_EQ(Com_StrFindNoCase(hay, "hello"), hay + 4);
    EXPECT_EQ(Com_StrFindNoCase(hay, "THERE"), hay + 10);
    EXPECT_EQ(Com_StrFindNoCase(hay, "hellos"), nullptr);
    EXPECT_EQ(Com_StrFindNoCase("ab", "abc"), nullptr);
}

TEST(WildcardMatch, Table) {
    struct row {
        const char* pattern;
        const char* text;
        bool match;
    };
    // The pattern must cover the whole text, a star may stand for nothing and a question mark
    // takes exactly one character. "*ab" against "abab" needs a second try: the first "ab" fits
    // but leaves text over, so the star has to swallow it.
    const row rows[] = {
        {"*hello*", "Say HELLO there", true},
        {"h?llo", "hllo", false},
        {"h?llo", "hello", true},
        {"*", "", true},
        {"*", "anything", true},
        {"", "", true},
        {"", "a", false},
        {"a", "", false},
        {"?", "", false},
        {"a*b", "ab", true},
        {"a*b", "axxb", true},
        {"a*b", "axxbc", false},
        {"*.cfg", "autoexec.cfg", true},
        {"*.cfg", "autoexec.cfg.bak", false},
        {"*?*", "x", true},
        {"**?", "", false},
        {"*a*b", "aaab", true},
        {"*ab", "abab", true},
        {"a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
        {"*is here*", "Player is HERE now", true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.pattern) + " ~ " + r.text);
        EXPECT_EQ(Com_WildcardMatch(r.pattern, r.text), r.match);
    }
}

// Against the C library's matcher (case folded, no escapes, no brackets) over
// random short patterns and texts.
TEST(WildcardMatch, AgreesWithTheSystemMatcher) {
    // The fixed seed gives the same sequence on every run, so a mismatch can be reproduced.
    std::mt19937 random(12345);
    const char pattern_chars[] = {'a', 'B', '*', '?', 'b'};
    const char text_chars[] = {'a', 'b', 'A'};
    for (int round = 0; round < 20000; round++) {
        std::string pattern, text;
        // The length is drawn once, in the loop's initializer: 0 to 6 pattern characters here and
        // 0 to 8 text characters below, so empty strings are covered too.
        for (int i = random() % 7; i > 0; i--) pattern += pattern_chars[random() % 5];
        for (int i = random() % 9; i > 0; i--) text += text_chars[random() % 3];
        const bool expected = fnmatch(pattern.c_str(), text.c_str(), FNM_CASEFOLD | FNM_NOESCAPE) == 0;
        ASSERT_EQ(Com_WildcardMatch(pattern.c_str(), text.c_str()), expected) << pattern << " ~ " << text;
    }
}

TEST(WildcardMatch, ManyStarsOnLongTextStayCheap) {
    // Retrying every split recursively would not finish this in a test's
    // lifetime; the matcher is linear in pattern times text.
    const std::string text(20000, 'a');
    // The text holds no b, so the matcher can only answer after exhausting its choices. The next
    // pattern differs only in its last letter and must match.
    EXPECT_FALSE(Com_WildcardMatch("*a*a*a*a*a*a*a*a*a*a*a*a*b", text.c_str()));
    EXPECT_TRUE(Com_WildcardMatch("*a*a*a*a*a*a*a*a*a*a*a*a*a", text.c_str()));
}

TEST(AsciiFold, Table) {
    struct row {
        const char* in;
        const char* out;
    };
    // The backtick and 0xB4 become an apostrophe, and the six accented Latin-1 letters shown
    // become A, O, a or o. Control characters, DEL and the other high bytes tested here are
    // dropped, line breaks included.
    const row rows[] = {
        {"Don`t", "Don't"},
        {"it\xB4s", "it's"},
        {"\xC4\xC5\xD6\xE4\xE5\xF6", "AAOaao"},
        {"a\tb\nc\x7F" "d\x80" "e\xE9" "f", "abcdef"},
        {"plain ~text~", "plain ~text~"},
        {"", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.out);
        std::string text = r.in;
        // The text is edited in place and may get shorter while the std::string keeps its old
        // size, so the result is compared through c_str(), up to the new terminator.
        Com_AsciiFold(text.data());
        EXPECT_STREQ(text.c_str(), r.out);
    }
}

TEST(Swap16, ExchangesBytes) {
    EXPECT_EQ(Com_Swap16(0x1234), 0x3412);
    EXPECT_EQ(Com_Swap16(0x00FF), 0xFF00);
    // Swapping is its own inverse: 27910 is 0x6D06, becomes 0x066D and then returns to 0x6D06.
    EXPECT_EQ(Com_Swap16(Com_Swap16(27910)), 27910);
}

TEST(PageIn, SumsOneByteOfEveryPageFromTheEnd) {
    // The size is 12298, so the marked offsets are 12297, 8201, 4105 and 9, which gives the sum of
    // 4 expected below.
    std::vector<uint8_t> block(3 * 4096 + 10, 0);
    // The bytes it reads: the last one, then every 4096 before it.
    const size_t last = block.size() - 1;
    for (size_t offset = last;; offset -= 4096) {
        block[offset] = 1;
        // Leaves before the subtraction, because size_t is unsigned and 9 - 4096 would wrap to a
        // huge offset.
        if (offset < 4096) break;
    }
    // The sum is a global that may already hold a value, so only its growth is compared.
    const unsigned before = com_page_in_sum;
    Com_PageIn(block.data(), block.size());
    EXPECT_EQ(com_page_in_sum - before, 4u);
    Com_PageIn(block.data(), 1);  // too small: nothing read
    EXPECT_EQ(com_page_in_sum - before, 4u);
}

// A plain bit-by-bit CRC of the same kind, to check the table-driven one.
uint16_t crc_bitwise(const uint8_t* data, size_t length) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < length; i++) {
        // The byte enters at the top of the register, since this CRC works from the highest bit
        // down.
        crc ^= static_cast<uint16_t>(data[i] << 8);
        // The top bit is tested before it is shifted out, and the polynomial 0x1021 is applied
        // only if it was set. The casts drop the bit that the int arithmetic keeps above bit 15.
        for (int bit = 0; bit < 8; bit++) crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
    }
    return crc;
}

TEST(Crc, KnownValuesAndBitwiseReference) {
    const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    // The published check value of CRC-16 with polynomial 0x1021, start value 0xFFFF and no final
    // inversion, over the digits 1 to 9.
    EXPECT_EQ(CRC_Block(check, sizeof check), 0x29B1);
    // With no data the start value comes back unchanged, and a null pointer is allowed.
    EXPECT_EQ(CRC_Block(nullptr, 0), 0xFFFF);
    const uint8_t one[] = {0x00};
    // A zero byte still changes the result because the register starts non-zero, so leading zeros
    // count.
    EXPECT_EQ(CRC_Block(one, 1), 0xE1F0);

    std::mt19937 random(7);
    for (int round = 0; round < 200; round++) {
        std::vector<uint8_t> data(random() % 300);
        for (uint8_t& byte : data) byte = static_cast<uint8_t>(random());
        ASSERT_EQ(CRC_Block(data.data(), data.size()), crc_bitwise(data.data(), data.size()));
    }
}

// ---- paths ----

TEST(Paths, SkipPathAndFilePath) {
    struct row {
        const char* path;
        const char* name;
        const char* dir;
    };
    // Either slash separates and the last one decides. The directory comes without its final
    // separator, so "/root" and "file" both give an empty one.
    const row rows[] = {
        {"maps/base1.bsp", "base1.bsp", "maps"},
        {"a\\b/c.txt", "c.txt", "a\\b"},
        {"a/b\\c", "c", "a/b"},
        {"file", "file", ""},
        {"/root", "root", ""},
        {"dir/", "", "dir"},
        {"", "", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.path);
        EXPECT_STREQ(Com_SkipPath(r.path), r.name);
        char out[64];
        Com_FilePath(r.path, out, sizeof out);
        EXPECT_STREQ(out, r.dir);
    }
    char small[4];
    Com_FilePath("abcdefgh/x", small, sizeof small);
    EXPECT_STREQ(small, "abc") << "bounded by the output size";
}

TEST(Paths, FileExtension) {
    struct row {
        const char* path;
        const char* ext;
    };
    // The extension includes its dot and is sought only in the last path component. A dot that
    // begins the name does not count, whereas a trailing one is an extension by itself.
    const row rows[] = {
        {"maps/a.bsp", ".bsp"}, {"a.tar.gz", ".gz"},   {"dir.v2/file", ""}, {".hidden", ""},
        {"dir/.cfg", ""},       {"x/y.", "."},         {"noext", ""},       {"", ""},
        {"a\\b.c", ".c"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.path);
        const char* ext = Com_FileExtension(r.path);
        EXPECT_STREQ(ext, r.ext);
        // Even an empty extension must point into the path, which means at its terminator, so ext
        // minus path is a valid length in every row.
        EXPECT_TRUE(ext >= r.path && ext <= r.path + std::strlen(r.path)) << "points into the path";
    }
}

TEST(Paths, StripAndDefaultExtension) {
    struct strip_row {
        const char* in;
        const char* out;
    };
    // The cut falls at the last dot of the whole path, directories included: "dir.v2/file" becomes
    // "dir", although Com_FileExtension finds no extension there.
    const strip_row strips[] = {
        {"maps/q.bsp", "maps/q"}, {"noext", "noext"}, {"a.b.c", "a.b"}, {"dir.v2/file", "dir"}, {"", ""},
    };
    for (const strip_row& r : strips) {
        SCOPED_TRACE(r.in);
        char out[64];
        Com_StripExtension(r.in, out, sizeof out);
        EXPECT_STREQ(out, r.out);
    }
    char small[5];
    Com_StripExtension("longname.txt", small, sizeof small);
    EXPECT_STREQ(small, "long");

    struct default_row {
        const char* path;
        size_t size;
        const char* out;
    };
    // Only a dot in the last component counts as an extension, so "dir.x/demo" still gets one.
    // With size 9, "abcdef" has room for just two more characters and the terminator.
    const default_row defaults[] = {
        {"demo1", 64, "demo1.dm2"}, {"demo1.dm2", 64, "demo1.dm2"}, {"dir.x/demo", 64, "dir.x/demo.dm2"},
        {"dir\\v.1", 64, "dir\\v.1"}, {"abcdef", 9, "abcdef.d"},
    };
    for (const default_row& r : defaults) {
        SCOPED_TRACE(r.path);
        char path[64];
        std::strcpy(path, r.path);
        // The path is extended in place. The size passed may be smaller than the real array, and
        // it is the limit that has to hold.
        Com_DefaultExtension(path, r.size, ".dm2");
        EXPECT_STREQ(path, r.out);
    }
}

TEST(Paths, CleanPath) {
    struct row {
        const char* in;
        const char* out;
    };
    // A ".." removes the name before it, or stays if none is left: in "a/../../x" the first
    // cancels a and the second remains. Leading and trailing slashes go, backslashes become
    // slashes, and "..." is an ordinary name.
    const row rows[] = {
        {"\\a\\\\b/./c/../d/", "a/b/d"},
        {"../x", "../x"},
        {"a/../../x", "../x"},
        {"../../x", "../../x"},
        {"a/b/../../c", "c"},
        {"a/..", ""},
        {"./a", "a"},
        {"a/.", "a"},
        {"//", ""},
        {"", ""},
        {"a//b///c", "a/b/c"},
        {"x/.../y", "x/.../y"},
        {"maps/base1.bsp", "maps/base1.bsp"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.in);
        std::string path = r.in;
        // Cleaning happens inside the string's own storage, which works because no result is
        // longer than its input.
        Com_CleanPath(path.data());
        EXPECT_STREQ(path.c_str(), r.out);
    }
}

}  // namespace
