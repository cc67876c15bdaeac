// The mixer on an output in memory: the values the ring gets for each kind
// of sound and volume, placing sounds around the listener, which channel a
// new sound takes, when scheduled sounds start, loops, the looping sounds of
// the entities in view, streamed samples, the sample clock starting again,
// registration passes, and the commands.
#include <cmath>
#include <cstring>

#include "tests/unit/snd_fixture.h"

using namespace snd_test;
using wav_writer::wave;

namespace {

// The 16-bit output of one 16-bit sample at a channel volume and s_volume
// × 256, by the mixing rule (two arithmetic shifts by 8).
int out16(int sample, int volume, int snd_vol = 256) {
    return static_cast<int>((static_cast<int64_t>(sample) * volume * snd_vol) >> 8) >> 8;
}

wave eight_bit(std::vector<int> samples, int channels = 1) {
    wave w;
    w.bits = 8;
    w.channels = channels;
    w.samples = std::move(samples);
    return w;
}

wave stereo16(int left, int right, int frames) {
    wave w;
    w.channels = 2;
    for (int i = 0; i < frames; i++) {
        w.samples.push_back(left);
        w.samples.push_back(right);
    }
    return w;
}

std::vector<int> repeat(int value, int count) { return std::vector<int>(static_cast<size_t>(count), value); }

// ---- what the ring gets ----

struct mix_case {
    const char* what;
    std::vector<const char*> sounds;  // started together on the local player
    const char* volume;
    const char* swap;
    int left, right;  // at ring frame 100
};

TEST_F(snd_fixture, RingValuesForEachKindOfSoundAndVolume) {
    put_sound("m1000.wav", steady16(1000, 8000));
    put_sound("m20000.wav", steady16(20000, 8000));
    put_sound("m30000.wav", steady16(30000, 8000));
    put_sound("mneg.wav", steady16(-30000, 8000));
    put_sound("st.wav", stereo16(1000, -2000, 8000));
    put_sound("e8.wav", eight_bit(repeat(228, 8000)));
    put_sound("e8st.wav", eight_bit([] {
                  std::vector<int> v;
                  for (int i = 0; i < 8000; i++) v.insert(v.end(), {228, 28});
                  return v;
              }(), 2));
    start();
    const mix_case cases[] = {
        // (1000 × 255 × 256 >> 8) >> 8
        {"16-bit mono at full volume", {"m1000.wav"}, "1", "0", 996, 996},
        {"16-bit stereo keeps its sides", {"st.wav"}, "1", "0", 996, -1993},
        {"s_swapstereo swaps them", {"st.wav"}, "1", "1", -1993, 996},
        // Row 255 >> 3 = 31 of the scale table: trunc(31 × 2048) × (228 - 128) >> 8.
        {"8-bit mono through the scale table", {"e8.wav"}, "1", "0", 24800, 24800},
        {"8-bit stereo", {"e8st.wav"}, "1", "0", 24800, -24800},
        {"s_volume 0.5, 16-bit", {"m1000.wav"}, "0.5", "0", out16(1000, 255, 128), out16(1000, 255, 128)},
        {"s_volume 0.5, 8-bit", {"e8.wav"}, "0.5", "0", 12400, 12400},
        // 30000 × 255 × 512 needs more than 32 bits.
        {"s_volume 2 near full scale is clamped, not wrapped", {"m30000.wav"}, "2", "0", 32767, 32767},
        {"and on the negative side", {"mneg.wav"}, "2", "0", -32768, -32768},
        {"two sounds add up, then the sum is clamped", {"m20000.wav", "m20000.wav"}, "1", "0", 32767, 32767},
        {"two quieter ones simply add", {"m1000.wav", "st.wav"}, "1", "0", 1992, -997},
    };
    for (const mix_case& c : cases) {
        SCOPED_TRACE(c.what);
        snd.Shutdown();
        device = memory_device{};
        Cvar_Set("s_volume", c.volume);
        Cvar_Set("s_swapstereo", c.swap);
        snd.Init();
        int entchannel = 1;
        for (const char* name : c.sounds) snd.StartSound(nullptr, 1, entchannel++, reg(name), 1, 1, 0);
        update();
        EXPECT_EQ(ring_frame(100), std::make_pair(c.left, c.right));
    }
}

// Mono and 8-bit rings: the left side only, and shifted down to a byte.
TEST_F(snd_fixture, OtherRingFormats) {
    put_sound("st.wav", stereo16(1000, -2000, 8000));
    device.channels = 1;
    start();
    snd.StartSound(nullptr, 1, 1, reg("st.wav"), 1, 1, 0);
    update();
    EXPECT_EQ(ring_frame(100).first, 996);

    snd.Shutdown();
    device = memory_device{};
    device.bits = 8;
    snd.Init();
    snd.StartSound(nullptr, 1, 1, reg("st.wav"), 1, 1, 0);
    update();
    // (1000 × 255 × 256 >> 8) >> 16 = 3 and -1993 × 256 >> 16 = -8, as unsigned bytes + 128.
    EXPECT_EQ(device.ring[200], 128 + 3);
    EXPECT_EQ(device.ring[201], 128 - 8);
}

// s_testsound puts a steady tone in place of everything mixed.
TEST_F(snd_fixture, TheTestToneReplacesWhatIsMixed) {
    put_sound("a.wav", steady16(1000, 8000));
    start({"s_testsound", "1"});
    snd.StartSound(nullptr, 1, 1, reg("a.wav"), 1, 1, 0);
    update();
    for (int t : {0, 1, 5, 16, 100, 1000}) {
        const double tone = 20000 * std::sin(t * 0.1);
        EXPECT_NEAR(ring_frame(t).first, tone, 1) << t;
        EXPECT_NEAR(ring_frame(t).second, tone, 1) << t;
    }
}

// s_show lists what each frame plays, and each sound as it starts.
TEST_F(snd_fixture, ShowListsTheAudibleChannels) {
    put_sound("a.wav", steady16(1000, 20000));
    start({"s_show", "1"});
    snd.StartSound(nullptr, 1, 1, reg("a.wav"), 1, 1, 0);
    print_capture out;
    update();
    EXPECT_EQ(out.text(), "----(0)---- painted: 0\nIssue 0\n");
    out.clear();
    advance();
    EXPECT_EQ(out.text(), "255 255 a.wav\n----(1)---- painted: 4410\n");
}

// ---- placing sounds around the listener ----

struct place_case {
    const char* what;
    float origin[3];
    float master, dist_mult;
    int left, right;
};

TEST_F(snd_fixture, PlacingAroundTheListener) {
    start();
    update();  // the listener at the origin, looking along +x: its right is -y
    const place_case cases[] = {
        // (200 - 80) × 0.0005 = 0.06: 255 × 0.94, all on the right.
        {"to the right, attenuation 1", {0, -200, 0}, 255, 0.0005f, 0, 239},
        {"attenuation 0: no distance, no separation", {0, -200, 0}, 255, 0, 255, 255},
        {"at 80 units on the left: full volume", {0, 80, 0}, 255, 0.0005f, 255, 0},
        {"closer than 80 units", {0, 50, 0}, 255, 0.0005f, 255, 0},
        {"behind: both sides alike", {-200, 0, 0}, 255, 0.0005f, 119, 119},
        {"beyond hearing", {0, -3000, 0}, 255, 0.0005f, 0, 0},
        // (300 - 80) × 0.0005 = 0.11: 123 × 0.89
        {"a quieter sound on the left", {0, 300, 0}, 123, 0.0005f, 109, 0},
        {"static sounds (attenuation 3) fall off faster", {0, -200, 0}, 255, 0.003f, 0, 163},
    };
    for (const place_case& c : cases) {
        SCOPED_TRACE(c.what);
        int left, right;
        S_SpatializeOrigin(c.origin, c.master, c.dist_mult, &left, &right);
        EXPECT_EQ(left, c.left);
        EXPECT_EQ(right, c.right);
    }
    // Outside a game every sound is heard at full volume.
    client.active = false;
    int left, right;
    const float far[3] = {0, -3000, 0};
    S_SpatializeOrigin(far, 100, 0.0005f, &left, &right);
    EXPECT_EQ(left, 255);
    EXPECT_EQ(right, 255);
}

TEST_F(snd_fixture, AMonoOutputHasNoSeparation) {
    device.channels = 1;
    start();
    update();
    int left, right;
    const float origin[3] = {0, -200, 0};
    S_SpatializeOrigin(origin, 255, 0.0005f, &left, &right);
    EXPECT_EQ(left, 239);
    EXPECT_EQ(right, 239);
}

// Attenuation 3 is the one that falls off at 0.001 per unit and attenuation;
// the others at 0.0005. A moving sound follows its entity.
TEST_F(snd_fixture, ChannelsTakeTheirDistanceFactorAndFollowTheirEntity) {
    put_sound("s.wav", steady16(1000, 20000));
    start();
    const float at[3] = {0, -200, 0};
    snd.StartSound(at, 5, 1, reg("s.wav"), 1, 3, 0);
    snd.StartSound(at, 6, 1, reg("s.wav"), 1, 2, 0);
    client.origins[7] = {0, 200, 0};
    snd.StartSound(nullptr, 7, 1, reg("s.wav"), 1, 1, 0);
    advance();
    std::map<int, const channel*> by_entity;
    for (const channel& ch : channels)
        if (ch.sound) by_entity[ch.entnum] = &ch;
    ASSERT_EQ(by_entity.size(), 3u);
    EXPECT_FLOAT_EQ(by_entity[5]->dist_mult, 0.003f);
    EXPECT_FLOAT_EQ(by_entity[6]->dist_mult, 0.001f);
    EXPECT_EQ(by_entity[7]->leftvol, 239);
    EXPECT_EQ(by_entity[7]->rightvol, 0);
    client.origins[7] = {0, -200, 0};  // it moved to the right
    advance();
    EXPECT_EQ(by_entity[7]->leftvol, 0);
    EXPECT_EQ(by_entity[7]->rightvol, 239);
    // One that moves out of hearing is dropped.
    client.origins[7] = {0, 5000, 0};
    advance();
    EXPECT_EQ(by_entity[7]->sound, nullptr);
}

// ---- which channel a new sound takes ----

int channels_of(int entnum) {
    int n = 0;
    for (const channel& ch : channels) n += ch.sound && ch.entnum == entnum;
    return n;
}

TEST_F(snd_fixture, ASoundReplacesTheOneOnTheSameEntityChannelButChannelZeroNeverDoes) {
    put_sound("a.wav", steady16(1000, 20000));
    put_sound("b.wav", steady16(2000, 20000));
    start();
    snd.StartSound(nullptr, 5, 1, reg("a.wav"), 1, 1, 0);
    advance();
    snd.StartSound(nullptr, 5, 1, reg("b.wav"), 1, 1, 0);
    advance();
    ASSERT_EQ(channels_of(5), 1);
    for (const channel& ch : channels) {
        if (ch.sound) {
            EXPECT_STREQ(ch.sound->name, "b.wav");
        }
    }

    snd.StartSound(nullptr, 6, 0, reg("a.wav"), 1, 1, 0);
    advance();
    snd.StartSound(nullptr, 6, 0, reg("b.wav"), 1, 1, 0);
    advance();
    EXPECT_EQ(channels_of(6), 2);
}

TEST_F(snd_fixture, OtherSoundsNeverTakeTheLocalPlayersChannels) {
    put_sound("long.wav", steady16(100, 20000));
    put_sound("short.wav", steady16(100, 5000));
    start();
    for (int i = 0; i < MAX_CHANNELS; i++) snd.StartSound(nullptr, 1, 0, reg("long.wav"), 1, 1, 0);
    advance();
    ASSERT_EQ(channels_of(1), MAX_CHANNELS);
    snd.StartSound(nullptr, 9, 0, reg("short.wav"), 1, 1, 0);
    advance();
    EXPECT_EQ(channels_of(9), 0);  // dropped
    EXPECT_EQ(channels_of(1), MAX_CHANNELS);
    // The player's own new sound takes the one of its sounds that ends first.
    snd.StartSound(nullptr, 1, 0, reg("short.wav"), 1, 1, 0);
    advance();
    int shorts = 0;
    for (const channel& ch : channels) shorts += ch.sound && !strcmp(ch.sound->name, "short.wav");
    EXPECT_EQ(shorts, 1);

    // With one channel of another entity among them, that one is taken.
    snd.StopAllSounds();
    for (int i = 0; i < MAX_CHANNELS - 1; i++) snd.StartSound(nullptr, 1, 0, reg("long.wav"), 1, 1, 0);
    snd.StartSound(nullptr, 8, 0, reg("long.wav"), 1, 1, 0);
    advance();
    snd.StartSound(nullptr, 9, 0, reg("short.wav"), 1, 1, 0);
    advance();
    EXPECT_EQ(channels_of(8), 0);
    EXPECT_EQ(channels_of(9), 1);
    EXPECT_EQ(channels_of(1), MAX_CHANNELS - 1);
}

TEST_F(snd_fixture, ANegativeEntityChannelIsADropError) {
    start();
    try {
        S_PickChannel(3, -1);
        ADD_FAILURE() << "no error";
    } catch (const com_abort& abort) {
        EXPECT_EQ(abort.kind, ERROR_DROP);
        EXPECT_STREQ(Com_ErrorMessage(), "S_PickChannel: entchannel < 0");
    }
}

// ---- when scheduled sounds start ----

std::vector<std::pair<int, std::string>> pending() {
    std::vector<std::pair<int, std::string>> out;
    for (playsound* ps = s_pendingplays.next; ps != &s_pendingplays; ps = ps->next)
        out.emplace_back(ps->begin, ps->sound ? ps->sound->name : "");
    return out;
}

TEST_F(snd_fixture, ScheduledSoundsFollowTheServerClockWithTheirOffset) {
    put_sound("a.wav", steady16(1000, 3000));
    put_sound("b.wav", steady16(1000, 3000));
    put_sound("c.wav", steady16(1000, 3000));
    put_sound("d.wav", steady16(1000, 3000));
    start();
    update();  // painted to 0.2 s ahead: paintedtime 4410
    ASSERT_EQ(paintedtime, 4410);

    // Server time 1000 ms would start at frame 22050, too far ahead: the
    // start moves to 0.1 s after what is painted (6615), and the offset of
    // 0.1 s comes on top.
    client.server_time = 1000;
    snd.StartSound(nullptr, 2, 1, reg("a.wav"), 1, 1, 0.1f);
    // 100 ms later by the server: 6615 + 2205 by the drift found, + 0.05 s.
    client.server_time = 1100;
    snd.StartSound(nullptr, 3, 1, reg("b.wav"), 1, 1, 0.05f);
    // Without an offset a sound starts at once; among equal times the newest first.
    snd.StartSound(nullptr, 4, 1, reg("c.wav"), 1, 1, 0);
    snd.StartSound(nullptr, 5, 1, reg("d.wav"), 1, 1, 0);
    const std::vector<std::pair<int, std::string>> expected = {
        {4410, "d.wav"}, {4410, "c.wav"}, {8820, "a.wav"}, {8820 + 1102, "b.wav"}};
    EXPECT_EQ(pending(), expected);
}

TEST_F(snd_fixture, ADelayedSoundIsHeardExactlyItsOffsetLater) {
    put_sound("a.wav", steady16(1000, 3000));
    start();
    snd.StartSound(nullptr, 1, 1, reg("a.wav"), 1, 1, 0.1f);  // server time 0: starts 2205 frames on
    const auto heard = play(6000);
    EXPECT_EQ(heard[2204], std::make_pair(0, 0));
    EXPECT_EQ(heard[2205], std::make_pair(996, 996));
    EXPECT_EQ(heard[2205 + 2999], std::make_pair(996, 996));
    EXPECT_EQ(heard[2205 + 3000], std::make_pair(0, 0));
}

// ---- loops ----

TEST_F(snd_fixture, ASoundWithACuePointLoopsFromIt) {
    wave w;
    w.samples = wav_writer::ramp(3000, 0, 10);
    w.cue = 1000;
    put_sound("loop.wav", w);
    start();
    snd.StartSound(nullptr, 1, 1, reg("loop.wav"), 1, 1, 0);
    const auto heard = play(8000);
    auto value = [](int index) { return out16(index * 10, 255); };
    for (int t : {0, 1, 2999}) EXPECT_EQ(heard[static_cast<size_t>(t)].first, value(t)) << t;
    // After the end, from frame 1000 again, and again after each 2000.
    for (int t : {3000, 3001, 4999, 5000, 7000})
        EXPECT_EQ(heard[static_cast<size_t>(t)].first, value(1000 + (t - 3000) % 2000)) << t;
}

// ---- the looping sounds of the entities in view ----

sound_frame_entity in_view(int entity, sound_handle* sound, float x, float y, float z = 0) {
    sound_frame_entity e{};
    e.entity = entity;
    e.sound = sound;
    e.origin[0] = x, e.origin[1] = y, e.origin[2] = z;
    client.origins[entity] = {x, y, z};
    return e;
}

std::vector<const channel*> loop_channels() {
    std::vector<const channel*> out;
    for (const channel& ch : channels)
        if (ch.sound && ch.autosound) out.push_back(&ch);
    return out;
}

TEST_F(snd_fixture, EntitiesWithTheSameLoopingSoundShareOneChannel) {
    put_sound("hum.wav", mono16(wav_writer::ramp(1000, 0, 20)));
    put_sound("buzz.wav", steady16(500, 700));
    start();
    sound_handle* hum = reg("hum.wav");
    // 120 units past full volume × 0.003 = 0.36: 255 × 0.64 on its side.
    client.frame = {in_view(7, hum, 0, 200)};
    update();
    auto loops = loop_channels();
    ASSERT_EQ(loops.size(), 1u);
    EXPECT_EQ(loops[0]->leftvol, 163);
    EXPECT_EQ(loops[0]->rightvol, 0);

    client.frame = {in_view(7, hum, 0, 200), in_view(8, hum, 0, -200), in_view(9, reg("buzz.wav"), 0, 0)};
    update();
    loops = loop_channels();
    ASSERT_EQ(loops.size(), 2u);
    EXPECT_EQ(loops[0]->leftvol, 163);
    EXPECT_EQ(loops[0]->rightvol, 163);
    EXPECT_EQ(loops[1]->leftvol, 127);

    // Three at the listener add up past 255 and are held there.
    client.frame = {in_view(7, hum, 0, 0), in_view(8, hum, 0, 0), in_view(10, hum, 0, 0)};
    update();
    loops = loop_channels();
    ASSERT_EQ(loops.size(), 1u);
    EXPECT_EQ(loops[0]->leftvol, 255);
    EXPECT_EQ(loops[0]->rightvol, 255);
}

struct no_loop_case {
    const char* what;
    void (*set)();
};

TEST_F(snd_fixture, LoopingSoundsPlayOnlyInAGameThatRuns) {
    put_sound("hum.wav", steady16(500, 700));
    start();
    sound_handle* hum = reg("hum.wav");
    const no_loop_case cases[] = {
        {"not in a game", [] { client.active = false; }},
        {"paused", [] { client.paused = true; }},
        {"the level's sounds not registered yet", [] { client.prepped = false; }},
        {"s_ambient 0", [] { Cvar_Set("s_ambient", "0"); }},
    };
    for (const no_loop_case& c : cases) {
        SCOPED_TRACE(c.what);
        client = client_facts{};
        Cvar_Set("s_ambient", "1");
        client.frame = {in_view(7, hum, 0, 0)};
        update();
        ASSERT_EQ(loop_channels().size(), 1u);
        c.set();
        update();
        EXPECT_TRUE(loop_channels().empty());
    }
}

// The loop is rebuilt every frame at the place the sample clock says, so it
// plays on without a seam; once its entity leaves the view it ends after
// what was already mixed ahead.
TEST_F(snd_fixture, ALoopingSoundKeepsItsPhaseAndStopsWhenItsEntityLeaves) {
    put_sound("hum.wav", mono16(wav_writer::ramp(1000, 0, 20)));
    start();
    client.frame = {in_view(7, reg("hum.wav"), 0, 0)};
    auto heard = play(6000, 300);
    for (int t = 0; t < 6000; t++)
        ASSERT_EQ(heard[static_cast<size_t>(t)].first, out16((t % 1000) * 20, 127)) << t;

    client.frame.clear();
    const int32_t mixed_to = paintedtime;  // 0.2 s past the play position
    heard = play(10000, 300);
    const int32_t from = 6000;
    EXPECT_EQ(heard[1].first, out16(20, 127));  // what was mixed ahead still plays
    for (int t = mixed_to; t < from + 10000; t++)
        ASSERT_EQ(heard[static_cast<size_t>(t - from)], std::make_pair(0, 0)) << t;
}

// A looping sound whose conversion left it no frames would never let the
// mixer move on: it is not played (and the update returns).
TEST_F(snd_fixture, ALoopingSoundWithoutFramesIsNotPlayed) {
    put_sound("one.wav", mono16({1000}, 44100));  // half a frame at 22050 Hz
    put_sound("none.wav", mono16({}));
    start();
    client.frame = {in_view(7, reg("one.wav"), 0, 0), in_view(8, reg("none.wav"), 0, 0)};
    play(3000);
    EXPECT_TRUE(loop_channels().empty());
    // Nor do they play as one-shot sounds.
    snd.StartSound(nullptr, 1, 1, reg("one.wav"), 1, 1, 0);
    snd.StartSound(nullptr, 1, 2, reg("none.wav"), 1, 1, 0);
    EXPECT_TRUE(pending().empty());
}

// ---- streamed samples ----

TEST_F(snd_fixture, StreamedSamplesPlayAtTheirRateAndVolume) {
    start();
    {
        SCOPED_TRACE("16-bit stereo at the mixer's rate: as they are");
        const int16_t pcm[] = {100, -100, 2000, -2000, 30000, -30000};
        snd.RawSamples(3, 22050, 2, 2, reinterpret_cast<const uint8_t*>(pcm));
        update();
        EXPECT_EQ(ring_frame(0), std::make_pair(100, -100));
        EXPECT_EQ(ring_frame(2), std::make_pair(30000, -30000));
        EXPECT_EQ(ring_frame(3), std::make_pair(0, 0));
    }
    snd.Shutdown();
    device = memory_device{};
    Cvar_Set("s_volume", "0.5");
    snd.Init();
    {
        SCOPED_TRACE("8-bit mono at half the rate: each frame twice, at half volume");
        const uint8_t pcm[] = {128 + 10, 128 - 20};
        snd.RawSamples(2, 11025, 1, 1, pcm);
        update();
        for (int i = 0; i < 4; i++) EXPECT_EQ(ring_frame(i).first, (i < 2 ? 10 : -20) * 256 * 128 >> 8) << i;
        EXPECT_EQ(ring_frame(4).first, 0);
    }
    {
        SCOPED_TRACE("a rate so low a frame would never advance is dropped");
        const int16_t pcm[] = {1000, 1000};
        snd.RawSamples(2, 10, 2, 1, reinterpret_cast<const uint8_t*>(pcm));
        EXPECT_LE(s_rawend, paintedtime);
    }
}

// ---- the sample clock starting again ----

// Past 0x40000000 frames the clock starts over: every sound stops, and what
// was streamed before is not played again afterwards.
TEST_F(snd_fixture, TheClockStartsAgainWithoutOldStreamedSound) {
    put_sound("a.wav", steady16(1000, 20000));
    start();
    play(4096);
    paintedtime = SOUND_CLOCK_RESET + 100;
    std::vector<int16_t> pcm(2000, 1000);
    snd.RawSamples(2000, 22050, 2, 1, reinterpret_cast<const uint8_t*>(pcm.data()));
    snd.StartSound(nullptr, 1, 1, reg("a.wav"), 1, 1, 0);
    device.position = 0;  // the device wrapped
    update();
    EXPECT_EQ(paintedtime, 8192);  // a ring's frames
    EXPECT_TRUE(pending().empty());
    const auto heard = play(16384);
    for (size_t t = 0; t < heard.size(); t++) ASSERT_EQ(heard[t], std::make_pair(0, 0)) << t;
    // And sounds play again.
    snd.StartSound(nullptr, 1, 1, reg("a.wav"), 1, 1, 0);
    const auto later = play(8192);
    int loud = 0;
    for (const auto& f : later) loud += f.first == 996;
    EXPECT_GT(loud, 1000);
}

// ---- volume ----

TEST_F(snd_fixture, TheMasterVolumeIsKeptWithinItsRange) {
    start();
    const struct {
        const char* set;
        const char* kept;
    } cases[] = {{"3", "2"}, {"-1", "0"}, {"1.5", "1.5"}};
    for (const auto& c : cases) {
        Cvar_Set("s_volume", c.set);
        update();
        EXPECT_STREQ(Cvar_String("s_volume"), c.kept);
    }
}

// At s_volume 0 nothing is added, but sounds go on: raised again, a sound
// continues where the clock has got to.
TEST_F(snd_fixture, AtVolumeZeroSoundsAreSilentButGoOn) {
    put_sound("ramp.wav", mono16(wav_writer::ramp(20000, 0, 1)));
    start({"s_volume", "0"});
    snd.StartSound(nullptr, 1, 1, reg("ramp.wav"), 1, 1, 0);
    const auto quiet = play(3000);
    for (const auto& f : quiet) ASSERT_EQ(f, std::make_pair(0, 0));
    Cvar_Set("s_volume", "1");
    const int32_t from = paintedtime;
    update();
    for (int t = from; t < from + 100; t++) EXPECT_EQ(ring_frame(t).first, out16(t, 255)) << t;
}

// ---- stopping and silence ----

TEST_F(snd_fixture, StopsoundSilencesEverythingAtOnce) {
    put_sound("a.wav", steady16(1000, 20000));
    start();
    snd.StartSound(nullptr, 1, 1, reg("a.wav"), 1, 1, 0);
    update();
    snd.StartSound(nullptr, 2, 1, reg("a.wav"), 1, 1, 0.2f);
    ASSERT_NE(ring_frame(10), std::make_pair(0, 0));
    const int discards = device.discards;
    Cmd_ExecuteLine("stopsound");
    EXPECT_TRUE(pending().empty());
    for (const channel& ch : channels) EXPECT_EQ(ch.sound, nullptr);
    for (uint8_t b : device.ring) ASSERT_EQ(b, 0);
    EXPECT_EQ(device.discards, discards + 1);  // what the device was given goes too
    for (const auto& f : play(10000)) ASSERT_EQ(f, std::make_pair(0, 0));
}

TEST_F(snd_fixture, WhileALevelLoadsTheOutputStaysSilent) {
    put_sound("a.wav", steady16(1000, 20000));
    start();
    snd.StartSound(nullptr, 1, 1, reg("a.wav"), 1, 1, 0);
    client.loading = true;
    update();
    EXPECT_EQ(paintedtime, 0);
    for (uint8_t b : device.ring) ASSERT_EQ(b, 0);
    client.loading = false;
    update();
    EXPECT_EQ(ring_frame(10), std::make_pair(996, 996));
}

// ---- registration ----

TEST_F(snd_fixture, RegistrationPassesKeepWhatIsAskedForAgainAndFreeTheRest) {
    put_sound("a.wav", steady16(1000, 100));
    put_sound("b.wav", steady16(1000, 100));
    put_sound("c.wav", steady16(1000, 100));
    start();
    sound_handle* now = reg("c.wav");
    ASSERT_NE(entry(now)->cache, nullptr);  // outside a pass: loaded at once

    snd.BeginRegistration();
    sound_handle* a = reg("a.wav");
    sound_handle* b = reg("b.wav");
    EXPECT_EQ(entry(a)->cache, nullptr);  // during a pass: loaded at its end
    snd.EndRegistration();
    ASSERT_NE(entry(a)->cache, nullptr);
    ASSERT_NE(entry(b)->cache, nullptr);
    EXPECT_EQ(S_FindName("c.wav", false), nullptr);  // not asked for in this pass
    const sfxcache* a_cache = entry(a)->cache;

    snd.BeginRegistration();
    EXPECT_EQ(reg("a.wav"), a);
    snd.EndRegistration();
    EXPECT_EQ(entry(a)->cache, a_cache);  // kept loaded
    EXPECT_EQ(S_FindName("b.wav", false), nullptr);
}

// A freed sound no channel or scheduled sound still plays.
TEST_F(snd_fixture, AFreedSoundStopsPlaying) {
    put_sound("a.wav", steady16(1000, 20000));
    start();
    snd.BeginRegistration();
    sound_handle* a = reg("a.wav");
    snd.EndRegistration();
    snd.StartSound(nullptr, 1, 1, a, 1, 1, 0);
    update();
    snd.StartSound(nullptr, 2, 1, a, 1, 1, 0.1f);
    snd.BeginRegistration();
    snd.EndRegistration();
    for (const channel& ch : channels) EXPECT_EQ(ch.sound, nullptr);
    for (const auto& [begin, name] : pending()) EXPECT_EQ(name, "");
    play(5000);  // and nothing reads the freed samples (the sanitizer build checks)
}

TEST_F(snd_fixture, AFullTableRefusesNewNamesWithoutEndingTheProgram) {
    start();
    snd.BeginRegistration();
    char name[32];
    for (int i = 0; i < MAX_SFX; i++) {
        Com_FormatBuf(name, sizeof name, "n%d.wav", i);
        ASSERT_NE(reg(name), nullptr) << i;
    }
    print_capture out;
    EXPECT_EQ(reg("one-more.wav"), nullptr);
    EXPECT_EQ(reg("and-another.wav"), nullptr);
    EXPECT_EQ(out.text(), "S_FindName: out of sfx_t\n");
    EXPECT_NE(reg("n7.wav"), nullptr);  // a known name still answers
    // Long names are refused rather than cut.
    out.clear();
    EXPECT_EQ(reg(std::string(70, 'x').c_str()), nullptr);
    EXPECT_NE(out.text().find("name too long"), std::string::npos);
}

// ---- start-up ----

TEST_F(snd_fixture, InitsoundZeroStartsNoSound) {
    print_capture out;
    start({"s_initsound", "0"});
    EXPECT_NE(out.text().find("not initializing.\n"), std::string::npos);
    EXPECT_FALSE(sound_started);
    EXPECT_EQ(reg("a.wav"), nullptr);
    EXPECT_FALSE(Cmd_Exists("play"));
    update();
}

TEST_F(snd_fixture, WithoutADeviceTheGameGoesOnSilent) {
    device.opens = false;
    print_capture out;
    start();
    EXPECT_EQ(out.text().find("sound sampling rate"), std::string::npos);
    EXPECT_FALSE(sound_started);
    EXPECT_FALSE(Cmd_Exists("play"));
    EXPECT_EQ(reg("a.wav"), nullptr);
    snd.StartSound(nullptr, 1, 1, nullptr, 1, 1, 0);
    snd.RawSamples(1, 22050, 1, 1, reinterpret_cast<const uint8_t*>("x"));
    snd.StopAllSounds();
    update();
    snd.Activate(false);
    EXPECT_TRUE(device.active);
}

TEST_F(snd_fixture, ActivationReachesTheDevice) {
    start();
    snd.Activate(false);
    EXPECT_FALSE(device.active);
    snd.Activate(true);
    EXPECT_TRUE(device.active);
}

// ---- commands ----

TEST_F(snd_fixture, SoundlistAndSoundinfo) {
    wave loop = steady16(1000, 3000);
    loop.cue = 10;
    put_sound("loop.wav", loop);
    put_sound("eight.wav", eight_bit(repeat(128, 100)));
    start();
    reg("loop.wav");
    reg("eight.wav");
    reg("*pain.wav");
    reg("missing.wav");
    print_capture out;
    Cmd_ExecuteLine("soundlist");
    EXPECT_EQ(out.text(),
              "L(16b)   6000 : loop.wav\n"
              " ( 8b)    100 : eight.wav\n"
              "  placeholder : *pain.wav\n"
              "  not loaded  : missing.wav\n"
              "4 sounds\n"
              "Total resident: 6100\n");
    out.clear();
    Cmd_ExecuteLine("soundinfo");
    const std::string info = out.text();
    EXPECT_EQ(info.substr(0, info.find("0x")),
              "    1 stereo\n16384 samples\n    0 samplepos\n   16 samplebits\n    1 submission_chunk\n22050 speed\n");
    EXPECT_NE(info.find(" dma buffer\n"), std::string::npos);
}

TEST_F(snd_fixture, PlayStartsEachNamedSoundOnTheLocalPlayer) {
    put_sound("a.wav", steady16(1000, 20000));
    put_sound("misc/b.wav", steady16(1000, 20000));
    start();
    client.player_entity = 4;
    Cmd_ExecuteLine("play a misc/b.wav");
    update();
    std::vector<std::string> names;
    for (const channel& ch : channels)
        if (ch.sound) {
            names.push_back(ch.sound->name);
            EXPECT_EQ(ch.entnum, 4);
            EXPECT_EQ(ch.leftvol, 255);
        }
    EXPECT_EQ(names, (std::vector<std::string>{"misc/b.wav", "a.wav"}));
    snd.Shutdown();
    EXPECT_FALSE(Cmd_Exists("play"));  // the commands go with the sound system
}

}  // namespace
