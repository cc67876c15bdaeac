// The null sound output: headless runs and tests. Sounds register by name
// (the same name gives the same handle) and are never heard.
#include <cstring>

#include "core/core.h"
#include "sound/sound.h"

namespace {

constexpr int MAX_NULL_SOUNDS = 1024;

struct null_sound {
    char name[MAX_QPATH];
};

null_sound sounds[MAX_NULL_SOUNDS];
int sound_count;

void null_init() {}
void null_shutdown() { sound_count = 0; }
void null_begin_registration() {}
sound_handle* null_register(const char* name) {
    if (!name || !name[0] || strlen(name) >= MAX_QPATH) return nullptr;
    for (int i = 0; i < sound_count; i++)
        if (Com_StrCaseCmp(sounds[i].name, name) == 0) return reinterpret_cast<sound_handle*>(&sounds[i]);
    if (sound_count == MAX_NULL_SOUNDS) return nullptr;
    Com_StrCopy(sounds[sound_count].name, name, sizeof sounds[sound_count].name);
    return reinterpret_cast<sound_handle*>(&sounds[sound_count++]);
}
void null_end_registration() {}
void null_start(const float*, int, int, sound_handle*, float, float, float) {}
void null_stop_all() {}
void null_update(const float*, const float*, const float*, const float*) {}
void null_start_local(const char*) {}
void null_raw_samples(int, int, int, int, const uint8_t*) {}
void null_activate(bool) {}

}  // namespace

namespace {
constexpr sound_ops null_sound_output = {
    null_init,     null_shutdown,  null_begin_registration, null_register, null_end_registration,
    null_start,    null_stop_all,  null_update,             null_start_local, null_raw_samples,
    null_activate,
};
}  // namespace

// Until a sound output starts, the null one answers.
sound_ops snd = null_sound_output;

void S_InstallNull() { snd = null_sound_output; }
