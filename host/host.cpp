// Start-up and the main frame: the sequence that brings every subsystem up
// and the frame that runs through them.
#include "host/host.h"

#include <climits>
#include <cmath>

#include "core/core.h"
#include "filesystem/filesystem.h"
#include "net/netadr.h"
#include "net/netchan.h"

static uint64_t gesture_last;  // tenths of a second

void Host_Reset() { gesture_last = 0; }

// ---------------------------------------------------------------------------
// Start-up

static void com_init_steps(int argc, char** argv) {
    Z_Init();
    Com_InitArgs(argc, argv);
    Cbuf_Init();
    Cmd_Init();
    Cvar_Init();
    if (host.keys_init)
        host.keys_init();
    else
        Com_AddKeylessCommands();

    // The dedicated executable is a dedicated server whatever it is told:
    // the value is fixed before the "+set" arguments are read.
    if (com_dedicated_only) Cvar_FullSet("dedicated", "1", CV_NOSET);

    Cbuf_AddSetArgs(false);
    Cbuf_Execute();

    FS_InitFilesystem();

    Cbuf_AddText("exec default.cfg\n");
    Cbuf_Execute();
    Cbuf_AddText("exec skeldaconfig.cfg\n");
    Cbuf_Execute();
    FS_ExecConfigIfExists("autoexec.cfg");
    Cbuf_Execute();

    Cbuf_AddSetArgs(true);
    Cbuf_Execute();

    Com_RegisterVariables();
    Com_AddCommands();

    Sys_Init();
    // The terminal of a dedicated server is its console; a client keeps
    // writing to it only with this set.
    Cvar_Get("win_consolelogging", "0", 0);
    Com_SeedRandom(Sys_ClockMs());

    NET_Init();
    Netchan_Init();
    if (host.server_init) host.server_init();
    if (host.client_init && !com_dedicated->integer) host.client_init();

    Com_SetInitialized();
    Cbuf_ReplayDefer();

    FS_ExecConfigIfExists("postinit.cfg");
    Cbuf_Execute();

    if (!Cbuf_AddPlusArgs()) {
        Cbuf_AddText(com_dedicated->integer ? "dedicated_start\n" : "toggleconsole\n");
        Cbuf_Execute();
    }
    // The screen draws from here on, whichever way the start went on.
    if (host.client_end_loading) host.client_end_loading();

    Com_Print("====== " T2_PRODUCT " Initialized ======\n\n");
}

void Com_Init(int argc, char** argv) {
    try {
        com_init_steps(argc, argv);
    } catch (const com_abort&) {
        Sys_Error("Error during initialization");
    }
}

// ---------------------------------------------------------------------------
// The common frame

void Com_GestureTick(int interval, uint64_t uptime_ms) {
    uint64_t now = uptime_ms / 100;  // tenths of a second since start
    if (now - gesture_last >= (uint64_t)(interval > 0 ? interval : 0)) {
        Cbuf_ExecuteText(WHEN_NOW, "wave 2");
        gesture_last = now;
    }
}

// `grabtime` truncated toward zero. A value beyond the integers is held at
// their end (a huge interval must not turn into a negative one, which would
// run the gesture every frame); NaN counts as 0.
static int gesture_interval() {
    if (!com_grabtime) return 6;
    double v = com_grabtime->value;
    if (std::isnan(v)) return 0;
    if (v >= (double)INT_MAX) return INT_MAX;
    if (v <= (double)INT_MIN) return INT_MIN;
    return (int)v;
}

int Com_FrameLength(int msec) {
    double length;
    int avidemo = com_avidemo ? com_avidemo->integer : 0;
    double scale = com_timescale ? com_timescale->value : 1.0;
    if (avidemo >= 1)
        length = (1000 / avidemo) * scale;
    else if (com_fixedtime && com_fixedtime->value != 0)
        length = com_fixedtime->value * scale;
    else
        length = msec * scale;
    // Truncate toward zero, at least one millisecond, and never beyond int.
    if (!(length >= 1)) return 1;
    if (length >= (double)INT_MAX) return INT_MAX;
    return (int)length;
}

static void frame_body(int msec) {
    int length = Com_FrameLength(msec);

    if (com_showtrace && com_showtrace->integer) {
        Com_Print("%4i traces  %4i points\n", c_traces, c_pointcontents);
        c_traces = c_brush_traces = c_pointcontents = 0;
    }

    // The terminal is the console of a dedicated server, of a client
    // without a window, and of the full program while it has no client to
    // run the command buffer.
    if ((com_dedicated && com_dedicated->integer) || !host.client_frame ||
        (host.client_headless && host.client_headless())) {
        for (;;) {
            const char* line = Sys_ConsoleInput();
            if (line) {
                Cbuf_AddText(line);
                Cbuf_AddText("\n");
            }
            Cbuf_Execute();
            if (!line) break;
        }
    }

    Com_GestureTick(gesture_interval(), Sys_UptimeMs());

    if (!com_host_speeds || !com_host_speeds->integer) {
        if (host.server_frame) host.server_frame(length);
        if (host.client_frame) host.client_frame(length);
        return;
    }
    int before = (int)Sys_ClockMs();
    if (host.server_frame) host.server_frame(length);
    int between = (int)Sys_ClockMs();
    if (host.client_frame) host.client_frame(length);
    int after = (int)Sys_ClockMs();
    int all = after - before;
    int gm = time_after_game - time_before_game;
    int sv = between - before - gm;
    int rf = time_after_ref - time_before_ref;
    int cl = after - between - rf;
    Com_Print("all:%3i sv:%3i gm:%3i cl:%3i rf:%3i\n", all, sv, gm, cl, rf);
}

void Com_Frame(int msec) {
    try {
        frame_body(msec);
    } catch (const com_abort& abort) {
        Com_HandleAbort(abort);
    }
}
