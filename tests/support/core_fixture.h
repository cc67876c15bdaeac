// Brings up the core services a unit test needs (zone, command buffer,
// commands, variables), once per process, and captures printed text.
#pragma once

#include <string>

void t2_core_init_for_tests();

// Captures everything Com_Print prints while it lives (the text as the
// console gets it, markers included), so tests can assert on messages.
struct print_capture {
    print_capture();
    ~print_capture();
    print_capture(const print_capture&) = delete;
    print_capture& operator=(const print_capture&) = delete;
    // Everything printed so far.
    std::string text();
    void clear();
};
