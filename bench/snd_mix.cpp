// Mixing figures: 32 channels playing at once, painted into a 16-bit stereo
// ring, for one second of sound per iteration, at 22050 and 48000 Hz, with
// 16-bit and with 8-bit sounds; and one frame's update at 60 frames a
// second (placing 32 channels around the listener, 16 entities' looping
// sounds, and the mixing that frame needs). "realtime_%" is the share of
// real time the work takes. Prints the figures; nothing here asserts a time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "sound/s_local.h"
#include "tests/support/wav_writer.h"

namespace {

// ---- an output in memory: a ring the device never reads ----

uint8_t ring[65536];
int bench_rate = 22050;
int ring_position;  // the play position the bench moves, in mono samples

bool ring_init() {
    dma = dma_record{};
    dma.channels = 2;
    dma.samplebits = 16;
    dma.speed = bench_rate;
    dma.samples = sizeof ring / 2;
    dma.submission_chunk = 1;
    dma.buffer = ring;
    return true;
}
int ring_pos() { return ring_position; }
void ring_nothing() {}
void ring_submit(int) {}
void ring_activate(bool) {}
const sound_output ring_output = {ring_init, ring_pos, ring_nothing, ring_submit, ring_nothing, ring_nothing,
                                  ring_activate};

sound_frame_entity loopers[16];

// The mixer at `rate` with 32 sounds playing on 32 entities around the
// listener, each two seconds long and looping from its start.
void start_mixer(int rate, int bits) {
    static bool core = false;
    if (!core) {
        sys_console_output = false;  // only the figures
        Com_InitCommandCore();
        core = true;
    }
    snd.Shutdown();
    bench_rate = rate;
    ring_position = 0;
    snd_output = ring_output;
    snd_client.active = [] { return true; };
    snd_client.sounds_prepped = [] { return true; };
    snd_client.frame_sounds = [](sound_frame_entity* out, int max) {
        int n = 0;
        for (const sound_frame_entity& e : loopers)
            if (n < max) out[n++] = e;
        return n;
    };
    S_InstallMixer();
    snd.Init();
    Cvar_Set("s_volume", "1");

    for (int i = 0; i < MAX_CHANNELS; i++) {
        wav_writer::wave w;
        w.rate = 22050;
        w.bits = bits;
        w.cue = 0;
        for (int f = 0; f < 44100; f++) {
            const double v = std::sin(2 * 3.14159265358979 * (100 + 37 * i) * f / 22050.0);
            w.samples.push_back(bits == 8 ? static_cast<int>(128 + 100 * v) : static_cast<int>(12000 * v));
        }
        const std::string bytes = wav_writer::bytes(w);
        const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
        wavinfo info;
        const std::string name = "bench" + std::to_string(i) + ".wav";
        GetWavinfo(name.c_str(), data, static_cast<int>(bytes.size()), &info);
        sfx* s = S_FindName(name.c_str(), true);
        s->cache = S_ConvertSound(name.c_str(), info, data, rate, false, 0);
        const float at[3] = {static_cast<float>(300 * std::cos(i)), static_cast<float>(300 * std::sin(i)), 0};
        snd.StartSound(at, 10 + i, 1, reinterpret_cast<sound_handle*>(s), 1, 1, 0);
        if (i < 16) loopers[i] = sound_frame_entity{100 + i, reinterpret_cast<sound_handle*>(s), {at[1], at[0], 0}};
    }
    const float origin[3] = {0, 0, 0}, forward[3] = {1, 0, 0}, right[3] = {0, -1, 0}, up[3] = {0, 0, 1};
    snd.Update(origin, forward, right, up);  // issues the 32 sounds
}

// One second of sound per iteration.
void BM_Paint32Channels(benchmark::State& state) {
    const int rate = static_cast<int>(state.range(0));
    const int bits = static_cast<int>(state.range(1));
    start_mixer(rate, bits);
    int playing = 0;
    for (const channel& ch : channels) playing += ch.sound != nullptr;
    if (playing != MAX_CHANNELS) state.SkipWithError("not every channel plays");
    const auto begin = std::chrono::steady_clock::now();
    for (auto _ : state) {
        S_PaintChannels(paintedtime + rate);
        benchmark::DoNotOptimize(ring[0]);
    }
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - begin;
    // Seconds of work per second of sound, as a percentage.
    state.counters["realtime_%"] = 100 * spent.count() / static_cast<double>(state.iterations());
    snd.Shutdown();
}
BENCHMARK(BM_Paint32Channels)->Args({22050, 16})->Args({48000, 16})->Args({22050, 8})->Unit(benchmark::kMillisecond);

// One frame at 60 frames a second: the device moved on by 1/60 s.
void BM_UpdateFrame(benchmark::State& state) {
    const int rate = static_cast<int>(state.range(0));
    start_mixer(rate, 16);
    const float origin[3] = {0, 0, 0}, forward[3] = {1, 0, 0}, right[3] = {0, -1, 0}, up[3] = {0, 0, 1};
    const int step = rate / 60 * 2;
    const auto begin = std::chrono::steady_clock::now();
    for (auto _ : state) {
        ring_position = (ring_position + step) % (dma.samples);
        snd.Update(origin, forward, right, up);
    }
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - begin;
    state.counters["realtime_%"] = 100 * spent.count() / (static_cast<double>(state.iterations()) / 60);
    snd.Shutdown();
}
BENCHMARK(BM_UpdateFrame)->Arg(22050)->Arg(48000)->Unit(benchmark::kMicrosecond);

}  // namespace
