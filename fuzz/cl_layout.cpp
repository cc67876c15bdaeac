// The screen's layout interpreter fed arbitrary programs, stats and
// configstrings. The input is: 64 bytes of the 32 stats (little-endian
// signed 16-bit), one byte naming a configstring slot, up to 64 bytes of
// text for that slot (up to a zero byte), then the program. A drop error is
// the interpreter's answer to a bad index; anything else that goes wrong (a
// sanitizer report, a read past the program, the stat table or the
// configstrings, a draw outside a sane range) is a fault.
//
// Seeds: status bars and scoreboards written here as text.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "client/client.h"
#include "filesystem/filesystem.h"
#include "fuzz/fuzz_setup.h"

namespace {

using fuzz_setup::check;

// Every draw is checked for what the interpreter handed over.
void check_text(const char* text) { check(text != nullptr && memchr(text, 0, 4096) != nullptr); }
void fuzz_pic(int, int, const char* name, float) { check_text(name); }
void fuzz_string(int, int, const char* text, int colour, float, bool) {
    check_text(text);
    check(colour >= 0 && colour <= 7);
}
void fuzz_size(int* w, int* h, const char*) { *w = *h = 24; }

void setup() {
    fuzz_setup::make_game_tree();
    Com_RegisterVariables();
    FS_InitFilesystem();
    CL_RegisterVariables();
    R_InstallNull();
    S_InstallNull();
    CL_ClearState();
    SCR_Init();
    re.DrawPic = fuzz_pic;
    re.DrawString = fuzz_string;
    re.DrawGetPicSize = fuzz_size;
    viddef = {640, 480};
}

std::vector<std::string> make_seeds() {
    std::string stats(64, '\0');
    stats[2 * 1] = 100;  // health
    stats[2 * 3] = 50;   // ammunition
    stats[2 * 6] = 2;    // a picture number
    stats[2 * 7] = static_cast<char>(0x20);  // a configstring number: 1568 + 32
    stats[2 * 7 + 1] = 0x06;
    auto seed = [&](const std::string& slot_text, const std::string& program) {
        return stats + std::string(1, '\x10') + slot_text + std::string(1, '\0') + program;
    };
    return {
        seed("red team", "yb -24 xv 0 hnum xv 50 pic 6 xv 100 anum xv 150 rnum if 7 xv 200 stat_string 7 endif"),
        seed("", "xv 32 yv 8 picn inventory client 0 0 3 12 40 300 ctf 160 0 4 5 1200"),
        seed("x", "xl 0 yt 0 cstring \"one\ntwo\" cstring2 abc string2 hi num 5 1 num 9 3 if 20 string no"),
    };
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    fuzz_setup::write_seeds(*argc, *argv, make_seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = false;
    if (!ready) {
        setup();
        ready = true;
    }
    if (size < 65 || size > 65 + 64 + 1 + MAX_LAYOUT_CHARS) return 0;
    CL_ClearState();
    cl.refresh_prepped = 1;
    for (int i = 0; i < MAX_STATS; i++)
        cl.frame.playerstate.stats[i] = static_cast<int16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    // The configstring slot: any of them, written as the parser would (terminated).
    int slot = data[64] * (MAX_CONFIGSTRINGS / 256);
    const uint8_t* text = data + 65;
    size_t left = size - 65;
    size_t length = 0;
    while (length < left && length < MAX_CONFIGSTRING_CHARS - 1 && text[length]) length++;
    memcpy(cl.configstrings[slot], text, length);
    cl.configstrings[slot][length] = 0;
    size_t used = length < left ? length + 1 : length;
    // The program in a buffer of exactly its size plus the end, so a read
    // past it is a sanitizer report.
    std::vector<char> program(text + used, text + left);
    program.push_back(0);
    try {
        SCR_ExecuteLayoutString(program.data());
    } catch (const com_abort&) {
        // A drop error: the program named an index out of its table.
    }
    return 0;
}
