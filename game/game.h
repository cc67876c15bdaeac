// The sample deathmatch game: records and operations shared by the module's
// files. Built against server/game_api.h (and core/records.h, which it
// includes) alone; see game/README.md.
#pragma once

#include "server/game_api.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

// ---- the engine's services, copied in GetGameAPI ----
extern game_import gi;

// ---- fixed numbers of this game ----
constexpr int BUTTON_ATTACK = 1;  // the command's fire button
constexpr int32_t MASK_SOLID = CONTENTS_SOLID | CONTENTS_WINDOW;
constexpr int32_t MASK_SHOT = CONTENTS_SOLID | CONTENTS_MONSTER | CONTENTS_WINDOW | CONTENTS_DEADMONSTER;
constexpr int32_t MASK_WATER = CONTENTS_WATER | CONTENTS_LAVA | CONTENTS_SLIME;

constexpr uint32_t FRAME_MS = 100;  // one server frame
constexpr int MAX_NAME = 16;        // player names, terminator included
constexpr int MAX_KEY_TEXT = 64;    // entity keys and values, terminator included
constexpr int MAX_SKIN = 64;        // "model/skin" texts, terminator included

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

// What an item gives, which weapon a player holds (impulse n selects weapon
// n - 1), where a door is, and what killed a player (for the obituary).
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
    int32_t start_ammo, max_ammo, ammo_in_pack;  // at a spawn, at most, what an ammo pack adds
    uint32_t refire_ms;    // between two shots
    int32_t muzzle_flash;  // the MZ_ number others see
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
// The module's one export: copies the engine's services into gi and returns
// the filled export table.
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
game_entity* Ent_At(int number);  // null outside 0..maxentities - 1
game_entity* Ent_From(edict* e);  // the module's record around the engine's part
int Ent_Number(const game_entity* ent);
game_client* Ent_Client(game_entity* ent);  // null outside the client slots 1..maxclients
// A cleared entity in use above the client slots: a freed one that has
// waited 500 ms (any freed one in the first two seconds of a level), else a
// new one. Ent_Spawn raises an error when none is left, Ent_Try_Spawn
// returns null.
game_entity* Ent_Spawn();
game_entity* Ent_Try_Spawn();
// Unlinks and clears an entity (a client slot keeps its client record) and
// notes the time, so the slot is not reused at once.
void Ent_Free(game_entity* ent);
// Unlinks and clears every entity above the client slots; num_edicts falls
// back to the client slots.
void Ent_Free_Level();
// The level's deterministic generator (seeded from the map name): 24 bits.
uint32_t Game_Random();
// gi.dprintf while `developer` is non-zero (at most 1023 characters).
void Game_Developer_Print(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ---- spawning (spawn.cpp) ----
// SpawnEntities: a new level. Frees the last level's memory and entities,
// takes the players out of the level (ClientBegin brings them back),
// precaches, spawns the entity text (the first entity must be worldspawn),
// links doors to their portals and sets the level's configstrings. Text
// that is malformed raises an error naming the entity.
void Game_SpawnEntities(const char* mapname, const char* entities, const char* spawnpoint);
// The next token of the text in [cursor, end): blanks (bytes up to ' ') and
// "//" comments are skipped; a token is "quoted text", a brace on its own,
// or a word that ends at a blank, a brace or a quote. Advances the cursor.
// TOKEN_END at the end (or a zero byte); TOKEN_TOO_LONG when the token does
// not fit size - 1 characters; TOKEN_UNTERMINATED for an open quote.
enum token_status { TOKEN_OK, TOKEN_END, TOKEN_TOO_LONG, TOKEN_UNTERMINATED };
token_status Text_Token(const char*& cursor, const char* end, char* out, size_t size);
// One frame of a door: a closed one opens when a living player comes within
// reach, an open one closes once `wait` has passed with nobody near (never
// for -1), an opening one waits while a player is in its way, a closing one
// opens again. Its area portal opens as it starts to open and closes when
// the last door of the doorway is shut.
void Door_Think(game_entity* door);
// Gives each door with a target the portal number of the func_areaportal of
// that name (a message when there is none).
void Door_Link_Portals();
// A hidden item whose time has come shows again, with the respawn event.
void Item_Think(game_entity* item);
// A living player takes the item when it helps: health +25 up to 100, or an
// ammo pack while some ammunition is below its maximum. The item hides,
// back in 30 seconds in deathmatch, gone for good otherwise.
void Item_Touch(game_entity* item, game_entity* player);
// Sets an item's or a door's box, model and solidity (a hidden item can be
// neither seen nor touched) and links it.
void Item_Place(game_entity* item);
void Door_Place(game_entity* door);
// A map name that may go into a command line: 1..55 characters of letters,
// digits, '_', '-' and '/', no leading '/' and no "..".
bool Map_Name_Valid(const char* name);
// What the pickup display shows (configstrings CS_ITEMS + n) and the
// classname that spawns each item.
extern const char* const item_names[ITEM_COUNT];
extern const char* const item_classnames[ITEM_COUNT];

// ---- players (client.cpp) ----
// ClientConnect: 0 (with "rejmsg" put into userinfo for a malformed text
// or a wrong password) refuses the player; otherwise a new player starts
// afresh (one restored from a saved game keeps its state), the user info is
// applied, and 1.
int32_t Game_ClientConnect(edict* e, char* userinfo);
// ClientBegin: the player enters the level. Deathmatch (or a dead player)
// starts with fresh health and weapons, deathmatch with no frags; after a
// loaded game the player is put back at the saved place once, otherwise at
// a spawn point; during an intermission the player is frozen with the
// scores shown.
void Game_ClientBegin(edict* e);
// ClientUserinfoChanged: takes the name (control bytes and backslashes
// removed, "player" when nothing is left), the skin ("model/skin" of plain
// names, else male/grunt), the team (its model) and fov (1..160, default
// 90); updates the skin configstring and keeps a copy without the
// password. Malformed text is first replaced by a harmless one.
void Game_ClientUserinfoChanged(edict* e, char* userinfo);
// ClientDisconnect: announces a player that was in the game, takes it out,
// makes its rockets nobody's and clears its skin configstring.
void Game_ClientDisconnect(edict* e);
// ClientThink: one command. Moves the player through gi.Pmove, takes the
// items touched, selects a weapon by impulse 1..WEAPON_COUNT and fires; a
// dead player comes back on a new press of fire after the respawn time;
// nothing moves during an intermission.
void Game_ClientThink(edict* e, usercmd* cmd);
// The player's state at the end of a frame: the automatic deathmatch
// respawn, the HUD statistics, the damage flash, the scoreboard once a
// second while a layout shows, the animation, the view weapon's frame and
// footsteps.
void Client_EndFrame(game_entity* ent);
// Health 100, starting ammunition, the rifle.
void Client_Reset_Persistent(game_client* cl);
// Puts the player in at a spawn point (deathmatch: a random deathmatch spot,
// one away from living players when there is one; otherwise the start spot
// the level's spawnpoint names, or the first; either kind falls back to the
// other), with the teleport pause, and kills whoever stands there.
void Player_Spawn(game_entity* ent);
// Puts the player in at a saved place: position, velocity, view, crouch.
void Player_Restore(game_entity* ent, const player_place& place);
// The place a player is at now, from the movement state.
void Player_Current_Place(const game_client* cl, player_place* out);
// Starts an animation from its first frame unless one of higher priority
// plays; `hold` keeps its last frame.
void Player_Set_Animation(game_client* cl, frame_range anim, int32_t priority, bool hold);
// Freezes every player in the game and shows the scores; RunFrame moves on
// to the next map five seconds later.
void Player_Start_Intermission();
// Counts the request and plays gesture 0..4 (any other number: 0) when the
// player is alive, idle, standing and on the ground.
void Client_Gesture(game_entity* ent, int32_t gesture);
// The forward, right and up vectors of angles in degrees; any output may be
// null.
void Angle_Vectors(const float angles[3], float forward[3], float right[3], float up[3]);

// ---- user info text (info.cpp) ----
// Shorter than MAX_INFO_TEXT, no '"' or ';', and nothing but "\key\value"
// pairs with keys of 1..63 and values of 0..63 characters ("" passes).
bool Info_Valid(const char* info);
// The value of key into out (cut to size - 1 characters); false, with out
// "", when the key is missing or the text breaks off before it.
bool Info_Value(const char* info, const char* key, char* out, size_t size);
// Removes every pair with the key, then appends the new one (an empty value
// only removes). False for an empty key, a key or value with '\\', '"' or
// ';' or of 64 characters or more (nothing changed), or when the pair does
// not fit size (the old pair is gone all the same).
bool Info_Set(char* info, size_t size, const char* key, const char* value);
// Removes every pair with the key (up to where the text breaks off).
void Info_Remove(char* info, const char* key);
// Whether the texts are equal, in a time that depends only on the longer
// one's length (for passwords).
bool Text_Equal_Constant_Time(const char* a, const char* b);
// Bounded copy: cut to size - 1 characters, always terminated (nothing for
// size 0).
void Text_Copy(char* out, size_t size, const char* text);

// ---- weapons and damage (combat.cpp) ----
// Fires the weapon held once its refire time has passed: one round, the
// muzzle flash, then a rifle shot along the view or a rocket. Without
// ammunition: a click (at most once a second) and a switch to a weapon that
// has some. With no entity free the launcher does not fire.
void Weapon_Fire(game_entity* ent);
// Switches to the weapon when it has ammunition (a message otherwise);
// nothing for the dead or an unknown weapon.
void Weapon_Select(game_entity* ent, int32_t weapon);
// One frame of a rocket: it flies on, explodes on what it hits (vanishes
// into the sky) and is gone after eight seconds.
void Rocket_Think(game_entity* rocket);
// Harms a living player in the game (nothing during an intermission or for
// damage of 0 or less): knockback pushes along dir (which may be null),
// health falls, at 0 or below the player dies (frags, obituary), otherwise
// pain (at most every 0.7 seconds).
void Combat_Damage(game_entity* target, game_entity* attacker, int32_t damage, const float dir[3], int32_t knockback,
                   int32_t mod);
// Every living player within the radius (a box) but `ignore` takes damage
// less half the distance to its box's centre (half of that for the
// attacker), unless a wall stands between.
void Combat_Radius_Damage(const float point[3], game_entity* attacker, game_entity* ignore, float damage, float radius,
                          int32_t mod);
// In deathmatch, starts the intermission when a player reaches fraglimit
// or timelimit minutes have passed.
void Game_Check_Rules();

// ---- commands and the HUD (commands.cpp) ----
// ClientCommand: say, say_team, wave, score (or help), putaway and players
// for a connected player; kill, use, weapnext and weapprev once in the
// game; anything else is answered "Unknown command".
void Game_ClientCommand(edict* e);
// ServerCommand ("sv ..."): ents and scores list to the console; error
// raises an error from inside the module (for recovery tests).
void Game_ServerCommand();
// Sends one client the scoreboard layout (up to 16 players, most frags
// first), in its reliable stream when `reliable` is nonzero.
void Scoreboard_Send(game_entity* ent, int32_t reliable);
extern const char status_bar_program[];  // the HUD's layout program (CS_STATUSBAR)

// ---- saved games (save.cpp) ----
// The writers go through "<path>.tmp" and a rename, so a failed save keeps
// the old file (and prints a message). The readers check every value and
// read the whole file before anything changes; a damaged file raises an
// error that says what is wrong.
// The game file: each connected player's health, ammunition, weapon, frags
// and user info (without the password).
void Game_WriteGame(const char* path, int32_t autosave);
// Replaces every player record with the saved ones, marked restored; the
// file must have been saved with as many player slots.
void Game_ReadGame(const char* path);
// The level file: the map, the time, where living players stand (not in
// deathmatch) and every entity above the player slots.
void Game_WriteLevel(const char* path);
// Replaces the level's entities (the file must be of this map); restored
// players get their saved places back.
void Game_ReadLevel(const char* path);

// ---- small vector helpers ----
inline void Vec_Copy(const float a[3], float out[3]) { out[0] = a[0]; out[1] = a[1]; out[2] = a[2]; }
inline void Vec_Set(float out[3], float x, float y, float z) { out[0] = x; out[1] = y; out[2] = z; }
inline void Vec_MA(const float a[3], float scale, const float b[3], float out[3]) {
    for (int i = 0; i < 3; i++) out[i] = a[i] + scale * b[i];
}
inline float Vec_Dot(const float a[3], const float b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
inline float Vec_Length(const float a[3]) { return std::sqrt(Vec_Dot(a, a)); }
// Scales v to unit length; returns the length it had (a zero vector stays).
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
// Degrees to 65536 steps a turn, wrapped.
inline int16_t Angle_To_Short(float degrees) {
    // Wrap first: 65536 steps per turn.
    float steps = std::fmod(degrees, 360.0f) * (65536.0f / 360.0f);
    return static_cast<int16_t>(static_cast<uint16_t>(static_cast<int32_t>(steps) & 0xFFFF));
}
inline float Short_To_Angle(int32_t s) { return static_cast<float>(s) * (360.0f / 65536.0f); }
