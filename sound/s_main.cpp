// The sound system's core: start-up and shut-down, the table of known
// sounds and level registration, scheduling one-shot sounds, the 32 mixing
// channels, placing sounds around the listener, the looping sounds of the
// entities in view, the per-frame update, and the commands "play",
// "stopsound", "soundlist" and "soundinfo".
//
// Index of this file:
//   1. state and variables
//   2. the sound table and registration
//   3. scheduling and channels
//   4. placing sounds around the listener
//   5. the per-frame update
//   6. commands
//   7. start-up, shut-down and the table of operations
//
// Everything runs on the main thread. The output device's own thread only
// copies from the ring the mixer writes (s_dma.cpp).
#include <cmath>
#include <cstring>

#include "filesystem/filesystem.h"
#include "sound/s_local.h"

// ===========================================================================
// 1. state and variables
// ===========================================================================

sound_client_hooks snd_client;
sound_output snd_output = sdl_sound_output;

dma_record dma;
channel channels[MAX_CHANNELS];
bool sound_started;
int32_t paintedtime;
int32_t soundtime;
int32_t s_rawend;
paint_pair s_rawsamples[MAX_RAW_SAMPLES];
playsound s_pendingplays;
int32_t s_registration_sequence;
float listener_origin[3], listener_forward[3], listener_right[3], listener_up[3];

cvar_record *s_initsound, *s_volume, *s_khz, *s_loadas8bit, *s_mixahead, *s_show, *s_testsound, *s_primary,
    *s_swapstereo, *s_ambient, *s_oldresample;
cvar_record *s_openal_driver, *s_openal_device, *s_openal_dopplerfactor, *s_openal_dopplervelocity,
    *s_openal_maxdistance, *s_openal_rollofffactor, *s_openal_errorcheck;

namespace {

sfx known_sfx[MAX_SFX];
int num_sfx;
sfx* sfx_hash[SFX_HASH_SIZE];
bool s_registering;

playsound s_playsounds[MAX_PLAYSOUNDS];
playsound s_freeplays;
// Drift between the server's clock and the sample clock (frames); 64 bits,
// because the server time is outside input and may be anything.
int64_t s_beginofs;

// The play position last read and the ring wraps counted since.
int buffers;
int oldsamplepos;

bool full_table_reported;


sfx* to_sfx(sound_handle* handle) { return reinterpret_cast<sfx*>(handle); }
sound_handle* to_handle(sfx* s) { return reinterpret_cast<sound_handle*>(s); }

// Clamps a number of frames to the int32 range of the sample clock.
int32_t clamp_frames(double frames) {
    if (!(frames > -2147483648.0)) return INT32_MIN;  // NaN lands here too
    if (frames >= 2147483647.0) return INT32_MAX;
    return static_cast<int32_t>(frames);
}

}  // namespace

// ===========================================================================
// 2. the sound table and registration
// ===========================================================================

namespace {

unsigned bucket_of(const char* name) { return Com_HashName(name) & (SFX_HASH_SIZE - 1); }

// A free entry (the first with an empty name, or a new one at the end);
// null when the table is full, reported once until the next free.
sfx* new_entry(const char* who) {
    int i = 0;
    while (i < num_sfx && known_sfx[i].name[0]) i++;
    if (i == num_sfx) {
        if (num_sfx == MAX_SFX) {
            // A server can name sounds without end (every player model with
            // every per-player sound): a full table plays no more new sounds,
            // and never ends the program.
            if (!full_table_reported) Com_Print("%s: out of sfx_t\n", who);
            full_table_reported = true;
            return nullptr;
        }
        num_sfx++;
    }
    return &known_sfx[i];
}

void link_entry(sfx* s) {
    unsigned bucket = bucket_of(s->name);
    s->hash_next = sfx_hash[bucket];
    sfx_hash[bucket] = s;
}

void unlink_entry(sfx* s) {
    for (sfx** link = &sfx_hash[bucket_of(s->name)]; *link; link = &(*link)->hash_next)
        if (*link == s) {
            *link = s->hash_next;
            return;
        }
}

bool name_fits(const char* who, const char* name) {
    if (strlen(name) < MAX_QPATH) return true;
    Com_Print("%s: name too long: %.*s...\n", who, 32, name);
    return false;
}

// Frees an entry's samples and true name and empties it; channels and
// scheduled sounds still holding it let go first, so nothing mixes from
// freed samples or from an entry that gets another name.
void free_entry(sfx* s) {
    for (channel& ch : channels)
        if (ch.sound == s) ch = channel{};
    for (playsound* ps = s_pendingplays.next; ps && ps != &s_pendingplays; ps = ps->next)
        if (ps->sound == s) ps->sound = nullptr;
    unlink_entry(s);
    if (s_openal_active && s->cache && s->cache->buffer) ALSnd_DeleteBuffer(s->cache);
    Z_Free(s->cache);
    Z_Free(s->truename);
    *s = sfx{};
    full_table_reported = false;
}

}  // namespace

sfx* S_FindName(const char* name, bool create) {
    if (!name) Com_Error(ERROR_FATAL, "S_FindName: NULL");
    if (!name[0]) Com_Error(ERROR_DROP, "S_FindName: empty name");
    if (!name_fits("S_FindName", name)) return nullptr;

    for (sfx* s = sfx_hash[bucket_of(name)]; s; s = s->hash_next)
        if (!strcmp(s->name, name)) {
            s->registration_sequence = s_registration_sequence;
            return s;
        }
    if (!create) return nullptr;

    sfx* s = new_entry("S_FindName");
    if (!s) return nullptr;
    *s = sfx{};
    Com_StrCopy(s->name, name, sizeof s->name);
    s->registration_sequence = s_registration_sequence;
    link_entry(s);
    return s;
}

sfx* S_AliasName(const char* alias, const char* truename) {
    if (!name_fits("S_AliasName", alias)) return nullptr;
    sfx* s = new_entry("S_AliasName");
    if (!s) return nullptr;
    *s = sfx{};
    Com_StrCopy(s->name, alias, sizeof s->name);
    s->truename = Z_CopyString(truename, TAG_CL_SFX);
    s->registration_sequence = s_registration_sequence;
    link_entry(s);
    return s;
}

void S_FreeAllSounds() {
    for (int i = 0; i < num_sfx; i++)
        if (known_sfx[i].name[0]) free_entry(&known_sfx[i]);
    num_sfx = 0;
    for (sfx*& bucket : sfx_hash) bucket = nullptr;
    full_table_reported = false;
}

sfx* S_RegisterSfx(const char* name) {
    sfx* s = S_FindName(name, true);
    if (s && !s_registering) S_LoadSound(s);
    return s;
}

namespace {

void S_BeginRegistration() {
    s_registration_sequence++;
    s_registering = true;
}

sound_handle* S_RegisterSound(const char* name) {
    if (!sound_started || !name || !name[0]) return nullptr;
    return to_handle(S_RegisterSfx(name));
}

void S_EndRegistration() {
    // Whatever this pass did not ask for goes.
    for (int i = 0; i < num_sfx; i++) {
        sfx* s = &known_sfx[i];
        if (s->name[0] && s->registration_sequence != s_registration_sequence) free_entry(s);
    }
    // Everything asked for is loaded now, not in the middle of play.
    for (int i = 0; i < num_sfx; i++)
        if (known_sfx[i].name[0]) S_LoadSound(&known_sfx[i]);
    s_registering = false;
}

}  // namespace

// ===========================================================================
// 3. scheduling and channels
// ===========================================================================

namespace {

playsound* alloc_playsound() {
    playsound* ps = s_freeplays.next;
    if (ps == &s_freeplays) return nullptr;  // none free
    ps->prev->next = ps->next;
    ps->next->prev = ps->prev;
    return ps;
}

}  // namespace

void S_FreePlaysound(playsound* ps) {
    ps->prev->next = ps->next;
    ps->next->prev = ps->prev;
    ps->next = s_freeplays.next;
    s_freeplays.next->prev = ps;
    ps->prev = &s_freeplays;
    s_freeplays.next = ps;
}

namespace {

// Sorted by start time; among equal times the newest comes first.
void insert_pending(playsound* ps) {
    playsound* sort = s_pendingplays.next;
    while (sort != &s_pendingplays && sort->begin < ps->begin) sort = sort->next;
    ps->next = sort;
    ps->prev = sort->prev;
    ps->next->prev = ps;
    ps->prev->next = ps;
}

void S_StartSound(const float origin[3], int entnum, int entchannel, sound_handle* handle, float fvol,
                  float attenuation, float timeofs) {
    if (!sound_started || !handle) return;
    sfx* s = to_sfx(handle);
    if (!s->name[0]) return;  // freed since the caller registered it

    if (s->name[0] == '*') {
        if (entnum < 1 || entnum >= MAX_EDICTS) Com_Error(ERROR_DROP, "S_StartSound: bad entnum: %d", entnum);
        s = S_RegisterSexedSound(entnum, s->name);
        if (!s) return;
    }
    sfxcache* sc = S_LoadSound(s);
    if (!sc || sc->length <= 0) return;

    playsound* ps = alloc_playsound();
    if (!ps) return;  // too many waiting: this one is dropped
    if (origin) {
        for (int i = 0; i < 3; i++) ps->origin[i] = origin[i];
        ps->fixed_origin = true;
    } else {
        ps->fixed_origin = false;
    }
    ps->entnum = entnum;
    ps->entchannel = entchannel;
    ps->attenuation = attenuation;
    ps->sound = s;
    if (s_openal_active) {
        // The library's gain, and a start on the client's clock.
        ps->volume = fvol * fvol;
        ps->begin = clamp_frames(client_time() + std::trunc(static_cast<double>(timeofs) * 1000));
        insert_pending(ps);
        return;
    }
    ps->volume = fvol * 255;

    // The server's clock says when the sound was made; the drift keeps the
    // sample clock close to it without jumping.
    const double server_frames = client_server_time() * 0.001 * dma.speed;
    int64_t start = static_cast<int64_t>(server_frames) + s_beginofs;
    if (start < paintedtime) {
        start = paintedtime;
        s_beginofs = start - static_cast<int64_t>(server_frames);
    } else if (start > paintedtime + 0.3 * dma.speed) {
        start = static_cast<int64_t>(paintedtime + 0.1 * dma.speed);
        s_beginofs = start - static_cast<int64_t>(server_frames);
    } else {
        s_beginofs -= 10;
    }
    if (timeofs == 0)
        ps->begin = paintedtime;
    else
        ps->begin = clamp_frames(static_cast<double>(start) + static_cast<double>(timeofs) * dma.speed);

    insert_pending(ps);
}

void S_StartLocalSound(const char* name) {
    if (!sound_started) return;
    sound_handle* s = S_RegisterSound(name);
    if (!s) {
        Com_Print("S_StartLocalSound: can't cache %s\n", name);
        return;
    }
    S_StartSound(nullptr, client_player_entity(), 0, s, 1, 1, 0);
}

}  // namespace

channel* S_PickChannel(int entnum, int entchannel) {
    if (entchannel < 0) Com_Error(ERROR_DROP, "S_PickChannel: entchannel < 0");
    const int player = client_player_entity();
    int first_to_die = -1;
    int life_left = INT32_MAX;
    for (int i = 0; i < MAX_CHANNELS; i++) {
        channel& ch = channels[i];
        // A sound always replaces the one on the same entity channel.
        if (entchannel != 0 && ch.entnum == entnum && ch.entchannel == entchannel) {
            first_to_die = i;
            break;
        }
        // Other sounds never cut the local player's own.
        if (ch.sound && ch.entnum == player && entnum != player) continue;
        if (ch.end - paintedtime < life_left) {
            life_left = ch.end - paintedtime;
            first_to_die = i;
        }
    }
    if (first_to_die == -1) return nullptr;
    channels[first_to_die] = channel{};
    return &channels[first_to_die];
}

namespace {

void spatialize(channel* ch) {
    if (ch->entnum == client_player_entity()) {
        ch->leftvol = ch->rightvol = ch->master_vol;
        return;
    }
    float origin[3];
    if (ch->fixed_origin) {
        for (int i = 0; i < 3; i++) origin[i] = ch->origin[i];
    } else {
        client_entity_origin(ch->entnum, origin);
    }
    S_SpatializeOrigin(origin, static_cast<float>(ch->master_vol), ch->dist_mult, &ch->leftvol, &ch->rightvol);
}

}  // namespace

void S_IssuePlaysound(playsound* ps) {
    if (s_show && s_show->integer) Com_Print("Issue %i\n", ps->begin);
    sfx* s = ps->sound;
    channel* ch = s ? S_PickChannel(ps->entnum, ps->entchannel) : nullptr;
    sfxcache* sc = ch ? S_LoadSound(s) : nullptr;
    if (ch && sc && sc->length > 0) {
        // Attenuation 3 (static sounds) falls off faster.
        ch->dist_mult = ps->attenuation == 3 ? ps->attenuation * 0.001f : ps->attenuation * 0.0005f;
        float volume = ps->volume;
        ch->master_vol = volume > 255 ? 255 : volume > 0 ? static_cast<int32_t>(volume) : 0;
        ch->entnum = ps->entnum;
        ch->entchannel = ps->entchannel;
        ch->sound = s;
        for (int i = 0; i < 3; i++) ch->origin[i] = ps->origin[i];
        ch->fixed_origin = ps->fixed_origin;
        spatialize(ch);
        ch->pos = 0;
        ch->end = paintedtime + sc->length;
    }
    S_FreePlaysound(ps);
}

// ===========================================================================
// 4. placing sounds around the listener
// ===========================================================================

void S_SpatializeOrigin(const float origin[3], float master_vol, float dist_mult, int* left_vol, int* right_vol) {
    if (!client_active()) {
        *left_vol = *right_vol = 255;
        return;
    }
    float source_vec[3];
    for (int i = 0; i < 3; i++) source_vec[i] = origin[i] - listener_origin[i];
    float dist = VectorNormalize(source_vec) - SOUND_FULLVOLUME;
    if (dist < 0) dist = 0;  // close enough to be heard at full volume
    dist *= dist_mult;

    float lscale, rscale;
    if (dma.channels == 1 || dist_mult == 0) {
        rscale = lscale = 1.0f;  // no separation: mono output, or a sound heard alike everywhere
    } else {
        float dot = DotProduct(listener_right, source_vec);
        rscale = 0.5f * (1.0f + dot);
        lscale = 0.5f * (1.0f - dot);
    }
    float right = master_vol * ((1.0f - dist) * rscale);
    float left = master_vol * ((1.0f - dist) * lscale);
    *right_vol = right > 0 ? static_cast<int>(right) : 0;
    *left_vol = left > 0 ? static_cast<int>(left) : 0;
}

// ===========================================================================
// 5. the per-frame update
// ===========================================================================

namespace {

void S_StopAllSounds();

sound_frame_entity loop_entities[MAX_LOOP_ENTITIES];
sfx* loop_sounds[MAX_LOOP_ENTITIES];

// The looping sounds of the entities in view: one channel per sound, its
// volumes the sum over every entity that plays it.
void add_loop_sounds() {
    if (!client_active() || client_paused() || !client_sounds_prepped() || !snd_client.frame_sounds) return;
    int count = snd_client.frame_sounds(loop_entities, MAX_LOOP_ENTITIES);
    if (count > MAX_LOOP_ENTITIES) count = MAX_LOOP_ENTITIES;
    for (int i = 0; i < count; i++) {
        sfx* s = to_sfx(loop_entities[i].sound);
        // Only a sound loaded with samples loops (a length of 0 would never
        // let the mixer move on).
        loop_sounds[i] = s && s->name[0] && s->cache && s->cache->length > 0 ? s : nullptr;
    }

    for (int i = 0; i < count; i++) {
        sfx* s = loop_sounds[i];
        if (!s) continue;
        float origin[3];
        client_entity_origin(loop_entities[i].entity, origin);
        int left_total, right_total;
        S_SpatializeOrigin(origin, 255.0f, SOUND_LOOPATTENUATE, &left_total, &right_total);
        // Every other entity with the same sound adds to this one channel.
        for (int j = i + 1; j < count; j++) {
            if (loop_sounds[j] != s) continue;
            loop_sounds[j] = nullptr;
            int left, right;
            S_SpatializeOrigin(loop_entities[j].origin, 255.0f, SOUND_LOOPATTENUATE, &left, &right);
            left_total += left;
            right_total += right;
        }
        if (left_total == 0 && right_total == 0) continue;  // not audible

        channel* ch = S_PickChannel(0, 0);
        if (!ch) return;
        ch->leftvol = left_total > 255 ? 255 : left_total;
        ch->rightvol = right_total > 255 ? 255 : right_total;
        ch->autosound = true;  // cleared and built again next frame
        ch->sound = s;
        // The loop keeps its phase from frame to frame: it is where the
        // sample clock says.
        ch->pos = paintedtime % s->cache->length;
        ch->end = paintedtime + s->cache->length - ch->pos;
    }
}

// The frames played so far, from the play position and the ring's wraps.
void update_soundtime() {
    const int fullsamples = dma.samples / dma.channels;
    const int samplepos = snd_output.GetDMAPos();
    dma.samplepos = samplepos;
    if (samplepos < oldsamplepos) {
        buffers++;  // the ring wrapped
        if (paintedtime > SOUND_CLOCK_RESET) {
            // The clock starts again before it can overflow.
            buffers = 0;
            paintedtime = fullsamples;
            S_StopAllSounds();
        }
    }
    oldsamplepos = samplepos;
    soundtime = buffers * fullsamples + samplepos / dma.channels;
}

void mix_ahead() {
    snd_output.BeginPainting();
    if (!dma.buffer) return;
    update_soundtime();
    if (paintedtime < soundtime) paintedtime = soundtime;  // the mixer fell behind

    float ahead = s_mixahead->value;
    if (!(ahead > 0)) ahead = 0;
    int64_t endtime = soundtime + static_cast<int64_t>(static_cast<double>(ahead) * dma.speed);
    const int chunk = dma.submission_chunk > 0 ? dma.submission_chunk : 1;
    endtime = (endtime + chunk - 1) / chunk * chunk;
    const int frames = dma.samples >> (dma.channels - 1);
    if (endtime - soundtime > frames) endtime = soundtime + frames;  // never a whole ring ahead
    S_PaintChannels(static_cast<int32_t>(endtime));
    snd_output.Submit(paintedtime - soundtime);
}

void S_Update(const float origin[3], const float forward[3], const float right[3], const float up[3]) {
    if (!sound_started) return;
    // While a level loads nothing plays; the mixer catches up afterwards.
    if (client_loading()) {
        if (!s_openal_active) S_ClearBuffer();
        return;
    }
    if (s_openal_active) {
        const float still[3] = {0, 0, 0};
        ALSnd_Update(origin, still, forward, up);
        return;
    }
    if (s_volume->modified) S_InitScaleTable();
    for (int i = 0; i < 3; i++) {
        listener_origin[i] = origin[i];
        listener_forward[i] = forward[i];
        listener_right[i] = right[i];
        listener_up[i] = up[i];
    }

    for (channel& ch : channels) {
        if (!ch.sound) continue;
        if (ch.autosound) {
            ch = channel{};  // looping sounds are made again below
            continue;
        }
        spatialize(&ch);
        if (!ch.leftvol && !ch.rightvol) ch = channel{};  // out of hearing
    }

    if (s_ambient->value != 0) add_loop_sounds();

    if (s_show->integer) {
        int total = 0;
        for (const channel& ch : channels)
            if (ch.sound && (ch.leftvol || ch.rightvol)) {
                Com_Print("%3i %3i %s\n", ch.leftvol, ch.rightvol, ch.sound->name);
                total++;
            }
        Com_Print("----(%i)---- painted: %i\n", total, paintedtime);
    }

    mix_ahead();
}

void S_StopAllSounds() {
    if (!sound_started) return;
    // Every scheduled sound back to the free list.
    for (playsound& ps : s_playsounds) ps = playsound{};
    s_freeplays.next = s_freeplays.prev = &s_freeplays;
    s_pendingplays.next = s_pendingplays.prev = &s_pendingplays;
    for (playsound& ps : s_playsounds) {
        ps.prev = &s_freeplays;
        ps.next = s_freeplays.next;
        ps.prev->next = &ps;
        ps.next->prev = &ps;
    }
    if (s_openal_active) {
        ALSnd_StopAllSounds();
        return;
    }
    for (channel& ch : channels) ch = channel{};
    S_ClearBuffer();
}

void S_Activate(bool active) {
    if (!sound_started) return;
    if (s_openal_active)
        ALSnd_Activate(active);
    else if (snd_output.Activate)
        snd_output.Activate(active);
}

}  // namespace

// ===========================================================================
// 6. commands
// ===========================================================================

namespace {

void Play_f() {
    for (int i = 1; i < Cmd_ArgCount(); i++) {
        const char* arg = Cmd_Arg(i);
        char name[MAX_QPATH];
        if (!strchr(arg, '.')) {
            // Room for ".wav" within the table's names.
            Com_FormatBuf(name, sizeof name, "%.59s.wav", arg);
        } else {
            if (!name_fits("play", arg)) continue;
            Com_StrCopy(name, arg, sizeof name);
        }
        sound_handle* s = S_RegisterSound(name);
        S_StartSound(nullptr, client_player_entity(), 0, s, 1.0f, 1.0f, 0);
    }
}

void SoundList_f() {
    int total = 0;
    int count = 0;
    for (int i = 0; i < num_sfx; i++) {
        const sfx* s = &known_sfx[i];
        if (!s->name[0]) continue;
        count++;
        if (const sfxcache* sc = s->cache) {
            int size = sc->length * sc->width * sc->channels;
            total += size;
            Com_Print("%s(%2db) %6i : %s\n", sc->loopstart >= 0 ? "L" : " ", sc->width * 8, size, s->name);
        } else if (s->name[0] == '*') {
            Com_Print("  placeholder : %s\n", s->name);
        } else {
            Com_Print("  not loaded  : %s\n", s->name);
        }
    }
    Com_Print("%i sounds\n", count);
    Com_Print("Total resident: %i\n", total);
}

void SoundInfo_f() {
    if (!sound_started) {
        Com_Print("S_SoundInfo_f: sound system not started\n");
        return;
    }
    if (s_openal_active) {
        ALSnd_SoundInfo();
        return;
    }
    Com_Print("%5d stereo\n", dma.channels - 1);
    Com_Print("%5d samples\n", dma.samples);
    Com_Print("%5d samplepos\n", dma.samplepos);
    Com_Print("%5d samplebits\n", dma.samplebits);
    Com_Print("%5d submission_chunk\n", dma.submission_chunk);
    Com_Print("%5d speed\n", dma.speed);
    Com_Print("%p dma buffer\n", static_cast<void*>(dma.buffer));
}

void register_variables() {
    Cvar_SetGroupKind(CV_KIND_SOUND);
    s_volume = Cvar_Get("s_volume", "0.4", CV_ARCHIVE);
    s_khz = Cvar_Get("s_khz", "22", CV_ARCHIVE | CV_LATCH_RESTART);
    s_loadas8bit = Cvar_Get("s_loadas8bit", "0", CV_ARCHIVE | CV_LATCH_RESTART);
    s_mixahead = Cvar_Get("s_mixahead", "0.2", CV_ARCHIVE);
    s_show = Cvar_Get("s_show", "0", 0);
    s_testsound = Cvar_Get("s_testsound", "0", 0);
    s_primary = Cvar_Get("s_primary", "0", CV_ARCHIVE | CV_LATCH_RESTART);  // no meaning for SDL's device
    s_swapstereo = Cvar_Get("s_swapstereo", "0", CV_ARCHIVE);
    s_ambient = Cvar_Get("s_ambient", "1", 0);
    s_oldresample = Cvar_Get("s_oldresample", "0", CV_LATCH_RESTART);
    // Read by the OpenAL output. The library and device names are the
    // user's alone: text from a server never changes them, so a server
    // cannot make the program load a library of its choosing.
    s_openal_device = Cvar_Get("s_openal_device", "", CV_ARCHIVE | CV_LATCH_RESTART | CV_LOCAL_ONLY);
    s_openal_dopplerfactor = Cvar_Get("s_openal_dopplerfactor", "1", CV_ARCHIVE);
    s_openal_dopplervelocity = Cvar_Get("s_openal_dopplervelocity", "16384", CV_ARCHIVE);
    s_openal_driver = Cvar_Get("s_openal_driver", "openal32", CV_ARCHIVE | CV_LATCH_RESTART | CV_LOCAL_ONLY);
    s_openal_errorcheck = Cvar_Get("s_openal_errorcheck", "0", CV_ARCHIVE);
    s_openal_maxdistance = Cvar_Get("s_openal_maxdistance", "8192", CV_ARCHIVE);
    s_openal_rollofffactor = Cvar_Get("s_openal_rollofffactor", "1", CV_ARCHIVE);
    Cvar_SetGroupKind(0);
}

constexpr const char* sound_commands[] = {"play", "stopsound", "soundlist", "soundinfo"};

void add_commands() {
    Cmd_AddCommand("play", Play_f);
    Cmd_AddCommand("stopsound", S_StopAllSounds);
    Cmd_AddCommand("soundlist", SoundList_f);
    Cmd_AddCommand("soundinfo", SoundInfo_f);
}

}  // namespace

// ===========================================================================
// 7. start-up, shut-down and the table of operations
// ===========================================================================

namespace {

void S_Init() {
    Com_Print("\n------- sound initialization -------\n");
    Cvar_SetGroupKind(CV_KIND_SOUND);
    s_initsound = Cvar_Get("s_initsound", "1", CV_LATCH_RESTART);
    Cvar_SetGroupKind(0);
    if (!s_initsound->integer) {
        Com_Print("not initializing.\n");
        Com_Print("------------------------------------\n");
        return;
    }
    register_variables();

    s_registration_sequence = 1;
    s_registering = false;
    if (s_initsound->integer == 2) {
        if (ALSnd_Init()) {
            sound_started = true;
            S_FreeAllSounds();
            s_beginofs = 0;
            S_StopAllSounds();
            add_commands();
            Com_Print("------------------------------------\n");
            return;
        }
        Com_Print("Falling back to normal sound\n");
    }
    if (snd_output.Init()) {
        S_InitScaleTable();
        sound_started = true;
        S_FreeAllSounds();
        soundtime = paintedtime = 0;
        buffers = oldsamplepos = 0;
        s_beginofs = 0;
        Com_Print("sound sampling rate: %i\n", dma.speed);
        S_StopAllSounds();
        add_commands();
    }
    Com_Print("------------------------------------\n");
}

void S_Shutdown() {
    if (!sound_started) return;
    S_StopAllSounds();
    if (s_openal_active) {
        // The buffers go while the library is still there.
        S_FreeAllSounds();
        ALSnd_Shutdown();
    } else {
        snd_output.Shutdown();
    }
    sound_started = false;
    for (const char* name : sound_commands) Cmd_RemoveCommand(name);
    S_FreeAllSounds();
    dma = dma_record{};
    s_rawend = 0;
}

constexpr sound_ops mixer_ops = {
    S_Init,       S_Shutdown,      S_BeginRegistration, S_RegisterSound, S_EndRegistration, S_StartSound,
    S_StopAllSounds, S_Update,     S_StartLocalSound,   S_RawSamples,    S_Activate,
};

}  // namespace

void S_InstallMixer() { snd = mixer_ops; }
