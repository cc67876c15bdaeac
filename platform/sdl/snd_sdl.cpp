// The SDL audio device and its ring (see snd_sdl.h). One producer (the main
// thread, through SDLA_Publish and SDLA_Silence) and one consumer (SDL's
// audio thread, in audio_callback) share three running counts:
//   taken    - bytes the callback consumed; written by the callback only;
//   written  - bytes handed over; written by the main thread only;
//   silenced - bytes below this play as silence; main thread only.
// The producer copies ring bytes first and then publishes `written` with
// release order; the callback reads `written` with acquire order, so it only
// ever reads bytes whose copy has finished, and the producer never writes
// below `written` again. No lock is taken on either side.
#include "platform/sdl/snd_sdl.h"

#include <SDL.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

SDL_AudioDeviceID device;
std::unique_ptr<uint8_t[]> ring;
uint64_t ring_size;  // bytes, a power of two
uint64_t block_bytes;
std::atomic<uint64_t> taken;
std::atomic<uint64_t> written;
std::atomic<uint64_t> silenced;
const char* driver_name = "";

// SDL's audio thread: copies what was handed over, silence for the rest
// (nothing handed over yet, or silenced), and always moves on by `len`, so
// the play position follows the real time the device plays.
void SDLCALL audio_callback(void*, Uint8* stream, int len) {
    const uint64_t from = taken.load(std::memory_order_relaxed);
    const uint64_t until = from + static_cast<uint64_t>(len);
    const uint64_t ready = written.load(std::memory_order_acquire);
    const uint64_t quiet = silenced.load(std::memory_order_acquire);
    memset(stream, 0, static_cast<size_t>(len));
    uint64_t begin = std::max(from, quiet);
    const uint64_t end = std::min(until, ready);
    while (begin < end) {
        const uint64_t at = begin & (ring_size - 1);
        const uint64_t run = std::min(end - begin, ring_size - at);
        memcpy(stream + (begin - from), ring.get() + at, static_cast<size_t>(run));
        begin += run;
    }
    taken.store(until, std::memory_order_release);
}

}  // namespace

bool SDLA_Open(int rate, int ring_bytes, sdl_audio_info* info, char* error, size_t error_size) {
    if (device) SDLA_Close();
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        snprintf(error, error_size, "%s", SDL_GetError());
        return false;
    }
    SDL_AudioSpec want{};
    SDL_AudioSpec have{};
    want.freq = rate;
    want.format = AUDIO_S16SYS;
    want.channels = 2;
    want.samples = static_cast<Uint16>(rate <= 22050 ? 512 : 1024);  // about 23 ms
    want.callback = audio_callback;
    // No changes allowed: SDL converts to what the hardware takes.
    device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (!device) {
        snprintf(error, error_size, "%s", SDL_GetError());
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        return false;
    }
    ring_size = static_cast<uint64_t>(ring_bytes);
    block_bytes = static_cast<uint64_t>(have.samples) * 4;
    if (ring_size & (ring_size - 1) || block_bytes * 2 >= ring_size) {
        snprintf(error, error_size, "a ring of %d bytes cannot hold two blocks of %d frames", ring_bytes,
                 static_cast<int>(have.samples));
        SDLA_Close();
        return false;
    }
    ring = std::make_unique<uint8_t[]>(static_cast<size_t>(ring_size));
    taken.store(0);
    written.store(0);
    silenced.store(0);
    const char* driver = SDL_GetCurrentAudioDriver();
    driver_name = driver ? driver : "";
    info->rate = want.freq;
    info->block_frames = have.samples;
    info->driver = driver_name;
    SDL_PauseAudioDevice(device, 0);
    return true;
}

uint64_t SDLA_ReadCount() { return device ? taken.load(std::memory_order_acquire) : 0; }

void SDLA_Publish(const uint8_t* source, uint64_t end) {
    if (!device) return;
    const uint64_t read = taken.load(std::memory_order_acquire);
    // Never a byte the callback may be copying: at most a ring ahead of what
    // it took, less the block it may be taking now.
    end = std::min(end, read + ring_size - block_bytes);
    uint64_t begin = std::max(written.load(std::memory_order_relaxed), read);
    if (end <= begin) return;
    const uint64_t last = end;
    while (begin < end) {
        const uint64_t at = begin & (ring_size - 1);
        const uint64_t run = std::min(end - begin, ring_size - at);
        memcpy(ring.get() + at, source + at, static_cast<size_t>(run));
        begin += run;
    }
    written.store(last, std::memory_order_release);
}

void SDLA_Silence() {
    if (!device) return;
    silenced.store(written.load(std::memory_order_relaxed), std::memory_order_release);
}

void SDLA_Pause(bool paused) {
    if (device) SDL_PauseAudioDevice(device, paused ? 1 : 0);
}

void SDLA_Close() {
    if (!device) return;
    SDL_CloseAudioDevice(device);  // waits for a running callback to finish
    device = 0;
    ring.reset();
    ring_size = block_bytes = 0;
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
}
