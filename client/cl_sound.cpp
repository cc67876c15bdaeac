// What the sound system asks of the client (sound/sound.h, snd_client):
// whether a game is on, the server's clock, where entities are, the looping
// sounds of the entities in the current frame and the players' models.
#include <cstring>

#include "client/client.h"

namespace {

bool sound_active() { return cls.state == ca_active; }
bool sound_paused() { return cl_paused && cl_paused->value != 0; }
bool sound_loading() { return cls.disable_screen != 0; }
bool sound_prepped() { return cl.sound_prepped != 0; }
int sound_player_entity() { return cl.playernum + 1; }
int sound_server_time() { return cl.servertime; }
int sound_client_time() { return cl.time; }
void sound_entity_origin(int entity, float origin[3]) { CL_GetEntityOrigin(entity, origin); }

int sound_frame_sounds(sound_frame_entity* out, int max) {
    int count = 0;
    for (int i = 0; i < cl.frame.num_entities && count < max; i++) {
        const entity_state& s =
            cl_parse_entities[(cl.frame.parse_entities + static_cast<uint32_t>(i)) & (MAX_PARSE_ENTITIES - 1)];
        if (s.sound <= 0 || s.sound >= MAX_SOUNDS) continue;
        sound_frame_entity& e = out[count++];
        e.entity = s.number;
        e.sound = cl.sound_precache[s.sound];
        for (int k = 0; k < 3; k++) e.origin[k] = s.origin[k];
    }
    return count;
}

const char* sound_player_skin(int player) {
    static char text[MAX_CONFIGSTRING_CHARS];
    if (player < 0 || player >= MAX_CLIENTS) return "";
    const char* skin = cl.configstrings[CS_PLAYERSKINS + player];
    size_t n = strnlen(skin, MAX_CONFIGSTRING_CHARS - 1);
    memcpy(text, skin, n);
    text[n] = 0;
    return text;
}

}  // namespace

void CL_InstallSoundHooks() {
    snd_client = sound_client_hooks{sound_active,        sound_paused,       sound_loading,
                                    sound_prepped,       sound_player_entity, sound_server_time,
                                    sound_entity_origin, sound_frame_sounds, sound_player_skin,
                                    sound_client_time,   nullptr};  // no cinematic player yet
}
