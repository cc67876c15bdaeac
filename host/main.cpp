// Program entry: make the executable's directory the working directory, split
// the command line by the program's own rule, start up, then turn wall-clock
// milliseconds into frames for ever.
#include <string>

#include "core/core.h"
#include "host/host.h"

// A quit signal (a service manager stopping the server, Ctrl-C) quits as the
// `quit` command does, between frames: the game module is shut down, players
// are told, and the log and a recording demo are flushed and closed.
static void quit_on_signal() {
    Com_Print("%s: quitting.\n", Sys_SignalName(Sys_QuitSignal()));
    Com_RunGuarded(Com_Quit);
    Sys_Quit();  // reached only when the shutdown raised an error
}

int main(int argc, char** argv) {
#ifdef T2_DEDICATED_ONLY
    com_dedicated_only = true;
#endif
    Sys_EnterProgramDirectory();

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

    Host_InstallServer();
#ifndef T2_DEDICATED_ONLY
    Host_InstallClient();
#endif
    Sys_InstallQuitSignals();
    Com_Init(count, words);

    unsigned oldtime = Sys_ClockMs();
    for (;;) {
        if (Sys_QuitSignal()) quit_on_signal();
        // Only a client with a window spins on the clock; a server, or the
        // program without a client, gives the processor back between
        // frames, and a client without a window sleeps a millisecond (its
        // frame pacing needs no finer step).
        if (com_dedicated->integer || !host.client_frame)
            Sys_Sleep(3);
        else if (host.client_headless && host.client_headless())
            Sys_Sleep(1);
        Sys_PumpMessages();
        unsigned newtime;
        do {
            newtime = Sys_ClockMs();
        } while (newtime == oldtime);
        Com_Frame((int)(newtime - oldtime));
        oldtime = newtime;
    }
}
