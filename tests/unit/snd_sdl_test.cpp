// SDL's audio device with the disk driver (a real SDL output that writes
// the stream it plays to a file, in real time): the ring hands over exactly
// the bytes given, at their running positions, silence where nothing was
// given or where it was silenced; the mixer starts it at the rate `s_khz`
// names; a machine without a device starts silent with one message.
#include <algorithm>
#include <cstdlib>
#include <thread>

#include "platform/sdl/snd_sdl.h"
#include "tests/support/process.h"
#include "tests/unit/snd_fixture.h"

using namespace snd_test;

namespace {

// Points SDL at its disk driver writing into a temporary file, for the
// length of a test.
struct disk_audio {
    temp_dir dir;
    std::string file = dir.path + "/out.raw";
    explicit disk_audio(const char* driver = "disk") {
        setenv("SDL_AUDIODRIVER", driver, 1);
        setenv("SDL_DISKAUDIOFILE", file.c_str(), 1);
    }
    ~disk_audio() {
        SDLA_Close();
        unsetenv("SDL_AUDIODRIVER");
        unsetenv("SDL_DISKAUDIOFILE");
    }
};

// Waits (at most 5 s) until the device has taken `bytes`.
bool wait_taken(uint64_t bytes) {
    for (int i = 0; i < 500 && SDLA_ReadCount() < bytes; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return SDLA_ReadCount() >= bytes;
}

TEST(SndSdl, TheDevicePlaysExactlyWhatWasHandedOverAtItsPlace) {
    disk_audio disk;
    constexpr int RING = 65536;
    sdl_audio_info info{};
    char error[256] = "";
    ASSERT_TRUE(SDLA_Open(22050, RING, &info, error, sizeof error)) << error;
    EXPECT_EQ(info.rate, 22050);
    EXPECT_STREQ(info.driver, "disk");

    std::vector<uint8_t> source(RING);
    for (size_t i = 0; i < source.size(); i++) source[i] = static_cast<uint8_t>(i * 7 + 3);
    const uint64_t start = SDLA_ReadCount();
    SDLA_Publish(source.data(), start + 20000);
    SDLA_Silence();  // those bytes play as silence
    const uint64_t taken_at_silence = SDLA_ReadCount();
    SDLA_Publish(source.data(), start + 40000);  // and these are heard
    const uint64_t taken_at_publish = SDLA_ReadCount();
    ASSERT_TRUE(wait_taken(start + 50000));
    SDLA_Close();

    const std::string out = file_bytes(disk.file);
    ASSERT_GE(out.size(), start + 50000);
    // What the device took while the calls ran is left out, with two blocks'
    // margin (a loaded machine may run the device thread between the calls).
    const uint64_t silent_from = std::max<uint64_t>(start, taken_at_silence) + 4096;
    const uint64_t heard_from = std::max<uint64_t>(start + 20000, taken_at_publish + 4096);
    ASSERT_LT(heard_from + 4096, start + 40000) << "the device ran past the block while the test handed it over";
    for (uint64_t p = silent_from; p < start + 20000; p++) ASSERT_EQ(out[p], 0) << p;
    for (uint64_t p = heard_from; p < start + 40000; p++)
        ASSERT_EQ(static_cast<uint8_t>(out[p]), source[p & (RING - 1)]) << p;
    // Nothing handed over after that: silence, not the old ring again.
    for (uint64_t p = start + 40000; p < start + 50000; p++) ASSERT_EQ(out[p], 0) << p;
}

// Never more than a ring (less the block being played) ahead of the device.
TEST(SndSdl, PublishingTooFarAheadWaitsForTheDevice) {
    disk_audio disk;
    constexpr int RING = 16384;
    sdl_audio_info info{};
    char error[256] = "";
    ASSERT_TRUE(SDLA_Open(22050, RING, &info, error, sizeof error)) << error;
    std::vector<uint8_t> source(RING, 0x55);
    const uint64_t start = SDLA_ReadCount();
    SDLA_Publish(source.data(), start + 10 * RING);
    ASSERT_TRUE(wait_taken(start + 2 * RING));
    SDLA_Close();
    const std::string out = file_bytes(disk.file);
    ASSERT_GE(out.size(), start + 2 * RING);
    // The part beyond one ring was not given: it plays as silence.
    EXPECT_EQ(static_cast<uint8_t>(out[start + RING - 4096 - 1]), 0x55);
    EXPECT_EQ(out[start + RING + 1024], 0);
}

TEST_F(snd_fixture, TheMixerOpensSdlsDeviceAtTheRateOfSkhz) {
    disk_audio disk;
    tree.start();
    install_client();
    S_InstallMixer();
    const struct {
        const char* khz;
        int rate;
    } cases[] = {{"11", 11025}, {"22", 22050}, {"44", 44100}, {"48", 48000}, {"0", 11025}, {"96", 11025}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.khz);
        Cvar_Set("s_khz", c.khz);
        snd.Init();
        ASSERT_TRUE(sound_started);
        EXPECT_EQ(dma.speed, c.rate);
        EXPECT_EQ(dma.channels, 2);
        EXPECT_EQ(dma.samplebits, 16);
        EXPECT_EQ(dma.samples & (dma.samples - 1), 0);
        update();
        snd.Shutdown();
    }
}

// The mixer through SDL's device: a steady sound on the local player comes
// out of the device's file with the value the mixing rule gives.
TEST_F(snd_fixture, WhatTheMixerPaintsReachesTheDevice) {
    disk_audio disk;
    put_sound("steady.wav", steady16(1000, 22050));
    tree.start();
    Cvar_Set("s_volume", "1");
    install_client();
    S_InstallMixer();
    snd.Init();
    ASSERT_TRUE(sound_started);
    snd.StartSound(nullptr, 1, 1, reg("steady.wav"), 1, 1, 0);
    for (int i = 0; i < 100 && SDLA_ReadCount() < 22050 * 4; i++) {
        update();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    snd.Shutdown();
    const std::string out = file_bytes(disk.file);
    int steady = 0;
    for (size_t i = 0; i + 4 <= out.size(); i += 4) {
        int16_t pair[2];
        memcpy(pair, out.data() + i, 4);
        steady += pair[0] == 996 && pair[1] == 996;
    }
    // The sound is one second long; a little of its start may be lost while
    // the mixer starts up.
    EXPECT_GT(steady, 20000);
    EXPECT_LE(steady, 22050);
}

TEST_F(snd_fixture, WithoutAnAudioDeviceTheGameStartsSilentWithOneMessage) {
    disk_audio none("nosuch");
    tree.start();
    install_client();
    S_InstallMixer();
    print_capture out;
    snd.Init();
    EXPECT_FALSE(sound_started);
    EXPECT_EQ(count_of(out.text(), "*** No sound device initialized ***\n"), 1);
    EXPECT_EQ(count_of(out.text(), "***"), 2);
    EXPECT_EQ(snd.RegisterSound("a.wav"), nullptr);
    update();
    // A restart tries again, quietly.
    out.clear();
    snd.Shutdown();
    snd.Init();
    EXPECT_EQ(out.text().find("***"), std::string::npos);
    EXPECT_FALSE(sound_started);
}

// Opening and closing again and again leaves nothing behind (the sanitizer
// build checks for leaks).
TEST(SndSdl, OpensAndClosesAgainAndAgain) {
    disk_audio disk;
    for (int i = 0; i < 10; i++) {
        sdl_audio_info info{};
        char error[256] = "";
        ASSERT_TRUE(SDLA_Open(i % 2 ? 44100 : 22050, 65536, &info, error, sizeof error)) << error;
        SDLA_Close();
    }
    EXPECT_EQ(SDLA_ReadCount(), 0u);
}

}  // namespace
