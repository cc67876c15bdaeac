// Client frames: svc_frame of both protocols written with the net/ writers
// and the server's list merge, delta chains, delta bases that are refused,
// malformed frames, the rings wrapping, per-entity history, entity events,
// entering the game, the interpolation fraction and the view, and entity
// origins for sound.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/support/core_fixture.h"
#include "tests/unit/cl_test_util.h"

using namespace cl_test;

namespace {

// The state is zeroed first, so a field that a test leaves alone is 0 on the server's side, and
// expect_same_entities then demands 0 of the parsed state as well.
entity_state ent(int number, float x, float y = 0, float z = 0, int model = 1) {
    entity_state e{};
    e.number = number;
    e.origin[0] = x, e.origin[1] = y, e.origin[2] = z;
    e.modelindex = model;
    return e;
}

// Writes the frame in the client's protocol and parses it as the message
// parser hands it over (after the command byte).
void parse(const frame_spec& f) {
    // One buffer serves both sides: the writer fills it, rewind() sets reading back to its start,
    // and CL_ParseFrame consumes it. A com_abort is not caught here, so a frame that is dropped
    // unexpectedly fails the calling test; parse_error() is the helper for frames that should be
    // dropped.
    message m;
    int extrabits = 0;
    // In protocol 35 some of the flags travel outside the frame's body, in the command byte. The
    // writer returns them and they have to reach CL_ParseFrame as an argument, or it would not
    // read the fields they announce. For protocol 34 the argument stays 0.
    if (cls.serverProtocol == PROTOCOL_VERSION_ENHANCED)
        extrabits = write_frame35(&m.buf, f);
    else
        write_frame34(&m.buf, f);
    m.rewind();
    CL_ParseFrame(&m.buf, extrabits);
    // Stopping short or running over would leave the message parser at a wrong byte for the next
    // command, even if the values read so far were right.
    EXPECT_EQ(m.buf.readcount, m.buf.cursize) << "the frame was not read to its end";
}

// The drop error a message raises, or "".
std::string parse_error(const std::vector<uint8_t>& bytes, int extrabits = 0) {
    message m;
    // The bytes go in as they are, with no writer in between, so a broken frame reaches the parser
    // exactly as the test built it.
    SZ_Write(&m.buf, bytes.data(), static_cast<int>(bytes.size()));
    m.rewind();
    try {
        CL_ParseFrame(&m.buf, extrabits);
    } catch (const com_abort&) {
        // The text becomes a std::string here, so a later error cannot change what the caller
        // holds.
        return Com_ErrorMessage();
    }
    return "";
}

// Gives a frame's bytes to a test that cuts or patches them. The extra bits that write_frame35
// returns are dropped, so for protocol 35 the result is the body alone and cannot be parsed
// without them.
std::vector<uint8_t> written(const frame_spec& f) {
    message m;
    if (cls.serverProtocol == PROTOCOL_VERSION_ENHANCED)
        write_frame35(&m.buf, f);
    else
        write_frame34(&m.buf, f);
    return std::vector<uint8_t>(m.data, m.data + m.buf.cursize);
}

// Copies a frame's entities out of the shared ring. parse_entities is a running count, not a slot,
// so each index is masked: a frame of two states starting at MAX_PARSE_ENTITIES - 1 reads the last
// slot and then slot 0. The sum is kept unsigned so that it can wrap. The copy stays good after
// later frames overwrite the slots.
entity_list frame_entities(const client_frame_record& f = cl.frame) {
    entity_list out;
    for (int i = 0; i < f.num_entities; i++)
        out.push_back(cl_parse_entities[(f.parse_entities + static_cast<uint32_t>(i)) & (MAX_PARSE_ENTITIES - 1)]);
    return out;
}

void expect_same_entities(const entity_list& got, const entity_list& want, const char* where) {
    // The sizes have to agree before the loop indexes both lists. ASSERT leaves only this helper;
    // the calling test goes on after it.
    ASSERT_EQ(got.size(), want.size()) << where;
    for (size_t i = 0; i < got.size(); i++) {
        const entity_state &g = got[i], &w = want[i];
        EXPECT_EQ(g.number, w.number) << where;
        for (int k = 0; k < 3; k++) {
            EXPECT_FLOAT_EQ(g.origin[k], w.origin[k]) << where << " entity " << w.number;
            // The difference is folded into -180 to 180 before it is judged: -180 against 180
            // gives -360, whose remainder is 0, so two spellings of one direction count as equal.
            float turn = std::remainder(g.angles[k] - w.angles[k], 360.0f);  // 180 travels as -180
            // Angles lose precision on the way. With 256 steps to a turn one step is 360 / 256 =
            // 1.41 degrees, which a tolerance of 1.5 covers.
            EXPECT_NEAR(turn, 0, 1.5f) << where << " entity " << w.number;
        }
        EXPECT_EQ(g.modelindex, w.modelindex) << where;
        EXPECT_EQ(g.modelindex2, w.modelindex2) << where;
        EXPECT_EQ(g.frame, w.frame) << where;
        EXPECT_EQ(g.skinnum, w.skinnum) << where;
        EXPECT_EQ(g.effects, w.effects) << where;
        EXPECT_EQ(g.renderfx, w.renderfx) << where;
        EXPECT_EQ(g.solid, w.solid) << where;
        EXPECT_EQ(g.sound, w.sound) << where;
    }
}

// Compares the fields the chain test changes or relies on. Others, such as blend, kick_angles,
// gunangles and pm_type, are not looked at, so a test that sets them has to check them itself.
void expect_same_player(const player_state& g, const player_state& w, const char* where) {
    for (int k = 0; k < 3; k++) {
        EXPECT_EQ(g.pmove.origin[k], w.pmove.origin[k]) << where;
        EXPECT_EQ(g.pmove.velocity[k], w.pmove.velocity[k]) << where;
        EXPECT_EQ(g.pmove.delta_angles[k], w.pmove.delta_angles[k]) << where;
        EXPECT_FLOAT_EQ(g.viewangles[k], w.viewangles[k]) << where;
        EXPECT_FLOAT_EQ(g.viewoffset[k], w.viewoffset[k]) << where;
        // Equality holds because the tests choose offsets that survive the wire. They travel in
        // quarter units: 1.25 is sent as 5 and comes back as exactly 1.25, while 1.3 would not.
        EXPECT_FLOAT_EQ(g.gunoffset[k], w.gunoffset[k]) << where;
    }
    EXPECT_EQ(g.pmove.pm_flags, w.pmove.pm_flags) << where;
    EXPECT_EQ(g.pmove.gravity, w.pmove.gravity) << where;
    EXPECT_FLOAT_EQ(g.fov, w.fov) << where;
    for (int k = 0; k < MAX_STATS; k++) EXPECT_EQ(g.stats[k], w.stats[k]) << where << " stat " << k;
}

// The origin is given in eighths of a unit, as pmove stores it: player(80, 160, 240) stands at 10,
// 20, 30. The other fields get nonzero values so that a full frame has something to carry.
player_state player(int16_t x, int16_t y, int16_t z) {
    player_state ps{};
    ps.pmove.origin[0] = x, ps.pmove.origin[1] = y, ps.pmove.origin[2] = z;
    ps.pmove.gravity = 800;
    ps.viewoffset[2] = 22;
    ps.viewangles[1] = 90;
    ps.fov = 90;
    ps.stats[1] = 100;
    return ps;
}

// A full frame with the given number and entities.
void full_frame(int32_t number, const entity_list& ents = {}, const player_state& ps = player(0, 0, 0)) {
    // Only the number, the player and the entities are set. The spec's defaults for the rest
    // describe a frame that names no base, so it is valid on a client that has received nothing.
    frame_spec f;
    f.serverframe = number;
    f.ps = ps;
    f.ents = ents;
    parse(f);
}

}  // namespace

// ---------------------------------------------------------------------------
// Delta chains in both protocols

class ClFramesChain : public ::testing::TestWithParam<int> {};

// The parameter is the protocol. Each step keeps the server's view of the truth in a frame_spec
// and compares the client's rebuilt frame with it, so an error in a delta shows up at the frame
// where it happens.
TEST_P(ClFramesChain, EachFrameHoldsWhatTheServerSent) {
    fresh_client(ca_connected, GetParam(), 1903);
    entity_state baselines[8]{};
    for (int n = 1; n < 8; n++) {
        baselines[n] = ent(n, n * 10.0f, 5, 0, n);
        baselines[n].skinnum = n;
        // Writer and parser must hold the same baselines, since an entity entering the frame is
        // sent as its difference from them. Were this line missing, entity 3, which equals its
        // baseline, would arrive with zeros in place of its position.
        cl_entities[n].baseline = baselines[n];
    }

    // Frame 1, full: entity 1 moved from its baseline, 2 on another frame, 3
    // as its baseline.
    frame_spec f1;
    f1.serverframe = 1;
    f1.baselines = baselines;
    f1.ps = player(800, -400, 192);
    f1.ps.gunoffset[0] = 1.25f;
    f1.ents = {ent(1, 100, 20, 8, 1), baselines[2], baselines[3]};
    // Index 1 of the list is entity 2. It differs from its baseline in frame and effects only, so
    // the rest has to come from the client's own copy of the baseline.
    f1.ents[1].frame = 7;
    f1.ents[1].effects = 0x10;
    parse(f1);
    EXPECT_EQ(cl.frame.valid, 1);
    // The client was only connected until now; the first valid frame makes it active.
    EXPECT_EQ(cls.state, ca_active);
    expect_same_player(cl.frame.playerstate, f1.ps, "frame 1");
    expect_same_entities(frame_entities(), f1.ents, "frame 1");

    // Frame 2, a delta from 1: 1 moves, 2 goes, 3 stays, 4 enters (from its
    // baseline), the player moves and a stat changes.
    frame_spec f2;
    f2.serverframe = 2;
    f2.deltaframe = 1;
    f2.baselines = baselines;
    // The writer sends just what differs between from_ps and ps, so from_ps must be the state of
    // the frame named by deltaframe. The same holds for from_ents and ents below.
    f2.from_ps = &f1.ps;
    f2.ps = f1.ps;
    f2.ps.pmove.origin[0] += 40, f2.ps.pmove.origin[2] -= 8;
    f2.ps.pmove.velocity[2] = -120;
    f2.ps.stats[3] = 42;
    f2.ps.viewangles[2] = 45;
    f2.from_ents = &f1.ents;
    // Entity 2 is in from_ents but not here, which makes the writer send a removal. Entity 3 is
    // the same in both lists, so the client has to carry it over from its stored frame 1.
    f2.ents = {ent(1, 110, 20, 8, 1), baselines[3], ent(4, 40, 5, 16, 4)};
    // 300 does not fit in a byte and the solid value below needs two, so these exercise the wider
    // forms of the fields.
    f2.ents[2].skinnum = 300;
    f2.ents[2].solid = 0x2C02;
    parse(f2);
    EXPECT_EQ(cl.frame.valid, 1);
    EXPECT_EQ(cl.frame.deltaframe, 1);
    expect_same_player(cl.frame.playerstate, f2.ps, "frame 2");
    expect_same_entities(frame_entities(), f2.ents, "frame 2");

    // Frame 3, a delta from 2: 3 changes, 4 stays, 5 enters.
    frame_spec f3;
    f3.serverframe = 3;
    f3.deltaframe = 2;
    f3.baselines = baselines;
    f3.from_ps = &f2.ps;
    f3.ps = f2.ps;
    f3.from_ents = &f2.ents;
    f3.ents = {f2.ents[0], f2.ents[1], f2.ents[2], baselines[5]};
    // Half a turn is where a signed angle changes sign; the comparison accepts 180 and -180 alike.
    f3.ents[1].angles[1] = 180;
    f3.ents[1].modelindex2 = 9;
    parse(f3);
    EXPECT_EQ(cl.frame.valid, 1);
    expect_same_entities(frame_entities(), f3.ents, "frame 3");

    // Frame 4 deltas from 2 again (the server had not heard of 3 yet).
    frame_spec f4 = f3;
    // The copy keeps deltaframe 2 and the pointers to frame 2's player and entities. The client's
    // latest frame is 3 by now, so it must find the base by number in cl.frames; building on
    // cl.frame would give wrong results.
    f4.serverframe = 4;
    // The base, frame 2, has entity 1 at 110, so this is a change of 20 units against it.
    f4.ents[0].origin[0] = 130;
    parse(f4);
    EXPECT_EQ(cl.frame.valid, 1);
    expect_same_entities(frame_entities(), f4.ents, "frame 4 against 2");
    // The ring keeps each frame under its number.
    for (int n = 1; n <= 4; n++) EXPECT_EQ(cl.frames[n & CL_UPDATE_MASK].serverframe, n);
}

// The value reaches the helpers through fresh_client and cls.serverProtocol, by which parse()
// chooses its writer.
INSTANTIATE_TEST_SUITE_P(BothProtocols, ClFramesChain, ::testing::Values(34, 35));

// ---------------------------------------------------------------------------
// Headers

TEST(ClFramesHeader, ProtocolThirtyFiveFrameWordAndExtraBits) {
    // The first word packs two values: the low 27 bits are the frame number, the top five say how
    // many frames back the base lies, with 31 meaning none. 100 with 1 on top is 0x08000064 and
    // gives base 100 - 1 = 99. The largest number that fits is 2^27 - 1 = 134217727.
    struct row {
        const char* name;
        uint32_t word;
        int expected_frame, expected_delta;
    } rows[] = {
        {"all five top bits: no delta base", 100u | (31u << 27), 100, -1},
        {"top bits 00001: a delta from the frame before", 100u | (1u << 27), 100, 99},
        {"top bits 00000: a delta from the frame itself", 100u, 100, 100},
        {"the largest frame number", 0x07FFFFFFu | (31u << 27), 0x07FFFFFF, -1},
    };
    for (const auto& r : rows) {
        // The bases 99 and 100 were never received by this fresh client, so the rows say nothing
        // about cl.frame.valid. Header and player fields are read either way, since the bytes
        // after them must still be found.
        fresh_client(ca_connected, 35, 1903);
        // Suppress count 5; the low extra bits (gun offset and gun angles) in
        // the high nibble, the stats bit (0x20) from the command byte.
        std::vector<uint8_t> bytes = {uint8_t(r.word), uint8_t(r.word >> 8), uint8_t(r.word >> 16),
                                      uint8_t(r.word >> 24), 0x35, 0x00, 0x00, 0x00};
        // Both fields use signed quarter units: 4, 8, 12 become 1, 2, 3; 0xFC is -4 and becomes
        // -1; 40 becomes 10.
        bytes.insert(bytes.end(), {4, 8, 12, 0xFC, 0, 40});  // gunoffset 1,2,3; gunangles -1,0,10
        // A 32-bit mask comes first, lowest byte in front: 0x04 has only bit 2 set, so a single
        // 16-bit value follows, 0x2A = 42, for stats[2].
        bytes.insert(bytes.end(), {0x04, 0, 0, 0, 0x2A, 0});  // stats: bit 2 = 42
        bytes.insert(bytes.end(), {0, 0});                    // no entities
        // The 2 passed as extra bits stands above the nibble in the body: 2 << 4 = 0x20, the stats
        // bit. With 0 here the six bytes of stats would be taken for entities.
        ASSERT_EQ(parse_error(bytes, 2), "") << r.name;
        EXPECT_EQ(cl.frame.serverframe, r.expected_frame) << r.name;
        EXPECT_EQ(cl.frame.deltaframe, r.expected_delta) << r.name;
        EXPECT_EQ(cl.suppress_count, 5) << r.name;
        EXPECT_FLOAT_EQ(cl.frame.playerstate.gunoffset[2], 3.0f) << r.name;
        EXPECT_FLOAT_EQ(cl.frame.playerstate.gunangles[0], -1.0f) << r.name;
        EXPECT_FLOAT_EQ(cl.frame.playerstate.gunangles[2], 10.0f) << r.name;
        EXPECT_EQ(cl.frame.playerstate.stats[2], 42) << r.name;
        // The product is formed unsigned because a large frame number overflows, which is
        // undefined for signed integers. For 134217727 the result wraps to 536870812.
        EXPECT_EQ(cl.servertime, static_cast<int32_t>(static_cast<uint32_t>(r.expected_frame) * 100u)) << r.name;
    }
}

TEST(ClFramesHeader, OldRecordingsHaveNoSuppressByte) {
    // frame 5, no delta, [suppress], no area bits, playerinfo with nothing
    // changed, packetentities with none.
    std::vector<uint8_t> without = {5, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 17, 0, 0, 0, 0, 0, 0, 18, 0, 0};
    std::vector<uint8_t> with = without;
    // Offset 8 is just behind the four bytes of frame number and the four of delta number.
    with.insert(with.begin() + 8, 3);
    // Protocol 26 has no such byte. A parser that expected one would take the area length 0 as the
    // suppress count and the command byte 17 as the area length.
    fresh_client(ca_connected, 26);
    EXPECT_EQ(parse_error(without), "");
    EXPECT_EQ(cl.frame.valid, 1);
    fresh_client(ca_connected, 34);
    EXPECT_EQ(parse_error(with), "");
    EXPECT_EQ(cl.suppress_count, 3);
    EXPECT_EQ(cl.frame.valid, 1);
}

// ---------------------------------------------------------------------------
// Delta bases

TEST(ClFramesDeltaBase, BasesThatCannotBeTrustedLeaveTheFrameInvalid) {
    // Each row brings the client into a state through before() and then sends a frame against the
    // base named by delta. before is a plain function pointer, so the lambdas cannot capture
    // anything.
    struct row {
        const char* name;
        void (*before)();  // frames received first
        int32_t number, delta;
        bool valid;
        const char* message;
    } rows[] = {
        {"a base never received", [] {}, 5, 4, false, "Delta from invalid frame (not supposed to happen!).\n"},
        {"a base 17 frames back: its slot holds another frame",
         [] {
             // In a ring of 16 slots frame 18 lands in 18 & 15 = 2, the slot that held frame 2.
             // The number stored there no longer matches the one asked for.
             for (int n = 1; n <= 18; n++) full_frame(n);
         },
         19, 2, false, "Delta frame too old.\n"},
        {"a base whose entity states the ring has overwritten",
         [] {
             full_frame(1, {ent(1, 0)});
             entity_list many;
             for (int n = 1; n <= 100; n++) many.push_back(ent(n, float(n)));
             // Frame 1 itself is still in cl.frames, as only ten frames were stored. It is the
             // nine frames of 100 entities, 900 states in the shared ring, that make its one state
             // unusable.
             for (int n = 2; n <= 10; n++) full_frame(n, many);  // 900 more states
         },
         11, 1, false, "Delta parse_entities too old.\n"},
        {"a base that was itself incomplete",
         [] {
             frame_spec f;
             f.serverframe = 2;
             f.deltaframe = 1;  // never received
             // This stores frame 2 with valid 0. Its slot and number match when frame 3 asks for
             // it, so only the valid flag can refuse it.
             parse(f);
         },
         3, 2, false, "Delta from invalid frame (not supposed to happen!).\n"},
        {"a recent whole base", [] { full_frame(1, {ent(1, 0)}); }, 2, 1, true, nullptr},
    };
    for (const auto& r : rows) {
        fresh_client();
        // The refusal messages are looked for below, so developer output is switched on before the
        // frames are parsed.
        Cvar_Set("developer", "1");
        r.before();
        // Capturing starts after before() has run. The row with the incomplete base prints the
        // very same message during its preparation, and that one must not count.
        print_capture out;
        frame_spec f;
        f.serverframe = r.number;
        f.deltaframe = r.delta;
        f.ents = {ent(1, 0)};
        // A refused base does not stop the parsing: parse() also checks here that the invalid
        // frame was read to its last byte.
        parse(f);
        EXPECT_EQ(cl.frame.valid, r.valid ? 1 : 0) << r.name;
        if (r.message) {
            EXPECT_NE(out.text().find(r.message), std::string::npos) << r.name << ": " << out.text();
        }
        // Stored under its number either way.
        EXPECT_EQ(cl.frames[r.number & CL_UPDATE_MASK].serverframe, r.number) << r.name;
        // The flag has to be kept with the stored frame, because a later delta may name this frame
        // as its base.
        EXPECT_EQ(cl.frames[r.number & CL_UPDATE_MASK].valid, r.valid ? 1 : 0) << r.name;
    }
}

TEST(ClFramesDeltaBase, AnInvalidFrameDoesNotEnterTheGame) {
    fresh_client();
    frame_spec f;
    f.serverframe = 9;
    f.deltaframe = 8;
    parse(f);
    // Frame 8 was never received, so there is no whole picture to show and the client stays
    // connected. The next full frame makes it active.
    EXPECT_EQ(cls.state, ca_connected);
    full_frame(10);
    EXPECT_EQ(cls.state, ca_active);
}

// ---------------------------------------------------------------------------
// Malformed frames

TEST(ClFramesMalformed, EveryBadFrameIsADropError) {
    fresh_client();
    frame_spec good;
    good.serverframe = 3;
    good.ps = player(10, 20, 30);
    good.ents = {ent(2, 10), ent(5, 20)};
    const std::vector<uint8_t> whole = written(good);
    frame_spec empty = good;
    empty.ents.clear();
    // A frame without entities ends in the packetentities command byte and a two-byte terminator,
    // so three from the end is the command byte. Header and player state are the same in both
    // frames, so the offset is right for the full bytes too.
    const size_t packetentities_at = written(empty).size() - 3;  // before the list's terminator
    // Offsets in a protocol-34 frame: 9 bytes of header, the area bits
    // length at 9, one area byte, then playerinfo at 11.
    auto cut = [&](size_t n) { return std::vector<uint8_t>(whole.begin(), whole.begin() + n); };
    // Returns a copy with a single byte replaced, so each row starts from the same good frame.
    auto patched = [&](size_t at, uint8_t v) {
        std::vector<uint8_t> b = whole;
        b[at] = v;
        return b;
    };
    // Entity headers written by hand after the player state.
    auto with_entities = [&](std::vector<std::pair<int, float>> list) {
        // Builds a good frame and then a list in whatever order the row asks for. The normal
        // writer merges sorted lists and could not produce falling or repeated numbers.
        message m;
        frame_spec f = good;
        f.ents.clear();
        write_frame34(&m.buf, f);
        m.buf.cursize -= 2;  // drop the list's terminator
        static entity_state zero{};
        for (auto [number, x] : list) {
            entity_state e = ent(number, x);
            // The difference is taken from an all-zero state, so no baseline is needed to read it.
            MSG_WriteDeltaEntity(&zero, &e, &m.buf, true, false);
        }
        // Puts back the terminator removed above: an entity number of 0 ends the list.
        MSG_WriteShort(&m.buf, 0);
        return std::vector<uint8_t>(m.data, m.data + m.buf.cursize);
    };
    // The error column is searched for within the message, not compared whole. A cut in the entity
    // list can be noticed by more than one function, so that row asks only for their common
    // prefix.
    struct row {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* error;
    } rows[] = {
        {"cut in the header", cut(6), "CL_ParseFrame: read past end of message"},
        {"area bits longer than 32 bytes", patched(9, 33), "CL_ParseFrame: invalid areabits length"},
        {"area bits past the end", cut(10), "CL_ParseFrame: read past end of message"},
        {"no playerinfo", patched(11, 5), "CL_ParseFrame: 0x05 not playerinfo"},
        {"cut in the player state", cut(16), "CL_ParseFrame: read past end of message"},
        {"no packetentities", patched(packetentities_at, 0x10), "not packetentities"},
        {"cut in the entity list", cut(whole.size() - 3), "CL_Parse"},
        {"entity numbers falling", with_entities({{5, 1}, {3, 2}}), "CL_ParsePacketEntities: bad entity order"},
        {"an entity number twice", with_entities({{5, 1}, {5, 2}}), "CL_ParsePacketEntities: bad entity order"},
    };
    for (const auto& r : rows) {
        // A frame that aborts halfway may leave the client partly changed, so each row begins
        // afresh.
        fresh_client();
        std::string error = parse_error(r.bytes);
        EXPECT_NE(error.find(r.error), std::string::npos) << r.name << ": \"" << error << "\"";
    }

    // An entity number past 1023.
    std::vector<uint8_t> big = with_entities({});
    big.resize(big.size() - 2);
    // 0x80 says that a second flag byte follows, and its 0x01 widens the number to 16 bits: 0x4C,
    // 0x04 is 0x044C = 1100. The zeros after it fill the origin and end the list, so nothing but
    // the number is wrong.
    big.insert(big.end(), {0x80 | 0x01, 0x01, 0x4C, 0x04, 0x00, 0x00, 0x00, 0x00});  // U_NUMBER16 1100, origin
    fresh_client();
    EXPECT_NE(parse_error(big).find("Bad entity number"), std::string::npos);

    // Protocol 35: cut in the frame word, and area bits too long.
    fresh_client(ca_connected, 35, 1903);
    // Two bytes of a four-byte frame word.
    EXPECT_NE(parse_error({1, 0}).find("read past end"), std::string::npos);
    // The word is 0xF8000001: frame 1 with 31 on top, so no base. Suppress byte 0 follows, then an
    // area length of 40, more than the 32 bytes allowed.
    EXPECT_NE(parse_error({1, 0, 0, 0xF8, 0, 40}).find("invalid areabits length"), std::string::npos);
}

TEST(ClFramesMalformed, ARemovalOfAnEntityTheBaseLacksKeepsTheOthers) {
    fresh_client();
    full_frame(1, {ent(3, 30), ent(7, 70)});
    // Frame 2 against 1: a removal of 5, which frame 1 does not hold.
    message m;
    frame_spec f;
    f.serverframe = 2;
    f.deltaframe = 1;
    f.from_ps = &cl.frames[1].playerstate;
    f.ps = cl.frames[1].playerstate;
    // from_ents is not set, so the writer knows of no old entities and sends no removals for 3 and
    // 7. The list consists of its terminator alone, which the next line takes off.
    write_frame34(&m.buf, f);
    m.buf.cursize -= 2;
    entity_state gone = ent(5, 0);
    // A null target state writes a removal of the entity given as the old state.
    MSG_WriteDeltaEntity(&gone, nullptr, &m.buf, true, false);
    MSG_WriteShort(&m.buf, 0);
    m.rewind();
    Cvar_Set("developer", "1");
    print_capture out;
    CL_ParseFrame(&m.buf, 0);
    EXPECT_NE(out.text().find("U_REMOVE: oldnum != newnum"), std::string::npos);
    // Number 5 falls between the two entities of the base. Neither may be swallowed by the
    // removal, and 7, which comes after it, must still be copied.
    expect_same_entities(frame_entities(), {ent(3, 30), ent(7, 70)}, "after the stray removal");
}

// ---------------------------------------------------------------------------
// The rings

TEST(ClFramesRings, FrameNumbersAndStatesWrapWithinTheRings) {
    fresh_client();
    // Any 32-bit frame number of protocol 34 lands in the ring.
    for (int32_t n : {-5, INT32_MIN, INT32_MAX, 0}) {
        // The multiplication by 100 wraps at the extremes: INT32_MAX gives a servertime of -100
        // and INT32_MIN gives 0. For -5 it is -500. The cast to unsigned keeps the slot index from
        // being negative.
        full_frame(n, {ent(1, 1)});
        EXPECT_EQ(cl.frames[static_cast<uint32_t>(n) & CL_UPDATE_MASK].serverframe, n);
        EXPECT_EQ(cl.servertime, static_cast<int32_t>(static_cast<uint32_t>(n) * 100u));
    }

    // Deltas chained while the entity ring goes round more than twice.
    fresh_client();
    entity_list truth;
    // Sixty entities a frame over 40 frames make 2400 states, which the last check needs to show
    // that the ring went round more than twice.
    for (int n = 1; n <= 60; n++) truth.push_back(ent(n, float(n), 0, 0, 1 + n % 5));
    full_frame(1, truth);
    for (int32_t number = 2; number <= 40; number++) {
        // Taken before the truth changes, because the writer needs the state the client already
        // has.
        entity_list previous = truth;
        // In frames whose number divides by three nothing moves, so nearly all entities have to be
        // copied from the old frame, also where its states run across the end of the ring.
        for (auto& e : truth) e.origin[1] += float(number % 3);
        truth[number % 60].frame = number;
        frame_spec f;
        f.serverframe = number;
        f.deltaframe = number - 1;
        // This points into the client's own frame, which parse() will overwrite. It works because
        // the writer is done with it before CL_ParseFrame starts.
        f.from_ps = &cl.frame.playerstate;
        f.ps = cl.frame.playerstate;
        f.ps.pmove.origin[0] = static_cast<int16_t>(number * 8);
        f.from_ents = &previous;
        f.ents = truth;
        parse(f);
        // The next frame is a delta against this one, so going on after an invalid frame would
        // only repeat the failure.
        ASSERT_EQ(cl.frame.valid, 1) << number;
        expect_same_entities(frame_entities(), truth, "chained frame");
        EXPECT_EQ(cl.frame.playerstate.pmove.origin[0], number * 8);
    }
    EXPECT_GT(cl.parse_entities, 2u * MAX_PARSE_ENTITIES);
}

// ---------------------------------------------------------------------------
// Per-entity history

TEST(ClFramesHistory, InterpolationStartsWhereTheEntityWas) {
    // before and after are the states of entity 1 in frames 1 and 2. The client keeps the pair
    // prev and current for drawing between frames; the rows show when prev is the old state and
    // when it is replaced.
    struct row {
        const char* name;
        entity_state before, after;
        float prev_x;   // where interpolation starts
        int prev_model;  // the old state's model (the new one when it starts over)
    } rows[] = {
        {"a small move interpolates from the old position", ent(1, 100), ent(1, 110), 100, 1},
        {"a move of 600 units is drawn at the new position", ent(1, 100), ent(1, 700), 700, 1},
        {"a new model starts over from the old position", ent(1, 100, 0, 0, 1), ent(1, 110, 0, 0, 2), 100, 2},
        {"a teleport of another kind starts at the new position",
         ent(1, 100),
         [] {
             entity_state e = ent(1, 110);
             e.event = 7;
             return e;
         }(),
         110, 1},
    };
    for (const auto& r : rows) {
        fresh_client();
        full_frame(1, {r.before});
        const entity_list first = {r.before};
        frame_spec f;
        f.serverframe = 2;
        f.deltaframe = 1;
        f.from_ps = &cl.frame.playerstate;
        f.ps = cl.frame.playerstate;
        f.from_ents = &first;
        f.ents = {r.after};
        parse(f);
        // current follows the server in all rows; only prev depends on the kind of change.
        const centity& c = cl_entities[1];
        EXPECT_FLOAT_EQ(c.prev.origin[0], r.prev_x) << r.name;
        EXPECT_EQ(c.prev.modelindex, r.prev_model) << r.name;
        EXPECT_FLOAT_EQ(c.current.origin[0], r.after.origin[0]) << r.name;
        EXPECT_EQ(c.serverframe, 2) << r.name;
    }

    // An entity that was not in the previous frame starts from the old
    // origin the delta gives it, with a fresh trail budget.
    fresh_client();
    cl_entities[4].baseline = ent(4, 40);
    // A leftover from an earlier appearance, which must be replaced by 1024 when the entity comes
    // back.
    cl_entities[4].trailcount = 3;
    // Frame 1 holds no entities, so entity 4 counts as new in frame 2.
    full_frame(1);
    entity_list none;
    frame_spec f;
    f.serverframe = 2;
    f.deltaframe = 1;
    f.from_ps = &cl.frame.playerstate;
    f.ps = cl.frame.playerstate;
    f.from_ents = &none;
    // The spec takes a pointer, so the array is static to outlive the lambda. Its entry 4 has to
    // equal the client's baseline set above, or the step from 40 to 48 would be decoded against
    // something else.
    f.baselines = [] {
        static entity_state b[8];
        b[4] = ent(4, 40);
        return b;
    }();
    f.ents = {ent(4, 48)};
    parse(f);
    EXPECT_EQ(cl_entities[4].trailcount, 1024);
    EXPECT_FLOAT_EQ(cl_entities[4].prev.origin[0], 40);  // the baseline's origin became the old origin
    // Drawing starts from the same place as prev, not from wherever the entity was last drawn.
    EXPECT_FLOAT_EQ(cl_entities[4].lerp_origin[0], 40);
    EXPECT_FLOAT_EQ(cl_entities[4].current.origin[0], 48);
}

// ---------------------------------------------------------------------------
// Entity events

namespace {
// One call of StartSound, reduced to what the events are told apart by.
struct played {
    std::string name;
    int entity, channel;
    float attenuation;
};
std::vector<played> sounds;
// Only grows, even when sounds is cleared, because the handles given out are positions in it.
std::vector<std::string> registered;
sound_handle* record_register(const char* name) {
    registered.push_back(name);
    // The handle is the 1-based position of the name dressed up as a pointer: the first name gets
    // 1, so none is null. It must not be dereferenced; record_start turns it back by subtracting
    // 1.
    return reinterpret_cast<sound_handle*>(registered.size());
}
void record_start(const float*, int entity, int channel, sound_handle* s, float volume, float attenuation, float) {
    EXPECT_FLOAT_EQ(volume, 1.0f);
    sounds.push_back({registered[reinterpret_cast<size_t>(s) - 1], entity, channel, attenuation});
}
}  // namespace

TEST(ClFramesEvents, EventsPlayTheirSoundsOnValidFrames) {
    fresh_client();
    snd.RegisterSound = record_register;
    snd.StartSound = record_start;
    entity_list ents;
    // Entity number and event number are the same, so sounds[i] belongs to entity i + 1.
    for (int e = 1; e <= 7; e++) {
        ents.push_back(ent(e, float(e)));
        ents.back().event = e;
    }
    full_frame(1, ents);
    // The checks below index the list, so a wrong count has to end the test here.
    ASSERT_EQ(sounds.size(), 6u);  // event 7 is silent
    EXPECT_EQ(sounds[0].name, "items/respawn1.wav");
    EXPECT_EQ(sounds[0].channel, 1);
    EXPECT_FLOAT_EQ(sounds[0].attenuation, 2);
    // Only the first 11 characters are compared, since the step sound has several variants.
    EXPECT_EQ(sounds[1].name.substr(0, 11), "player/step");
    EXPECT_EQ(sounds[1].entity, 2);
    EXPECT_EQ(sounds[1].channel, 4);
    EXPECT_FLOAT_EQ(sounds[1].attenuation, 1);
    EXPECT_EQ(sounds[2].name, "player/land1.wav");
    EXPECT_EQ(sounds[3].name, "*fall2.wav");
    EXPECT_EQ(sounds[4].name, "*fall1.wav");
    for (int i = 2; i <= 4; i++) {
        EXPECT_EQ(sounds[i].channel, 0);
        EXPECT_FLOAT_EQ(sounds[i].attenuation, 1);
    }
    EXPECT_EQ(sounds[5].name, "misc/tele1.wav");
    EXPECT_EQ(sounds[5].entity, 6);
    EXPECT_EQ(sounds[5].channel, 1);

    // Footsteps off; and an invalid frame fires nothing.
    sounds.clear();
    Cvar_Set("cl_footsteps", "0");
    // ents[1] carries event 2, the footstep, and nothing else that could sound.
    full_frame(2, {ents[1]});
    EXPECT_TRUE(sounds.empty());
    // Switched on again so that the silence below can only come from the frame being invalid.
    // Event 1 is in that frame as well and does not depend on the setting.
    Cvar_Set("cl_footsteps", "1");
    frame_spec f;
    f.serverframe = 3;
    // Frame 99 was never received, so this frame is invalid.
    f.deltaframe = 99;
    f.ents = {ents[0], ents[1]};
    parse(f);
    EXPECT_TRUE(sounds.empty());
}

// ---------------------------------------------------------------------------
// Entering the game

TEST(ClFramesEnter, TheFirstValidFrameStartsTheGame) {
    fresh_client();
    Cbuf_AddText("trigger \"set entered yes\" #cl_enterlevel\n");
    // Registers the trigger before the frame arrives.
    Cbuf_Execute();
    cl.cmd.msec = 77;  // accumulated while loading
    cl.cmd.forwardmove = 200;
    cl.servercount = 5;
    cls.disable_servercount = 4;
    cls.disable_screen = 1234;
    cl.refresh_prepped = 1;
    player_state ps = player(80, 160, 240);
    ps.viewangles[1] = 45;
    full_frame(1, {}, ps);
    // Entering the level only puts the trigger's command in the buffer; this runs it.
    Cbuf_Execute();
    EXPECT_EQ(cls.state, ca_active);
    EXPECT_EQ(cl.force_refdef, 1);
    EXPECT_EQ(cl.sound_prepped, 1);
    // The predicted position starts from the frame, in whole units: 80 / 8 = 10, and 240 / 8 = 30
    // below.
    EXPECT_FLOAT_EQ(cl.predicted_origin[0], 10);
    EXPECT_FLOAT_EQ(cl.predicted_origin[2], 30);
    EXPECT_FLOAT_EQ(cl.predicted_angles[1], 45);
    // What piled up while loading must not go out as one large first move.
    EXPECT_EQ(cl.cmd.msec, 0);
    EXPECT_EQ(cl.cmd.forwardmove, 0);
    EXPECT_EQ(cls.disable_screen, 0);
    EXPECT_STREQ(Cvar_String("entered"), "yes");

    // A server-side demo does not run the level triggers.
    fresh_client();
    // Set to another value first, so that a trigger that did run would be visible as "yes".
    Cvar_Set("entered", "no");
    cl.attractloop = 1;
    full_frame(1);
    Cbuf_Execute();
    EXPECT_EQ(cls.state, ca_active);
    EXPECT_STREQ(Cvar_String("entered"), "no");
}

// ---------------------------------------------------------------------------
// Interpolation and the view

TEST(ClFramesLerp, ClientTimeIsHeldWithinTheLastServerFrame) {
    // Within the last 100 ms the fraction is 1 - behind / 100, so 40 ms behind gives 0.6. Beyond
    // that the time itself is moved: 250 behind is pulled to 100 and prints the 150 removed, and
    // 30 ahead is set back to 0. The limits 100 and 0 are not clamped.
    struct row {
        int32_t behind;  // servertime - cl.time
        float lerpfrac;
        int32_t behind_after;
        const char* printed;
    } rows[] = {
        {250, 0.0f, 100, "low clamp 150\n"},
        {-30, 1.0f, 0, "high clamp 30\n"},
        {40, 0.6f, 40, ""},
        {100, 0.0f, 100, ""},
        {0, 1.0f, 0, ""},
    };
    for (const auto& r : rows) {
        fresh_client(ca_active);
        Cvar_Set("showclamp", "1");
        full_frame(20);
        // Frame 20 has servertime 2000, so the first row starts at 1750 and must end at 1900.
        cl.time = cl.servertime - r.behind;
        print_capture out;
        CL_AddEntities();
        EXPECT_NEAR(cl.lerpfrac, r.lerpfrac, 1e-5) << r.behind;
        EXPECT_EQ(cl.servertime - cl.time, r.behind_after) << r.behind;
        // Compared whole, so the unclamped rows also prove that nothing was printed.
        EXPECT_EQ(out.text(), r.printed) << r.behind;
    }
    // A timed demo always shows the latest frame.
    Cvar_ForceSet("timedemo", "1");
    // The same 40 ms gave 0.6 above.
    cl.time = cl.servertime - 40;
    CL_AddEntities();
    EXPECT_FLOAT_EQ(cl.lerpfrac, 1.0f);
    // Console variables outlive the test, so the setting is taken back.
    Cvar_ForceSet("timedemo", "0");
}

TEST(ClFramesLerp, TheViewFollowsPredictionOrTheFrames) {
    fresh_client();
    // Frame 1 stands at 800 / 8 = 100 units and frame 2 at 110. Most of the checks below lie half
    // way between the two frames.
    player_state a = player(800, 0, 192);
    a.viewoffset[2] = 20;
    a.kick_angles[0] = -2;
    a.fov = 80;
    full_frame(1, {}, a);
    player_state b = a;
    b.pmove.origin[0] = 880;  // 10 units on
    b.viewoffset[2] = 24;
    b.kick_angles[0] = 0;
    b.fov = 100;
    b.blend[3] = 0.5f;
    b.viewangles[1] = 30;
    full_frame(2, {}, b);
    cl.time = cl.servertime - 50;  // half way

    // Predicted: the predicted origin, the view height interpolated, half of
    // the remaining prediction error taken off.
    VectorSet(cl.predicted_origin, 200, 0, 24);
    VectorSet(cl.prediction_error, 4, 0, 0);
    VectorSet(cl.predicted_angles, 0, 60, 0);
    CL_AddEntities();
    // The fraction is 0.5, so half of the error of 4 comes off: 200 - 2 = 198.
    EXPECT_FLOAT_EQ(cl.refdef.vieworg[0], 198);
    // View height half way between 20 and 24, on top of the predicted height of 24.
    EXPECT_FLOAT_EQ(cl.refdef.vieworg[2], 24 + 22);
    EXPECT_FLOAT_EQ(cl.refdef.viewangles[1], 60);  // a live player looks where the input says
    EXPECT_FLOAT_EQ(cl.refdef.viewangles[0], -1);  // half the kick
    EXPECT_FLOAT_EQ(cl.refdef.fov_x, 90);
    EXPECT_NEAR(cl.refdef.blend[3], 0.5f, 0.01f);  // a byte of 255ths on the wire
    const double rad = 3.14159265358979 / 180;
    // The y part of a forward vector is sin(yaw) * cos(pitch), here for yaw 60 and the kicked
    // pitch of -1.
    EXPECT_NEAR(cl.v_forward[1], std::sin(60 * rad) * std::cos(1 * rad), 1e-5);

    // A step climbed 40 ms ago is still 60% below.
    cls.realtime = 1000;
    // The step fades over 100 ms: after 1000 - 960 = 40 ms there are 60 left, so 16 * 0.6 = 9.6
    // units are still taken off the view height.
    cl.predicted_step = 16;
    cl.predicted_step_time = 960;
    CL_AddEntities();
    EXPECT_FLOAT_EQ(cl.refdef.vieworg[2], 24 + 22 - 16 * 0.6f);

    // Without prediction: the frames' positions interpolated.
    Cvar_Set("cl_predict", "0");
    CL_AddEntities();
    // Half way from 100 to 110; neither the predicted origin nor its error has a part in it.
    EXPECT_FLOAT_EQ(cl.refdef.vieworg[0], 105);
    Cvar_Set("cl_predict", "1");

    // A jump of more than 256 units between the frames is not interpolated.
    player_state c = b;
    c.pmove.origin[0] = 880 + 8 * 300;
    full_frame(3, {}, c);
    cl.time = cl.servertime - 50;
    Cvar_Set("cl_predict", "0");
    CL_AddEntities();
    // The jump is 300 units, so the view is at once at 3280 / 8 = 410 and not at the midpoint 260.
    EXPECT_FLOAT_EQ(cl.refdef.vieworg[0], 410);
    Cvar_Set("cl_predict", "1");

    // Dead: the angles come from the frames.
    player_state d = c;
    d.pmove.pm_type = PM_DEAD;
    d.viewangles[1] = 90;
    full_frame(4, {}, d);
    cl.time = cl.servertime - 50;
    CL_AddEntities();
    EXPECT_NEAR(cl.refdef.viewangles[1], 60, 0.01);  // from 30 to 90, half way
}

// ---------------------------------------------------------------------------
// Entity origins for sound

TEST(ClFramesOrigin, SoundOriginsComeFromTheInterpolatedEntities) {
    fresh_client();
    // The player's own entity is playernum + 1, so entity 1.
    cl.playernum = 0;
    full_frame(1, {ent(1, 500), ent(3, 100)});
    entity_list first = {ent(1, 500), ent(3, 100)};
    frame_spec f;
    f.serverframe = 2;
    f.deltaframe = 1;
    f.from_ps = &cl.frame.playerstate;
    f.ps = cl.frame.playerstate;
    f.from_ents = &first;
    f.ents = {ent(1, 510), ent(3, 120)};
    parse(f);
    // 25 ms behind gives a fraction of 0.75: entity 3 is at 100 + 0.75 * 20 = 115.
    cl.time = cl.servertime - 25;
    CL_AddEntities();
    float o[3];
    CL_GetEntityOrigin(3, o);
    EXPECT_FLOAT_EQ(o[0], 115);
    CL_GetEntityOrigin(1, o);  // the player's own: the view
    // From the frames alone it would be at 507.5.
    EXPECT_FLOAT_EQ(o[0], cl.refdef.vieworg[0]);

    // A brush model sounds from its middle; without its model (not
    // registered yet) from its origin.
    cl_entities[3].current.solid = 31;
    cl_entities[3].current.modelindex = 4;
    CL_GetEntityOrigin(3, o);
    EXPECT_FLOAT_EQ(o[0], 115);
    // The middle of the box is (10 + 30) / 2 = 20, added to the interpolated 115. cl keeps only
    // the pointer, so door has to live until the call is done.
    cm_model door{};
    door.mins[0] = 10, door.maxs[0] = 30;
    cl.model_clip[4] = &door;
    CL_GetEntityOrigin(3, o);
    EXPECT_FLOAT_EQ(o[0], 135);

    // The neighbours of the valid range 0 to 1023, and the lowest integer.
    for (int bad : {-1, 1024, INT32_MIN}) {
        try {
            CL_GetEntityOrigin(bad, o);
            // Reached only if the call did not raise an error.
            ADD_FAILURE() << bad;
        } catch (const com_abort&) {
            EXPECT_EQ(std::string(Com_ErrorMessage()), "CL_GetEntityOrigin: ent = " + std::to_string(bad));
        }
    }
}
