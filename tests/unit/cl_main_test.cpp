// The client's frame: which passes of the main loop execute a frame, which
// of those send packets, and the timeout, on the whole program started
// in-process with a hand-driven clock.
#include "tests/unit/cl_fixture.h"

using namespace cl_test;

namespace {

int packet_frames;
void count_packet() { packet_frames++; }

// Runs `calls` passes of `msec` each. A packet frame runs the command
// buffer and an executed frame advances the client time, so one queued
// counting line per pass tells the two apart.
struct pacing_result {
    int executed = 0;
    int packets = 0;
};
pacing_result pace(int calls, int msec) {
    pacing_result r;
    packet_frames = 0;
    for (int i = 0; i < calls; i++) {
        if (Cbuf_PendingLength() == 0) Cbuf_AddText("count_packet\n");
        int32_t before = cl.time;
        frame(msec);
        if (cl.time != before) r.executed++;
    }
    r.packets = packet_frames;
    return r;
}

}  // namespace

TEST(ClFrame, PacingTable) {
    program p;
    Cmd_AddCommand("count_packet", count_packet);
    const struct {
        const char* name;
        const char* async;
        const char* maxfps;
        const char* r_maxfps;
        const char* timedemo;
        int state;
        int executed, packets;  // over 1000 passes of 1 ms
    } rows[] = {
        // Packets every 1000 / 90 = 11 ms, render-only frames in between.
        {"async, disconnected", "1", "90", "1000", "0", ca_disconnected, 1000, 90},
        {"async, in the game", "1", "90", "1000", "0", ca_active, 1000, 90},
        // Every executed frame is a packet frame, 11 ms apart.
        {"sync, disconnected", "0", "90", "1000", "0", ca_disconnected, 90, 90},
        {"sync, in the game", "0", "90", "1000", "0", ca_active, 90, 90},
        // Loading: packets (and, without async, frames) 100 ms apart.
        {"async, loading", "1", "90", "1000", "0", ca_connected, 1000, 10},
        {"sync, loading", "0", "90", "1000", "0", ca_connected, 10, 10},
        // Rendering follows r_maxfps (4 ms), packets cl_maxfps (8 ms).
        {"async, r_maxfps 250", "1", "125", "250", "0", ca_active, 250, 125},
        // cl_maxfps 2 is stored as 5: 200 ms a frame.
        {"sync, cl_maxfps 2", "0", "2", "1000", "0", ca_disconnected, 5, 5},
        // A timed demo runs a packet frame on every pass.
        {"timedemo", "0", "90", "1000", "1", ca_disconnected, 1000, 1000},
    };
    for (const auto& row : rows) {
        Cvar_Set("cl_async", row.async);
        Cvar_Set("cl_maxfps", row.maxfps);
        Cvar_Set("r_maxfps", row.r_maxfps);
        if (!strcmp(row.maxfps, "2")) {
            EXPECT_STREQ(Cvar_String("cl_maxfps"), "5");
        }
        if (row.state >= ca_connected)
            pretend_connected(row.state, loopback_address());
        else
            cls.state = row.state;
        userinfo_modified = false;  // a user-info change would turn every frame into a packet frame
        // Start from a packet frame, so the accumulators begin at zero
        // (timedemo is cheat protected in a game: forced here).
        Cvar_ForceSet("timedemo", "1");
        frame(1);
        Cvar_ForceSet("timedemo", row.timedemo);
        pacing_result r = pace(1000, 1);
        EXPECT_EQ(r.executed, row.executed) << row.name;
        EXPECT_EQ(r.packets, row.packets) << row.name;
        cls.state = ca_disconnected;
    }
}

TEST(ClFrame, FrametimeIsAtMostAFifthOfASecond) {
    program p;
    Cvar_Set("cl_async", "0");
    Cvar_Set("cl_maxfps", "2");
    EXPECT_STREQ(Cvar_String("cl_maxfps"), "5");
    frame(199);
    frame(1);  // 200 ms: due
    EXPECT_FLOAT_EQ(cls.frametime, 0.2f);
    frame(150);
    frame(150);  // 300 ms since the last frame
    EXPECT_FLOAT_EQ(cls.frametime, 0.2f);
    frame(250);
    EXPECT_FLOAT_EQ(cls.frametime, 0.2f);
}

// +attack (with cl_instantpacket) asks for a packet now: the next executed
// render frame becomes one, but no frame runs earlier for it.
TEST(ClFrame, SendPacketNowTurnsTheNextRenderFrameIntoAPacketFrame) {
    program p;
    Cmd_AddCommand("count_packet", count_packet);
    Cvar_Set("cl_async", "1");
    Cvar_Set("cl_maxfps", "10");  // packets every 100 ms
    Cvar_Set("r_maxfps", "50");   // frames every 20 ms
    pretend_connected(ca_active, loopback_address());
    userinfo_modified = false;  // the start-up's "+set" of user-info variables raised it
    pace(1, 100);  // a packet frame: both accumulators at zero
    pacing_result r = pace(5, 1);
    EXPECT_EQ(r.executed, 0);
    cl.sendPacketNow = 1;
    r = pace(14, 1);
    EXPECT_EQ(r.executed, 0) << "no frame before the render frame is due";
    r = pace(1, 1);  // 20 ms
    EXPECT_EQ(r.executed, 1);
    EXPECT_EQ(r.packets, 1) << "the render frame became a packet frame";
    EXPECT_EQ(cl.sendPacketNow, 0);
    r = pace(20, 1);
    EXPECT_EQ(r.executed, 1);
    EXPECT_EQ(r.packets, 0) << "only one";

    // Below ca_connected nothing is sent: the user-info flag is dropped and
    // the frame stays a render frame.
    cls.state = ca_disconnected;
    pace(1, 100);
    userinfo_modified = true;
    r = pace(20, 1);
    EXPECT_EQ(r.executed, 1);
    EXPECT_EQ(r.packets, 0);
    EXPECT_FALSE(userinfo_modified);
}

// A silent server is dropped after cl_timeout seconds and six executed
// frames in a row past it; a single long stall of the program does not
// count.
TEST(ClFrame, TimeoutNeedsSixFramesAndIgnoresALongStall) {
    program p;
    Cvar_Set("cl_timeout", "1");
    Cvar_Set("cl_async", "0");
    pretend_connected(ca_connected, loopback_address());
    print_capture out;
    for (int i = 0; i < 5; i++) frame(1100);
    EXPECT_EQ(cls.state, ca_connected);
    frame(6000);  // a level load
    EXPECT_EQ(cl.timeoutcount, 0);
    for (int i = 0; i < 5; i++) frame(1100);
    EXPECT_EQ(cls.state, ca_connected);
    EXPECT_EQ(out.text().find("timed out"), std::string::npos);
    frame(1100);
    EXPECT_EQ(cls.state, ca_disconnected);
    EXPECT_NE(out.text().find("\nServer connection timed out.\n"), std::string::npos) << out.text();
}
