/*
 * Starts a child program with its three standard streams on pipes, collects what it prints until
 * both output streams close or time runs out, then reaps it. The remaining helpers build temporary
 * directory trees and copy whole files into them as byte strings. Reading a missing file yields an
 * empty string, whereas failing to create a pipe, process or temporary directory throws.
 */
#include "tests/support/process.h"

#include "server/server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

process_result run_process(const std::vector<std::string>& argv, const std::string& input,
                           const std::string& cwd, int timeout_ms) {
    process_result r;
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (pipe(in_pipe) || pipe(out_pipe) || pipe(err_pipe)) throw std::runtime_error("pipe failed");

    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        // The originals must go once duplicated: a child still holding the write end of its own
        // input pipe would not see end of file there.
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) close(fd);
        // Status 126 means the directory could not be entered, 127 below that the program could
        // not be started. _exit skips the exit handlers and stream buffers inherited from the test
        // process.
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    // With the parent's write ends closed, the child's exit shows up as end of file in the loop
    // below.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    // Writing to a child that has already exited then returns an error instead of killing the test
    // process. The setting stays in force after the call.
    signal(SIGPIPE, SIG_IGN);
    if (!input.empty()) {
        ssize_t ignored = write(in_pipe[1], input.data(), input.size());
        (void)ignored;
    }
    close(in_pipe[1]);

    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int open_count = 2;
    char buf[65536];
    while (open_count > 0) {
        int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            r.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        // A timeout or an interrupting signal goes back to the top, where the remaining time is
        // worked out again.
        if (poll(fds, 2, left) <= 0) continue;
        for (int i = 0; i < 2; i++) {
            // A closed pipe with nothing left may report just POLLHUP, and the read then returns
            // 0. A finished stream has fd -1, which poll skips.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                open_count--;
            } else {
                (i == 0 ? r.out : r.err).append(buf, (size_t)n);
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) close(f.fd);
    int status = 0;
    waitpid(pid, &status, 0);
    r.exit_code = WIFEXITED(status) && !r.timed_out ? WEXITSTATUS(status) : -1;
    return r;
}

std::string ded_binary() { return std::string(T2_BUILD_DIR) + "/tarnex2-ded"; }
std::string client_binary() { return std::string(T2_BUILD_DIR) + "/tarnex2"; }

temp_dir::temp_dir() {
    // mkdtemp replaces the X characters in place, so the string holds the real path afterwards.
    std::string templ = (std::filesystem::temp_directory_path() / "t2test-XXXXXX").string();
    if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
    path = templ;
}

temp_dir::~temp_dir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

void temp_dir::write(const std::string& relative, const std::string& contents) const {
    std::filesystem::path p = std::filesystem::path(path) / relative;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream f(p, std::ios::binary);
    f << contents;
}

std::string temp_dir::read(const std::string& relative) const { return file_bytes(path + "/" + relative); }

std::string file_bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

void install_game_data(const temp_dir& dir, const std::string& module) {
    dir.write("basekv/pak0.pak", file_bytes(std::string(T2_BUILD_DIR) + "/basekv/pak0.pak"));
    dir.write("basekv/" + std::filesystem::path(module).filename().string(), file_bytes(module));
}

std::string sample_module() { return std::string(T2_BUILD_DIR) + "/basekv/" + Sys_GameLibraryName(); }

bool temp_dir::exists(const std::string& relative) const {
    return std::filesystem::exists(std::filesystem::path(path) / relative);
}

int count_of(const std::string& haystack, const std::string& needle) {
    int n = 0;
    // Continues after each match, so overlaps are not counted: "aa" occurs twice in "aaaa". The
    // needle must not be empty, as its length is what moves the search on.
    for (size_t pos = haystack.find(needle); pos != std::string::npos; pos = haystack.find(needle, pos + needle.size())) n++;
    return n;
}
