// The sound system's interface to the client: registering a level's sounds,
// starting sounds at entities or places, stopping them, and the per-frame
// update with the listener's position. The client calls it through `snd`;
// the null sound output (headless runs, tests) and the mixer fill it.
#pragma once

struct sound_handle;  // a registered sound (opaque to the client)

struct sound_ops {
    void (*Init)();
    void (*Shutdown)();
    void (*BeginRegistration)();
    // A sound by game path below "sound/" (a leading '*' names a per-player
    // sound); null only when the name is empty or too long.
    sound_handle* (*RegisterSound)(const char* name);
    void (*EndRegistration)();
    // Starts a sound at `origin` (null: follow the entity), on the entity's
    // channel; volume 0..1, attenuation 0..4, timeofs seconds.
    void (*StartSound)(const float origin[3], int entity, int channel, sound_handle* sound, float volume,
                       float attenuation, float timeofs);
    void (*StopAllSounds)();
    // The listener's place and axes, once per frame.
    void (*Update)(const float origin[3], const float forward[3], const float right[3], const float up[3]);
};

// The sound system in use; every entry is set (the null output's by default).
extern sound_ops snd;

// Fills `snd` with the null sound output: sounds register by name and are
// never heard.
void S_InstallNull();
