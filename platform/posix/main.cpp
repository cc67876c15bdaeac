// Program entry: make the executable's directory the working directory, split
// the command line by the program's own rule, start up, then turn wall-clock
// milliseconds into frames for ever.
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstring>
#include <string>

#include "core/core.h"

extern bool com_dedicated_only;
void Sys_InstallServerHost();  // host_server.cpp

static void enter_executable_directory() {
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return;
    path[n] = 0;
    char* slash = strrchr(path, '/');
    if (!slash) return;
    *slash = 0;
    if (chdir(path[0] ? path : "/") != 0) Sys_Error("Couldn't enter the program directory %s", path);
}

// SIGTERM (a service manager stopping the server) and SIGINT (Ctrl-C) quit
// as the `quit` command does, between frames: the game module is shut down,
// players are told, and the log and a recording demo are flushed and closed
// instead of losing what was still buffered. A second signal, while that
// runs, ends the process at once (the handler is reset by the first).
static volatile sig_atomic_t quit_signal;

static void on_quit_signal(int number) { quit_signal = number; }

static void install_quit_signals() {
    struct sigaction action {};
    action.sa_handler = on_quit_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

static void quit_on_signal() {
    Com_Print("%s: quitting.\n", strsignal(quit_signal));
    Com_RunGuarded(Com_Quit);
    Sys_Quit();  // reached only when the shutdown raised an error
}

int main(int argc, char** argv) {
#ifdef T2_DEDICATED_ONLY
    com_dedicated_only = true;
#endif
    enter_executable_directory();

    // The shell has already split the words; join them again and split by
    // the program's rule (bytes outside 33..126 separate, no quoting), so a
    // script or shortcut behaves the same on every platform.
    std::string line;
    for (int i = 1; i < argc; i++) {
        if (i > 1) line += ' ';
        line += argv[i];
    }
    char* words[128];
    int count = Sys_ParseCommandLine(line.data(), words, 128);

    Sys_InstallServerHost();
    install_quit_signals();
    Com_Init(count, words);

    unsigned oldtime = Sys_ClockMs();
    for (;;) {
        if (quit_signal) quit_on_signal();
        // Only an active client spins on the clock; a server, or the program
        // without a client, gives the processor back between frames.
        if (Cvar_IntValue("dedicated") || !host.client_frame) Sys_Sleep(3);
        Sys_PumpMessages();
        unsigned newtime;
        do {
            newtime = Sys_ClockMs();
        } while (newtime == oldtime);
        Com_Frame((int)(newtime - oldtime));
        oldtime = newtime;
    }
}
