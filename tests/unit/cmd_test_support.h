// Shared helpers of the interpreter and variable tests: a started program on
// a temporary tree, a command that records its arguments, and running text
// through the buffer with the printed output captured.
#pragma once

#include <string>
#include <vector>

#include "core/core.h"
#include "host/host.h"
#include "tests/support/core_fixture.h"
#include "tests/support/process.h"

namespace cmdtest {

struct recorded_line {
    std::vector<std::string> argv;
    std::string args;
    cmd_origin origin;
};

inline std::vector<recorded_line>& recorded() {
    static std::vector<recorded_line> lines;
    return lines;
}

inline void Rec_f() {
    recorded_line line;
    for (int i = 0; i < Cmd_ArgCount(); i++) line.argv.push_back(Cmd_Arg(i));
    line.args = Cmd_Args();
    line.origin = Cmd_CurrentOrigin();
    recorded().push_back(line);
}

// The recorded lines, each as its arguments joined by '|'.
inline std::vector<std::string> recorded_words() {
    std::vector<std::string> out;
    for (const recorded_line& line : recorded()) {
        std::string joined;
        for (size_t i = 0; i < line.argv.size(); i++) joined += (i ? "|" : "") + line.argv[i];
        out.push_back(joined);
    }
    return out;
}

// Brings the program up on a fresh tree (so start-up has finished, as it has
// for everything typed at the console) and registers `rec`.
inline void start_program(const temp_dir& dir) {
    std::string base = dir.path;
    char exe[] = "exe", set[] = "+set", basedir[] = "basedir";
    char* argv[] = {exe, set, basedir, base.data()};
    Com_Init(4, argv);
    Cmd_AddCommand("rec", Rec_f);
    recorded().clear();
}

// Text with the colour marker of echo removed.
inline std::string without_markers(std::string text) {
    std::string out;
    for (char c : text)
        if (c != MARK_COLOURS) out += c;
    return out;
}

// Appends text, runs the buffer, returns what was printed.
inline std::string run(const std::string& text, cmd_origin origin = ORIGIN_LOCAL) {
    print_capture out;
    Cbuf_AddTextFrom(text.c_str(), origin);
    Cbuf_Execute();
    return without_markers(out.text());
}

}  // namespace cmdtest
