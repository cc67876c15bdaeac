// The mixer's output on SDL's audio device (platform/sdl/snd_sdl.h): 16-bit
// stereo at the rate `s_khz` names (22 → 22050, 44 → 44100, 48 → 48000,
// anything else 11025 frames per second).
//
// The mixer paints into a ring of its own, on the main thread; each update
// hands the frames painted since the last one over to the device's ring,
// which SDL's audio thread reads. The play position is the device's count of
// bytes taken, snapshotted when the mixer asks for it, so "frames ahead of
// the play position" always means the same moment on both sides.
#include <cstring>

#include "platform/sdl/snd_sdl.h"
#include "sound/s_local.h"

bool snd_first_init = true;

namespace {

constexpr int RING_BYTES = 65536;

uint8_t mixer_ring[RING_BYTES];
uint64_t position_read;  // the device's byte count when the mixer last asked
bool device_open;

int rate_for_khz(int khz) {
    switch (khz) {
        case 22: return 22050;
        case 44: return 44100;
        case 48: return 48000;
        default: return 11025;
    }
}

bool sdl_init() {
    dma = dma_record{};
    const int rate = rate_for_khz(s_khz ? s_khz->integer : 22);
    sdl_audio_info info{};
    char error[256] = "";
    const bool first = snd_first_init;
    snd_first_init = false;
    if (!SDLA_Open(rate, RING_BYTES, &info, error, sizeof error)) {
        // A machine without sound plays on in silence, with one message.
        Com_DPrint("SDL audio: %s\n", error);
        if (first) Com_Print("*** No sound device initialized ***\n");
        return false;
    }
    if (first) Com_Print("SDL audio init succeeded (%s)\n", info.driver);
    Com_DPrint("...%i frames a callback\n", info.block_frames);
    memset(mixer_ring, 0, sizeof mixer_ring);
    position_read = 0;
    device_open = true;
    dma.channels = 2;
    dma.samplebits = 16;
    dma.speed = info.rate;
    dma.samples = RING_BYTES / 2;
    dma.submission_chunk = 1;
    dma.samplepos = 0;
    dma.buffer = mixer_ring;
    return true;
}

int sdl_get_dma_pos() {
    position_read = SDLA_ReadCount();
    return static_cast<int>((position_read / 2) & static_cast<uint64_t>(dma.samples - 1));
}

void sdl_begin_painting() {}  // the mixer's ring is its own: always writable

void sdl_submit(int frames_ahead) {
    if (!device_open || frames_ahead < 0) return;
    SDLA_Publish(mixer_ring, position_read + static_cast<uint64_t>(frames_ahead) * 4);
}

void sdl_discard() { SDLA_Silence(); }

void sdl_shutdown() {
    Com_DPrint("Shutting down sound system\n");
    SDLA_Close();
    device_open = false;
    dma = dma_record{};
}

void sdl_activate(bool active) { SDLA_Pause(!active); }

}  // namespace

const sound_output sdl_sound_output = {
    sdl_init, sdl_get_dma_pos, sdl_begin_painting, sdl_submit, sdl_discard, sdl_shutdown, sdl_activate,
};
