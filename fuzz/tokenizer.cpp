// Tokenizing with expansion and expansion alone over arbitrary bytes, with a
// few variables (one refers to itself), a macro and alias-parameter text.
#include <cstdint>
#include <cstring>
#include <string>

#include "core/core.h"

static void Fuzz_m(char* buffer, int size) { Com_StrCopy(buffer, "macro;\"value\"$x", size); }

static void setup_once() {
    static bool done = false;
    if (done) return;
    done = true;
    Com_InitCommandCore();
    Cvar_Get("x", "$y", 0);
    Cvar_Get("y", "\"quoted\" ${x}", 0);
    Cvar_Get("big", std::string(700, 'b').c_str(), 0);
    Cvar_Get("secret", "hidden", CV_PRIVATE);
    Cmd_AddMacro("m", Fuzz_m);
    // Output would only slow the run down.
    static char sink[4096];
    Com_BeginRedirect(1, sink, sizeof sink, [](int, char* buffer) { buffer[0] = 0; });
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    setup_once();
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.c_str();  // the interpreter works on terminated text

    Cmd_TokenizeString(text.c_str(), true);
    if (Cmd_ArgCount() > MAX_STRING_TOKENS) __builtin_trap();
    for (int i = 0; i < Cmd_ArgCount(); i++)
        if (strlen(Cmd_Arg(i)) >= MAX_CMD_LINE) __builtin_trap();
    if (strlen(Cmd_Args()) >= MAX_CMD_LINE || strlen(Cmd_ArgsFrom(1)) >= MAX_CMD_LINE) __builtin_trap();

    // Expanding again over the arguments just made, as an alias body would.
    if (const char* expanded = Cmd_MacroExpandString(text.c_str()))
        if (strlen(expanded) >= MAX_CMD_LINE) __builtin_trap();
    Cmd_TokenizeString(text.c_str(), false);
    return 0;
}
