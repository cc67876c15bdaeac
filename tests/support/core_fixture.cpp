#include "tests/support/core_fixture.h"

#include "core/core.h"

void t2_core_init_for_tests() {
    static bool done = false;
    if (done) return;
    done = true;
    Z_Init();
    Cbuf_Init();
    Cmd_Init();
    Cvar_Init();
}

static char capture_buffer[1 << 16];
static std::string captured;

static void capture_flush(int, char* buffer) {
    captured += buffer;
    buffer[0] = 0;
}

print_capture::print_capture() {
    captured.clear();
    Com_BeginRedirect(1, capture_buffer, sizeof capture_buffer, capture_flush);
}

print_capture::~print_capture() { Com_EndRedirect(); }

std::string print_capture::text() { return captured + capture_buffer; }

void print_capture::clear() {
    captured.clear();
    capture_buffer[0] = 0;
}
