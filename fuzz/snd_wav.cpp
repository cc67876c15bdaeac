// Arbitrary bytes as a WAVE file: the chunk reader, then (when it accepts
// the file) both conversions to two mixer rates. Whatever the bytes, no
// read outside them, and an accepted file gives a sound whose fields hold
// together: a loop point within it, samples that were really there.
// Seeds: WAVE files of every kind the loader takes, from the tests' writer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_setup.h"
#include "sound/s_local.h"
#include "tests/support/wav_writer.h"

namespace {

char print_buffer[1 << 14];
void drop_printed(int, char* buffer) { buffer[0] = 0; }

std::vector<std::string> wav_seeds() {
    using wav_writer::wave;
    std::vector<std::string> seeds;
    auto add = [&](wave w) { seeds.push_back(wav_writer::bytes(w)); };
    wave mono;
    mono.samples = wav_writer::ramp(200, -3000, 31);
    add(mono);
    wave eight = mono;
    eight.bits = 8;
    eight.rate = 11025;
    for (int& s : eight.samples) s &= 0xff;
    add(eight);
    wave stereo = mono;
    stereo.channels = 2;
    stereo.rate = 44100;
    add(stereo);
    wave cue = mono;
    cue.cue = 50;
    add(cue);
    cue.mark = 100;
    add(cue);
    wave extra = mono;
    extra.before_data = wav_writer::chunk("LIST", "INFOjunk!");
    extra.tail = "abcde";
    add(extra);
    wave lying = mono;
    lying.data_length = 100000;
    add(lying);
    return seeds;
}

void check_sound(const wavinfo& info, const sfxcache* sc) {
    using fuzz_setup::check;
    if (!sc) return;
    check(sc->length >= 0);
    check(sc->loopstart == -1 || (sc->loopstart >= 0 && sc->loopstart < sc->length));
    check(sc->channels == info.channels);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    Com_InitCommandCore();
    sys_console_output = false;
    fuzz_setup::write_seeds(*argc, *argv, wav_seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1 << 20)) return 0;
    Com_BeginRedirect(1, print_buffer, sizeof print_buffer, drop_printed);
    // An exact copy: a read past the bytes is a read past the block.
    std::vector<uint8_t> file(data, data + size);
    wavinfo info;
    if (GetWavinfo("fuzz.wav", file.data(), static_cast<int>(file.size()), &info)) {
        using fuzz_setup::check;
        check(info.dataofs >= 0 && info.samples >= 0);
        check(static_cast<int64_t>(info.dataofs) + static_cast<int64_t>(info.samples) * info.width <=
              static_cast<int64_t>(size));
        check(info.loopstart == -1 || (info.loopstart >= 0 && info.loopstart < info.samples / info.channels));
        for (int rate : {11025, 48000}) {
            for (bool old : {false, true}) {
                sfxcache* sc = S_ConvertSound("fuzz.wav", info, file.data(), rate, old, 2);
                check_sound(info, sc);
                Z_Free(sc);
            }
        }
    }
    Com_EndRedirect();
    return 0;
}
