// Message buffers and primitive encodings: exact wire bytes, values read
// back, past-end values, the overflow rules and string reading limits.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/shared.h"
#include "net/msg.h"

namespace {

using bytes = std::vector<uint8_t>;

// A buffer over its own storage; reading buffers get exactly the bytes given
// (heap storage of that size, so a read beyond it shows under ASan).
struct test_buffer {
    std::vector<uint8_t> storage;
    // Points into storage, because SZ_Init keeps the address it is given. A copied test_buffer
    // would still point at the first one's storage, so the tests build these in place and pass
    // only &buf on.
    sizebuf buf{};
    // An empty buffer for writing: cursize starts at 0 while the storage already holds size zero
    // bytes, so only cursize tells what was written.
    explicit test_buffer(int size) : storage(static_cast<size_t>(size)) { SZ_Init(&buf, storage.data(), size); }
    // A filled buffer for reading. cursize must be set after SZ_Init, which resets it to 0; in the
    // other order each read would be past the end. A braced list with a single number, such as
    // ({5}), would pick the int constructor instead and give five empty bytes, so one-byte inputs
    // have to arrive as a bytes object.
    explicit test_buffer(const bytes& content) : storage(content) {
        SZ_Init(&buf, storage.data(), static_cast<int>(storage.size()));
        buf.cursize = static_cast<int>(storage.size());
        MSG_BeginReading(&buf);
    }
    // Copies the first cursize bytes only, so the unused tail does not take part in comparisons.
    // readcount plays no part here.
    bytes written() const { return bytes(storage.begin(), storage.begin() + buf.cursize); }
};

struct write_case {
    const char* name;
    std::function<void(sizebuf*)> write;
    bytes expected;
};

TEST(MsgWrite, PrimitivesProduceExactLittleEndianBytes) {
    // These arrays are static so that the lambdas below can use them with an empty capture list;
    // plain locals would have to be captured.
    static const float up[3] = {0, 0, 1};
    static const float zero[3] = {0, 0, 0};
    static const float pos[3] = {1.0f, -1.0f, 0.125f};
    // Coordinates are stored as eighths in 16 bits: 1.99 * 8 = 15.92 becomes 15 (0F 00), and -1.99
    // becomes -15, which is 0xFFF1 (F1 FF). Angles are stored as 1/256 of a turn: 90 * 256 / 360 =
    // 64 (0x40), 359 gives 255.3 and so 255, and 720 gives 512, whose low byte is 0. The 16-bit
    // angle uses 1/65536 of a turn: 359.99 gives 65534.2 and so 0xFFFE. Values outside the int
    // range and NaN become INT32_MIN, whose low 16 bits are zero.
    const write_case cases[] = {
        {"byte 0x1ff keeps the low 8 bits", [](sizebuf* b) { MSG_WriteByte(b, 0x1FF); }, {0xFF}},
        {"byte -1 (signed char)", [](sizebuf* b) { MSG_WriteByte(b, -1); }, {0xFF}},
        {"short 40000", [](sizebuf* b) { MSG_WriteShort(b, 40000); }, {0x40, 0x9C}},
        {"short -2", [](sizebuf* b) { MSG_WriteShort(b, -2); }, {0xFE, 0xFF}},
        {"long -1", [](sizebuf* b) { MSG_WriteLong(b, -1); }, {0xFF, 0xFF, 0xFF, 0xFF}},
        {"long 0x12345678", [](sizebuf* b) { MSG_WriteLong(b, 0x12345678); }, {0x78, 0x56, 0x34, 0x12}},
        {"float 1.0", [](sizebuf* b) { MSG_WriteFloat(b, 1.0f); }, {0x00, 0x00, 0x80, 0x3F}},
        {"float -2.5", [](sizebuf* b) { MSG_WriteFloat(b, -2.5f); }, {0x00, 0x00, 0x20, 0xC0}},
        {"string", [](sizebuf* b) { MSG_WriteString(b, "ab"); }, {'a', 'b', 0}},
        {"empty string", [](sizebuf* b) { MSG_WriteString(b, ""); }, {0}},
        {"null string", [](sizebuf* b) { MSG_WriteString(b, nullptr); }, {0}},
        {"coord 1.0", [](sizebuf* b) { MSG_WriteCoord(b, 1.0f); }, {0x08, 0x00}},
        {"coord -0.1 truncates to 0", [](sizebuf* b) { MSG_WriteCoord(b, -0.1f); }, {0x00, 0x00}},
        {"coord 1.99 truncates to 15", [](sizebuf* b) { MSG_WriteCoord(b, 1.99f); }, {0x0F, 0x00}},
        {"coord -1.99 truncates to -15", [](sizebuf* b) { MSG_WriteCoord(b, -1.99f); }, {0xF1, 0xFF}},
        {"coord upper limit", [](sizebuf* b) { MSG_WriteCoord(b, 4095.875f); }, {0xFF, 0x7F}},
        {"coord lower limit", [](sizebuf* b) { MSG_WriteCoord(b, -4096.0f); }, {0x00, 0x80}},
        {"coord beyond the int range", [](sizebuf* b) { MSG_WriteCoord(b, 1e30f); }, {0x00, 0x00}},
        {"coord NaN", [](sizebuf* b) { MSG_WriteCoord(b, std::nanf("")); }, {0x00, 0x00}},
        {"pos", [](sizebuf* b) { MSG_WritePos(b, pos); }, {0x08, 0x00, 0xF8, 0xFF, 0x01, 0x00}},
        {"angle 360 is 0", [](sizebuf* b) { MSG_WriteAngle(b, 360.0f); }, {0x00}},
        {"angle -1.40625", [](sizebuf* b) { MSG_WriteAngle(b, -1.40625f); }, {0xFF}},
        {"angle 90", [](sizebuf* b) { MSG_WriteAngle(b, 90.0f); }, {0x40}},
        {"angle 359 truncates to 255", [](sizebuf* b) { MSG_WriteAngle(b, 359.0f); }, {0xFF}},
        {"angle 359.9 truncates to 255", [](sizebuf* b) { MSG_WriteAngle(b, 359.9f); }, {0xFF}},
        {"angle 720 wraps", [](sizebuf* b) { MSG_WriteAngle(b, 720.0f); }, {0x00}},
        {"angle16 90", [](sizebuf* b) { MSG_WriteAngle16(b, 90.0f); }, {0x00, 0x40}},
        {"angle16 360 is 0", [](sizebuf* b) { MSG_WriteAngle16(b, 360.0f); }, {0x00, 0x00}},
        {"angle16 359.99", [](sizebuf* b) { MSG_WriteAngle16(b, 359.99f); }, {0xFE, 0xFF}},
        {"angle16 one step below 0", [](sizebuf* b) { MSG_WriteAngle16(b, -0.0054931640625f); }, {0xFF, 0xFF}},
        {"dir up", [](sizebuf* b) { MSG_WriteDir(b, up); }, {5}},
        {"dir zero vector", [](sizebuf* b) { MSG_WriteDir(b, zero); }, {0}},
        {"dir null", [](sizebuf* b) { MSG_WriteDir(b, nullptr); }, {0}},
        {"dir entry 161", [](sizebuf* b) { MSG_WriteDir(b, byte_dirs[161]); }, {161}},
    };
    for (const auto& c : cases) {
        // A new buffer for each case, so a case sees only its own bytes. The longest expectation
        // is 6 bytes, so 64 leaves the overflow rules out of play.
        test_buffer t(64);
        c.write(&t.buf);
        EXPECT_EQ(t.written(), c.expected) << c.name;
        EXPECT_EQ(t.buf.overflowed, 0) << c.name;
    }
}

TEST(MsgWrite, EveryNormalEncodesAsItsOwnIndexAndReadsBack) {
    for (int i = 0; i < NUM_VERTEX_NORMALS; i++) {
        test_buffer t(4);
        MSG_WriteDir(&t.buf, byte_dirs[i]);
        // The braces make one byte with the value i; parentheses would make i zero bytes.
        // ASSERT_EQ leaves the test at the first wrong index, since reading back a wrong byte
        // would only add noise. Passing for each i also means that no two table entries can share
        // an encoding.
        ASSERT_EQ(t.written(), bytes{static_cast<uint8_t>(i)}) << "normal " << i;
        float dir[3];
        test_buffer r(t.written());
        MSG_ReadDir(&r.buf, dir);
        // Exact float comparison is right here: the wire carries an index, and the reader has to
        // hand back that table entry unchanged.
        EXPECT_EQ(dir[0], byte_dirs[i][0]);
        EXPECT_EQ(dir[1], byte_dirs[i][1]);
        EXPECT_EQ(dir[2], byte_dirs[i][2]);
    }
    // A slightly disturbed direction still finds its closest normal.
    float near_up[3] = {0.05f, -0.03f, 1.0f};
    // near_up is slightly longer than 1, so the search must also cope with input that is not
    // normalised.
    test_buffer t(4);
    MSG_WriteDir(&t.buf, near_up);
    EXPECT_EQ(t.written(), bytes{5});
}

struct read_case {
    const char* name;
    bytes input;
    // Returns double because it holds each int32 and each float value exactly. One function type
    // then serves integers and scaled values alike, and the results can be compared with EXPECT_EQ
    // without a tolerance.
    std::function<double(sizebuf*)> read;
    double expected;
};

// Turns a decoded direction back into its table index so that it fits the double-returning tables
// below. It reads one direction from b. The result -2 means a vector that is neither in the table
// nor zero; no case expects it, so a garbage direction fails.
int ReadDirIndexOf(sizebuf* b) {
    float dir[3];
    MSG_ReadDir(b, dir);
    for (int i = 0; i < NUM_VERTEX_NORMALS; i++)
        if (VectorCompare(dir, byte_dirs[i])) return i;
    return VectorCompare(dir, vec3_origin) ? -1 : -2;  // -1: the zero vector
}

TEST(MsgRead, PrimitivesDecodeSignedAndScaledValues) {
    // Apart from MSG_ReadByte, the values are read as signed before scaling. 0x9C40 is 40000 -
    // 65536 = -25536; the angle byte 0xFF is -1 * 360 / 256 = -1.40625 and 0x80 is -128 * 360 /
    // 256 = -180; the coordinate 0xFFF1 is -15 / 8 = -1.875. An angle written as 180 or more
    // therefore comes back as its negative equivalent. Direction indices from 162 up lie outside
    // the table and give the zero vector.
    const read_case cases[] = {
        {"char 0xff", {0xFF}, [](sizebuf* b) { return MSG_ReadChar(b); }, -1},
        {"char 0x80", {0x80}, [](sizebuf* b) { return MSG_ReadChar(b); }, -128},
        {"char 0x7f", {0x7F}, [](sizebuf* b) { return MSG_ReadChar(b); }, 127},
        {"byte 0xff", {0xFF}, [](sizebuf* b) { return MSG_ReadByte(b); }, 255},
        {"short 40000 wraps", {0x40, 0x9C}, [](sizebuf* b) { return MSG_ReadShort(b); }, -25536},
        {"short 0x7fff", {0xFF, 0x7F}, [](sizebuf* b) { return MSG_ReadShort(b); }, 32767},
        {"long -1", {0xFF, 0xFF, 0xFF, 0xFF}, [](sizebuf* b) { return MSG_ReadLong(b); }, -1},
        {"long", {0x78, 0x56, 0x34, 0x12}, [](sizebuf* b) { return MSG_ReadLong(b); }, 0x12345678},
        {"long min", {0x00, 0x00, 0x00, 0x80}, [](sizebuf* b) { return MSG_ReadLong(b); }, INT32_MIN},
        {"coord 1.0", {0x08, 0x00}, [](sizebuf* b) { return MSG_ReadCoord(b); }, 1.0},
        {"coord -1.875", {0xF1, 0xFF}, [](sizebuf* b) { return MSG_ReadCoord(b); }, -1.875},
        {"coord upper limit", {0xFF, 0x7F}, [](sizebuf* b) { return MSG_ReadCoord(b); }, 4095.875},
        {"coord lower limit", {0x00, 0x80}, [](sizebuf* b) { return MSG_ReadCoord(b); }, -4096.0},
        {"angle 0xff", {0xFF}, [](sizebuf* b) { return MSG_ReadAngle(b); }, -1.40625},
        {"angle 0x80", {0x80}, [](sizebuf* b) { return MSG_ReadAngle(b); }, -180.0},
        {"angle 0x40", {0x40}, [](sizebuf* b) { return MSG_ReadAngle(b); }, 90.0},
        {"angle16 0x4000", {0x00, 0x40}, [](sizebuf* b) { return MSG_ReadAngle16(b); }, 90.0},
        {"angle16 0x8000", {0x00, 0x80}, [](sizebuf* b) { return MSG_ReadAngle16(b); }, -180.0},
        {"angle16 0xffff", {0xFF, 0xFF}, [](sizebuf* b) { return MSG_ReadAngle16(b); }, -0.0054931640625},
        {"dir 5", {5}, ReadDirIndexOf, 5},
        {"dir 161", {161}, ReadDirIndexOf, 161},
        {"dir 162 is the zero vector", {162}, ReadDirIndexOf, -1},
        {"dir 255 is the zero vector", {255}, ReadDirIndexOf, -1},
    };
    for (const auto& c : cases) {
        test_buffer t(c.input);
        EXPECT_EQ(c.read(&t.buf), c.expected) << c.name;
        // The whole input must be used up, no more and no less.
        EXPECT_EQ(t.buf.readcount, t.buf.cursize) << c.name;
        // A cursor that stands exactly at cursize is not past the end; only a read that goes
        // beyond it counts.
        EXPECT_FALSE(MSG_ReadPastEnd(&t.buf)) << c.name;
    }
}

struct past_end_case {
    const char* name;
    int size;  // bytes the primitive needs
    std::function<double(sizebuf*)> read;
    // A missing integer reads as -1 and then goes through the usual scaling: -1 / 8 = -0.125 for a
    // coordinate, -360 / 256 = -1.40625 for an angle, -360 / 65536 for a 16-bit angle. For a
    // direction the -1 here is ReadDirIndexOf's mark for the zero vector.
    double expected;
};

TEST(MsgRead, PastEndGivesFixedValuesAndAdvancesTheCursor) {
    const past_end_case cases[] = {
        {"char", 1, [](sizebuf* b) { return MSG_ReadChar(b); }, -1},
        {"byte", 1, [](sizebuf* b) { return MSG_ReadByte(b); }, -1},
        {"short", 2, [](sizebuf* b) { return MSG_ReadShort(b); }, -1},
        {"long", 4, [](sizebuf* b) { return MSG_ReadLong(b); }, -1},
        {"coord", 2, [](sizebuf* b) { return MSG_ReadCoord(b); }, -0.125},
        {"angle", 1, [](sizebuf* b) { return MSG_ReadAngle(b); }, -1.40625},
        {"angle16", 2, [](sizebuf* b) { return MSG_ReadAngle16(b); }, -0.0054931640625},
        {"dir", 1, ReadDirIndexOf, -1},
    };
    for (const auto& c : cases) {
        // From an empty message, and with one byte fewer than needed.
        for (int present = 0; present < c.size; present += c.size > 1 ? c.size - 1 : 1) {
            // present takes 0 and then size - 1: 0 and 3 for a long, 0 and 1 for a two-byte value,
            // only 0 for a single byte. The filler 0x11 makes a value pieced together from the
            // partial bytes differ from the expected -1. Parentheses are needed for count and
            // value; braces would list two bytes.
            test_buffer t(bytes(static_cast<size_t>(present), 0x11));
            EXPECT_EQ(c.read(&t.buf), c.expected) << c.name << " with " << present << " bytes";
            // The cursor moves by the full size of the primitive whatever was present, so a long
            // with 3 bytes left ends at 4. That is what lets MSG_ReadPastEnd notice the short
            // message.
            EXPECT_EQ(t.buf.readcount, c.size) << c.name;
            EXPECT_TRUE(MSG_ReadPastEnd(&t.buf)) << c.name;
        }
    }
    // A position cut short: the whole components read, the missing one is -0.125.
    test_buffer cut({0x08, 0x00, 0xF8, 0xFF, 0x01});
    float p[3];
    MSG_ReadPos(&cut.buf, p);
    EXPECT_EQ(p[0], 1.0f);
    EXPECT_EQ(p[1], -1.0f);
    EXPECT_EQ(p[2], -0.125f);
    // Three components of two bytes each, against a cursize of 5: the incomplete one still counts
    // in full.
    EXPECT_EQ(cut.buf.readcount, 6);
    // A short with one byte left leaves readcount one past the size.
    test_buffer one({0x01, 0x02, 0x03});
    // Takes bytes 0 and 1. The next short needs bytes 2 and 3, of which only byte 2 exists, so the
    // cursor ends at 4 with a cursize of 3.
    MSG_ReadShort(&one.buf);
    EXPECT_EQ(MSG_ReadShort(&one.buf), -1);
    EXPECT_EQ(one.buf.readcount, one.buf.cursize + 1);
}

// The returned value alone cannot tell a genuine -1 from a missing long, so a caller that cares
// has to ask MSG_ReadPastEnd after the read.
TEST(MsgRead, LongMinusOneAndPastEndDifferOnlyInTheCursor) {
    test_buffer t({0xFF, 0xFF, 0xFF, 0xFF});
    EXPECT_EQ(MSG_ReadLong(&t.buf), -1);
    EXPECT_FALSE(MSG_ReadPastEnd(&t.buf));
    EXPECT_EQ(MSG_ReadLong(&t.buf), -1);
    EXPECT_TRUE(MSG_ReadPastEnd(&t.buf));
}

TEST(MsgRead, DataFillsMissingBytesWithFF) {
    test_buffer t({0x01, 0x02, 0x03});
    // Starts as zeros, so any 0xFF found later was put there by MSG_ReadData and not left over.
    uint8_t out[6] = {};
    MSG_ReadData(&t.buf, out, 6);
    // The extra parentheses around the expected bytes keep the macro from splitting the braced
    // list at its commas.
    EXPECT_EQ(bytes(out, out + 6), (bytes{0x01, 0x02, 0x03, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(t.buf.readcount, 6);
}

TEST(MsgRead, RepeatedPastEndReadsNeverWrapTheCursor) {
    test_buffer t(bytes{});
    // Four more than INT32_MAX - 1 does not fit in an int32. The cursor has to stop at INT32_MAX,
    // because a wrapped, negative one would no longer lie beyond cursize and the past-end state
    // would be lost.
    t.buf.readcount = INT32_MAX - 1;
    EXPECT_EQ(MSG_ReadLong(&t.buf), -1);
    EXPECT_EQ(t.buf.readcount, INT32_MAX);
    // Already at the limit: another read must leave the cursor there instead of adding 1.
    EXPECT_EQ(MSG_ReadByte(&t.buf), -1);
    EXPECT_EQ(t.buf.readcount, INT32_MAX);
    EXPECT_TRUE(MSG_ReadPastEnd(&t.buf));
}

TEST(MsgRead, ANegativeCursorReadsNothing) {
    test_buffer t({0x01, 0x02});
    // Index -1 would lie in front of the storage. The first read must give the past-end value yet
    // still advance to 0, which is why the second read returns the first stored byte, 1.
    t.buf.readcount = -1;
    EXPECT_EQ(MSG_ReadByte(&t.buf), -1);
    EXPECT_EQ(MSG_ReadByte(&t.buf), 1);
}

struct string_case {
    const char* name;
    bytes input;
    std::string expected;
    // Cursor after the first read, counting the terminator or newline it consumed. A string that
    // runs off the end counts one extra, since the failed byte read advances the cursor too.
    int readcount;
    int second_readcount;  // after a second read of the same kind (-1: not checked)
    std::string second;
};

// Makes a std::string so that EXPECT_EQ compares characters; two const char pointers would be
// compared by address.
std::string Text(std::string_view s) { return std::string(s); }

// Takes a string_view so that texts with zeros inside survive, provided the caller states the
// length. A plain literal such as "abc" is measured up to its first zero and so yields bytes
// without a terminator, which the cut-off cases rely on.
bytes Bytes(std::string_view s) { return bytes(s.begin(), s.end()); }

TEST(MsgRead, StringsStopAtTerminatorEndOrLimit) {
    bytes long_text(3000, 'x');
    long_text.push_back(0);
    // In the long case the first read stops after 2047 characters and leaves the rest unread. The
    // second read picks up the remaining 3000 - 2047 = 953 and the terminator, ending at 3001. In
    // the cases without text left, the second read gives an empty string and still moves the
    // cursor by one.
    const string_case cases[] = {
        {"0xff becomes a full stop", {0x41, 0xFF, 0x42, 0x00}, "A.B", 4, 5, ""},
        {"two strings", Bytes(std::string_view("ab\0cd\0", 6)), "ab", 3, 6, "cd"},
        {"no terminator: stops at the end, one past it", Bytes("abc"), "abc", 4, 5, ""},
        {"empty message", {}, "", 1, 2, ""},
        {"3000 characters: the first 2047", long_text, std::string(2047, 'x'), 2047, 3001, std::string(953, 'x')},
        {"a newline is an ordinary byte", Bytes(std::string_view("a\nb\0", 4)), "a\nb", 4, 5, ""},
    };
    for (const auto& c : cases) {
        test_buffer t(c.input);
        EXPECT_EQ(Text(MSG_ReadString(&t.buf)), c.expected) << c.name;
        EXPECT_EQ(t.buf.readcount, c.readcount) << c.name;
        // The second read shows that the first one left the cursor at the right place: a wrong
        // stop would shift or cut this text.
        EXPECT_EQ(Text(MSG_ReadString(&t.buf)), c.second) << c.name;
        EXPECT_EQ(t.buf.readcount, c.second_readcount) << c.name;
    }
}

TEST(MsgRead, StringLinesStopAtNewlineAndConsumeIt) {
    // The newline is consumed but not returned, so "ab\ncd" leaves the cursor at 3 and the next
    // line starts with c. A zero byte ends a line in the same way, so a caller cannot tell from
    // the text which of the two it was.
    const string_case cases[] = {
        {"two lines", Bytes(std::string_view("ab\ncd\0", 6)), "ab", 3, 6, "cd"},
        {"terminator ends a line too", Bytes(std::string_view("ab\0cd\n", 6)), "ab", 3, 6, "cd"},
        {"no terminator", Bytes("line"), "line", 5, 6, ""},
        {"0xff becomes a full stop", {0xFF, '\n', 0xFF, 0}, ".", 2, 4, "."},
    };
    for (const auto& c : cases) {
        test_buffer t(c.input);
        EXPECT_EQ(Text(MSG_ReadStringLine(&t.buf)), c.expected) << c.name;
        EXPECT_EQ(t.buf.readcount, c.readcount) << c.name;
        EXPECT_EQ(Text(MSG_ReadStringLine(&t.buf)), c.second) << c.name;
        EXPECT_EQ(t.buf.readcount, c.second_readcount) << c.name;
    }
}

TEST(MsgRead, StringAndStringLineKeepSeparateAreas) {
    test_buffer t(Bytes(std::string_view("one\0two\n", 8)));
    const char* a = MSG_ReadString(&t.buf);
    const char* b = MSG_ReadStringLine(&t.buf);
    // Checked only after the second call: if both readers filled the same area, a would now show
    // "two".
    EXPECT_STREQ(a, "one");
    EXPECT_STREQ(b, "two");
    EXPECT_NE(a, b);
}

// ---- buffer management ----

TEST(SizeBuf, InitAndClearResetTheCursorsAndTheFlag) {
    uint8_t storage[8];
    sizebuf b;
    // Filling the struct with a non-zero pattern means that each zero checked below must have been
    // set by SZ_Init.
    std::memset(&b, 0x5A, sizeof b);
    SZ_Init(&b, storage, sizeof storage);
    EXPECT_EQ(b.data, storage);
    EXPECT_EQ(b.maxsize, 8);
    EXPECT_EQ(b.cursize, 0);
    EXPECT_EQ(b.readcount, 0);
    EXPECT_EQ(b.allowoverflow, 0);
    EXPECT_EQ(b.overflowed, 0);
    b.allowoverflow = 1;
    // Ten bytes do not fit in 8. With allowoverflow set this only raises the flag, which gives
    // SZ_Clear something to reset.
    SZ_Write(&b, "0123456789", 10);
    EXPECT_EQ(b.overflowed, 1);
    b.readcount = 3;
    SZ_Clear(&b);
    EXPECT_EQ(b.cursize, 0);
    EXPECT_EQ(b.readcount, 0);
    EXPECT_EQ(b.overflowed, 0);
    // SZ_Clear keeps the permission, so a buffer set up once can be cleared and reused without
    // setting it again.
    EXPECT_EQ(b.allowoverflow, 1);
}

TEST(SizeBuf, AllowedOverflowDiscardsEarlierContentAndWritesAtTheStart) {
    test_buffer t(6);
    t.buf.allowoverflow = 1;
    MSG_WriteLong(&t.buf, 0x11111111);
    // Moved off zero by hand so that the reset done by the overflowing write can be seen.
    t.buf.readcount = 2;
    EXPECT_EQ(t.buf.overflowed, 0);
    // 4 + 4 = 8 exceeds 6: the first long is dropped, the read cursor goes back to 0 and the new
    // long lands at the start, so cursize is 4 and not 8.
    MSG_WriteLong(&t.buf, 0x22334455);
    EXPECT_EQ(t.buf.overflowed, 1);
    EXPECT_EQ(t.buf.readcount, 0);
    EXPECT_EQ(t.written(), (bytes{0x55, 0x44, 0x33, 0x22}));
    // A write that exactly fills the buffer is no overflow.
    MSG_WriteShort(&t.buf, 0x0201);
    EXPECT_EQ(t.buf.cursize, 6);
    EXPECT_EQ(t.written(), (bytes{0x55, 0x44, 0x33, 0x22, 0x01, 0x02}));
}

TEST(SizeBuf, OversizeBlockIntoOverflowingBufferIsAnOverflowNotAnExit) {
    // Text from a peer may be longer than a whole buffer that is allowed to
    // overflow; that must only mark the buffer, never end the program.
    std::string long_text(3000, 'y');
    // The writers capture long_text by reference, which is fine because it outlives the cases.
    // Each of them must deal with the excess length itself: a direct SZ_GetSpace request larger
    // than the buffer ends the program even when overflow is allowed.
    struct oversize_case {
        const char* name;
        std::function<void(sizebuf*)> write;
    } cases[] = {
        {"SZ_Write", [&](sizebuf* b) { SZ_Write(b, long_text.data(), static_cast<int>(long_text.size())); }},
        {"MSG_WriteString", [&](sizebuf* b) { MSG_WriteString(b, long_text.c_str()); }},
        {"SZ_Print", [&](sizebuf* b) { SZ_Print(b, long_text.c_str()); }},
    };
    for (const auto& c : cases) {
        test_buffer t(1400);
        t.buf.allowoverflow = 1;
        MSG_WriteString(&t.buf, "before");
        c.write(&t.buf);
        EXPECT_EQ(t.buf.overflowed, 1) << c.name;
        // Nothing of the long text is kept, not even a truncated start, and the earlier "before"
        // is gone as well.
        EXPECT_EQ(t.buf.cursize, 0) << c.name;
        // The buffer goes on working once cleared.
        SZ_Clear(&t.buf);
        MSG_WriteString(&t.buf, "after");
        EXPECT_EQ(t.written(), Bytes(std::string_view("after\0", 6))) << c.name;
    }
}

using SizeBufDeathTest = ::testing::Test;

// gtest runs suites whose names end in DeathTest ahead of the others. EXPECT_EXIT runs its block
// in a child process and matches the text written to stderr as a regular expression, hence the
// escaped brackets and plus sign. The message reads cursize + length > maxsize: the long fills all
// 4 bytes and the extra byte makes 5.
TEST(SizeBufDeathTest, OverflowWithoutPermissionIsFatal) {
    EXPECT_EXIT(
        {
            test_buffer t(4);
            MSG_WriteLong(&t.buf, 1);
            MSG_WriteByte(&t.buf, 1);
        },
        ::testing::ExitedWithCode(1), "SZ_GetSpace: overflow without allowoverflow set \\(4\\+1 > 4\\)");
}

// Emptying the buffer cannot help here: 5 bytes do not fit in 4 even from the start, so there is
// no space that SZ_GetSpace could return.
TEST(SizeBufDeathTest, RequestLargerThanTheBufferIsFatalEvenWhenOverflowIsAllowed) {
    EXPECT_EXIT(
        {
            test_buffer t(4);
            t.buf.allowoverflow = 1;
            SZ_GetSpace(&t.buf, 5);
        },
        ::testing::ExitedWithCode(1), "SZ_GetSpace: 5 is > full buffer size");
}

// A length of -1 would pass any check against an upper limit (0 - 1 is not greater than 4) and
// then move cursize backwards, so it needs a check of its own.
TEST(SizeBufDeathTest, NegativeLengthIsFatal) {
    EXPECT_EXIT(
        {
            test_buffer t(4);
            t.buf.allowoverflow = 1;
            SZ_GetSpace(&t.buf, -1);
        },
        ::testing::ExitedWithCode(1), "SZ_GetSpace: negative length");
}

struct print_case {
    const char* name;
    std::function<void(sizebuf*)> steps;
    bytes expected;
};

TEST(SizeBuf, PrintsJoinIntoOneString) {
    // A print replaces a zero that ends the existing content, so the texts join: "ab\0" is 3
    // bytes, and "cd\0" written over its last byte gives 5. If the last byte is not zero, nothing
    // is replaced and 2 + 3 also gives 5. An empty print puts its own terminator in place of the
    // old one, so the length stays 3.
    const print_case cases[] = {
        {"two prints into an empty buffer",
         [](sizebuf* b) {
             SZ_Print(b, "ab");
             SZ_Print(b, "cd");
         },
         Bytes(std::string_view("abcd\0", 5))},
        {"a written terminated text then a print",
         [](sizebuf* b) {
             SZ_Write(b, "ab\0", 3);
             SZ_Print(b, "cd");
         },
         Bytes(std::string_view("abcd\0", 5))},
        {"raw bytes without terminator then a print",
         [](sizebuf* b) {
             // Length 2 leaves out the literal's terminator, so the last byte is b and must
             // survive the print.
             SZ_Write(b, "ab", 2);
             SZ_Print(b, "cd");
         },
         Bytes(std::string_view("abcd\0", 5))},
        {"an empty print continues nothing",
         [](sizebuf* b) {
             SZ_Print(b, "ab");
             SZ_Print(b, "");
         },
         Bytes(std::string_view("ab\0", 3))},
    };
    for (const auto& c : cases) {
        test_buffer t(32);
        c.steps(&t.buf);
        EXPECT_EQ(t.written(), c.expected) << c.name;
    }
}

TEST(SizeBuf, PrintThatOverflowsStartsAfreshInsideTheBuffer) {
    // The buffer ends in a terminator and the next print does not fit: the
    // content is emptied and the whole text, with its terminator, must land
    // at the start (never one byte before the storage).
    std::vector<uint8_t> storage(8);
    sizebuf b;
    SZ_Init(&b, storage.data(), 8);
    b.allowoverflow = 1;
    SZ_Print(&b, "abcde");  // 6 bytes
    SZ_Print(&b, "wxyz");   // 6 - 1 + 4 = 9 > 8
    EXPECT_EQ(b.overflowed, 1);
    EXPECT_EQ(bytes(storage.begin(), storage.begin() + b.cursize), Bytes(std::string_view("wxyz\0", 5)));
    // A print filling the whole buffer with its terminator still fits.
    SZ_Clear(&b);
    // 7 characters and the terminator make exactly 8. allowoverflow is still set after SZ_Clear,
    // so a wrongly detected overflow would show in the flag instead of ending the program.
    SZ_Print(&b, "1234567");
    EXPECT_EQ(b.overflowed, 0);
    EXPECT_EQ(b.cursize, 8);
}

TEST(MsgQuantise, TruncationIsTowardZeroAndDefinedEverywhere) {
    // 2147483520 is the largest float below 2^31, so it is the last positive value that converts.
    // From 2^31 up, below -2^31, and for infinity and NaN, a plain C++ cast to int32_t is
    // undefined; MSG_Trunc has to give INT32_MIN for all of these.
    struct {
        float in;
        int32_t out;
    } cases[] = {
        {1.99f, 1},
        {-1.99f, -1},
        {0.0f, 0},
        {-0.0f, 0},
        {2147483520.0f, 2147483520},
        {-2147483648.0f, INT32_MIN},
        {2147483648.0f, INT32_MIN},
        {-3e9f, INT32_MIN},
        {std::numeric_limits<float>::infinity(), INT32_MIN},
        {std::nanf(""), INT32_MIN},
    };
    for (const auto& c : cases) EXPECT_EQ(MSG_Trunc(c.in), c.out) << c.in;
    // -0.1 * 8 = -0.8, which truncates to 0; rounding down would give -1.
    EXPECT_EQ(MSG_CoordBits(-0.1f), 0);
    EXPECT_EQ(MSG_CoordBits(-4096.0f), -32768);
    // -1.40625 * 256 / 360 = -1, kept as its low 8 bits: the result is 255, not -1. Coordinate
    // bits, in contrast, stay signed, as the -32768 above shows.
    EXPECT_EQ(MSG_AngleBits(-1.40625f), 0xFF);
    // A full turn is 65536 steps, one more than 16 bits can hold, so it wraps to 0.
    EXPECT_EQ(MSG_Angle16Bits(360.0f), 0);
}

}  // namespace
