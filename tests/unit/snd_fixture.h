// The sound system's tests run the mixer itself on an output of their own:
// a ring in memory whose play position the test moves, so what a device
// would play is read straight out of the ring, with exact integers and no
// timing. The client's side is a small record the test fills (game on or
// not, entity positions, the frame's looping sounds, player skins).
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/core.h"
#include "filesystem/filesystem.h"
#include "sound/s_local.h"
#include "tests/support/archive_writer.h"
#include "tests/support/core_fixture.h"
#include "tests/support/wav_writer.h"

namespace snd_test {

// ---- the output in memory ----

struct memory_device {
    bool opens = true;
    int channels = 2;
    int bits = 16;
    int speed = 22050;
    int samples = 16384;  // mono samples in the ring
    int chunk = 1;
    std::vector<uint8_t> ring;
    int position = 0;  // play position in mono samples, within the ring
    int submits = 0, discards = 0, last_ahead = 0;
    bool active = true;
};
inline memory_device device;

inline bool memory_init() {
    if (!device.opens) return false;
    device.ring.assign(static_cast<size_t>(device.samples) * device.bits / 8, 0);
    dma = dma_record{};
    dma.channels = device.channels;
    dma.samplebits = device.bits;
    dma.speed = device.speed;
    dma.samples = device.samples;
    dma.submission_chunk = device.chunk;
    dma.buffer = device.ring.data();
    return true;
}
inline int memory_get_pos() { return device.position; }
inline void memory_begin() {}
inline void memory_submit(int ahead) {
    device.submits++;
    device.last_ahead = ahead;
}
inline void memory_discard() { device.discards++; }
inline void memory_shutdown() { dma = dma_record{}; }
inline void memory_activate(bool active) { device.active = active; }

inline const sound_output memory_output = {memory_init,    memory_get_pos,  memory_begin,   memory_submit,
                                           memory_discard, memory_shutdown, memory_activate};

// ---- the client, as the test sets it ----

struct client_facts {
    bool active = true;
    bool paused = false;
    bool loading = false;
    bool prepped = true;
    int player_entity = 1;
    int server_time = 0;
    std::map<int, std::vector<float>> origins;  // entity → where it is now
    std::vector<sound_frame_entity> frame;      // the frame's entities with sounds
    std::map<int, std::string> skins;           // player slot → skin configstring
    int time = 0;                               // the client's clock (ms)
    bool cinematic = false;
};
inline client_facts client;

inline void install_client() {
    snd_client.active = [] { return client.active; };
    snd_client.paused = [] { return client.paused; };
    snd_client.loading = [] { return client.loading; };
    snd_client.sounds_prepped = [] { return client.prepped; };
    snd_client.player_entity = [] { return client.player_entity; };
    snd_client.server_time = [] { return client.server_time; };
    snd_client.entity_origin = [](int entity, float origin[3]) {
        auto it = client.origins.find(entity);
        for (int i = 0; i < 3; i++) origin[i] = it == client.origins.end() ? 0.0f : it->second[static_cast<size_t>(i)];
    };
    snd_client.frame_sounds = [](sound_frame_entity* out, int max) {
        int n = 0;
        for (const sound_frame_entity& e : client.frame)
            if (n < max) out[n++] = e;
        return n;
    };
    snd_client.player_skin = [](int player) -> const char* {
        auto it = client.skins.find(player);
        return it == client.skins.end() ? "" : it->second.c_str();
    };
    snd_client.client_time = [] { return client.time; };
    snd_client.cinematic = [] { return client.cinematic; };
}

// ---- the fixture ----

// Listener at `origin` looking along yaw degrees (pitch and roll 0).
struct listener {
    float origin[3] = {0, 0, 0};
    float forward[3] = {1, 0, 0};
    float right[3] = {0, -1, 0};
    float up[3] = {0, 0, 1};
};

struct snd_fixture : testing::Test {
    game_tree tree;
    listener ear;

    void SetUp() override {
        t2_core_init_for_tests();
        Com_RegisterVariables();
        device = memory_device{};
        client = client_facts{};
        snd_first_init = true;
    }
    void TearDown() override {
        snd.Shutdown();
        S_InstallNull();
        snd_output = sdl_sound_output;
        snd_client = sound_client_hooks{};
        snd_first_init = true;
    }

    // A sound file below basekv/sound/.
    void put_sound(const std::string& name, const wav_writer::wave& w) const {
        tree.put("basekv/sound/" + name, wav_writer::bytes(w));
    }
    // The filesystem, the client's side, the memory output and the mixer,
    // started with s_volume 1 and the variables set first ("name", "value",
    // ...).
    void start(const std::vector<std::string>& settings = {}) {
        tree.start();
        Cvar_Set("s_volume", "1");  // round numbers, unless a test says otherwise
        for (size_t i = 0; i + 1 < settings.size(); i += 2) Cvar_Set(settings[i].c_str(), settings[i + 1].c_str());
        install_client();
        snd_output = memory_output;
        S_InstallMixer();
        snd.Init();
    }
    void update() { snd.Update(ear.origin, ear.forward, ear.right, ear.up); }
    // The device plays on by `frames`, then an update: what became due starts.
    void advance(int frames = 512) {
        const int ring = device.samples;
        device.position = (device.position + frames * device.channels) % ring;
        update();
    }

    // The frame the device would play at ring frame `frame` (stereo: left,
    // right; mono: both alike), as signed 16-bit values.
    std::pair<int, int> ring_frame(int frame) const {
        const int ch = device.channels;
        const int mask = device.samples - 1;
        auto sample = [&](int index) {
            index &= mask;
            if (device.bits == 8) return (static_cast<int>(device.ring[static_cast<size_t>(index)]) - 128) * 256;
            int16_t v;
            memcpy(&v, &device.ring[static_cast<size_t>(index) * 2], 2);
            return static_cast<int>(v);
        };
        const int left = sample(frame * ch);
        return {left, ch == 2 ? sample(frame * ch + 1) : left};
    }

    // Plays `frames` frames as a device would: each step the mixer paints
    // ahead (an update), then the device takes `step` frames from the ring
    // and moves on. Returns what it took.
    std::vector<std::pair<int, int>> play(int frames, int step = 512) {
        std::vector<std::pair<int, int>> heard;
        const int ring_frames = device.samples / device.channels;
        while (frames > 0) {
            const int n = frames < step ? frames : step;
            update();
            const int at = device.position / device.channels;
            for (int i = 0; i < n; i++) heard.push_back(ring_frame(at + i));
            device.position = (device.position + n * device.channels) % (ring_frames * device.channels);
            frames -= n;
        }
        return heard;
    }

    static sound_handle* handle(sfx* s) { return reinterpret_cast<sound_handle*>(s); }
    // Registers a sound (outside a registration pass: loaded at once).
    static sound_handle* reg(const char* name) { return snd.RegisterSound(name); }
    static sfx* entry(sound_handle* h) { return reinterpret_cast<sfx*>(h); }
};

// A 16-bit mono sound of these samples at `rate`.
inline wav_writer::wave mono16(std::vector<int> samples, int rate = 22050) {
    wav_writer::wave w;
    w.rate = rate;
    w.samples = std::move(samples);
    return w;
}

// A steady 16-bit mono sound of `frames` frames at 22050 Hz.
inline wav_writer::wave steady16(int value, int frames, int channels = 1) {
    wav_writer::wave w;
    w.channels = channels;
    w.samples.assign(static_cast<size_t>(frames * channels), value);
    return w;
}

}  // namespace snd_test
