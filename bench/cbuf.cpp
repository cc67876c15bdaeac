// Running a 60 KB script through the command buffer: variable sets, alias
// definitions and calls, conditionals, comments and expansion.
#include <benchmark/benchmark.h>

#include <string>

#include "core/core.h"

// Feeds one generated script through the command buffer, either appended or inserted, and reports
// time and bytes per second. Both benchmarks call setup_core first, because the lines from
// make_script use the nop command registered there. The script is built before the timed loop, so
// only queueing and execution are measured.
static void Nop_f() {}

static void setup_core() {
    static bool done = false;
    if (done) return;
    done = true;
    Com_InitCommandCore();
    Cmd_AddCommand("nop", Nop_f);
    // The redirect stays on after this function returns, so its buffer has to be static. The
    // callback drops the collected text by ending the string at its first byte.
    static char sink[1 << 14];
    Com_BeginRedirect(1, sink, sizeof sink, [](int, char* buffer) { buffer[0] = 0; });
}

static std::string make_script(size_t size) {
    std::string script;
    // The size is unsigned, so it must be at least 200 or the subtraction wraps. For 61,440 the
    // loop stops at the first length of 61,240 or more.
    for (int i = 0; script.size() < size - 200; i++) {
        switch (i % 6) {
        case 0: script += "set bench_var" + std::to_string(i % 300) + " \"value " + std::to_string(i) + "\"\n"; break;
        case 1: script += "alias bench_alias" + std::to_string(i % 50) + " \"nop $1 $2-\"\n"; break;
        case 2: script += "nop one two \"three four\" $bench_var" + std::to_string(i % 300) + "; nop five\n"; break;
        case 3: script += "if $bench_var0 eq \"value 0\" then nop yes else nop no\n"; break;
        case 4: script += "// a comment line that the tokenizer skips at once\n"; break;
        case 5: script += "bench_alias" + std::to_string(i % 50) + " a b c\n"; break;
        }
    }
    return script;
}

static void BM_CbufExecuteScript(benchmark::State& state) {
    setup_core();
    std::string script = make_script(60 * 1024);
    for (auto _ : state) {
        Cbuf_AddText(script.c_str());
        Cbuf_Execute();
        // Text left pending would run in the next iteration and distort its time.
        if (Cbuf_PendingLength()) state.SkipWithError("script did not run to the end");
    }
    state.SetBytesProcessed(state.iterations() * (int64_t)script.size());
    state.counters["script_bytes"] = (double)script.size();
}
BENCHMARK(BM_CbufExecuteScript)->Unit(benchmark::kMillisecond);

// The same script inserted at the front, as `exec` does.
static void BM_CbufInsertAndExecute(benchmark::State& state) {
    setup_core();
    std::string script = make_script(60 * 1024);
    for (auto _ : state) {
        Cbuf_InsertText(script.c_str());
        Cbuf_Execute();
    }
    state.SetBytesProcessed(state.iterations() * (int64_t)script.size());
}
BENCHMARK(BM_CbufInsertAndExecute)->Unit(benchmark::kMillisecond);
