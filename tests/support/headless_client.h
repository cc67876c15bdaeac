// A headless tarnex2 running in the background, as a script drives one: its
// console output collected in a file, its standard input a pipe the test
// writes console lines to. Stopped (and waited for) when the object goes:
// input closed, SIGTERM, and SIGKILL when it has not ended within 2 seconds.
#pragma once

#include <string>
#include <vector>

struct headless_client {
    int pid = -1;
    int input_fd = -1;
    std::string log_path;
    // Starts build/tarnex2 with "+set headless 1", then the arguments.
    explicit headless_client(const std::vector<std::string>& args);
    ~headless_client();
    headless_client(const headless_client&) = delete;
    headless_client& operator=(const headless_client&) = delete;
    // Types one console line (a newline is added).
    void send(const std::string& line);
    // Everything it printed so far.
    std::string output() const;
    // Waits until the output holds `text` (true) or the time is up.
    bool wait_for(const std::string& text, int timeout_ms = 10000) const;
    // Waits for the program to end: its exit code, or -1 when it was
    // killed by a signal or is still running when the time is up.
    int wait_exit(int timeout_ms = 10000);
    bool running() const;
};
