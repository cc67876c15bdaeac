// Delta compression: exact bytes of entity, player-state and command deltas,
// round trips through both protocol forms, quantisation, the enhanced
// player-state reader against hand-made byte vectors, and the move checksum.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/common.h"
#include "core/shared.h"
#include "net/delta.h"

namespace {

using bytes = std::vector<uint8_t>;

// The first number is the protocol version and the second its minor version. One entity delta is
// read under both versions, because its bytes are the same and only the rule for a missing old
// origin differs.
constexpr net_protocol P34{34, 0};
constexpr net_protocol P35{35, 1903};
// From this minor version on, a user command whose buttons changed is written in the extended
// form. With 1903 the same command keeps the standard form.
constexpr net_protocol P35_EXTENDED{35, 1904};

// buf is set up to write into this object's own storage, so use it in place: a copy would go on
// referring to the first object's bytes.
struct out_buffer {
    uint8_t storage[2048];
    sizebuf buf{};
    out_buffer() { SZ_Init(&buf, storage, sizeof storage); }
    // Returns a copy of the bytes written so far, so the result stays valid after the buffer is
    // gone.
    bytes written() const { return bytes(storage, storage + buf.cursize); }
};

// A read buffer holding exactly the given bytes.
struct in_buffer {
    // Holds its own copy of the content, so a temporary may be passed in. The buffer ends exactly
    // at the last byte, which makes a single read too many count as past the end.
    std::vector<uint8_t> storage;
    sizebuf buf{};
    explicit in_buffer(const bytes& content) : storage(content) {
        SZ_Init(&buf, storage.data(), static_cast<int>(storage.size()));
        // Set after the initialisation and equal to the full size, because everything in the
        // buffer is there to be read.
        buf.cursize = static_cast<int>(storage.size());
    }
};

// Comparing this text instead of the raw vectors makes a failure show both byte sequences in
// readable form.
std::string Hex(const bytes& b) {
    std::string s;
    // Room for two digits, a space and the terminating zero.
    char part[4];
    for (uint8_t v : b) {
        std::snprintf(part, sizeof part, "%02X ", v);
        s += part;
    }
    return s;
}

// ---- entities ----

entity_state Entity(int number) {
    // All fields other than the number are zero, so a test has to set only what it wants to see on
    // the wire.
    entity_state e{};
    e.number = number;
    return e;
}

// An empty result means that the writer decided to send nothing. That can happen only without
// force, since a forced delta has at least its header.
bytes WriteEntity(const entity_state* from, const entity_state* to, bool force = false, bool newentity = false) {
    out_buffer out;
    MSG_WriteDeltaEntity(from, to, &out.buf, force, newentity);
    return out.written();
}

// Reads one delta the way the frame parser does.
entity_state ReadEntity(const bytes& wire, const entity_state* from, net_protocol protocol, uint32_t* bits_out = nullptr,
                        bool* exact_end = nullptr) {
    in_buffer in(wire);
    uint32_t bits = 0;
    // The header has to be read first: its bits decide which fields follow, and its number is
    // passed on to the field reader.
    int number = CL_ParseEntityBits(&in.buf, &bits);
    entity_state to;
    // The target is filled with a pattern that is neither zero nor the from state, so a field the
    // reader forgets to write is noticed in the comparison.
    std::memset(&to, 0x5A, sizeof to);
    MSG_ParseDeltaEntity(&in.buf, from, &to, number, bits, protocol);
    if (bits_out) *bits_out = bits;
    // Equality rules out both mistakes: bytes left unread and reads beyond the end, as readcount
    // goes on counting there.
    if (exact_end) *exact_end = in.buf.readcount == in.buf.cursize;
    return to;
}

// Compares raw bytes, which is stricter than comparing values: 0.0 and -0.0 differ here although
// they are equal as floats.
bool SameEntity(const entity_state& a, const entity_state& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

struct entity_vector_case {
    const char* name;
    entity_state from;
    entity_state to;
    bool force;
    bool newentity;
    bytes expected;
};

// Fixes the writer's output byte by byte. A round trip alone would not notice a change made to the
// writer and the reader together, which would break communication with other programs.
TEST(DeltaEntity, WriterProducesExactBytes) {
    // Each field gets its own small value, so two fields swapped on the wire would show up in the
    // last long row of the table.
    entity_state everything = Entity(9);
    everything.modelindex = 1, everything.modelindex2 = 2, everything.modelindex3 = 3, everything.modelindex4 = 4;
    everything.frame = 2, everything.skinnum = 3, everything.effects = 4, everything.renderfx = 5;
    VectorSet(everything.origin, 1, 2, 3);
    VectorSet(everything.angles, 90, 180, 270);
    VectorSet(everything.old_origin, 4, 5, 6);
    everything.sound = 6, everything.event = 7, everything.solid = 8;

    // Starts from a zero entity and applies one change, so the expected bytes of a row stem from
    // that change alone.
    auto with = [](int number, const std::function<void(entity_state&)>& change) {
        entity_state e = Entity(number);
        change(e);
        return e;
    };
    // Multi-byte numbers go low byte first. In the header, 0x80 announces another byte of bits and
    // 0x01 in the second byte a two-byte number, so 300, which is 0x012C, gives 80 01 2C 01.
    // Coordinates travel in eighths: an origin of 1 is 8, sent as 08 00. Angles take one byte for
    // a full turn, so 90 degrees are 64, or 0x40. The size of a field follows its value: frame 300
    // needs a short, while -5 fits the byte 0xFB.
    const entity_vector_case cases[] = {
        {"unchanged, not forced: nothing", Entity(7), Entity(7), false, false, {}},
        {"unchanged, forced: empty header", Entity(7), Entity(7), true, false, {0x00, 0x07}},
        {"unchanged high number, forced", Entity(300), Entity(300), true, false, {0x80, 0x01, 0x2C, 0x01}},
        {"origin x and y only", Entity(3), with(3, [](entity_state& e) { VectorSet(e.origin, 1, 2, 0); }), false,
         false, {0x03, 0x03, 0x08, 0x00, 0x10, 0x00}},
        {"high number with origin x", Entity(300), with(300, [](entity_state& e) { e.origin[0] = -1; }), false, false,
         {0x81, 0x01, 0x2C, 0x01, 0xF8, 0xFF}},
        {"effects 0x12345: three bits bytes and a long", Entity(7),
         with(7, [](entity_state& e) { e.effects = 0x12345; }), false, false,
         {0x80, 0xC0, 0x08, 0x07, 0x45, 0x23, 0x01, 0x00}},
        {"effects 0x7fff: a short", Entity(7), with(7, [](entity_state& e) { e.effects = 0x7FFF; }), false, false,
         {0x80, 0x80, 0x08, 0x07, 0xFF, 0x7F}},
        {"skin 40000: the 16-bit form", Entity(7), with(7, [](entity_state& e) { e.skinnum = 40000; }), false, false,
         {0x80, 0x80, 0x80, 0x02, 0x07, 0x40, 0x9C}},
        {"skin 70000: a long", Entity(7), with(7, [](entity_state& e) { e.skinnum = 70000; }), false, false,
         {0x80, 0x80, 0x81, 0x02, 0x07, 0x70, 0x11, 0x01, 0x00}},
        {"renderfx 40000: a long", Entity(7), with(7, [](entity_state& e) { e.renderfx = 40000; }), false, false,
         {0x80, 0x90, 0x04, 0x07, 0x40, 0x9C, 0x00, 0x00}},
        {"frame -5: a byte", Entity(7), with(7, [](entity_state& e) { e.frame = -5; }), false, false,
         {0x10, 0x07, 0xFB}},
        {"frame 300: a short", Entity(7), with(7, [](entity_state& e) { e.frame = 300; }), false, false,
         {0x80, 0x80, 0x02, 0x07, 0x2C, 0x01}},
        {"event is sent even when equal", with(7, [](entity_state& e) { e.event = 5; }),
         with(7, [](entity_state& e) { e.event = 5; }), false, false, {0x20, 0x07, 0x05}},
        {"a beam always carries its old origin", Entity(7),
         with(7, [](entity_state& e) { e.renderfx = RF_BEAM; }), false, false,
         {0x80, 0x90, 0x80, 0x01, 0x07, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {"old origin ignored unless new", Entity(7), with(7, [](entity_state& e) { e.old_origin[2] = 5; }), false,
         false, {}},
        {"old origin of a new entity", Entity(7), with(7, [](entity_state& e) { e.old_origin[2] = 5; }), false, true,
         {0x80, 0x80, 0x80, 0x01, 0x07, 0x00, 0x00, 0x00, 0x00, 0x28, 0x00}},
        {"every field, in wire order", Entity(9), everything, false, true,
         {0xBF, 0xDE, 0xF1, 0x0D, 0x09, 0x01, 0x02, 0x03, 0x04, 0x02, 0x03, 0x04, 0x05, 0x08, 0x00, 0x10,
          0x00, 0x18, 0x00, 0x40, 0x80, 0xC0, 0x20, 0x00, 0x28, 0x00, 0x30, 0x00, 0x06, 0x07, 0x08, 0x00}},
        {"change below the coord step: nothing", with(7, [](entity_state& e) { e.origin[0] = 1.0f; }),
         with(7, [](entity_state& e) { e.origin[0] = 1.1f; }), false, false, {}},
        {"angle 360 equals 0: nothing", Entity(7), with(7, [](entity_state& e) { e.angles[1] = 360; }), false, false,
         {}},
        {"angle 359.9 is one step below 0", Entity(7), with(7, [](entity_state& e) { e.angles[1] = 359.9f; }), false,
         false, {0x04, 0x07, 0xFF}},
        {"coords at the limits", Entity(7),
         with(7, [](entity_state& e) { VectorSet(e.origin, 4095.875f, -4096.0f, 0); }), false, false,
         {0x03, 0x07, 0xFF, 0x7F, 0x00, 0x80}},
    };
    // The case name is printed on failure, as the bytes alone would not tell which row it was.
    for (const auto& c : cases) EXPECT_EQ(Hex(WriteEntity(&c.from, &c.to, c.force, c.newentity)), Hex(c.expected)) << c.name;
}

// The two results are compared first and the bytes afterwards. Without the second check, a writer
// that ignored from in both calls would also pass.
TEST(DeltaEntity, NullFromIsTheZeroState) {
    entity_state to = Entity(7);
    to.modelindex = 3;
    entity_state zero = Entity(7);
    EXPECT_EQ(WriteEntity(nullptr, &to), WriteEntity(&zero, &to));
    // 0x80 announces a second byte, 0x08 in that byte stands for the model, and then follow the
    // number 7 and the model index 3.
    EXPECT_EQ(WriteEntity(nullptr, &to), (bytes{0x80, 0x08, 0x07, 0x03}));
}

// A null target means that the entity is gone. 255 is the last number that fits one byte, while
// 256 needs the two-byte form and with it a second byte of bits, which turns the first byte from
// 0x40 into 0xC0.
TEST(DeltaEntity, RemovalWritesTheRemoveBitAndNumber) {
    struct {
        int number;
        bytes expected;
    } cases[] = {{300, {0xC0, 0x01, 0x2C, 0x01}}, {5, {0x40, 0x05}}, {255, {0x40, 0xFF}}, {256, {0xC0, 0x01, 0x00, 0x01}}};
    for (const auto& c : cases) {
        entity_state from = Entity(c.number);
        // A field that is not zero in from shows that a removal carries no field data.
        from.modelindex = 9;
        EXPECT_EQ(Hex(WriteEntity(&from, nullptr)), Hex(c.expected)) << c.number;
        uint32_t bits = 0;
        in_buffer in(c.expected);
        // The same bytes are given to the header reader, so the writer and the reader must agree
        // on the remove bit and on the number.
        EXPECT_EQ(CL_ParseEntityBits(&in.buf, &bits), c.number);
        EXPECT_TRUE(bits & U_REMOVE);
    }
}

// Entity numbers run from 1 to 1023. The writer and the reader both refuse anything else by
// throwing com_abort, which an ordinary test can catch, so no child process is needed.
TEST(DeltaEntity, BadNumbersAndNullRecordsAreDropErrors) {
    entity_state e0 = Entity(0), e1024 = Entity(1024), eneg = Entity(-1), ok = Entity(1);
    out_buffer out;
    EXPECT_THROW(MSG_WriteDeltaEntity(nullptr, &e0, &out.buf, true, false), com_abort);
    EXPECT_THROW(MSG_WriteDeltaEntity(nullptr, &e1024, &out.buf, true, false), com_abort);
    EXPECT_THROW(MSG_WriteDeltaEntity(nullptr, &eneg, &out.buf, true, false), com_abort);
    EXPECT_THROW(MSG_WriteDeltaEntity(nullptr, nullptr, &out.buf, true, false), com_abort);
    // The checks have to come before the first byte is written, or a refused entity would leave
    // half a header in the message.
    EXPECT_EQ(out.buf.cursize, 0);
    MSG_WriteDeltaEntity(nullptr, &ok, &out.buf, true, false);  // the lowest good number
    // One byte of empty bits and one byte for the number, written because of force although
    // nothing differs from the zero state.
    EXPECT_EQ(out.buf.cursize, 2);

    // A header that is cut short has to fail as well: reads past the end give -1, and that is not
    // a valid number.
    const bytes bad_headers[] = {
        {0x80, 0x01, 0x00, 0x04},  // 1024
        {0x80, 0x01, 0xFF, 0xFF},  // -1 as a short
        {0x80, 0x01, 0x00},        // number cut short: the past-end short
        {},                        // nothing at all
    };
    for (const auto& wire : bad_headers) {
        in_buffer in(wire);
        uint32_t bits = 0;
        EXPECT_THROW(CL_ParseEntityBits(&in.buf, &bits), com_abort) << Hex(wire);
    }
    in_buffer in(bytes{0x00, 0x01});
    // This header would be fine, so only the null target can cause the error.
    EXPECT_THROW(MSG_ParseDeltaEntity(&in.buf, nullptr, nullptr, 1, 0, P34), com_abort);
}

TEST(DeltaEntity, HeaderReaderFollowsTheMoreBitsChain) {
    // Each byte is shifted to its own place: 0x80, 0x80 and 0x04 combine to 0x80 + 0x8000 +
    // 0x40000 = 0x48080. The announcing bits stay in the result. In the second row, 0x01 of the
    // second byte selects a two-byte number, so E8 03 is read as 1000.
    struct {
        bytes wire;
        uint32_t bits;
        int number;
    } cases[] = {
        {{0x01, 0x05}, 0x01, 5},
        {{0x80, 0x01, 0xE8, 0x03}, 0x180, 1000},
        {{0x80, 0x80, 0x04, 0x07}, 0x48080, 7},
        {{0x80, 0x80, 0x80, 0x08, 0x07}, 0x8808080, 7},
        // The fourth byte is only read when the third byte announces it.
        {{0x80, 0x80, 0x00, 0x07}, 0x8080, 7},
    };
    for (const auto& c : cases) {
        in_buffer in(c.wire);
        uint32_t bits = 0;
        EXPECT_EQ(CL_ParseEntityBits(&in.buf, &bits), c.number) << Hex(c.wire);
        EXPECT_EQ(bits, c.bits) << Hex(c.wire);
        // Shows that no byte of the chain is skipped and that none is read which the byte before
        // it did not announce.
        EXPECT_EQ(in.buf.readcount, in.buf.cursize) << Hex(c.wire);
    }
}

// Values that the wire carries exactly come back exactly, in both forms.
TEST(DeltaEntity, RoundTripsOfEveryFieldInBothProtocols) {
    // Unlike the helper of the writer test, this one starts from a given state, so each row
    // differs from its from state in the named field only.
    auto with = [](const entity_state& base, const std::function<void(entity_state&)>& change) {
        entity_state e = base;
        change(e);
        return e;
    };
    entity_state base = Entity(77);
    VectorSet(base.origin, 10, 20, 30);
    // The old origin equals the origin on purpose. When a delta carries no old origin, the reader
    // fills it in from the from state's origin, and only with equal vectors can the result match
    // the to state in full.
    VectorSet(base.old_origin, 10, 20, 30);
    VectorSet(base.angles, 0, 90, 0);
    base.modelindex = 1;
    entity_state high = base;
    // 1023 is the last valid number and needs the two-byte form.
    high.number = 1023;

    // The values sit where the wire form changes or ends: 65535 is the last skin for the short,
    // 0x10000 the first that needs a long, and 4095.875 and -4096 are the limits of a coordinate,
    // being 32767 and -32768 eighths.
    struct {
        const char* name;
        entity_state from, to;
        bool newentity;
    } cases[] = {
        {"origin x", base, with(base, [](entity_state& e) { e.origin[0] = -0.125f; }), false},
        {"origin y", base, with(base, [](entity_state& e) { e.origin[1] = 4095.875f; }), false},
        {"origin z", base, with(base, [](entity_state& e) { e.origin[2] = -4096.0f; }), false},
        {"all angles", base, with(base, [](entity_state& e) { VectorSet(e.angles, -180.0f, 178.59375f, -1.40625f); }),
         false},
        {"models", base,
         with(base,
              [](entity_state& e) {
                  e.modelindex = 255, e.modelindex2 = 1, e.modelindex3 = 128, e.modelindex4 = 7;
              }),
         false},
        {"model back to 0", base, with(base, [](entity_state& e) { e.modelindex = 0; }), false},
        {"frame byte", base, with(base, [](entity_state& e) { e.frame = 255; }), false},
        {"frame short", base, with(base, [](entity_state& e) { e.frame = 32767; }), false},
        {"skin byte", base, with(base, [](entity_state& e) { e.skinnum = 200; }), false},
        {"skin 65535", base, with(base, [](entity_state& e) { e.skinnum = 65535; }), false},
        {"skin long", base, with(base, [](entity_state& e) { e.skinnum = 0x10000; }), false},
        {"skin negative is a long", base, with(base, [](entity_state& e) { e.skinnum = -2; }), false},
        {"effects every bit", base, with(base, [](entity_state& e) { e.effects = 0xFFFFFFFFu; }), false},
        {"effects short", base, with(base, [](entity_state& e) { e.effects = 0x100; }), false},
        {"renderfx short", base, with(base, [](entity_state& e) { e.renderfx = 0x7FFF; }), false},
        {"renderfx long", base, with(base, [](entity_state& e) { e.renderfx = 0x7FFFFFFF; }), false},
        {"solid", base, with(base, [](entity_state& e) { e.solid = -32768; }), false},
        {"sound and event", base, with(base, [](entity_state& e) { e.sound = 255, e.event = 1; }), false},
        {"new entity old origin", base, with(base, [](entity_state& e) { VectorSet(e.old_origin, -1, -2, -3); }),
         true},
        {"highest number", high, with(high, [](entity_state& e) { e.origin[0] = 1; }), false},
        {"from the zero state", Entity(77), base, true},
    };
    for (net_protocol protocol : {P34, P35}) {
        for (const auto& c : cases) {
            // The writer takes no protocol, so both passes of the outer loop read the same bytes.
            bytes wire = WriteEntity(&c.from, &c.to, false, c.newentity);
            // An empty message has no header and would make the reader throw, so the test stops
            // here with the name of the case.
            ASSERT_FALSE(wire.empty()) << c.name;
            bool exact_end = false;
            entity_state got = ReadEntity(wire, &c.from, protocol, nullptr, &exact_end);
            entity_state expected = c.to;
            expected.event = c.to.event;
            EXPECT_TRUE(exact_end) << c.name;
            EXPECT_TRUE(SameEntity(got, expected)) << c.name << " under " << protocol.version;
        }
    }
}

// The values the wire cannot carry come back as the reader defines them.
TEST(DeltaEntity, QuantisationRulesOnRead) {
    // Worked examples: 1.99 * 8 is 15.92, cut to 15, which reads as 1.875. Frame 40000 read as a
    // signed short is 40000 - 65536 = -25536. Frame -5 is sent as one byte and read without sign
    // as 251. An angle of 181 degrees becomes step 128, read as -128, which is -180 degrees. Model
    // 257 keeps 257 - 256 = 1. Skin and renderfx 40000 survive because their wire forms do not
    // read that value as negative.
    struct {
        const char* name;
        std::function<void(entity_state&)> set;
        std::function<bool(const entity_state&)> check;
    } cases[] = {
        {"frame -5 reads back as 251", [](entity_state& e) { e.frame = -5; },
         [](const entity_state& e) { return e.frame == 251; }},
        {"frame 40000 wraps through the short", [](entity_state& e) { e.frame = 40000; },
         [](const entity_state& e) { return e.frame == -25536; }},
        {"skin 40000 reads back unchanged", [](entity_state& e) { e.skinnum = 40000; },
         [](const entity_state& e) { return e.skinnum == 40000; }},
        {"renderfx 40000 reads back unchanged", [](entity_state& e) { e.renderfx = 40000; },
         [](const entity_state& e) { return e.renderfx == 40000; }},
        {"origin truncates toward zero", [](entity_state& e) { VectorSet(e.origin, 1.99f, -1.99f, 0.124f); },
         [](const entity_state& e) { return e.origin[0] == 1.875f && e.origin[1] == -1.875f && e.origin[2] == 0; }},
        {"angle near 360 reads as a small negative", [](entity_state& e) { e.angles[0] = 359.9f; },
         [](const entity_state& e) { return e.angles[0] == -1.40625f; }},
        {"angle 181 reads as negative", [](entity_state& e) { e.angles[2] = 181.0f; },
         [](const entity_state& e) { return e.angles[2] == -180.0f; }},
        {"model 256 keeps its low byte", [](entity_state& e) { e.modelindex = 257; },
         [](const entity_state& e) { return e.modelindex == 1; }},
    };
    for (const auto& c : cases) {
        // Both sides start out equal, so the delta carries just what the row changes.
        entity_state from = Entity(7), to = Entity(7);
        c.set(to);
        entity_state got = ReadEntity(WriteEntity(&from, &to), &from, P34);
        EXPECT_TRUE(c.check(got)) << c.name;
    }
}

TEST(DeltaEntity, OldOriginRuleDiffersBetweenProtocols) {
    // from sits at origin (1,1,1) with old_origin (2,2,2); the delta moves it.
    struct {
        const char* name;
        bool from_is_beam;
        bool send_old_origin;  // the delta carries U_OLDORIGIN (to is a beam with old_origin (3,3,3))
        net_protocol protocol;
        float expected;  // every component of the resulting old_origin
    } cases[] = {
        {"34, plain, none sent", false, false, P34, 1},
        {"34, from a beam, none sent", true, false, P34, 1},
        {"34, sent", false, true, P34, 3},
        {"34, from a beam, sent", true, true, P34, 3},
        {"35, plain, none sent", false, false, P35, 1},
        {"35, from a beam, none sent: keeps its end point", true, false, P35, 2},
        {"35, sent", false, true, P35, 3},
        {"35, from a beam, sent", true, true, P35, 3},
    };
    for (const auto& c : cases) {
        entity_state from = Entity(40);
        VectorSet(from.origin, 1, 1, 1);
        VectorSet(from.old_origin, 2, 2, 2);
        // The old origin of a beam is its other end. That is why protocol 35 keeps it when the
        // delta does not send one, while protocol 34 takes the from state's origin in every case.
        from.renderfx = c.from_is_beam ? RF_BEAM : 0;
        entity_state to = from;
        VectorSet(to.origin, 8, 8, 8);
        // The writer sends the old origin of an entity that is not new only if it is a beam, so
        // this flag is the means to get it onto the wire.
        to.renderfx = c.send_old_origin ? RF_BEAM : 0;
        // The three candidates differ: 1 is the from origin, 2 the from old origin and 3 the value
        // sent. The result therefore tells which one the reader used.
        VectorSet(to.old_origin, 3, 3, 3);
        if (!c.send_old_origin && c.from_is_beam) to.renderfx = 0;
        uint32_t bits = 0;
        entity_state got = ReadEntity(WriteEntity(&from, &to), &from, c.protocol, &bits);
        // Makes sure the delta has the form that the row is about before its result is judged.
        ASSERT_EQ((bits & U_OLDORIGIN) != 0, c.send_old_origin) << c.name;
        for (int i = 0; i < 3; i++) EXPECT_EQ(got.old_origin[i], c.expected) << c.name;
        // The moved origin has to arrive in each row, and it must not end up in the old origin.
        EXPECT_EQ(got.origin[0], 8.0f) << c.name;
    }
}

TEST(DeltaEntity, EventIsClearedByEveryRead) {
    entity_state from = Entity(7);
    // An event happens once. The from state holds one so that a reader which simply copies all
    // fields would repeat the 9 and fail.
    from.event = 9;
    entity_state to = from;
    to.event = 0;
    // No change at all, forced: header only, and the event does not survive.
    entity_state got = ReadEntity(WriteEntity(&from, &to, true), &from, P34);
    EXPECT_EQ(got.event, 0);
    EXPECT_EQ(got.number, 7);
    // Without a from, the result is the zero state with the number.
    entity_state fresh = ReadEntity({0x00, 0x07}, nullptr, P35);
    // Compares the whole record, so the missing from state must have left every field but the
    // number at zero.
    EXPECT_TRUE(SameEntity(fresh, Entity(7)));
}

TEST(DeltaEntity, SeededRandomRoundTripsInBothProtocols) {
    // The fixed seed gives the same cases on each run with the same standard library, so a
    // reported case number can be looked at again.
    std::mt19937 rng(20240501);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    // Produces only values that the wire carries exactly, so a difference after the round trip is
    // an error and not rounding.
    auto random_entity = [&](int number) {
        entity_state e = Entity(number);
        for (int i = 0; i < 3; i++) {
            // A whole number of eighths within the range of a short, the form in which coordinates
            // travel.
            e.origin[i] = static_cast<float>(pick(-32768, 32767)) * 0.125f;
            e.old_origin[i] = static_cast<float>(pick(-32768, 32767)) * 0.125f;
            // Whole steps of 360 / 256 degrees from -128 to 127. The reader takes the byte as
            // signed, so 180 degrees and above would come back negative.
            e.angles[i] = static_cast<float>(pick(-128, 127)) * 1.40625f;
        }
        e.modelindex = pick(0, 255), e.modelindex2 = pick(0, 255), e.modelindex3 = pick(0, 255);
        e.modelindex4 = pick(0, 255);
        // Half of the cases use the byte form and half the short form. Negative frames and those
        // above 32767 are left out because they do not survive the wire.
        e.frame = pick(0, 1) ? pick(0, 255) : pick(256, 32767);
        e.skinnum = static_cast<int32_t>(rng());
        // A third of the cases use any 32-bit pattern. The others stay small, so that the shorter
        // forms get tested too.
        e.effects = pick(0, 2) ? static_cast<uint32_t>(pick(0, 0x7FFF)) : static_cast<uint32_t>(rng());
        e.renderfx = pick(0, 0x7FFFFFFF);
        e.solid = pick(-32768, 32767);
        e.sound = pick(0, 255);
        // Three out of four entities have no event, so both a present and a missing event byte
        // occur often.
        e.event = pick(0, 3) ? 0 : pick(1, 255);
        return e;
    };
    for (int n = 0; n < 4000; n++) {
        int number = pick(1, 1023);
        entity_state from = random_entity(number);
        entity_state to = from;
        entity_state changed = random_entity(number);
        // Change a random subset of the fields.
        auto* t = reinterpret_cast<uint32_t*>(&to);
        auto* c = reinterpret_cast<const uint32_t*>(&changed);
        // Treats the records as arrays of 32-bit words and replaces each word but the first with a
        // chance of one in four. A vector may thus change in a single component, which has a bit
        // of its own on the wire.
        for (size_t w = 1; w < sizeof to / 4; w++)
            if (pick(0, 3) == 0) t[w] = c[w];
        bool newentity = pick(0, 1);
        // Forced, because a pair that happens to be equal would otherwise give an empty message
        // with no header to read.
        bytes wire = WriteEntity(&from, &to, true, newentity);
        for (net_protocol protocol : {P34, P35}) {
            uint32_t bits = 0;
            bool exact_end = false;
            entity_state got = ReadEntity(wire, &from, protocol, &bits, &exact_end);
            entity_state expected = to;
            // When the old origin was not sent, the value in to never reached the reader. The
            // expected record is then filled by the rule of OldOriginRuleDiffersBetweenProtocols.
            if (!(bits & U_OLDORIGIN)) {
                bool keep = protocol.version == 35 && (from.renderfx & RF_BEAM);
                VectorCopy(keep ? from.old_origin : from.origin, expected.old_origin);
            }
            ASSERT_TRUE(exact_end) << "case " << n;
            ASSERT_TRUE(SameEntity(got, expected)) << "case " << n << " protocol " << protocol.version;
        }
    }
}

TEST(DeltaEntity, ReadPastEndNeverStopsTheDelta) {
    // The header announces every field of the first three bytes, then the message ends.
    bytes wire = {0xFF, 0xFE, 0x7F, 0x07};
    // 0x7F lacks the announcing bit, so there is no fourth byte of bits, and 0xFE lacks 0x01, so
    // the number is the single byte 7. The message is used up before the first field.
    in_buffer in(wire);
    uint32_t bits = 0;
    int number = CL_ParseEntityBits(&in.buf, &bits);
    entity_state to{};
    MSG_ParseDeltaEntity(&in.buf, nullptr, &to, number, bits, P34);
    // The delta is read to its end without an error. The caller has to ask for this condition
    // after parsing.
    EXPECT_TRUE(MSG_ReadPastEnd(&in.buf));
    // A read past the end gives -1, which is then scaled like any other value: a coordinate
    // becomes -1 / 8 and an angle -360 / 256.
    EXPECT_EQ(to.modelindex, -1);
    EXPECT_EQ(to.origin[0], -0.125f);
    EXPECT_EQ(to.angles[0], -1.40625f);
    EXPECT_EQ(to.number, 7);
}

// ---- player states ----

player_state FullPlayerState() {
    // Sets at least one component behind every flag of the default form, so a delta from the zero
    // state makes the writer set each of them.
    player_state ps{};
    ps.pmove.pm_type = 2;
    // These are already in wire units and are sent unscaled, unlike the float vectors further
    // down: 8 goes out as 08 00.
    ps.pmove.origin[0] = 8, ps.pmove.origin[1] = -8, ps.pmove.origin[2] = 16;
    ps.pmove.velocity[0] = 100, ps.pmove.velocity[2] = -100;
    ps.pmove.pm_time = 5;
    ps.pmove.pm_flags = 0x41;
    ps.pmove.gravity = 800;
    ps.pmove.delta_angles[0] = 1, ps.pmove.delta_angles[1] = 2, ps.pmove.delta_angles[2] = 3;
    // Not a multiple of a quarter on purpose: 22.3 * 4 is 89.2, sent as 89 and read back as 22.25.
    VectorSet(ps.viewoffset, 0, 0, 22.3f);
    VectorSet(ps.viewangles, 90, 0, -90);
    VectorSet(ps.kick_angles, 1.5f, -1.5f, 0);
    ps.gunindex = 3;
    ps.gunframe = 7;
    VectorSet(ps.gunoffset, 0.25f, 0, 0);
    VectorSet(ps.gunangles, 0, 0, -0.5f);
    // The blend is sent as value * 255, cut to a whole number: 0.5 gives 127 and 0.25 gives 63.
    ps.blend[0] = 1, ps.blend[1] = 0.5f, ps.blend[2] = 0, ps.blend[3] = 0.25f;
    ps.fov = 90;
    ps.rdflags = 1;
    // The first and the last stat, so both ends of the 32-bit stats mask are in use.
    ps.stats[0] = 100;
    ps.stats[31] = -1;
    return ps;
}

bytes WritePlayer(const player_state* from, const player_state* to) {
    out_buffer out;
    MSG_WriteDeltaPlayerstate_Default(from, to, &out.buf);
    return out.written();
}

TEST(DeltaPlayer, DefaultWriterProducesExactBytes) {
    player_state zero{};
    player_state full = FullPlayerState();
    player_state offset{};
    // A single component is set, yet all three are expected on the wire: one flag covers the whole
    // vector.
    offset.viewoffset[0] = 22.3f;
    // Every message has at least six bytes, two of flags and four of stats mask, even if nothing
    // changed. In the long row, a view angle of 90 is a quarter of 65536, which is 0x4000, a kick
    // of -1.5 is -6 quarters, which is 0xFA, and gravity 800 is 0x0320. The mask has bits 0 and 31
    // set, and the two stats follow as shorts.
    struct {
        const char* name;
        const player_state* from;
        const player_state* to;
        bytes expected;
    } cases[] = {
        {"unchanged: zero flags and zero stats", &full, &full, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {"null from is the zero state", nullptr, &zero, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {"viewoffset 22.3 as the char 89", &zero, &offset, {0x80, 0x00, 0x59, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {"every flag, in wire order", &zero, &full,
         {0xFF, 0x7F,                                // flags
          0x02,                                      // pm_type
          0x08, 0x00, 0xF8, 0xFF, 0x10, 0x00,        // origin
          0x64, 0x00, 0x00, 0x00, 0x9C, 0xFF,        // velocity
          0x05, 0x41, 0x20, 0x03,                    // time, flags, gravity
          0x01, 0x00, 0x02, 0x00, 0x03, 0x00,        // delta angles
          0x00, 0x00, 0x59,                          // viewoffset
          0x00, 0x40, 0x00, 0x00, 0x00, 0xC0,        // viewangles
          0x06, 0xFA, 0x00,                          // kick angles
          0x03,                                      // gunindex
          0x07, 0x01, 0x00, 0x00, 0x00, 0x00, 0xFE,  // gunframe, gunoffset, gunangles
          0xFF, 0x7F, 0x00, 0x3F,                    // blend
          0x5A, 0x01,                                // fov, rdflags
          0x01, 0x00, 0x00, 0x80,                    // stats mask: 0 and 31
          0x64, 0x00, 0xFF, 0xFF}},
    };
    for (const auto& c : cases) EXPECT_EQ(Hex(WritePlayer(c.from, c.to)), Hex(c.expected)) << c.name;
    out_buffer out;
    // A null from means the zero state, but without a target there is nothing to send, so that is
    // an error.
    EXPECT_THROW(MSG_WriteDeltaPlayerstate_Default(&zero, nullptr, &out.buf), com_abort);
}

player_state ReadDefault(const bytes& wire, const player_state* from, bool* exact_end) {
    in_buffer in(wire);
    // The player-state reader expects its flags already read, so this takes them from the front of
    // the message. The mask removes the sign extension of the short.
    unsigned flags = static_cast<unsigned>(MSG_ReadShort(&in.buf)) & 0xFFFF;
    player_state to;
    // The pattern makes a field that the reader leaves unset differ from the expected state.
    std::memset(&to, 0x5A, sizeof to);
    MSG_ParseDeltaPlayerstate_Default(&in.buf, from, &to, flags);
    *exact_end = in.buf.readcount == in.buf.cursize;
    return to;
}

// Changes one field at a time and checks that the writer raises exactly that flag, so a flag tied
// to the wrong field cannot hide behind the others.
TEST(DeltaPlayer, DefaultRoundTripOfEachFlagAlone) {
    player_state base = FullPlayerState();
    // Several values sit at the ends of their ranges: view offsets travel as signed bytes in
    // quarters, so -32 and 31.75 are -128 and 127, and 0.0054931640625 is a single step of a
    // 16-bit angle. Three rows share PS_WEAPONFRAME because frame, offset and angles of the weapon
    // go together. The stats have a mask of their own and need no flag.
    struct {
        const char* name;
        unsigned flag;
        std::function<void(player_state&)> change;
    } cases[] = {
        {"pm_type", PS_M_TYPE, [](player_state& p) { p.pmove.pm_type = 4; }},
        {"origin", PS_M_ORIGIN, [](player_state& p) { p.pmove.origin[2] = -32768; }},
        {"velocity", PS_M_VELOCITY, [](player_state& p) { p.pmove.velocity[1] = 32767; }},
        {"pm_time", PS_M_TIME, [](player_state& p) { p.pmove.pm_time = 255; }},
        {"pm_flags", PS_M_FLAGS, [](player_state& p) { p.pmove.pm_flags = 0x80; }},
        {"gravity", PS_M_GRAVITY, [](player_state& p) { p.pmove.gravity = -1; }},
        {"delta angles", PS_M_DELTA_ANGLES, [](player_state& p) { p.pmove.delta_angles[1] = -16384; }},
        {"viewoffset", PS_VIEWOFFSET, [](player_state& p) { VectorSet(p.viewoffset, -32, 31.75f, 0.25f); }},
        {"viewangles", PS_VIEWANGLES, [](player_state& p) { VectorSet(p.viewangles, -180, 0.0054931640625f, 45); }},
        {"kick angles", PS_KICKANGLES, [](player_state& p) { VectorSet(p.kick_angles, 0, 0, -0.25f); }},
        {"blend", PS_BLEND, [](player_state& p) { p.blend[3] = 1.0f; }},
        {"fov", PS_FOV, [](player_state& p) { p.fov = 255; }},
        {"gunindex", PS_WEAPONINDEX, [](player_state& p) { p.gunindex = 255; }},
        {"gunframe", PS_WEAPONFRAME, [](player_state& p) { p.gunframe = 200; }},
        {"gunoffset", PS_WEAPONFRAME, [](player_state& p) { p.gunoffset[1] = -1.5f; }},
        {"gunangles", PS_WEAPONFRAME, [](player_state& p) { p.gunangles[2] = 2.75f; }},
        {"rdflags", PS_RDFLAGS, [](player_state& p) { p.rdflags = 0x10; }},
        {"stats only", 0, [](player_state& p) { p.stats[17] = -300; }},
    };
    for (const auto& c : cases) {
        player_state to = base;
        c.change(to);
        bytes wire = WritePlayer(&base, &to);
        // The flags are the first two bytes, low byte first.
        EXPECT_EQ(static_cast<unsigned>(wire[0] | wire[1] << 8), c.flag) << c.name;
        bool exact_end = false;
        player_state got = ReadDefault(wire, &base, &exact_end);
        EXPECT_TRUE(exact_end) << c.name;
        // Exactly representable values come back bit for bit; blend is read as byte / 255.
        if (c.flag == PS_BLEND) {
            // All four components travel when one changes, so the unchanged 0.5 also comes back as
            // 127 / 255. A comparison of the whole state would fail here.
            EXPECT_EQ(got.blend[3], 1.0f) << c.name;
            EXPECT_EQ(got.blend[1], 127.0f / 255.0f) << c.name;
            continue;
        }
        // Fields without a flag are copied from the base and not from the wire, so even the view
        // offset of 22.3 returns unrounded when its flag is not set.
        EXPECT_EQ(std::memcmp(&got, &to, sizeof to), 0) << c.name;
    }
}

TEST(DeltaPlayer, DefaultReadQuantisesAsTheWireDoes) {
    player_state zero{};
    player_state full = FullPlayerState();
    bool exact_end = false;
    player_state got = ReadDefault(WritePlayer(&zero, &full), &zero, &exact_end);
    EXPECT_TRUE(exact_end);
    // The wire carries 89 quarters, so the 0.05 beyond that is lost.
    EXPECT_EQ(got.viewoffset[2], 22.25f);
    EXPECT_EQ(got.viewangles[0], 90.0f);
    EXPECT_EQ(got.viewangles[2], -90.0f);
    EXPECT_EQ(got.blend[0], 1.0f);
    EXPECT_EQ(got.blend[1], 127.0f / 255.0f);
    EXPECT_EQ(got.blend[3], 63.0f / 255.0f);
    EXPECT_EQ(got.fov, 90.0f);
    EXPECT_EQ(got.stats[31], -1);
    // Changes below the wire step produce no flags at all.
    player_state nudged = full;
    nudged.viewoffset[2] = 22.4f;    // still char 89
    nudged.viewangles[0] = 90.001f;  // same angle16
    nudged.fov = 90.9f;              // trunc 90
    nudged.blend[1] = 0.501f;        // still 127
    // Just the empty flags and the empty stats mask are left.
    EXPECT_EQ(Hex(WritePlayer(&full, &nudged)), Hex({0x00, 0x00, 0x00, 0x00, 0x00, 0x00}));
    // Angles near 360 wrap to small negative values.
    player_state turned = zero;
    turned.viewangles[1] = 359.99f;
    got = ReadDefault(WritePlayer(&zero, &turned), &zero, &exact_end);
    // 359.99 degrees are 65534.2 steps of a full turn of 65536. The cut value 65534 is -2 as a
    // signed short, so the angle reads as two steps below zero.
    EXPECT_EQ(got.viewangles[1], -2 * 0.0054931640625f);
}

// Protocol-35 player states: nothing in this system writes them, so these
// vectors are laid out by hand from the field order of the enhanced form.
struct enhanced_case {
    const char* name;
    // The flags and the extra flags are passed to the reader as arguments, so the wire bytes of a
    // case hold only the fields.
    unsigned flags;
    unsigned extraflags;
    bytes wire;
    std::function<void(player_state&)> expect;  // applied to a copy of the baseline
};

// The values are mostly not zero, so a field that the reader clears instead of keeping would show.
// The third components matter most, because the enhanced form sends them separately.
player_state EnhancedBaseline() {
    player_state ps{};
    ps.pmove.pm_type = 1;
    ps.pmove.origin[0] = 1, ps.pmove.origin[1] = 2, ps.pmove.origin[2] = 3;
    ps.pmove.velocity[0] = 4, ps.pmove.velocity[1] = 5, ps.pmove.velocity[2] = 6;
    VectorSet(ps.viewangles, 10, 20, 30);
    VectorSet(ps.gunoffset, 1, 1, 1);
    VectorSet(ps.gunangles, 2, 2, 2);
    ps.gunframe = 3;
    ps.fov = 90;
    // Two stats, so a case that sends only stat 1 also shows that stat 5 is kept.
    ps.stats[1] = 11;
    ps.stats[5] = 55;
    return ps;
}

TEST(DeltaPlayer, EnhancedReaderAgainstHandMadeBytes) {
    // Origin and velocity send x and y under the normal flag and z under an extra flag, so z can
    // come alone or be absent. If both are set, z follows its pair directly. View angles work
    // likewise with the roll: 00 20 is 0x2000, an eighth of a turn, so 45 degrees. The stats and
    // their mask appear only with EPS_STATS, and PS_EXTRA16 places two bytes before them that are
    // read and ignored.
    const enhanced_case cases[] = {
        {"nothing", 0, 0, {}, [](player_state&) {}},
        {"origin pair only", PS_M_ORIGIN, 0, {0x10, 0x00, 0x20, 0x00},
         [](player_state& p) { p.pmove.origin[0] = 16, p.pmove.origin[1] = 32; }},
        {"origin z alone", 0, EPS_PMOVE_ORIGIN2, {0x30, 0x00}, [](player_state& p) { p.pmove.origin[2] = 48; }},
        {"velocity z alone", 0, EPS_PMOVE_VELOCITY2, {0xFF, 0xFF}, [](player_state& p) { p.pmove.velocity[2] = -1; }},
        {"origin and velocity with their z", PS_M_ORIGIN | PS_M_VELOCITY, EPS_PMOVE_ORIGIN2 | EPS_PMOVE_VELOCITY2,
         {0x0A, 0x00, 0x0B, 0x00, 0x0C, 0x00, 0x0D, 0x00, 0x0E, 0x00, 0x0F, 0x00},
         [](player_state& p) {
             p.pmove.origin[0] = 10, p.pmove.origin[1] = 11, p.pmove.origin[2] = 12;
             p.pmove.velocity[0] = 13, p.pmove.velocity[1] = 14, p.pmove.velocity[2] = 15;
         }},
        {"view angles with roll", PS_VIEWANGLES, EPS_VIEWANGLE2, {0x00, 0x40, 0x00, 0xC0, 0x00, 0x20},
         [](player_state& p) { VectorSet(p.viewangles, 90, -90, 45); }},
        {"view pitch and yaw only", PS_VIEWANGLES, 0, {0x00, 0x40, 0x00, 0xC0},
         [](player_state& p) { p.viewangles[0] = 90, p.viewangles[1] = -90; }},
        {"roll alone", 0, EPS_VIEWANGLE2, {0x00, 0x20}, [](player_state& p) { p.viewangles[2] = 45; }},
        {"weapon frame is the frame only", PS_WEAPONFRAME, 0, {0x09}, [](player_state& p) { p.gunframe = 9; }},
        {"weapon with offset and angles", PS_WEAPONINDEX | PS_WEAPONFRAME, EPS_GUNOFFSET | EPS_GUNANGLES,
         {0x04, 0x09, 0x04, 0xFC, 0x00, 0x02, 0x00, 0xFE},
         [](player_state& p) {
             p.gunindex = 4, p.gunframe = 9;
             VectorSet(p.gunoffset, 1, -1, 0);
             VectorSet(p.gunangles, 0.5f, 0, -0.5f);
         }},
        {"gun angles alone", 0, EPS_GUNANGLES, {0x01, 0x02, 0x03},
         [](player_state& p) { VectorSet(p.gunangles, 0.25f, 0.5f, 0.75f); }},
        {"extra 16 bits skipped before the stats", PS_M_TYPE | PS_EXTRA16, EPS_STATS,
         {0x03, 0xAA, 0xBB, 0x02, 0x00, 0x00, 0x00, 0x2C, 0x01},
         [](player_state& p) { p.pmove.pm_type = 3, p.stats[1] = 300; }},
        {"stats kept without their flag", PS_FOV, 0, {0x5A}, [](player_state& p) { p.fov = 90; }},
        {"every flag and every extra flag", 0xFFFF, 0x3F,
         {0x01,                                      // pm_type
          0x10, 0x00, 0x20, 0x00, 0x30, 0x00,        // origin pair, origin z
          0x40, 0x00, 0x50, 0x00, 0x60, 0x00,        // velocity pair, velocity z
          0x07, 0x08, 0x20, 0x03,                    // time, flags, gravity
          0x01, 0x00, 0x02, 0x00, 0x03, 0x00,        // delta angles
          0x04, 0x08, 0x0C,                          // viewoffset
          0x00, 0x40, 0x00, 0x80, 0x00, 0x20,        // view angles pair, roll
          0xFC, 0x00, 0x04,                          // kick angles
          0x05, 0x06,                                // gunindex, gunframe
          0x01, 0x02, 0x03, 0xFF, 0xFE, 0xFD,        // gunoffset, gunangles
          0xFF, 0x00, 0xFF, 0x00,                    // blend
          0x5A, 0x02,                                // fov, rdflags
          0x12, 0x34,                                // skipped
          0x01, 0x00, 0x00, 0x00, 0x0A, 0x00},       // stats
         [](player_state& p) {
             p.pmove.pm_type = 1;
             p.pmove.origin[0] = 16, p.pmove.origin[1] = 32, p.pmove.origin[2] = 48;
             p.pmove.velocity[0] = 64, p.pmove.velocity[1] = 80, p.pmove.velocity[2] = 96;
             p.pmove.pm_time = 7, p.pmove.pm_flags = 8, p.pmove.gravity = 800;
             p.pmove.delta_angles[0] = 1, p.pmove.delta_angles[1] = 2, p.pmove.delta_angles[2] = 3;
             VectorSet(p.viewoffset, 1, 2, 3);
             VectorSet(p.viewangles, 90, -180, 45);
             VectorSet(p.kick_angles, -1, 0, 1);
             p.gunindex = 5, p.gunframe = 6;
             VectorSet(p.gunoffset, 0.25f, 0.5f, 0.75f);
             VectorSet(p.gunangles, -0.25f, -0.5f, -0.75f);
             p.blend[0] = 1, p.blend[1] = 0, p.blend[2] = 1, p.blend[3] = 0;
             p.fov = 90, p.rdflags = 2;
             p.stats[0] = 10;
         }},
    };
    const player_state base = EnhancedBaseline();
    for (const auto& c : cases) {
        in_buffer in(c.wire);
        player_state got;
        // Filled with a pattern so that keeping a baseline value requires the reader to copy it.
        std::memset(&got, 0x5A, sizeof got);
        MSG_ParseDeltaPlayerstate_Enhanced(&in.buf, &base, &got, c.flags, c.extraflags);
        player_state expected = base;
        // The expected state is the baseline plus the listed changes, so each row also checks that
        // all other fields are kept.
        c.expect(expected);
        // Catches a field read with the wrong width even if the values happen to match.
        EXPECT_EQ(in.buf.readcount, in.buf.cursize) << c.name;
        EXPECT_EQ(std::memcmp(&got, &expected, sizeof got), 0) << c.name;
    }
}

TEST(DeltaPlayer, EnhancedAndDefaultDifferOnTheSameBytes) {
    // PS_WEAPONFRAME: the default form reads frame, offset and angles; the
    // enhanced form reads the frame alone and then the stats only on request.
    const bytes wire = {0x09, 0x08, 0x08, 0x08, 0x0C, 0x0C, 0x0C, 0x00, 0x00, 0x00, 0x00};
    player_state base = EnhancedBaseline();
    player_state a, b;
    in_buffer ina(wire), inb(wire);
    MSG_ParseDeltaPlayerstate_Default(&ina.buf, &base, &a, PS_WEAPONFRAME);
    MSG_ParseDeltaPlayerstate_Enhanced(&inb.buf, &base, &b, PS_WEAPONFRAME, 0);
    // One byte of frame, three of offset, three of angles and four of the stats mask, which the
    // default form reads in any case.
    EXPECT_EQ(ina.buf.readcount, 11);
    // 0x08 is 8 quarters, so 2.0. The angle bytes of 0x0C below give 3.0 in the same way.
    EXPECT_EQ(a.gunoffset[0], 2.0f);
    EXPECT_EQ(a.gunangles[2], 3.0f);
    // Only the frame is read. In this form the same offset and angle bytes would need
    // EPS_GUNOFFSET and EPS_GUNANGLES to be read.
    EXPECT_EQ(inb.buf.readcount, 1);
    EXPECT_EQ(b.gunoffset[0], 1.0f);  // kept from the baseline
    EXPECT_EQ(b.gunframe, 9);
}

TEST(DeltaPlayer, ReadersHandleNullAndShortMessages) {
    player_state got;
    in_buffer empty(bytes{});
    // With no target both readers throw, even for a message that has no bytes and no flags.
    EXPECT_THROW(MSG_ParseDeltaPlayerstate_Default(&empty.buf, nullptr, nullptr, 0), com_abort);
    EXPECT_THROW(MSG_ParseDeltaPlayerstate_Enhanced(&empty.buf, nullptr, nullptr, 0, 0), com_abort);
    // From nothing, with the origin cut after one byte: past-end values.
    in_buffer cut(bytes{0x10});
    MSG_ParseDeltaPlayerstate_Enhanced(&cut.buf, nullptr, &got, PS_M_ORIGIN, EPS_STATS);
    // One byte is not enough for a short, so this read and the ones after it give -1. The z
    // component has no flag, so it stays 0 from the zero state.
    EXPECT_EQ(got.pmove.origin[0], -1);
    EXPECT_EQ(got.pmove.origin[1], -1);
    EXPECT_EQ(got.pmove.origin[2], 0);
    EXPECT_TRUE(MSG_ReadPastEnd(&cut.buf));
    // A past-end stats mask announces every stat; all read as -1.
    for (int i = 0; i < MAX_STATS; i++) EXPECT_EQ(got.stats[i], -1) << i;
    in_buffer cut34(bytes{});
    MSG_ParseDeltaPlayerstate_Default(&cut34.buf, nullptr, &got, PS_FOV);
    // A past-end byte gives -1 and not 255. The result is reused from above, but the null from
    // makes the reader start from the zero state again.
    EXPECT_EQ(got.fov, -1.0f);
    EXPECT_TRUE(MSG_ReadPastEnd(&cut34.buf));
}

// ---- user commands ----

usercmd Cmd(const std::function<void(usercmd&)>& set) {
    // The duration and the light level are sent with every command. These defaults make them easy
    // to recognise as 10 80 at the end of most expected messages.
    usercmd c{};
    c.msec = 16;
    c.lightlevel = 0x80;
    set(c);
    return c;
}

bytes WriteCmd(const usercmd* from, const usercmd& to, net_protocol protocol) {
    out_buffer out;
    MSG_WriteDeltaUsercmd(&out.buf, from, &to, protocol);
    return out.written();
}

// Covers both written forms. The standard form sends changed moves and angles as shorts with the
// buttons after them. The extended form puts the buttons first and uses spare bits in that byte to
// say which values were shortened to one byte.
TEST(DeltaUsercmd, WriterProducesExactBytes) {
    const usercmd base = Cmd([](usercmd&) {});
    // Moves are shortened by dividing by 5: 400 gives 80, which is 0x50, while 700 gives 140, too
    // much for a signed byte, and 401 is no multiple, so both stay shorts. Pitch is divided by 64,
    // so 8128 gives 127 but 8192 would give 128. Yaw is divided by 256. In the buttons byte, 0x04,
    // 0x08 and 0x10 mark short forward, side and up moves, and 0x20 and 0x40 pitch and yaw.
    // Buttons 0xFD lose those bits and keep 0x81, and 0x18 for side and up makes it 0x99.
    struct {
        const char* name;
        net_protocol protocol;
        usercmd to;
        bytes expected;
    } cases[] = {
        {"nothing changed: bits, msec, light", P34, base, {0x00, 0x10, 0x80}},
        {"standard form: buttons after the moves", P34,
         Cmd([](usercmd& c) { c.forwardmove = 400, c.buttons = 1; }), {0x48, 0x90, 0x01, 0x01, 0x10, 0x80}},
        {"minor 1903 is the standard form", P35, Cmd([](usercmd& c) { c.forwardmove = 400, c.buttons = 1; }),
         {0x48, 0x90, 0x01, 0x01, 0x10, 0x80}},
        {"1904 without a buttons change is the standard form", P35_EXTENDED,
         Cmd([](usercmd& c) { c.forwardmove = 400; }), {0x08, 0x90, 0x01, 0x10, 0x80}},
        // Side and up moves of 0 are multiples of 5, so their flags ride along.
        {"extended: forward 400 as the byte 80", P35_EXTENDED,
         Cmd([](usercmd& c) { c.forwardmove = 400, c.buttons = 1; }), {0x48, 0x1D, 0x50, 0x10, 0x80}},
        {"extended: forward 401 as a short", P35_EXTENDED,
         Cmd([](usercmd& c) { c.forwardmove = 401, c.buttons = 1; }), {0x48, 0x19, 0x91, 0x01, 0x10, 0x80}},
        {"extended: forward -400 as a negative byte", P35_EXTENDED,
         Cmd([](usercmd& c) { c.forwardmove = -400, c.buttons = 1; }), {0x48, 0x1D, 0xB0, 0x10, 0x80}},
        {"extended: forward 700 does not fit a byte", P35_EXTENDED,
         Cmd([](usercmd& c) { c.forwardmove = 700, c.buttons = 1; }), {0x48, 0x19, 0xBC, 0x02, 0x10, 0x80}},
        {"extended: side 350 as a byte, up 3 as a short", P35_EXTENDED,
         Cmd([](usercmd& c) { c.sidemove = 350, c.upmove = 3, c.buttons = 2; }),
         {0x70, 0x0A, 0x46, 0x03, 0x00, 0x10, 0x80}},
        {"extended: side 700 does not fit a byte", P35_EXTENDED,
         Cmd([](usercmd& c) { c.sidemove = 700, c.buttons = 1; }), {0x50, 0x11, 0xBC, 0x02, 0x10, 0x80}},
        {"extended: pitch 8128 as the byte 127", P35_EXTENDED,
         Cmd([](usercmd& c) { c.angles[0] = 8128, c.buttons = 1; }), {0x41, 0x39, 0x7F, 0x10, 0x80}},
        {"extended: pitch 8192 as a short", P35_EXTENDED,
         Cmd([](usercmd& c) { c.angles[0] = 8192, c.buttons = 1; }), {0x41, 0x19, 0x00, 0x20, 0x10, 0x80}},
        {"extended: pitch -8128 as the byte -127", P35_EXTENDED,
         Cmd([](usercmd& c) { c.angles[0] = -8128, c.buttons = 1; }), {0x41, 0x39, 0x81, 0x10, 0x80}},
        {"extended: pitch 100 as a short", P35_EXTENDED,
         Cmd([](usercmd& c) { c.angles[0] = 100, c.buttons = 1; }), {0x41, 0x19, 0x64, 0x00, 0x10, 0x80}},
        {"extended: yaw -256 as a byte", P35_EXTENDED,
         Cmd([](usercmd& c) { c.angles[1] = -256, c.buttons = 1; }), {0x42, 0x59, 0xFF, 0x10, 0x80}},
        {"extended: yaw 32512 as a byte", P35_EXTENDED,
         Cmd([](usercmd& c) { c.angles[1] = 32512, c.buttons = 1; }), {0x42, 0x59, 0x7F, 0x10, 0x80}},
        {"extended: yaw 300 as a short, roll always a short", P35_EXTENDED,
         Cmd([](usercmd& c) { c.angles[1] = 300, c.angles[2] = 256, c.buttons = 1; }),
         {0x46, 0x19, 0x2C, 0x01, 0x00, 0x01, 0x10, 0x80}},
        {"extended: button bits that are flags never travel as buttons", P35_EXTENDED,
         Cmd([](usercmd& c) { c.forwardmove = 401, c.buttons = 0x85 | 0x7C; }),
         {0x48, 0x99, 0x91, 0x01, 0x10, 0x80}},
        {"impulse, msec and light level last", P34,
         Cmd([](usercmd& c) { c.impulse = 9, c.msec = 250, c.lightlevel = 3; }), {0x80, 0x09, 0xFA, 0x03}},
        {"standard form of everything", P34,
         Cmd([](usercmd& c) {
             c.angles[0] = 1, c.angles[1] = -1, c.angles[2] = 2;
             c.forwardmove = 3, c.sidemove = -3, c.upmove = 4;
             c.buttons = 0x81, c.impulse = 5;
         }),
         {0xFF, 0x01, 0x00, 0xFF, 0xFF, 0x02, 0x00, 0x03, 0x00, 0xFD, 0xFF, 0x04, 0x00, 0x81, 0x05, 0x10, 0x80}},
    };
    for (const auto& c : cases) EXPECT_EQ(Hex(WriteCmd(&base, c.to, c.protocol)), Hex(c.expected)) << c.name;
    // A null from is the zero command.
    usercmd zero{};
    // Leaves the duration and the light level at their defaults, which differ from the zero
    // command, so a null from has to give the same bytes for those fields too.
    usercmd to = Cmd([](usercmd& c) { c.upmove = 200; });
    EXPECT_EQ(WriteCmd(nullptr, to, P34), WriteCmd(&zero, to, P34));
}

TEST(DeltaUsercmd, StandardFormRoundTrips) {
    // Differs from the zero command in an angle, a move and the buttons. The targets below that
    // have zero there must send the zero explicitly.
    const usercmd prev = Cmd([](usercmd& c) { c.angles[1] = 1000, c.forwardmove = 200, c.buttons = 1; });
    // The first entry equals prev, so it also covers a command in which nothing changed. The
    // others use the limits of the shorts and of the bytes, including a duration and a light level
    // of zero.
    const usercmd cases[] = {
        prev,
        Cmd([](usercmd& c) { c.angles[0] = -32768, c.angles[1] = 32767, c.angles[2] = -1; }),
        Cmd([](usercmd& c) { c.forwardmove = -400, c.sidemove = 350, c.upmove = -200; }),
        Cmd([](usercmd& c) { c.buttons = 0xFF, c.impulse = 255, c.msec = 255, c.lightlevel = 255; }),
        Cmd([](usercmd& c) { c.msec = 0, c.lightlevel = 0; }),
    };
    // The reader takes no protocol and reads the standard form, so the minor version that writes
    // the extended form is left out here.
    for (net_protocol protocol : {P34, P35}) {
        for (const auto* from : {static_cast<const usercmd*>(nullptr), &prev}) {
            for (const usercmd& to : cases) {
                bytes wire = WriteCmd(from, to, protocol);
                in_buffer in(wire);
                usercmd got;
                // The pattern shows whether the unsent fields are really taken from the previous
                // command, or from zero if there is none.
                std::memset(&got, 0x5A, sizeof got);
                MSG_ReadDeltaUsercmd(&in.buf, from, &got);
                EXPECT_EQ(in.buf.readcount, in.buf.cursize) << Hex(wire);
                EXPECT_EQ(std::memcmp(&got, &to, sizeof got), 0) << Hex(wire);
            }
        }
    }
}

// The first byte holds the field bits. Read past the end it has all bits set, so the reader goes
// on to read every field instead of treating the command as unchanged.
TEST(DeltaUsercmd, BitsReadPastEndReadEveryField) {
    in_buffer in(bytes{});
    usercmd got{};
    MSG_ReadDeltaUsercmd(&in.buf, nullptr, &got);
    EXPECT_EQ(got.angles[0], -1);
    EXPECT_EQ(got.angles[1], -1);
    EXPECT_EQ(got.angles[2], -1);
    EXPECT_EQ(got.forwardmove, -1);
    EXPECT_EQ(got.sidemove, -1);
    EXPECT_EQ(got.upmove, -1);
    // The byte fields hold the low eight bits of the -1 that such a read returns.
    EXPECT_EQ(got.buttons, 0xFF);
    EXPECT_EQ(got.impulse, 0xFF);
    EXPECT_EQ(got.msec, 0xFF);
    EXPECT_EQ(got.lightlevel, 0xFF);
    // One byte of bits, six shorts for the angles and moves, and four bytes for buttons, impulse,
    // duration and light level: 17 in all. The count goes on although the buffer is empty.
    EXPECT_EQ(in.buf.readcount, 1 + 6 * 2 + 4);
    EXPECT_TRUE(MSG_ReadPastEnd(&in.buf));
}

// ---- move checksum ----

TEST(MoveChecksum, KnownVectors) {
    // Worked out independently from the table, the index rule and CRC-16/CCITT.
    const bytes cmd = {0x48, 0x1D, 0x50, 0x10, 0x80, 0x00, 0x20, 0x05, 0x00, 0x20, 0x08};
    // The rows vary the sequence with the same bytes and also use a length of 0. The empty rows
    // still differ from each other, 0x28 against 0xB8, so the sequence contributes even when no
    // command byte is covered.
    struct {
        int32_t sequence;
        int length;
        uint8_t expected;
    } cases[] = {{0, 11, 0x54}, {1, 11, 0x41}, {1020, 11, 0xC4}, {123456789, 11, 0xD9}, {0, 0, 0x28}, {1020, 0, 0xB8}};
    for (const auto& c : cases)
        EXPECT_EQ(MSG_CommandChecksum(cmd.data(), c.length, c.sequence), c.expected) << c.sequence << "/" << c.length;
    const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    // The usual check text for CRC routines. It pins down the CRC by itself, so a failure in the
    // rows above can be traced either to the CRC or to the table and index part.
    EXPECT_EQ(CRC_Block(check, sizeof check), 0x29B1);
}

TEST(MoveChecksum, IndexRuleAndCoverage) {
    std::vector<uint8_t> cmd(70);
    // Consecutive values make every position distinct, so covering one byte more or less is likely
    // to change the checksum.
    for (size_t i = 0; i < cmd.size(); i++) cmd[i] = static_cast<uint8_t>(i);
    // At most 60 bytes are covered; a longer command reads nothing beyond its work area.
    EXPECT_EQ(MSG_CommandChecksum(cmd.data(), 70, 77), 0x62);
    // The byte at index 60 must have no influence, so 61 and 60 give the same result.
    EXPECT_EQ(MSG_CommandChecksum(cmd.data(), 61, 77), MSG_CommandChecksum(cmd.data(), 60, 77));
    // The table start repeats every 1021 sequences and the last start keeps four bytes inside.
    EXPECT_EQ(MSG_ChecksumTableIndex(0), 0);
    // 1020 is the largest start index. The next sequence number wraps to 0.
    EXPECT_EQ(MSG_ChecksumTableIndex(1020), 1020);
    EXPECT_EQ(MSG_ChecksumTableIndex(1021), 0);
    EXPECT_EQ(MSG_ChecksumTableIndex(INT32_MAX), INT32_MAX % 1021);
    // Sequences that are 1021 apart share a table start and must give equal checksums. The largest
    // one used here still fits 32 bits after the addition.
    for (int32_t seq : {5, 1000, 0x40000000})
        EXPECT_EQ(MSG_CommandChecksum(cmd.data(), 20, seq), MSG_CommandChecksum(cmd.data(), 20, seq + 1021));
    // A negative length covers nothing.
    EXPECT_EQ(MSG_CommandChecksum(cmd.data(), -5, 0), MSG_CommandChecksum(cmd.data(), 0, 0));
}

using MoveChecksumDeathTest = ::testing::Test;

// A negative sequence ends the program with exit code 1 instead of throwing com_abort like the bad
// records of the other tests, so it has to be run in a child process.
TEST(MoveChecksumDeathTest, NegativeSequenceIsFatal) {
    uint8_t cmd[4] = {};
    EXPECT_EXIT(MSG_CommandChecksum(cmd, 4, -1), ::testing::ExitedWithCode(1), "sequence < 0");
}

}  // namespace
