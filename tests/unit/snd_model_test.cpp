// One second of a fixed script of sounds, mixed by the mixer on the output
// in memory, against a small model of the mixing rules written here in a
// different way: whole sounds placed on one timeline in double precision,
// no blocks, no ring, no channels.
//
// The script: a 16-bit sound to the left, streamed samples, a sound that
// loops from its cue point behind the listener, an 8-bit 11025 Hz sound on
// the local player, a 44100 Hz stereo sound ahead on the right, and an
// entity's looping sound that is in view for a while.
//
// Tolerance: 2 in the 16-bit output. The mixer truncates each sound's
// contribution (to 1/256 of an output step) and then the sum (to one step);
// the model keeps the exact values and truncates nothing.
#include <cmath>
#include <functional>

#include "tests/unit/snd_fixture.h"

using namespace snd_test;
using wav_writer::wave;

namespace {

constexpr double PI = 3.14159265358979323846;
constexpr int RATE = 22050;
constexpr int STEPS = 21;
constexpr int STEP = 1050;        // frames the device takes between updates: 21 × 1050 = one second
constexpr int MIX_AHEAD = 2205;   // s_mixahead 0.1
constexpr double S_VOLUME = 0.7;

std::vector<int> synth(int count, const std::function<double(int)>& f) {
    std::vector<int> out;
    for (int i = 0; i < count; i++) out.push_back(static_cast<int>(std::lround(f(i))));
    return out;
}

// ---- the model ----

// A channel volume by the placing rule: master × (1 - distance past 80
// units × factor) × the share of the side, cut to an integer. The script's
// places keep well away from integer edges, so float and double agree.
int side_volume(double master, const double origin[3], double dist_mult, bool left) {
    const double length = std::sqrt(origin[0] * origin[0] + origin[1] * origin[1] + origin[2] * origin[2]);
    const double dist = std::max(0.0, length - 80) * dist_mult;
    // The listener looks along +x; its right is -y.
    const double along_right = dist_mult == 0 ? 0 : -origin[1] / length;
    const double share = dist_mult == 0 ? 1 : left ? 0.5 * (1 - along_right) : 0.5 * (1 + along_right);
    const double v = master * (1 - dist) * share;
    EXPECT_GT(std::fabs(v - std::round(v)), 0.01) << "a volume too close to an integer edge: " << v;
    return v > 0 ? static_cast<int>(v) : 0;
}

// A sound's frames at the mixer's rate, by linear interpolation at the exact
// source position, the step between neighbours cut to 1/256 as the
// conversion does, fading towards silence after the last frame.
std::vector<std::vector<double>> at_mixer_rate(const wave& w) {
    const int frames = static_cast<int>(w.samples.size()) / w.channels;
    const int out_frames = static_cast<int>(static_cast<int64_t>(RATE) * frames / w.rate);
    const double silence = w.bits == 8 ? 128 : 0;
    std::vector<std::vector<double>> out(static_cast<size_t>(w.channels));
    for (int c = 0; c < w.channels; c++)
        for (int i = 0; i < out_frames; i++) {
            const double p = static_cast<double>(i) * w.rate / RATE;
            const int at = static_cast<int>(p);
            const double a = w.samples[static_cast<size_t>(at * w.channels + c)];
            const double b = at + 1 < frames ? w.samples[static_cast<size_t>((at + 1) * w.channels + c)] : silence;
            out[static_cast<size_t>(c)].push_back(a + std::floor((b - a) * (p - at)));
        }
    return out;
}

struct model_sound {
    std::vector<std::vector<double>> data;  // per channel, at the mixer's rate
    int width = 2;
    int begin = 0;         // first frame on the timeline
    int end = 0;           // frame after the last (or the timeline's end for loops)
    int loopstart = -1;    // loops from here after its end
    bool phase_locked = false;  // an entity's loop: frame t plays sample t mod length
    int left = 0, right = 0;
};

// What the model adds to one side at timeline frame t.
double contribution(const model_sound& s, int t, bool left_side) {
    if (t < s.begin || t >= s.end) return 0;
    const int length = static_cast<int>(s.data[0].size());
    int index = s.phase_locked ? t % length : t - s.begin;
    if (!s.phase_locked && index >= length) {
        if (s.loopstart < 0) return 0;
        index = s.loopstart + (index - length) % (length - s.loopstart);
    }
    const std::vector<double>& side = s.data[s.data.size() == 2 && !left_side ? 1 : 0];
    const double sample = side[static_cast<size_t>(index)];
    const int volume = left_side ? s.left : s.right;
    const int snd_vol = static_cast<int>(S_VOLUME * 256);
    if (s.width == 1)  // through the 32 volume steps of the scale table
        return (sample - 128) * (volume >> 3) * 2048 * S_VOLUME / 256;
    return sample * volume * snd_vol / 65536.0;
}

TEST_F(snd_fixture, OneSecondOfAScriptMatchesTheModelOfTheMixingRules) {
    // ---- the sounds ----
    wave chirp;  // A: 0.3 s, 16-bit mono
    chirp.samples = synth(6615, [](int i) { return 9000 * std::sin(2 * PI * (200 + 600.0 * i / 6615) * i / RATE); });
    wave eight;  // B: 0.25 s, 8-bit mono at 11025 Hz
    eight.rate = 11025;
    eight.bits = 8;
    eight.samples = synth(2756, [](int i) { return 128 + 60 * std::sin(2 * PI * 330 * i / 11025); });
    wave wide;  // C: 0.4 s, 16-bit stereo at 44100 Hz
    wide.rate = 44100;
    wide.channels = 2;
    for (int i = 0; i < 17640; i++) {
        wide.samples.push_back(static_cast<int>(std::lround(7000 * std::sin(2 * PI * 150 * i / 44100))));
        wide.samples.push_back(static_cast<int>(std::lround(5000 * std::sin(2 * PI * 420 * i / 44100 + 1))));
    }
    wave looped;  // D: 3000 frames, looping from frame 1000
    looped.samples = synth(3000, [](int i) { return 6000 * std::sin(2 * PI * 90 * i / RATE) + (i * 37) % 400 - 200; });
    looped.cue = 1000;
    wave hum;  // E: an entity's looping sound, 1500 frames
    hum.samples =
        synth(1500, [](int i) { return 4000 * std::sin(2 * PI * 110 * i / RATE) + 2000 * std::sin(2 * PI * 330 * i / RATE); });
    const std::vector<int> raw = synth(4410, [](int i) { return 5000 * std::sin(2 * PI * 500 * i / RATE); });  // F

    put_sound("chirp.wav", chirp);
    put_sound("eight.wav", eight);
    put_sound("wide.wav", wide);
    put_sound("looped.wav", looped);
    put_sound("hum.wav", hum);
    start({"s_volume", "0.7", "s_mixahead", "0.1"});
    sound_handle* hum_handle = reg("hum.wav");

    // ---- the script, played: events before each update, then the device takes a step ----
    const float a_at[3] = {0, 300, 50}, c_at[3] = {400, -250, 0}, d_at[3] = {-150, 0, 0};
    std::vector<int16_t> raw16(raw.begin(), raw.end());
    std::vector<std::pair<int, int>> heard;
    for (int k = 0; k < STEPS; k++) {
        if (k == 0) snd.StartSound(a_at, 20, 1, reg("chirp.wav"), 0.75f, 1, 0);
        if (k == 1) snd.RawSamples(4410, RATE, 2, 1, reinterpret_cast<const uint8_t*>(raw16.data()));
        if (k == 2) snd.StartSound(d_at, 21, 1, reg("looped.wav"), 0.55f, 0.5f, 0);
        if (k == 3) snd.StartSound(nullptr, 1, 1, reg("eight.wav"), 1, 1, 0);
        if (k == 5) snd.StartSound(c_at, 22, 2, reg("wide.wav"), 1, 2, 0);
        client.frame.clear();
        if (k >= 4 && k <= 12) {
            sound_frame_entity e{7, hum_handle, {100, 200, 0}};
            client.frame.push_back(e);
            client.origins[7] = {100, 200, 0};
        }
        update();
        for (int i = 0; i < STEP; i++) heard.push_back(ring_frame(device.position / 2 + i));
        device.position = (device.position + STEP * 2) % device.samples;
    }

    // ---- the same script in the model ----
    // A sound started before update k begins where the previous update
    // stopped painting: 0.1 s past that update's play position.
    auto begin_before_update = [](int k) { return k == 0 ? 0 : STEP * (k - 1) + MIX_AHEAD; };
    const int timeline = STEPS * STEP;
    std::vector<model_sound> sounds;
    auto add = [&](const wave& w, int k, double master, const float* at, double dist_mult) {
        model_sound s;
        s.data = at_mixer_rate(w);
        s.width = w.bits / 8;
        s.begin = begin_before_update(k);
        s.end = s.begin + static_cast<int>(s.data[0].size());
        if (w.cue >= 0) {
            s.loopstart = static_cast<int>(static_cast<int64_t>(w.cue) * RATE / w.rate);
            s.end = timeline;
        }
        if (at) {
            const double origin[3] = {at[0], at[1], at[2]};
            s.left = side_volume(master, origin, dist_mult, true);
            s.right = side_volume(master, origin, dist_mult, false);
        } else {
            s.left = s.right = static_cast<int>(master);  // the local player's own: no placing
        }
        sounds.push_back(s);
    };
    add(chirp, 0, std::floor(0.75 * 255), a_at, 1 * 0.0005);
    add(looped, 2, std::floor(0.55 * 255), d_at, 0.5 * 0.0005);
    add(eight, 3, 255, nullptr, 0);
    add(wide, 5, 255, c_at, 2 * 0.0005);
    {
        // The entity's loop is made again at each update while in view, in
        // step with the sample clock, and plays until the next update.
        add(hum, 4, 255, nullptr, 0);
        model_sound& e = sounds.back();
        const double origin[3] = {100, 200, 0};
        e.left = side_volume(255, origin, 0.003, true);
        e.right = side_volume(255, origin, 0.003, false);
        e.phase_locked = true;
        e.begin = begin_before_update(4);
        e.end = begin_before_update(13);
    }
    const int raw_begin = begin_before_update(1);
    const int snd_vol = static_cast<int>(S_VOLUME * 256);

    int worst = 0, worst_at = -1;
    double energy = 0;
    for (int t = 0; t < timeline; t++) {
        double sides[2] = {0, 0};
        for (int side = 0; side < 2; side++) {
            for (const model_sound& s : sounds) sides[side] += contribution(s, t, side == 0);
            if (t >= raw_begin && t < raw_begin + 4410)
                sides[side] += raw[static_cast<size_t>(t - raw_begin)] * snd_vol / 256.0;
            sides[side] = std::clamp(sides[side], -32768.0, 32767.0);
            energy += sides[side] * sides[side];
        }
        const int diffs[2] = {static_cast<int>(std::fabs(heard[static_cast<size_t>(t)].first - sides[0])),
                              static_cast<int>(std::fabs(heard[static_cast<size_t>(t)].second - sides[1]))};
        for (int d : diffs)
            if (d > worst) worst = d, worst_at = t;
    }
    EXPECT_LE(worst, 2) << "at frame " << worst_at << ": heard " << heard[static_cast<size_t>(worst_at)].first << ", "
                        << heard[static_cast<size_t>(worst_at)].second;
    // The script is far from silence (a mixer that did nothing would fail above).
    EXPECT_GT(std::sqrt(energy / (2.0 * timeline)), 1000);
}

}  // namespace
