/*
 * Launches a private Xvfb as a child process and learns its display number over a pipe. start()
 * blocks until the number arrives or the pipe closes, then connects; a failure after the fork goes
 * through stop(), which resets the state.
 */
#include "tests/support/xvfb.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

std::string find_program(const char* name) {
    for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
        std::string path = std::string(dir) + "/" + name;
        if (access(path.c_str(), X_OK) == 0) return path;
    }
    return "";
}

bool wait_until(const std::function<bool()>& done, int timeout_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Catches a condition that came true during the last sleep.
    return done();
}

bool xvfb_server::start() {
    std::string xvfb = find_program("Xvfb");
    if (xvfb.empty()) return false;
    int number_pipe[2];
    if (pipe(number_pipe) != 0) return false;
    pid_t test_pid = getpid();
    pid = fork();
    if (pid == 0) {
        // The server ends with the test, even when the test is killed.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent died before prctl took effect, no signal would ever come; a changed parent
        // pid reveals that.
        if (getppid() != test_pid) _exit(1);
        int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        close(number_pipe[0]);
        std::string fd = std::to_string(number_pipe[1]);
        execl(xvfb.c_str(), "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten", "tcp",
              static_cast<char*>(nullptr));
        _exit(127);
    }
    // While this copy of the write end stayed open, the read below would never see end of file if
    // the server died.
    close(number_pipe[1]);
    std::string text;
    char c;
    // The number and a newline once the server is ready; nothing when it failed.
    while (read(number_pipe[0], &c, 1) == 1 && c != '\n') text += c;
    close(number_pipe[0]);
    if (text.empty()) {
        stop();
        return false;
    }
    number = atoi(text.c_str());
    display = XOpenDisplay(name().c_str());
    if (!display) stop();
    return display != nullptr;
}

std::string xvfb_server::name() const { return ":" + std::to_string(number); }

void xvfb_server::stop() {
    // Disconnect while the server still runs, as Xlib's default I/O error handler exits the
    // process.
    if (display) XCloseDisplay(display);
    display = nullptr;
    // kill() with -1 would signal every process it may reach.
    if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    pid = -1;
}
