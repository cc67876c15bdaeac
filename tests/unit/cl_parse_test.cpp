// The client's server message parser, fed messages built with the net/
// writers: every opcode, the server data of both protocols with the tails of
// each minor version and the fall-backs to 34, the configstring rooms and
// effects, baselines, sounds, the compressed container, the stuffed-text
// filters and the rules for remote text, prints, centre prints and the
// player loader over a temporary data tree (the null renderer finds only the
// files that are there).
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "client/client.h"
#include "filesystem/filesystem.h"
#include "host/host.h"
#include "tests/support/core_fixture.h"
#include "tests/support/image_files.h"
#include "tests/support/model_files.h"
#include "tests/support/process.h"
#include "tests/unit/cm_maps.h"

namespace {

using namespace std::string_literals;

// ---------------------------------------------------------------------------
// Messages

// A server message under construction, written with the net/ writers.
struct message {
    // Declared before buf, and sized once: the constructor hands its address to SZ_Init, so the
    // vector must not be resized or swapped afterwards, or buf would point at freed memory.
    std::vector<uint8_t> storage = std::vector<uint8_t>(70000);
    sizebuf buf;
    message() { SZ_Init(&buf, storage.data(), static_cast<int>(storage.size())); }
    // A copied message would hold its own storage, but its buf would still point into the storage
    // of the one it came from. Deleting the copy also rules out an implicit move, so messages are
    // passed by reference and the writers below return *this for chaining.
    message(const message&) = delete;
    message& operator=(const message&) = delete;
    message& byte(int v) {
        MSG_WriteByte(&buf, v);
        return *this;
    }
    message& shortv(int v) {
        MSG_WriteShort(&buf, v);
        return *this;
    }
    message& longv(int32_t v) {
        MSG_WriteLong(&buf, v);
        return *this;
    }
    message& string(const std::string& s) {
        // Going through c_str() ends the text at its first zero byte, and the writer adds the
        // terminator. Tests that want a text cut off therefore call cut(1) to take that terminator
        // away, or build the bytes with raw().
        MSG_WriteString(&buf, s.c_str());
        return *this;
    }
    message& pos(float x, float y, float z) {
        const float p[3] = {x, y, z};
        MSG_WritePos(&buf, p);
        return *this;
    }
    message& raw(const std::string& bytes) {
        // The length goes along with the bytes, so zero bytes inside them survive. That is what
        // lets whole commands produced by bytes() or by the deflate helper be put into another
        // message.
        SZ_Write(&buf, bytes.data(), static_cast<int>(bytes.size()));
        return *this;
    }
    // svc_layout with `text`: the marker that shows the commands before it
    // took exactly their payload.
    message& layout(const std::string& text) { return byte(svc_layout).string(text); }
    message& configstring(int index, const std::string& text) { return byte(svc_configstring).shortv(index).string(text); }
    message& stufftext(const std::string& text) { return byte(svc_stufftext).string(text); }
    // The common part of svc_serverdata.
    message& serverdata(int protocol, int attractloop, int playernum, const std::string& gamedir = "",
                        const std::string& level = "The Box") {
        // The field order is part of the protocol: protocol, server count, attract-loop flag, game
        // directory, player number, level name. The server count is fixed at 7, the value
        // ServerDataTailsAndFallBacks later looks for in cl.servercount. Protocol 35 appends
        // further bytes, which the tests add themselves after this call.
        return byte(svc_serverdata).longv(protocol).longv(7).byte(attractloop).string(gamedir).shortv(playernum).string(level);
    }
    // Takes the first cursize bytes of the storage as a copy, so the result outlives the message;
    // bytes_of and the container tests depend on this.
    std::string bytes() const { return std::string(reinterpret_cast<const char*>(storage.data()), buf.cursize); }
    // The message without its last `n` bytes.
    void cut(int n) { buf.cursize -= n; }
};

// What one call of parse() led to. When no error was raised, kind stays -1 and error stays empty,
// so a test can compare error with an empty text to ask for success.
struct outcome {
    bool raised = false;
    int kind = -1;
    std::string error;
    std::string printed;
};

// Parses a message from its start, catching the error that ends it.
outcome parse(message& m) {
    outcome out;
    // Starts capturing before the parser runs and is read after the catch, so lines printed ahead
    // of an error are kept as well. The ShownetFour test uses this to look at what a cut-off
    // record printed.
    print_capture capture;
    // Rewinding here lets the same message be parsed more than once, as the centre print test does
    // with its frag message.
    m.buf.readcount = 0;
    try {
        CL_ParseServerMessage(&m.buf);
    } catch (const com_abort& abort) {
        // Only com_abort is caught; another exception would leave parse() and fail the test. The
        // text is fetched separately through Com_ErrorMessage because this handler takes just the
        // kind from the exception.
        out.raised = true;
        out.kind = abort.kind;
        out.error = Com_ErrorMessage();
    }
    out.printed = capture.text();
    return out;
}

// A raw deflate stream (no header, 32 KB window), as a peer compresses.
std::string raw_deflate(const std::string& data) {
    z_stream s{};
    // The negative window size asks zlib for a raw stream without header or checksum trailer; 15
    // stands for a window of 2^15 = 32768 bytes.
    deflateInit2(&s, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    // deflateBound gives the largest size the output can take when it is made by one call, so the
    // single deflate with Z_FINISH below can complete without a loop. The string is shortened to
    // total_out afterwards.
    std::string out(deflateBound(&s, static_cast<uLong>(data.size())) + 16, '\0');
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    s.avail_in = static_cast<uInt>(data.size());
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    deflate(&s, Z_FINISH);
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

// svc_zpacket around already compressed bytes, with the lengths given.
void add_zpacket(message& m, int compressed_len, int uncompressed_len, const std::string& compressed) {
    // The compressed length comes first, then the uncompressed one, each in 16 bits. They are not
    // checked against the bytes, which is how the tests of lying sizes build their input. A length
    // of 65535 fills the field, so the reader has to take it as unsigned.
    m.byte(svc_zpacket).shortv(compressed_len).shortv(uncompressed_len).raw(compressed);
}

// svc_zpacket holding `inner`, with its true lengths.
void add_zpacket(message& m, const std::string& inner) {
    // The result has to be named, because both its size and its bytes go into the call below.
    std::string packed = raw_deflate(inner);
    add_zpacket(m, static_cast<int>(packed.size()), static_cast<int>(inner.size()), packed);
}

// ---------------------------------------------------------------------------
// A recording sound output and recording commands

struct started_sound {
    // One call of the sound output's StartSound. origin has meaning when positioned is true;
    // otherwise it holds zeros.
    bool positioned;
    float origin[3];
    int entity, channel;
    sound_handle* sound;
    float volume, attenuation, timeofs;
};
// Filled by record_sound, which is a plain function and so needs a global to write to. SetUp
// empties it for each test, and the sound test empties it again for each row.
std::vector<started_sound> started;

void record_sound(const float origin[3], int entity, int channel, sound_handle* sound, float volume,
                  float attenuation, float timeofs) {
    started_sound s{};
    // A null origin is how the caller says that the sound has no position of its own. It must be
    // tested before the copy below, which would read through the null pointer.
    s.positioned = origin != nullptr;
    if (origin) memcpy(s.origin, origin, sizeof s.origin);
    s.entity = entity;
    s.channel = channel;
    s.sound = sound;
    s.volume = volume;
    s.attenuation = attenuation;
    s.timeofs = timeofs;
    started.push_back(s);
}

// One executed command: its words joined with '|', and the origin it ran under. The separator
// makes word bounds visible, so "cmd configstrings 1 0" is recorded as "cmd|configstrings|1|0".
struct ran_line {
    std::string words;
    cmd_origin origin;
};
// Global for the same reason as the list of sounds. Tests that run several texts clear it between
// them, since entries are only ever appended by the recorder.
std::vector<ran_line> ran;

void record_command() {
    std::string words;
    for (int i = 0; i < Cmd_ArgCount(); i++) words += (i ? "|" : "") + std::string(Cmd_Arg(i));
    // The origin is asked for while the command is running; by the time a test looks at the list,
    // the command buffer has moved on and the question would no longer have the same answer.
    ran.push_back({words, Cmd_CurrentOrigin()});
}

std::vector<std::string> ran_words() {
    std::vector<std::string> out;
    for (const ran_line& line : ran) out.push_back(line.words);
    return out;
}

// ---------------------------------------------------------------------------
// The fixture: a started program on a temporary tree, the client's
// variables, the null renderer, the recording sound output, and a client
// connected over a protocol-34 channel.

struct parse_fixture : testing::Test {
    // A member of the fixture, so each test gets its own tree, made before SetUp runs and kept
    // until after TearDown.
    temp_dir dir;

    void SetUp() override {
        std::string base = dir.path;
        // Writing a file makes basekv exist before Com_Init is told to use the tree as its base
        // directory.
        dir.write("basekv/readme.txt", "data\n");
        // Com_Init takes an argv of writable char pointers, so the words are local arrays and not
        // string literals, and base is a std::string whose data() can be passed the same way.
        char exe[] = "exe", set[] = "+set", basedir[] = "basedir";
        char* argv[] = {exe, set, basedir, base.data()};
        Com_Init(4, argv);
        CL_RegisterVariables();
        R_InstallNull();
        S_InstallNull();
        // Placed after S_InstallNull, which sets up the null sound output; this then replaces one
        // of its entries with the recorder, and the other entries, such as RegisterSound, stay
        // those of the null output.
        snd.StartSound = record_sound;
        started.clear();
        ran.clear();
        // The client state is cleared before connect() puts the channel in place, so that a test
        // begins from an empty client that is already connected.
        CL_ClearState();
        connect(PROTOCOL_VERSION_DEFAULT);
    }
    // The host hooks are a global that outlives the fixture; assigning a default-constructed set
    // keeps one test's hooks from being called in the next.
    void TearDown() override { host = host_hooks{}; }

    // A connected client on a channel of `protocol`.
    void connect(int protocol) {
        // Tests call this again to get back to a connected client after a row has dropped the
        // connection or changed the protocol. The channel, cls.serverProtocol and the minor
        // version are set together because the server data are judged against them: protocol 34 on
        // a protocol 35 channel is an error.
        netadr server{};
        server.type = NA_LOOPBACK;
        Netchan_Setup(NS_CLIENT, &cls.netchan, server, protocol, 0);
        cls.state = ca_connected;
        cls.serverProtocol = protocol;
        // Protocol 35 begins with the highest minor version this client knows; protocol 34 has
        // none and uses 0. The server data then replace this with the version the server names.
        cls.protocolMinor = protocol == PROTOCOL_VERSION_ENHANCED ? PROTOCOL_MINOR_MAX : 0;
        Com_StrCopy(cls.lastservername, "127.0.0.1:27910", sizeof cls.lastservername);
    }
};

// ---------------------------------------------------------------------------
// Opcodes

struct opcode_case {
    const char* what;
    std::string bytes;     // the command, written below
    int kind;              // -1: no error, and the layout marker after it is parsed
    std::string error;     // the whole error message
};

// Takes a plain function pointer, so only lambdas without captures fit. The bytes are copied out
// before the local message is destroyed.
std::string bytes_of(void (*write)(message&)) {
    message m;
    write(m);
    return m.bytes();
}

TEST_F(parse_fixture, EveryOpcodeIsHandledOrRefused) {
    // The command is the low five bits of the byte and the upper three are extra bits: 0xe6 is
    // 0xe0 + 6 and thus svc_nop, 0xff gives 31, and 0x53 gives 19. Literals that contain a zero
    // byte carry the s suffix, since without it the text would end at that byte. The cut-off
    // inventory has 510 bytes, one short less than the 512 it needs.
    const opcode_case cases[] = {
        {"svc_bad", "\x00"s, ERROR_DROP, "CL_ParseServerMessage: Unknown command byte 0 (0x00)"},
        {"opcode 25", "\x19", ERROR_DROP, "CL_ParseServerMessage: Unknown command byte 25 (0x19)"},
        {"opcode 31 with extra bits", "\xff", ERROR_DROP, "CL_ParseServerMessage: Unknown command byte 31 (0x1f)"},
        {"svc_playerinfo alone", "\x11", ERROR_DROP, "Out of place frame data"},
        {"svc_packetentities alone", "\x12", ERROR_DROP, "Out of place frame data"},
        {"svc_deltapacketentities, extra bits", "\x53", ERROR_DROP, "Out of place frame data"},
        {"svc_nop", "\x06", -1, ""},
        {"svc_nop with extra bits", "\xe6", -1, ""},
        {"svc_ignored", "\x17", -1, ""},
        {"svc_setting", bytes_of([](message& m) { m.byte(svc_setting).longv(3).longv(-7); }), -1, ""},
        {"svc_setting cut off", bytes_of([](message& m) { m.byte(svc_setting).longv(3); }), ERROR_DROP,
         "svc_setting: read past end of message"},
        {"svc_disconnect", "\x07", ERROR_DISCONNECT, "Server disconnected\n"},
        {"svc_muzzleflash", bytes_of([](message& m) { m.byte(svc_muzzleflash).shortv(1).byte(0x82); }), -1, ""},
        {"svc_muzzleflash entity 0", bytes_of([](message& m) { m.byte(svc_muzzleflash).shortv(0).byte(1); }),
         ERROR_DROP, "CL_ParseMuzzleFlash: bad entity"},
        {"svc_muzzleflash entity 1024", bytes_of([](message& m) { m.byte(svc_muzzleflash).shortv(1024).byte(1); }),
         ERROR_DROP, "CL_ParseMuzzleFlash: bad entity"},
        {"svc_muzzleflash2", bytes_of([](message& m) { m.byte(svc_muzzleflash2).shortv(1023).byte(210); }), -1, ""},
        {"svc_muzzleflash2 cut off", bytes_of([](message& m) { m.byte(svc_muzzleflash2).shortv(5); }), ERROR_DROP,
         "CL_ParseMuzzleFlash2: read past end of message"},
        {"svc_temp_entity type 31", "\x03\x1f", ERROR_DROP, "CL_ParseTEnt: bad type"},
        {"svc_temp_entity type 56", "\x03\x38", ERROR_DROP, "CL_ParseTEnt: bad type"},
        {"svc_temp_entity cut off", "\x03\x00\x01"s, ERROR_DROP, "CL_ParseTEnt: read past end of message"},
        {"svc_print", bytes_of([](message& m) { m.byte(svc_print).byte(PRINT_HIGH).string("hi\n"); }), -1, ""},
        {"svc_print cut off", "\x0a\x02hi", ERROR_DROP, "svc_print: read past end of message"},
        {"svc_stufftext cut off", "\x0bwait", ERROR_DROP, "svc_stufftext: read past end of message"},
        {"svc_centerprint cut off", "\x0fhi", ERROR_DROP, "svc_centerprint: read past end of message"},
        {"svc_layout cut off", "\x04xx", ERROR_DROP, "svc_layout: read past end of message"},
        {"svc_inventory cut off", std::string("\x05") + std::string(510, '\x01'), ERROR_DROP,
         "svc_inventory: read past end of message"},
        {"svc_configstring", bytes_of([](message& m) { m.configstring(CS_SKY, "unit1_"); }), -1, ""},
        {"svc_spawnbaseline", bytes_of([](message& m) {
             entity_state s{};
             s.number = 9;
             s.modelindex = 2;
             // The opcode has to be in the buffer before the delta writer appends the entity,
             // because the writer adds only the entity's own bytes.
             m.byte(svc_spawnbaseline);
             MSG_WriteDeltaEntity(nullptr, &s, &m.buf, true, true);
         }),
         -1, ""},
    };
    for (const opcode_case& c : cases) {
        // Empties cl.layout. Without it the marker of the row before would still be there, so a
        // row that failed to reach its own marker would pass, and the rows that expect an empty
        // layout would fail.
        CL_ClearState();
        // A cut-off case ends with its own command; the others are followed by
        // the marker.
        message m;
        m.raw(c.bytes);
        // The marker would spoil a cut-off row: the parser would take the marker's bytes for the
        // missing payload and raise no error or a different one.
        if (c.kind == -1) m.layout("after");
        outcome out = parse(m);
        if (c.kind == -1) {
            EXPECT_FALSE(out.raised) << c.what << ": " << out.error;
            // A command that took too few or too many bytes would leave the parser in the wrong
            // place, and the svc_layout that follows would not be recognised or would give another
            // text.
            EXPECT_STREQ(cl.layout, "after") << c.what << " did not take exactly its payload";
        } else {
            EXPECT_TRUE(out.raised) << c.what;
            EXPECT_EQ(out.kind, c.kind) << c.what;
            EXPECT_EQ(out.error, c.error) << c.what;
            // An empty layout also shows that the row with a cut-off svc_layout stored nothing of
            // its partial text.
            EXPECT_STREQ(cl.layout, "") << c.what;
        }
    }
}

// Every temporary-entity type takes the payload of its row (p pos, d dir,
// b byte, s short, l long); 31 and 32 are not types.
TEST_F(parse_fixture, EveryTemporaryEntityTypeTakesItsPayload) {
    // Types that share a payload are listed together; fields spells that payload out one letter
    // per field, in the order it is sent.
    struct tent_row {
        std::vector<int> types;
        const char* fields;
    };
    const tent_row rows[] = {
        {{0, 1, 2, 4, 9, 12, 13, 14, 26, 30, 42, 43, 44, 46, 55}, "pd"},
        {{3, 11, 23, 27, 34, 41}, "pp"},
        {{5, 6, 7, 8, 17, 18, 20, 21, 22, 28, 35, 45, 47, 48, 49, 51, 52, 53, 54}, "p"},
        {{10, 15, 25, 29}, "bpdb"},
        {{16, 19, 38, 39}, "spp"},
        {{24}, "sppp"},
        {{33}, "sspp"},
        {{36}, "ps"},
        {{37}, "ppb"},
        {{50}, "sp"},
    };
    // Counts the types so that one dropped from the table is noticed. The rows hold 15 + 6 + 19 +
    // 4 + 4 types and five single ones, 53 in all; the numbers 0 to 55 are 56, less 31, 32 and the
    // separately tested 40.
    int covered = 0;
    for (const tent_row& row : rows) {
        for (int type : row.types) {
            CL_ClearState();
            message m;
            m.byte(svc_temp_entity).byte(type);
            for (const char* f = row.fields; *f; f++) {
                if (*f == 'p') m.pos(1, 2, 3);
                // A direction and a plain byte are the same size on the wire, so one value serves
                // for both. The letters are kept apart for the reader of the table.
                if (*f == 'd' || *f == 'b') m.byte(5);
                if (*f == 's') m.shortv(300);
                if (*f == 'l') m.longv(1000);
            }
            m.layout("after");
            outcome out = parse(m);
            EXPECT_FALSE(out.raised) << "type " << type << ": " << out.error;
            EXPECT_STREQ(cl.layout, "after") << "type " << type;
            covered++;
        }
    }
    EXPECT_EQ(covered, 53);  // with steam (40) below: every type of 0..55 but 31 and 32
    // Steam: a puff (id -1) has no duration, a timed source has one.
    for (int id : {-1, 7}) {
        // Both ids are needed because the length of the record depends on the id. If the duration
        // were read for -1, it would swallow the marker; if it were not read for 7, its four bytes
        // would be taken for commands.
        CL_ClearState();
        message m;
        m.byte(svc_temp_entity).byte(40).shortv(id).byte(8).pos(1, 2, 3).byte(5).byte(0xe0).shortv(40);
        if (id != -1) m.longv(2000);
        m.layout("after");
        outcome out = parse(m);
        EXPECT_FALSE(out.raised) << id << ": " << out.error;
        EXPECT_STREQ(cl.layout, "after") << id;
    }
    // These are the two gaps in the range, the first number past it, and the largest a byte can
    // hold. The position after the type is there so that the refusal comes from the type and not
    // from the end of the message.
    for (int type : {31, 32, 56, 255}) {
        message m;
        m.byte(svc_temp_entity).byte(type).pos(1, 2, 3);
        EXPECT_EQ(parse(m).error, "CL_ParseTEnt: bad type") << type;
    }
}

TEST_F(parse_fixture, ShownetNamesEachCommandAfterSplittingTheByte) {
    Cvar_Set("cl_shownet", "1");
    message small;
    // At level 1 the whole report is the size of the message, here two one-byte commands, followed
    // by a space.
    small.byte(svc_nop).byte(svc_nop);
    EXPECT_EQ(parse(small).printed, "2 ");

    Cvar_Set("cl_shownet", "2");
    message m;
    // The offsets follow from the sizes: svc_nop is at 0, svc_setting at 1 takes one byte and two
    // longs, 9 in all, so the next command is at 10 and the end at 11. svc_setting has no name in
    // the listing and shows as BAD CMD 24, yet it is parsed.
    m.byte(svc_nop).byte(svc_setting).longv(1).longv(2).byte(0xe6);
    EXPECT_EQ(parse(m).printed, "------------------\n  0:svc_nop\n  1:BAD CMD 24\n 10:svc_nop\n 11:END OF MESSAGE\n");

    // 0x94 is svc_frame with the extra bits 4: named as a frame, never as an
    // unknown command (the frame itself is the entity code's).
    message frame;
    frame.byte(svc_nop).byte(0x94);
    outcome out = parse(frame);
    // rfind with position 0 can match only at the start, so this is a test for a prefix. What is
    // printed after the frame's name is left open.
    EXPECT_EQ(out.printed.rfind("------------------\n  0:svc_nop\n  1:svc_frame\n", 0), 0u) << out.printed;
    EXPECT_EQ(out.error.find("Unknown command"), std::string::npos);
}

// cl_shownet 4 also shows the bytes each record took, 32 to a line, every
// line led by the record's offset; a record cut off shows nothing.
TEST_F(parse_fixture, ShownetFourShowsTheBytesOfEachRecord) {
    Cvar_Set("cl_shownet", "4");
    message m;
    // The configstring record is 1 opcode byte, 2 index bytes, 30 letters and a terminator, 34
    // bytes from offset 1, so the next command is at 35. Its first line holds 32 of them, the
    // opcode, the index and 29 letters; the last letter and the terminator go on a second line
    // with the same offset.
    m.byte(svc_nop).configstring(CS_NAME, std::string(30, 'a')).byte(svc_nop);
    std::string line1 = "  1= 0d 00 00";
    for (int i = 0; i < 29; i++) line1 += " 61";
    EXPECT_EQ(parse(m).printed, "------------------\n  0:svc_nop\n  0= 06\n  1:svc_configstring\n" + line1 +
                                    "\n  1= 61 00\n 35:svc_nop\n 35= 06\n 36:END OF MESSAGE\n");

    message cut;
    cut.configstring(CS_NAME, "abc");
    // Takes off the terminator, so the only record in the message is incomplete. The byte lines
    // are the only ones with '=', which is why its absence is enough to check.
    cut.cut(1);
    outcome out = parse(cut);
    EXPECT_TRUE(out.raised);
    EXPECT_EQ(out.printed.find("="), std::string::npos) << out.printed;
}

// ---------------------------------------------------------------------------
// Server data

struct serverdata_case {
    const char* what;
    int protocol, attractloop;
    std::vector<int> tail;  // bytes after the level name (protocol 35: enhanced, minor as two bytes, extras)
    // Passed to connect() before the row is parsed. The demo rows use a protocol 34 channel
    // although their server data name 35 or 36, because the channel is not held against a demo.
    int channel;            // the protocol of the connection (0: none)
    // Expected:
    bool parsed_on;  // the rest of the message was parsed
    // The whole message of the error that ends the parse, empty when there is none. In rows with
    // an error the fields after this one are fillers that the loop does not look at.
    std::string error;
    int server_protocol, minor, no_landing_pause;
    float spectator_speed;
    std::string printed;  // a line that must have been printed ("" none)
};

std::vector<int> tail35(int enhanced, int minor, std::vector<int> extra = {}) {
    // The minor version goes out low byte first: 1902 is 0x076e and becomes 0x6e, 0x07. Having it
    // as single bytes lets a row stop in the middle of it.
    std::vector<int> t = {enhanced, minor & 0xff, (minor >> 8) & 0xff};
    t.insert(t.end(), extra.begin(), extra.end());
    return t;
}

TEST_F(parse_fixture, ServerDataTailsAndFallBacks) {
    const std::string older =
        "Server uses OLDER minor Parlon protocol version than minimum supported (1901 < 1902), falling back to "
        "protocol 34.\n";
    const std::string enhanced = "'Enhanced' Parlon servers are not supported, falling back to protocol 34.\n";
    const serverdata_case cases[] = {
        {"protocol 34", 34, 0, {}, 34, true, "", 34, 0, 0, 1.0f, "\x02The Box\n"},
        {"minor 1902: no extra bytes", 35, 0, tail35(0, 1902), 35, true, "", 35, 1902, 0, 2.0f, ""},
        {"minor 1903: two extra bytes", 35, 0, tail35(0, 1903, {9, 1}), 35, true, "", 35, 1903, 1, 2.0f, ""},
        {"minor 1904", 35, 0, tail35(0, 1904, {0, 0}), 35, true, "", 35, 1904, 0, 2.0f, ""},
        {"minor 1905: newer, goes on", 35, 0, tail35(0, 1905, {0, 1}), 35, true, "", 35, 1905, 1, 2.0f,
         "Server uses NEWER minor Parlon protocol version (1905 > 1904), some features will be unavailable.\n"},
        {"minor 1901: back to 34", 35, 0, tail35(0, 1901), 35, false, "", 34, 0, 0, 1.0f, older},
        {"enhanced server: back to 34", 35, 0, tail35(1, 1904, {0, 0}), 35, false, "", 34, 0, 0, 1.0f, enhanced},
        {"demo of minor 1901", 35, 1, tail35(0, 1901), 34, true, "", 35, 1901, 0, 2.0f,
         "This demo was recorded with an earlier version of the Parlon protocol. It may not play back properly.\n"},
        {"demo of minor 1905", 35, 1, tail35(0, 1905, {0, 0}), 34, true, "", 35, 1905, 0, 2.0f,
         "This demo was recorded with a later version of the Parlon protocol. It may not play back properly.\n"},
        {"demo of an enhanced server", 35, 1, tail35(1, 1904), 34, false,
         "'Enhanced' Parlon demos are not supported.", 0, 0, 0, 0, ""},
        {"live protocol 36", 36, 0, {}, 34, false, "Server is using unknown protocol 36.", 0, 0, 0, 0, ""},
        {"demo of protocol 36", 36, 1, {}, 34, true, "", 36, 0, 0, 1.0f, ""},
        {"protocol 34 on a protocol 35 channel", 34, 0, {}, 35, false,
         "Server is using protocol 34 on a protocol 35 connection.", 0, 0, 0, 0, ""},
        {"protocol 35 cut before the minor", 35, 0, {0}, 35, false, "CL_ParseServerData: read past end of message", 0,
         0, 0, 0, ""},
        {"minor 1903 cut before its second byte", 35, 0, tail35(0, 1903, {9}), 35, false,
         "CL_ParseServerData: read past end of message", 0, 0, 0, 0, ""},
    };
    for (const serverdata_case& c : cases) {
        // Needed for each row, since the row before may have left the client reconnecting with
        // protocol 34 or holding the minor version of another server.
        connect(c.channel);
        message m;
        m.serverdata(c.protocol, c.attractloop, 3);
        for (int b : c.tail) m.byte(b);
        // A cut-off case ends with the serverdata itself.
        if (c.error.find("read past end") == std::string::npos) m.layout("after");
        // The rows do not clear the client state between them, so a row that is not parsed on also
        // shows that the layout left by an earlier row is gone.
        outcome out = parse(m);
        EXPECT_EQ(out.error, c.error) << c.what;
        // An error ends the checks for the row: the state after it is not what this test is about.
        if (!c.error.empty()) continue;
        EXPECT_EQ(std::string(cl.layout) == "after", c.parsed_on) << c.what;
        EXPECT_EQ(cls.serverProtocol, c.server_protocol) << c.what;
        EXPECT_EQ(cls.protocolMinor, c.minor) << c.what;
        if (!c.printed.empty()) {
            EXPECT_NE(out.printed.find(c.printed), std::string::npos) << c.what << out.printed;
        }
        if (c.parsed_on) {
            // The flag is the second of the two extra bytes that minor version 1903 added: the
            // tail {9, 1} gives 1 and {0, 0} gives 0. Version 1902 sends neither and must give 0,
            // not a byte of the next command.
            EXPECT_EQ(cl.movement_params.no_landing_pause, c.no_landing_pause) << c.what;
            EXPECT_EQ(cl.movement_params.spectator_speed, c.spectator_speed) << c.what;
            EXPECT_EQ(cl.movement_params.airaccelerate, 0) << c.what;
            EXPECT_EQ(cls.state, ca_connected) << c.what;
            EXPECT_EQ(cl.servercount, 7) << c.what;
            EXPECT_EQ(cl.attractloop, c.attractloop) << c.what;
        } else {
            // Disconnected and reconnecting with protocol 34.
            EXPECT_EQ(cls.state, ca_connecting) << c.what;
            EXPECT_NE(out.printed.find("reconnecting...\n"), std::string::npos) << c.what;
        }
    }
}

TEST_F(parse_fixture, ServerDataPlayerNumbers) {
    struct row {
        // The number travels as a signed short. Kept are -1, which stands for a cinematic and
        // prints no banner, and values up to 255; 300 and -5 both become 255.
        int sent, kept;
        bool banner;
    };
    const row rows[] = {{5, 5, true}, {300, 255, true}, {-5, 255, true}, {-1, -1, false}, {255, 255, true}};
    for (const row& r : rows) {
        message m;
        m.serverdata(34, 0, r.sent, "", "Level Two");
        outcome out = parse(m);
        ASSERT_FALSE(out.raised) << out.error;
        EXPECT_EQ(cl.playernum, r.kept) << r.sent;
        // The separator and the level name, unless a cinematic plays.
        std::string banner = "\n\n\x1d" + std::string(35, '\x1e') + "\x1f\n\n\x02Level Two\n";
        EXPECT_EQ(out.printed.find(banner) != std::string::npos, r.banner) << r.sent << ": " << out.printed;
    }
}

// Commands stuffed before the server data run first; when they end the
// connection the rest of the message is not parsed into the next one.
TEST_F(parse_fixture, ServerDataAfterTheConnectionEndedIsNotParsed) {
    // The stuffed line needs a command of this name to run, so it is bound straight to
    // CL_Disconnect.
    Cmd_AddCommand("disconnect", CL_Disconnect);
    message m;
    // The stuffed text is only queued when it is parsed; the server data that follow make the
    // queue run. The disconnect thus happens in the middle of the message, and the checks show
    // that neither the server count of 7 nor the marker after it was stored.
    m.stufftext("disconnect\n").serverdata(34, 0, 1).layout("after");
    outcome out = parse(m);
    EXPECT_FALSE(out.raised) << out.error;
    EXPECT_EQ(cls.state, ca_disconnected);
    EXPECT_EQ(cl.servercount, 0);
    EXPECT_STREQ(cl.layout, "");
}

TEST_F(parse_fixture, ServerDataSetsTheGameDirectoryUnlessTheServerIsLocal) {
    // The file makes the directory exist, so that it can be chosen as the game directory.
    dir.write("mymod/readme.txt", "mod\n");
    message m;
    m.serverdata(34, 0, 1, "mymod");
    ASSERT_FALSE(parse(m).raised);
    EXPECT_STREQ(cl.gamedir, "mymod");
    EXPECT_STREQ(Cvar_String("game"), "mymod");
    EXPECT_EQ(std::string(FS_Gamedir()), dir.path + "/mymod");

    // A path is no game directory: the base game stays.
    message evil;
    // Parsed while mymod is active, so the check below shows that a refused name leads back to
    // basekv and does not just leave the directory as it was. The message itself is no error.
    evil.serverdata(34, 0, 1, "../outside");
    ASSERT_FALSE(parse(evil).raised);
    EXPECT_EQ(std::string(FS_Gamedir()), dir.path + "/basekv");

    // The directory is basekv at this point, from the step before. If the server's wish were
    // followed here, it would change to mymod.
    Com_SetServerState(2);  // our own server runs: it decides the game directory
    message local;
    local.serverdata(34, 0, 1, "mymod");
    ASSERT_FALSE(parse(local).raised);
    // The server state is global to the process and is put back at once, ahead of the check, so
    // that later tests do not run as if a local server were up.
    Com_SetServerState(0);
    EXPECT_EQ(std::string(FS_Gamedir()), dir.path + "/basekv");
}

// ---------------------------------------------------------------------------
// Configstrings

TEST_F(parse_fixture, ConfigstringRoomsAndTheWarning) {
    struct row {
        int index;
        // sent is the length of the text in the message and kept the length found in the table. A
        // slot has 64 characters, so 63 is what fits beside the terminator when a text may not run
        // into the next slot.
        size_t sent, kept;
        bool warns;
    };
    const row rows[] = {
        {CS_NAME, 200, 200, false},          // the level name may run on
        {CS_STATUSBAR, 200, 200, false},     // the status bar spills into slots 6..8
        {CS_STATUSBAR + 23, 100, 63, false}, // slot 28 is the status bar's last
        {CS_MODELS, 70, 63, true},
        {CS_GENERAL - 1, 70, 63, true},
        {CS_GENERAL, 200, 200, false},
        {MAX_CONFIGSTRINGS - 1, 100, 63, false},  // to the end of the table
        {CS_SKY, 63, 63, false},
    };
    for (const row& r : rows) {
        CL_ClearState();
        std::string text;
        // The letters differ by position, so a text stored from the wrong place or shifted would
        // not match the prefix, which a single repeated letter would hide.
        for (size_t i = 0; i < r.sent; i++) text += static_cast<char>('a' + i % 26);
        message m;
        m.configstring(r.index, text);
        outcome out = parse(m);
        ASSERT_FALSE(out.raised) << r.index << ": " << out.error;
        // The address is worked out from the start of the table because a long text runs on over
        // the following slots. The string read from there ends at the terminator, wherever in
        // those slots it is.
        const char* stored = reinterpret_cast<const char*>(cl.configstrings) + r.index * MAX_CONFIGSTRING_CHARS;
        EXPECT_EQ(std::string(stored), text.substr(0, r.kept)) << r.index;
        std::string warning = "WARNING: Configstring " + std::to_string(r.index) + " of length " +
                              std::to_string(r.sent) + " exceeds MAX_QPATH.\n";
        EXPECT_EQ(out.printed, r.warns ? warning : "") << r.index;
    }
    // The spilled status bar: slot 8 holds characters 192..199.
    CL_ClearState();
    message bar;
    // 192 characters fill three slots of 64, so the eight digits begin exactly at the fourth slot
    // and can be read there as a text of their own.
    bar.configstring(CS_STATUSBAR, std::string(192, 'x') + "12345678");
    parse(bar);
    EXPECT_STREQ(cl.configstrings[CS_STATUSBAR + 3], "12345678");
}

TEST_F(parse_fixture, ConfigstringIndicesAreChecked) {
    // The index is sent as a signed short. The values are the two ends of that range and the
    // nearest bad index on either side of the table, whose last valid slot is MAX_CONFIGSTRINGS -
    // 1.
    for (int index : {-1, -32768, MAX_CONFIGSTRINGS, 32767}) {
        message m;
        m.configstring(index, "x");
        outcome out = parse(m);
        EXPECT_EQ(out.kind, ERROR_DROP) << index;
        EXPECT_EQ(out.error, "configstring > MAX_CONFIGSTRINGS") << index;
    }
    // A text cut off leaves the old value.
    message first;
    first.configstring(CS_SKY, "old");
    parse(first);
    message cut;
    cut.configstring(CS_SKY, "new");
    // Without its terminator the text is incomplete. The parser has to find that out before it
    // writes, or the slot would already hold the new text when the error is raised.
    cut.cut(1);
    EXPECT_EQ(parse(cut).error, "CL_ParseConfigString: read past end of message");
    EXPECT_STREQ(cl.configstrings[CS_SKY], "old");
}

TEST_F(parse_fixture, ConfigstringEffects) {
    struct row {
        int index;
        const char* text;
        int airaccelerate, maxclients;  // -1: not checked
    };
    // Air acceleration becomes a plain 0 or 1, so "-3" counts as 1. The client count is held
    // between 0 and 256, and a number too long for any integer type ends at the upper bound
    // instead of wrapping round.
    const row rows[] = {
        {CS_AIRACCEL, "1", 1, -1},   {CS_AIRACCEL, "0", 0, -1},  {CS_AIRACCEL, "-3", 1, -1},
        {CS_MAXCLIENTS, "12", -1, 12}, {CS_MAXCLIENTS, "300", -1, 256}, {CS_MAXCLIENTS, "-5", -1, 0},
        {CS_MAXCLIENTS, "99999999999999999999999", -1, 256},
    };
    for (const row& r : rows) {
        message m;
        m.configstring(r.index, r.text);
        ASSERT_FALSE(parse(m).raised) << r.text;
        if (r.airaccelerate >= 0) {
            EXPECT_EQ(cl.movement_params.airaccelerate, r.airaccelerate) << r.text;
        }
        if (r.maxclients >= 0) {
            EXPECT_EQ(cl.maxclients, r.maxclients) << r.text;
        }
    }

    // The world model names the map; an unusual or hostile name clears it.
    struct map_row {
        const char* text;
        const char* mapname;
    };
    const map_row maps[] = {
        {"maps/a.bsp", "a"},
        {"maps/kvdm1.bsp", "kvdm1"},
        {"MAPS/Box.BSP", "Box"},
        {"maps/.bsp", "a"},  // 9 characters: unchanged
        {"maps//../../../../x.bsp", ""},
        {"maps/../x.bsp", ""},
        {"maps/c:x.bsp", ""},
        {"demos/xyz.dm2", ""},
    };
    for (const map_row& r : maps) {
        // The row before left "Box" in the name. Setting it to something else first lets the row
        // show that this text leaves the name alone, neither taking a new one nor clearing it.
        if (!strcmp(r.text, "maps/.bsp")) Com_StrCopy(cls.mapname, "a", sizeof cls.mapname);
        message m;
        m.configstring(CS_MODELS + 1, r.text);
        ASSERT_FALSE(parse(m).raised) << r.text;
        EXPECT_STREQ(cls.mapname, r.mapname) << r.text;
    }
}

TEST_F(parse_fixture, ConfigstringsRegisterOnlyOnceTheLevelIsPrepared) {
    // The null renderer finds only files that exist, so the model and the picture have to be in
    // the tree before a non-null handle can be expected.
    dir.write("basekv/models/box.md2", model_files::md2({}));
    // The null renderer decodes the pictures it registers.
    dir.write("basekv/pics/hud.pcx", image_files::pcx(2, 2, {1, 2, 3, 4}));
    // refresh_prepped is still 0 here, so the texts are stored and nothing is loaded. The same
    // texts are sent again below, after the flag is raised, which makes the flag the only
    // difference.
    message m;
    m.configstring(CS_MODELS + 2, "models/box.md2").configstring(CS_SOUNDS + 1, "misc/x.wav").configstring(CS_IMAGES + 1, "hud");
    parse(m);
    EXPECT_EQ(cl.model_draw[2], nullptr);
    EXPECT_EQ(cl.sound_precache[1], nullptr);
    EXPECT_EQ(cl.image_precache[1], nullptr);

    cl.refresh_prepped = 1;
    message again;
    again.configstring(CS_MODELS + 2, "models/box.md2")
        .configstring(CS_MODELS + 3, "models/missing.md2")
        .configstring(CS_MODELS + 4, "#w_blaster.md2")
        .configstring(CS_SOUNDS + 1, "misc/x.wav")
        .configstring(CS_IMAGES + 1, "hud");
    ASSERT_FALSE(parse(again).raised);
    EXPECT_NE(cl.model_draw[2], nullptr);
    // Registering a name a second time gives the same handle, so this shows that the slot holds
    // this very model and not just some model.
    EXPECT_EQ(cl.model_draw[2], re.RegisterModel("models/box.md2"));
    // The collision side has handles for inline models, those with a '*' name; a model file such
    // as this one leaves its slot empty.
    EXPECT_EQ(cl.model_clip[2], nullptr);
    EXPECT_EQ(cl.model_draw[3], nullptr);
    EXPECT_EQ(cl.model_draw[4], nullptr);  // a visible-weapon name is no model
    EXPECT_EQ(cl.sound_precache[1], snd.RegisterSound("misc/x.wav"));
    EXPECT_NE(cl.image_precache[1], nullptr);
    EXPECT_EQ(cl.image_precache[1], re.FindPic("hud"));
}

TEST_F(parse_fixture, InlineModelsOfThePreparedLevel) {
    // A map with one room and one inline model, a thin box standing in it. That model is number 1,
    // so "*1" is valid and "*2" is the first name past the end.
    cm_maps::map door;
    cm_maps::add_room(door.world, 0, 0, 0, 256, 256, 128);
    door.inline_models.push_back({cm_maps::box(100, 100, 0, 140, 110, 96)});
    std::vector<uint8_t> bsp = cm_maps::build(door);
    uint32_t checksum = 0;
    // The collision code gets the map from memory, while the renderer below reads the same bytes
    // from a file. Both are needed, because an inline configstring asks each of them for its
    // model.
    ASSERT_NE(CM_LoadMapFromBuffer("maps/door.bsp", bsp.data(), bsp.size(), &checksum), nullptr);
    // The renderer has the level's map too, as a prepared level has.
    dir.write("basekv/maps/door.bsp", std::string(bsp.begin(), bsp.end()));
    // The file was written after the program had started, so a listing kept from before would not
    // have it. This has to come before BeginRegistration looks for the map.
    FS_FlushListingCache();
    re.BeginRegistration("door");
    cl.refresh_prepped = 1;
    message m;
    m.configstring(CS_MODELS + 2, "*1");
    ASSERT_FALSE(parse(m).raised);
    EXPECT_EQ(cl.model_clip[2], CM_InlineModel("*1"));
    EXPECT_NE(cl.model_draw[2], nullptr);
    // The map has no second inline model: the renderer, asked first, says so.
    message bad;
    bad.configstring(CS_MODELS + 3, "*2");
    EXPECT_EQ(parse(bad).error, "Mod_ForName: bad inline model number");
}

// ---------------------------------------------------------------------------
// Baselines and sounds

TEST_F(parse_fixture, BaselinesAndTheirEntityNumbers) {
    entity_state s{};
    // The highest entity number that is accepted, and too large for one byte, so the number has to
    // be sent in its 16-bit form.
    s.number = 1023;
    s.modelindex = 3;
    s.origin[0] = 64;
    s.frame = 300;
    message m;
    m.byte(svc_spawnbaseline);
    MSG_WriteDeltaEntity(nullptr, &s, &m.buf, true, true);
    ASSERT_FALSE(parse(m).raised);
    EXPECT_EQ(cl_entities[1023].baseline.modelindex, 3);
    EXPECT_EQ(cl_entities[1023].baseline.origin[0], 64);
    EXPECT_EQ(cl_entities[1023].baseline.frame, 300);
    EXPECT_EQ(cl_entities[1023].baseline.number, 1023);

    // Entity 1024: U_MOREBITS1, then U_NUMBER16, then the number.
    message big;
    // Written by hand, since the entity writer would be the wrong tool for a number out of range.
    // The first header byte says that a second follows, and the second says that the number has 16
    // bits; 1024 is the first number past the table.
    big.byte(svc_spawnbaseline).byte(0x80).byte(0x01).shortv(1024);
    EXPECT_EQ(parse(big).error, "CL_ParseEntityBits: Bad entity number 1024");
    message negative;
    // The short is read with its sign and then reported as an unsigned 32-bit value, so -1 appears
    // as 4294967295. One check against the upper limit therefore catches it too.
    negative.byte(svc_spawnbaseline).byte(0x80).byte(0x01).shortv(-1);
    EXPECT_EQ(parse(negative).error, "CL_ParseEntityBits: Bad entity number 4294967295");

    // Cut off: an error, and the baseline stays as it was.
    s.number = 20;
    message cut;
    cut.byte(svc_spawnbaseline);
    MSG_WriteDeltaEntity(nullptr, &s, &cut.buf, true, true);
    cut.cut(1);
    EXPECT_EQ(parse(cut).error, "CL_ParseBaseline: read past end of message");
    EXPECT_EQ(cl_entities[20].baseline.modelindex, 0);
}

TEST_F(parse_fixture, SoundPackets) {
    // Only index 1 gets a sound. Index 2 stays empty and serves for the row where a packet is well
    // formed but nothing can be played.
    cl.sound_precache[1] = snd.RegisterSound("world/hum.wav");
    struct row {
        const char* what;
        // The first byte holds flags for which fields follow, and the sound index comes after it.
        // The entity word packs the entity above a three-bit channel: 0x1fff is entity 1023 on
        // channel 7, and 0xffff would be entity 8191, which is refused.
        std::string payload;  // after svc_sound
        std::string error;
        bool starts;
        int entity, channel;
        float volume, attenuation, timeofs;
        bool positioned;
    };
    auto payload = [](void (*write)(message&)) { return bytes_of(write); };
    const row rows[] = {
        {"flags 0", payload([](message& m) { m.byte(0).byte(1); }), "", true, 0, 0, 1.0f, 1.0f, 0.0f,
         false},
        {"entity word 0x1fff", payload([](message& m) { m.byte(0x08).byte(1).shortv(0x1fff); }), "", true,
         1023, 7, 1.0f, 1.0f, 0.0f, false},
        {"every field", payload([](message& m) {
             // All five flags are set, so each field is present. Volume 128 means 128 / 255,
             // attenuation 128 comes out as 2.0, time offset 50 as 0.05 seconds, and the word 5 <<
             // 3 | 2 = 42 as entity 5 on channel 2.
             m.byte(0x1f).byte(1).byte(128).byte(128).byte(50).shortv(5 << 3 | 2).pos(8, -16, 24);
         }),
         "", true, 5, 2, 128 / 255.0f, 2.0f, 0.05f, true},
        {"entity word 0xffff", payload([](message& m) { m.byte(0x08).byte(1).shortv(0xffff); }),
         "CL_ParseStartSoundPacket: ent = 8191", false, 0, 0, 0, 0, 0, false},
        {"entity 1024", payload([](message& m) { m.byte(0x08).byte(1).shortv(1024 << 3); }),
         "CL_ParseStartSoundPacket: ent = 1024", false, 0, 0, 0, 0, 0, false},
        {"no sound for the index", payload([](message& m) { m.byte(0).byte(2); }), "", false, 0, 0, 0, 0, 0,
         false},
        {"index missing", payload([](message& m) { m.byte(0); }),
         "CL_ParseStartSoundPacket: read past end of message", false, 0, 0, 0, 0, 0, false},
        {"position cut off", payload([](message& m) { m.byte(0x04).byte(1).shortv(8); }),
         "CL_ParseStartSoundPacket: read past end of message", false, 0, 0, 0, 0, 0, false},
    };
    for (const row& r : rows) {
        started.clear();
        message m;
        m.byte(svc_sound).raw(r.payload);
        outcome out = parse(m);
        EXPECT_EQ(out.error, r.error) << r.what;
        // An ASSERT and not an EXPECT, because the lines below read started[0], which does not
        // exist if the count is wrong.
        ASSERT_EQ(started.size(), r.starts ? 1u : 0u) << r.what;
        if (!r.starts) continue;
        const started_sound& s = started[0];
        EXPECT_EQ(s.sound, cl.sound_precache[1]) << r.what;
        EXPECT_EQ(s.entity, r.entity) << r.what;
        EXPECT_EQ(s.channel, r.channel) << r.what;
        EXPECT_FLOAT_EQ(s.volume, r.volume) << r.what;
        EXPECT_FLOAT_EQ(s.attenuation, r.attenuation) << r.what;
        EXPECT_FLOAT_EQ(s.timeofs, r.timeofs) << r.what;
        EXPECT_EQ(s.positioned, r.positioned) << r.what;
        if (r.positioned) {
            EXPECT_EQ(s.origin[0], 8);
            EXPECT_EQ(s.origin[1], -16);
            EXPECT_EQ(s.origin[2], 24);
        }
    }
}

// ---------------------------------------------------------------------------
// The compressed container

TEST_F(parse_fixture, CompressedPacketsParseTheirInnerCommands) {
    message inner;
    inner.layout("inside").configstring(CS_SKY, "sky1");
    message m;
    add_zpacket(m, inner.bytes());
    // A command outside the container, to show that the outer message goes on directly behind the
    // compressed bytes.
    m.configstring(CS_NAME, "after");
    outcome out = parse(m);
    ASSERT_FALSE(out.raised) << out.error;
    EXPECT_STREQ(cl.layout, "inside");
    EXPECT_STREQ(cl.configstrings[CS_SKY], "sky1");
    EXPECT_STREQ(cl.configstrings[CS_NAME], "after");

    // The largest: 65535 bytes of svc_nop.
    message full;
    // 65535 is the largest length the 16-bit field can name. One repeated byte compresses to far
    // less than the 4096 bytes allowed for the compressed part, so only the inflated size is put
    // to the test.
    add_zpacket(full, std::string(65535, '\x06'));
    full.layout("after big");
    out = parse(full);
    EXPECT_FALSE(out.raised) << out.error;
    EXPECT_STREQ(cl.layout, "after big");
}

TEST_F(parse_fixture, CompressedPacketsWhoseSizesLieAreRefused) {
    message inner;
    // One opcode byte, six letters and a terminator make the 8 bytes on which the wrong lengths 7
    // and 9 in the table are based.
    inner.layout("inside");
    const std::string text = inner.bytes();  // 8 bytes
    const std::string packed = raw_deflate(text);
    const int clen = static_cast<int>(packed.size());
    struct row {
        const char* what;
        int clen, ulen;
        std::string bytes;
        std::string error;  // whole, or the start of zlib's own
    };
    const row rows[] = {
        {"uncompressed length too high", clen, 9, packed, "CL_ParseZPacket: uncompressed_len 9, but the stream holds 8"},
        {"uncompressed length too low", clen, 7, packed, "CL_ParseZPacket: uncompressed_len 7, but the stream holds 8"},
        {"bytes after the stream", clen + 1, 8, packed + "\x06",
         "CL_ParseZPacket: compressed_len " + std::to_string(clen + 1) + ", but the stream ends after " +
             std::to_string(clen)},
        {"compressed length short of the stream", clen - 2, 8, packed, "ZLib data error! Error"},
        {"compressed length past the message", 50, 8, packed, "CL_ParseZPacket: compressed_len 50, but " +
                                                                  std::to_string(clen) + " bytes left"},
        {"compressed length above 4096", 4097, 8, packed, "CL_ParseZPacket: compressed_len 4097 > 4096"},
        {"compressed length 0", 0, 8, packed, "CL_ParseZPacket: compressed_len <= 0"},
        {"uncompressed length 0", clen, 0, packed, "CL_ParseZPacket: uncompressed_len <= 0"},
        {"both 0: the uncompressed length first", 0, 0, packed, "CL_ParseZPacket: uncompressed_len <= 0"},
        {"not a deflate stream", 4, 8, "\xff\xff\xff\xff", "ZLib data error! Error"},
    };
    for (const row& r : rows) {
        CL_ClearState();
        message m;
        add_zpacket(m, r.clen, r.ulen, r.bytes);
        outcome out = parse(m);
        EXPECT_EQ(out.kind, ERROR_DROP) << r.what;
        // Compares only the beginning, because the errors that come from zlib end with details the
        // table does not spell out. For the parser's own messages the table has the full text.
        EXPECT_EQ(out.error.rfind(r.error, 0), 0u) << r.what << ": " << out.error;
        EXPECT_STREQ(cl.layout, "") << r.what;
    }
    message lengths_cut;
    // The message ends after the first of the two lengths.
    lengths_cut.byte(svc_zpacket).shortv(10);
    EXPECT_EQ(parse(lengths_cut).error, "CL_ParseZPacket: read past end of message");

    // A stream that inflates past the 64 KB buffer.
    message huge;
    // 70000 bytes do not fit the 64 KB buffer, and the length field cannot name them either, so
    // the largest value, 65535, is claimed. The overflow has to be noticed while inflating, since
    // the claimed length alone looks acceptable.
    std::string big = raw_deflate(std::string(70000, '\x06'));
    add_zpacket(huge, static_cast<int>(big.size()), 65535, big);
    outcome out = parse(huge);
    EXPECT_EQ(out.kind, ERROR_DROP);
    EXPECT_EQ(out.error.rfind("ZLib data error! Error", 0), 0u) << out.error;
}

TEST_F(parse_fixture, CompressedPacketsDoNotNest) {
    message innermost;
    innermost.layout("deep");
    message middle;
    add_zpacket(middle, innermost.bytes());
    message m;
    add_zpacket(m, middle.bytes());
    outcome out = parse(m);
    EXPECT_EQ(out.kind, ERROR_DROP);
    // The refusal is raised while the outer container is being parsed, so a nesting mark kept
    // across that error would make later containers fail. The second half of this test checks for
    // that.
    EXPECT_EQ(out.error, "CL_ParseZPacket: compressed packet inside another");
    EXPECT_STREQ(cl.layout, "");

    // The refused one left no level open: the next container parses.
    message next;
    add_zpacket(next, innermost.bytes());
    out = parse(next);
    EXPECT_FALSE(out.raised) << out.error;
    EXPECT_STREQ(cl.layout, "deep");
}

TEST_F(parse_fixture, InsideACompressedPacketTheSameRulesHold) {
    // A record cut off by the end of the inner message.
    message cut;
    // The length of 8 covers the opcode, the print level and the six characters of the text, and
    // leaves out the terminator. The inner text must end with the inflated bytes and not read on
    // behind them.
    add_zpacket(cut, std::string("\x0a\x02no end", 8));
    EXPECT_EQ(parse(cut).error, "svc_print: read past end of message");

    // A fall-back to 34 inside the container stops the outer message too.
    connect(PROTOCOL_VERSION_ENHANCED);
    message inner;
    // The tail says "not enhanced" and minor version 1901, which is too old for a live server, so
    // the client disconnects and starts again with protocol 34.
    inner.serverdata(35, 0, 1).byte(0).shortv(1901);
    message m;
    add_zpacket(m, inner.bytes());
    m.layout("after");
    outcome out = parse(m);
    EXPECT_FALSE(out.raised) << out.error;
    EXPECT_EQ(cls.serverProtocol, 34);
    // The marker stands behind the container in the outer message. It belongs to the connection
    // that has just been ended, so it must not reach the new state.
    EXPECT_STREQ(cl.layout, "");
}

// ---------------------------------------------------------------------------
// Stuffed text

struct stuff_fixture : parse_fixture {
    void SetUp() override {
        // The base fixture has to run first: commands and variables can be registered only in a
        // started program.
        parse_fixture::SetUp();
        // These names get the recorder in place of real work, so whether a line got through can be
        // read from the list, and none of them touches a connection or a file.
        for (const char* name : {"cmd", "precache", "play", "changing", "reconnect", "bind", "record", "connect",
                                 "rcon"})
            Cmd_AddCommand(name, record_command);
        // The two passwords have known values, so a test can tell an unexpanded variable and a
        // changed one from the expected result.
        Cvar_Set("rcon_password", "secret");
        Cvar_Set("password", "joinme");
        // As the renderer registers it: a library name.
        Cvar_Get("gl_driver", "libGL.so.1", CV_ARCHIVE | CV_LOCAL_ONLY);
        // The messages of the text filters are printed only while developer is set, and most rows
        // compare them. FiltersOfTheText turns it off at the end to check the silence.
        Cvar_Set("developer", "1");
    }
    // Parses one stuffed text and runs the command buffer.
    std::string stuff(const std::string& text) {
        // Empties the list, so that after each call it holds the commands of this text alone.
        ran.clear();
        message m;
        m.stufftext(text);
        outcome out = parse(m);
        EXPECT_FALSE(out.raised) << out.error;
        print_capture capture;
        Cbuf_Execute();
        // Joins what was printed while parsing, where the filters speak, with what was printed
        // while running, where the origin rules speak. A caller need not know which of the two
        // refused a line.
        return out.printed + capture.text();
    }
};

TEST_F(stuff_fixture, FiltersOfTheText) {
    // demo chooses between two filters. From a server, a text that names cfg_save or loc_save in
    // any case is dropped whole, so the "cmd x" ahead of it does not run either. From a demo, only
    // a few commands pass, and a second command behind ';' or a line break makes the whole text
    // fail.
    struct row {
        const char* text;
        bool demo;
        std::vector<std::string> runs;
        std::string printed;  // a line that must have been printed
    };
    const row rows[] = {
        {"cmd configstrings 1 0\n", false, {"cmd|configstrings|1|0"}, "stufftext: cmd configstrings 1 0\n"},
        {"Cfg_SaVe evil\n", false, {}, "ignored stufftext: Cfg_SaVe evil\n"},
        {"cmd x;cfg_save ../x\n", false, {}, "ignored stufftext: cmd x;cfg_save ../x\n"},
        {"LOC_SAVE x\n", false, {}, "ignored stufftext: LOC_SAVE x\n"},
        {"PRECACHE\n", true, {"PRECACHE"}, ""},
        {"changing\n", true, {"changing"}, ""},
        {"Reconnect\n", true, {"Reconnect"}, ""},
        {"play misc/x.wav\n", true, {"play|misc/x.wav"}, ""},
        {"PLAY y.wav", true, {"PLAY|y.wav"}, ""},
        {"bind k quit\n", true, {}, "WARNING: Demo tried to execute command 'bind k quit\n', ignored.\n"},
        {"precache 5\n", true, {}, "WARNING: Demo tried to execute command"},
        {"play x;bind k quit\n", true, {}, "WARNING: Demo tried to execute command"},
        {"play x\nbind k quit\n", true, {}, "WARNING: Demo tried to execute command"},
        {"cmd hi\n", true, {}, "WARNING: Demo tried to execute command"},
    };
    for (const row& r : rows) {
        cl.attractloop = r.demo;
        std::string printed = stuff(r.text);
        EXPECT_EQ(ran_words(), r.runs) << r.text;
        if (!r.printed.empty()) {
            EXPECT_NE(printed.find(r.printed), std::string::npos) << r.text << printed;
        }
        // Text that passes a filter still runs as remote text, so the rules for that origin apply
        // on top.
        for (const ran_line& line : ran) EXPECT_EQ(line.origin, ORIGIN_REMOTE) << r.text;
    }
    // A demo the client plays itself is a file too, whatever its server data says.
    cl.attractloop = 0;
    // With attractloop at 0, this flag alone has to bring in the demo filter. "cmd hi" is a good
    // probe, because it would pass as a server's text.
    cls.demoplayback = 1;
    stuff("cmd hi\n");
    EXPECT_TRUE(ran.empty());
    // Put back because the flag lives in cls, which is shared with whatever runs next.
    cls.demoplayback = 0;

    // Without `developer` the filters say nothing.
    Cvar_Set("developer", "0");
    EXPECT_EQ(stuff("cfg_save x\n"), "");
}

TEST_F(stuff_fixture, RemoteTextRunsUnderTheOriginRules) {
    // Lies one level above the game directory, where "../leak.cfg" would point. If the path were
    // followed, "cmd|leaked" would be recorded.
    dir.write("leak.cfg", "cmd leaked\n");
    // A script that remote text may run. Its lines keep the remote origin: $rcon_password expands
    // to nothing, leaving "cmd|fromscript", and the bind is refused just as if it had been sent
    // directly.
    dir.write("basekv/ok.cfg", "cmd fromscript $rcon_password\nbind k x\n");
    struct row {
        // The texts try direct commands, assignments with and without set, variable expansion,
        // scripts and aliases. In the expansion row both passwords vanish and only the '!' is left
        // of the last word, so "cmd|say|!" is recorded.
        const char* text;
        std::vector<std::string> runs;
        std::string printed;
    };
    const row rows[] = {
        {"bind k quit\n", {}, "Remote command \"bind\" refused.\n"},
        {"record demos/x\n", {}, "Remote command \"record\" refused.\n"},
        {"connect 10.0.0.1\n", {}, "Remote command \"connect\" refused.\n"},
        {"rcon status\n", {}, "Remote command \"rcon\" refused.\n"},
        {"set rcon_password x\n", {}, "rcon_password can only be changed locally.\n"},
        {"password x\n", {}, "password can only be changed locally.\n"},
        {"set gl_driver evil.so\n", {}, "gl_driver can only be changed locally.\n"},
        {"set game evil\n", {}, "game can only be changed locally.\n"},
        {"set basedir /tmp\n", {}, "basedir can only be changed locally.\n"},
        {"cmd say $rcon_password ${password}!\n", {"cmd|say|!"}, ""},
        {"exec ../leak.cfg\n", {}, "couldn't exec ../leak.cfg\n"},
        {"exec ok\n", {"cmd|fromscript"}, "Remote command \"bind\" refused.\n"},
        {"alias a \"bind k x\"\na\n", {}, "Remote command \"bind\" refused.\n"},
    };
    for (const row& r : rows) {
        std::string printed = stuff(r.text);
        EXPECT_EQ(ran_words(), r.runs) << r.text;
        EXPECT_NE(printed.find(r.printed), std::string::npos) << r.text << printed;
        for (const ran_line& line : ran) EXPECT_EQ(line.origin, ORIGIN_REMOTE) << r.text;
    }
    // A refusal message alone does not prove that nothing was written, so the values themselves
    // are compared after all rows have run.
    EXPECT_STREQ(Cvar_String("rcon_password"), "secret");
    EXPECT_STREQ(Cvar_String("password"), "joinme");
    EXPECT_STREQ(Cvar_String("gl_driver"), "libGL.so.1");
    EXPECT_STREQ(Cvar_String("game"), "");
    EXPECT_EQ(std::string(Cvar_String("basedir")), dir.path);

    // A library variable not registered yet: what remote text put there
    // does not survive its registration.
    stuff("set s_openal_driver evil.so\n");
    EXPECT_STREQ(Cvar_Get("s_openal_driver", "libopenal.so.1", CV_ARCHIVE | CV_LOCAL_ONLY)->string, "libopenal.so.1");
}

// ---------------------------------------------------------------------------
// Prints, centre prints, layout, inventory, reconnect

TEST_F(parse_fixture, PrintsThatMentionTauntAreDropped) {
    // The word is looked for anywhere in the text, in lower case only: "xtauntx" is dropped, while
    // "Taunt, capital" and "t aunt" are shown.
    struct row {
        const char* text;
        bool shown;
    };
    const row rows[] = {{"hello\n", true}, {"you taunt me\n", false}, {"taunt\n", false}, {"xtauntx", false},
                        {"Taunt, capital\n", true}, {"t aunt\n", true}};
    for (const row& r : rows) {
        message m;
        m.byte(svc_print).byte(PRINT_CHAT).string(r.text);
        outcome out = parse(m);
        ASSERT_FALSE(out.raised);
        EXPECT_EQ(out.printed, r.shown ? r.text : "") << r.text;
    }
}

TEST_F(parse_fixture, CentrePrintsCleanCopyAndTriggers) {
    Cmd_AddCommand("cmd", record_command);
    print_capture quiet;
    // Sets up a trigger that runs "cmd trig" when a centre print matches *frag*. It has to be
    // executed before the print arrives, hence the Cbuf_Execute right after it.
    Cbuf_AddText("trigger \"cmd trig\" *frag*\n");
    Cbuf_Execute();

    cl.time = 4321;
    message action;
    // The C is written as \x43 because it is a hex digit: placed as a letter behind \xc1 it would
    // become part of that escape. With the high bit removed from the first byte and the control
    // byte dropped, the text reads "ACTION!", which stores cl.time as the start of the map.
    action.byte(svc_centerprint).string(std::string("\xc1\x43\x01TION!"));  // 'A' with bit 7, 'C', a control byte
    ASSERT_FALSE(parse(action).raised);
    EXPECT_EQ(cls.maptime_start, 4321u);

    message frag;
    // The capitals show that the pattern *frag* matches without regard to case. The trigger's
    // command is only queued by the parse, so it appears in the list after the Cbuf_Execute below.
    frag.byte(svc_centerprint).string("You got a FRAG\n");
    outcome out = parse(frag);
    EXPECT_NE(out.printed.find("You got a FRAG"), std::string::npos);
    Cbuf_Execute();
    EXPECT_EQ(ran_words(), (std::vector<std::string>{"cmd|trig"}));

    ran.clear();
    cl.attractloop = 1;  // not from a demo
    parse(frag);
    Cbuf_Execute();
    EXPECT_TRUE(ran.empty());
}

TEST_F(parse_fixture, LayoutAndInventory) {
    message m;
    // The layout is longer than its buffer and is cut to MAX_LAYOUT_CHARS - 1 characters. The
    // inventory behind it shows that the whole text was still taken from the message.
    m.layout(std::string(2000, 'L')).byte(svc_inventory);
    // The values run from -100 to 255 * 3 - 100 = 665, so they cover negative numbers and numbers
    // that need more than one byte, and no two slots hold the same value.
    for (int i = 0; i < MAX_ITEMS; i++) m.shortv(i * 3 - 100);
    ASSERT_FALSE(parse(m).raised);
    EXPECT_EQ(std::string(cl.layout), std::string(MAX_LAYOUT_CHARS - 1, 'L'));
    EXPECT_EQ(cl.inventory[0], -100);
    EXPECT_EQ(cl.inventory[255], 665);

    message cut;
    cut.byte(svc_inventory);
    for (int i = 0; i < MAX_ITEMS; i++) cut.shortv(7);
    // One byte short of the end, so only the last of the items is incomplete. The first slot still
    // has to hold -100 and not 7, which means that nothing may be stored until the whole record
    // has been read.
    cut.cut(1);
    EXPECT_EQ(parse(cut).error, "svc_inventory: read past end of message");
    EXPECT_EQ(cl.inventory[0], -100) << "nothing stored from a cut-off inventory";
}

TEST_F(parse_fixture, ReconnectClosesTheTransferAndStops) {
    // An open file, two names and a failure flag make up a transfer in progress. The reconnect has
    // to close the file and reset all four, or the next connection would begin with the remains of
    // this transfer.
    cls.download = tmpfile();
    ASSERT_NE(cls.download, nullptr);
    Com_StrCopy(cls.downloadname, "maps/x.bsp", sizeof cls.downloadname);
    Com_StrCopy(cls.downloadtempname, "maps/x.tmp", sizeof cls.downloadtempname);
    cls.failed_download = 1;
    message m;
    m.byte(svc_reconnect).layout("after");
    outcome out = parse(m);
    EXPECT_FALSE(out.raised);
    EXPECT_EQ(out.printed, "Server disconnected, reconnecting\n");
    EXPECT_EQ(cls.download, nullptr);
    EXPECT_STREQ(cls.downloadname, "");
    EXPECT_STREQ(cls.downloadtempname, "");
    EXPECT_EQ(cls.failed_download, 0);
    EXPECT_EQ(cls.state, ca_connecting);
    EXPECT_EQ(cls.connect_time, -99999);
    // The marker was sent by the connection that has ended, so it must not be parsed once the
    // client is reconnecting.
    EXPECT_STREQ(cl.layout, "");
}

// ---------------------------------------------------------------------------
// Player information

struct player_fixture : parse_fixture {
    void SetUp() override {
        parse_fixture::SetUp();
        // The gaps in this list drive the fall-backs: cyborg has no weapon model and no cipher
        // skin, female has no icon for athena, and male has the full set that other models fall
        // back to.
        for (const char* file : {"male/tris.md2", "male/weapon.md2", "male/grunt.pcx", "male/grunt_i.pcx",
                                 "male/cipher.pcx", "male/cipher_i.pcx", "cyborg/tris.md2", "cyborg/oni911.pcx",
                                 "cyborg/oni911_i.pcx", "female/tris.md2", "female/weapon.md2",
                                 "female/athena.pcx"}) {
            // Skins, icons and models must load: the null renderer checks them.
            bool picture = strstr(file, ".pcx") != nullptr;
            dir.write(std::string("basekv/players/") + file,
                      picture ? image_files::pcx(2, 2, {1, 2, 3, 4}) : model_files::md2({}));
        }
        // What an icon name cut to 63 characters would find: the cut name has
        // no extension, so a picture is looked for under it as a TGA.
        dir.write("basekv/players/male/" + std::string(49, 's') + ".tga",
                  image_files::tga_header(2, 1, 1, 24) + std::string(3, '\x7f'));
    }
};

TEST_F(player_fixture, PlayerInformationFallBacks) {
    struct row {
        std::string text;
        std::string name;
        // The files the four handles must be (all empty: all four missing).
        const char *model, *skin, *icon, *weapon;
    };
    // With 50 letters the icon path "/players/male/" + 50 + "_i.pcx" has 14 + 50 + 6 = 70
    // characters, more than the 63 that fit. Cut to 63 it would end after 49 letters, which is the
    // name of the TGA written by SetUp.
    const std::string long_skin(50, 's');
    const row rows[] = {
        {"Bob\\cyborg/oni911", "Bob", "players/cyborg/tris.md2", "players/cyborg/oni911.pcx",
         "/players/cyborg/oni911_i.pcx", "players/male/weapon.md2"},
        // The cyborg skin is missing: the male model with the same skin.
        {"Bob\\cyborg/cipher", "Bob", "players/male/tris.md2", "players/male/cipher.pcx", "/players/male/cipher_i.pcx",
         "players/male/weapon.md2"},
        // No such model: male; no such skin: grunt; but then no icon.
        {"Ann\\nosuch/zzz", "Ann", "", "", "", ""},
        // Female has no icon for athena: all four missing.
        {"Ann\\female/athena", "Ann", "", "", "", ""},
        {"Bob\\male", "Bob", "players/male/tris.md2", "players/male/grunt.pcx", "/players/male/grunt_i.pcx",
         "players/male/weapon.md2"},
        {"Bob", "Bob", "players/male/tris.md2", "players/male/grunt.pcx", "/players/male/grunt_i.pcx",
         "players/male/weapon.md2"},
        {"Bob\\ma le/grunt", "Bob", "players/male/tris.md2", "players/male/grunt.pcx", "/players/male/grunt_i.pcx",
         "players/male/weapon.md2"},
        {"Bob\\../../x/grunt", "Bob", "players/male/tris.md2", "players/male/grunt.pcx", "/players/male/grunt_i.pcx",
         "players/male/weapon.md2"},
        {"Bob\\male/../../../x", "Bob", "players/male/tris.md2", "players/male/grunt.pcx",
         "/players/male/grunt_i.pcx", "players/male/weapon.md2"},
        {"Bob\\.hidden/grunt", "Bob", "players/male/tris.md2", "players/male/grunt.pcx", "/players/male/grunt_i.pcx",
         "players/male/weapon.md2"},
        // A '\\' past 63 characters: bad, the name is cut.
        {std::string(70, 'n') + "\\cyborg/oni911", std::string(63, 'n'), "players/male/tris.md2",
         "players/male/grunt.pcx", "/players/male/grunt_i.pcx", "players/male/weapon.md2"},
        // Paths that would not fit count as missing, never as a cut name.
        {"Bob\\male/" + long_skin, "Bob", "", "", "", ""},
    };
    for (const row& r : rows) {
        client_info ci;
        // Filled with a non-zero pattern so that a handle the loader forgets to set is not null by
        // chance and fails the checks for nullptr.
        memset(&ci, 0xab, sizeof ci);
        CL_LoadClientinfo(&ci, r.text.c_str());
        EXPECT_EQ(std::string(ci.name), r.name) << r.text;
        // cinfo keeps the text as it was sent, cut to 63 characters, even where the model or skin
        // in it was replaced by a default.
        EXPECT_EQ(std::string(ci.cinfo), r.text.substr(0, 63)) << r.text;
        // An empty model name in the table stands for the case where one missing file makes all
        // handles null, so there is nothing further to compare.
        if (!r.model[0]) {
            EXPECT_EQ(ci.model, nullptr) << r.text;
            EXPECT_EQ(ci.skin, nullptr) << r.text;
            EXPECT_EQ(ci.icon, nullptr) << r.text;
            EXPECT_EQ(ci.weaponmodel[0], nullptr) << r.text;
            continue;
        }
        EXPECT_EQ(ci.model, re.RegisterModel(r.model)) << r.text;
        EXPECT_EQ(ci.skin, re.RegisterSkin(r.skin)) << r.text;
        EXPECT_EQ(ci.icon, re.FindPic(r.icon)) << r.text;
        EXPECT_STREQ(ci.iconname, r.icon) << r.text;
        EXPECT_EQ(ci.weaponmodel[0], re.RegisterModel(r.weapon)) << r.text;
        EXPECT_NE(ci.model, nullptr) << r.text;
        // One weapon model is loaded, into slot 0; the others have to be cleared explicitly, since
        // the pattern from above is still in them otherwise.
        for (int i = 1; i < MAX_CLIENTWEAPONMODELS; i++) EXPECT_EQ(ci.weaponmodel[i], nullptr) << r.text;
    }
    // cl_noskins: everyone looks like the default player.
    Cvar_Set("cl_noskins", "1");
    client_info ci;
    // The same text loaded the cyborg in the first row of the table, so the male model and grunt
    // skin here are due to cl_noskins alone.
    CL_LoadClientinfo(&ci, "Bob\\cyborg/oni911");
    EXPECT_EQ(ci.model, re.RegisterModel("players/male/tris.md2"));
    EXPECT_EQ(ci.skin, re.RegisterSkin("players/male/grunt.pcx"));
}

TEST_F(player_fixture, PlayerSkinConfigstringsReloadOnlyWhenChanged) {
    // Player configstrings load their models only on a prepared level; without this the first
    // check would find an empty name.
    cl.refresh_prepped = 1;
    message m;
    m.configstring(CS_PLAYERSKINS + 3, "Bob\\cyborg/oni911");
    ASSERT_FALSE(parse(m).raised);
    EXPECT_STREQ(cl.clientinfo[3].name, "Bob");
    EXPECT_EQ(cl.clientinfo[3].model, re.RegisterModel("players/cyborg/tris.md2"));

    cl.clientinfo[3].name[0] = 0;  // the same text again: not loaded again
    message same;
    same.configstring(CS_PLAYERSKINS + 3, "Bob\\cyborg/oni911");
    parse(same);
    EXPECT_STREQ(cl.clientinfo[3].name, "");

    // After the step that left the name empty, a text that differs from the stored one has to
    // bring the loading back, with both the name and the model replaced.
    message changed;
    changed.configstring(CS_PLAYERSKINS + 3, "Rob\\male/grunt");
    parse(changed);
    EXPECT_STREQ(cl.clientinfo[3].name, "Rob");
    EXPECT_EQ(cl.clientinfo[3].model, re.RegisterModel("players/male/tris.md2"));
}

TEST_F(parse_fixture, RegisterSoundsStopsAtTheFirstEmptyName) {
    message m;
    m.configstring(CS_SOUNDS + 1, "a.wav").configstring(CS_SOUNDS + 2, "b.wav").configstring(CS_SOUNDS + 3, "*pain.wav");
    // Index 4 is left out on purpose, so the list has a gap before this name.
    m.configstring(CS_SOUNDS + 5, "late.wav");
    parse(m);
    // The level is not prepared here, so parsing only stored the names and this call does the
    // registering. It walks up from index 1 and stops at the empty slot 4, which is why "late.wav"
    // in slot 5 stays without a handle.
    CL_RegisterSounds();
    EXPECT_EQ(cl.sound_precache[1], snd.RegisterSound("a.wav"));
    EXPECT_EQ(cl.sound_precache[2], snd.RegisterSound("b.wav"));
    EXPECT_EQ(cl.sound_precache[3], snd.RegisterSound("*pain.wav"));
    EXPECT_EQ(cl.sound_precache[4], nullptr);
    EXPECT_EQ(cl.sound_precache[5], nullptr);
}

}  // namespace
