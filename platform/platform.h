// The platform layer: what the engine asks of the operating system. The clock,
// sleeping, the terminal console, directory search and file operations,
// shared-library loading, quit signals and the program's directory. This
// header is the bottom of the engine's layers: it includes only the standard
// library, and every other folder may include it. platform/posix/ implements
// it; the window, GL context, input and audio device come with the client's
// own platform folder.
#pragma once

#include <cstdint>

// ---- clock ----

// Monotonic milliseconds. The first reading's low 16 bits are kept and the
// rest dropped, so the first value lies in 0..65535 and later values count
// on from there (wrapping after 49 days). Also stores the value in curtime.
unsigned Sys_ClockMs();
// Milliseconds since the process started (64 bits: never wraps).
uint64_t Sys_UptimeMs();
// The last value Sys_ClockMs returned; the network channel stamps packets
// with it.
extern unsigned curtime;
// Stamped by Sys_PumpMessages: the uptime at which this frame's input was read.
extern unsigned sys_frame_time;

// Drives the millisecond clock by hand instead of the wall clock, for tests:
// from now on Sys_ClockMs returns `ms` (and stores it in curtime) until the
// clock is advanced or set again. Sys_UseWallClock returns to the real clock.
void Sys_SetManualClock(unsigned ms);
// Moves a manual clock on by `ms` milliseconds (wrapping) and updates curtime.
void Sys_AdvanceManualClock(unsigned ms);
// Ends manual mode: Sys_ClockMs reads the wall clock again.
void Sys_UseWallClock();

// Sleeps at least msec milliseconds (nothing for 0 or less); resumes after
// signals.
void Sys_Sleep(int msec);

// ---- start-up and the message loop ----

// Platform start-up; nothing to query on POSIX (the clock is already
// millisecond-precise).
void Sys_Init();
// Dispatches the window system's pending messages (none without a window) and
// stamps sys_frame_time.
void Sys_PumpMessages();

// ---- terminal console ----

// Writes text to standard output with control bytes other than newline and
// tab removed, and flushes. Does nothing while sys_console_output is false.
void Sys_ConsoleOutput(const char* text);
// One complete line typed on standard input (without its newline), or null
// when none is waiting; never blocks. A line longer than 4095 bytes is
// dropped whole. After end of input it returns null for good.
const char* Sys_ConsoleInput();
// Whether printed text also goes to the terminal (true by default).
extern bool sys_console_output;

// ---- directory search (one search open at a time) ----

constexpr unsigned FIND_HIDDEN = 0x02;  // names starting with "."
constexpr unsigned FIND_SUBDIR = 0x08;  // directories
constexpr unsigned FIND_SYSTEM = 0x10;  // nothing is a system file here

// Starts a search for `pattern` ("dir/part*.ext": "*" and "?" in the last
// component, letters compared without regard to case, "*.*" matches every
// name). Entries must have every attribute in must_have and none in
// cant_have. Returns the first match as "dir/name", or null (and the search
// is closed). A search already open is a fatal error.
const char* Sys_FindFirst(const char* pattern, unsigned must_have, unsigned cant_have);
// The next match of the open search, or null when there is none.
const char* Sys_FindNext(unsigned must_have, unsigned cant_have);
// Closes the search; harmless when none is open.
void Sys_FindClose();

// ---- files ----

// Creates a directory (mode 0777 before the umask); an existing one is fine.
void Sys_Mkdir(const char* path);
// Deletes a file; false when it could not be deleted.
bool Sys_DeleteFile(const char* path);
// Renames a file, never replacing an existing `to`; false on failure.
bool Sys_RenameFile(const char* from, const char* to);

// ---- shared libraries ----

// Loads the shared library at `path` (resolving every symbol now, exporting
// none to later libraries). Returns its handle, or null; Sys_LibraryError
// then says why.
void* Sys_LoadLibrary(const char* path);
// The address of an exported symbol of a loaded library, or null (see
// Sys_LibraryError).
void* Sys_LibrarySymbol(void* library, const char* name);
// Unloads a library; false when the system refused (see Sys_LibraryError).
bool Sys_FreeLibrary(void* library);
// Why the last failed library call failed ("unknown" when the system gave
// no reason). Valid until the next library call.
const char* Sys_LibraryError();

// ---- process ----

// Makes the directory holding the executable the working directory (a fatal
// error when it cannot be entered).
void Sys_EnterProgramDirectory();
// Catches SIGTERM and SIGINT: the first one is recorded for Sys_QuitSignal,
// so the main loop can quit between frames; a second one, while that quit
// runs, ends the process at once.
void Sys_InstallQuitSignals();
// The number of the quit signal received, or 0.
int Sys_QuitSignal();
// A short description of a signal ("Terminated").
const char* Sys_SignalName(int number);

// ---- fatal and orderly exit (defined by the core, which runs the shutdown) ----

// The last-resort exit: shuts the client and the core down, writes the text
// to standard error and ends the process with code 1. Never blocks.
[[noreturn, gnu::format(printf, 1, 2)]] void Sys_Error(const char* format, ...);
// The orderly exit: shuts the client and the core down and ends the process
// with code 0.
[[noreturn]] void Sys_Quit();
