// An X server of a test's own (Xvfb on a free display number), the game
// window as the X server sees it, key and button presses injected through
// XTest, and tarnex2 with a window driven through its terminal. For tests
// that drive the real program through the real input path (X server, SDL,
// the engine's key events).
#pragma once

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/xvfb.h"

namespace xvfb {

// The helpers of tests/support/xvfb.h, by their names in this namespace.
using ::find_program;
using ::wait_until;

// Xvfb of the test's own (tests/support/xvfb.h), with input injected through
// XTest and the game window as the X server sees it.
struct server {
    xvfb_server x;
    Display* display = nullptr;  // the test's own connection

    bool start() {
        if (!x.start()) return false;
        display = x.display;
        return true;
    }
    std::string name() const { return x.name(); }
    void stop() {
        x.stop();
        display = nullptr;
    }

    // Whether the server takes injected input.
    bool has_xtest() {
        int event_base, error_base, major, minor;
        return XTestQueryExtension(display, &event_base, &error_base, &major, &minor);
    }
    // The viewable top-level window titled `title`, or 0.
    Window find_window(const char* title) {
        XSync(display, False);
        Window root = DefaultRootWindow(display), parent, *children = nullptr, found = 0;
        unsigned count = 0;
        if (!XQueryTree(display, root, &root, &parent, &children, &count)) return 0;
        for (unsigned i = 0; i < count; i++) {
            char* window_name = nullptr;
            XWindowAttributes a;
            if (!XGetWindowAttributes(display, children[i], &a) || a.map_state != IsViewable) continue;
            if (XFetchName(display, children[i], &window_name) && window_name) {
                if (!strcmp(window_name, title)) found = children[i];
                XFree(window_name);
            }
        }
        if (children) XFree(children);
        return found;
    }
    // Gives `window` the keyboard (there is no window manager) with the
    // pointer over it at (x, y) of the screen.
    void focus(Window window, int x, int y) {
        XSetInputFocus(display, window, RevertToPointerRoot, CurrentTime);
        XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
        XFlush(display);
    }
    // One key event, delivered before the next: events that arrive within
    // the same instant are not all passed on by the client's X library (a
    // person never types that fast).
    void key(KeySym sym, bool down) {
        XTestFakeKeyEvent(display, XKeysymToKeycode(display, sym), down, CurrentTime);
        XSync(display, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(8));
    }
    // One key pressed and released (with shift held when asked).
    void tap(KeySym sym, bool shifted = false) {
        if (shifted) key(XK_Shift_L, true);
        key(sym, true);
        key(sym, false);
        if (shifted) key(XK_Shift_L, false);
    }
    // Types text of lower-case letters, digits, blanks and "_"; then Enter
    // when asked.
    void type(const std::string& text, bool enter) {
        for (char c : text) {
            if (c == ' ')
                tap(XK_space);
            else if (c == '_')
                tap(XK_minus, true);
            else
                tap(XStringToKeysym(std::string(1, c).c_str()));
        }
        if (enter) tap(XK_Return);
    }
    // Mouse button `button` (X numbering: 1 left, 2 middle, 3 right).
    void click(unsigned button) {
        for (bool down : {true, false}) {
            XTestFakeButtonEvent(display, button, down, CurrentTime);
            XSync(display, False);
            std::this_thread::sleep_for(std::chrono::milliseconds(8));
        }
    }
};

// tarnex2 with a window on `display`, its terminal on a pipe and its output
// in a file.
struct windowed_client {
    pid_t pid = -1;
    int input_fd = -1;
    std::string log_path;
    int exit_code = -2;  // -2 running, -1 killed by a signal

    // `extra_env`: "NAME=value" settings put into the program's environment
    // last (they win over the ones above).
    windowed_client(const std::string& display, const temp_dir& dir, const std::vector<std::string>& args,
                    const std::vector<std::string>& extra_env = {}) {
        char name[] = "/tmp/t2windowlogXXXXXX";
        int log_fd = mkstemp(name);
        log_path = name;
        int in_pipe[2];
        if (pipe(in_pipe) != 0) return;
        std::vector<std::string> argv = {client_binary(), "+set", "basedir", dir.path};
        argv.insert(argv.end(), args.begin(), args.end());
        pid = fork();
        if (pid == 0) {
            dup2(in_pipe[0], 0);
            dup2(log_fd, 1);
            dup2(log_fd, 2);
            close(in_pipe[0]);
            close(in_pipe[1]);
            setenv("DISPLAY", display.c_str(), 1);
            setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
            setenv("GALLIUM_DRIVER", "llvmpipe", 1);
            setenv("LP_NUM_THREADS", "2", 1);
            setenv("SDL_AUDIODRIVER", "dummy", 1);
            unsetenv("WAYLAND_DISPLAY");
            unsetenv("SDL_VIDEODRIVER");
            std::string suppressions = std::string("suppressions=") + T2_SOURCE_DIR + "/tests/lsan_window.supp";
            setenv("LSAN_OPTIONS", suppressions.c_str(), 1);
            // No leak check in the windowed program: telling the driver's
            // leaks apart needs the slow unwinder on every allocation, and
            // that deadlocks with the driver's shader compiler once a whole
            // screen is drawn. The program's own code is leak-checked in the
            // headless runs of the rest of the suite.
            if (const char* asan = getenv("ASAN_OPTIONS"))
                setenv("ASAN_OPTIONS", (std::string(asan) + ":detect_leaks=0").c_str(), 1);
            for (const std::string& kv : extra_env) putenv(const_cast<char*>(kv.c_str()));
            std::vector<char*> list;
            for (auto& a : argv) list.push_back(const_cast<char*>(a.c_str()));
            list.push_back(nullptr);
            execv(list[0], list.data());
            _exit(127);
        }
        close(log_fd);
        close(in_pipe[0]);
        input_fd = in_pipe[1];
        signal(SIGPIPE, SIG_IGN);
    }
    ~windowed_client() {
        if (running()) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (input_fd >= 0) close(input_fd);
        unlink(log_path.c_str());
    }
    void send(const std::string& line) {
        std::string text = line + "\n";
        ssize_t ignored = write(input_fd, text.data(), text.size());
        (void)ignored;
    }
    std::string output() const {
        std::ifstream in(log_path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    bool wait_for(const std::string& text, int count = 1, int timeout_ms = 15000) const {
        return wait_until([&] { return count_of(output(), text) >= count; }, timeout_ms);
    }
    bool running() {
        if (exit_code != -2) return false;
        int status;
        if (waitpid(pid, &status, WNOHANG) != pid) return true;
        exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return false;
    }
    int wait_exit(int timeout_ms = 10000) {
        wait_until([&] { return !running(); }, timeout_ms);
        return exit_code;
    }
};

}  // namespace xvfb
