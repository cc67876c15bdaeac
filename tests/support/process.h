// Test helpers: running the real executables and making temporary trees.
#pragma once

#include <string>
#include <vector>

struct process_result {
    // -1 when killed by a signal or the time limit; 126 when `cwd` could not
    // be entered and 127 when the program could not be started.
    int exit_code = -1;
    bool timed_out = false;
    std::string out;  // standard output
    std::string err;  // standard error
};

// Runs a program with arguments (no shell), standard input from `input`
// (closed after writing), in directory `cwd` (empty: the current one), for at
// most `timeout_ms`, after which it is killed. Collects both outputs whole.
process_result run_process(const std::vector<std::string>& argv, const std::string& input = "",
                           const std::string& cwd = "", int timeout_ms = 20000);

// The paths of the built dedicated server and full program.
std::string ded_binary();
std::string client_binary();

// A fresh directory below the system temporary directory, removed again when
// the object goes out of scope.
struct temp_dir {
    std::string path;
    temp_dir();   // throws when the directory cannot be made
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    // Writes a file (creating parent directories) relative to the directory.
    void write(const std::string& relative, const std::string& contents) const;
    // A file's bytes ("" when it cannot be read), and whether a path exists.
    std::string read(const std::string& relative) const;
    bool exists(const std::string& relative) const;
};

// The bytes of a file, or "" when it cannot be read.
std::string file_bytes(const std::string& path);

// The generated sample data (pak0.pak) and the game module at `module` (a
// built module file) in the tree's basekv/, as a server needs them.
void install_game_data(const temp_dir& dir, const std::string& module);
// The path of the built sample game module.
std::string sample_module();

// How many times `needle` (not empty) occurs in `haystack`, not overlapping.
int count_of(const std::string& haystack, const std::string& needle);
