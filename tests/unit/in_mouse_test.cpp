// The keyboard and mouse layer: SDL scan codes and buttons to engine keys,
// mouse motion into the view and the command (filter, acceleration,
// sensitivity, field-of-view scaling, strafe and mouse-look rules), the
// capture decision, the restart and clamp rules of the variables, and the
// button bits as key events.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "platform/sdl/input_sdl.h"
#include "tests/support/core_fixture.h"
#include "tests/unit/cl_test_util.h"

using namespace cl_test;

namespace {

// SDL's scan codes are the USB keyboard usage numbers; written out here so
// the table is checked against the standard rather than against SDL's
// header it was written from.
enum : int {
    SDL_SCANCODE_A = 4, SDL_SCANCODE_Z = 29, SDL_SCANCODE_1 = 30, SDL_SCANCODE_9 = 38, SDL_SCANCODE_0 = 39,
    SDL_SCANCODE_RETURN = 40, SDL_SCANCODE_ESCAPE = 41, SDL_SCANCODE_BACKSPACE = 42, SDL_SCANCODE_TAB = 43,
    SDL_SCANCODE_SPACE = 44, SDL_SCANCODE_BACKSLASH = 49, SDL_SCANCODE_SEMICOLON = 51,
    SDL_SCANCODE_APOSTROPHE = 52, SDL_SCANCODE_GRAVE = 53, SDL_SCANCODE_SLASH = 56, SDL_SCANCODE_CAPSLOCK = 57,
    SDL_SCANCODE_F1 = 58, SDL_SCANCODE_F10 = 67, SDL_SCANCODE_F12 = 69, SDL_SCANCODE_PRINTSCREEN = 70,
    SDL_SCANCODE_SCROLLLOCK = 71, SDL_SCANCODE_PAUSE = 72, SDL_SCANCODE_INSERT = 73, SDL_SCANCODE_HOME = 74,
    SDL_SCANCODE_DELETE = 76, SDL_SCANCODE_PAGEDOWN = 78, SDL_SCANCODE_UP = 82, SDL_SCANCODE_NUMLOCKCLEAR = 83,
    SDL_SCANCODE_KP_DIVIDE = 84, SDL_SCANCODE_KP_MULTIPLY = 85, SDL_SCANCODE_KP_MINUS = 86,
    SDL_SCANCODE_KP_PLUS = 87, SDL_SCANCODE_KP_ENTER = 88, SDL_SCANCODE_KP_3 = 91, SDL_SCANCODE_KP_5 = 93,
    SDL_SCANCODE_KP_7 = 95, SDL_SCANCODE_KP_8 = 96, SDL_SCANCODE_KP_0 = 98, SDL_SCANCODE_KP_PERIOD = 99,
    SDL_SCANCODE_NONUSBACKSLASH = 100, SDL_SCANCODE_LCTRL = 224, SDL_SCANCODE_LSHIFT = 225,
    // One past the last valid scan code, so the key table below can use it as the first number
    // that is out of range.
    SDL_SCANCODE_LGUI = 227, SDL_SCANCODE_RSHIFT = 229, SDL_SCANCODE_RALT = 230, SDL_NUM_SCANCODES = 512,
};
// SDL counts the middle button before the right one, while the engine's bits run left, right,
// middle. The mapping therefore swaps the two: 2 gives bit 2 and 3 gives bit 1.
enum : int { SDL_BUTTON_LEFT = 1, SDL_BUTTON_MIDDLE = 2, SDL_BUTTON_RIGHT = 3, SDL_BUTTON_X1 = 4, SDL_BUTTON_X2 = 5 };

// Several keys may share one engine key: both SHIFT keys give K_SHIFT, and Pause and Num Lock both
// give K_PAUSE. A key the engine has no use for gives 0, and so does a number outside the table
// (-1, 512, 100000), so a caller can treat 0 as "no key".
TEST(InputKeyMap, ScancodesGiveTheEngineKeys) {
    const struct {
        int scancode;
        int key;
    } cases[] = {
        {SDL_SCANCODE_A, 'a'},           {SDL_SCANCODE_Z, 'z'},
        {SDL_SCANCODE_1, '1'},           {SDL_SCANCODE_9, '9'},
        {SDL_SCANCODE_0, '0'},           {SDL_SCANCODE_ESCAPE, K_ESCAPE},
        {SDL_SCANCODE_RETURN, K_ENTER},  {SDL_SCANCODE_TAB, K_TAB},
        {SDL_SCANCODE_BACKSPACE, K_BACKSPACE},
        {SDL_SCANCODE_SPACE, K_SPACE},   {SDL_SCANCODE_GRAVE, '`'},
        {SDL_SCANCODE_SEMICOLON, ';'},   {SDL_SCANCODE_APOSTROPHE, '\''},
        {SDL_SCANCODE_BACKSLASH, '\\'},  {SDL_SCANCODE_SLASH, '/'},
        {SDL_SCANCODE_LSHIFT, K_SHIFT},  {SDL_SCANCODE_RSHIFT, K_SHIFT},
        {SDL_SCANCODE_LCTRL, K_CTRL},    {SDL_SCANCODE_RALT, K_ALT},
        {SDL_SCANCODE_CAPSLOCK, K_CAPSLOCK},
        {SDL_SCANCODE_F1, K_F1},         {SDL_SCANCODE_F10, K_F1 + 9},
        {SDL_SCANCODE_F12, K_F12},
        {SDL_SCANCODE_UP, K_UPARROW},    {SDL_SCANCODE_KP_8, K_KP_UPARROW},
        {SDL_SCANCODE_HOME, K_HOME},     {SDL_SCANCODE_KP_7, K_KP_HOME},
        {SDL_SCANCODE_PAGEDOWN, K_PGDN}, {SDL_SCANCODE_KP_3, K_KP_PGDN},
        {SDL_SCANCODE_INSERT, K_INS},    {SDL_SCANCODE_KP_0, K_KP_INS},
        {SDL_SCANCODE_DELETE, K_DEL},    {SDL_SCANCODE_KP_PERIOD, K_KP_DEL},
        {SDL_SCANCODE_KP_5, K_KP_5},     {SDL_SCANCODE_KP_ENTER, K_KP_ENTER},
        {SDL_SCANCODE_KP_DIVIDE, K_KP_SLASH}, {SDL_SCANCODE_KP_MINUS, K_KP_MINUS},
        {SDL_SCANCODE_KP_PLUS, K_KP_PLUS}, {SDL_SCANCODE_KP_MULTIPLY, '*'},
        {SDL_SCANCODE_PAUSE, K_PAUSE},   {SDL_SCANCODE_NUMLOCKCLEAR, K_PAUSE},
        {SDL_SCANCODE_LGUI, 0},          {SDL_SCANCODE_PRINTSCREEN, 0},
        {SDL_SCANCODE_SCROLLLOCK, 0},    {SDL_SCANCODE_NONUSBACKSLASH, 0},
        {-1, 0},                         {SDL_NUM_SCANCODES, 0},
        {100000, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(IN_MapScancode(c.scancode), c.key) << "scancode " << c.scancode;
}

// Buttons 1 to 8 fill bits 0 to 7. Anything outside that range gives -1, which a caller has to
// test before it shifts by the result.
TEST(InputKeyMap, MouseButtonsGiveTheirBits) {
    const struct {
        int button;
        int bit;
    } cases[] = {
        {SDL_BUTTON_LEFT, 0}, {SDL_BUTTON_RIGHT, 1}, {SDL_BUTTON_MIDDLE, 2}, {SDL_BUTTON_X1, 3},
        {SDL_BUTTON_X2, 4},   {6, 5},                {8, 7},                 {0, -1},
        {9, -1},
    };
    for (const auto& c : cases) EXPECT_EQ(IN_MouseButtonBit(c.button), c.bit) << "button " << c.button;
}

// Runs script text (several commands) at once.
void run(const std::string& text) {
    // Adding text only queues it; the settings take effect in the execute call that follows, so a
    // test can rely on them once run() returns.
    Cbuf_AddText(text.c_str());
    Cbuf_Execute();
}

// ---- a recording mouse device ----
int captures, releases;
// Written on capture only, so after a release it still tells how the last capture was asked for.
bool captured_raw;
int motion_x, motion_y;
bool fake_capture(bool on, bool raw) {
    if (on) {
        captures++;
        captured_raw = raw;
    } else {
        releases++;
    }
    // Reports success, which lets the input code count the mouse as captured.
    return true;
}
// Reading does not use the motion up: each read gives the same numbers until a test changes them.
void fake_motion(int* dx, int* dy) {
    *dx = motion_x;
    *dy = motion_y;
}

// Null stands for a clipboard without text, for which the fake below returns false and leaves the
// buffer alone.
const char* clipboard_holds = nullptr;
bool fake_clipboard(char* buffer, int size) {
    if (!clipboard_holds) return false;
    snprintf(buffer, size, "%s", clipboard_holds);
    return true;
}

// Starts each test with the mouse captured in a running game. The device functions go in before
// IN_Init and the game state is set before IN_Frame, because that frame decides on the capture
// from it.
struct MouseTest : testing::Test {
    void SetUp() override {
        fresh_client(ca_active);
        captures = releases = 0;
        motion_x = motion_y = 0;
        in_dev.capture = fake_capture;
        in_dev.read_motion = fake_motion;
        in_dev.clipboard = fake_clipboard;
        clipboard_holds = nullptr;
        IN_Init();
        cl.refresh_prepped = 1;
        cls.key_dest = DEST_GAME;
        IN_Frame();  // captured
        // A fatal failure here keeps the test body from running, so no test goes on with a free
        // mouse.
        ASSERT_TRUE(IN_MouseCaptured());
        // With every factor at 1, one count of motion becomes one unit of movement or one degree,
        // and the expected numbers can be read straight from the motion.
        run("sensitivity 1;m_yaw 1;m_pitch 1;m_side 1;m_forward 1;freelook 0;lookstrafe 0\n");
    }
};

struct move_result {
    int side, forward;
    float yaw, pitch;
};

// Runs one IN_Move with the given motion and returns what it added. The command and both angles
// start from zero, so the result holds this move alone; state inside the input code, such as the
// filter's history, carries over between calls.
move_result move(int dx, int dy) {
    motion_x = dx;
    motion_y = dy;
    usercmd cmd{};
    cl.viewangles[0] = cl.viewangles[1] = 0;
    IN_Move(&cmd);
    return {cmd.sidemove, cmd.forwardmove, cl.viewangles[1], cl.viewangles[0]};
}

// Motion to the right lowers the yaw and motion down lowers the forward move, hence the negative
// numbers. Filter row: (10 + 0) / 2 = 5, then (0 + 10) / 2 = 5, then 0. Acceleration row: the
// length of (3, 4) is 5, so the factor is 2 + 5 * 0.5 = 4.5; 3 * 4.5 = 13.5 is cut to 13 and 4 *
// 4.5 gives 18.
TEST_F(MouseTest, MotionTable) {
    const struct {
        const char* what;
        const char* settings;
        std::vector<std::pair<int, int>> motion;
        std::vector<move_result> want;
    } cases[] = {
        {"plain: yaw and forward", "", {{10, 4}}, {{0, -4, -10, 0}}},
        {"sensitivity scales", "sensitivity 2.5", {{3, 0}}, {{0, 0, -7, 0}}},  // 7.5 truncated
        {"filter averages with the last motion", "m_filter 1", {{10, 0}, {0, 0}, {0, 0}},
         {{0, 0, -5, 0}, {0, 0, -5, 0}, {0, 0, 0, 0}}},
        {"acceleration from the raw length", "sensitivity 2;m_accel 0.5", {{3, 4}}, {{0, -18, -13, 0}}},  // 4.5
        {"freelook pitches", "freelook 1", {{0, 6}}, {{0, 0, 0, 6}}},
        {"+strafe: side and forward", "freelook 1;+strafe", {{5, 6}}, {{5, -6, 0, 0}}},
        {"lookstrafe with mouse look", "lookstrafe 1;+mlook", {{5, 6}}, {{5, 0, 0, 6}}},
        {"lookstrafe alone turns", "lookstrafe 1", {{5, 0}}, {{0, 0, -5, 0}}},
        {"field of view 45 halves", "m_autosens 1", {{10, 0}}, {{0, 0, -5, 0}}},
    };
    for (const auto& c : cases) {
        // The rows share one client, so each begins by undoing what an earlier one set, including
        // the +strafe and +mlook buttons, which stay held until their "-" command.
        run("sensitivity 1;m_filter 0;m_accel 0;m_autosens 0;freelook 0;lookstrafe 0;-strafe;-mlook\n");
        run(std::string(c.settings) + "\n");
        // Set for every row, though only the m_autosens row may react to it: 45 is half of 90
        // degrees, so 10 becomes 5.
        cl.refdef.fov_x = 45;
        move(0, 0);  // the filter's history at rest
        for (size_t i = 0; i < c.motion.size(); i++) {
            move_result got = move(c.motion[i].first, c.motion[i].second);
            EXPECT_EQ(got.side, c.want[i].side) << c.what << " #" << i;
            EXPECT_EQ(got.forward, c.want[i].forward) << c.what << " #" << i;
            EXPECT_FLOAT_EQ(got.yaw, c.want[i].yaw) << c.what << " #" << i;
            EXPECT_FLOAT_EQ(got.pitch, c.want[i].pitch) << c.what << " #" << i;
        }
    }
}

// The sum is kept in 16 bits and is not clamped: 32760 + 20 = 32780, and 32780 - 65536 = -32756.
TEST_F(MouseTest, SideMoveWrapsAsSixteenBits) {
    run("+strafe\n");
    motion_x = 20;
    usercmd cmd{};
    cmd.sidemove = 32760;
    IN_Move(&cmd);
    EXPECT_EQ(cmd.sidemove, -32756);
    run("-strafe\n");
}

// Motion made in a menu must neither move the player nor enter the filter. Back in the game the
// average is (0 + 10) / 2 = 5; had the menu's 50 been remembered, it would be 25.
TEST_F(MouseTest, TheMenusTakeTheMotionAndTheFilterKeepsItsHistory) {
    run("m_filter 1\n");
    move(10, 0);
    cls.key_dest = DEST_MENU;
    move_result in_menu = move(50, 50);
    EXPECT_EQ(in_menu.side, 0);
    EXPECT_EQ(in_menu.forward, 0);
    EXPECT_FLOAT_EQ(in_menu.yaw, 0);
    cls.key_dest = DEST_GAME;
    EXPECT_FLOAT_EQ(move(0, 0).yaw, -5);  // averaged with 10, not with 50
}

// Without focus the mouse is free, even in fullscreen. With focus, fullscreen captures it in the
// console and with no level shown, while a window captures it only with a level shown and the keys
// going to the game or to chat.
TEST_F(MouseTest, CaptureDecision) {
    const struct {
        const char* what;
        bool active;
        int prepped;
        int dest;
        const char* fullscreen;
        bool captured;
    } cases[] = {
        {"in the game", true, 1, DEST_GAME, "0", true},
        {"console open, windowed", true, 1, DEST_CONSOLE, "0", false},
        {"console open, fullscreen", true, 1, DEST_CONSOLE, "1", true},
        {"menus, windowed", true, 1, DEST_MENU, "0", false},
        {"chat keeps the mouse", true, 1, DEST_MESSAGE, "0", true},
        {"no level shown, windowed", true, 0, DEST_GAME, "0", false},
        {"no level shown, fullscreen", true, 0, DEST_GAME, "1", true},
        {"no focus", false, 1, DEST_GAME, "1", false},
    };
    Cvar_Get("vid_fullscreen", "0", 0);
    for (const auto& c : cases) {
        IN_Activate(c.active);
        cl.refresh_prepped = c.prepped;
        cls.key_dest = c.dest;
        Cvar_Set("vid_fullscreen", c.fullscreen);
        // The capture is decided here, so all four inputs of the row have to be in place first.
        IN_Frame();
        EXPECT_EQ(IN_MouseCaptured(), c.captured) << c.what;
        // Released, the mouse gives no motion.
        motion_x = 7;
        cl.viewangles[1] = 0;
        usercmd cmd{};
        IN_Move(&cmd);
        // Checked for the released rows only: while captured, the 7 counts are meant to turn the
        // view.
        if (!c.captured) EXPECT_FLOAT_EQ(cl.viewangles[1], 0) << c.what;
    }
    // Losing the focus releases at once, without waiting for the check.
    IN_Activate(true);
    cls.key_dest = DEST_GAME;
    cl.refresh_prepped = 1;
    IN_Frame();
    ASSERT_TRUE(IN_MouseCaptured());
    // The rows above have released the mouse several times, so the count is compared with its
    // value just before.
    int before = releases;
    IN_Activate(false);
    EXPECT_FALSE(IN_MouseCaptured());
    EXPECT_EQ(releases, before + 1);
}

// A restart shows itself as one release of the captured mouse. Going from 1 to 2 stays nonzero and
// does not restart; going from 2 to 0 does.
TEST_F(MouseTest, RestartOnlyToOrFromZeroAndAccelerationClamped) {
    const struct {
        const char* set;
        bool restarts;
    } cases[] = {
        {"m_directinput 1", true}, {"m_directinput 2", false}, {"m_directinput 0", true},
        {"m_xpfix 1", true},       {"m_xpfix 1", false},       {"m_restart", true},
    };
    for (const auto& c : cases) {
        // Captures the mouse again after the previous row's restart; with a free mouse there would
        // be no release to count.
        IN_Frame();
        ASSERT_TRUE(IN_MouseCaptured());
        int before = releases;
        run(std::string(c.set) + "\n");
        EXPECT_EQ(releases - before, c.restarts ? 1 : 0) << c.set;
    }
    // The rows left m_directinput at 0, so this restarts once more, and the next frame captures
    // with the new setting.
    run("m_directinput 1\n");
    IN_Frame();
    EXPECT_TRUE(captured_raw);  // raw motion instead of warping

    const struct {
        const char* set;
        const char* kept;
    } clamps[] = {{"2", "1"}, {"-0.5", "0"}, {"0.25", "0.25"}};
    // The range is 0 to 1. The variable's own text is corrected at once, with no frame in between,
    // and a value inside the range keeps its text.
    for (const auto& c : clamps) {
        Cvar_Set("m_accel", c.set);
        EXPECT_STREQ(Cvar_String("m_accel"), c.kept);
    }
}

// The console's Ctrl+V reads the device's clipboard once the input starts,
// and nothing once it stopped.
TEST_F(MouseTest, TheConsolePastesTheDevicesClipboard) {
    Con_Init();
    // The edit line holds a single line, so the line break is expected to arrive as a space, and
    // the text after it is kept.
    clipboard_holds = "bind x \"quit\"\nnext";
    // Marks CTRL as held without sending a key event, so no binding or handler runs for it.
    Key_SetDown(K_CTRL, true);
    Key_Console('v');
    EXPECT_STREQ(con_input.lines[con_input.edit_line], "bind x \"quit\" next");
    IN_Shutdown();
    // The clipboard still holds its text, so a line that stays empty shows that the paste no
    // longer reaches the device. Text and cursor are reset together to keep them in step.
    con_input.lines[con_input.edit_line][0] = 0;
    con_input.cursor = 0;
    Key_Console('v');
    Key_SetDown(K_CTRL, false);
    EXPECT_STREQ(con_input.lines[con_input.edit_line], "");
}

// freelook stays 0 in both halves, so lookspring alone decides whether letting go of +mlook levels
// the view.
TEST_F(MouseTest, MlookReleaseCentresWithLookspring) {
    run("freelook 0;lookspring 1\n");
    // With no delta angle from the server, the centred pitch comes out as exactly 0.
    cl.frame.playerstate.pmove.delta_angles[0] = 0;
    run("+mlook\n");
    move(0, 10);
    // Replaces the pitch that the move left, so that the release has a clear angle to bring back.
    cl.viewangles[0] = 30;
    run("-mlook\n");
    EXPECT_FLOAT_EQ(cl.viewangles[0], 0);
    cl.viewangles[0] = 30;
    run("lookspring 0;+mlook;-mlook\n");
    EXPECT_FLOAT_EQ(cl.viewangles[0], 30);
}

// Each call passes the state of all buttons, and the difference from the previous call gives the
// events: 0x1 to 0x3 presses the second button, 0x3 to 0x2 releases the first.
TEST_F(MouseTest, ButtonBitsBecomeKeyEventsForChangedBitsOnly) {
    IN_MouseEvent(0x1, 8, 500);
    EXPECT_TRUE(Key_IsDown(K_MOUSE1));
    IN_MouseEvent(0x3, 8, 510);
    EXPECT_TRUE(Key_IsDown(K_MOUSE1 + 1));
    IN_MouseEvent(0x2, 8, 520);
    EXPECT_FALSE(Key_IsDown(K_MOUSE1));
    // A bit that stayed set sent no second press.
    EXPECT_EQ(Key_Repeats(K_MOUSE1 + 1), 1);
    IN_MouseEvent(0x82, 8, 525);  // the eighth button
    EXPECT_TRUE(Key_IsDown(K_MOUSE8));
    IN_MouseEvent(0x0, 8, 530);
    // Going from 0x82 to 0 has to release both remaining buttons in one call.
    EXPECT_EQ(Key_AnyKeyDown(), 0);

    // With in_mouse 0 the mouse never starts: no capture, buttons ignored.
    IN_Reset();
    // The fakes are put back after the reset, so a capture would be counted if one were tried.
    in_dev.capture = fake_capture;
    in_dev.read_motion = fake_motion;
    Cvar_Set("in_mouse", "0");
    IN_Init();
    captures = 0;
    IN_Frame();
    EXPECT_EQ(captures, 0);
    EXPECT_FALSE(IN_MouseCaptured());
    IN_MouseEvent(0x1, 8, 700);
    EXPECT_FALSE(Key_IsDown(K_MOUSE1));
}

}  // namespace

namespace {

// The latency of a key: a press the window delivers during a packet frame
// (the pump runs before the frame's commands and its user command) is in
// that frame's command, with the share of the command it was held measured
// from the key's own time. So from the press to the first command that
// carries it is at most one packet frame (here 15 ms of a 60 ms command).
TEST(KeyLatency, APressIsCarriedByTheCommandOfTheSamePacketFrame) {
    fresh_client(ca_active);
    cl.frame.valid = 1;
    cls.realtime = 100000;
    run("cl_run 0;cl_forwardspeed 200;cl_async 1;cl_maxpackets 0");
    CL_InstallConsoleHooks();  // in a game: "w" is no typing
    Key_SetBinding('w', "+forward");
    // Plays one client frame in its fixed order: queued key commands run first, then the command
    // is built, then sent. A key event queued before the call therefore counts in this frame's
    // command.
    auto packet_frame = [](unsigned now, int msec) {
        sys_frame_time = now;
        cls.realtime += msec;
        cls.frametime = msec * 0.001f;
        // Read before sending, which moves the sequence on; afterwards it still names the slot of
        // the command just built.
        uint32_t sequence = cls.netchan.outgoing_sequence;
        Cbuf_Execute();
        CL_RefreshCmd(msec);
        CL_SendCmd();
        return cl.cmds[sequence & CMD_MASK];
    };
    // Sets the starting time, so that the next frame spans 1000 to 1060.
    packet_frame(1000, 16);
    // Held from 1045 to 1060, 15 of 60 ms: 200 * 15 / 60 = 50.
    Key_Event('w', true, 1045);  // the window pump of the frame at 1060
    usercmd carried = packet_frame(1060, 60);
    EXPECT_EQ(carried.forwardmove, 50);  // held 15 of 60 ms
    EXPECT_EQ(packet_frame(1120, 60).forwardmove, 200);
    // The frame spans 1120 to 1180 and the key is let go at 1150, so it was held for 30 of 60 ms:
    // 100.
    Key_Event('w', false, 1150);
    EXPECT_EQ(packet_frame(1180, 60).forwardmove, 100);
    EXPECT_EQ(packet_frame(1240, 60).forwardmove, 0);
}

}  // namespace
