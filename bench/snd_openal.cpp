// The OpenAL output's per-frame cost: one update with 32 playing sources
// (16 one-shot sounds following moving entities, 16 looping entity sounds
// confirmed again) on OpenAL Soft's null output, loaded with dlopen as in
// play. The library mixes on its own thread; this is the main thread's
// share. Prints the figures; nothing here asserts a time.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "sound/s_local.h"

namespace {

sound_frame_entity loopers[16];
int bench_time;

float entity_x(int entity) { return static_cast<float>(300 * std::cos(entity + bench_time * 0.001)); }

bool start_openal() {
    static bool core = false;
    if (!core) {
        sys_console_output = false;  // only the figures
        Com_InitCommandCore();
        core = true;
    }
    // OpenAL Soft reads its configuration from this file when loaded.
    char conf[] = "/tmp/t2-bench-alsoft-XXXXXX";
    const int fd = mkstemp(conf);
    if (fd < 0) return false;
    const char text[] = "drivers = null\n";
    const bool written = write(fd, text, sizeof text - 1) == static_cast<ssize_t>(sizeof text - 1);
    close(fd);
    if (!written) return false;
    setenv("ALSOFT_CONF", conf, 1);

    snd_client.active = [] { return true; };
    snd_client.sounds_prepped = [] { return true; };
    snd_client.client_time = [] { return bench_time; };
    snd_client.entity_origin = [](int entity, float origin[3]) {
        origin[0] = entity_x(entity);
        origin[1] = 200;
        origin[2] = 0;
    };
    snd_client.frame_sounds = [](sound_frame_entity* out, int max) {
        int n = 0;
        for (const sound_frame_entity& e : loopers)
            if (n < max) out[n++] = e;
        return n;
    };
    Cvar_Set("s_initsound", "2");
    S_InstallMixer();
    snd.Init();
    unlink(conf);
    if (!s_openal_active) return false;

    // Ten seconds of a tone per sound, so none ends during the run.
    std::vector<int16_t> samples(220500);
    for (size_t f = 0; f < samples.size(); f++)
        samples[f] = static_cast<int16_t>(12000 * std::sin(2 * 3.14159265358979 * 440 * static_cast<double>(f) / 22050));
    for (int i = 0; i < 32; i++) {
        const std::string name = "bench" + std::to_string(i) + ".wav";
        sfx* s = S_FindName(name.c_str(), true);
        auto* sc = static_cast<sfxcache*>(Z_TagMalloc(sizeof(sfxcache), TAG_CL_SOUNDCACHE));
        *sc = sfxcache{static_cast<int32_t>(samples.size()), -1, 22050, 2, 1, 0};
        s->cache = sc;
        ALSnd_CreateBuffer(sc, 2, 1, reinterpret_cast<const uint8_t*>(samples.data()),
                           static_cast<int>(samples.size() * 2), 22050);
        if (i < 16)
            snd.StartSound(nullptr, 10 + i, 1, reinterpret_cast<sound_handle*>(s), 1, 1, 0);
        else
            loopers[i - 16] = sound_frame_entity{100 + i, reinterpret_cast<sound_handle*>(s), {0, 0, 0}};
    }
    return true;
}

void BM_OpenALUpdate32Sources(benchmark::State& state) {
    if (!start_openal()) {
        state.SkipWithError("OpenAL Soft did not start");
        return;
    }
    const float origin[3] = {0, 0, 0}, forward[3] = {1, 0, 0}, right[3] = {0, -1, 0}, up[3] = {0, 0, 1};
    bench_time += 16;
    snd.Update(origin, forward, right, up);  // issues the one-shots, starts the loops
    int playing = 0;
    for (int i = 0; i < al_source_count; i++) playing += al_sources[i].sound != nullptr;
    if (playing != MAX_AL_SOURCES) state.SkipWithError("not every source plays");
    for (auto _ : state) {
        bench_time += 16;  // 60 frames a second
        snd.Update(origin, forward, right, up);
    }
    playing = 0;
    for (int i = 0; i < al_source_count; i++) playing += al_sources[i].sound != nullptr;
    state.counters["playing"] = playing;
    snd.Shutdown();
}
BENCHMARK(BM_OpenALUpdate32Sources)->Unit(benchmark::kMicrosecond);

}  // namespace
