#include "tests/support/core_fixture.h"

#include <gtest/gtest.h>

#include "client/client.h"
#include "core/core.h"
#include "host/host.h"
#include "filesystem/filesystem.h"
#include "net/netadr.h"
#include "net/netchan.h"
#include "renderer/r_model.h"
#include "server/server.h"
#include "world/world.h"

void t2_core_init_for_tests() {
    Com_InitCommandCore();
}

void t2_reset_for_tests() {
    // From the top down: each layer's shutdown may still use the ones below.
    CL_Reset();
    Mod_FreeAll();  // the renderer's model cache
    SV_Shutdown("", false);
    SV_ForgetVariables();
    NET_Shutdown();
    NET_ForgetVariables();
    Netchan_ForgetVariables();
    CM_Shutdown();
    FS_Shutdown();
    Com_Shutdown();
    Host_Reset();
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

// A test may drive the millisecond clock by hand; every test starts on the
// wall clock again.
namespace {
struct wall_clock_at_each_test : ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override { Sys_UseWallClock(); }
};
const bool wall_clock_listener_installed = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new wall_clock_at_each_test);
    return true;
}();
}  // namespace
