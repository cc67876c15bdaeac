// What the client answers the sound system: the looping sounds of the
// entities in the current frame (taken from the ring of parsed states, after
// many frames have wrapped it), and player skins cut to their slot.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/support/core_fixture.h"
#include "tests/unit/cl_test_util.h"

using namespace cl_test;

namespace {

void parse(const frame_spec& f) {
    message m;
    write_frame34(&m.buf, f);
    m.rewind();
    CL_ParseFrame(&m.buf, 0);
}

TEST(SndClient, TheFramesLoopingSoundsComeFromItsOwnEntities) {
    fresh_client(ca_connected);
    CL_InstallSoundHooks();
    sound_handle* hum = reinterpret_cast<sound_handle*>(&cl.sound_precache[0]);  // any distinct handle
    cl.sound_precache[3] = hum;
    // Enough full frames for the ring of parsed states to wrap several times.
    for (int n = 1; n <= 40; n++) {
        frame_spec f;
        f.serverframe = n;
        for (int e = 1; e <= 100; e++) {
            entity_state s{};
            s.number = e;
            s.modelindex = 1;
            s.origin[0] = static_cast<float>(n * 10 + e);
            s.sound = (e == 7 || e == 60) && n == 40 ? 3 : 0;
            f.ents.push_back(s);
        }
        parse(f);
    }
    sound_frame_entity out[8];
    ASSERT_EQ(snd_client.frame_sounds(out, 8), 2);
    EXPECT_EQ(out[0].entity, 7);
    EXPECT_EQ(out[0].sound, hum);
    EXPECT_FLOAT_EQ(out[0].origin[0], 407);
    EXPECT_EQ(out[1].entity, 60);
    EXPECT_FLOAT_EQ(out[1].origin[0], 460);
    EXPECT_EQ(snd_client.frame_sounds(out, 1), 1);  // never more than asked for
}

TEST(SndClient, APlayerSkinIsCutToItsSlot) {
    fresh_client(ca_connected);
    CL_InstallSoundHooks();
    memset(cl.configstrings[CS_PLAYERSKINS + 4], 'x', MAX_CONFIGSTRING_CHARS);
    memset(cl.configstrings[CS_PLAYERSKINS + 5], 'y', MAX_CONFIGSTRING_CHARS);
    EXPECT_EQ(std::string(snd_client.player_skin(4)), std::string(MAX_CONFIGSTRING_CHARS - 1, 'x'));
    EXPECT_STREQ(snd_client.player_skin(MAX_CLIENTS), "");
    EXPECT_STREQ(snd_client.player_skin(-1), "");
}

}  // namespace
