// Startup, the main loop, printing, errors, program arguments and the thin
// platform helpers every subsystem uses.
#pragma once

#include <cstddef>
#include <cstdint>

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
[[noreturn, gnu::format(printf, 1, 2)]] void Sys_Error(const char* format, ...);
[[noreturn]] void Sys_Quit();
[[noreturn]] void Com_Quit();

// The message of the error being (or last) handled.
const char* Com_ErrorMessage();

using redirect_flush = void (*)(int target, char* buffer);
void Com_BeginRedirect(int target, char* buffer, int size, redirect_flush flush);
void Com_EndRedirect();

void Com_Init(int argc, char** argv);
// The zone, command buffer, commands and variables without the rest of
// start-up, for programs built on the core alone (tools, tests, benchmarks,
// fuzz targets). Runs once; later calls do nothing until Com_Shutdown.
void Com_InitCommandCore();
void Com_Frame(int msec);
// The length of a frame of msec milliseconds after cl_avidemo, fixedtime and
// timescale: truncated, at least 1.
int Com_FrameLength(int msec);
// The periodic gesture: runs "wave 2" when at least `interval` tenths of a
// second have passed since it last ran. Com_Frame passes Sys_UptimeMs().
void Com_GestureTick(int interval, uint64_t uptime_ms);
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
// stream; raises a drop error on corrupt data. Returns bytes produced.
int Com_Inflate(const uint8_t* in, int in_length, uint8_t* out, int out_size, int window_bits);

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
    // Text for the client's console; null: the terminal only.
    void (*console_print)(const char* text);
    // The window layer's clipboard (a zone string or null).
    char* (*clipboard_text)();
};
extern host_hooks host;

// ---- platform helpers (platform/posix) ----
unsigned Sys_ClockMs();          // monotonic milliseconds; first value < 65536
uint64_t Sys_UptimeMs();         // milliseconds since the process started
extern unsigned curtime;         // the last value Sys_ClockMs returned
extern unsigned sys_frame_time;  // stamped by Sys_PumpMessages
void Sys_Init();
void Sys_Sleep(int msec);
void Sys_PumpMessages();
void Sys_ConsoleOutput(const char* text);  // terminal, control bytes removed
const char* Sys_ConsoleInput();            // a line from stdin or null; never blocks
extern bool sys_console_output;            // text also goes to the terminal
extern bool sys_exiting;                   // a fatal exit is under way

constexpr unsigned FIND_HIDDEN = 0x02;
constexpr unsigned FIND_SUBDIR = 0x08;
constexpr unsigned FIND_SYSTEM = 0x10;
const char* Sys_FindFirst(const char* pattern, unsigned must_have, unsigned cant_have);
const char* Sys_FindNext(unsigned must_have, unsigned cant_have);
void Sys_FindClose();
void Sys_Mkdir(const char* path);
bool Sys_DeleteFile(const char* path);
bool Sys_RenameFile(const char* from, const char* to);  // never replaces `to`
char* Sys_GetClipboardText();  // zone string (tag SYS_Clipboard) or null
