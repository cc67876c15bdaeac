// The sample deathmatch game: records and operations shared by the module's
// files. Built against server/game_api.h alone; see game/README.md.
#pragma once

#include "server/game_api.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

// ---- the engine's services, copied in GetGameAPI ----
extern game_import gi;

// ---- fixed numbers of this game ----
constexpr int BUTTON_ATTACK = 1;
constexpr int32_t MASK_SOLID = CONTENTS_SOLID | CONTENTS_WINDOW;
constexpr int32_t MASK_SHOT = CONTENTS_SOLID | CONTENTS_MONSTER | CONTENTS_WINDOW | CONTENTS_DEADMONSTER;
constexpr int32_t MASK_WATER = CONTENTS_WATER | CONTENTS_LAVA | CONTENTS_SLIME;

constexpr uint32_t FRAME_MS = 100;  // one server frame
constexpr int MAX_NAME = 16;        // player names, terminator included
constexpr int MAX_KEY_TEXT = 64;    // entity keys and values, terminator included
constexpr int MAX_SKIN = 64;

// Player state statistics. 1 (health), 3 (ammo), 13 (layouts), 14 (frags)
// and 15 (flashes) have a fixed meaning for the client and the engine.
constexpr int STAT_HEALTH_ICON = 0;
constexpr int STAT_AMMO_ICON = 2;
constexpr int STAT_AMMO = 3;
constexpr int STAT_WEAPON_ICON = 4;
constexpr int STAT_PICKUP_ICON = 7;
constexpr int STAT_PICKUP_STRING = 8;
constexpr int STAT_LAYOUTS = 13;
constexpr int STAT_FLASHES = 15;

// Temporary entity kinds and muzzle flash numbers the client knows.
constexpr int TE_GUNSHOT = 0;
constexpr int TE_BLOOD = 1;
constexpr int TE_RAILTRAIL = 3;
constexpr int TE_ROCKET_EXPLOSION = 5;
constexpr int TE_ROCKET_EXPLOSION_WATER = 17;
constexpr int MZ_RAILGUN = 6;
constexpr int MZ_ROCKET = 7;
constexpr int MZ_LOGIN = 9;
constexpr int MZ_LOGOUT = 10;

// Entity effects and events the client knows.
constexpr uint32_t EF_ROTATE = 0x1;
constexpr uint32_t EF_ROCKET = 0x10;
constexpr int EV_ITEM_RESPAWN = 1;
constexpr int EV_FOOTSTEP = 2;
constexpr int EV_PLAYER_TELEPORT = 6;

// What an entity is; RunFrame and the save files dispatch on it.
enum entity_kind : int32_t {
    KIND_FREE = 0,
    KIND_WORLD,
    KIND_PLAYER,
    KIND_SPAWN_POINT,
    KIND_DOOR,
    KIND_PORTAL,
    KIND_ITEM,
    KIND_ROCKET,
    KIND_COUNT
};

enum item_type : int32_t { ITEM_NONE = 0, ITEM_HEALTH = 1, ITEM_AMMO = 2, ITEM_COUNT };
enum weapon_type : int32_t { WEAPON_RIFLE = 0, WEAPON_LAUNCHER = 1, WEAPON_COUNT };
enum door_state : int32_t { DOOR_CLOSED = 0, DOOR_OPENING, DOOR_OPEN, DOOR_CLOSING };
enum means_of_death : int32_t { MOD_RIFLE, MOD_ROCKET, MOD_SPLASH, MOD_SUICIDE, MOD_TELEFRAG };

// Animation groups of the sample player model, first frame and count.
struct frame_range {
    int32_t first, count;
};
constexpr frame_range ANIM_STAND{0, 4}, ANIM_RUN{4, 6}, ANIM_ATTACK{10, 4}, ANIM_PAIN{14, 4}, ANIM_JUMP{18, 4},
    ANIM_DEATH{22, 6};
constexpr int GESTURE_COUNT = 5;

// Weapon figures.
struct weapon_info {
    const char* name;       // for "use"
    const char* view_model; // the first-person model
    const char* icon;       // status bar picture
    const char* ammo_icon;
    int32_t start_ammo, max_ammo, ammo_in_pack;
    uint32_t refire_ms;
    int32_t muzzle_flash;
};
extern const weapon_info weapon_table[WEAPON_COUNT];

struct game_client;

// Where a player stood, moved and looked when a game was saved.
struct player_place {
    float origin[3];
    float velocity[3];
    float viewangles[3];
    int32_t ducked;
};

// The module's entity record: the engine's part first.
struct game_entity {
    edict engine;
    int32_t kind;  // entity_kind
    uint32_t freed_time;  // level time when freed; slots are reused a little later
    char targetname[MAX_KEY_TEXT];
    char target[MAX_KEY_TEXT];
    float velocity[3];
    uint32_t next_think;  // level time of the next timed action, 0 = none

    // Spawn points.
    int32_t deathmatch_spot;  // info_player_deathmatch rather than info_player_start

    // Doors (func_door) and their area portals (func_areaportal).
    int32_t inline_model;  // n of "*n"
    float pos_closed[3], pos_open[3];
    float trigger_min[3], trigger_max[3];  // a player inside opens the door
    float speed;
    int32_t wait_ms;  // -1 = stays open
    int32_t door_state;
    int32_t portal;  // area portal number; 0 = none (the portal's own number for KIND_PORTAL)

    // Items.
    int32_t item;  // item_type
    int32_t hidden;  // taken, waiting to respawn

    // Rockets.
    uint32_t expire_time;
};

// The module's client record: the engine's part first.
struct game_client {
    gclient engine;

    // Kept across levels (and in saved games).
    int32_t connected;
    int32_t restored;  // set by ReadGame: ClientConnect keeps what was read
    int32_t has_saved_place;  // set by ReadLevel for a restored player: ClientBegin puts them back there
    player_place saved_place;
    char userinfo[MAX_INFO_TEXT];  // without the password
    char netname[MAX_NAME];
    char skin[MAX_SKIN];
    char team[MAX_SKIN];  // the model part of the skin
    int32_t health;
    int32_t ammo[WEAPON_COUNT];
    int32_t weapon;
    int32_t frags;

    // This level.
    int32_t in_game;  // ClientBegin ran
    int32_t dead;
    uint32_t enter_time;
    uint32_t respawn_time;  // a dead player may respawn from then on
    uint32_t next_fire_time;
    uint32_t pain_debounce;
    uint32_t noammo_debounce;
    uint32_t pickup_until;
    int32_t pickup_item;
    int32_t show_scores;
    int32_t damage_taken;  // this frame
    float damage_alpha;
    uint8_t buttons, old_buttons;
    int16_t cmd_angles[3];      // the last command's angles
    pmove_state old_pmove;      // what Pmove left; a difference means the game moved the player
    edict* groundentity;
    int32_t waterlevel;
    frame_range anim;
    int32_t anim_frame;         // index within anim
    int32_t anim_hold;          // stay on the last frame (death)
    int32_t anim_priority;      // 0 basic, 1 gesture, 2 attack/pain, 3 death
    int32_t gun_fire_frames;    // view weapon fire frames left
    uint32_t wave_count;        // gestures asked for (the client sends "wave 2" regularly)
    // Chat flood control (commands.cpp): lines said lately, draining at the
    // allowed rate, as of chat_time; silence until chat_silent_until.
    float chat_spent;
    uint32_t chat_time;
    uint32_t chat_silent_until;
    uint32_t chat_told_time;  // when the silenced player was last told
};

// The game as a whole: kept from Init to Shutdown.
struct game_locals {
    game_entity* entities;
    game_client* clients;
    int32_t maxclients;
    int32_t maxentities;
};

// One level: cleared by SpawnEntities.
struct level_locals {
    uint32_t framenum;
    uint32_t time;  // milliseconds
    char mapname[MAX_KEY_TEXT];
    char nextmap[MAX_KEY_TEXT];
    char spawnpoint[MAX_KEY_TEXT];
    int32_t intermission;
    uint32_t intermission_time;
    int32_t exit_sent;
    uint32_t random_state;

    // Precached indices.
    int32_t model_player, model_weapon, model_rocket, model_item[ITEM_COUNT];
    int32_t model_view[WEAPON_COUNT];
    int32_t image_health, image_weapon[WEAPON_COUNT], image_ammo[WEAPON_COUNT], image_item[ITEM_COUNT];
    int32_t sound_item[ITEM_COUNT], sound_noammo, sound_door_start, sound_door_move, sound_door_end;
    int32_t sound_death, sound_pain[4], sound_jump;
};

extern game_locals game;
extern level_locals level;
extern game_export game_exports;
GAME_API_EXPORT game_export* GetGameAPI(game_import* import);

// Variables read every frame.
struct game_cvars {
    game_cvar* deathmatch;
    game_cvar* coop;
    game_cvar* maxclients;
    game_cvar* fraglimit;
    game_cvar* timelimit;
    game_cvar* gravity;
    game_cvar* password;
    game_cvar* dedicated;
    game_cvar* developer;
    game_cvar* flood_msgs;       // chat lines a player may say at once and per interval
    game_cvar* flood_persecond;  // the interval, in seconds
    game_cvar* flood_waitdelay;  // the silence for a player who says more, in seconds
};
extern game_cvars cvars;

// ---- entities (main.cpp) ----
game_entity* Ent_At(int number);
game_entity* Ent_From(edict* e);
int Ent_Number(const game_entity* ent);
game_client* Ent_Client(game_entity* ent);  // null for non-players
game_entity* Ent_Spawn();                   // a cleared entity in use; error when none is left
game_entity* Ent_Try_Spawn();               // the same, or null when none is left
void Ent_Free(game_entity* ent);
void Ent_Free_Level();                      // every entity above the client slots
uint32_t Game_Random();                     // the level's deterministic generator
void Game_Developer_Print(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ---- spawning (spawn.cpp) ----
void Game_SpawnEntities(const char* mapname, const char* entities, const char* spawnpoint);
enum token_status { TOKEN_OK, TOKEN_END, TOKEN_TOO_LONG, TOKEN_UNTERMINATED };
token_status Text_Token(const char*& cursor, const char* end, char* out, size_t size);
void Door_Think(game_entity* door);
void Door_Link_Portals();
void Item_Think(game_entity* item);
void Item_Touch(game_entity* item, game_entity* player);
void Item_Place(game_entity* item);
void Door_Place(game_entity* door);
bool Map_Name_Valid(const char* name);
extern const char* const item_names[ITEM_COUNT];
extern const char* const item_classnames[ITEM_COUNT];

// ---- players (client.cpp) ----
int32_t Game_ClientConnect(edict* e, char* userinfo);
void Game_ClientBegin(edict* e);
void Game_ClientUserinfoChanged(edict* e, char* userinfo);
void Game_ClientDisconnect(edict* e);
void Game_ClientThink(edict* e, usercmd* cmd);
void Client_EndFrame(game_entity* ent);
void Client_Reset_Persistent(game_client* cl);
void Player_Spawn(game_entity* ent);
void Player_Restore(game_entity* ent, const player_place& place);
void Player_Current_Place(const game_client* cl, player_place* out);
void Player_Set_Animation(game_client* cl, frame_range anim, int32_t priority, bool hold);
void Player_Start_Intermission();
void Client_Gesture(game_entity* ent, int32_t gesture);
void Angle_Vectors(const float angles[3], float forward[3], float right[3], float up[3]);

// ---- user info text (info.cpp) ----
bool Info_Valid(const char* info);
bool Info_Value(const char* info, const char* key, char* out, size_t size);  // false when missing
bool Info_Set(char* info, size_t size, const char* key, const char* value);
void Info_Remove(char* info, const char* key);
bool Text_Equal_Constant_Time(const char* a, const char* b);
void Text_Copy(char* out, size_t size, const char* text);

// ---- weapons and damage (combat.cpp) ----
void Weapon_Fire(game_entity* ent);
void Weapon_Select(game_entity* ent, int32_t weapon);
void Rocket_Think(game_entity* rocket);
void Combat_Damage(game_entity* target, game_entity* attacker, int32_t damage, const float dir[3], int32_t knockback,
                   int32_t mod);
void Combat_Radius_Damage(const float point[3], game_entity* attacker, game_entity* ignore, float damage, float radius,
                          int32_t mod);
void Game_Check_Rules();

// ---- commands and the HUD (commands.cpp) ----
void Game_ClientCommand(edict* e);
void Game_ServerCommand();
void Scoreboard_Send(game_entity* ent, int32_t reliable);
extern const char status_bar_program[];

// ---- saved games (save.cpp) ----
void Game_WriteGame(const char* path, int32_t autosave);
void Game_ReadGame(const char* path);
void Game_WriteLevel(const char* path);
void Game_ReadLevel(const char* path);

// ---- small vector helpers ----
inline void Vec_Copy(const float a[3], float out[3]) { out[0] = a[0]; out[1] = a[1]; out[2] = a[2]; }
inline void Vec_Set(float out[3], float x, float y, float z) { out[0] = x; out[1] = y; out[2] = z; }
inline void Vec_MA(const float a[3], float scale, const float b[3], float out[3]) {
    for (int i = 0; i < 3; i++) out[i] = a[i] + scale * b[i];
}
inline float Vec_Dot(const float a[3], const float b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
inline float Vec_Length(const float a[3]) { return std::sqrt(Vec_Dot(a, a)); }
inline float Vec_Normalize(float v[3]) {
    float length = Vec_Length(v);
    if (length > 0) for (int i = 0; i < 3; i++) v[i] /= length;
    return length;
}
// 1/8-unit shorts of the movement state, clamped first.
inline int16_t Coord_To_Short(float v) {
    float scaled = v * 8.0f;
    if (!(scaled > -32768.0f)) return -32768;
    if (scaled > 32767.0f) return 32767;
    return static_cast<int16_t>(scaled);
}
inline int16_t Angle_To_Short(float degrees) {
    // Wrap first: 65536 steps per turn.
    float steps = std::fmod(degrees, 360.0f) * (65536.0f / 360.0f);
    return static_cast<int16_t>(static_cast<uint16_t>(static_cast<int32_t>(steps) & 0xFFFF));
}
inline float Short_To_Angle(int32_t s) { return static_cast<float>(s) * (360.0f / 65536.0f); }
