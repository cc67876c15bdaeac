// The real input path: key and button presses injected into the program's
// own Xvfb server with XTest reach SDL, the engine's key events, the console
// and the bindings. Typed text runs as a command, a key bound with `bind`
// runs its command, a mouse button does too, and the binding is in
// "skeldaconfig.cfg" after quit.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/process.h"
#include "tests/support/xvfb_session.h"

namespace {

constexpr const char* title = "*****BelvoTarnex2";
const char* const renderer_loaded = "Maximum Texture Size: ";

struct input_xvfb : testing::Test {
    xvfb::server x;
    temp_dir dir;
    void SetUp() override {
        if (xvfb::find_program("Xvfb").empty()) GTEST_SKIP() << "Xvfb is not installed";
        ASSERT_TRUE(x.start()) << "Xvfb would not start";
        if (!x.has_xtest()) GTEST_SKIP() << "the X server has no XTest";
        // The renderer needs the sample data's console font.
        install_game_data(dir, sample_module());
    }
    // The client's window with the keyboard and the pointer.
    Window focus_client(const xvfb::windowed_client& client) {
        EXPECT_TRUE(client.wait_for(renderer_loaded)) << client.output();
        Window w = 0;
        xvfb::wait_until([&] { return (w = x.find_window(title)) != 0; }, 15000);
        if (w) x.focus(w, 320, 240);
        return w;
    }
};

TEST_F(input_xvfb, TypedCommandsRunAndBindingsWorkAndAreSaved) {
    xvfb::windowed_client client(x.name(), dir, {"+set", "vid_xpos", "0", "+set", "vid_ypos", "0"});
    ASSERT_NE(focus_client(client), 0u) << client.output();

    // Not in a game: the full-screen console has the keys.
    x.type("echo typed_into_the_console", true);
    ASSERT_TRUE(client.wait_for("\ntyped_into_the_console\n", 1, 10000)) << client.output();
    EXPECT_NE(client.output().find("]echo typed_into_the_console\n"), std::string::npos) << client.output();

    // A function key is no console key: its binding runs.
    x.type("bind f5 echo the_f5_binding_ran", true);
    ASSERT_TRUE(client.wait_for("]bind f5 echo the_f5_binding_ran\n")) << client.output();
    x.tap(XK_F5);
    ASSERT_TRUE(client.wait_for("\nthe_f5_binding_ran\n", 1, 10000)) << client.output();

    // The right button is MOUSE2.
    x.type("bind mouse2 echo mouse_two", true);
    ASSERT_TRUE(client.wait_for("]bind mouse2 echo mouse_two\n")) << client.output();
    x.click(3);
    ASSERT_TRUE(client.wait_for("\nmouse_two\n", 1, 10000)) << client.output();

    // History: the arrow recalls the last line, which runs again.
    x.tap(XK_Up);
    x.tap(XK_Return);
    ASSERT_TRUE(client.wait_for("]bind mouse2 echo mouse_two\n", 2)) << client.output();

    // Shift with a digit types its character: "echo a!b" through SHIFT+1.
    x.type("echo a", false);
    x.tap(XK_1, true);
    x.type("b", true);
    ASSERT_TRUE(client.wait_for("\na!b\n", 1, 10000)) << client.output();

    x.type("quit", true);
    EXPECT_EQ(client.wait_exit(), 0) << client.output();
    std::string config = dir.read("basekv/skeldaconfig.cfg");
    EXPECT_NE(config.find("bind \"F5\" \"echo the_f5_binding_ran\"\n"), std::string::npos) << config;
    EXPECT_NE(config.find("bind \"MOUSE2\" \"echo mouse_two\"\n"), std::string::npos) << config;
}

TEST_F(input_xvfb, CompletionOfAPartlyTypedVariable) {
    xvfb::windowed_client client(x.name(), dir, {"+set", "vid_xpos", "0", "+set", "vid_ypos", "0"});
    ASSERT_NE(focus_client(client), 0u) << client.output();
    // "con_notif" shares "con_notify" among its variables: TAB lists them.
    x.type("con_notif", false);
    x.tap(XK_Tab);
    ASSERT_TRUE(client.wait_for("]/con_notify\n")) << client.output();
    for (const char* name : {"   con_notifyfade\n", "   con_notifylines\n", "   con_notifytime\n"})
        EXPECT_NE(client.output().find(name), std::string::npos) << name << client.output();
    // "l" makes it unique: completed with a blank, then set through Enter.
    x.type("l", false);
    x.tap(XK_Tab);
    x.type("6", true);
    ASSERT_TRUE(client.wait_for("]/con_notifylines 6\n")) << client.output();
    client.send("echo lines=$con_notifylines");
    ASSERT_TRUE(client.wait_for("lines=6\n")) << client.output();
    client.send("quit");
    EXPECT_EQ(client.wait_exit(), 0) << client.output();
}

// The player's origin from the newest "sv ents" listing in the output
// ("   1 player x y z"); false when there is none after `from`.
bool player_origin(const std::string& out, size_t from, float origin[3]) {
    bool found = false;
    std::istringstream lines(out.substr(from));
    std::string line;
    while (std::getline(lines, line)) {
        int number;
        char kind[32] = {};
        float x, y, z;
        if (sscanf(line.c_str(), "%d %31s %f %f %f", &number, kind, &x, &y, &z) == 5 && std::string(kind) == "player") {
            origin[0] = x, origin[1] = y, origin[2] = z;
            found = true;
        }
    }
    return found;
}

// In a game on arena (the program's own server): holding the key bound to
// +forward walks, the backquote opens the console, where the same key types
// instead of walking and a typed line runs as a command.
TEST_F(input_xvfb, TheForwardKeyWalksAndTheConsoleKeyOpensTheConsole) {
    xvfb::windowed_client client(x.name(), dir,
                                 {"+set", "vid_xpos", "0", "+set", "vid_ypos", "0", "+set", "deathmatch", "1",
                                  "+set", "name", "Walker", "+map", "arena"});
    ASSERT_NE(focus_client(client), 0u) << client.output();
    ASSERT_TRUE(client.wait_for("Walker entered the game", 1, 20000)) << client.output();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    auto where = [&](float origin[3]) {
        size_t from = client.output().size();
        client.send("sv ents");
        return xvfb::wait_until([&] { return player_origin(client.output(), from, origin); }, 5000);
    };
    float start[3], walked[3], typed[3];
    ASSERT_TRUE(where(start)) << client.output();
    x.key(XK_w, true);
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    x.key(XK_w, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(where(walked)) << client.output();
    float distance = std::hypot(walked[0] - start[0], walked[1] - start[1]);
    EXPECT_GT(distance, 40.0f) << "walked from (" << start[0] << " " << start[1] << ") to (" << walked[0] << " "
                               << walked[1] << ")";

    // The mouse, captured in the game, strafes while +strafe (ALT) is held:
    // its motion reaches the command (about 100 units here; holding ALT
    // without moving the mouse drifts less than one).
    x.key(XK_Alt_L, true);
    for (int i = 0; i < 40; i++) {
        XTestFakeRelativeMotionEvent(x.display, 60, 0, CurrentTime);
        XSync(x.display, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
    x.key(XK_Alt_L, false);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    float strafed[3];
    ASSERT_TRUE(where(strafed)) << client.output();
    EXPECT_GT(std::hypot(strafed[0] - walked[0], strafed[1] - walked[1]), 30.0f)
        << "strafed from (" << walked[0] << " " << walked[1] << ") to (" << strafed[0] << " " << strafed[1] << ")";
    walked[0] = strafed[0], walked[1] = strafed[1];

    // The console: "w" is typed, the player stands.
    x.tap(XK_grave);
    x.type("echo www", true);
    ASSERT_TRUE(client.wait_for("]echo www\n")) << client.output();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(where(typed)) << client.output();
    EXPECT_LT(std::hypot(typed[0] - walked[0], typed[1] - walked[1]), 1.0f) << "typing in the console moved";

    client.send("quit");
    EXPECT_EQ(client.wait_exit(), 0) << client.output();
}

}  // namespace
