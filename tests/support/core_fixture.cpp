#include "tests/support/core_fixture.h"

#include "core/core.h"
#include "filesystem/filesystem.h"
#include "net/netadr.h"
#include "net/netchan.h"
#include "server/server.h"
#include "world/world.h"

void t2_core_init_for_tests() {
    Com_InitCommandCore();
}

void t2_reset_for_tests() {
    // From the top down: each layer's shutdown may still use the ones below.
    SV_Shutdown("", false);
    SV_ForgetVariables();
    NET_Shutdown();
    NET_ForgetVariables();
    Netchan_ForgetVariables();
    CM_Shutdown();
    FS_Shutdown();
    Com_Shutdown();
}

// Captures through the console hook rather than the print redirect, so an
// error (which ends any redirect) is captured too.
static std::string captured;
static void (*previous_console)(const char*);

static void capture_print(const char* text) { captured += text; }

print_capture::print_capture() {
    captured.clear();
    previous_console = host.console_print;
    host.console_print = capture_print;
}

print_capture::~print_capture() { host.console_print = previous_console; }

std::string print_capture::text() { return captured; }

void print_capture::clear() { captured.clear(); }
