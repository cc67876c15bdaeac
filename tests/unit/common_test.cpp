// The common frame and the error paths, driven in-process through the hooks
// the executable fills at start-up.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>

#include "core/core.h"
#include "filesystem/filesystem.h"
#include "host/host.h"
#include "tests/support/core_fixture.h"
#include "tests/support/process.h"

namespace {

// Brings the core up the way the program does, on an empty temporary tree.
void init_program(const temp_dir& dir) {
    std::string base = dir.path;
    char exe[] = "exe", set[] = "+set", basedir[] = "basedir";
    char* argv[] = {exe, set, basedir, base.data()};
    Com_Init(4, argv);
}

int server_frames;
int drops;
void dropping_server_frame(int) {
    server_frames++;
    if (server_frames == 1) Com_Error(ERROR_DROP, "bad thing %d", 7);
}
void count_client_drop() { drops++; }

TEST(CommonFrame, DropErrorPrintsBoxAbandonsFrameAndNextFrameRuns) {
    temp_dir dir;
    init_program(dir);
    server_frames = drops = 0;
    bool client_frame_ran = false;
    static bool* ran = &client_frame_ran;
    host.server_frame = dropping_server_frame;
    host.client_frame = [](int) { *ran = true; };
    host.client_drop = count_client_drop;
    print_capture out;

    Com_Frame(10);
    EXPECT_NE(out.text().find("********************\nERROR: bad thing 7\n********************\n"), std::string::npos)
        << out.text();
    EXPECT_FALSE(client_frame_ran) << "the rest of the frame is abandoned";
    EXPECT_EQ(drops, 1);

    Com_Frame(10);
    EXPECT_EQ(server_frames, 2);
    EXPECT_TRUE(client_frame_ran) << "the next frame runs normally";
    host = host_hooks{};
}

TEST(CommonFrame, DisconnectErrorDropsOnlyTheClient) {
    temp_dir dir;
    init_program(dir);
    static int shutdowns;
    shutdowns = drops = 0;
    host.server_frame = [](int) { Com_Error(ERROR_DISCONNECT, "gone"); };
    host.server_shutdown = [](const char*, bool) { shutdowns++; };
    host.client_drop = count_client_drop;
    print_capture out;
    Com_Frame(10);
    EXPECT_EQ(drops, 1);
    EXPECT_EQ(shutdowns, 0);
    EXPECT_EQ(out.text().find("ERROR:"), std::string::npos);
    host = host_hooks{};
}

TEST(CommonFrame, ServerShutdownMessageNamesTheError) {
    temp_dir dir;
    init_program(dir);
    static std::string final_message;
    host.server_frame = [](int) { Com_Error(ERROR_DROP, "no map"); };
    host.server_shutdown = [](const char* message, bool reconnect) {
        final_message = message;
        EXPECT_FALSE(reconnect);
    };
    Com_Frame(10);
    EXPECT_EQ(final_message, "Server crashed: no map\n");
    host = host_hooks{};
}

TEST(CommonFrameDeathTest, SecondErrorWhileHandlingTheFirstIsRecursive) {
    temp_dir dir;
    EXPECT_EXIT(
        {
            init_program(dir);
            host.server_frame = [](int) { Com_Error(ERROR_DROP, "first"); };
            host.server_shutdown = [](const char*, bool) { Com_Error(ERROR_DROP, "second"); };
            Com_Frame(10);
        },
        testing::ExitedWithCode(1), "recursive error after: first");
}

TEST(CommonFrameDeathTest, ErrorDuringStartupIsFatal) {
    temp_dir dir;
    EXPECT_EXIT(
        {
            host.server_init = [] { Com_Error(ERROR_DROP, "cannot start"); };
            init_program(dir);
        },
        testing::ExitedWithCode(1), "Error during initialization");
}

TEST(CommonFrame, FrameLengthRules) {
    temp_dir dir;
    init_program(dir);
    struct {
        const char* fixedtime;
        const char* timescale;
        const char* avidemo;
        int msec;
        int expected;
    } cases[] = {
        {"0", "1", "0", 16, 16},      {"50", "0.5", "0", 3, 25},    {"0", "0.001", "0", 16, 1},
        {"0", "2", "0", 7, 14},       {"0", "1", "30", 5, 33},      {"0", "2", "30", 5, 66},
        {"0", "0.75", "0", 10, 7},     {"0", "1", "0.3", 9, 9},      {"0", "1e30", "0", 10, 2147483647},
        {"0", "-1", "0", 10, 1},
    };
    for (auto& c : cases) {
        Cvar_ForceSet("fixedtime", c.fixedtime);
        Cvar_ForceSet("timescale", c.timescale);
        Cvar_ForceSet("cl_avidemo", c.avidemo);
        EXPECT_EQ(Com_FrameLength(c.msec), c.expected)
            << "fixedtime " << c.fixedtime << " timescale " << c.timescale << " cl_avidemo " << c.avidemo;
    }
}

TEST(CommonFrame, TimescaleChangeIsLimited) {
    temp_dir dir;
    init_program(dir);
    Cvar_Set("timescale", "1000");
    EXPECT_STREQ(Cvar_String("timescale"), "400");
    Cvar_Set("timescale", "3");
    EXPECT_STREQ(Cvar_String("timescale"), "3");
}

TEST(CommonFrame, ShowtracePrintsAndResetsCounters) {
    temp_dir dir;
    init_program(dir);
    Cvar_Set("showtrace", "1");
    c_traces = 12;
    c_brush_traces = 3;
    c_pointcontents = 4;
    print_capture out;
    Com_Frame(1);
    EXPECT_NE(out.text().find("  12 traces     4 points\n"), std::string::npos) << out.text();
    EXPECT_EQ(c_traces + c_brush_traces + c_pointcontents, 0);
}

TEST(CommonFrame, GestureRunsWaveAsUnknownCommandWithoutClient) {
    temp_dir dir;
    init_program(dir);
    Cvar_Set("grabtime", "0");
    print_capture out;
    Com_Frame(1);
    EXPECT_NE(out.text().find("wave"), std::string::npos) << out.text();
}

// A stand-in for the client's forwarded `wave`: counts the runs.
int waves;
int bad_waves;
void count_wave() {
    if (Cmd_ArgCount() == 2 && strcmp(Cmd_Arg(1), "2") == 0)
        waves++;
    else
        bad_waves++;
}

// The gesture against a simulated uptime: "wave 2" each time `interval`
// tenths of a second have passed since the last run, counted from that run.
TEST(Gesture, RunsWaveOncePerIntervalOfUptime) {
    t2_core_init_for_tests();
    Cmd_AddCommand("wave", count_wave);
    // Runs that cross the points where the uptime in milliseconds times 10
    // (about 59.6 hours), or the milliseconds themselves (about 49.7 days),
    // leave 32 bits.
    const uint64_t before_tenths_wrap = 214745000;   // 3.4 s before 2^31 / 10 ms
    const uint64_t before_ms_wrap = 4294964000;      // 3.3 s before 2^32 ms
    const struct {
        int interval;
        uint64_t start_ms;
        uint64_t step_ms;
        uint64_t duration_ms;
        int expected;
    } cases[] = {
        {6, 0, 1, 6000, 10},
        {6, 0, 100, 6000, 10},
        {6, 0, 250, 6000, 8},  // 750 ms apart: the clock restarts at each run
        {10, 0, 1, 6000, 6},
        {1, 0, 100, 1000, 10},
        {0, 0, 250, 1000, 4},  // every call
        {-3, 0, 250, 1000, 4},
        {6, before_tenths_wrap, 1, 6000, 10},
        {6, before_ms_wrap, 1, 6000, 10},
    };
    for (const auto& c : cases) {
        // A run at the start fixes the time of the last run (a clock that
        // went back to 0 counts as due, so every case starts the same way).
        Com_GestureTick(c.interval, c.start_ms);
        waves = bad_waves = 0;
        for (uint64_t t = c.start_ms + c.step_ms; t <= c.start_ms + c.duration_ms; t += c.step_ms)
            Com_GestureTick(c.interval, t);
        EXPECT_EQ(waves, c.expected) << "interval " << c.interval << " from " << c.start_ms << " ms, steps of "
                                     << c.step_ms << " ms for " << c.duration_ms << " ms";
        EXPECT_EQ(bad_waves, 0);
    }
    Com_GestureTick(0, 0);  // the last run back at the process's start
}

// The frame passes `grabtime`, truncated, to the gesture: an interval far
// beyond this process's uptime never comes, one of 0 or less comes every
// frame. Values beyond the integers stay beyond them; NaN counts as 0.
TEST(Gesture, FrameUsesGrabtimeTruncated) {
    temp_dir dir;
    init_program(dir);
    Cmd_AddCommand("wave", count_wave);
    const struct {
        const char* grabtime;
        int waves_in_3_frames;
    } cases[] = {
        {"100000", 0}, {"0.9", 3}, {"1e10", 0}, {"-2", 3}, {"3e9", 0}, {"-1e10", 3}, {"nan", 3},
    };
    for (const auto& c : cases) {
        Cvar_Set("grabtime", c.grabtime);
        waves = 0;
        for (int i = 0; i < 3; i++) Com_Frame(1);
        EXPECT_EQ(waves, c.waves_in_3_frames) << "grabtime " << c.grabtime;
    }
}

// ---- printing ----

// What the console, the terminal and the log receive of one printed text:
// the console the text as it is; the terminal and the log the text after
// the marker rules with every byte reduced to 7 bits and without control
// bytes (line breaks and tabs apart), so outside text cannot put an escape
// sequence into either.
TEST(Print, MarkersBit7AndControlBytesPerDestination) {
    temp_dir dir;
    init_program(dir);
    Cvar_Set("logfile", "2");
    Com_Print("log opened\n");
    const std::string log_name = "basekv/kconsole.log";
    ASSERT_EQ(dir.read(log_name), "log opened\n");
    const struct {
        const char* text;
        const char* terminal;
        const char* log;
    } cases[] = {
        {"plain\n", "plain\n", "plain\n"},
        {"\x01" "alt\n", "alt\n", "alt\n"},
        {"\x02" "alt\n", "alt\n", "alt\n"},
        {"\x03^1red ^7white ^8\n", "red white ^8\n", "red white ^8\n"},
        {"\x04^2abc ^3d\n", "abc ^3d\n", "abc ^3d\n"},
        {"\x04plain\n", "plain\n", "plain\n"},
        {"x\x03^1y\n", "x^1y\n", "x^1y\n"},  // a marker only as the first byte
        {"caf\xe9\n", "cafi\n", "cafi\n"},
        {"\x01\xe8\xe9\n", "hi\n", "hi\n"},
        {"\x03^\xb1x\n", "^1x\n", "^1x\n"},  // codes are found before the 7-bit reduction
        {"\x81hi\n", "hi\n", "hi\n"},  // not a marker: reduced to byte 1, dropped
        {"a\x02" "b\tc\r\x7f\x1b[31m\x05\n", "ab\tc[31m\n", "ab\tc[31m\n"},
        // A C1 control (CSI) is ESC after the 7-bit reduction: dropped too.
        {"\x9b" "2J\x1b]0;title\x07ok\n", "2J]0;titleok\n", "2J]0;titleok\n"},
    };
    for (const auto& c : cases) {
        size_t logged = dir.read(log_name).size();
        print_capture console;
        testing::internal::CaptureStdout();
        Com_Print("%s", c.text);
        std::string terminal = testing::internal::GetCapturedStdout();
        EXPECT_EQ(console.text(), c.text);
        EXPECT_EQ(terminal, c.terminal) << "printed: " << c.text;
        EXPECT_EQ(dir.read(log_name).substr(logged), c.log) << "printed: " << c.text;
    }

    // With the terminal output off, the log still gets the text.
    sys_console_output = false;
    size_t logged = dir.read(log_name).size();
    testing::internal::CaptureStdout();
    Com_Print("\x03quiet^2\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(dir.read(log_name).substr(logged), "quiet\n");
    sys_console_output = true;
}


std::string flushed;
void flush_to_string(int target, char* buffer) {
    EXPECT_EQ(target, 9);
    flushed += buffer;
    flushed += "|";
}

TEST(Print, RedirectCapturesAndFlushesBeforeOverflow) {
    t2_core_init_for_tests();
    char buffer[16];
    flushed.clear();
    Com_BeginRedirect(9, buffer, sizeof buffer, flush_to_string);
    Com_Print("0123456789");
    Com_Print("abcdefgh");  // does not fit beside the first: flushed first
    EXPECT_EQ(flushed, "0123456789|");
    // A text longer than the whole buffer goes through in pieces.
    Com_Print("%s", std::string(40, 'z').c_str());
    Com_EndRedirect();
    EXPECT_EQ(flushed, "0123456789|abcdefgh|zzzzzzzzzzzzzzz|zzzzzzzzzzzzzzz|zzzzzzzzzz|");
}

// A receiver that reports a failed send, as the network layer does.
static void flush_that_complains(int, char* text) {
    flushed += text;
    flushed += "|";
    Com_Print("send failed\n");
}

static void flush_that_raises(int, char*) { Com_Error(ERROR_DROP, "send broke"); }

TEST(Print, WhatTheReceiverPrintsWhileFlushingGoesToTheConsole) {
    t2_core_init_for_tests();
    char buffer[16];
    flushed.clear();
    Com_BeginRedirect(9, buffer, sizeof buffer, flush_that_complains);
    Com_Print("%s", std::string(40, 'z').c_str());
    Com_EndRedirect();
    EXPECT_EQ(flushed, "zzzzzzzzzzzzzzz|zzzzzzzzzzzzzzz|zzzzzzzzzz|");

    // A receiver that raises ends the redirect; the next one captures again.
    Com_BeginRedirect(9, buffer, sizeof buffer, flush_that_raises);
    EXPECT_THROW(Com_Print("%s", std::string(20, 'y').c_str()), com_abort);
    flushed.clear();
    Com_BeginRedirect(9, buffer, sizeof buffer, flush_to_string);
    Com_Print("again");
    Com_EndRedirect();
    EXPECT_EQ(flushed, "again|");
}

TEST(Print, BeginRedirectIgnoresIncompleteArguments) {
    t2_core_init_for_tests();
    char buffer[16];
    flushed.clear();
    Com_BeginRedirect(0, buffer, sizeof buffer, flush_to_string);
    Com_BeginRedirect(9, nullptr, sizeof buffer, flush_to_string);
    Com_BeginRedirect(9, buffer, 0, flush_to_string);
    Com_BeginRedirect(9, buffer, sizeof buffer, nullptr);
    Com_EndRedirect();
    EXPECT_EQ(flushed, "");
}

TEST(Print, DropErrorEndsAnActiveRedirect) {
    t2_core_init_for_tests();
    char buffer[64];
    flushed.clear();
    Com_BeginRedirect(9, buffer, sizeof buffer, flush_to_string);
    Com_Print("before");
    EXPECT_THROW(Com_Error(ERROR_DROP, "oops"), com_abort);
    EXPECT_EQ(flushed, "before|") << "what was captured reaches its receiver";
    Com_Print("after\n");  // goes to the terminal, not the old receiver
    EXPECT_EQ(flushed, "before|");
}

// ---- command line and arguments ----

TEST(CommandLine, SplitRules) {
    struct {
        const char* line;
        std::vector<std::string> words;
    } cases[] = {
        {"", {"exe"}},
        {"  +set  a  b ", {"exe", "+set", "a", "b"}},
        {"one\ttwo\x7fthree", {"exe", "one", "two", "three"}},
        {"caf\xe9x", {"exe", "caf", "x"}},
        {"\"quoted words\"", {"exe", "\"quoted", "words\""}},
        {"end", {"exe", "end"}},
    };
    for (auto& c : cases) {
        std::string line = c.line;
        char* argv[128];
        int argc = Sys_ParseCommandLine(line.data(), argv, 128);
        ASSERT_EQ(argc, (int)c.words.size()) << c.line;
        for (int i = 0; i < argc; i++) EXPECT_EQ(argv[i], c.words[i]) << c.line;
    }
}

TEST(CommandLine, StopsAt128Words) {
    std::string line;
    for (int i = 0; i < 200; i++) line += "w ";
    char* argv[128];
    EXPECT_EQ(Sys_ParseCommandLine(line.data(), argv, 128), 128);
}

TEST(ProgramArguments, LongOrNullArgumentsAreEmptyAndClearable) {
    t2_core_init_for_tests();
    std::string long_word(128, 'a'), ok_word(127, 'b');
    char exe[] = "exe";
    char* argv[] = {exe, long_word.data(), nullptr, ok_word.data()};
    Com_InitArgs(4, argv);
    EXPECT_EQ(Com_ArgCount(), 4);
    EXPECT_STREQ(Com_Arg(1), "");
    EXPECT_STREQ(Com_Arg(2), "");
    EXPECT_EQ(Com_Arg(3), ok_word);
    EXPECT_STREQ(Com_Arg(4), "");
    EXPECT_STREQ(Com_Arg(-1), "");
    Com_ClearArg(3);
    EXPECT_STREQ(Com_Arg(3), "");
}

// ---- inflate ----

// A raw deflate stream (no zlib header), as compressed packets carry.
std::string raw_deflate(const std::string& text) {
    z_stream s{};
    deflateInit2(&s, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::string out(256, '\0');
    s.next_in = (Bytef*)text.data();
    s.avail_in = (uInt)text.size();
    s.next_out = (Bytef*)out.data();
    s.avail_out = (uInt)out.size();
    deflate(&s, Z_FINISH);
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

TEST(Inflate, RawDeflateRoundTripAndCorruptData) {
    t2_core_init_for_tests();
    std::string text = "hello hello hello hello";
    std::string packed = raw_deflate(text);
    uint8_t out[64];
    int n = Com_Inflate((const uint8_t*)packed.data(), (int)packed.size(), out, sizeof out, -15);
    ASSERT_EQ(n, (int)text.size());
    EXPECT_EQ(std::string((char*)out, n), text);

    // Cut short: an error naming the inflate step, never a crash.
    try {
        Com_Inflate((const uint8_t*)packed.data(), (int)packed.size() / 2, out, sizeof out, -15);
        FAIL() << "no error for truncated data";
    } catch (const com_abort& a) {
        EXPECT_EQ(a.kind, ERROR_DROP);
        EXPECT_NE(std::string(Com_ErrorMessage()).find("ZLib data error! Error"), std::string::npos);
        EXPECT_NE(std::string(Com_ErrorMessage()).find("on inflate.\nMessage: "), std::string::npos);
    }
    // Output area too small is the same error.
    EXPECT_THROW(Com_Inflate((const uint8_t*)packed.data(), (int)packed.size(), out, 4, -15), com_abort);
}

// ---- shutdown ----

// What the unit tests' main does between cases: after it, start-up runs as in
// a new process. A variable that start-up protects (basedir) takes the new
// command line's value, and nothing the first run defined is left.
TEST(CommonShutdown, ReturnsEverySubsystemToTheStateTheProcessStartsIn) {
    temp_dir first;
    init_program(first);
    host.server_frame = [](int) {};
    Cmd_ExecuteLine("alias leftover echo old");
    Cmd_ExecuteLine("trigger leftover old message");
    Cmd_ExecuteLine("set leftover_info x u");
    Cbuf_AddText("wait 5\necho queued\n");
    ASSERT_TRUE(Com_IsInitialized());

    t2_reset_for_tests();
    EXPECT_EQ(Cvar_First(), nullptr);
    EXPECT_FALSE(Cmd_Exists("echo"));
    EXPECT_FALSE(Cmd_Exists("set"));
    EXPECT_STREQ(Cmd_MacroValue("date"), "");
    EXPECT_EQ(Cbuf_PendingLength(), 0);
    EXPECT_STREQ(Cvar_Userinfo(), "");
    EXPECT_FALSE(userinfo_modified);
    EXPECT_FALSE(Com_IsInitialized());
    EXPECT_EQ(host.server_frame, nullptr);
    EXPECT_EQ(Com_ArgCount(), 0);
    EXPECT_STREQ(FS_Gamedir(), "");
    EXPECT_EQ(Z_TotalStats().blocks, 0);
    EXPECT_EQ(Z_TotalStats().bytes, 0);

    temp_dir second;
    init_program(second);
    EXPECT_EQ(std::string(Cvar_String("basedir")), second.path);
    EXPECT_EQ(std::string(FS_Gamedir()), second.path + "/basekv");
    print_capture out;
    Cmd_ExecuteLine("leftover");
    Cmd_CheckTriggers("an old message");
    Cbuf_Execute();
    EXPECT_EQ(out.text(), "Unknown command \"leftover\"\n");
    EXPECT_STREQ(Cvar_Userinfo(), "\\grabtime\\6");
}

}  // namespace
