// Sounds: RIFF/WAVE files with PCM samples, synthesised from a few simple
// recipes (noise bursts, sweeps, chirps, a buzzing voice) with fixed seeds.
// Most are 22050 Hz 16-bit mono; a few use other rates, 8-bit samples,
// stereo, and cue/loop chunks, so every path of the loader has a file.
#include "mkbasekv.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace {

constexpr double PI = 3.14159265358979323846;

enum recipe_kind { SHOT, ZAP, BOOM, BLIP, STEP, RICOCHET, VOICE, HUM, CHIME, SPLASH, CLICK };

// SHOT and STEP read only f0, while BOOM, SPLASH and CLICK read neither frequency. RICOCHET
// divides by f0, so there it must not be zero.
struct recipe {
    recipe_kind kind;
    double seconds;
    double f0, f1;  // main frequencies (meaning per kind)
};

// Synthesise needs only the rate; WAV_Encode uses the rest. Cue and mark length count sample
// frames, not bytes or seconds, and mark_length has no effect while cue is negative.
struct wave_format {
    int rate = 22050;
    int bits = 16;
    int channels = 1;
    int cue = -1;         // sample frame of a cue point, or -1
    int mark_length = 0;  // with a cue: length of a "mark" loop region, 0 = none
};

struct sound_def {
    const char* name;  // below the game root
    recipe r;
    wave_format fmt;
};

// One-pole low-pass filter state.
struct lowpass {
    double y = 0;
    // Moves y the fraction a of the way towards x. With a = 0.5 and a constant input of 1, y goes
    // 0.5, 0.75, 0.875. A smaller a gives a duller sound. The state carries over between calls, so
    // each filter must be stepped once per sample, in order.
    double step(double x, double a) { return y += a * (x - y); }
};

// Renders one recipe as mono samples, first at whatever level the formulas give and then scaled to
// a common peak. The same recipe, rate and seed repeat the same noise sequence. Because of the
// final scaling, only the relative weights inside a formula shape the result, not its overall
// gain.
std::vector<double> Synthesise(const recipe& r, int rate, uint32_t seed) {
    // At least one sample is made, so the result is never empty and the division by n is defined.
    // Half a second at 22050 Hz gives 11025 samples.
    const int n = std::max(1, int(r.seconds * rate));
    std::vector<double> s(static_cast<size_t>(n));
    kv_rng rng{seed};
    lowpass lp, lp2;
    // Phases are accumulated sample by sample rather than computed as frequency times time, so a
    // changing frequency bends the pitch without jumps in the waveform.
    double phase = 0, phase2 = 0;
    for (int i = 0; i < n; i++) {
        double t = double(i) / rate, u = double(i) / n;  // seconds, 0..1
        // Noise is drawn for every sample, even by kinds that ignore it, so the generator advances
        // at the same pace in every recipe.
        double noise = Rng_Signed(rng), v = 0;
        switch (r.kind) {
            case SHOT:  // crack of noise over a falling thump
                // The pitch falls linearly to 40 % of f0: a 140 Hz shot ends near 56 Hz. The noise
                // decays faster than the tone, at 30 against 18 per second, which leaves the thump
                // as the tail.
                phase += 2 * PI * (r.f0 * (1 - 0.6 * u)) / rate;
                v = lp.step(noise, 0.5) * std::exp(-t * 30) + 0.7 * std::sin(phase) * std::exp(-t * 18);
                break;
            case ZAP:  // sweep from f0 to f1
                phase += 2 * PI * (r.f0 + (r.f1 - r.f0) * u) / rate;
                // The third harmonic adds an edge to the tone. The min() term ramps the level up
                // over the first 2.5 ms to avoid a click at the start, and 1 - u fades it out by
                // the end.
                v = (std::sin(phase) + 0.3 * std::sin(3 * phase)) * (1 - u) * std::min(1.0, t * 400);
                break;
            case BOOM:  // rumbling low-passed noise
                // Two filters in series remove more of the treble than one would, leaving the
                // rumble. The attack lasts 5 ms.
                v = lp2.step(lp.step(noise, 0.08), 0.15) * 4 * std::exp(-t * 3.5) * std::min(1.0, t * 200);
                break;
            case BLIP:  // short tone with a soft edge
                phase += 2 * PI * (r.f0 + (r.f1 - r.f0) * u) / rate;
                // The half sine over u starts at zero, peaks in the middle and returns to nearly
                // zero, so neither end clicks.
                v = std::sin(phase) * std::sin(PI * u);
                break;
            case STEP:  // dull knock
                phase += 2 * PI * r.f0 / rate;
                v = (lp.step(noise, 0.12) * 2 + 0.5 * std::sin(phase)) * std::exp(-t * 45);
                break;
            case RICOCHET:  // whine falling from f0 to f1 after a tick
                // The glide is exponential: equal times change the pitch by equal ratios. From
                // 3200 to 900 Hz the halfway point is about 1697 Hz, not the average of 2050 Hz.
                phase += 2 * PI * (r.f0 * std::pow(r.f1 / r.f0, u)) / rate;
                v = 0.7 * std::sin(phase) * (1 - u) + noise * std::exp(-t * 120);
                break;
            case VOICE: {  // buzzing voice: sawtooth with vibrato through a low-pass
                // The vibrato swings the pitch 6 Hz either way, five times a second.
                double f = r.f0 + (r.f1 - r.f0) * u + 6 * std::sin(2 * PI * 5 * t);
                // Here phase counts whole cycles instead of radians, so subtracting its floor
                // leaves the position within the cycle, which the next line maps to a sawtooth
                // from -1 up to 1.
                phase += f / rate;
                double saw = 2 * (phase - std::floor(phase)) - 1;
                v = lp2.step(lp.step(saw, 0.25), 0.35) * 1.6 * std::sin(PI * u) + 0.05 * noise;
                break;
            }
            case HUM:  // steady machine hum that loops cleanly
                // There is no fade, so the level at the end matches the start. The tones join up
                // only if frequency times looped length is a whole number: 55 and 110 Hz over 1.0
                // s make 55 and 110 full cycles. Keep that true when changing a HUM entry.
                phase += 2 * PI * r.f0 / rate;
                phase2 += 2 * PI * r.f1 / rate;
                v = 0.5 * std::sin(phase) + 0.25 * std::sin(phase2) + 0.04 * lp.step(noise, 0.05);
                break;
            case CHIME:  // two rising notes
                // The pitch switches at 40 % of the length. fmod restarts the decay at each
                // multiple of 0.4, so the second note is struck afresh instead of continuing the
                // fade of the first.
                phase += 2 * PI * (u < 0.4 ? r.f0 : r.f1) / rate;
                v = std::sin(phase) * std::exp(-std::fmod(u, 0.4) * 6) * (1 - u * 0.5);
                break;
            case SPLASH:
                // The filter coefficient falls from 0.5 to 0.1 over the sound, so the noise starts
                // bright and grows duller as it decays.
                v = lp.step(noise, 0.1 + 0.4 * (1 - u)) * 2 * std::exp(-t * 4) * std::min(1.0, t * 100);
                break;
            case CLICK:
                // Raw noise lasts for the first 5 ms, which is 110 samples at 22050 Hz; after that
                // only the quickly fading filtered noise remains.
                v = (i < rate / 200 ? noise : 0) + lp.step(noise, 0.3) * std::exp(-t * 200);
                break;
        }
        s[size_t(i)] = v;
    }
    // Normalise to 70 % of full scale, so every sound has the same loudness.
    double peak = 1e-9;
    // The tiny starting peak keeps the division below defined even if every sample is zero.
    for (double v : s) peak = std::max(peak, std::fabs(v));
    // With a peak of 1.4, a sample of 1.4 becomes 0.7 and one of -0.7 becomes -0.35.
    for (double& v : s) v = v / peak * 0.7;
    return s;
}

// Encodes the samples before writing any header, because the data chunk's size must precede its
// contents. The chunks then follow in the order fmt, optional cue and LIST, data.
kv_bytes WAV_Encode(const std::vector<double>& mono, const wave_format& f) {
    const int frames = int(mono.size());
    // A block is one frame across all channels: 4 bytes for 16-bit stereo, 1 byte for 8-bit mono.
    const int width = f.bits / 8, block = width * f.channels;
    kv_bytes data;
    // The channel loop is the inner one, so stereo samples come out interleaved, left then right
    // for each frame.
    for (int i = 0; i < frames; i++)
        for (int c = 0; c < f.channels; c++) {
            // Stereo files pan a little from left to right over the sound.
            double pan = f.channels == 2 ? (c == 0 ? 1.0 - 0.5 * i / frames : 0.5 + 0.5 * i / frames) : 1.0;
            // Halfway through a stereo file both channels have a gain of 0.75; before that the
            // left is louder, afterwards the right. The clamp keeps the integer conversions below
            // in range for any input.
            double v = std::clamp(mono[size_t(i)] * pan, -1.0, 1.0);
            // A value of 0.7 is written as 22937 in 16 bits and as 217 in 8 bits. Silence is 0 in
            // the first case and 128 in the second.
            if (width == 2)
                Put_I16(data, int16_t(std::lround(v * 32767)));
            else
                Put_U8(data, uint8_t(std::lround(128 + v * 127)));  // 8-bit samples are unsigned
        }
    kv_bytes b;
    Put_Tag(b, "RIFF");
    Put_U32(b, 0);  // patched below
    Put_Tag(b, "WAVE");
    Put_Tag(b, "fmt ");
    // The size of the fmt body, which is the six fields that follow: 2 + 2 + 4 + 4 + 2 + 2 bytes.
    Put_U32(b, 16);
    Put_U16(b, 1);  // PCM
    Put_U16(b, uint16_t(f.channels));
    Put_U32(b, uint32_t(f.rate));
    // Bytes per second, for example 22050 * 4 = 88200 for 16-bit stereo.
    Put_U32(b, uint32_t(f.rate * block));
    Put_U16(b, uint16_t(block));
    Put_U16(b, uint16_t(f.bits));
    // Zero is a valid cue, meaning a loop from the first frame, so only negative values leave the
    // chunk out.
    if (f.cue >= 0) {
        Put_Tag(b, "cue ");
        // Four bytes of count plus one 24-byte cue point.
        Put_U32(b, 28);
        Put_U32(b, 1);  // one cue point
        Put_U32(b, 1);  // its id
        Put_U32(b, uint32_t(f.cue));
        Put_Tag(b, "data");
        Put_U32(b, 0);
        Put_U32(b, 0);
        Put_U32(b, uint32_t(f.cue));  // sample offset
        // A cue without a length writes no LIST chunk. With a cue of 11025 and a length of 22050,
        // the region ends at frame 33075.
        if (f.mark_length > 0) {
            // Labelled text naming the loop region: LIST adtl ltxt ... "mark".
            Put_Tag(b, "LIST");
            // Counts the "adtl" type (4), the ltxt chunk header (8) and the ltxt body (20). Any
            // change to the fields below must be carried into both this sum and the ltxt size.
            Put_U32(b, 4 + 8 + 20);
            Put_Tag(b, "adtl");
            Put_Tag(b, "ltxt");
            Put_U32(b, 20);
            // Must equal the id given to the cue point above, since that is what ties the region
            // to its start.
            Put_U32(b, 1);  // cue id
            Put_U32(b, uint32_t(f.mark_length));
            Put_Tag(b, "mark");
            Put_U16(b, 0);  // country, language, dialect, code page
            Put_U16(b, 0);
            Put_U16(b, 0);
            Put_U16(b, 0);
        }
    }
    Put_Tag(b, "data");
    // The size leaves out the padding byte, which is added after the samples only when their byte
    // count is odd, as can happen with 8-bit mono.
    Put_U32(b, uint32_t(data.size()));
    b.insert(b.end(), data.begin(), data.end());
    if (data.size() & 1) Put_U8(b, 0);  // chunks are padded to even length
    // Runs last because it needs the final length, padding included. The RIFF size excludes its
    // own 8-byte header: 100 bytes of samples without a cue give a 144-byte file and a stored size
    // of 136.
    Patch_I32(b, 4, int32_t(b.size() - 8));
    return b;
}

constexpr wave_format F16{};
// The values are rate, bits, channels, cue and mark length, in that order.
constexpr wave_format F8_11K{11025, 8, 1, -1, 0};
constexpr wave_format F_STEREO{22050, 16, 2, -1, 0};
constexpr wave_format F_44K{44100, 16, 1, -1, 0};

// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid. Names must be unique and pass the checks in KV_AddFile, or generation stops. An
// entry's position determines its noise seed, so inserting or reordering entries changes the noise
// of those that move; appending leaves the existing ones alone.
const std::vector<sound_def>& Sound_Defs() {
    static const std::vector<sound_def> defs = {
        // Impacts, steps and landing (the client registers these itself).
        {"sound/world/ric1.wav", {RICOCHET, 0.35, 3200, 900}, F16},
        {"sound/world/ric2.wav", {RICOCHET, 0.30, 2600, 700}, F16},
        {"sound/world/ric3.wav", {RICOCHET, 0.40, 3800, 1200}, F16},
        {"sound/world/spark5.wav", {CLICK, 0.12, 0, 0}, F16},
        {"sound/world/spark6.wav", {CLICK, 0.10, 0, 0}, F16},
        {"sound/world/spark7.wav", {CLICK, 0.14, 0, 0}, F16},
        {"sound/weapons/lashit.wav", {ZAP, 0.25, 1800, 400}, F16},
        {"sound/weapons/railgf1a.wav", {ZAP, 0.6, 300, 2400}, F_44K},
        {"sound/weapons/rocklx1a.wav", {BOOM, 1.2, 0, 0}, F16},
        {"sound/weapons/grenlx1a.wav", {BOOM, 1.0, 0, 0}, F16},
        {"sound/weapons/xpld_wat.wav", {SPLASH, 1.0, 0, 0}, F16},
        {"sound/player/land1.wav", {STEP, 0.20, 70, 0}, F16},
        {"sound/player/fall1.wav", {VOICE, 0.45, 180, 110}, F16},
        {"sound/player/fall2.wav", {VOICE, 0.35, 200, 140}, F16},
        {"sound/player/step1.wav", {STEP, 0.12, 90, 0}, F16},
        {"sound/player/step2.wav", {STEP, 0.12, 100, 0}, F16},
        {"sound/player/step3.wav", {STEP, 0.12, 85, 0}, F16},
        {"sound/player/step4.wav", {STEP, 0.12, 95, 0}, F16},
        {"sound/weapons/tesla.wav", {ZAP, 0.5, 120, 160}, F16},
        {"sound/weapons/disrupthit.wav", {ZAP, 0.4, 900, 200}, F16},
        {"sound/items/respawn1.wav", {CHIME, 0.5, 660, 990}, F16},
        {"sound/misc/tele1.wav", {ZAP, 0.8, 200, 1200}, F16},
        // Chat and menus: one 8-bit file, one stereo file.
        {"sound/misc/talk.wav", {BLIP, 0.12, 1200, 1200}, F8_11K},
        {"sound/misc/talk1.wav", {BLIP, 0.18, 900, 1500}, F16},
        {"sound/misc/menu2.wav", {BLIP, 0.06, 1500, 1500}, F16},
        {"sound/misc/menu3.wav", {BLIP, 0.10, 900, 500}, F16},
        {"sound/belvo.wav", {CHIME, 0.30, 520, 780}, F_STEREO},
        // Player weapons (muzzle flashes).
        {"sound/weapons/blastf1a.wav", {ZAP, 0.3, 1400, 500}, F16},
        {"sound/weapons/machgf1b.wav", {SHOT, 0.25, 140, 0}, F16},
        {"sound/weapons/machgf2b.wav", {SHOT, 0.25, 150, 0}, F16},
        {"sound/weapons/machgf3b.wav", {SHOT, 0.25, 130, 0}, F16},
        {"sound/weapons/machgf4b.wav", {SHOT, 0.25, 145, 0}, F16},
        {"sound/weapons/machgf5b.wav", {SHOT, 0.25, 135, 0}, F16},
        {"sound/weapons/shotgf1b.wav", {SHOT, 0.5, 90, 0}, F16},
        {"sound/weapons/shotgr1b.wav", {CLICK, 0.25, 0, 0}, F16},
        {"sound/weapons/rocklf1a.wav", {SHOT, 0.6, 60, 0}, F16},
        {"sound/weapons/rocklr1b.wav", {CLICK, 0.3, 0, 0}, F16},
        {"sound/weapons/grenlf1a.wav", {SHOT, 0.4, 110, 0}, F16},
        {"sound/weapons/grenlr1b.wav", {CLICK, 0.3, 0, 0}, F16},
        {"sound/weapons/bfg__f1y.wav", {ZAP, 1.0, 100, 900}, F16},
        {"sound/weapons/sshotf1b.wav", {SHOT, 0.6, 70, 0}, F16},
        {"sound/weapons/hyprbf1a.wav", {ZAP, 0.2, 1800, 900}, F16},
        {"sound/weapons/rippfire.wav", {ZAP, 0.3, 600, 1600}, F16},
        {"sound/weapons/plasshot.wav", {ZAP, 0.35, 500, 250}, F16},
        {"sound/weapons/nail1.wav", {SHOT, 0.15, 400, 0}, F16},
        {"sound/weapons/shotg2.wav", {SHOT, 0.5, 80, 0}, F16},
        {"sound/weapons/disint2.wav", {ZAP, 0.6, 80, 60}, F16},
        {"sound/weapons/noammo.wav", {CLICK, 0.1, 0, 0}, F16},
        // Monster muzzle flashes.
        {"sound/tank/tnkatck3.wav", {SHOT, 0.4, 90, 0}, F16},
        {"sound/tank/tnkatk2a.wav", {SHOT, 0.3, 120, 0}, F16},
        {"sound/tank/tnkatk2b.wav", {SHOT, 0.3, 125, 0}, F16},
        {"sound/tank/tnkatk2c.wav", {SHOT, 0.3, 115, 0}, F16},
        {"sound/tank/tnkatk2d.wav", {SHOT, 0.3, 130, 0}, F16},
        {"sound/tank/tnkatk2e.wav", {SHOT, 0.3, 110, 0}, F16},
        {"sound/tank/tnkatck1.wav", {SHOT, 0.6, 60, 0}, F16},
        {"sound/tank/rocket.wav", {SHOT, 0.6, 55, 0}, F16},
        {"sound/infantry/infatck1.wav", {SHOT, 0.25, 150, 0}, F16},
        {"sound/soldier/solatck1.wav", {ZAP, 0.3, 1300, 500}, F16},
        {"sound/soldier/solatck2.wav", {SHOT, 0.4, 90, 0}, F16},
        {"sound/soldier/solatck3.wav", {SHOT, 0.25, 140, 0}, F16},
        {"sound/gunner/gunatck2.wav", {SHOT, 0.25, 150, 0}, F16},
        {"sound/gunner/gunatck3.wav", {SHOT, 0.4, 100, 0}, F16},
        {"sound/chick/chkatck2.wav", {SHOT, 0.6, 60, 0}, F16},
        {"sound/flyer/flyatck3.wav", {ZAP, 0.25, 1500, 600}, F16},
        {"sound/medic/medatck1.wav", {ZAP, 0.3, 1200, 500}, F16},
        {"sound/hover/hovatck1.wav", {ZAP, 0.3, 1100, 450}, F16},
        {"sound/floater/fltatck1.wav", {ZAP, 0.3, 1000, 400}, F16},
        {"sound/makron/blaster.wav", {ZAP, 0.3, 1600, 600}, F16},
        {"sound/boss3/xfire.wav", {SHOT, 0.3, 120, 0}, F16},
        // The sample game: pick-ups, doors (with loop points), water.
        {"sound/items/pkup.wav", {CHIME, 0.35, 880, 1320}, F16},
        {"sound/items/s_health.wav", {CHIME, 0.45, 440, 660}, F16},
        {"sound/misc/w_pkup.wav", {CHIME, 0.40, 600, 900}, F16},
        {"sound/doors/dr1_strt.wav", {CLICK, 0.25, 0, 0}, F16},
        {"sound/doors/dr1_mid.wav", {HUM, 1.0, 55, 110}, {22050, 16, 1, 0, 0}},
        {"sound/doors/dr1_end.wav", {STEP, 0.3, 60, 0}, F16},
        {"sound/world/amb_hum.wav", {HUM, 2.0, 60, 180}, {22050, 16, 1, 11025, 22050}},
        {"sound/player/watr_in.wav", {SPLASH, 0.5, 0, 0}, F16},
        {"sound/player/watr_out.wav", {SPLASH, 0.4, 0, 0}, F16},
        {"sound/player/gasp1.wav", {VOICE, 0.4, 240, 300}, F16},
        // Player voices: the male ones live where the default alias finds
        // them, the female ones beside the model.
        {"sound/player/male/death1.wav", {VOICE, 0.9, 170, 80}, F16},
        {"sound/player/male/pain25_1.wav", {VOICE, 0.3, 160, 140}, F16},
        {"sound/player/male/pain50_1.wav", {VOICE, 0.3, 170, 145}, F16},
        {"sound/player/male/pain75_1.wav", {VOICE, 0.35, 180, 150}, F16},
        {"sound/player/male/pain100_1.wav", {VOICE, 0.35, 190, 155}, F16},
        {"sound/player/male/jump1.wav", {VOICE, 0.25, 150, 190}, F16},
        {"sound/player/male/fall1.wav", {VOICE, 0.45, 180, 110}, F16},
        {"sound/player/male/fall2.wav", {VOICE, 0.35, 200, 140}, F16},
        {"players/female/death1.wav", {VOICE, 0.9, 300, 150}, F16},
        {"players/female/pain25_1.wav", {VOICE, 0.3, 290, 260}, F16},
        {"players/female/pain50_1.wav", {VOICE, 0.3, 300, 270}, F16},
        {"players/female/pain75_1.wav", {VOICE, 0.35, 310, 280}, F16},
        {"players/female/pain100_1.wav", {VOICE, 0.35, 320, 290}, F16},
        {"players/female/jump1.wav", {VOICE, 0.25, 280, 340}, F16},
        {"players/female/fall1.wav", {VOICE, 0.45, 330, 220}, F16},
        {"players/female/fall2.wav", {VOICE, 0.35, 350, 260}, F16},
    };
    return defs;
}

}  // namespace

// Takes each table entry through synthesis, encoding and registration, in table order. A rejected
// name ends the program at that entry.
void Sounds_Generate(kv_output& out) {
    uint32_t seed = 1;
    for (const sound_def& d : Sound_Defs()) {
        // The seed advances by 977 per entry, giving 21665 for the first and 22642 for the second,
        // so sounds with identical recipes still get different noise. The rate passed here must be
        // the one WAV_Encode writes in the header, or pitch and length would be wrong on playback.
        std::vector<double> s = Synthesise(d.r, d.fmt.rate, 0x50D0u + 977u * seed++);
        KV_AddFile(out, d.name, WAV_Encode(s, d.fmt));
    }
}
