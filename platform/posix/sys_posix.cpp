// The platform operations on POSIX: clock, terminal console, directory
// search, file deletion and renaming, shared libraries, quit signals and the
// program directory.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/platform.h"

unsigned curtime;
unsigned sys_frame_time;
bool sys_console_output = true;

static uint64_t raw_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

static const uint64_t process_start_ms = raw_ms();

uint64_t Sys_UptimeMs() { return raw_ms() - process_start_ms; }

static bool manual_clock;
static unsigned manual_ms;

unsigned Sys_ClockMs() {
    if (manual_clock) {
        curtime = manual_ms;
        return curtime;
    }
    // The base drops the low 16 bits of the first reading, so the first
    // value lies in 0..65535 and later values keep counting from there.
    static uint64_t base = raw_ms() & ~(uint64_t)0xffff;
    curtime = (unsigned)(raw_ms() - base);
    return curtime;
}

void Sys_SetManualClock(unsigned ms) {
    manual_clock = true;
    manual_ms = ms;
    curtime = ms;
}

void Sys_AdvanceManualClock(unsigned ms) {
    manual_ms += ms;
    curtime = manual_ms;
}

void Sys_UseWallClock() { manual_clock = false; }

void Sys_Sleep(int msec) {
    if (msec <= 0) return;
    timespec ts{msec / 1000, (long)(msec % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) == -1 && errno == EINTR) {
    }
}

void Sys_Init() {
    // Nothing to query on POSIX: the clock is already millisecond-precise.
}

void Sys_PumpMessages() {
    // No window in this build: nothing to dispatch, only the input clock.
    sys_frame_time = (unsigned)Sys_UptimeMs();
}

// ---------------------------------------------------------------------------
// Terminal console

void Sys_ConsoleOutput(const char* text) {
    if (!sys_console_output) return;
    char clean[4096];  // the longest text one print makes
    size_t n = 0;
    for (const char* p = text; *p && n + 1 < sizeof clean; p++) {
        unsigned char c = (unsigned char)*p;
        if (c < 32 && c != '\n' && c != '\t') continue;
        if (c == 127) continue;
        clean[n++] = (char)c;
    }
    clean[n] = 0;
    fputs(clean, stdout);
    fflush(stdout);
}

// Reads whatever standard input holds without blocking and hands out one
// complete line per call. End of input means "no input" for good.
const char* Sys_ConsoleInput() {
    static char pending[4096];
    static size_t pending_length;
    static char line[4096];
    static bool input_closed;
    static bool dropping;  // inside an over-long line: skip to its newline

    for (;;) {
        char* newline = (char*)memchr(pending, '\n', pending_length);
        if (newline && dropping) {
            // The end of the over-long line: none of it is run.
            size_t length = (size_t)(newline - pending);
            memmove(pending, newline + 1, pending_length - length - 1);
            pending_length -= length + 1;
            dropping = false;
            continue;
        }
        if (newline) {
            size_t length = (size_t)(newline - pending);
            memcpy(line, pending, length);
            line[length] = 0;
            if (length > 0 && line[length - 1] == '\r') line[length - 1] = 0;
            memmove(pending, newline + 1, pending_length - length - 1);
            pending_length -= length + 1;
            return line;
        }
        if (pending_length == sizeof pending || (dropping && pending_length > 0)) {
            // An over-long line is dropped rather than run in pieces: its
            // rest, up to the newline, is dropped as it arrives.
            pending_length = 0;
            dropping = true;
        }
        if (input_closed) {
            if (pending_length == 0 || dropping) return nullptr;
            // The last line had no newline: hand it out as it is.
            memcpy(line, pending, pending_length);
            line[pending_length] = 0;
            pending_length = 0;
            return line;
        }
        pollfd pfd{0, POLLIN, 0};
        if (poll(&pfd, 1, 0) <= 0 || !(pfd.revents & (POLLIN | POLLHUP | POLLERR))) return nullptr;
        ssize_t n = read(0, pending + pending_length, sizeof pending - pending_length);
        if (n <= 0) {
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) return nullptr;
            input_closed = true;
            continue;
        }
        pending_length += (size_t)n;
    }
}

// ---------------------------------------------------------------------------
// Directory search: one open search at a time, "*" and "?" wildcards,
// letters compared without regard to case (ASCII), "*.*" matching names
// without a dot too. Hidden means a name starting with "."; nothing is a
// system file here.

static DIR* find_dir;
static std::string find_base;
static std::string find_pattern;
static std::string find_result;

static bool wild_match(const char* pattern, const char* name) {
    if (strcmp(pattern, "*.*") == 0) return true;
    // Iterative matcher with single-star backtracking: linear in practice.
    const char* star = nullptr;
    const char* resume = nullptr;
    while (*name) {
        char p = *pattern, n = *name;
        if (p >= 'A' && p <= 'Z') p = (char)(p + 32);
        if (n >= 'A' && n <= 'Z') n = (char)(n + 32);
        if (p == '*') {
            star = pattern++;
            resume = name;
        } else if (p == '?' || p == n) {
            pattern++;
            name++;
        } else if (star) {
            pattern = star + 1;
            name = ++resume;
        } else {
            return false;
        }
    }
    while (*pattern == '*') pattern++;
    return *pattern == 0;
}

static const char* find_next_entry(unsigned must_have, unsigned cant_have) {
    if (!find_dir) return nullptr;
    while (dirent* entry = readdir(find_dir)) {
        const char* name = entry->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
        if (!wild_match(find_pattern.c_str(), name)) continue;
        std::string full = find_base.empty() ? std::string(name) : find_base + "/" + name;
        if (full.size() >= PATH_MAX) continue;
        struct stat st;
        if (stat(full.c_str(), &st) != 0) continue;
        bool is_dir = S_ISDIR(st.st_mode);
        bool hidden = name[0] == '.';
        if (is_dir && (cant_have & FIND_SUBDIR)) continue;
        if (!is_dir && (must_have & FIND_SUBDIR)) continue;
        if (hidden && (cant_have & FIND_HIDDEN)) continue;
        if (!hidden && (must_have & FIND_HIDDEN)) continue;
        if (must_have & FIND_SYSTEM) continue;
        find_result = full;
        return find_result.c_str();
    }
    return nullptr;
}

const char* Sys_FindFirst(const char* pattern, unsigned must_have, unsigned cant_have) {
    if (find_dir) Sys_Error("Sys_FindFirst without close");
    const char* slash = strrchr(pattern, '/');
    const char* backslash = strrchr(pattern, '\\');
    if (backslash && (!slash || backslash > slash)) slash = backslash;
    find_base = slash ? std::string(pattern, (size_t)(slash - pattern)) : std::string();
    find_pattern = slash ? slash + 1 : pattern;
    find_dir = opendir(find_base.empty() ? "." : find_base.c_str());
    const char* found = find_next_entry(must_have, cant_have);
    if (!found) Sys_FindClose();
    return found;
}

const char* Sys_FindNext(unsigned must_have, unsigned cant_have) { return find_next_entry(must_have, cant_have); }

void Sys_FindClose() {
    if (find_dir) closedir(find_dir);
    find_dir = nullptr;
}

// ---------------------------------------------------------------------------
// Files

void Sys_Mkdir(const char* path) { mkdir(path, 0777); }

bool Sys_DeleteFile(const char* path) { return unlink(path) == 0; }

bool Sys_RenameFile(const char* from, const char* to) {
    // Never replaces an existing file.
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // Filesystems without the no-replace flag: link the new name (which
    // fails when it exists), then drop the old one.
    if (link(from, to) != 0) return false;
    if (unlink(from) != 0) {
        unlink(to);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Shared libraries

static char library_error[512];

static void note_library_error() {
    const char* why = dlerror();
    snprintf(library_error, sizeof library_error, "%s", why ? why : "unknown");
}

void* Sys_LoadLibrary(const char* path) {
    void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!library) note_library_error();
    return library;
}

void* Sys_LibrarySymbol(void* library, const char* name) {
    dlerror();  // a null symbol is only an error when dlerror says so
    void* symbol = dlsym(library, name);
    if (!symbol) note_library_error();
    return symbol;
}

bool Sys_FreeLibrary(void* library) {
    if (dlclose(library) == 0) return true;
    note_library_error();
    return false;
}

const char* Sys_LibraryError() { return library_error[0] ? library_error : "unknown"; }

// ---------------------------------------------------------------------------
// Process

void Sys_EnterProgramDirectory() {
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return;
    path[n] = 0;
    char* slash = strrchr(path, '/');
    if (!slash) return;
    *slash = 0;
    if (chdir(path[0] ? path : "/") != 0) Sys_Error("Couldn't enter the program directory %s", path);
}

// SIGTERM (a service manager stopping the server) and SIGINT (Ctrl-C) are
// only recorded: the main loop quits between frames the way `quit` does, so
// the log and a recording demo are flushed. The handler is reset by the
// first signal, so a second one ends the process at once.
static volatile sig_atomic_t quit_signal;

static void on_quit_signal(int number) { quit_signal = number; }

void Sys_InstallQuitSignals() {
    struct sigaction action {};
    action.sa_handler = on_quit_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

int Sys_QuitSignal() { return quit_signal; }

const char* Sys_SignalName(int number) { return strsignal(number); }
