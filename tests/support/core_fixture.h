// Brings up the core services a unit test needs (zone, command buffer,
// commands, variables), returns every subsystem to the state a fresh process
// has between test cases, and captures printed text.
#pragma once

#include <string>

// Com_InitCommandCore: safe to call from every test; only the first call
// after start or after t2_reset_for_tests does anything.
void t2_core_init_for_tests();

// Shuts every subsystem down to the state the process starts in: the server
// (its level, clients, game module and cached variables), the sockets and the
// network's variables, the collision model, the filesystem, then the core
// (variables, commands, buffers, hooks, zone). The unit tests' main runs it
// after each case, so the cases pass in one process, in any order, as they do
// one process each.
void t2_reset_for_tests();

// Captures everything Com_Print prints while it lives (the text as the
// console gets it, markers included), so tests can assert on messages.
// Errors are captured too. One text is shared: a new capture clears it, and
// the console hook that was there before comes back when the capture ends.
struct print_capture {
    print_capture();
    ~print_capture();
    print_capture(const print_capture&) = delete;
    print_capture& operator=(const print_capture&) = delete;
    // Everything printed so far.
    std::string text();
    void clear();  // forgets what was printed so far
};
