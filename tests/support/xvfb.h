// An X server of a test's own: Xvfb on a free display number with one
// 1024x768x24 screen, for tests that open the game window (the real program
// or the renderer in the test's own process) under Mesa's software driver.
#pragma once

#include <X11/Xlib.h>
#include <sys/types.h>

#include <functional>
#include <string>

// The path of an installed program looked for in /usr/bin, /usr/local/bin
// and /bin, or "" when it is not there.
std::string find_program(const char* name);

// Waits until `done` holds (true) or `timeout_ms` has passed (then what
// `done` says one last time). Looks every 20 ms.
bool wait_until(const std::function<bool()>& done, int timeout_ms);

struct xvfb_server {
    pid_t pid = -1;
    int number = -1;
    Display* display = nullptr;  // the test's own connection

    // Starts Xvfb on a free display number, which the server picks itself
    // (taking its lock file) and reports through a pipe, so tests running at
    // the same time never share a number. False when it would not start.
    bool start();
    // ":<number>".
    std::string name() const;
    // Closes the connection and ends the server; harmless when it is down.
    void stop();
    ~xvfb_server() { stop(); }
};
