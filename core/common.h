// Printing, errors, program arguments, the core's own commands and
// variables, and the table of calls from the core up into the server and the
// client. The start-up sequence and the main frame that drive every subsystem
// live above them, in host/host.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "platform/platform.h"

struct cvar_record;

#define T2_PRODUCT "*****BelvoTarnex2"
#define T2_VERSION_NUMBER "0.11"

constexpr int MAX_NUM_ARGVS = 50;
constexpr int MAX_PRINT_MSG = 4096;
constexpr int MAX_QPATH = 64;    // game-relative names
constexpr int MAX_OSPATH = 128;  // paths on disk

// ---- print markers: the first byte of a printed text ----
constexpr char MARK_ALT = 1;          // 1 or 2: alternate character set
constexpr char MARK_COLOURS = 3;      // every "^0".."^7" sets the colour
constexpr char MARK_LINE_COLOUR = 4;  // one leading "^n" colours the first line

// ---- errors ----
enum error_kind : int { ERROR_FATAL = 0, ERROR_DROP = 1, ERROR_DISCONNECT = 2 };

// Thrown by Com_Error for drop and disconnect errors and caught at the abort
// target (start-up, the top of each frame). Deliberately not derived from
// std::exception: nothing but the abort targets may catch it.
// While any copy of it is alive the error counts as being handled: a second
// Com_Error then ends the process ("recursive error after: ...").
struct com_abort {
    int kind;
    explicit com_abort(int k);
    com_abort(const com_abort& other);
    com_abort& operator=(const com_abort&) = delete;
    ~com_abort();
};

// What the abort target does with a caught error: the error box, the server
// shut down, the client dropped. Com_Frame and Com_RunGuarded use it.
void Com_HandleAbort(const com_abort& abort);
// Runs work with its own abort target (the window-event pump, for one).
void Com_RunGuarded(void (*work)());

[[gnu::format(printf, 1, 2)]] void Com_Print(const char* format, ...);
// Prints only while `developer` is non-zero.
[[gnu::format(printf, 1, 2)]] void Com_DPrint(const char* format, ...);
[[noreturn, gnu::format(printf, 2, 3)]] void Com_Error(int kind, const char* format, ...);
// Shuts the server (telling its clients "Server quit") and the client down,
// closes the log and exits with code 0 (Sys_Quit).
[[noreturn]] void Com_Quit();
// Set once a fatal exit is under way: an error raised by its shutdown ends
// the process at once instead of unwinding.
extern bool sys_exiting;

// The message of the error being (or last) handled.
const char* Com_ErrorMessage();

using redirect_flush = void (*)(int target, char* buffer);
void Com_BeginRedirect(int target, char* buffer, int size, redirect_flush flush);
void Com_EndRedirect();

// The zone, command buffer, commands and variables without the rest of
// start-up, for programs built on the core alone (tools, tests, benchmarks,
// fuzz targets). Programs that run the server on it also call
// Com_RegisterVariables. Runs once; later calls do nothing until Com_Shutdown.
void Com_InitCommandCore();
// Registers the core's variables, in this order: host_speeds, developer,
// timescale (with its limit of 400), fixedtime, logfile, showtrace,
// dedicated, version, grabtime, cl_avidemo. Safe to call more than once.
void Com_RegisterVariables();
// Registers the core's commands and macros: echo, z_stats, z_check, the
// macros date and time, and quit (when there is no client to own it).
void Com_AddCommands();
// Registers bind, unbind, unbindall and bindlist as quiet stand-ins, for a
// program without a key system (the dedicated server), so the bindings in
// scripts shared with the client are passed over without an error each.
void Com_AddKeylessCommands();
// Marks the client start-up as done (Com_IsInitialized).
void Com_SetInitialized();
// Closes the log and releases the zone. Outside a process exit it also
// empties the variables, commands and buffers and forgets the hooks, the
// arguments and every cached variable: the core as the process starts, ready
// for Com_Init again (tests run case after case this way). The subsystems
// above shut down first.
void Com_Shutdown();

int Com_GetServerState();
void Com_SetServerState(int state);
bool Com_IsInitialized();  // set once the client start-up has run

// Program arguments (argument 0 is always "exe").
void Com_InitArgs(int argc, char** argv);
int Com_ArgCount();
const char* Com_Arg(int index);
void Com_ClearArg(int index);

// Splits a command line into at most 128 words in place (bytes outside
// 33..126 separate, no quoting); argv[0] is "exe". Returns the count.
int Sys_ParseCommandLine(char* line, char** argv, int max_args);

// Inflates one complete zlib (window_bits > 0) or raw deflate (negative)
// stream; raises a drop error on corrupt data. Returns bytes produced; when
// in_used is given it receives the input bytes the stream took (fewer than
// in_length when bytes follow the end of the stream).
int Com_Inflate(const uint8_t* in, int in_length, uint8_t* out, int out_size, int window_bits,
                int* in_used = nullptr);

// The shared pseudo-random generator (seeded in Com_Init).
void Com_SeedRandom(uint32_t seed);
uint32_t Com_Random();  // 0..0x7fffffff

// host_speeds stamps and the collision counters printed by showtrace.
extern int time_before_game, time_after_game, time_before_ref, time_after_ref;
extern int c_traces, c_brush_traces, c_pointcontents;

// ---- the core's calls into the server and the client ----
// Filled at start-up by the executable; a null entry means "not linked"
// (the dedicated build has no client).
struct host_hooks {
    void (*server_init)();
    void (*server_frame)(int msec);
    void (*server_shutdown)(const char* final_message, bool reconnect);
    void (*keys_init)();
    void (*client_init)();
    // "+" commands were given: end the loading plaque, clear notify lines.
    void (*client_end_loading)();
    void (*client_frame)(int msec);
    void (*client_drop)();
    void (*client_shutdown)();
    // Forwards an unknown command line to the server; false when there is
    // no connection (the interpreter then reports "Unknown command").
    bool (*client_forward)(const char* line);
    // The client runs without a window: the terminal is its console (typed
    // lines are read as on a dedicated server) and the main loop sleeps
    // between passes. Null: it has a window (or there is no client).
    bool (*client_headless)();
    // Text for the client's console; null: the terminal only.
    void (*console_print)(const char* text);
    // The window layer's clipboard (a zone string or null).
    char* (*clipboard_text)();
};
extern host_hooks host;

// ---- the core's file access, supplied by the filesystem when it starts ----
// `exec` reads scripts and the log opens "kconsole.log" through these; all
// null until the filesystem has started (scripts then cannot be found and
// the log stays closed).
struct core_file_hooks {
    // Loads a whole file by its game name into a zone buffer with a
    // terminating zero after the bytes; returns the length, or -1 (and null)
    // when there is no such file.
    int (*load_file)(const char* name, void** data);
    // Frees a buffer load_file returned.
    void (*free_file)(void* data);
    // Opens a file below the game directory for writing through the path
    // policy ("wb" or "ab"); null when it cannot be opened.
    FILE* (*open_write)(const char* name, const char* mode);
    // The current game directory, or "" before there is one.
    const char* (*gamedir)();
};
extern core_file_hooks core_files;

// The window layer's clipboard text (through host.clipboard_text): a zone
// string (tag SYS_Clipboard) the caller frees, or null without a window.
char* Sys_GetClipboardText();

// ---- the core's variables (registered by Com_RegisterVariables) ----
// Null until registered. Other subsystems read them here instead of
// registering them again.
extern cvar_record* com_host_speeds;
extern cvar_record* com_developer;
extern cvar_record* com_timescale;
extern cvar_record* com_fixedtime;
extern cvar_record* com_logfile;
extern cvar_record* com_showtrace;
extern cvar_record* com_dedicated;
extern cvar_record* com_grabtime;
extern cvar_record* com_avidemo;
// Set by the dedicated executable before Com_Init: it is a dedicated server
// whatever it is told.
extern bool com_dedicated_only;
