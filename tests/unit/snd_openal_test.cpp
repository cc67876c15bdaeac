// The OpenAL output on Debian's real OpenAL Soft, loaded with dlopen as in
// play and configured through ALSOFT_CONF: its null output where only the
// library's state matters (read back through the library's own getters),
// its wave writer where the sound itself is measured (left and right, the
// Doppler shift). Start-up and its fall-back to the software mixer, which
// source each sound takes, how sources are placed, buffers, looping
// sounds per entity, the window's focus, and the commands.
#include <dlfcn.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "tests/unit/snd_fixture.h"

using namespace snd_test;
using wav_writer::wave;

namespace {

// OpenAL's published enumerations the checks read back (kept apart from the
// output's own list on purpose).
constexpr int Q_SOURCE_RELATIVE = 0x0202, Q_POSITION = 0x1004, Q_LOOPING = 0x1007, Q_BUFFER = 0x1009,
              Q_GAIN = 0x100A, Q_SOURCE_STATE = 0x1010, Q_PLAYING = 0x1012, Q_REFERENCE_DISTANCE = 0x1020,
              Q_ROLLOFF_FACTOR = 0x1021, Q_MAX_DISTANCE = 0x1023, Q_FREQUENCY = 0x2001, Q_BITS = 0x2002,
              Q_CHANNELS = 0x2003, Q_SIZE = 0x2004;

// The library's getters, from the library the output loaded.
struct al_state {
    void (*get_sourcef)(unsigned, int, float*);
    void (*get_source3f)(unsigned, int, float*, float*, float*);
    void (*get_sourcei)(unsigned, int, int*);
    void (*get_listenerf)(int, float*);
    void (*get_bufferi)(unsigned, int, int*);
    char (*is_buffer)(unsigned);

    // Build this only while OpenAL is running: the pointers come from the library handle open at
    // that moment, and after snd.Shutdown ALSnd_Library() returns null. Each dlsym result is cast
    // to the type of the member it fills, so a wrong signature above would not be caught here.
    al_state() {
        void* lib = ALSnd_Library();
        EXPECT_NE(lib, nullptr);
        get_sourcef = reinterpret_cast<decltype(get_sourcef)>(dlsym(lib, "alGetSourcef"));
        get_source3f = reinterpret_cast<decltype(get_source3f)>(dlsym(lib, "alGetSource3f"));
        get_sourcei = reinterpret_cast<decltype(get_sourcei)>(dlsym(lib, "alGetSourcei"));
        get_listenerf = reinterpret_cast<decltype(get_listenerf)>(dlsym(lib, "alGetListenerf"));
        get_bufferi = reinterpret_cast<decltype(get_bufferi)>(dlsym(lib, "alGetBufferi"));
        is_buffer = reinterpret_cast<decltype(is_buffer)>(dlsym(lib, "alIsBuffer"));
    }
    // The getters start from -1 because OpenAL leaves the output untouched when it refuses a
    // query. No check here expects -1, so a refused query shows up as a mismatch instead of a
    // chance pass.
    float f(const al_source& s, int what) const {
        float v = -1;
        get_sourcef(s.source, what, &v);
        return v;
    }
    int i(const al_source& s, int what) const {
        int v = -1;
        get_sourcei(s.source, what, &v);
        return v;
    }
    // Gives the place in OpenAL's axes, not the game's. The game's (x, y, z) arrives as (y, z,
    // -x), so {10, 20, 30} reads back as {20, 30, -10}.
    std::vector<float> position(const al_source& s) const {
        float x, y, z;
        get_source3f(s.source, Q_POSITION, &x, &y, &z);
        return {x, y, z};
    }
    float listener_gain() const {
        float v = -1;
        get_listenerf(Q_GAIN, &v);
        return v;
    }
    // Takes the buffer name as int because the sound cache holds it that way; OpenAL itself uses
    // unsigned names.
    int buffer(int name, int what) const {
        int v = -1;
        get_bufferi(static_cast<unsigned>(name), what, &v);
        return v;
    }
};

// Runs the sound system on the real library with a configuration written per test. A test puts its
// sounds, calls start_al, moves the client's clock with at_time, and looks at al_sources through
// owners and source_of, or at the library's own state through al_state.
struct openal_fixture : snd_fixture {
    std::string conf;

    // Both the environment variable and al_system_library belong to the whole process, so a value
    // left behind would reach the next test run in it.
    void TearDown() override {
        snd_fixture::TearDown();
        unsetenv("ALSOFT_CONF");
        al_system_library = "libopenal.so.1";
    }
    // OpenAL Soft reads this file when it is loaded.
    void configure(const std::string& text) {
        conf = tree.path("alsoft.conf");
        tree.put("alsoft.conf", text);
        setenv("ALSOFT_CONF", conf.c_str(), 1);
    }
    // The sound system with s_initsound 2 on OpenAL Soft's null output.
    // Again after a shut-down, the game tree stays as it is.
    void start_al(const std::string& text = "drivers = null\n", std::vector<std::string> settings = {}) {
        // Has to come before start or snd.Init, since the library reads the variable only while it
        // is being loaded.
        configure(text);
        // Put in front so that a test's own settings come after it; on a later start they are
        // applied in order, and the last value for a name stands.
        settings.insert(settings.begin(), {"s_initsound", "2"});
        // The first call goes through the base fixture's start. Later calls only set variables and
        // initialise again, so a variable set by an earlier call keeps its value unless the new
        // call names it.
        if (!started_once) {
            started_once = true;
            start(settings);
            return;
        }
        // The list is flat, name then value, hence the step of 2; a name without a value at the
        // end is skipped.
        for (size_t i = 0; i + 1 < settings.size(); i += 2) Cvar_Set(settings[i].c_str(), settings[i + 1].c_str());
        snd.Init();
    }
    bool started_once = false;
    // The sources that play something, by the entity that asked (looping
    // ones by their entity, as "L<n>").
    static std::vector<std::string> owners() {
        // The result follows the order of al_sources, so comparing it also checks which source was
        // taken. Free sources leave no gap: with source 0 free, the first string belongs to source
        // 1 or later.
        std::vector<std::string> out;
        for (int i = 0; i < al_source_count; i++) {
            const al_source& s = al_sources[i];
            if (!s.sound) continue;
            out.push_back(s.looping ? "L" + std::to_string(s.loopent) : std::to_string(s.entnum));
        }
        return out;
    }
    // Finds the first source playing a sound of this name, or null. With several sources on the
    // same sound the later ones are not seen, so tests stop everything first when they need one
    // particular source.
    static const al_source* source_of(const char* name) {
        for (int i = 0; i < al_source_count; i++)
            if (al_sources[i].sound && !strcmp(al_sources[i].sound->name, name)) return &al_sources[i];
        return nullptr;
    }
    // Moves only the client's clock and runs one update. OpenAL goes on in real time, so a sound
    // does not end sooner because the clock here jumps.
    void at_time(int ms) {
        client.time = ms;
        update();
    }
};

// Text `parts` appear in `text` in this order.
::testing::AssertionResult in_order(const std::string& text, const std::vector<std::string>& parts) {
    // Each search begins where the last match ended, so parts may have other text between them but
    // cannot overlap or swap. A part listed twice must therefore occur twice.
    size_t at = 0;
    for (const std::string& p : parts) {
        const size_t found = text.find(p, at);
        if (found == std::string::npos) return ::testing::AssertionFailure() << "no \"" << p << "\" in order in:\n" << text;
        at = found + p.size();
    }
    return ::testing::AssertionSuccess();
}

// ---- start-up ----

TEST_F(openal_fixture, StartsOnTheNullDeviceAndDescribesTheLibrary) {
    // Created before the start so that it also holds the lines printed during start-up.
    print_capture out;
    start_al();
    ASSERT_TRUE(s_openal_active) << out.text();
    EXPECT_TRUE(sound_started);
    // The version and extension lines are given only by their beginnings, so the check does not
    // depend on the exact release of the library installed.
    EXPECT_TRUE(in_order(out.text(), {"Initializing OpenAL\n", "...LoadLibrary (\"libopenal.so.1\"): ok\n",
                                      "...opening device: ok\n", "...creating context: ok\n",
                                      "...making current: ok\n", "...generated 32 sources\n",
                                      "AL_VENDOR: OpenAL Community\n", "AL_RENDERER: OpenAL Soft\n",
                                      "AL_VERSION: 1.1 ALSOFT", "AL_EXTENSIONS: AL_EXT_", "ALC_DEVICE_SPECIFIER: OpenAL Soft\n"}));
    EXPECT_EQ(out.text().find("Falling back"), std::string::npos);
    EXPECT_EQ(out.text().find("sound sampling rate"), std::string::npos);  // the mixer never started
    EXPECT_EQ(al_source_count, 32);

    out.clear();
    Cmd_ExecuteLine("soundinfo");
    EXPECT_TRUE(in_order(out.text(), {"AL_VENDOR: OpenAL Community\n", "AL_RENDERER: OpenAL Soft\n", "AL_VERSION: 1.1 ALSOFT",
                                      "AL_EXTENSIONS: AL_EXT_", "ALC_DEVICE_SPECIFIER: OpenAL Soft\n"}));
    EXPECT_EQ(out.text().find("dma buffer"), std::string::npos);

    out.clear();
    snd.Shutdown();
    // Compared as a whole, because the order matters to OpenAL: a context must not be current when
    // it is destroyed, a device cannot be closed while it still has a context, and the library can
    // go only after the last call into it.
    EXPECT_EQ(out.text(),
              "Shutting down OpenAL\n...releasing the context\n...destroying the context\n...closing the device\n"
              "...releasing the OpenAL library\n");
    EXPECT_FALSE(s_openal_active);
    EXPECT_EQ(ALSnd_Library(), nullptr);
}

// The configuration limits the device to 8 sources, fewer than the 32 generated otherwise.
// Start-up has to keep what it got instead of treating the shortfall as a failure.
TEST_F(openal_fixture, ADeviceWithFewerSourcesWorksWithThose) {
    print_capture out;
    start_al("drivers = null\nsources = 8\n");
    ASSERT_TRUE(s_openal_active);
    EXPECT_NE(out.text().find("...generated 8 sources\n"), std::string::npos);
    EXPECT_EQ(al_source_count, 8);
}

struct library_case {
    const char* what;
    const char* driver;
    const char* system_library;     // the file "openal32" stands for
    std::vector<std::string> said;  // in this order
    bool active;                    // false: the software mixer took over
    bool second_try;                // "trying" was printed
};

// Every case is a full start and shut-down, so each one loads its library afresh. The expected
// lines are checked in order, which shows both which name was tried first and what followed its
// failure.
TEST_F(openal_fixture, LibraryNamesAndTheirFallBacks) {
    // Must outlive the table, which keeps only a pointer to its characters.
    const std::string long_name(200, 'a');
    const library_case cases[] = {
        {"another name that does not load: \"openal32\" is tried once",
         "nosuch",
         "libopenal.so.1",
         {"...LoadLibrary (\"nosuch.so\"): failed!\n", "ALSnd_Init: trying \"openal32\"\n",
          "...LoadLibrary (\"libopenal.so.1\"): ok\n", "...generated 32 sources\n"},
         true,
         true},
        {"a library without OpenAL's entry points: named, released, then the system's",
         "libz.so.1",
         "libopenal.so.1",
         {"...LoadLibrary (\"libz.so.1\"): ok\n", "Failed to get address for alGetString\n",
          "...releasing the OpenAL library\n", "ALSnd_Init: trying \"openal32\"\n", "...generated 32 sources\n"},
         true,
         true},
        {"no system library: \"openal32\" fails without a second attempt, the mixer plays",
         "openal32",
         "libnosuch-openal.so.1",
         {"...LoadLibrary (\"libnosuch-openal.so.1\"): failed!\n", "Falling back to normal sound\n",
          "sound sampling rate: 22050\n"},
         false,
         false},
        {"both fail: the mixer plays",
         "nosuch",
         "libnosuch-openal.so.1",
         {"failed!\n", "ALSnd_Init: trying \"openal32\"\n", "...LoadLibrary (\"libnosuch-openal.so.1\"): failed!\n",
          "Falling back to normal sound\n", "sound sampling rate: 22050\n"},
         false,
         true},
        {"a path is never loaded",
         "/usr/lib/x86_64-linux-gnu/libopenal.so.1",
         "libnosuch-openal.so.1",
         {"refusing \"/usr/lib/x86_64-linux-gnu/libope\": not a library name\n", "ALSnd_Init: trying \"openal32\"\n",
          "Falling back to normal sound\n"},
         false,
         true},
        {"an over-long name is refused, not cut or overrun",
         long_name.c_str(),
         "libopenal.so.1",
         {"refusing \"aaaaaaaa", "ALSnd_Init: trying \"openal32\"\n", "...generated 32 sources\n"},
         true,
         true},
    };
    for (const library_case& c : cases) {
        SCOPED_TRACE(c.what);
        // Set before start_al, because the name is turned into a file while the library is being
        // loaded.
        al_system_library = c.system_library;
        print_capture out;
        start_al("drivers = null\n", {"s_openal_driver", c.driver});
        EXPECT_TRUE(in_order(out.text(), c.said));
        EXPECT_EQ(s_openal_active, c.active);
        EXPECT_TRUE(sound_started);
        // Checks both directions: the message must be there when a second attempt is expected and
        // absent when not. With \"openal32\" as the first name there is nothing else to try, so
        // that case expects none.
        EXPECT_EQ(out.text().find("ALSnd_Init: trying") != std::string::npos, c.second_try);
        // After a fall-back the handle must be gone too, including when a library had been opened
        // and was then rejected.
        if (!c.active) {
            EXPECT_EQ(ALSnd_Library(), nullptr);
        }
        snd.Shutdown();
        al_system_library = "libopenal.so.1";
    }
}

TEST_F(openal_fixture, NoDeviceFallsBackToTheMixerWhichPlays) {
    put_sound("tone.wav", steady16(1000, 8000));
    const struct {
        const char* device;
        const char* said;
    } cases[] = {
        {"", "...opening device: failed!\n...releasing the OpenAL library\nFalling back to normal sound\n"},
        {"Nosuch Device", "...opening device (Nosuch Device): failed!\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device);
        print_capture out;
        // Two ways to have no device: an empty name asks for the default one, which a driver list
        // without a known driver cannot supply; a name the null driver does not offer fails
        // although the driver works. The device variable is passed in both cases because it
        // outlives a restart.
        start_al(c.device[0] ? "drivers = null\n" : "drivers = nosuch\n", {"s_openal_device", c.device});
        EXPECT_NE(out.text().find(c.said), std::string::npos) << out.text();
        ASSERT_FALSE(s_openal_active);
        ASSERT_TRUE(sound_started);
        // The software mixer took over: the sound reaches its ring.
        snd.StartSound(nullptr, client.player_entity, 0, reg("tone.wav"), 1, 1, 0);
        const auto heard = play(1024);
        // A steady level of 1000 comes out as 1000 × 255 / 256 = 996.09, cut to 996, since full
        // channel volume is 255 and not 256. Frame 600 lies well inside the sound.
        EXPECT_EQ(heard[600].first, 996);
        snd.Shutdown();
    }
}

// ---- buffers ----

TEST_F(openal_fixture, SoundsAreUploadedUnconvertedAtTheirOwnRate) {
    // The samples column counts single values over all channels, not frames. For s16odd.wav 101
    // values make 50 whole frames of 4 bytes, so 200 bytes; for s8odd.wav 50 frames of 2 bytes, so
    // 100.
    struct buffer_case {
        const char* name;
        int bits, channels, rate, samples;
        int size;  // bytes the buffer holds
    } cases[] = {
        {"m8.wav", 8, 1, 11025, 101, 101},
        {"m16.wav", 16, 1, 44100, 100, 200},
        {"s8.wav", 8, 2, 8000, 100, 100},
        {"s16.wav", 16, 2, 22050, 100, 200},
        // Half a frame at the end is dropped: the library takes whole frames
        // only, and would otherwise keep an empty buffer.
        {"s16odd.wav", 16, 2, 22050, 101, 200},
        {"s8odd.wav", 8, 2, 22050, 101, 100},
    };
    for (const buffer_case& c : cases) {
        wave w;
        w.bits = c.bits;
        w.channels = c.channels;
        w.rate = c.rate;
        w.samples.assign(static_cast<size_t>(c.samples), c.bits == 8 ? 200 : 3000);
        put_sound(c.name, w);
    }
    start_al();
    al_state al;
    for (const buffer_case& c : cases) {
        SCOPED_TRACE(c.name);
        sfx* s = entry(reg(c.name));
        ASSERT_TRUE(s && s->cache);
        const int buffer = s->cache->buffer;
        // Needed besides alIsBuffer, because OpenAL counts name 0, the null buffer, as a valid
        // buffer.
        ASSERT_NE(buffer, 0);
        EXPECT_TRUE(al.is_buffer(static_cast<unsigned>(buffer)));
        EXPECT_EQ(al.buffer(buffer, Q_FREQUENCY), c.rate);
        EXPECT_EQ(al.buffer(buffer, Q_BITS), c.bits);
        EXPECT_EQ(al.buffer(buffer, Q_CHANNELS), c.channels);
        EXPECT_EQ(al.buffer(buffer, Q_SIZE), c.size);
        EXPECT_EQ(s->cache->speed, c.rate);
        // The length is in frames; the integer division drops the odd value, so 101 stereo values
        // give 50.
        EXPECT_EQ(s->cache->length, c.samples / c.channels);
    }
}

// OpenAL refuses to delete a buffer that is still attached to a source. The source has to be
// stopped and detached first, which is why the sound is dropped here while it plays.
TEST_F(openal_fixture, ADroppedSoundLosesItsBufferEvenWhilePlaying) {
    put_sound("a.wav", steady16(1000, 22050));
    put_sound("b.wav", steady16(1000, 22050));
    start_al();
    al_state al;
    // Sounds asked for between the begin and end calls are kept; the second round below leaves
    // a.wav out, and its end call drops it.
    snd.BeginRegistration();
    sound_handle* a = reg("a.wav");
    reg("b.wav");
    snd.EndRegistration();
    // Saved now, since the cache that holds the name does not survive the drop.
    const int buffer_a = entry(a)->cache->buffer;
    snd.StartSound(nullptr, 3, 1, a, 1, 1, 0);
    at_time(10);
    ASSERT_NE(source_of("a.wav"), nullptr);

    snd.BeginRegistration();
    reg("b.wav");
    snd.EndRegistration();  // a.wav is not asked for again
    EXPECT_FALSE(al.is_buffer(static_cast<unsigned>(buffer_a)));
    // Checked before the next update: the source must be free as soon as registration ends, not
    // one frame later.
    EXPECT_TRUE(owners().empty());
    at_time(20);  // the update plays on without it
}

// ---- placing sources ----

TEST_F(openal_fixture, SourcesArePlacedAsTheSoundAsks) {
    put_sound("a.wav", steady16(1000, 22050));
    start_al();
    al_state al;
    // In OpenAL's axes this is {-50, 8, -100}, the place the entity cases below expect.
    client.origins[5] = {100, -50, 8};
    struct place_case {
        const char* what;
        int entity;
        bool fixed;
        std::vector<float> origin;  // fixed place
        float volume, attenuation;
        int relative;
        // Gain is the volume squared, 0.5 giving 0.25. The reference distance is 240 divided by
        // the attenuation: 240 for 1, 120 for 2, 80 for 3. Attenuation 0 has no such quotient and
        // uses a relative source with rolloff 0 instead.
        float gain, reference, rolloff;
        std::vector<float> position;  // OpenAL coordinates
    } cases[] = {
        {"attenuation 0: at the listener wherever it is", 7, true, {5000, 5000, 0}, 1, 0, 1, 1, 0, 0, {0, 0, 0}},
        {"attenuation 3 at a fixed place", 7, true, {10, 20, 30}, 0.5f, 3, 0, 0.25f, 80, 1, {20, 30, -10}},
        {"attenuation 1 follows its entity", 5, false, {}, 1, 1, 0, 1, 240, 1, {-50, 8, -100}},
        {"attenuation 2, half volume gives a quarter gain", 5, false, {}, 0.5f, 2, 0, 0.25f, 120, 1, {-50, 8, -100}},
    };
    for (const place_case& c : cases) {
        SCOPED_TRACE(c.what);
        // Leaves only this case's sound for source_of to find, as all cases use the same file.
        snd.StopAllSounds();
        snd.StartSound(c.fixed ? c.origin.data() : nullptr, c.entity, 1, reg("a.wav"), c.volume, c.attenuation, 0);
        at_time(client.time + 10);
        const al_source* s = source_of("a.wav");
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(al.i(*s, Q_SOURCE_RELATIVE), c.relative);
        EXPECT_EQ(al.i(*s, Q_LOOPING), 0);
        EXPECT_FLOAT_EQ(al.f(*s, Q_GAIN), c.gain);
        EXPECT_FLOAT_EQ(al.f(*s, Q_ROLLOFF_FACTOR), c.rolloff);
        // A relative source at the listener with rolloff 0 is not weakened by distance, so its
        // distance settings have no effect and are not compared.
        if (!c.relative) {
            EXPECT_FLOAT_EQ(al.f(*s, Q_REFERENCE_DISTANCE), c.reference);
            EXPECT_FLOAT_EQ(al.f(*s, Q_MAX_DISTANCE), 8192);
        }
        // An exact comparison works because the coordinates are small whole numbers, which a float
        // holds exactly.
        EXPECT_EQ(al.position(*s), c.position);
        EXPECT_EQ(al.i(*s, Q_SOURCE_STATE), Q_PLAYING);
    }

    // An entity's source moves with it; the distance settings apply each frame.
    client.origins[5] = {-30, 0, 64};
    // The last case's sound is still playing on entity 5, so the next update has to carry the new
    // place and both settings to a source that has already started. {-30, 0, 64} becomes {0, 64,
    // 30}.
    Cvar_Set("s_openal_rollofffactor", "2");
    Cvar_Set("s_openal_maxdistance", "1000");
    at_time(client.time + 10);
    const al_source* s = source_of("a.wav");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(al.position(*s), (std::vector<float>{0, 64, 30}));
    EXPECT_FLOAT_EQ(al.f(*s, Q_ROLLOFF_FACTOR), 2);
    EXPECT_FLOAT_EQ(al.f(*s, Q_MAX_DISTANCE), 1000);
}

// ---- which source a sound takes ----

TEST_F(openal_fixture, FortySoundsShareTheThirtyTwoSources) {
    put_sound("a.wav", steady16(1000, 22050));
    start_al();
    ASSERT_EQ(al_source_count, 32);
    client.time = 1000;
    // Different entities on channel 0, so no sound replaces another for sharing an entity and
    // channel. All 40 are waiting before the single update below hands out sources.
    for (int e = 1; e <= 40; e++) snd.StartSound(nullptr, 100 + e, 0, reg("a.wav"), 1, 1, 0);
    update();
    // Among sounds due at the same time the newest goes first: 140 down to
    // 109 take the free sources. The next (108) finds none that may be
    // replaced (every one was taken this very moment): it is dropped, and
    // the 7 after it wait for the next frame.
    std::vector<std::string> expected;
    for (int e = 40; e >= 9; e--) expected.push_back(std::to_string(100 + e));
    EXPECT_EQ(owners(), expected);

    // The clock has moved on, so the sources taken at 1000 now count as older and may be replaced.
    // 107 goes to source 0, 106 to source 1, and so on to 101 in source 6; the other 25 keep their
    // sounds.
    at_time(1010);
    // Each replaces the oldest, the first on ties.
    for (int e = 7; e >= 1; e--) expected[static_cast<size_t>(7 - e)] = std::to_string(100 + e);
    EXPECT_EQ(owners(), expected);
    at_time(1020);  // nothing more waits
    EXPECT_EQ(owners(), expected);
}

struct pick_case {
    const char* what;
    std::vector<std::vector<int>> starts;  // {entity, channel, time} each, on 8 sources, local player 1
    std::vector<std::string> owners;
};

TEST_F(openal_fixture, WhichSourceANewSoundTakes) {
    // Four seconds long, so that no sound ends in real time and frees its source while the cases
    // run.
    put_sound("a.wav", steady16(1000, 22050 * 4));
    // In the first case entities 2 to 9 fill sources 0 to 7; entity 3 in source 1 has the earliest
    // time, 5, so entity 10 lands there. In the second, entity 3 takes back its own source 1
    // although entity 2's is older and five sources are still free.
    const pick_case cases[] = {
        {"the ninth replaces the oldest",
         {{2, 0, 10}, {3, 0, 5}, {4, 0, 20}, {5, 0, 20}, {6, 0, 20}, {7, 0, 20}, {8, 0, 20}, {9, 0, 20}, {10, 0, 30}},
         {"2", "10", "4", "5", "6", "7", "8", "9"}},
        {"the same entity channel is replaced even when an older source exists",
         {{2, 0, 5}, {3, 1, 10}, {4, 0, 10}, {3, 1, 20}},
         {"2", "3", "4"}},
        {"channel 0 never replaces: both play",
         {{3, 0, 10}, {3, 0, 20}},
         {"3", "3"}},
        {"another entity never takes the player's source while another can be replaced",
         {{1, 0, 5}, {1, 0, 5}, {1, 0, 5}, {1, 0, 5}, {1, 0, 5}, {1, 0, 5}, {1, 0, 5}, {4, 0, 10}, {9, 0, 30}},
         {"1", "1", "1", "1", "1", "1", "1", "9"}},
        {"and when only the player's sources are busy, the sound is dropped",
         {{1, 0, 5}, {1, 0, 5}, {1, 0, 5}, {1, 0, 5}, {1, 0, 5}, {1, 0, 5}, {1, 0, 5}, {1, 0, 5}, {9, 0, 30}},
         {"1", "1", "1", "1", "1", "1", "1", "1"}},
        {"the player's own sound may replace another entity's",
         {{4, 0, 5}, {1, 0, 6}, {1, 0, 6}, {1, 0, 6}, {1, 0, 6}, {1, 0, 6}, {1, 0, 6}, {1, 0, 6}, {1, 2, 30}},
         {"1", "1", "1", "1", "1", "1", "1", "1"}},
    };
    start_al("drivers = null\nsources = 8\n");
    ASSERT_EQ(al_source_count, 8);
    for (const pick_case& c : cases) {
        SCOPED_TRACE(c.what);
        snd.StopAllSounds();
        for (const std::vector<int>& s : c.starts) {
            // Times may go back, as from 10 to 5 in the first case. Age is judged by the start
            // time, not by the order in which the sounds were started.
            client.time = s[2];
            snd.StartSound(nullptr, s[0], s[1], reg("a.wav"), 1, 1, 0);
            // An update after each start lets the sound take its source before the next one asks.
            // With a single update at the end the waiting sounds would be handled newest first,
            // and the expected places would differ.
            update();
        }
        EXPECT_EQ(owners(), c.owners);
    }
}

// ---- scheduling ----

TEST_F(openal_fixture, ScheduledSoundsStartOnTheClientsClock) {
    put_sound("a.wav", steady16(1000, 22050));
    start_al();
    client.time = 500;
    // The delay is in seconds and the clock in milliseconds: 500 + 0.1 × 1000 = 600. The updates
    // on both sides of it pin the start to the exact millisecond.
    snd.StartSound(nullptr, 3, 1, reg("a.wav"), 1, 1, 0.1f);
    at_time(599);
    EXPECT_TRUE(owners().empty());
    at_time(600);
    EXPECT_EQ(owners(), std::vector<std::string>{"3"});
    EXPECT_EQ(al_sources[0].start, 600);
}

TEST_F(openal_fixture, AFinishedSoundFreesItsSource) {
    put_sound("short.wav", steady16(1000, 22050 / 5));  // 0.2 s
    start_al();
    snd.StartSound(nullptr, 3, 1, reg("short.wav"), 1, 1, 0);
    at_time(10);
    ASSERT_EQ(owners().size(), 1u);
    const auto begun = std::chrono::steady_clock::now();
    // Whether a sound has ended is known from the library, which plays in real time, so the test
    // really waits. The 3 second limit turns a source that is never freed into a failure instead
    // of a hang.
    while (!owners().empty() && std::chrono::steady_clock::now() - begun < std::chrono::seconds(3)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // A finished sound gives up its source only during an update, so the loop has to keep
        // running them.
        at_time(client.time + 20);
    }
    EXPECT_TRUE(owners().empty());
    // The sound lasts 200 ms but began shortly before the measurement, so the lower limit is set
    // at 150.
    EXPECT_GT(std::chrono::steady_clock::now() - begun, std::chrono::milliseconds(150));  // not before it ended
}

// ---- looping sounds ----

TEST_F(openal_fixture, EachSoundingEntityKeepsALoopingSource) {
    put_sound("hum.wav", steady16(1000, 22050));
    put_sound("buzz.wav", steady16(1000, 22050));
    start_al();
    al_state al;
    sound_handle* hum = reg("hum.wav");
    sound_handle* buzz = reg("buzz.wav");
    client.origins[5] = {10, 0, 0};
    client.origins[6] = {0, 10, 0};
    client.frame = {{5, hum, {10, 0, 0}}, {6, hum, {0, 10, 0}}};
    at_time(10);
    // Two entities with the same sound: a source each.
    EXPECT_EQ(owners(), (std::vector<std::string>{"L5", "L6"}));
    const uint32_t first = al_sources[0].source;
    EXPECT_EQ(al.i(al_sources[0], Q_LOOPING), 1);
    // An entity's loop has a fixed reference distance of 72, unlike a started sound, whose
    // distance comes from its attenuation.
    EXPECT_FLOAT_EQ(al.f(al_sources[0], Q_REFERENCE_DISTANCE), 72);
    EXPECT_FLOAT_EQ(al.f(al_sources[0], Q_GAIN), 1);
    at_time(20);
    at_time(30);
    EXPECT_EQ(owners(), (std::vector<std::string>{"L5", "L6"}));  // confirmed, not restarted
    EXPECT_EQ(al_sources[0].source, first);
    // Still the time of the first update: had the loop been stopped and started again, this would
    // read 20 or 30 even with the same source.
    EXPECT_EQ(al_sources[0].start, 10);

    // Entity 5 changes its sound: a new source at once, the old one stops
    // in the same update.
    client.frame = {{5, buzz, {10, 0, 0}}, {6, hum, {0, 10, 0}}};
    at_time(40);
    // The new sound looks for a source while the old one still holds source 0, so it gets source 2
    // and is listed after entity 6. Source 0 is freed only later in that update.
    EXPECT_EQ(owners(), (std::vector<std::string>{"L6", "L5"}));
    EXPECT_EQ(al_sources[0].sound, nullptr);
    // Detached as well as stopped, because a buffer left on an idle source could not be deleted.
    EXPECT_EQ(al.i(al_sources[0], Q_BUFFER), 0);
    ASSERT_NE(source_of("buzz.wav"), nullptr);

    // Out of view: stopped.
    client.frame = {{5, buzz, {10, 0, 0}}};
    at_time(50);
    EXPECT_EQ(owners(), std::vector<std::string>{"L5"});

    // Paused, or s_ambient 0: no looping sounds.
    client.paused = true;
    at_time(60);
    EXPECT_TRUE(owners().empty());
    client.paused = false;
    Cvar_Set("s_ambient", "0");
    at_time(70);
    EXPECT_TRUE(owners().empty());
    Cvar_Set("s_ambient", "1");
    at_time(80);
    EXPECT_EQ(owners(), std::vector<std::string>{"L5"});
}

TEST_F(openal_fixture, AnInactiveWindowSilencesTheListenerAndStopsLoops) {
    put_sound("hum.wav", steady16(1000, 22050));
    put_sound("shot.wav", steady16(1000, 22050));
    start_al("drivers = null\n", {"s_volume", "0.7"});
    al_state al;
    client.frame = {{5, reg("hum.wav"), {10, 0, 0}}};
    snd.StartSound(nullptr, 3, 1, reg("shot.wav"), 1, 1, 0);
    at_time(10);
    EXPECT_FLOAT_EQ(al.listener_gain(), 0.7f);
    // Looping sounds take their sources before the started ones, so the loop is listed first
    // although the shot was asked for earlier.
    EXPECT_EQ(owners(), (std::vector<std::string>{"L5", "3"}));

    snd.Activate(false);
    // The gain drops within the call itself, without waiting for an update; the loop below checks
    // that later updates do not bring it back.
    EXPECT_FLOAT_EQ(al.listener_gain(), 0);
    for (int t = 20; t <= 40; t += 10) {
        at_time(t);
        EXPECT_FLOAT_EQ(al.listener_gain(), 0);
        EXPECT_EQ(owners(), std::vector<std::string>{"3"});  // the one-shot plays on, unheard
    }
    snd.Activate(true);
    // The volume returns at once from s_volume, whereas the looping sound needs the next update to
    // get a source again.
    EXPECT_FLOAT_EQ(al.listener_gain(), 0.7f);
    at_time(50);
    EXPECT_EQ(owners(), (std::vector<std::string>{"L5", "3"}));
}

// ---- commands and checks ----

TEST_F(openal_fixture, StopsoundFreesEverySourceAndShowListsThem) {
    put_sound("a.wav", steady16(1000, 22050));
    start_al();
    snd.StartSound(nullptr, 3, 1, reg("a.wav"), 1, 1, 0);
    snd.StartSound(nullptr, 4, 1, reg("a.wav"), 0, 1, 0);  // gain 0: not listed
    client.frame = {{5, reg("a.wav"), {0, 0, 0}}};
    at_time(10);
    // Switched on only after the sounds have their sources, so the capture holds the listing of a
    // single update. Number 2 is missing from it because that source plays entity 4's sound at
    // gain 0, and the last line counts the two listed.
    Cvar_Set("s_show", "1");
    print_capture out;
    at_time(20);
    // The loop took source 1; among the two one-shots the newer went first.
    EXPECT_EQ(out.text(), "  1 a.wav\n  3 a.wav\n----(2)----\n");
    Cvar_Set("s_show", "0");

    Cmd_ExecuteLine("stopsound");
    EXPECT_TRUE(owners().empty());
    EXPECT_EQ(al_framecount, 0);
}

// OpenAL holds an error until alGetError reads it, and says nothing by itself. The first update
// therefore stays quiet with the bad distance, and the message appears once s_openal_errorcheck
// makes the update ask.
TEST_F(openal_fixture, ErrorcheckReportsTheLibrarysError) {
    put_sound("a.wav", steady16(1000, 22050));
    start_al("drivers = null\n", {"s_openal_maxdistance", "-5"});  // the library refuses a negative distance
    snd.StartSound(nullptr, 3, 1, reg("a.wav"), 1, 1, 0);
    print_capture out;
    at_time(10);
    EXPECT_EQ(out.text().find("AL_ERROR"), std::string::npos);  // not checked unless asked
    Cvar_Set("s_openal_errorcheck", "1");
    out.clear();
    at_time(20);
    EXPECT_EQ(out.text(), "AL_ERROR: alGetError (): 'AL_INVALID_VALUE' (0xa003) ALSnd_Update\n");
}

TEST_F(openal_fixture, StreamedSamplesAreIgnored) {
    start_al();
    // Room for the 4 frames passed below: 2 channels of 1 byte each make 8 bytes.
    const uint8_t data[8] = {};
    snd.RawSamples(4, 22050, 1, 2, data);
    // The end of the streamed samples has not moved, so nothing was queued.
    EXPECT_EQ(s_rawend, 0);
}

// ---- what the wave writer records ----

// The interleaved 16-bit stereo frames of a WAVE file OpenAL Soft wrote.
std::vector<std::pair<int, int>> read_wave(const std::string& bytes) {
    std::vector<std::pair<int, int>> frames;
    // Skips the RIFF header: the tag, the size and the WAVE tag, 4 bytes each.
    size_t at = 12;
    while (at + 8 <= bytes.size()) {
        const std::string id = bytes.substr(at, 4);
        uint32_t length;
        // Copied instead of read through a cast pointer, since a chunk need not lie on a boundary
        // that suits a uint32_t.
        memcpy(&length, bytes.data() + at + 4, 4);
        if (id == "data") {
            // Runs to the end of the bytes and does not use the length in the chunk's header; a
            // partial frame at the end is left out.
            for (size_t p = at + 8; p + 4 <= bytes.size(); p += 4) {
                int16_t pair[2];
                memcpy(pair, bytes.data() + p, 4);
                frames.emplace_back(pair[0], pair[1]);
            }
            break;
        }
        // RIFF chunks are padded to an even size that the length does not include: a chunk of 5
        // bytes takes 8 + 5 + 1 = 14.
        at += 8 + length + (length & 1);
    }
    // Empty when there is no data chunk; the callers' check on the number of frames then fails
    // before anything is measured.
    return frames;
}

// The same rate as in wave_conf, so a time in seconds turns into a frame of the recording by one
// multiplication.
constexpr int WAVE_RATE = 22050;
constexpr double PI = 3.14159265358979323846;

wave tone(double hz, double seconds) {
    wave w;
    const int frames = static_cast<int>(seconds * WAVE_RATE);
    for (int i = 0; i < frames; i++) w.samples.push_back(static_cast<int>(std::lround(12000 * std::sin(2 * PI * hz * i / WAVE_RATE))));
    return w;
}

// Loudness of one side from `from` up to but not including `to`, in seconds of the recording. The
// window is cut at the recording's end, and an empty one gives 0 instead of dividing by zero.
double rms(const std::vector<std::pair<int, int>>& f, double from, double to, bool left) {
    double sum = 0;
    int n = 0;
    for (size_t i = static_cast<size_t>(from * WAVE_RATE); i < f.size() && i < static_cast<size_t>(to * WAVE_RATE); i++, n++) {
        const double v = left ? f[i].first : f[i].second;
        sum += v * v;
    }
    return n ? std::sqrt(sum / n) : 0;
}

// Frequency from the rising zero crossings of the left channel.
double frequency(const std::vector<std::pair<int, int>>& f, double from, double to) {
    const size_t a = static_cast<size_t>(from * WAVE_RATE), b = std::min(f.size(), static_cast<size_t>(to * WAVE_RATE));
    int first = -1, last = -1, crossings = 0;
    for (size_t i = a + 1; i < b; i++)
        if (f[i - 1].first < 0 && f[i].first >= 0) {
            if (first < 0) first = static_cast<int>(i);
            last = static_cast<int>(i);
            crossings++;
        }
    // n crossings enclose n - 1 periods. At 441 Hz a period is 50 frames, so 11 crossings lie 500
    // frames apart and give 10 × 22050 / 500 = 441. Fewer than two crossings enclose no period and
    // give 0.
    return crossings > 1 ? (crossings - 1) * double(WAVE_RATE) / (last - first) : 0;
}

std::string wave_conf(const std::string& file) {
    // read_wave relies on the stereo and int16 settings: it takes every 4 bytes as one left and
    // right pair.
    return "drivers = wave\nfrequency = 22050\nchannels = stereo\nsample-type = int16\n[wave]\nfile = " + file + "\n";
}

// Runs the updates every 10 ms in real time for `ms`, with the client's
// clock following; `each` runs before every update with the time since the
// start.
template <typename F>
void run_real_time(int ms, F each) {
    const auto begun = std::chrono::steady_clock::now();
    for (;;) {
        // Read from the steady clock instead of adding up the sleeps, so a slow step makes the
        // next time jump ahead but the script does not fall behind the sound.
        const int t = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun).count());
        if (t >= ms) break;
        // The callback has to set the client's clock and run the update itself; nothing else here
        // does. It never sees a time of `ms` or later.
        each(t);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

TEST_F(openal_fixture, TheWaveWriterHearsLeftOnTheLeftAndRightOnTheRight) {
    put_sound("tone.wav", tone(440, 0.4));
    const std::string file = tree.path("out.wav");
    start_al(wave_conf(file));
    ASSERT_TRUE(s_openal_active);
    // Facing +x, the listener's left is +y.
    const float left[3] = {0, 200, 0}, right[3] = {0, -200, 0};
    bool left_started = false, right_started = false;
    run_real_time(1200, [&](int t) {
        client.time = t;
        // Times can skip values, so the test is for 100 or later, and the flag keeps the sound
        // from starting again at every step after that.
        if (t >= 100 && !left_started) snd.StartSound(left, 7, 1, reg("tone.wav"), 1, 1, 0), left_started = true;
        if (t >= 700 && !right_started) snd.StartSound(right, 7, 1, reg("tone.wav"), 1, 1, 0), right_started = true;
        update();
    });
    // Closes the device before the file is read, so the writer has finished with it.
    snd.Shutdown();
    const auto frames = read_wave(read_bytes(file));
    ASSERT_GT(frames.size(), static_cast<size_t>(WAVE_RATE));
    // The first tone sounds from about 0.1 to 0.5 s and the second from about 0.7 to 1.1 s. Both
    // windows stay inside with some room at each end, for a late start or a difference between the
    // clock and the recording.
    const double ll = rms(frames, 0.2, 0.45, true), lr = rms(frames, 0.2, 0.45, false);
    const double rl = rms(frames, 0.8, 1.05, true), rr = rms(frames, 0.8, 1.05, false);
    // A plain lower limit beside the ratio, so that faint noise on one side cannot pass. The tone
    // itself has an RMS of 12000 / √2, about 8485, before any weakening.
    EXPECT_GT(ll, 500);
    EXPECT_GT(ll, 2 * lr);
    EXPECT_GT(rr, 500);
    EXPECT_GT(rr, 2 * rl);
}

TEST_F(openal_fixture, AnApproachingEntitySoundsHigher) {
    // One second at 441 Hz is exactly 441 periods of 50 frames, so the loop joins without a jump
    // that frequency could count as an extra crossing.
    put_sound("hum.wav", tone(441, 1.0));
    const std::string file = tree.path("out.wav");
    // A slow speed of sound (343.3 × 4 units a second) makes the shift large.
    start_al(wave_conf(file), {"s_openal_dopplervelocity", "4"});
    ASSERT_TRUE(s_openal_active);
    client.frame = {{5, reg("hum.wav"), {0, 0, 0}}};
    // Still at 1200 units ahead for 0.6 s, then towards the listener at
    // 500 units a second: 1373 / (1373 - 500) = 1.57 times the pitch.
    run_real_time(1500, [&](int t) {
        // 0.5 units per millisecond. At 1.5 s the entity is still 750 units ahead, so it never
        // passes the listener, which would turn the shift downwards.
        const float x = t < 600 ? 1200.0f : 1200.0f - 0.5f * static_cast<float>(t - 600);
        client.origins[5] = {x, 0, 0};
        at_time(t);
    });
    snd.Shutdown();
    const auto frames = read_wave(read_bytes(file));
    ASSERT_GT(frames.size(), static_cast<size_t>(WAVE_RATE));
    // The windows keep clear of the start and of the change at 0.6 s, so each one covers a single
    // steady pitch.
    const double still = frequency(frames, 0.2, 0.5);
    const double moving = frequency(frames, 0.9, 1.3);
    EXPECT_NEAR(still, 441, 441 * 0.03);
    // Compared with the measured still pitch instead of 441, so an error common to both
    // measurements cancels out. Ratios from 1.45 to 1.69 pass.
    EXPECT_NEAR(moving / still, 1.57, 0.12) << still << " Hz, then " << moving << " Hz";
}

}  // namespace
