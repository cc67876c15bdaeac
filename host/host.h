// The host: the top layer, which brings every subsystem up in order and runs
// the main frame through them. It is the only folder that calls into all of
// the others; the core reaches the server and the client back through the
// `host` table (core/common.h), which the executable fills before Com_Init.
#pragma once

#include <cstdint>

// Starts the program: zone, arguments, command buffer, commands, variables,
// keys, the "+set" arguments, the filesystem, default.cfg,
// skeldaconfig.cfg, autoexec.cfg, the "+set" arguments again, the core's
// commands and variables, the platform, network, server and client, the
// commands deferred during start-up, postinit.cfg and finally the other "+"
// commands (queued for the first frame; with none, "dedicated_start" or
// "toggleconsole"). An error during start-up is fatal.
void Com_Init(int argc, char** argv);

// One frame of msec milliseconds: typed input on a dedicated server, the
// periodic gesture, then the server frame and the client frame, under the
// abort target (a drop error abandons only this frame).
void Com_Frame(int msec);

// The length of a frame of msec milliseconds after cl_avidemo, fixedtime and
// timescale: truncated, at least 1, at most INT_MAX.
int Com_FrameLength(int msec);

// The periodic gesture: runs "wave 2" when at least `interval` tenths of a
// second have passed since it last ran. Com_Frame passes Sys_UptimeMs().
void Com_GestureTick(int interval, uint64_t uptime_ms);

// Forgets the frame's own state (the gesture clock), for a program that
// starts the engine again in one process (tests between cases).
void Host_Reset();

// Hands the core its calls into the server (host_server.cpp).
void Host_InstallServer();
// Hands the core, the variable store and the local server their calls into
// the client (host_client.cpp, linked only by the full program).
void Host_InstallClient();
