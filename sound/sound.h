// The sound system's interface to the client: registering a level's sounds,
// starting sounds at entities or places, stopping them, and the per-frame
// update with the listener's position. The client calls it through `snd`;
// the null sound output (headless runs, tests) and the mixer fill it.
//
// The mixer (S_InstallMixer) keeps a table of known sounds, schedules
// one-shot sounds, mixes up to 32 channels placed around the listener plus
// the looping sounds of the entities in view, and writes the result ahead of
// the play position into the ring of an output device (SDL's audio device in
// the program). It asks the client what it needs through `snd_client`.
#pragma once

#include <cstdint>

struct sound_handle;  // a registered sound (opaque to the client)

struct sound_ops {
    void (*Init)();
    void (*Shutdown)();
    void (*BeginRegistration)();
    // A sound by game path below "sound/" (a leading '*' names a per-player
    // sound, a leading '#' a path from the game root); null when it cannot be
    // registered.
    sound_handle* (*RegisterSound)(const char* name);
    void (*EndRegistration)();
    // Starts a sound at `origin` (null: follow the entity), on the entity's
    // channel; volume 0..1, attenuation 0..4, timeofs seconds.
    void (*StartSound)(const float origin[3], int entity, int channel, sound_handle* sound, float volume,
                       float attenuation, float timeofs);
    void (*StopAllSounds)();
    // The listener's place and axes, once per frame.
    void (*Update)(const float origin[3], const float forward[3], const float right[3], const float up[3]);
    // Plays a sound by name on the local player at full volume, everywhere
    // alike (menus, the console's "play").
    void (*StartLocalSound)(const char* name);
    // Streams `count` frames of a cinematic's sound at `rate` Hz: width 1
    // (unsigned) or 2 (signed) bytes per sample, 1 or 2 channels interleaved.
    void (*RawSamples)(int count, int rate, int width, int channels, const uint8_t* data);
    // The program's window gained (true) or lost the focus.
    void (*Activate)(bool active);
};

// The sound system in use; every entry is set (the null output's by default).
extern sound_ops snd;

// Fills `snd` with the null sound output: sounds register by name and are
// never heard.
void S_InstallNull();
// Fills `snd` with the sound system proper: its Init starts the mixer and
// the output device as `s_initsound` says, or stays silent without one.
void S_InstallMixer();

// ---- what the sound system asks of the client ----

// One entity of the current frame that carries a looping sound.
struct sound_frame_entity {
    int entity;           // entity number
    sound_handle* sound;  // its precached sound (null: none registered)
    float origin[3];      // its origin in the frame's state
};

// Filled by the client before it starts the sound system; every entry may
// be null (then: not in a game, not paused, no loading plaque, server time
// 0, entity origins at the world origin, no entities, no player skins).
struct sound_client_hooks {
    // The client is active in a game: sounds are placed around the listener
    // and entities' looping sounds play.
    bool (*active)();
    bool (*paused)();
    // The loading plaque is up: the output is kept silent.
    bool (*loading)();
    // The level's sounds are registered (looping sounds wait for it).
    bool (*sounds_prepped)();
    // The local player's entity number (player number + 1).
    int (*player_entity)();
    // The current server frame's time in milliseconds.
    int (*server_time)();
    // Where an entity is now (interpolated), for moving sounds.
    void (*entity_origin)(int entity, float origin[3]);
    // Writes up to `max` entities of the current frame whose `sound` is
    // nonzero, in frame order; returns how many.
    int (*frame_sounds)(sound_frame_entity* out, int max);
    // The player-skin configstring of player slot `player` (0..255), "name\model/skin";
    // "" or null when there is none.
    const char* (*player_skin)(int player);
    // The client's clock in milliseconds (the OpenAL output schedules and
    // ages its sources by it); null: 0.
    int (*client_time)();
    // A cinematic is playing (the OpenAL listener then faces a fixed way).
    bool (*cinematic)();
};

extern sound_client_hooks snd_client;
