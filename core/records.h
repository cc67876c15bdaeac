// The records and constants that the engine and game modules share: the
// entity and player states and user commands that travel as deltas, the
// collision records and trace result, the player-movement context, the
// contents flags of the map format, and the protocol constants (limits,
// print levels, sound channels, server message opcodes, configstrings) that
// both sides and every client agree on. Self-contained: it includes only the
// standard library, so every layer of the engine and every game module may
// include it. The pointer-free records keep fixed sizes (checked below)
// because game modules, demo files and saved games depend on them.
#pragma once

#include <cstddef>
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

// renderfx bit: old_origin is the beam's end point (the network's deltas and
// the renderer both read it).
constexpr int32_t RF_BEAM = 0x80;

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

// ---- contents and surface flags of the map format ----
constexpr int32_t CONTENTS_SOLID = 0x00000001;
constexpr int32_t CONTENTS_WINDOW = 0x00000002;
constexpr int32_t CONTENTS_LAVA = 0x00000008;
constexpr int32_t CONTENTS_SLIME = 0x00000010;
constexpr int32_t CONTENTS_WATER = 0x00000020;
constexpr int32_t CONTENTS_AREAPORTAL = 0x00008000;
constexpr int32_t CONTENTS_PLAYERCLIP = 0x00010000;
constexpr int32_t CONTENTS_MONSTERCLIP = 0x00020000;
constexpr int32_t CONTENTS_CURRENT_0 = 0x00040000;    // +x
constexpr int32_t CONTENTS_CURRENT_90 = 0x00080000;   // +y
constexpr int32_t CONTENTS_CURRENT_180 = 0x00100000;  // -x
constexpr int32_t CONTENTS_CURRENT_270 = 0x00200000;  // -y
constexpr int32_t CONTENTS_CURRENT_UP = 0x00400000;
constexpr int32_t CONTENTS_CURRENT_DOWN = 0x00800000;
constexpr int32_t CONTENTS_MONSTER = 0x02000000;
constexpr int32_t CONTENTS_DEADMONSTER = 0x04000000;
constexpr int32_t CONTENTS_LADDER = 0x20000000;
constexpr int32_t MASK_LIQUID = CONTENTS_WATER | CONTENTS_LAVA | CONTENTS_SLIME;
constexpr int32_t MASK_CURRENT = CONTENTS_CURRENT_0 | CONTENTS_CURRENT_90 | CONTENTS_CURRENT_180 |
                                 CONTENTS_CURRENT_270 | CONTENTS_CURRENT_UP | CONTENTS_CURRENT_DOWN;
constexpr int32_t MASK_PLAYERSOLID = CONTENTS_SOLID | CONTENTS_PLAYERCLIP | CONTENTS_WINDOW | CONTENTS_MONSTER;

constexpr int32_t SURF_LIGHT = 0x01;
constexpr int32_t SURF_SLICK = 0x02;
constexpr int32_t SURF_SKY = 0x04;
constexpr int32_t SURF_WARP = 0x08;
constexpr int32_t SURF_TRANS33 = 0x10;
constexpr int32_t SURF_TRANS66 = 0x20;
constexpr int32_t SURF_FLOWING = 0x40;

// ---- player movement: the record the game module hands to Pmove ----
enum pm_type_t : int32_t { PM_NORMAL = 0, PM_SPECTATOR = 1, PM_DEAD = 2, PM_GIB = 3, PM_FREEZE = 4 };

constexpr uint8_t PMF_DUCKED = 0x01;
constexpr uint8_t PMF_JUMP_HELD = 0x02;
constexpr uint8_t PMF_ON_GROUND = 0x04;
constexpr uint8_t PMF_TIME_WATERJUMP = 0x08;
constexpr uint8_t PMF_TIME_LAND = 0x10;
constexpr uint8_t PMF_TIME_TELEPORT = 0x20;
constexpr uint8_t PMF_NO_PREDICTION = 0x40;
constexpr uint8_t PMF_ALL_TIMES = PMF_TIME_WATERJUMP | PMF_TIME_LAND | PMF_TIME_TELEPORT;

constexpr int MAX_TOUCH = 32;

// The movement's view of the world: a box trace against the world and the
// entities (which fills trace.ent), and the contents at a point.
using pm_trace_fn = trace (*)(const float start[3], const float mins[3], const float maxs[3], const float end[3]);
using pm_pointcontents_fn = int32_t (*)(const float point[3]);

struct pmove_context {
    pmove_state s;  // in/out
    usercmd cmd;    // in
    int32_t snapinitial;  // in: the state was set from outside; find a free spot

    int32_t numtouch;  // out
    edict* touchents[MAX_TOUCH];
    float viewangles[3];
    float viewheight;
    float mins[3], maxs[3];
    edict* groundentity;
    int32_t watertype;
    int32_t waterlevel;  // 0 dry, 1 feet, 2 waist, 3 head under

    pm_trace_fn trace;  // in
    pm_pointcontents_fn pointcontents;
};

// ---- limits ----
constexpr int MAX_EDICTS = 1024;    // entity numbers 0..1023
constexpr int MAX_CLIENTS = 256;    // client slots
constexpr int MAX_INFO_TEXT = 512;  // user info buffers, terminator included

// ---- printing and sounds ----
enum print_level : int32_t { PRINT_LOW = 0, PRINT_MEDIUM = 1, PRINT_HIGH = 2, PRINT_CHAT = 3 };

// Sound channels 0..7; the flags below may be ORed in.
constexpr int CHAN_AUTO = 0;
constexpr int CHAN_WEAPON = 1;
constexpr int CHAN_VOICE = 2;
constexpr int CHAN_ITEM = 3;
constexpr int CHAN_BODY = 4;
constexpr int CHAN_NO_PHS_ADD = 8;  // send to everyone, not only to those who can hear it
constexpr int CHAN_RELIABLE = 16;   // send in the reliable stream

// Attenuation: 0 heard everywhere, up to 4.
constexpr float ATTN_NONE = 0;
constexpr float ATTN_NORM = 1;
constexpr float ATTN_IDLE = 2;
constexpr float ATTN_STATIC = 3;

// Server-to-client message opcodes that a module writes itself (through
// the Write* imports, then multicast or unicast).
enum svc_op : int32_t {
    svc_bad = 0,
    svc_muzzleflash = 1,
    svc_muzzleflash2 = 2,
    svc_temp_entity = 3,
    svc_layout = 4,
    svc_inventory = 5,
    svc_nop = 6,
    svc_disconnect = 7,
    svc_reconnect = 8,
    svc_sound = 9,
    svc_print = 10,
    svc_stufftext = 11,
    svc_serverdata = 12,
    svc_configstring = 13,
    svc_spawnbaseline = 14,
    svc_centerprint = 15,
    svc_download = 16,
    svc_playerinfo = 17,
    svc_packetentities = 18,
    svc_deltapacketentities = 19,
    svc_frame = 20,
};

// ---- client-to-server message opcodes (5 is protocol 35's only) ----
enum clc_op : int32_t { clc_bad = 0, clc_nop = 1, clc_move = 2, clc_userinfo = 3, clc_stringcmd = 4, clc_setting = 5 };

// ---- configstrings: 2080 texts of 64 bytes that every client mirrors ----
// A text longer than 63 characters runs on into the following slots (the
// status bar layout relies on this).
constexpr int MAX_CONFIGSTRING_CHARS = 64;
constexpr int MAX_MODELS = 256;  // model, sound and image indices are 1..255; 0 is none
constexpr int MAX_SOUNDS = 256;
constexpr int MAX_IMAGES = 256;
constexpr int MAX_LIGHTSTYLES = 256;
constexpr int MAX_ITEMS = 256;
constexpr int MAX_GENERAL = 512;

constexpr int CS_NAME = 0;
constexpr int CS_CDTRACK = 1;
constexpr int CS_SKY = 2;
constexpr int CS_SKYAXIS = 3;
constexpr int CS_SKYROTATE = 4;
constexpr int CS_STATUSBAR = 5;  // 5..28
constexpr int CS_AIRACCEL = 29;
constexpr int CS_MAXCLIENTS = 30;  // set by the module
constexpr int CS_MAPCHECKSUM = 31;
constexpr int CS_MODELS = 32;  // CS_MODELS + 1 is the world map, + 2.. the inline models "*1", ...
constexpr int CS_SOUNDS = CS_MODELS + MAX_MODELS;
constexpr int CS_IMAGES = CS_SOUNDS + MAX_SOUNDS;
constexpr int CS_LIGHTS = CS_IMAGES + MAX_IMAGES;
constexpr int CS_ITEMS = CS_LIGHTS + MAX_LIGHTSTYLES;
constexpr int CS_PLAYERSKINS = CS_ITEMS + MAX_ITEMS;  // "name\\model/skin", one per client slot
constexpr int CS_GENERAL = CS_PLAYERSKINS + MAX_CLIENTS;
constexpr int MAX_CONFIGSTRINGS = CS_GENERAL + MAX_GENERAL;
static_assert(CS_SOUNDS == 288 && CS_IMAGES == 544 && CS_LIGHTS == 800 && CS_ITEMS == 1056);
static_assert(CS_PLAYERSKINS == 1312 && CS_GENERAL == 1568 && MAX_CONFIGSTRINGS == 2080);

// ---- player state stats the engine reads ----
constexpr int STAT_HEALTH = 1;  // a saved game is refused while it is 0 or less
constexpr int STAT_FRAGS = 14;  // shown by the server's status reply
