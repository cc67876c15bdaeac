/*
 * Forks and executes the client with a pipe as its standard input and one temporary log file
 * behind both output streams, then drives it by writing lines and searching that log. The waiting
 * methods poll every 20 ms against script_now_ms(). Once wait_exit() has collected the child it
 * sets pid to -1, and the destructor then sends no signal.
 */
#include "tests/support/headless_client.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/process.h"
#include "tests/support/script_client.h"

headless_client::headless_client(const std::vector<std::string>& args) {
    char name[] = "/tmp/t2clientlogXXXXXX";
    int log_fd = mkstemp(name);
    log_path = name;
    int in_pipe[2];
    if (pipe(in_pipe) != 0) return;
    std::vector<std::string> argv = {client_binary(), "+set", "headless", "1"};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t child = fork();
    if (child == 0) {
        dup2(in_pipe[0], 0);
        // Both streams share one file offset, so their text interleaves instead of overwriting.
        dup2(log_fd, 1);
        dup2(log_fd, 2);
        close(in_pipe[0]);
        // With its own copy of the write end open, the client would never see end of input.
        close(in_pipe[1]);
        std::vector<char*> list;
        for (auto& a : argv) list.push_back(const_cast<char*>(a.c_str()));
        list.push_back(nullptr);
        execv(list[0], list.data());
        // Reached only when execv fails; wait_exit() then returns 127.
        _exit(127);
    }
    close(log_fd);
    close(in_pipe[0]);
    input_fd = in_pipe[1];
    // Process-wide: writing to a client that has ended now fails instead of killing the test.
    signal(SIGPIPE, SIG_IGN);
    pid = child;
}

headless_client::~headless_client() {
    if (input_fd >= 0) close(input_fd);
    if (pid > 0) {
        kill(pid, SIGTERM);
        // -1 also means killed by a signal; pid is still positive only after a timeout.
        if (wait_exit(2000) == -1 && pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    unlink(log_path.c_str());
}

void headless_client::send(const std::string& line) {
    std::string text = line + "\n";
    if (input_fd >= 0) {
        ssize_t ignored = write(input_fd, text.data(), text.size());
        (void)ignored;
    }
}

std::string headless_client::output() const {
    std::ifstream in(log_path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool headless_client::wait_for(const std::string& text, int timeout_ms) const {
    uint64_t end = script_now_ms() + static_cast<uint64_t>(timeout_ms);
    while (script_now_ms() < end) {
        if (output().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A last look catches text that arrived during the final sleep.
    return output().find(text) != std::string::npos;
}

int headless_client::wait_exit(int timeout_ms) {
    if (pid <= 0) return -1;
    uint64_t end = script_now_ms() + static_cast<uint64_t>(timeout_ms);
    for (;;) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        }
        if (script_now_ms() >= end) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool headless_client::running() const { return pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0; }
