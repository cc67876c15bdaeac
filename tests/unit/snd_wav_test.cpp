// Sound loading: the WAVE reader over well-formed and broken files (each
// refusal with its message, no read outside the bytes given: the sanitizer
// build checks that), the conversion to the mixer's rate by both methods,
// and the per-player sounds found through the filesystem.
#include <cstring>

#include "tests/unit/snd_fixture.h"

using namespace snd_test;
using wav_writer::wave;

namespace {

// One row of the reader's table: what names the case in a failure trace, and ok decides which half
// of the row is compared. Rows that expect success leave message null, and rows that expect
// refusal leave expected empty.
struct info_case {
    const char* what;
    wave file;
    bool ok;
    // On success: the fields; on failure: the message.
    wavinfo expected;
    const char* message;
};

// Builds a wave from raw sample values. For stereo the values are interleaved and counted singly,
// so 60 values at 2 channels are 30 frames. Nothing is checked here, which lets the table pass a
// rate of 0 or 3 channels on purpose.
wave with(std::vector<int> samples, int rate = 22050, int bits = 16, int channels = 1) {
    wave w;
    w.samples = std::move(samples);
    w.rate = rate;
    w.bits = bits;
    w.channels = channels;
    return w;
}

// A 16-bit mono ramp with a loop. The default mark of -1 stands for no mark region: the samples
// then start at byte 80, against 120 when a mark is given, so each of these chunks moves the
// expected dataofs.
wave cued(int frames, int cue, int mark = -1) {
    wave w = with(wav_writer::ramp(frames, 0, 3));
    w.cue = cue;
    w.mark = mark;
    return w;
}

// Takes the wave by value, so the change is made to a private copy. That lets a table row break
// one detail of an otherwise good file inside an expression, while the shared samples stay
// untouched for the next row.
template <typename Change>
wave changed(wave w, Change change) {
    change(w);
    return w;
}

TEST(SndWav, ReadsWellFormedFilesAndRefusesBrokenOnes) {
    t2_core_init_for_tests();
    const std::vector<int> hundred = wav_writer::ramp(100, 0, 7);
    // Expected fields run rate, width in bytes, channels, loopstart, samples, dataofs. A plain
    // file has its samples at 44: 12 bytes of RIFF header, 24 of fmt chunk and 8 of data header.
    // Extra chunks add to that: "junk" with 3 bytes takes 8 + 3 + 1 of padding, giving 56, and the
    // 20-byte cue chunk takes 28, giving 72. With a mark the sound ends at cue plus mark, so 1000
    // + 500 gives 1500 samples.
    const info_case cases[] = {
        {"16-bit mono", with(hundred), true, {22050, 2, 1, -1, 100, 44}, nullptr},
        {"8-bit stereo at 11025 Hz: samples count both sides", with(std::vector<int>(60, 128), 11025, 8, 2), true,
         {11025, 1, 2, -1, 60, 44}, nullptr},
        {"a cue point and no mark: loops from it to the end", cued(2000, 1000), true, {22050, 2, 1, 1000, 2000, 80},
         nullptr},
        {"a cue point with a mark region: the sound ends with it", cued(2000, 1000, 500), true,
         {22050, 2, 1, 1000, 1500, 120}, nullptr},
        {"an odd-length chunk before the data is padded over",
         changed(with(hundred), [](wave& w) { w.before_data = wav_writer::chunk("junk", "abc"); }), true,
         {22050, 2, 1, -1, 100, 56}, nullptr},
        {"a few bytes after the last chunk are no chunk",
         changed(with(hundred), [](wave& w) { w.tail = "xyzzy"; }), true, {22050, 2, 1, -1, 100, 44}, nullptr},
        {"an empty data chunk", with({}), true, {22050, 2, 1, -1, 0, 44}, nullptr},
        {"a cue chunk too short to hold its offset is no loop",
         changed(with(hundred), [](wave& w) { w.before_data = wav_writer::chunk("cue ", std::string(20, '\0')); }),
         true, {22050, 2, 1, -1, 100, 72}, nullptr},
        {"a mark region longer than the data", cued(2000, 1000, 1500), false, {},
         "GetWavinfo: t.wav has a bad loop length\n"},
        {"a cue point past the last frame", cued(2000, 2000), false, {}, "GetWavinfo: t.wav has a bad loop length\n"},
        {"a negative mark region", cued(2000, 1000, -5000), false, {}, "GetWavinfo: t.wav has a bad loop length\n"},
        {"not a RIFF file", changed(with(hundred), [](wave& w) { w.riff_id = "RIFX"; }), false, {},
         "GetWavinfo: missing/invalid RIFF chunk (t.wav).\n"},
        {"a RIFF file of another form", changed(with(hundred), [](wave& w) { w.form = "AVI "; }), false, {},
         "GetWavinfo: missing/invalid WAVE chunk (t.wav).\n"},
        {"no fmt chunk", changed(with(hundred), [](wave& w) { w.with_fmt = false; }), false, {},
         "GetWavinfo: missing/invalid fmt chunk (t.wav).\n"},
        {"a fmt chunk shorter than its fields",
         changed(with(hundred), [](wave& w) { w.fmt_length = 12; }), false, {},
         "GetWavinfo: missing/invalid fmt chunk (t.wav).\n"},
        {"compressed samples", changed(with(hundred), [](wave& w) { w.format_tag = 3; }), false, {},
         "GetWavinfo: non-Microsoft PCM format (t.wav).\n"},
        {"no channels", changed(with(hundred), [](wave& w) { w.channels = 0; }), false, {},
         "GetWavinfo: t.wav has bad number of channels (0).\n"},
        {"three channels", with(std::vector<int>(99, 0), 22050, 16, 3), false, {},
         "GetWavinfo: t.wav has bad number of channels (3).\n"},
        {"a rate of 0", with(hundred, 0), false, {}, "GetWavinfo: t.wav has bad rate (0).\n"},
        {"a negative rate", with(hundred, -8000), false, {}, "GetWavinfo: t.wav has bad rate (-8000).\n"},
        {"24-bit samples", with(hundred, 22050, 24), false, {}, "GetWavinfo: t.wav has bad width (24).\n"},
        {"no data chunk", changed(with(hundred), [](wave& w) { w.with_data = false; }), false, {},
         "GetWavinfo: missing/invalid data chunk (t.wav).\n"},
        {"a chunk whose length runs past the file hides the data",
         changed(with(hundred),
                 [](wave& w) {
                     w.before_data = "junk";
                     // Only a chunk header is written, with no body behind it. The claimed million
                     // bytes reach far beyond this file of a few hundred, so the data chunk that
                     // follows must not be found.
                     wav_writer::put32(w.before_data, 1000000);
                 }),
         false, {}, "GetWavinfo: missing/invalid data chunk (t.wav).\n"},
        {"a chunk with a negative length ends the search",
         changed(with(hundred),
                 [](wave& w) {
                     w.before_data = "junk";
                     // Read as a signed 32-bit number this length is -16. Added to the position
                     // after the 8-byte header, it would lead back to 8 bytes before the chunk, so
                     // a search that followed it could go round without end.
                     wav_writer::put32(w.before_data, 0xfffffff0u);
                 }),
         false, {}, "GetWavinfo: missing/invalid data chunk (t.wav).\n"},
    };
    for (const info_case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string bytes = wav_writer::bytes(c.file);
        // An exact-size copy, so a read past the end is a read past the block.
        std::vector<uint8_t> file(bytes.begin(), bytes.end());
        wavinfo info;
        // A new capture for each row, so the text compared below holds this row's output and
        // nothing from earlier ones.
        print_capture out;
        const bool ok = GetWavinfo("t.wav", file.data(), static_cast<int>(file.size()), &info);
        // A wrong verdict ends the whole test, not just this row, because the fields or the
        // message checked next would mean nothing.
        ASSERT_EQ(ok, c.ok) << out.text();
        if (ok) {
            EXPECT_EQ(info.rate, c.expected.rate);
            EXPECT_EQ(info.width, c.expected.width);
            EXPECT_EQ(info.channels, c.expected.channels);
            EXPECT_EQ(info.loopstart, c.expected.loopstart);
            EXPECT_EQ(info.samples, c.expected.samples);
            EXPECT_EQ(info.dataofs, c.expected.dataofs);
        } else {
            // The complete output is compared, so a second message or a different wording fails
            // too.
            EXPECT_EQ(out.text(), c.message);
        }
    }
}

// A data chunk that says it is longer than the file is cut to the bytes
// that are there; so is a file cut off at any byte, with no read past it.
TEST(SndWav, DataLongerThanTheFileIsCutToWhatIsThere) {
    t2_core_init_for_tests();
    wave w = with(wav_writer::ramp(1000, 0, 5));
    w.data_length = 4000;  // 2000 samples claimed, 1000 present
    const std::string bytes = wav_writer::bytes(w);
    std::vector<uint8_t> file(bytes.begin(), bytes.end());
    wavinfo info;
    print_capture out;
    ASSERT_TRUE(GetWavinfo("long.wav", file.data(), static_cast<int>(file.size()), &info));
    // The 2000 bytes present hold 1000 samples of two bytes each. The figures in the message below
    // are bytes, not samples.
    EXPECT_EQ(info.samples, 1000);
    EXPECT_EQ(out.text(), "GetWavinfo: long.wav is malformed, samples exceeds the file length (4000 > 2000)\n");

    // This file carries cue and mark chunks as well, so the cuts fall inside optional chunks,
    // headers and samples alike. It is 220 bytes long: samples start at 120 and 50 of them take
    // 100 bytes.
    const std::string whole = wav_writer::bytes(cued(50, 10, 20));
    for (size_t cut = 0; cut < whole.size(); cut++) {
        std::vector<uint8_t> part(whole.begin(), whole.begin() + static_cast<long>(cut));
        print_capture quiet;
        // Either verdict is accepted for a cut file. What matters is that a success describes data
        // that is really there.
        if (GetWavinfo("cut.wav", part.data(), static_cast<int>(part.size()), &info)) {
            // samples already counts both sides of a stereo sound, so no factor for channels is
            // needed. For example, 30 samples at offset 120 are allowed only if at least 180 bytes
            // were kept.
            EXPECT_LE(info.dataofs + info.samples * info.width, static_cast<int>(cut)) << cut;
            EXPECT_LT(info.loopstart, info.samples);
        }
    }
}

// ---- conversion to the mixer's rate ----

struct converted {
    sfxcache* cache = nullptr;
    ~converted() { Z_Free(cache); }
    // The index counts single values, not frames, so in stereo the left side of frame n is at 2 *
    // n. 8-bit values come back unsigned with silence at 128, 16-bit values signed with silence at
    // 0.
    int sample(int index) const {
        const uint8_t* p = sfx_samples(cache);
        if (cache->width == 1) return p[index];
        int16_t v;
        // Copied bytewise because the samples are reached through a byte pointer, which promises
        // no alignment for a 16-bit read.
        memcpy(&v, p + 2 * index, 2);
        return v;
    }
};

// Writes the file, reads it back and converts it, so a test covers the reader and the converter
// together. It returns void because the ASSERT macros need that, and hands the result over through
// out. The file's bytes end with this call, so the cache must not point into them.
void convert(converted& out, const wave& w, int outrate, bool oldresample = false, int loadas8bit = 0) {
    const std::string bytes = wav_writer::bytes(w);
    wavinfo info;
    ASSERT_TRUE(GetWavinfo("c.wav", reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int>(bytes.size()),
                           &info));
    out.cache = S_ConvertSound("c.wav", info, reinterpret_cast<const uint8_t*>(bytes.data()), outrate, oldresample,
                               loadas8bit);
    ASSERT_NE(out.cache, nullptr);
}

TEST(SndWav, ConversionToTheMixerRate) {
    t2_core_init_for_tests();
    // An odd count, so halving has to drop a fraction, with both 16-bit extremes among the values
    // to show up any overflow or clipping.
    const std::vector<int> in = {100, 300, -200, 1000, 1000, 0, -32768, 32767, 5, 6, 7};

    {
        SCOPED_TRACE("44100 Hz mono mixed at 22050 Hz: half the length, every other sample");
        converted c;
        convert(c, with(in, 44100), 22050);
        // 11 samples at half the rate would be 5.5, which is cut to 5. The samples taken are 0, 2,
        // 4, 6 and 8, so the final 7 is not among them.
        ASSERT_EQ(c.cache->length, 5);
        EXPECT_EQ(c.cache->speed, 22050);
        for (int i = 0; i < 5; i++) EXPECT_EQ(c.sample(i), in[static_cast<size_t>(2 * i)]) << i;
    }
    {
        SCOPED_TRACE("the mixer's own rate: copied unchanged");
        converted c;
        convert(c, with(in), 22050);
        ASSERT_EQ(c.cache->length, 11);
        for (int i = 0; i < 11; i++) EXPECT_EQ(c.sample(i), in[static_cast<size_t>(i)]);
    }
    {
        SCOPED_TRACE("8-bit at 11025 Hz doubled: halfway values, and a fade towards 128 after the last frame");
        converted c;
        convert(c, with({10, 20, 250}, 11025, 8), 22050);
        ASSERT_EQ(c.cache->length, 6);
        EXPECT_EQ(c.cache->width, 1);
        // Every second value lies halfway between its neighbours: (10 + 20) / 2 = 15 and (20 +
        // 250) / 2 = 135. The last has no right neighbour and goes half of the way to silence: 250
        // - 61 = 189.
        const int expected[] = {10, 15, 20, 135, 250, 250 + ((128 - 250) * 128 >> 8)};
        for (int i = 0; i < 6; i++) EXPECT_EQ(c.sample(i), expected[i]) << i;
    }
    {
        SCOPED_TRACE("stereo keeps both sides interleaved; length counts frames");
        converted c;
        convert(c, with({1000, -1000, 3000, -3000}, 11025, 16, 2), 22050);
        ASSERT_EQ(c.cache->length, 4);
        EXPECT_EQ(c.cache->channels, 2);
        // Each side is interpolated with its own neighbour, never with the other side. After the
        // last frame the values go halfway to 0, the silence of 16-bit sound, so 3000 becomes
        // 1500.
        const int expected[] = {1000, -1000, 2000, -2000, 3000, -3000, 1500, -1500};
        for (int i = 0; i < 8; i++) EXPECT_EQ(c.sample(i), expected[i]) << i;
    }
    {
        SCOPED_TRACE("a cue point at frame 1000 of a 44100 Hz sound loops from frame 500 at 22050 Hz");
        converted c;
        convert(c, changed(with(wav_writer::ramp(3000, 0, 1), 44100), [](wave& w) { w.cue = 1000; }), 22050);
        EXPECT_EQ(c.cache->length, 1500);
        EXPECT_EQ(c.cache->loopstart, 500);
    }
    {
        SCOPED_TRACE("a cue on the last frame lands on the end after halving: no loop, rather than a loop of nothing");
        converted c;
        // 2001 frames become 1000 and the cue at 2000 also becomes 1000, which equals the length
        // and so leaves no frame to loop over.
        convert(c, changed(with(wav_writer::ramp(2001, 0, 1), 44100), [](wave& w) { w.cue = 2000; }), 22050);
        EXPECT_EQ(c.cache->length, 1000);
        EXPECT_EQ(c.cache->loopstart, -1);
    }
    {
        SCOPED_TRACE("the older method: the nearest earlier sample");
        converted c;
        convert(c, with(in), 11025, true);
        ASSERT_EQ(c.cache->length, 5);
        for (int i = 0; i < 5; i++) EXPECT_EQ(c.sample(i), in[static_cast<size_t>(2 * i)]);
    }
    {
        SCOPED_TRACE("the older method with s_loadas8bit 2: 16-bit samples become their high byte, unsigned");
        converted c;
        convert(c, with(in, 22050), 22050, true, 2);
        ASSERT_EQ(c.cache->width, 1);
        ASSERT_EQ(c.cache->length, 11);
        // The shift keeps the sign and adding 128 makes the value unsigned: 300 gives 129, -200
        // gives 127, -32768 gives 0 and 32767 gives 255. The rates are equal here, so the width is
        // the only thing that changes.
        for (int i = 0; i < 11; i++) EXPECT_EQ(c.sample(i), ((in[static_cast<size_t>(i)] >> 8) + 128) & 255) << i;
    }
    {
        SCOPED_TRACE("stereo sounds never take the older method");
        converted c;
        convert(c, with({1000, -1000, 3000, -3000}, 11025, 16, 2), 22050, true, 2);
        EXPECT_EQ(c.cache->width, 2);
        // Index 2 is the left side of the second frame. 2000 is the halfway value; the nearest
        // earlier sample would have been 1000.
        EXPECT_EQ(c.sample(2), 2000);
    }
}

// A tiny file at a very low rate must not ask for gigabytes.
TEST(SndWav, AConversionTooLargeIsRefused) {
    t2_core_init_for_tests();
    // 1000 samples at 1 Hz last 1000 seconds, which at 48000 Hz and two bytes a sample makes
    // 96000000 bytes. The reader accepts the file, since a rate of 1 is positive, so the refusal
    // has to come from the conversion.
    const std::string bytes = wav_writer::bytes(with(std::vector<int>(1000, 0), 1));
    wavinfo info;
    ASSERT_TRUE(GetWavinfo("slow.wav", reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int>(bytes.size()),
                           &info));
    print_capture out;
    EXPECT_EQ(S_ConvertSound("slow.wav", info, reinterpret_cast<const uint8_t*>(bytes.data()), 48000, false, 0),
              nullptr);
    EXPECT_EQ(out.text(), "S_LoadSound: slow.wav is too long at 48000 Hz (96000000 bytes)\n");
}

// ---- per-player sounds, through the filesystem ----

struct sexed_case {
    const char* what;
    int entity;
    const char* skin;  // of player slot entity - 1
    const char* expected_name;
    const char* expected_file;  // what it loads from (a distinct value in each file)
};

TEST_F(snd_fixture, PerPlayerSoundsFindTheModelsFileOrTheMalesOne) {
    // Each file holds one constant value, so the first sample loaded tells which file it came
    // from: 111 for male, 222 for female.
    put_sound("player/male/pain.wav", steady16(111, 20000));
    tree.put("basekv/players/female/pain.wav", wav_writer::bytes(steady16(222, 20000)));
    start();
    const sexed_case cases[] = {
        {"the model's own file", 3, "Ann\\female/athena", "#players/female/pain.wav", "female"},
        {"a model without the file: the male sound under its name", 4, "Bob\\cyborg/ps9000",
         "#players/cyborg/pain.wav", "male"},
        {"no skin configstring: male", 5, "", "#players/male/pain.wav", "male"},
        {"a model name that would leave the players directory: male", 6, "Eve\\..\\x/y", "#players/male/pain.wav",
         "male"},
        // Entity 300 is no player slot: whatever configstring 299 past the
        // skins holds is not read.
        {"an entity that is no player slot: male", 300, "Zed\\female/athena", "#players/male/pain.wav", "male"},
    };
    for (const sexed_case& c : cases) {
        SCOPED_TRACE(c.what);
        // The skin must be set before the sound is registered, since the name is built from it
        // there. The model is the part between the first backslash and the slash, as in
        // "Ann\female/athena".
        client.skins[c.entity - 1] = c.skin;
        sfx* s = S_RegisterSexedSound(c.entity, "*pain.wav");
        ASSERT_NE(s, nullptr);
        // The name and the source are checked apart: for the cyborg the name keeps the model,
        // although the samples are the male ones.
        EXPECT_STREQ(s->name, c.expected_name);
        sfxcache* sc = S_LoadSound(s);
        ASSERT_NE(sc, nullptr);
        int16_t first;
        memcpy(&first, sfx_samples(sc), 2);
        EXPECT_EQ(first, std::string(c.expected_file) == "female" ? 222 : 111);
    }
    // The placeholder itself never loads; started on an entity it plays the
    // entity's sound.
    sound_handle* star = reg("*pain.wav");
    ASSERT_NE(star, nullptr);
    EXPECT_EQ(S_LoadSound(entry(star)), nullptr);
    // Entity 3 still has the female skin from the first row, so the placeholder has to turn into
    // that model's sound when it starts.
    snd.StartSound(nullptr, 3, 2, star, 1, 1, 0);
    update();
    bool female_plays = false;
    for (const channel& ch : channels)
        if (ch.sound && !strcmp(ch.sound->name, "#players/female/pain.wav")) female_plays = true;
    EXPECT_TRUE(female_plays);
}

// A missing file and a broken one are simply not played.
TEST_F(snd_fixture, MissingAndBrokenFilesAreNotPlayed) {
    // A RIFF header with the form WAVE and no chunks. The length 12 is given because the text
    // contains zero bytes, at which a plain C string would end.
    tree.put("basekv/sound/broken.wav", std::string("RIFF\x04\0\0\0WAVE", 12));
    start({"developer", "1"});
    print_capture out;
    sound_handle* missing = reg("nothere.wav");
    sound_handle* broken = reg("broken.wav");
    // Registering gives a handle even when the file cannot be loaded. The failure shows in the
    // output and in the channels staying empty.
    ASSERT_NE(missing, nullptr);
    ASSERT_NE(broken, nullptr);
    EXPECT_NE(out.text().find("Couldn't load sound/nothere.wav\n"), std::string::npos) << out.text();
    EXPECT_NE(out.text().find("GetWavinfo: missing/invalid fmt chunk (broken.wav).\n"), std::string::npos);
    snd.StartSound(nullptr, 2, 1, missing, 1, 1, 0);
    snd.StartSound(nullptr, 2, 2, broken, 1, 1, 0);
    update();
    for (const channel& ch : channels) EXPECT_EQ(ch.sound, nullptr);
    // A name that leaves the game directory is never opened.
    out.clear();
    // The output was cleared first, as the broken file's message would match too. Had this name
    // been opened, the reader would have complained that it is no RIFF file.
    reg("../../etc/passwd");
    EXPECT_EQ(out.text().find("GetWavinfo"), std::string::npos);
}

}  // namespace
