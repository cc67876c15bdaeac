// The one header shared by the engine and any game module: the records both
// sides read and write, and (with the game-module issue) the two tables of
// operations. Pointer-free records keep fixed sizes, checked below, because
// game modules and demo files depend on them.
#pragma once

#include <cstdint>

// ---- entity state: one per entity, sent as deltas ----
struct entity_state {
    int32_t number;  // 0..1023
    float origin[3];
    float angles[3];
    float old_origin[3];  // previous position; a beam's end point
    int32_t modelindex;
    int32_t modelindex2, modelindex3, modelindex4;
    int32_t frame;
    int32_t skinnum;
    uint32_t effects;
    int32_t renderfx;
    int32_t solid;  // packed box for client prediction; 0 = not solid
    int32_t sound;
    int32_t event;  // one-shot; cleared by every delta read
};

// ---- the part of the player state that movement reads and writes ----
struct pmove_state {
    int32_t pm_type;
    int16_t origin[3];    // 1/8 units
    int16_t velocity[3];  // 1/8 units per second
    uint8_t pm_flags;
    uint8_t pm_time;
    int16_t gravity;
    int16_t delta_angles[3];  // 360/65536 degree units
};

constexpr int MAX_STATS = 32;

struct player_state {
    pmove_state pmove;
    float viewangles[3];
    float viewoffset[3];
    float kick_angles[3];
    float gunangles[3];
    float gunoffset[3];
    int32_t gunindex;
    int32_t gunframe;
    float blend[4];
    float fov;
    int32_t rdflags;
    int16_t stats[MAX_STATS];
};

struct usercmd {
    uint8_t msec;
    uint8_t buttons;
    int16_t angles[3];
    int16_t forwardmove, sidemove, upmove;
    uint8_t impulse;
    uint8_t lightlevel;
};

// ---- collision records ----
struct cm_plane {
    float normal[3];
    float dist;
    uint8_t type;      // 0..2 axial, 3..5 dominant axis
    uint8_t signbits;  // bit i set when normal[i] < 0
    uint8_t pad[2];
};

struct cm_surface {
    char name[16];
    int32_t flags;
    int32_t value;
};

struct edict;  // the game module's entity record

struct trace {
    int32_t allsolid;
    int32_t startsolid;
    float fraction;  // 1 = nothing hit
    float endpos[3];
    cm_plane plane;
    cm_surface* surface;
    int32_t contents;
    edict* ent;
};

static_assert(sizeof(entity_state) == 84);
static_assert(sizeof(pmove_state) == 28);
static_assert(sizeof(player_state) == 184);
static_assert(sizeof(usercmd) == 16);
static_assert(sizeof(cm_plane) == 20);
static_assert(sizeof(cm_surface) == 24);
