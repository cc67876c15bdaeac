// Input and user commands: how much of a command a button was held, the
// finished command (clamps, buttons, impulse, duration), keyboard turning at
// any frame rate, clc_move of protocol 34 read back and its checksum checked
// by the real server, protocol 35's moves (the extended form from minor
// 1904), the packet rate limit, the loading state's keep-alive, the user
// info, and an overflowed reliable message.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/core_fixture.h"
#include "tests/unit/cl_link_client.h"

using namespace cl_test;

namespace {

void run(const std::string& text) {
    Cbuf_AddText(text.c_str());
    Cbuf_AddText("\n");
    Cbuf_Execute();
}

// Lets go of every button and consumes what they held, so each case starts
// from rest (the buttons live for the whole run).
void release_all() {
    run("-moveup;-movedown;-left;-right;-forward;-back;-lookup;-lookdown;-strafe;-moveleft;-moveright;-speed;"
        "-attack;-use;-klook");
    CL_SendCmd();
}

// Finishes and sends the command accumulated since the last one, as a
// packet frame at input time `now` does; returns the finished command.
usercmd finish(unsigned now, int msec) {
    sys_frame_time = now;
    cls.realtime += msec;
    cls.frametime = msec * 0.001f;
    uint32_t sequence = cls.netchan.outgoing_sequence;
    CL_RefreshCmd(msec);
    CL_SendCmd();
    return cl.cmds[sequence & CMD_MASK];
}

// The next packet the client sent, from the server's loopback queue.
struct packet {
    std::vector<uint8_t> bytes;
    bool ok = false;
};
packet take_packet() {
    packet p;
    uint8_t data[NETCHAN_PACKET_ENHANCED];
    sizebuf msg;
    SZ_Init(&msg, data, sizeof data);
    netadr from{};
    if (NET_GetPacket(NS_SERVER, &from, &msg) && from.type == NA_LOOPBACK) {
        p.bytes.assign(data, data + msg.cursize);
        p.ok = true;
    }
    return p;
}
int count_packets() {
    int n = 0;
    while (take_packet().ok) n++;
    return n;
}

// A server side channel reading the client's packets; the read position is
// left after the header.
struct server_reader {
    netchan chan;
    uint8_t data[NETCHAN_PACKET_ENHANCED];
    sizebuf msg;
    explicit server_reader(int protocol) {
        netadr a{};
        a.type = NA_LOOPBACK;
        Netchan_Setup(NS_SERVER, &chan, a, protocol, cls.netchan.kport);
    }
    bool read(const packet& p) {
        SZ_Init(&msg, data, sizeof data);
        SZ_Write(&msg, p.bytes.data(), static_cast<int>(p.bytes.size()));
        return Netchan_Process(&chan, &msg) == 1;
    }
};

void expect_same_command(const usercmd& got, const usercmd& want, const char* where) {
    EXPECT_EQ(got.msec, want.msec) << where;
    EXPECT_EQ(got.buttons, want.buttons) << where;
    for (int i = 0; i < 3; i++) EXPECT_EQ(got.angles[i], want.angles[i]) << where;
    EXPECT_EQ(got.forwardmove, want.forwardmove) << where;
    EXPECT_EQ(got.sidemove, want.sidemove) << where;
    EXPECT_EQ(got.upmove, want.upmove) << where;
    EXPECT_EQ(got.impulse, want.impulse) << where;
    EXPECT_EQ(got.lightlevel, want.lightlevel) << where;
}

// An independent reader of the extended command form of protocol 35 (minor
// 1904), written from the protocol reference: the buttons byte follows the
// bits at once and flags which fields travel as one signed byte.
void read_extended(sizebuf* msg, const usercmd* from, usercmd* to) {
    *to = *from;
    unsigned bits = static_cast<unsigned>(MSG_ReadByte(msg));
    unsigned flags = 0;
    if (bits & CM_BUTTONS) {
        flags = static_cast<unsigned>(MSG_ReadByte(msg));
        to->buttons = static_cast<uint8_t>(flags & 0x83);
    }
    auto value = [&](unsigned flag, int scale) {
        if (flags & flag) return static_cast<int16_t>(static_cast<signed char>(MSG_ReadByte(msg)) * scale);
        return static_cast<int16_t>(MSG_ReadShort(msg));
    };
    if (bits & CM_ANGLE1) to->angles[0] = value(0x20, 64);
    if (bits & CM_ANGLE2) to->angles[1] = value(0x40, 256);
    if (bits & CM_ANGLE3) to->angles[2] = static_cast<int16_t>(MSG_ReadShort(msg));
    if (bits & CM_FORWARD) to->forwardmove = value(0x04, 5);
    if (bits & CM_SIDE) to->sidemove = value(0x08, 5);
    if (bits & CM_UP) to->upmove = value(0x10, 5);
    if (bits & CM_IMPULSE) to->impulse = static_cast<uint8_t>(MSG_ReadByte(msg));
    to->msec = static_cast<uint8_t>(MSG_ReadByte(msg));
    to->lightlevel = static_cast<uint8_t>(MSG_ReadByte(msg));
}

void start_active(int protocol = PROTOCOL_VERSION_DEFAULT, int minor = 0) {
    fresh_client(ca_active, protocol, minor);
    cl.frame.valid = 1;
    cl.frame.serverframe = 500;
    cls.realtime = 100000;
    run("cl_run 1;cl_forwardspeed 200;cl_sidespeed 200;cl_upspeed 200;cl_yawspeed 140;cl_async 1;cl_maxfps 90;"
        "cl_maxpackets 0;cl_nodelta 0;cl_instantpacket 1");
    release_all();
    count_packets();
}

}  // namespace

// ---------------------------------------------------------------------------
// Button timing

TEST(ClInputButtons, TheShareOfTheCommandEachButtonWasHeld) {
    struct row {
        const char* name;
        const char* cvars;
        std::vector<std::pair<unsigned, const char*>> events;  // input time, command
        unsigned finish;  // the command finished at this time; the one before at 1000
        int forward, side;
        uint8_t buttons;
        const char* printed;
    } rows[] = {
        {"held for 30 ms of a 60 ms command", "cl_run 0", {{1030, "+forward 17 1030"}}, 1060, 100, 0, 0, ""},
        {"the same, running", "cl_run 1", {{1030, "+forward 17 1030"}}, 1060, 200, 0, 0, ""},
        {"running with +speed held walks", "cl_run 1", {{1000, "+speed 18 1000"}, {1030, "+forward 17 1030"}}, 1060,
         100, 0, 0, ""},
        {"tapped within the command: its part counts", "cl_run 0",
         {{1010, "+forward 17 1010"}, {1040, "-forward 17 1040"}}, 1060, 100, 0, 0, ""},
        {"a release typed in the console adds nothing", "cl_run 0",
         {{1000, "+forward 17 1000"}, {1030, "-forward"}}, 1060, 0, 0, 0, ""},
        {"a release without a time adds 10 ms", "cl_run 0", {{1000, "+forward 17 1000"}, {1030, "-forward 17"}},
         1060, 33, 0, 0, ""},
        {"a press without a time counts from 100 ms before", "cl_run 0", {{1050, "+forward"}}, 1060, 200, 0, 0, ""},
        {"a key repeat changes nothing", "cl_run 0", {{1000, "+forward 17 1000"}, {1030, "+forward 17 1030"}}, 1060,
         200, 0, 0, ""},
        {"two keys: letting go of one keeps the button held", "cl_run 0",
         {{1000, "+forward 17 1000"}, {1010, "+forward 18 1010"}, {1030, "-forward 17 1030"}}, 1060, 200, 0, 0, ""},
        {"a third key is refused", "cl_run 0",
         {{1000, "+forward 17 1000"}, {1000, "+forward 18 1000"}, {1000, "+forward 19 1000"}}, 1060, 200, 0, 0,
         "Three keys down for a button!\n"},
        {"backwards and sideways", "cl_run 0", {{1000, "+back 17 1000"}, {1030, "+moveleft 18 1030"}}, 1060, -200,
         -100, 0, ""},
        {"strafing turns the turn keys into side moves", "cl_run 0",
         {{1000, "+strafe 20 1000"}, {1000, "+right 21 1000"}}, 1060, 0, 200, 0, ""},
        {"moves are clamped to 300", "cl_run 1;cl_forwardspeed 1000;cl_sidespeed 1000",
         {{1000, "+forward 17 1000"}, {1000, "+moveleft 18 1000"}}, 1060, 300, -300, 0, ""},
        {"attack tapped within the command", "cl_run 0", {{1010, "+attack 200 1010"}, {1020, "-attack 200 1020"}},
         1060, 0, 0, 0x01, ""},
        {"use held", "cl_run 0", {{1010, "+use 201 1010"}}, 1060, 0, 0, 0x02, ""},
        {"a command 0 ms after the last counts as 1 ms", "cl_run 0",
         {{1000, "+forward 17 999"}, {1000, "-forward 17 1000"}}, 1000, 200, 0, 0, ""},
        {"a stall of 5 s counts as 200 ms", "cl_run 0", {{1000, "+forward 17 1000"}, {1100, "-forward 17 1100"}},
         6000, 100, 0, 0, ""},
    };
    for (const auto& r : rows) {
        start_active();
        run("cl_run 1;cl_forwardspeed 200;cl_sidespeed 200");
        run(r.cvars);
        finish(1000, 16);
        print_capture out;
        for (const auto& [time, text] : r.events) {
            sys_frame_time = time;
            run(text);
        }
        usercmd c = finish(r.finish, static_cast<int>(r.finish - 1000));
        EXPECT_EQ(c.forwardmove, r.forward) << r.name;
        EXPECT_EQ(c.sidemove, r.side) << r.name;
        EXPECT_EQ(c.buttons, r.buttons) << r.name;
        EXPECT_EQ(out.text(), r.printed) << r.name;
    }
}

TEST(ClInputButtons, TheFinishedCommand) {
    start_active();
    run("cl_run 0;r_lightlevel 77.9");

    // Duration: accumulated over the frames; past 250 ms it is sent as 100.
    struct row {
        std::vector<int> frames;
        int msec;
    } rows[] = {{{16, 16, 18}, 50}, {{250}, 250}, {{200, 51}, 100}, {{200, 100}, 100}, {{100, 100, 100, 100}, 100}};
    unsigned now = 2000;
    for (const auto& r : rows) {
        for (size_t i = 0; i + 1 < r.frames.size(); i++) CL_RefreshCmd(r.frames[i]);
        now += 10;
        usercmd c = finish(now, r.frames.back());
        EXPECT_EQ(c.msec, r.msec) << r.frames.size() << " frames";
        EXPECT_EQ(c.lightlevel, 77);
    }

    // The impulse goes with one command only.
    run("impulse 7");
    EXPECT_EQ(finish(now += 10, 10).impulse, 7);
    EXPECT_EQ(finish(now += 10, 10).impulse, 0);

    // The view angles travel as 16-bit fractions of a turn; the yaw stays
    // within one turn however far the player turned.
    cl.viewangles[1] = 90 + 360 * 1000;
    cl.viewangles[0] = 45;
    usercmd c = finish(now += 10, 10);
    EXPECT_EQ(c.angles[1], 16384);
    EXPECT_FLOAT_EQ(cl.viewangles[1], 90);
    EXPECT_EQ(c.angles[0], static_cast<int16_t>(MSG_Angle16Bits(45)));

    // The pitch is held within 89 degrees of level, counting the server's
    // delta; centerview levels it.
    cl.frame.playerstate.pmove.delta_angles[0] = static_cast<int16_t>(MSG_Angle16Bits(10));
    cl.viewangles[0] = 85;
    finish(now += 10, 10);
    EXPECT_NEAR(cl.viewangles[0], 79, 0.01);
    run("centerview");
    EXPECT_NEAR(cl.viewangles[0], -10, 0.01);

    // +attack asks for a packet at once when cl_instantpacket is on.
    run("cl_instantpacket 1");
    run("+attack 200 5000");
    EXPECT_EQ(cl.sendPacketNow, 1);
    finish(now += 10, 10);
    EXPECT_EQ(cl.sendPacketNow, 0);
    run("-attack 200 5000");
    run("cl_instantpacket 0");
    run("+use 201 5000");
    EXPECT_EQ(cl.sendPacketNow, 0);
}

TEST(ClInputButtons, KeyboardTurningKeepsItsSpeedAtAnyFrameRate) {
    // +right held for one second turns cl_yawspeed degrees, whether every
    // executed frame sends a packet or many render frames come between.
    struct row {
        const char* name;
        int frame_msec, frames_per_packet;
    } rows[] = {{"one packet each 11 ms frame", 11, 1}, {"render frames of 1 ms, a packet every 11", 1, 11}};
    for (const auto& r : rows) {
        start_active();
        run("cl_yawspeed 140");
        cl.viewangles[1] = 0;
        unsigned now = 10000;
        finish(now, 10);
        run("+right 30 10000");
        int frames = 1000 / r.frame_msec;
        for (int f = 1; f <= frames; f++) {
            now += static_cast<unsigned>(r.frame_msec);
            sys_frame_time = now;
            cls.frametime = r.frame_msec * 0.001f;
            cls.realtime += r.frame_msec;
            CL_RefreshCmd(r.frame_msec);
            if (f % r.frames_per_packet == 0) CL_SendCmd();
        }
        float turned = std::fmod(360.0f - cl.viewangles[1], 360.0f);
        EXPECT_NEAR(turned, 140.0f * frames * r.frame_msec / 1000.0f, 140 * 0.02) << r.name;
    }
}

// ---------------------------------------------------------------------------
// The move on the wire

TEST(ClInputWire, TheServerReadsTheMovesAndChecksTheirChecksum) {
    server_link link("arena");
    ASSERT_TRUE(link.ready());
    start_link_client(link);
    run("cl_run 1;cl_forwardspeed 200;cl_nodelta 0;cl_maxpackets 0");
    link_snapshot(link);
    ASSERT_EQ(cls.state, ca_active);
    release_all();  // the first packet: runs one (empty) move
    link.deliver();

    int moves = link.moves(), msec = link.move_msec();
    run("+forward 30 0");
    unsigned now = 20000;
    for (int f = 0; f < 5; f++) {
        uint32_t sequence = cls.netchan.outgoing_sequence;
        finish(now += 20, 20);
        packet p = take_packet();
        ASSERT_TRUE(p.ok);

        // The three newest commands, oldest first, against the current frame.
        server_reader reader(PROTOCOL_VERSION_DEFAULT);
        reader.chan.incoming_sequence = sequence - 1;
        ASSERT_TRUE(reader.read(p));
        sizebuf* m = &reader.msg;
        EXPECT_EQ(MSG_ReadByte(m), 2);  // clc_move
        int checksum_at = m->readcount;
        int checksum = MSG_ReadByte(m);
        EXPECT_EQ(MSG_ReadLong(m), cl.frame.serverframe);
        usercmd zero{}, a, b, c;
        MSG_ReadDeltaUsercmd(m, &zero, &a);
        MSG_ReadDeltaUsercmd(m, &a, &b);
        MSG_ReadDeltaUsercmd(m, &b, &c);
        EXPECT_EQ(m->readcount, m->cursize);
        expect_same_command(a, cl.cmds[(sequence - 2) & CMD_MASK], "oldest");
        expect_same_command(b, cl.cmds[(sequence - 1) & CMD_MASK], "older");
        expect_same_command(c, cl.cmds[sequence & CMD_MASK], "newest");
        EXPECT_EQ(c.forwardmove, 300);
        EXPECT_EQ(checksum, MSG_CommandChecksum(m->data + checksum_at + 1, m->readcount - checksum_at - 1,
                                                static_cast<int32_t>(sequence)));

        // The server runs it; with one byte altered on the way it refuses it.
        if (f == 3) {
            p.bytes[15] ^= 0x40;  // the last frame's top byte: the parse is the same, the sum is not
            NET_SendPacket(NS_CLIENT, static_cast<int>(p.bytes.size()), p.bytes.data(), cls.netchan.remote_address);
            EXPECT_EQ(link.deliver(), 0) << "an altered move ran";
        } else {
            NET_SendPacket(NS_CLIENT, static_cast<int>(p.bytes.size()), p.bytes.data(), cls.netchan.remote_address);
            EXPECT_EQ(link.deliver(), 1);
            EXPECT_EQ(link.client_lastframe(), cl.frame.serverframe);
        }
    }
    EXPECT_EQ(link.moves() - moves, 4);
    EXPECT_EQ(link.move_msec() - msec, 4 * 20);
    EXPECT_GT(link.player_pmove().origin[0], 0);  // walked

    // A full frame is asked for with cl_nodelta, an incomplete frame, or a
    // demo recording that waits for one.
    struct row {
        const char* name;
        void (*set)();
        void (*reset)();
    } rows[] = {
        {"cl_nodelta", [] { run("cl_nodelta 1"); }, [] { run("cl_nodelta 0"); }},
        {"an invalid frame", [] { cl.frame.valid = 0; }, [] { cl.frame.valid = 1; }},
        {"a demo waiting for a full frame", [] { cls.demowaiting = 1; }, [] { cls.demowaiting = 0; }},
    };
    for (const auto& r : rows) {
        r.set();
        finish(now += 20, 20);
        link.deliver();
        EXPECT_EQ(link.client_lastframe(), -1) << r.name;
        r.reset();
        finish(now += 20, 20);
        link.deliver();
        EXPECT_EQ(link.client_lastframe(), cl.frame.serverframe) << r.name;
    }
}

TEST(ClInputWire, ProtocolThirtyFiveMovesHaveNoChecksum) {
    size_t sizes[2] = {};
    for (int minor : {1903, 1904}) {
        start_active(PROTOCOL_VERSION_ENHANCED, minor);
        run("cl_run 1");
        cl.viewangles[1] = 90;
        unsigned now = 30000;
        finish(now, 10);
        finish(now += 10, 10);
        run("+forward 30 0;+attack 200 0");
        uint32_t sequence = cls.netchan.outgoing_sequence;
        finish(now += 20, 20);
        packet p = take_packet();
        for (packet q = take_packet(); q.ok; q = take_packet()) p = q;  // the newest
        ASSERT_TRUE(p.ok);
        server_reader reader(PROTOCOL_VERSION_ENHANCED);
        reader.chan.incoming_sequence = sequence - 1;
        ASSERT_TRUE(reader.read(p)) << minor;
        sizebuf* m = &reader.msg;
        EXPECT_EQ(MSG_ReadByte(m), 2);
        EXPECT_EQ(MSG_ReadLong(m), 500) << minor;  // no checksum byte before it
        usercmd zero{}, a, b, c;
        if (minor >= 1904) {
            read_extended(m, &zero, &a);
            read_extended(m, &a, &b);
            read_extended(m, &b, &c);
        } else {
            MSG_ReadDeltaUsercmd(m, &zero, &a);
            MSG_ReadDeltaUsercmd(m, &a, &b);
            MSG_ReadDeltaUsercmd(m, &b, &c);
        }
        EXPECT_EQ(m->readcount, m->cursize) << minor;
        expect_same_command(a, cl.cmds[(sequence - 2) & CMD_MASK], "oldest");
        expect_same_command(b, cl.cmds[(sequence - 1) & CMD_MASK], "older");
        expect_same_command(c, cl.cmds[sequence & CMD_MASK], "newest");
        EXPECT_EQ(c.forwardmove, 300) << minor;
        EXPECT_EQ(c.angles[1], 16384) << minor;
        EXPECT_EQ(c.buttons, 0x01) << minor;
        sizes[minor - 1903] = p.bytes.size();
        run("-forward 30 0;-attack 200 0");
    }
    // The newest command's forward move of 300 travels as the byte 60.
    EXPECT_EQ(sizes[1], sizes[0] - 1);
}

// ---------------------------------------------------------------------------
// When packets go

TEST(ClInputSend, ThePacketRateLimitSkipsSequenceNumbers) {
    start_active();
    run("cl_async 0;cl_maxfps 90;cl_maxpackets 20");
    unsigned now = 40000;
    finish(now, 11);
    EXPECT_EQ(Cvar_IntValue("cl_maxpackets"), 30);  // at least a third of the frame rate
    count_packets();

    // 30 frames 11 ms apart: a packet at most every 33 ms, and the sequence
    // moves on for every command, sent or not.
    uint32_t first = cls.netchan.outgoing_sequence;
    int sent = 0;
    int32_t last_sent = 0;
    for (int f = 0; f < 30; f++) {
        finish(now += 11, 11);
        if (count_packets()) {
            if (sent) {
                EXPECT_GE(cls.realtime - last_sent, 33) << f;
            }
            last_sent = cls.realtime;
            sent++;
        }
    }
    EXPECT_EQ(cls.netchan.outgoing_sequence - first, 30u);
    EXPECT_GE(sent, 9);
    EXPECT_LE(sent, 11);

    // Reliable data does not wait.
    finish(now += 11, 11);
    count_packets();
    MSG_WriteByte(&cls.netchan.message, 4);
    MSG_WriteString(&cls.netchan.message, "say now");
    finish(now += 11, 11);
    EXPECT_EQ(count_packets(), 1);

    // Above the frame rate it is lowered to it; a limit that ends at 0 sends
    // every packet.
    run("cl_maxpackets 500");
    finish(now += 11, 11);
    EXPECT_EQ(Cvar_IntValue("cl_maxpackets"), 90);
    run("cl_maxfps 2;cl_maxpackets -5");
    count_packets();
    finish(now += 11, 11);
    finish(now += 11, 11);
    EXPECT_EQ(Cvar_IntValue("cl_maxpackets"), 0);
    EXPECT_EQ(count_packets(), 2);

    // With cl_async the packet frames are paced already: no limit here.
    run("cl_async 1;cl_maxfps 90;cl_maxpackets 20");
    int unlimited = 0;
    for (int f = 0; f < 5; f++) {
        finish(now += 11, 11);
        unlimited += count_packets();
    }
    EXPECT_EQ(unlimited, 5);
}

TEST(ClInputSend, WhileLoadingOnlyTheChannelIsKeptAlive) {
    fresh_client(ca_connected);
    cls.realtime = 5000;
    cls.netchan.last_sent = 5000;
    struct row {
        const char* name;
        int32_t realtime;
        void (*set)();
        int packets;
    } rows[] = {
        {"50 ms after the last packet", 5050, [] {}, 0},
        {"101 ms after it", 5101, [] {}, 1},
        {"reliable data waiting", 5110, [] { MSG_WriteString(&cls.netchan.message, "x"); }, 1},
        {"the last packet in carried reliable data", 5120, [] { cls.netchan.got_reliable = 1; }, 1},
    };
    for (const auto& r : rows) {
        cls.netchan.got_reliable = 0;
        cls.realtime = r.realtime;
        curtime = static_cast<unsigned>(r.realtime);
        r.set();
        CL_SendCmd();
        int n = 0;
        for (packet p = take_packet(); p.ok; p = take_packet()) {
            n++;
            server_reader reader(PROTOCOL_VERSION_DEFAULT);
            ASSERT_TRUE(reader.read(p));
            // No move while loading.
            for (int b = reader.msg.readcount; b < reader.msg.cursize; b++) EXPECT_NE(reader.msg.data[b], 2);
        }
        EXPECT_EQ(n, r.packets) << r.name;
    }
    // Demo playback sends nothing.
    cls.demoplayback = 1;
    cls.realtime += 1000;
    CL_SendCmd();
    EXPECT_EQ(count_packets(), 0);
}

TEST(ClInputSend, AChangedUserInfoGoesWithTheNextMove) {
    start_active();
    Cvar_Set("name", "mover");
    ASSERT_TRUE(userinfo_modified);
    finish(50000, 10);
    EXPECT_FALSE(userinfo_modified);
    packet p = take_packet();
    ASSERT_TRUE(p.ok);
    server_reader reader(PROTOCOL_VERSION_DEFAULT);
    ASSERT_TRUE(reader.read(p));
    EXPECT_EQ(MSG_ReadByte(&reader.msg), 3);  // clc_userinfo, in the reliable part before the move
    std::string info = MSG_ReadString(&reader.msg);
    EXPECT_EQ(info, Cvar_Userinfo());
    EXPECT_NE(info.find("\\name\\mover"), std::string::npos);
    EXPECT_EQ(MSG_ReadByte(&reader.msg), 2);
}

TEST(ClInputSend, AnOverflowedReliableMessageEndsTheConnection) {
    start_active();
    cls.netchan.message.overflowed = 1;  // more client commands than it holds
    try {
        finish(60000, 10);
        ADD_FAILURE() << "no error";
    } catch (const com_abort&) {
        EXPECT_EQ(std::string(Com_ErrorMessage()), "loopback:Outgoing message overflow");
    }
}
