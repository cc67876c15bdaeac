// The real program with a window: tarnex2 on its own Xvfb server with
// Mesa's software renderer. The window is looked at through the X server
// itself (its size, place and pixels), independently of the engine; the
// engine is driven through its terminal console. Also: what tarnex2 does
// without a display, and with a driver library that is missing or broken.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/pictures.h"
#include "tests/support/process.h"
#include "tests/support/xvfb.h"
#include "tests/support/xvfb_session.h"

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The game window as the X server sees it.
struct window_info {
    Window id = 0;
    int x = 0, y = 0, width = 0, height = 0;
};

// The viewable top-level window titled `title`, or id 0.
window_info find_window(Display* display, const char* title) {
    window_info found;
    XSync(display, False);
    Window root = DefaultRootWindow(display), parent, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, root, &root, &parent, &children, &count)) return found;
    for (unsigned i = 0; i < count; i++) {
        char* name = nullptr;
        XWindowAttributes a;
        if (!XGetWindowAttributes(display, children[i], &a) || a.map_state != IsViewable) continue;
        if (XFetchName(display, children[i], &name) && name) {
            if (!strcmp(name, title)) {
                found.id = children[i];
                found.x = a.x;
                found.y = a.y;
                found.width = a.width;
                found.height = a.height;
            }
            XFree(name);
        }
    }
    if (children) XFree(children);
    return found;
}

constexpr const char* title = "*****BelvoTarnex2";

// Asks the window to close as a window manager does (WM_DELETE_WINDOW).
void close_window(Display* display, Window window) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = window;
    e.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &e);
    XFlush(display);
}

// The colour of one pixel of a window.
struct rgb {
    int r, g, b;
};
rgb pixel_at(Display* display, Window window, int x, int y) {
    XImage* image = XGetImage(display, window, x, y, 1, 1, AllPlanes, ZPixmap);
    if (!image) return {-1, -1, -1};
    unsigned long p = XGetPixel(image, 0, 0);
    rgb c{static_cast<int>((p >> 16) & 0xFF), static_cast<int>((p >> 8) & 0xFF), static_cast<int>(p & 0xFF)};
    XDestroyImage(image);
    return c;
}

// Writes what the window shows as a binary PPM (for a person to look at).
void save_window(Display* display, const window_info& w, const std::string& path) {
    XImage* image = XGetImage(display, w.id, 0, 0, w.width, w.height, AllPlanes, ZPixmap);
    if (!image) return;
    std::ofstream out(path, std::ios::binary);
    out << "P6\n" << w.width << " " << w.height << "\n255\n";
    for (int y = 0; y < w.height; y++)
        for (int x = 0; x < w.width; x++) {
            unsigned long p = XGetPixel(image, x, y);
            char c[3] = {static_cast<char>((p >> 16) & 0xFF), static_cast<char>((p >> 8) & 0xFF),
                         static_cast<char>(p & 0xFF)};
            out.write(c, 3);
        }
    XDestroyImage(image);
}

// tarnex2 with a window, driven through its terminal.
using xvfb::windowed_client;

std::string echoed(const std::string& out, const std::string& marker) {
    size_t at = out.rfind(marker);
    if (at == std::string::npos) return "";
    size_t end = out.find('\n', at);
    return out.substr(at + marker.size(), end - at - marker.size());
}

struct vid_xvfb : testing::Test {
    xvfb_server x;
    temp_dir dir;
    void SetUp() override {
        if (find_program("Xvfb").empty()) GTEST_SKIP() << "Xvfb is not installed (scripts/install-deps.sh installs it)";
        ASSERT_TRUE(x.start()) << "Xvfb would not start";
        // The renderer needs the sample data's console font.
        install_game_data(dir, sample_module());
    }
    // Waits for a viewable game window of that size.
    window_info window_of_size(int width, int height, int timeout_ms = 15000) {
        window_info w;
        wait_until(
            [&] {
                w = find_window(x.display, title);
                return w.id && w.width == width && w.height == height;
            },
            timeout_ms);
        return w;
    }
};

// The last line of a renderer start (the sound system's start prints a line
// of dashes too, so the closing dashes alone do not tell them apart).
const char* const renderer_loaded = "Maximum Texture Size: ";

TEST_F(vid_xvfb, OpensAWindowPrintsTheDriverAndShowsItsFrames) {
    windowed_client client(x.name(), dir,
                           {"+set", "gl_clear", "1", "+set", "vid_xpos", "50", "+set", "vid_ypos", "60"});
    ASSERT_TRUE(client.wait_for(renderer_loaded)) << client.output();
    std::string out = client.output();
    for (const char* line :
         {"-------- [Loading Renderer] --------\n", "...setting mode 3: 640 480 W\n",
          "GL PFD: Color(24bits) Depth(24bits)",
          "GL_VENDOR: ", "GL_RENDERER: ", "GL_VERSION: ", "...allowing CDS\n", "...using GL_ARB_multitexture\n",
          "...ignoring GL_EXT_point_parameters\n", "Maximum Texture Size: "})
        EXPECT_TRUE(contains(out, line)) << line << " in:\n" << out;
    EXPECT_FALSE(contains(out, "glGetError() =")) << out;

    window_info w = window_of_size(640, 480);
    ASSERT_NE(w.id, 0u) << "no 640x480 window";
    EXPECT_EQ(w.x, 50);
    EXPECT_EQ(w.y, 60);

    // Out of a game the screen is the full console over its background. The
    // window the X server shows is the frame the client drew: its own
    // screenshot (read from its back buffer before the swap) and the window
    // agree away from the blinking input line, and the frame is no longer
    // the plain clear colour (orange, 1, 0.2, 0) of an empty frame.
    client.send("screenshotpng onscreen");
    ASSERT_TRUE(client.wait_for("Wrote onscreen.png")) << client.output();
    rgb_picture shot;
    std::string error;
    ASSERT_TRUE(read_png_file(dir.path + "/basekv/scrnshot/onscreen.png", &shot, &error)) << error;
    ASSERT_EQ(shot.width, 640);
    ASSERT_EQ(shot.height, 480);
    const int points[][2] = {{10, 10}, {320, 120}, {600, 200}, {320, 300}, {639, 0}};
    bool all_orange = true;
    for (const auto& p : points) {
        const uint8_t* want = shot.at(p[0], p[1]);
        rgb c = pixel_at(x.display, w.id, p[0], p[1]);
        EXPECT_EQ(c.r, want[0]) << p[0] << "," << p[1];
        EXPECT_EQ(c.g, want[1]) << p[0] << "," << p[1];
        EXPECT_EQ(c.b, want[2]) << p[0] << "," << p[1];
        if (c.r != 255 || c.g != 51 || c.b != 0) all_orange = false;
    }
    EXPECT_FALSE(all_orange) << "the console was not drawn";
    if (const char* path = getenv("T2_VID_CAPTURE")) save_window(x.display, w, path);

    // Moving it by the variables.
    client.send("vid_xpos 200");
    ASSERT_TRUE(wait_until([&] { return find_window(x.display, title).x == 200; }, 5000)) << client.output();
    EXPECT_EQ(find_window(x.display, title).y, 60);

    client.send("gl_strings");
    ASSERT_TRUE(client.wait_for("GL_EXTENSIONS: ")) << client.output();
    ASSERT_TRUE(client.wait_for("GL_ARB_multitexture")) << client.output();

    client.send("quit");
    EXPECT_EQ(client.wait_exit(), 0) << client.output();
}

TEST_F(vid_xvfb, ModesAndRestarts) {
    windowed_client client(x.name(), dir, {});
    ASSERT_TRUE(client.wait_for(renderer_loaded)) << client.output();
    ASSERT_NE(window_of_size(640, 480).id, 0u);

    struct row {
        const char* why;
        std::string commands;
        std::vector<std::string> lines;  // printed by this restart
        int width, height;
        const char* mode_after;
        const char* fullscreen_after;
    };
    const row rows[] = {
        {"a mode past the table",
         "gl_mode 14",
         {"...setting mode 14: invalid mode\n", "R_SetMode: invalid mode (14).\n"},
         640, 480, "3", "0"},
        {"the custom mode at its narrowest", "gl_mode -1; r_customwidth 100; r_customheight 100",
         {"...setting mode -1: 320 240 W\n"}, 320, 240, "-1", "0"},
        {"fullscreen in the display's own mode", "gl_mode 6; vid_fullscreen 1",
         {"...setting mode 6: 1024 768 FS\n", "...calling CDS: ok\n"}, 1024, 768, "6", "1"},
        {"fullscreen takes the next higher resolution", "gl_mode 3",
         {"The display driver failed the specified graphics mode.\n",
          "...trying next higher resolution: ok, 1024x768\n"},
         1024, 768, "3", "1"},
        {"fullscreen larger than the display is a window", "gl_mode 8",
         {"...setting windowed mode\n", "R_SetMode: fullscreen unavailable in this mode (8).\n"}, 1280, 960, "8", "0"},
        {"stereo the display lacks", "gl_mode 4; cl_stereo 1",
         {"...attempting to use stereo\n", "...failed to select stereo pixel format\n"}, 800, 600, "4", "0"},
    };
    int restarts = 1;
    for (const row& r : rows) {
        SCOPED_TRACE(r.why);
        size_t before = client.output().size();
        client.send(r.commands + "; vid_restart");
        restarts++;
        ASSERT_TRUE(client.wait_for(renderer_loaded, restarts)) << client.output();
        std::string out = client.output().substr(before);
        for (const std::string& line : r.lines) EXPECT_TRUE(contains(out, line)) << line << " in:\n" << out;
        window_info w = window_of_size(r.width, r.height);
        EXPECT_NE(w.id, 0u) << "no " << r.width << "x" << r.height << " window; in:\n" << out;
        client.send("echo mode=$gl_mode fullscreen=$vid_fullscreen");
        ASSERT_TRUE(client.wait_for("mode=", restarts - 1)) << client.output();
        std::string values = echoed(client.output(), "mode=");
        EXPECT_EQ(values, std::string(r.mode_after) + " fullscreen=" + r.fullscreen_after);
    }
    client.send("quit");
    EXPECT_EQ(client.wait_exit(), 0) << client.output();
}

// Alt+Enter pressed on the real keyboard path (XTest, through the X server
// and SDL) toggles fullscreen: the renderer restarts in a fullscreen window.
TEST_F(vid_xvfb, AltEnterTogglesFullscreen) {
    int event_base, error_base, major, minor;
    if (!XTestQueryExtension(x.display, &event_base, &error_base, &major, &minor))
        GTEST_SKIP() << "the X server has no XTest";
    windowed_client client(x.name(), dir, {"+set", "vid_xpos", "0", "+set", "vid_ypos", "0"});
    ASSERT_TRUE(client.wait_for(renderer_loaded)) << client.output();
    window_info w = window_of_size(640, 480);
    ASSERT_NE(w.id, 0u);
    // The keys go to the window under the pointer (there is no window
    // manager to give it the focus).
    XSetInputFocus(x.display, w.id, RevertToPointerRoot, CurrentTime);
    XTestFakeMotionEvent(x.display, -1, 320, 240, CurrentTime);
    KeyCode alt = XKeysymToKeycode(x.display, XK_Alt_L), enter = XKeysymToKeycode(x.display, XK_Return);
    XTestFakeKeyEvent(x.display, alt, True, CurrentTime);
    XTestFakeKeyEvent(x.display, enter, True, CurrentTime);
    XTestFakeKeyEvent(x.display, enter, False, CurrentTime);
    XTestFakeKeyEvent(x.display, alt, False, CurrentTime);
    XFlush(x.display);
    ASSERT_TRUE(client.wait_for(renderer_loaded, 2)) << client.output();
    EXPECT_TRUE(contains(client.output(), "...setting mode 3: 640 480 FS\n")) << client.output();
    EXPECT_NE(window_of_size(1024, 768).id, 0u) << "fullscreen takes the display's 1024x768";
    client.send("quit");
    EXPECT_EQ(client.wait_exit(), 0) << client.output();
}

TEST_F(vid_xvfb, ClosingTheWindowQuits) {
    windowed_client client(x.name(), dir, {});
    ASSERT_TRUE(client.wait_for(renderer_loaded)) << client.output();
    window_info w = window_of_size(640, 480);
    ASSERT_NE(w.id, 0u);
    close_window(x.display, w.id);
    EXPECT_EQ(client.wait_exit(), 0) << client.output();
    EXPECT_TRUE(wait_until([&] { return find_window(x.display, title).id == 0; }, 5000)) << "the window is gone";
    EXPECT_TRUE(std::filesystem::exists(dir.path + "/basekv/skeldaconfig.cfg")) << "an orderly quit saves";
}

TEST_F(vid_xvfb, ADriverThatCannotBeLoadedFallsBack) {
    struct row {
        const char* driver;
        std::string reason;
    };
    const row rows[] = {
        {"nosuch", "nosuch: cannot open shared object file"},
        // A library that loads but is no OpenGL driver.
        {"libz.so.1", "KGL_Init: Failed to get address for glAlphaFunc\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.driver);
        windowed_client client(x.name(), dir, {"+set", "gl_driver", r.driver});
        ASSERT_TRUE(client.wait_for(renderer_loaded)) << client.output();
        std::string out = client.output();
        EXPECT_TRUE(contains(out, r.reason)) << out;
        EXPECT_TRUE(contains(out, std::string("R_Init: Could not load \"") + r.driver + "\", trying \"opengl32\"\n"))
            << out;
        EXPECT_NE(window_of_size(640, 480).id, 0u);
        client.send("echo driver=$gl_driver");
        ASSERT_TRUE(client.wait_for("driver=")) << client.output();
        EXPECT_EQ(echoed(client.output(), "driver="), "opengl32");
        client.send("quit");
        EXPECT_EQ(client.wait_exit(), 0) << client.output();
    }
}

// The system's OpenGL library replaced (through the library path) by one
// that lacks almost every function: a fatal error that says so, no crash.
TEST_F(vid_xvfb, ABrokenSystemLibraryIsAFatalError) {
    std::string broken_dir = std::string(T2_BUILD_DIR) + "/tests/broken_libgl";
    ASSERT_TRUE(std::filesystem::exists(broken_dir + "/libGL.so.1")) << broken_dir;
    struct row {
        std::vector<std::string> args;
        std::string fatal;
    };
    const row rows[] = {
        {{}, "R_Init: Could not load \"opengl32\"\n"},
        {{"+set", "gl_driver", "nosuch"}, "R_Init: Could not load \"nosuch\" or \"opengl32\"\n"},
    };
    for (const row& r : rows) {
        windowed_client client(x.name(), dir, r.args, {"LD_LIBRARY_PATH=" + broken_dir});
        EXPECT_EQ(client.wait_exit(), 1) << client.output();
        std::string out = client.output();
        EXPECT_TRUE(contains(out, "KGL_Init: Failed to get address for glArrayElement\n")) << out;
        EXPECT_TRUE(contains(out, r.fatal)) << out;
    }
}

// Without a display, and without asking for no window, tarnex2 says what it
// needs in one line and ends.
TEST(VidNoDisplay, SaysItNeedsADisplayAndExits) {
    temp_dir dir;
    pid_t pid;
    int err_pipe[2], out_pipe[2];
    ASSERT_EQ(pipe(err_pipe), 0);
    ASSERT_EQ(pipe(out_pipe), 0);
    pid = fork();
    if (pid == 0) {
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        close(err_pipe[0]);
        close(out_pipe[0]);
        int null_fd = open("/dev/null", O_RDONLY);
        dup2(null_fd, 0);
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        unsetenv("SDL_VIDEODRIVER");
        std::string binary = client_binary();
        execl(binary.c_str(), binary.c_str(), "+set", "basedir", dir.path.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(err_pipe[1]);
    close(out_pipe[1]);
    auto read_all = [](int fd) {
        std::string text;
        char buffer[4096];
        ssize_t n;
        while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, n);
        close(fd);
        return text;
    };
    std::string out = read_all(out_pipe[0]);
    std::string err = read_all(err_pipe[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by a signal";
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(count_of(err, "\n"), 1) << err;
    EXPECT_TRUE(contains(err, "needs a display")) << err;
    EXPECT_TRUE(contains(err, "+set headless 1")) << err;
    EXPECT_FALSE(contains(out + err, "Loading Renderer")) << out << err;
}

}  // namespace
