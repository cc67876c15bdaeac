// The real tarnex2 plays sound through SDL's disk audio driver (a real SDL
// output that writes what it plays to a file, in real time), started by
// "+set headless 2". A scripted server over UDP on 127.0.0.1 puts the
// player at the origin looking along +x and sends positioned sounds and
// frames with a looping entity sound; the written samples show the sounds
// where the listener hears them. Also: `s_initsound 0` starts no sound, and
// a machine with no audio device plays on silent with one message.
//
// Timing is real (the driver plays in real time): each measurement is an
// energy over a window that starts when the test sent the sound, read off
// the file's length at that moment.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/core.h"
#include "net/delta.h"
#include "net/msg.h"
#include "tests/support/headless_client.h"
#include "tests/support/process.h"
#include "tests/support/script_server.h"
#include "tests/support/wav_writer.h"
#include "tests/unit/cl_test_util.h"

namespace {

constexpr int RATE = 22050;
constexpr int FRAME_BYTES = 4;  // 16-bit stereo
constexpr double PI = 3.14159265358979323846;

std::string tone(int frames, double hz, double amplitude) {
    wav_writer::wave w;
    for (int i = 0; i < frames; i++)
        w.samples.push_back(static_cast<int>(std::lround(amplitude * std::sin(2 * PI * hz * i / RATE))));
    return wav_writer::bytes(w);
}

long file_size(const std::string& path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : 0;
}

struct stereo_rms {
    double left = 0, right = 0;
};

// The energy of each side between two byte offsets of the written stream.
stereo_rms rms(const std::string& raw, long from, long to) {
    stereo_rms r;
    from -= from % FRAME_BYTES;
    to = std::min<long>(to, static_cast<long>(raw.size()));
    long frames = 0;
    for (long at = from; at + FRAME_BYTES <= to; at += FRAME_BYTES, frames++) {
        int16_t pair[2];
        memcpy(pair, raw.data() + at, 4);
        r.left += double(pair[0]) * pair[0];
        r.right += double(pair[1]) * pair[1];
    }
    if (frames) r.left = std::sqrt(r.left / frames), r.right = std::sqrt(r.right / frames);
    return r;
}

// A client with real sound joined to the scripted server, in the game.
struct sound_session {
    temp_dir tree;
    std::string out_file = tree.path + "/played.raw";
    script_server server;
    std::unique_ptr<headless_client> client;
    int serverframe = 0;

    // The line that says the output started.
    std::string started = "sound sampling rate: 22050";

    // `extra`: more command-line settings, before the connection.
    explicit sound_session(const std::vector<std::string>& extra = {}) {
        install_game_data(tree, sample_module());
        tree.write("basekv/sound/test/tone.wav", tone(8820, 440, 12000));  // 0.4 s
        tree.write("basekv/sound/test/hum.wav", tone(11025, 220, 12000));  // 0.5 s, looped by its entity
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", out_file.c_str(), 1);
        server.protocol_offer = "";  // protocol 34
        std::vector<std::string> args{"+set", "basedir", tree.path, "+set", "headless", "2", "+set", "net_port", "0",
                                      "+set", "s_volume", "1"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.insert(args.end(), {"+connect", "127.0.0.1:" + std::to_string(server.port())});
        client = std::make_unique<headless_client>(args);
    }
    ~sound_session() {
        unsetenv("SDL_AUDIODRIVER");
        unsetenv("SDL_DISKAUDIOFILE");
    }

    // Connects, sends the level (a map of the sample data, the two sounds),
    // and the first frame.
    bool enter() {
        if (!server.accept(10000)) return false;
        std::vector<uint8_t> level = script_server::serverdata(34, 7, "basekv", 0, "Sound");
        for (const auto& part : {script_server::configstring(CS_MODELS + 1, "maps/box1.bsp"),
                                 script_server::configstring(CS_SOUNDS + 1, "test/tone.wav"),
                                 script_server::configstring(CS_SOUNDS + 2, "test/hum.wav"),
                                 script_server::stufftext("precache\n")})
            level.insert(level.end(), part.begin(), part.end());
        server.reliable(level);
        server.transmit();
        server.run(2000, [&] { return server.reliable_acknowledged(); });
        server.run(500);  // the client runs the stuffed "precache" on its next packet frame
        frames(300);
        return client->wait_for(started) && file_size(out_file) > 0;
    }

    // One frame: the player at the origin looking along +x (no prediction),
    // with the entities given, and what else the packet carries.
    std::vector<uint8_t> frame(const cl_test::entity_list& ents) {
        cl_test::frame_spec f;
        f.serverframe = ++serverframe;
        f.ps.pmove.pm_type = PM_FREEZE;
        f.ps.pmove.pm_flags = PMF_NO_PREDICTION;
        f.ps.fov = 90;
        f.ents = ents;
        return script_server::build([&](sizebuf* msg) {
            MSG_WriteByte(msg, svc_frame);
            cl_test::write_frame34(msg, f);
        });
    }
    // Frames every 100 ms for `ms`, as a server sends them.
    void frames(int ms, const cl_test::entity_list& ents = {}) {
        for (int t = 0; t < ms; t += 100) {
            server.transmit(frame(ents));
            server.run(100);
        }
    }
    // A sound at a fixed place (attenuation as the server writes it, ×64).
    void sound_at(int index, float x, float y, float z, int attenuation64) {
        std::vector<uint8_t> packet = frame({});
        const std::vector<uint8_t> sound = script_server::build([&](sizebuf* msg) {
            MSG_WriteByte(msg, svc_sound);
            MSG_WriteByte(msg, 0x02 | 0x04 | 0x08);  // attenuation, position, entity and channel
            MSG_WriteByte(msg, index);
            MSG_WriteByte(msg, attenuation64);
            MSG_WriteShort(msg, (30 << 3) | 1);
            const float at[3] = {x, y, z};
            MSG_WritePos(msg, at);
        });
        packet.insert(packet.end(), sound.begin(), sound.end());
        server.transmit(packet);
        server.run(100);
    }
    // The written samples from byte `from` for `seconds`.
    stereo_rms heard_since(long from, double seconds) const {
        return rms(file_bytes(out_file), from, from + static_cast<long>(seconds * RATE) * FRAME_BYTES);
    }
    void quit() {
        client->send("quit");
        EXPECT_EQ(client->wait_exit(), 0) << client->output();
    }
};

TEST(SoundOutput, SoundsArePlacedAroundTheListenerAndEntityLoopsFollowTheView) {
    sound_session s;
    ASSERT_TRUE(s.enter()) << s.client->output();

    // To the left of the listener (its left is +y): louder in the left channel.
    long from = file_size(s.out_file);
    s.sound_at(1, 150, 300, 0, 64);
    s.frames(1400);
    const stereo_rms left = s.heard_since(from, 1.2);
    EXPECT_GT(left.left, 1000) << s.client->output();
    EXPECT_GT(left.left, 4 * left.right);

    // Straight ahead, near and far (attenuation 2): the far one is quieter.
    from = file_size(s.out_file);
    s.sound_at(1, 200, 0, 0, 128);
    s.frames(1400);
    const stereo_rms near = s.heard_since(from, 1.2);
    from = file_size(s.out_file);
    s.sound_at(1, 800, 0, 0, 128);
    s.frames(1400);
    const stereo_rms far = s.heard_since(from, 1.2);
    EXPECT_GT(near.left, 1000);
    EXPECT_NEAR(near.left, near.right, near.left * 0.05);  // ahead: both sides alike
    EXPECT_LT(far.left, 0.5 * near.left);
    EXPECT_GT(far.left, 0.1 * near.left);

    // An entity with a looping sound, in view for a second and a half, then gone.
    entity_state hummer{};
    hummer.number = 5;
    hummer.origin[0] = 100;
    hummer.sound = 2;
    from = file_size(s.out_file);
    s.frames(1500, {hummer});
    const long left_view = file_size(s.out_file);
    s.frames(1500);
    // While in view it plays on (past the start-up, before the end).
    const stereo_rms in_view = s.heard_since(from + RATE / 2 * FRAME_BYTES, 0.8);
    // Once it left, after what was mixed ahead and the driver's buffers.
    const stereo_rms gone = s.heard_since(left_view + RATE / 2 * FRAME_BYTES, 0.8);
    EXPECT_GT(in_view.left, 1000);
    EXPECT_LT(gone.left, 10);
    EXPECT_LT(gone.right, 10);
    s.quit();
}

// Sets an environment variable for the programs a test starts, and takes
// it back at the end.
struct scoped_env {
    const char* name;
    scoped_env(const char* n, const std::string& value) : name(n) { setenv(n, value.c_str(), 1); }
    ~scoped_env() { unsetenv(name); }
};

// The real program on OpenAL Soft, writing what it plays to a WAVE file:
// the client's own clock and entities drive the library's sources.
TEST(SoundOutput, OpenALPlaysALeftSoundOnTheLeft) {
    temp_dir conf_dir;
    const std::string wav = conf_dir.path + "/al.wav";
    conf_dir.write("alsoft.conf", "drivers = wave\nfrequency = 22050\nchannels = stereo\nsample-type = int16\n"
                                  "[wave]\nfile = " + wav + "\n");
    scoped_env conf("ALSOFT_CONF", conf_dir.path + "/alsoft.conf");
    sound_session s({"+set", "s_initsound", "2"});
    s.out_file = wav;
    s.started = "...generated 32 sources";
    ASSERT_TRUE(s.enter()) << s.client->output();
    EXPECT_EQ(s.client->output().find("Falling back"), std::string::npos);

    long from = file_size(s.out_file);
    s.sound_at(1, 150, 300, 0, 64);  // to the listener's left
    s.frames(1000);
    const stereo_rms left = s.heard_since(from, 0.8);
    EXPECT_GT(left.left, 500) << s.client->output();
    EXPECT_GT(left.left, 2 * left.right);
    s.quit();
}

// No loadable OpenAL library (the system's name stands for a library that
// is not one): the software mixer takes over and the game plays on with
// sound.
TEST(SoundOutput, WithoutOpenALTheMixerTakesOverAndPlays) {
    temp_dir libs;
    ASSERT_EQ(symlink("/usr/lib/x86_64-linux-gnu/libz.so.1", (libs.path + "/libopenal.so.1").c_str()), 0);
    scoped_env path("LD_LIBRARY_PATH", libs.path);
    sound_session s({"+set", "s_initsound", "2", "+set", "s_openal_driver", "nosuch"});
    ASSERT_TRUE(s.enter()) << s.client->output();
    const std::string said = s.client->output();
    EXPECT_NE(said.find("ALSnd_Init: trying \"openal32\""), std::string::npos) << said;
    EXPECT_NE(said.find("Failed to get address for alGetString"), std::string::npos);
    EXPECT_NE(said.find("Falling back to normal sound"), std::string::npos);

    long from = file_size(s.out_file);
    s.sound_at(1, 150, 300, 0, 64);
    s.frames(1400);
    const stereo_rms left = s.heard_since(from, 1.2);
    EXPECT_GT(left.left, 1000) << s.client->output();
    EXPECT_GT(left.left, 4 * left.right);
    s.quit();
}

TEST(SoundOutput, InitsoundZeroStartsNoSound) {
    temp_dir tree;
    const std::string out_file = tree.path + "/played.raw";
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", out_file.c_str(), 1);
    const process_result r =
        run_process({client_binary(), "+set", "basedir", tree.path, "+set", "headless", "2", "+set", "s_initsound",
                     "0", "+echo", "started"},
                    "play test/none\nquit\n");
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("not initializing."), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("sound sampling rate"), std::string::npos);
    EXPECT_FALSE(tree.exists("played.raw"));  // the device was never opened
}

TEST(SoundOutput, WithoutAnAudioDeviceTheGamePlaysOnSilentWithOneMessage) {
    temp_dir tree;
    setenv("SDL_AUDIODRIVER", "nosuch", 1);
    const process_result r =
        run_process({client_binary(), "+set", "basedir", tree.path, "+set", "headless", "2", "+echo", "started"},
                    "echo still here\nquit\n");
    unsetenv("SDL_AUDIODRIVER");
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    // The sound start-up says exactly this, between its banners.
    EXPECT_NE(r.out.find("------- sound initialization -------\n"
                         "*** No sound device initialized ***\n"
                         "------------------------------------\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(count_of(r.out, "No sound device"), 1);
    EXPECT_NE(r.out.find("still here"), std::string::npos);
}

// Headless runs keep the null output: no device is asked for at all.
TEST(SoundOutput, AHeadlessRunOpensNoDevice) {
    temp_dir tree;
    const std::string out_file = tree.path + "/played.raw";
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", out_file.c_str(), 1);
    const process_result r = run_process(
        {client_binary(), "+set", "basedir", tree.path, "+set", "headless", "1", "+echo", "started"}, "quit\n");
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("sound initialization"), std::string::npos) << r.out;
    EXPECT_FALSE(tree.exists("played.raw"));
}

}  // namespace
