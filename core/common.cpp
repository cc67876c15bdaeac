// Printing, errors, the program arguments, the core's commands and variables,
// and the fatal and orderly exits.
//
// Sections, in order:
//   Program arguments
//   Server state and small accessors
//   Pseudo-random numbers
//   Printing
//   Errors
//   Inflate
//   Commands and macros of the core
//   The core's commands and variables
//   Fatal and orderly exit
#include "core/common.h"

#include <zlib.h>

#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include <unistd.h>

#include "core/cmd.h"
#include "core/cvar.h"
#include "core/shared.h"
#include "core/zone.h"

// Product and version, a short build note, four blanks, then the build tag
// (processor, build date, platform, build kind). It travels in the server
// info, whose values stay below 64 characters.
#define T2_VERSION_STRING T2_PRODUCT " v" T2_VERSION_NUMBER " posix    x64 " __DATE__ " Linux RELEASE"
static_assert(sizeof(T2_VERSION_STRING) <= 64, "the version must fit an info value");

host_hooks host;
core_file_hooks core_files;
bool com_dedicated_only;
bool sys_exiting;

int time_before_game, time_after_game, time_before_ref, time_after_ref;
int c_traces, c_brush_traces, c_pointcontents;

static int com_argc;
static char com_argv[MAX_NUM_ARGVS][128];

static int server_state;
static bool com_initialized;
static bool command_core_started;  // Com_InitCommandCore has run

cvar_record* com_host_speeds;
cvar_record* com_developer;
cvar_record* com_timescale;
cvar_record* com_fixedtime;
cvar_record* com_logfile;
cvar_record* com_showtrace;
cvar_record* com_dedicated;
cvar_record* com_grabtime;
cvar_record* com_avidemo;

static FILE* logfile;
static bool log_opening;
static char log_failed_in[MAX_OSPATH];  // the game directory the log could not open in

// Redirect state.
static int rd_target;
static char* rd_buffer;
static int rd_size;
static redirect_flush rd_flush;

// Error state: the message and the recursion flag. The flag is raised by
// Com_Error and lowered when the error has been handled at the abort target.
static char com_errormsg[MAX_PRINT_MSG];
static bool com_error_active;


// ---------------------------------------------------------------------------
// Program arguments

void Com_InitArgs(int argc, char** argv) {
    if (argc > MAX_NUM_ARGVS) Com_Error(ERROR_FATAL, "argc > MAX_NUM_ARGVS");
    com_argc = argc < 0 ? 0 : argc;
    for (int i = 0; i < com_argc; i++) {
        if (!argv[i] || strlen(argv[i]) >= sizeof com_argv[i])
            com_argv[i][0] = 0;
        else
            Com_StrCopy(com_argv[i], argv[i], sizeof com_argv[i]);
    }
}

int Com_ArgCount() { return com_argc; }

const char* Com_Arg(int index) {
    if (index < 0 || index >= com_argc) return "";
    return com_argv[index];
}

void Com_ClearArg(int index) {
    if (index < 0 || index >= com_argc) return;
    com_argv[index][0] = 0;
}

int Sys_ParseCommandLine(char* line, char** argv, int max_args) {
    static char exe_name[] = "exe";
    int argc = 0;
    if (max_args < 1) return 0;
    argv[argc++] = exe_name;
    auto is_token = [](char c) {
        int v = (signed char)c;
        return v >= 33 && v <= 126;
    };
    char* p = line;
    while (p && *p && argc < max_args) {
        while (*p && !is_token(*p)) p++;
        if (!*p) break;
        argv[argc++] = p;
        while (*p && is_token(*p)) p++;
        if (!*p) break;  // the token ended with the line: nothing to overwrite
        *p++ = 0;
    }
    return argc;
}

// ---------------------------------------------------------------------------
// Server state and small accessors

int Com_GetServerState() { return server_state; }
void Com_SetServerState(int state) { server_state = state; }
bool Com_IsInitialized() { return com_initialized; }
void Com_SetInitialized() { com_initialized = true; }
const char* Com_ErrorMessage() { return com_errormsg; }

// ---------------------------------------------------------------------------
// Pseudo-random numbers: one generator for the whole program (the `random`
// command and every other random choice), so a seed reproduces a run.

static uint32_t random_state = 0x2545f491u;

void Com_SeedRandom(uint32_t seed) { random_state = seed ? seed : 0x2545f491u; }

uint32_t Com_Random() {
    // xorshift32: small, fast, and the same on every platform.
    uint32_t x = random_state;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    random_state = x;
    return x & 0x7fffffffu;
}

// ---------------------------------------------------------------------------
// Printing

void Com_BeginRedirect(int target, char* buffer, int size, redirect_flush flush) {
    if (!target || !buffer || size <= 0 || !flush) return;
    rd_target = target;
    rd_buffer = buffer;
    rd_size = size;
    rd_flush = flush;
    rd_buffer[0] = 0;
}

// What the receiver prints while it is handed the text (a failed send
// reports itself) goes to the console: into the buffer it would flush again
// and again.
static bool rd_flushing;

static void flush_redirect() {
    rd_flushing = true;
    rd_flush(rd_target, rd_buffer);
    rd_flushing = false;
}

void Com_EndRedirect() {
    if (rd_flush && rd_buffer && !rd_flushing) flush_redirect();
    rd_target = 0;
    rd_buffer = nullptr;
    rd_size = 0;
    rd_flush = nullptr;
    rd_flushing = false;
}

// Appends to the redirect buffer, flushing first when the text does not fit.
// A text longer than the whole buffer goes in pieces, so the buffer can never
// overflow whatever its size.
static void redirect_append(const char* text) {
    size_t length = strlen(text);
    while (length > 0) {
        size_t used = strlen(rd_buffer);
        if (used > 0 && used + length > (size_t)rd_size - 1) {
            flush_redirect();
            if (!rd_buffer) return;  // the receiver ended the redirect
            rd_buffer[0] = 0;
            used = 0;
        }
        size_t room = (size_t)rd_size - 1 - used;
        if (room == 0) return;  // a one-byte buffer holds nothing
        size_t piece = length < room ? length : room;
        memcpy(rd_buffer + used, text, piece);
        rd_buffer[used + piece] = 0;
        text += piece;
        length -= piece;
    }
}

// The text as the terminal and the log get it: marker handling, then every
// byte reduced to 7 bits, and control bytes other than line breaks and tabs
// dropped. Much printed text comes from outside (server prints, player
// names); none of it may reach a terminal or a log viewer as an escape
// sequence (a byte of 0x9b or 0x1b becomes ESC after the reduction).
static void strip_markers(const char* text, char* out, size_t size) {
    const char* p = text;
    bool all_codes = false;
    if (*p == 1 || *p == 2) {
        p++;
    } else if (*p == MARK_COLOURS) {
        p++;
        all_codes = true;
    } else if (*p == MARK_LINE_COLOUR) {
        p++;
        if (p[0] == '^' && p[1] >= '0' && p[1] <= '7') p += 2;
    }
    size_t n = 0;
    while (*p && n + 1 < size) {
        if (all_codes && p[0] == '^' && p[1] >= '0' && p[1] <= '7') {
            p += 2;
            continue;
        }
        char c = (char)(*p++ & 0x7f);
        if ((c < 32 && c != '\n' && c != '\t') || c == 127) continue;
        out[n++] = c;
    }
    out[n] = 0;
}

static void log_write(const char* text) {
    if (!com_logfile || com_logfile->integer == 0) {
        if (!logfile) return;
        if (!com_logfile || com_logfile->integer == 0) return;
    }
    if (!logfile) {
        // The log lives in the game directory; it cannot open before the
        // filesystem knows that directory. It opens through the path policy
        // (a pipe or device of that name never opens, so it cannot block);
        // a failure is reported once for each game directory, and what the
        // report prints is not logged.
        const char* dir = core_files.gamedir ? core_files.gamedir() : "";
        if (!dir || !dir[0] || log_opening || strcmp(log_failed_in, dir) == 0) return;
        log_opening = true;
        logfile = core_files.open_write("kconsole.log", com_logfile->integer >= 3 ? "ab" : "wb");
        log_opening = false;
        if (!logfile) {
            Com_StrCopy(log_failed_in, dir, sizeof log_failed_in);
            return;
        }
    }
    fputs(text, logfile);
    if (com_logfile->integer >= 2) fflush(logfile);
}

static void print_text(const char* text) {
    if (rd_target && !rd_flushing) {
        redirect_append(text);
        return;
    }
    if (host.console_print) host.console_print(text);
    char plain[MAX_PRINT_MSG];
    strip_markers(text, plain, sizeof plain);
    Sys_ConsoleOutput(plain);
    log_write(plain);
}

static void vprint(const char* format, va_list args) {
    char text[MAX_PRINT_MSG];
    vsnprintf(text, sizeof text, format, args);
    print_text(text);
}

void Com_Print(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vprint(format, args);
    va_end(args);
}

void Com_DPrint(const char* format, ...) {
    if (!com_developer || !com_developer->integer) return;
    va_list args;
    va_start(args, format);
    vprint(format, args);
    va_end(args);
}

static void close_log() {
    log_failed_in[0] = 0;
    if (logfile) {
        fclose(logfile);
        logfile = nullptr;
    }
}

// ---------------------------------------------------------------------------
// Errors

// Shutting the server and the client down is safe to call any number of
// times and before either was started: the hooks themselves guard it.
static void shutdown_server(const char* message) {
    if (host.server_shutdown) host.server_shutdown(message, false);
}
static void shutdown_client() {
    if (host.client_shutdown) host.client_shutdown();
}
static void drop_client() {
    if (host.client_drop) host.client_drop();
}

void Com_Error(int kind, const char* format, ...) {
    if (sys_exiting) {
        // Raised by the shutdown of a fatal exit: nothing to unwind to.
        va_list args;
        va_start(args, format);
        vfprintf(stderr, format, args);
        va_end(args);
        fputc('\n', stderr);
        _exit(1);
    }
    if (com_error_active) Sys_Error("recursive error after: %s", com_errormsg);
    com_error_active = true;

    va_list args;
    va_start(args, format);
    vsnprintf(com_errormsg, sizeof com_errormsg, format, args);
    va_end(args);

    // Output captured for a remote operator must not swallow the error and
    // everything after it.
    if (rd_target) Com_EndRedirect();

    if (kind == ERROR_DROP || kind == ERROR_DISCONNECT) throw com_abort(kind);

    char message[MAX_PRINT_MSG + 32];
    snprintf(message, sizeof message, "Server fatal crashed: %s\n", com_errormsg);
    shutdown_server(message);
    shutdown_client();
    if (logfile) {
        fprintf(logfile, "Fatal Error\n*****************************\n%s\n*****************************\n", com_errormsg);
        close_log();
    }
    Sys_Error("%s", com_errormsg);
}

static int aborts_alive;
com_abort::com_abort(int k) : kind(k) { aborts_alive++; }
com_abort::com_abort(const com_abort& other) : kind(other.kind) { aborts_alive++; }
com_abort::~com_abort() {
    if (--aborts_alive == 0) com_error_active = false;
}

void Com_HandleAbort(const com_abort& abort) {
    if (abort.kind == ERROR_DISCONNECT) {
        drop_client();
        return;
    }
    Com_Print("********************\nERROR: %s\n********************\n", com_errormsg);
    char message[MAX_PRINT_MSG + 32];
    snprintf(message, sizeof message, "Server crashed: %s\n", com_errormsg);
    shutdown_server(message);
    drop_client();
}

void Com_Quit() {
    shutdown_server("Server quit\n");
    shutdown_client();
    close_log();
    Sys_Quit();
}

void Com_Shutdown() {
    close_log();
    if (sys_exiting) {
        // On the way out of the process the zone goes in one careful walk: a
        // damaged block must not raise a second error that hides the first.
        Z_FreeAll();
        return;
    }
    // Otherwise the core returns to the state the process starts in, so
    // Com_Init (or Com_InitCommandCore) may run again.
    Cvar_Shutdown();
    Cmd_Shutdown();
    Z_FreeAll();
    command_core_started = false;
    com_dedicated_only = false;
    host = host_hooks{};
    com_argc = 0;
    server_state = 0;
    com_initialized = false;
    core_files = core_file_hooks{};
    for (cvar_record** var : {&com_host_speeds, &com_developer, &com_timescale, &com_fixedtime, &com_logfile,
                              &com_showtrace, &com_dedicated, &com_grabtime, &com_avidemo})
        *var = nullptr;
    log_opening = false;
    rd_target = 0;
    rd_buffer = nullptr;
    rd_size = 0;
    rd_flush = nullptr;
    rd_flushing = false;
    com_errormsg[0] = 0;
    Com_SeedRandom(0);
    time_before_game = time_after_game = time_before_ref = time_after_ref = 0;
    c_traces = c_brush_traces = c_pointcontents = 0;
}

// ---------------------------------------------------------------------------
// Inflate

int Com_Inflate(const uint8_t* in, int in_length, uint8_t* out, int out_size, int window_bits, int* in_used) {
    z_stream stream{};
    stream.next_in = const_cast<Bytef*>(in);
    stream.avail_in = in_length > 0 ? (uInt)in_length : 0;
    stream.next_out = out;
    stream.avail_out = out_size > 0 ? (uInt)out_size : 0;

    int code = inflateInit2(&stream, window_bits);
    if (code != Z_OK)
        Com_Error(ERROR_DROP, "ZLib data error! Error %d on inflateInit.\nMessage: %s", code,
                  stream.msg ? stream.msg : zError(code));

    code = inflate(&stream, Z_FINISH);
    if (code != Z_STREAM_END) {
        // End the stream before raising, so a bad packet leaks nothing.
        char message[256];
        Com_StrCopy(message, stream.msg ? stream.msg : zError(code), sizeof message);
        inflateEnd(&stream);
        Com_Error(ERROR_DROP, "ZLib data error! Error %d on inflate.\nMessage: %s", code, message);
    }
    int produced = (int)stream.total_out;
    if (in_used) *in_used = (int)stream.total_in;
    code = inflateEnd(&stream);
    if (code != Z_OK)
        Com_Error(ERROR_DROP, "ZLib data error! Error %d on inflateEnd.\nMessage: %s", code,
                  stream.msg ? stream.msg : zError(code));
    return produced;
}

// ---------------------------------------------------------------------------
// Commands and macros of the core

static void Echo_f() {
    char text[MAX_PRINT_MSG];
    text[0] = MARK_COLOURS;
    text[1] = 0;
    for (int i = 1; i < Cmd_ArgCount(); i++) {
        if (i > 1) Com_StrCat(text, " ", sizeof text);
        Com_StrCat(text, Cmd_Arg(i), sizeof text);
    }
    Com_Print("%s\n", text);
}

static void Date_m(char* buffer, int size) {
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    strftime(buffer, (size_t)size, "%Y-%m-%d", &local);
}

static void Time_m(char* buffer, int size) {
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    strftime(buffer, (size_t)size, "%H-%M", &local);
}

static void Quit_f() { Com_Quit(); }

static void Timescale_changed(cvar_record* var, const char*) {
    if (var->value > 400) Cvar_Set(var->name, "400");
}

// Without a key system (the dedicated server, and the full program until it
// has a client) there are no keys to bind: the binding commands of scripts
// shared with the client, default.cfg first, are passed over quietly instead
// of each line being an unknown command.
static void Keys_Absent_f() { Com_DPrint("%s: no keys in this program, ignored\n", Cmd_Arg(0)); }
static void Keys_AbsentList_f() { Com_Print("No key bindings: this program has no keys.\n"); }

void Com_AddKeylessCommands() {
    for (const char* name : {"bind", "unbind", "unbindall"}) Cmd_AddCommand(name, Keys_Absent_f);
    Cmd_AddCommand("bindlist", Keys_AbsentList_f);
}

// ---------------------------------------------------------------------------
// The core's commands and variables

void Com_InitCommandCore() {
    if (command_core_started) return;
    command_core_started = true;
    Z_Init();
    Cbuf_Init();
    Cmd_Init();
    Cvar_Init();
}

void Com_AddCommands() {
    Cmd_AddCommand("echo", Echo_f);
    Cmd_AddCommand("z_stats", Z_Stats_f);
    Cmd_AddCommand("z_check", Z_Check_f);
    Cmd_AddMacro("date", Date_m);
    Cmd_AddMacro("time", Time_m);
    // Without a client the core owns `quit`; a client registers its own.
    if ((com_dedicated && com_dedicated->integer) || !host.client_init) Cmd_AddCommand("quit", Quit_f);
}

void Com_RegisterVariables() {
    com_host_speeds = Cvar_Get("host_speeds", "0", 0);
    com_developer = Cvar_Get("developer", "0", 0);
    com_timescale = Cvar_Get("timescale", "1", CV_CHEAT);
    com_fixedtime = Cvar_Get("fixedtime", "0", CV_CHEAT);
    com_logfile = Cvar_Get("logfile", "0", 0);
    com_showtrace = Cvar_Get("showtrace", "0", 0);
    com_dedicated = Cvar_Get("dedicated", com_dedicated_only ? "1" : "0", CV_NOSET);
    if (com_dedicated_only && !com_dedicated->integer) Cvar_ForceSet("dedicated", "1");
    com_timescale->changed = Timescale_changed;
    if (com_timescale->value > 400) Cvar_ForceSet("timescale", "400");
    Cvar_Get("version", T2_VERSION_STRING, CV_SERVERINFO | CV_READONLY);
    com_grabtime = Cvar_Get("grabtime", "6", CV_USERINFO);
    // Read by every frame; registered here so a dedicated server (which runs
    // no client start-up) has it too.
    com_avidemo = Cvar_Get("cl_avidemo", "0", CV_CHEAT);
}

// ---------------------------------------------------------------------------
// Fatal and orderly exit

void Sys_Error(const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);

    // An error raised by the shutdown below ends the process at once.
    if (sys_exiting) {
        fprintf(stderr, "%s\n", text);
        _exit(1);
    }
    sys_exiting = true;
    if (host.client_shutdown) host.client_shutdown();
    Com_Shutdown();
    fflush(stdout);
    fprintf(stderr, "%s\n", text);
    exit(1);
}

void Sys_Quit() {
    sys_exiting = true;
    if (host.client_shutdown) host.client_shutdown();
    Com_Shutdown();
    fflush(stdout);
    exit(0);
}

char* Sys_GetClipboardText() {
    // There is no clipboard without a window; the client's window layer
    // provides one when it exists.
    if (host.clipboard_text) return host.clipboard_text();
    return nullptr;
}

void Com_RunGuarded(void (*work)()) {
    try {
        work();
    } catch (const com_abort& abort) {
        Com_HandleAbort(abort);
    }
}
