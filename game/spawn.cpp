// Building a level from the map's entity text: the world, spawn points,
// doors with their area portals, items; lights are only for the map
// compiler. Also the behaviour of doors and items during play.
//
// Index of this file:
//   constants and reading the keys
//   spawn functions
//   precaching
//   helpers of the doors
//   the entity text
//   doors
//   items
#include "game/game.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Builds the entities of a level from text and then runs its doors and items. Game_SpawnEntities
// clears the old level, loads the indexes, cuts the text into tokens and collects the keys of one
// entity in a spawn_fields record, which Spawn_By_Class passes to the matching spawn function.
// When all entities exist, Door_Link_Portals connects doors with portals by name. In play,
// Door_Think moves a door through its four states, while Item_Touch hides an item and Item_Think
// brings it back. Door_Place and Item_Place set up the engine side for a fresh spawn as well as
// for a loaded game.
const char* const item_names[ITEM_COUNT] = {"", "Health", "Ammo pack"};
// Indexed by item type like item_names, so a new type needs an entry at the same position in both.
// Entry 0 belongs to no item, and the loops over the types start at 1.
const char* const item_classnames[ITEM_COUNT] = {"", "item_health", "item_ammo"};

namespace {

// ---- constants and reading the keys ----

constexpr float DOOR_TRIGGER_REACH = 60;  // how close (sideways) a player must come to open a door
// Item_Touch adds this to level.time in deathmatch, so an item taken at 12000 returns at 42000.
constexpr uint32_t ITEM_RESPAWN_MS = 30000;
constexpr float MAX_COORD = 65536;

// The keys of one entity as read from the text.
struct spawn_fields {
    // The text fields have one common size, MAX_KEY_TEXT, which Set_Key relies on when it copies
    // into them through its table.
    char classname[MAX_KEY_TEXT];
    float origin[3];
    float angles[3];
    char targetname[MAX_KEY_TEXT];
    char target[MAX_KEY_TEXT];
    char model[MAX_KEY_TEXT];
    // The number of the area portal, from 0 to 1023. Spawn_Portal reads it, and 0 is later treated
    // as no portal.
    int32_t style;
    float speed;
    float wait;
    float lip;
    // Tell a missing key from one set to 0. A door with "wait" 0 may close as soon as nobody is
    // near, while one without the key waits 3 seconds.
    int32_t has_wait, has_lip;
    char message[MAX_KEY_TEXT];
    char sky[MAX_KEY_TEXT];
    char skyrotate[MAX_KEY_TEXT];
    char skyaxis[MAX_KEY_TEXT];
    char nextmap[MAX_KEY_TEXT];
    char sounds[MAX_KEY_TEXT];
};

// Blanks after the number are accepted, other text is not: "100 " gives 100 and "100x" is an
// error. The range test is negated so that NaN fails too.
float Parse_Float(const char* text, const char* key, int entity) {
    char* end = nullptr;
    // strtof sets errno on a range error but does not clear it, so an old value would otherwise
    // make a good number look bad.
    errno = 0;
    float v = std::strtof(text, &end);
    while (end && (*end == ' ' || *end == '\t')) end++;
    if (end == text || !end || *end || errno == ERANGE || !(v >= -MAX_COORD && v <= MAX_COORD))
        gi.error("SpawnEntities: entity %d: bad number \"%s\" for key \"%s\"", entity, text, key);
    return v;
}

// strtof skips leading blanks, so each pass starts where the one before stopped. "16 -32 8" gives
// three values, "16 -32" fails on the third pass because nothing is converted, and "1 2 3 4" fails
// on the text left over.
void Parse_Vector(const char* text, float out[3], const char* key, int entity) {
    const char* p = text;
    for (int i = 0; i < 3; i++) {
        char* end = nullptr;
        errno = 0;
        float v = std::strtof(p, &end);
        if (end == p || errno == ERANGE || !(v >= -MAX_COORD && v <= MAX_COORD))
            gi.error("SpawnEntities: entity %d: bad vector \"%s\" for key \"%s\"", entity, text, key);
        out[i] = v;
        p = end;
    }
    while (*p == ' ' || *p == '\t') p++;
    if (*p) gi.error("SpawnEntities: entity %d: bad vector \"%s\" for key \"%s\"", entity, text, key);
}

// Stores one pair in the record. A key that comes twice overwrites the first value, and since
// "angle" and "angles" share a field, the later of those two counts.
void Set_Key(spawn_fields& f, const char* key, const char* value, int entity) {
    struct text_key {
        const char* name;
        char* field;
    };
    // A new text key needs just a field of MAX_KEY_TEXT bytes and a line here; a field of another
    // size would not fit the copy below.
    const text_key texts[] = {
        {"classname", f.classname}, {"targetname", f.targetname}, {"target", f.target},   {"model", f.model},
        {"message", f.message},     {"sky", f.sky},               {"skyrotate", f.skyrotate}, {"skyaxis", f.skyaxis},
        {"nextmap", f.nextmap},     {"sounds", f.sounds},
    };
    for (const text_key& t : texts)
        if (std::strcmp(key, t.name) == 0) return Text_Copy(t.field, MAX_KEY_TEXT, value);
    if (std::strcmp(key, "origin") == 0) return Parse_Vector(value, f.origin, key, entity);
    if (std::strcmp(key, "angles") == 0) return Parse_Vector(value, f.angles, key, entity);
    // Short form for a turn about the vertical axis: "90" becomes 0 90 0. The special values -1
    // and -2 pass through unchanged as the yaw, where Spawn_Door looks for them.
    if (std::strcmp(key, "angle") == 0) {
        f.angles[0] = f.angles[2] = 0;
        f.angles[1] = Parse_Float(value, key, entity);
        return;
    }
    if (std::strcmp(key, "speed") == 0) { f.speed = Parse_Float(value, key, entity); return; }
    if (std::strcmp(key, "wait") == 0) { f.wait = Parse_Float(value, key, entity); f.has_wait = 1; return; }
    if (std::strcmp(key, "lip") == 0) { f.lip = Parse_Float(value, key, entity); f.has_lip = 1; return; }
    if (std::strcmp(key, "style") == 0) {
        float v = Parse_Float(value, key, entity);
        // Portal numbers are whole: 2.5 is cut to 2 by the cast, no longer equals itself and is
        // refused. The upper limit matches the one the level file is read with.
        if (v < 0 || v > 1023 || v != static_cast<float>(static_cast<int32_t>(v)))
            gi.error("SpawnEntities: entity %d: bad portal number \"%s\"", entity, value);
        f.style = static_cast<int32_t>(v);
        return;
    }
    // Keys for the map compiler (light, _color, ambient, ...) and unknown
    // ones are not needed at run time.
}

// ---- spawn functions ----

void Spawn_World(game_entity* ent, const spawn_fields& f) {
    ent->kind = KIND_WORLD;
    ent->engine.solid = SOLID_BSP;
    ent->engine.s.modelindex = 1;  // the world model
    if (f.message[0]) gi.configstring(CS_NAME, f.message);
    if (f.sky[0]) gi.configstring(CS_SKY, f.sky);
    if (f.skyrotate[0]) gi.configstring(CS_SKYROTATE, f.skyrotate);
    // Sky axis and music track get a default when the key is missing, while the name, the sky and
    // its rotation are left alone.
    gi.configstring(CS_SKYAXIS, f.skyaxis[0] ? f.skyaxis : "0 0 0");
    gi.configstring(CS_CDTRACK, f.sounds[0] ? f.sounds : "0");
    if (f.nextmap[0]) {
        // A bad name costs the level just its successor. level.nextmap then stays empty from the
        // reset in Game_SpawnEntities, and loading goes on.
        if (Map_Name_Valid(f.nextmap)) Text_Copy(level.nextmap, sizeof level.nextmap, f.nextmap);
        else gi.dprintf("worldspawn: ignoring bad nextmap \"%s\"\n", f.nextmap);
    }
}

// Leaves a record without model or collision, which holds a position, angles and a name. The
// origin was already filled in by Spawn_By_Class.
void Spawn_Point(game_entity* ent, const spawn_fields& f, bool deathmatch_spot) {
    ent->kind = KIND_SPAWN_POINT;
    ent->deathmatch_spot = deathmatch_spot;
    ent->engine.svflags = SVF_NOCLIENT;
    Vec_Copy(f.angles, ent->engine.s.angles);
    Text_Copy(ent->targetname, sizeof ent->targetname, f.targetname);
}

// Keeps the name and the number together until Door_Link_Portals looks for them. The entity itself
// is not sent to clients.
void Spawn_Portal(game_entity* ent, const spawn_fields& f) {
    ent->kind = KIND_PORTAL;
    ent->portal = f.style;
    ent->engine.svflags = SVF_NOCLIENT;
    Text_Copy(ent->targetname, sizeof ent->targetname, f.targetname);
}

// Returns 0 for whatever is not an inline model name: "*12" gives 12, while "12", "*0", "*012" and
// "*1024" give 0.
int32_t Inline_Model_Number(const char* model) {
    // Asking for a digit from 1 to 9 right after the star keeps out the blanks and signs that
    // strtol would accept.
    if (model[0] != '*' || model[1] < '1' || model[1] > '9') return 0;
    char* end = nullptr;
    long n = std::strtol(model + 1, &end, 10);
    if (*end || n < 1 || n > 1023) return 0;
    return static_cast<int32_t>(n);
}

// Works out everything a door needs later: the closed and open positions, the trigger box, the
// speed and the wait. Door_Think then uses these stored values and does not look at the map's keys
// again.
void Spawn_Door(game_entity* ent, const spawn_fields& f, int number) {
    int32_t model = Inline_Model_Number(f.model);
    if (!model) gi.error("SpawnEntities: entity %d: func_door needs a brush model, not \"%s\"", number, f.model);
    ent->kind = KIND_DOOR;
    ent->inline_model = model;
    // Comes before the size is computed, because the bounds read below are those of the brush
    // model.
    gi.setmodel(&ent->engine, f.model);
    ent->engine.solid = SOLID_BSP;
    // A speed that is missing, zero or negative becomes 100 units a second, so Door_Step has a
    // positive step to work with.
    ent->speed = f.speed > 0 ? f.speed : 100;
    // Seconds become milliseconds: 2.5 gives 2500. A negative wait of whatever size becomes -1,
    // which Door_Think takes as "stay open".
    ent->wait_ms = f.has_wait ? (f.wait < 0 ? -1 : static_cast<int32_t>(f.wait * 1000)) : 3000;
    float lip = f.has_lip ? f.lip : 8;

    // angle -1 moves up, -2 down, anything else along that yaw.
    float dir[3] = {0, 0, 0};
    float yaw = f.angles[1];
    if (yaw == -1) dir[2] = 1;
    else if (yaw == -2) dir[2] = -1;
    else {
        float radians = yaw * (3.14159265358979f / 180.0f);
        dir[0] = std::cos(radians);
        dir[1] = std::sin(radians);
        // The cosine of 90 degrees comes out as a tiny number instead of 0 in floats. Clearing it
        // keeps a door that moves along one axis from drifting along another.
        for (float& d : dir) if (std::fabs(d) < 1e-6f) d = 0;
    }
    float size[3];
    for (int i = 0; i < 3; i++) size[i] = ent->engine.maxs[i] - ent->engine.mins[i];
    // The door travels its own size along the direction, less the lip that stays visible. A door
    // 64 wide, 8 deep and 128 high with lip 8 moves 56 units at yaw 0 and 120 units upwards.
    float distance = std::fabs(dir[0]) * size[0] + std::fabs(dir[1]) * size[1] + std::fabs(dir[2]) * size[2] - lip;
    // A lip larger than the door would turn the movement round. With 0 the open and closed
    // positions are the same.
    if (distance < 0) distance = 0;
    Vec_Copy(ent->engine.s.origin, ent->pos_closed);
    Vec_MA(ent->pos_closed, distance, dir, ent->pos_open);
    for (int i = 0; i < 3; i++) {
        float reach = i < 2 ? DOOR_TRIGGER_REACH : 0;
        // The box is measured from the closed position and does not travel with the door. A door
        // reaching from x 100 to 164 gets a trigger from 40 to 224, while its height is left as it
        // is.
        ent->trigger_min[i] = ent->pos_closed[i] + ent->engine.mins[i] - reach;
        ent->trigger_max[i] = ent->pos_closed[i] + ent->engine.maxs[i] + reach;
    }
    Text_Copy(ent->target, sizeof ent->target, f.target);
    Text_Copy(ent->targetname, sizeof ent->targetname, f.targetname);
    ent->door_state = DOOR_CLOSED;
    Door_Place(ent);
}

// Item_Place runs first because it sets the bounds that the trace to the floor needs.
void Spawn_Item(game_entity* ent, int32_t type) {
    ent->kind = KIND_ITEM;
    ent->item = type;
    Item_Place(ent);
    // Drop it to the floor.
    float end[3] = {ent->engine.s.origin[0], ent->engine.s.origin[1], ent->engine.s.origin[2] - 128};
    // The item's own box is moved down by up to 128 units and stops at the first solid it meets.
    // With no floor in that range the item ends 128 units lower, in the air.
    trace tr = gi.trace(ent->engine.s.origin, ent->engine.mins, ent->engine.maxs, end, &ent->engine, MASK_SOLID);
    if (tr.startsolid) {
        gi.dprintf("%s in solid at %.0f %.0f %.0f, removed\n", item_classnames[type], ent->engine.s.origin[0],
                   ent->engine.s.origin[1], ent->engine.s.origin[2]);
        // The entity is gone after this, so the caller must not use it again; Spawn_By_Class
        // returns straight away.
        Ent_Free(ent);
        return;
    }
    Vec_Copy(tr.endpos, ent->engine.s.origin);
    // Item_Place linked the item at its old height, so it has to be linked again after the move.
    gi.linkentity(&ent->engine);
}

// Picks the spawn function by class name. The origin is copied before that, because Spawn_Door
// takes it as the closed position and Spawn_Item starts its trace there.
void Spawn_By_Class(game_entity* ent, const spawn_fields& f, int number) {
    Vec_Copy(f.origin, ent->engine.s.origin);
    Vec_Copy(f.origin, ent->engine.s.old_origin);
    const char* c = f.classname;
    if (std::strcmp(c, "info_player_start") == 0) return Spawn_Point(ent, f, false);
    if (std::strcmp(c, "info_player_deathmatch") == 0) return Spawn_Point(ent, f, true);
    if (std::strcmp(c, "func_door") == 0) return Spawn_Door(ent, f, number);
    if (std::strcmp(c, "func_areaportal") == 0) return Spawn_Portal(ent, f);
    // Starts at 1 because entry 0 is an empty text, which would match an entity without a
    // classname.
    for (int32_t t = 1; t < ITEM_COUNT; t++)
        if (std::strcmp(c, item_classnames[t]) == 0) return Spawn_Item(ent, t);
    if (std::strcmp(c, "light") != 0)
        Game_Developer_Print("SpawnEntities: no spawn function for \"%s\"\n", c[0] ? c : "(no classname)");
    Ent_Free(ent);  // lights and unknown classes take no slot
}

// ---- precaching ----

void Precache() {
    // The indexes are kept in the level record, which is cleared for a new map, so they are
    // fetched again for each one. This has to run before entities are spawned: Item_Place reads
    // model_item.
    level.model_player = gi.modelindex("players/male/tris.md2");
    level.model_weapon = gi.modelindex("players/male/weapon.md2");
    level.model_rocket = gi.modelindex("models/objects/rocket/tris.md2");
    level.model_item[ITEM_HEALTH] = gi.modelindex("models/items/healing/tris.md2");
    level.model_item[ITEM_AMMO] = gi.modelindex("models/items/ammo/tris.md3");
    for (int w = 0; w < WEAPON_COUNT; w++) {
        level.model_view[w] = gi.modelindex(weapon_table[w].view_model);
        level.image_weapon[w] = gi.imageindex(weapon_table[w].icon);
        level.image_ammo[w] = gi.imageindex(weapon_table[w].ammo_icon);
    }
    level.image_health = gi.imageindex("i_health");
    level.image_item[ITEM_HEALTH] = level.image_health;
    level.image_item[ITEM_AMMO] = gi.imageindex("a_bullets");
    // No index is stored here; the call is made for the registration of the image alone.
    gi.imageindex("i_frags");
    level.sound_item[ITEM_HEALTH] = gi.soundindex("items/s_health.wav");
    level.sound_item[ITEM_AMMO] = gi.soundindex("items/pkup.wav");
    level.sound_noammo = gi.soundindex("weapons/noammo.wav");
    level.sound_door_start = gi.soundindex("doors/dr1_strt.wav");
    level.sound_door_move = gi.soundindex("doors/dr1_mid.wav");
    level.sound_door_end = gi.soundindex("doors/dr1_end.wav");
    // "*" sounds are found by the client beside each player's own model.
    level.sound_death = gi.soundindex("*death1.wav");
    // The four sounds are ordered from 25 to 100, so the position in the array carries the
    // meaning.
    level.sound_pain[0] = gi.soundindex("*pain25_1.wav");
    level.sound_pain[1] = gi.soundindex("*pain50_1.wav");
    level.sound_pain[2] = gi.soundindex("*pain75_1.wav");
    level.sound_pain[3] = gi.soundindex("*pain100_1.wav");
    level.sound_jump = gi.soundindex("*jump1.wav");
    // The names go into consecutive configstrings by item type, which makes CS_ITEMS + type the
    // name of that item.
    for (int t = 1; t < ITEM_COUNT; t++) gi.configstring(CS_ITEMS + t, item_names[t]);
}

// ---- helpers of the doors ----

bool Any_Live_Player_In(const float mins[3], const float maxs[3]) {
    // Room for every entity: rockets in the box must not crowd a player out.
    edict* list[MAX_EDICTS];
    // Asks for solid entities, which is why a player who is not solid does not hold a door. The
    // box is tested against the linked positions, so entities must be relinked after they move.
    int count = gi.BoxEdicts(mins, maxs, list, MAX_EDICTS, AREA_SOLID);
    for (int i = 0; i < count && i < MAX_EDICTS; i++) {
        game_entity* other = Ent_From(list[i]);
        game_client* cl = Ent_Client(other);
        // Entities without a client, such as other doors and rockets, are passed over, and so are
        // the dead and those who have not entered the level.
        if (cl && cl->in_game && !cl->dead) return true;
    }
    return false;
}

// Doors of one doorway (double doors) share its portal: it may close only
// when every one of them is shut.
bool Other_Door_Open_On(const game_entity* door) {
    // Opening, open and closing all count as not shut. The door itself is left out, so the answer
    // does not depend on its own state.
    for (int i = game.maxclients + 1; i < game_exports.num_edicts; i++) {
        const game_entity& other = game.entities[i];
        if (&other != door && other.engine.inuse && other.kind == KIND_DOOR && other.portal == door->portal &&
            other.door_state != DOOR_CLOSED)
            return true;
    }
    return false;
}

void Door_Sound(game_entity* door, int32_t sound) {
    // Index 0 means no sound was registered, and the call is skipped.
    if (sound) gi.sound(&door->engine, CHAN_VOICE, sound, 1, ATTN_STATIC, 0);
}

void Door_Start(game_entity* door, int32_t state) {
    // A door turned back while closing is not in DOOR_CLOSED, and its portal is still open, since
    // Door_Think shuts it on arrival. It therefore needs no second opening here.
    if (state == DOOR_OPENING && door->door_state == DOOR_CLOSED && door->portal)
        gi.SetAreaPortalState(door->portal, 1);  // see through before it moves
    door->door_state = state;
    Door_Sound(door, level.sound_door_start);
    door->engine.s.sound = level.sound_door_move;
}

// Moves toward goal by one frame; true when it arrived.
bool Door_Step(game_entity* door, const float goal[3], float next[3]) {
    // Works out the next position without moving the door. Door_Think first checks that position
    // for players and then copies it or throws it away.
    float delta[3];
    for (int i = 0; i < 3; i++) delta[i] = goal[i] - door->engine.s.origin[i];
    float remaining = Vec_Length(delta);
    float step = door->speed * (FRAME_MS / 1000.0f);
    // Taking the goal itself on the last step avoids overshooting and leaves no rounding error in
    // the resting position. It also covers a door already there, where the division below would be
    // by zero.
    if (remaining <= step) {
        Vec_Copy(goal, next);
        return true;
    }
    // Adds a fraction of the remaining way: with a step of 10 and 40 units left, a quarter of the
    // delta.
    Vec_MA(door->engine.s.origin, step / remaining, delta, next);
    return false;
}

}  // namespace

// ---- the entity text ----

token_status Text_Token(const char*& cursor, const char* end, char* out, size_t size) {
    // Shared by the map text and the saved games. The cursor is the caller's own and moves past
    // what was read, so repeated calls walk through the text.
    out[0] = 0;
    for (;;) {
        while (cursor < end && *cursor && static_cast<unsigned char>(*cursor) <= ' ') cursor++;
        // Comments are recognised where a token could begin. Two slashes inside a word or in
        // quotes are part of the text, so a value like "a//b" is kept whole.
        if (cursor + 1 < end && cursor[0] == '/' && cursor[1] == '/') {
            while (cursor < end && *cursor && *cursor != '\n') cursor++;
            continue;
        }
        break;
    }
    if (cursor >= end || !*cursor) return TOKEN_END;
    size_t n = 0;
    // A quoted token may hold blanks and braces, and may be empty: "" gives TOKEN_OK with an empty
    // text, which differs from TOKEN_END. There are no escape characters, so the next quote ends
    // it.
    if (*cursor == '"') {
        cursor++;
        while (cursor < end && *cursor && *cursor != '"') {
            // One byte is held back for the terminating zero, so a buffer of 64 takes a token of
            // up to 63 characters.
            if (n + 1 >= size) return TOKEN_TOO_LONG;
            out[n++] = *cursor++;
        }
        if (cursor >= end || *cursor != '"') return TOKEN_UNTERMINATED;
        cursor++;
    } else if (*cursor == '{' || *cursor == '}') {
        out[n++] = *cursor++;  // braces stand alone, even without blanks around them
    } else {
        // A bare word also ends at a brace or a quote without a blank between them, so speed"100"
        // is read as two tokens.
        while (cursor < end && static_cast<unsigned char>(*cursor) > ' ' && *cursor != '{' && *cursor != '}' &&
               *cursor != '"') {
            if (n + 1 >= size) return TOKEN_TOO_LONG;
            out[n++] = *cursor++;
        }
    }
    out[n] = 0;
    return TOKEN_OK;
}

bool Map_Name_Valid(const char* name) {
    // Counts no further than MAX_KEY_TEXT, so the length test below works on a bounded number.
    size_t length = strnlen(name, MAX_KEY_TEXT);
    // Names are relative paths of 1 to 55 characters, so "base/one" passes while an empty name,
    // "/base" and "../base" do not.
    if (length == 0 || length > 55 || name[0] == '/' || std::strstr(name, "..")) return false;
    for (size_t i = 0; i < length; i++) {
        char c = name[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == '-' || c == '/';
        if (!ok) return false;
    }
    return true;
}

void Game_SpawnEntities(const char* mapname, const char* entities, const char* spawnpoint) {
    // Memory of the old level is released and its entities are freed before the level record is
    // reset, so nothing of the old map is still in use when the new one is built.
    gi.FreeTags(GAME_TAG_LEVEL);
    Ent_Free_Level();

    // Clears everything that belongs to a map, the clock, the next map and the sound and model
    // indexes included. Whatever has to be kept must live outside this record.
    level = level_locals{};
    Text_Copy(level.mapname, sizeof level.mapname, mapname);
    Text_Copy(level.spawnpoint, sizeof level.spawnpoint, spawnpoint ? spawnpoint : "");
    // The random state is computed from the map name, byte by byte, so the same map starts with
    // the same state each time it is spawned.
    uint32_t seed = 2166136261u;
    for (const char* p = level.mapname; *p; p++) seed = (seed ^ static_cast<unsigned char>(*p)) * 16777619u;
    level.random_state = seed;

    // Players stay connected across levels; they enter again with ClientBegin.
    for (int i = 0; i < game.maxclients; i++) {
        game_entity* ent = &game.entities[i + 1];
        // Takes the player out of the world before the slot is marked unused, so that box queries
        // and traces of the new level do not find a body from the old one.
        gi.unlinkentity(&ent->engine);
        ent->engine.inuse = 0;
        ent->engine.s.modelindex = ent->engine.s.modelindex2 = 0;
        ent->engine.solid = SOLID_NOT;
        // Until this is set again, the player is ignored by doors and is not written to a level
        // file.
        game.clients[i].in_game = 0;
    }

    game_entity* world = &game.entities[0];
    *world = game_entity{};
    world->engine.inuse = 1;

    Precache();

    const char* entities_start = entities ? entities : "";
    const char* cursor = entities_start;
    const char* end = cursor + std::strlen(cursor);
    // Key and value need separate buffers, because Set_Key takes both at once and a second read
    // would overwrite the first.
    char token[MAX_KEY_TEXT];
    char key[MAX_KEY_TEXT];
    int index = 0;
    // Counts the entities of the text for the error messages. It is not the entity number in the
    // game: lights are counted here too, but keep no slot.
    for (;; index++) {
        token_status st = Text_Token(cursor, end, token, sizeof token);
        // The end of the text is fine at this point, between two entities. Inside the braces the
        // same status is an error.
        if (st == TOKEN_END) break;
        if (st != TOKEN_OK || std::strcmp(token, "{") != 0)
            gi.error("SpawnEntities: entity %d: found \"%s\" when expecting {", index, token);
        // A fresh zeroed record, so no key of the previous entity carries over.
        spawn_fields f{};
        for (;;) {
            st = Text_Token(cursor, end, key, sizeof key);
            if (st == TOKEN_END) gi.error("SpawnEntities: entity %d: the text ends inside the entity", index);
            if (st == TOKEN_TOO_LONG) gi.error("SpawnEntities: entity %d: a key is too long", index);
            if (st == TOKEN_UNTERMINATED) gi.error("SpawnEntities: entity %d: a quote is not closed", index);
            if (std::strcmp(key, "}") == 0) break;
            if (std::strcmp(key, "{") == 0) gi.error("SpawnEntities: entity %d: { inside an entity", index);
            st = Text_Token(cursor, end, token, sizeof token);
            if (st == TOKEN_END) gi.error("SpawnEntities: entity %d: the text ends inside the entity", index);
            if (st == TOKEN_TOO_LONG) gi.error("SpawnEntities: entity %d: the value of \"%s\" is too long", index, key);
            if (st == TOKEN_UNTERMINATED) gi.error("SpawnEntities: entity %d: a quote is not closed", index);
            if (std::strcmp(token, "}") == 0) gi.error("SpawnEntities: entity %d: key \"%s\" has no value", index, key);
            Set_Key(f, key, token, index);
        }
        if (index == 0) {
            if (std::strcmp(f.classname, "worldspawn") != 0)
                gi.error("SpawnEntities: the first entity is \"%s\", not worldspawn", f.classname);
            // The world was given slot 0 above, so it does not go through Ent_Spawn and
            // Spawn_By_Class like the rest.
            Spawn_World(world, f);
            continue;
        }
        if (std::strcmp(f.classname, "worldspawn") == 0)
            gi.error("SpawnEntities: entity %d: a second worldspawn", index);
        game_entity* ent = Ent_Spawn();
        Spawn_By_Class(ent, f, index);
    }
    // A level without a world (a cinematic, a picture or a demo) comes with
    // no entity text at all and is spawned just the same; a text that holds
    // something but no entity is a broken map.
    if (index == 0 && *entities_start) gi.error("SpawnEntities: the map has no entities");

    // Has to wait until the whole text is read, because a door may stand before its portal in the
    // map.
    Door_Link_Portals();

    char number[16];
    std::snprintf(number, sizeof number, "%d", game.maxclients);
    gi.configstring(CS_MAXCLIENTS, number);
    gi.configstring(CS_STATUSBAR, status_bar_program);
    Game_Developer_Print("%d entities in use\n", game_exports.num_edicts);
}

// ---- doors ----

void Door_Link_Portals() {
    // Doors without a target are left alone and have portal 0, which the door code takes as "no
    // portal to switch". For the others the first portal entity with a matching name is used.
    for (int i = game.maxclients + 1; i < game_exports.num_edicts; i++) {
        game_entity* door = &game.entities[i];
        if (!door->engine.inuse || door->kind != KIND_DOOR || !door->target[0]) continue;
        door->portal = 0;
        for (int j = game.maxclients + 1; j < game_exports.num_edicts; j++) {
            game_entity* p = &game.entities[j];
            if (p->engine.inuse && p->kind == KIND_PORTAL && std::strcmp(p->targetname, door->target) == 0) {
                door->portal = p->portal;
                break;
            }
        }
        if (!door->portal) gi.dprintf("func_door %d: no area portal named \"%s\"\n", i, door->target);
    }
}

// Sets the door up at its current origin, which must be right before the call. It depends on
// inline_model alone for the model, so it works for an entity read from a saved game too.
void Door_Place(game_entity* door) {
    door->engine.s.modelindex = 0;
    char name[16];
    // Rebuilds the engine's name from the stored number: 12 becomes "*12", the form
    // Inline_Model_Number took apart.
    std::snprintf(name, sizeof name, "*%d", door->inline_model);
    gi.setmodel(&door->engine, name);
    door->engine.solid = SOLID_BSP;
    gi.linkentity(&door->engine);
}

void Door_Think(game_entity* door) {
    float next[3];
    switch (door->door_state) {
    case DOOR_CLOSED:
        // This call just starts the movement; the first step is made on the next call, in
        // DOOR_OPENING.
        if (Any_Live_Player_In(door->trigger_min, door->trigger_max)) Door_Start(door, DOOR_OPENING);
        return;
    case DOOR_OPEN:
        if (door->wait_ms < 0) return;
        // Anyone near puts the closing off by the full wait. With a wait of 3000 and a player last
        // seen at 10000, the door starts to close at 13000 at the earliest.
        if (Any_Live_Player_In(door->trigger_min, door->trigger_max))
            door->next_think = level.time + static_cast<uint32_t>(door->wait_ms);
        else if (level.time >= door->next_think)
            Door_Start(door, DOOR_CLOSING);
        return;
    case DOOR_OPENING: {
        bool arrived = Door_Step(door, door->pos_open, next);
        // Never move into a player (below a door that opens downwards, on
        // one that rises): wait until the way is clear. The box is two units
        // inside the door's: the engine gives a brush model bounds a unit
        // larger than its brushes, and linked boxes are a unit larger than
        // the entity, so that a player only touching the door does not hold it.
        float mins[3], maxs[3];
        for (int i = 0; i < 3; i++) {
            mins[i] = next[i] + door->engine.mins[i] + 2;
            maxs[i] = next[i] + door->engine.maxs[i] - 2;
        }
        // Nothing has been changed yet, so the same step is tried again on the next call, and the
        // state stays DOOR_OPENING.
        if (Any_Live_Player_In(mins, maxs)) return;
        Vec_Copy(next, door->engine.s.origin);
        gi.linkentity(&door->engine);
        if (arrived) {
            door->door_state = DOOR_OPEN;
            door->engine.s.sound = 0;
            Door_Sound(door, level.sound_door_end);
            if (door->wait_ms >= 0) door->next_think = level.time + static_cast<uint32_t>(door->wait_ms);
        }
        return;
    }
    case DOOR_CLOSING: {
        // The box tested is the full one at the next position, not two units smaller as when
        // opening.
        bool arrived = Door_Step(door, door->pos_closed, next);
        float mins[3], maxs[3];
        for (int i = 0; i < 3; i++) {
            mins[i] = next[i] + door->engine.mins[i];
            maxs[i] = next[i] + door->engine.maxs[i];
        }
        // Never close on a player: go back up instead.
        if (Any_Live_Player_In(mins, maxs)) {
            // The origin is left as it was, so the way back starts from where the door stands.
            Door_Start(door, DOOR_OPENING);
            return;
        }
        Vec_Copy(next, door->engine.s.origin);
        gi.linkentity(&door->engine);
        if (arrived) {
            door->door_state = DOOR_CLOSED;
            door->engine.s.sound = 0;
            Door_Sound(door, level.sound_door_end);
            // The state was set to closed just before, so when two doors of a doorway arrive one
            // after the other, the last one finds no open partner and shuts the portal.
            if (door->portal && !Other_Door_Open_On(door)) gi.SetAreaPortalState(door->portal, 0);
        }
        return;
    }
    default: return;
    }
}

// ---- items ----

void Item_Place(game_entity* item) {
    // Gives a box 30 units wide on all sides around the origin. Spawn_Item uses it for the drop to
    // the floor.
    Vec_Set(item->engine.mins, -15, -15, -15);
    Vec_Set(item->engine.maxs, 15, 15, 15);
    item->engine.s.effects = EF_ROTATE;
    item->engine.s.modelindex = level.model_item[item->item];
    // Hidden decides visibility and touch together, so callers change that flag and then call
    // this. Just the one bit of svflags is altered, and other flags survive.
    if (item->hidden) {
        item->engine.svflags |= SVF_NOCLIENT;
        item->engine.solid = SOLID_NOT;
    } else {
        item->engine.svflags &= ~SVF_NOCLIENT;
        item->engine.solid = SOLID_TRIGGER;
    }
    // Needed after each change of the bounds or of solid, because the engine works with what was
    // last linked.
    gi.linkentity(&item->engine);
}

void Item_Think(game_entity* item) {
    // A think time of 0 on a hidden item means it does not come back, which is how single games
    // leave a taken item.
    if (!item->hidden || !item->next_think || level.time < item->next_think) return;
    item->hidden = 0;
    item->next_think = 0;
    Item_Place(item);
    // Set after the item is visible again, so clients receive the event together with the item.
    item->engine.s.event = EV_ITEM_RESPAWN;
}

void Item_Touch(game_entity* item, game_entity* player) {
    game_client* cl = Ent_Client(player);
    // A hidden item is refused as well, so one pickup cannot be counted twice when several touches
    // arrive before the item is gone.
    if (item->hidden || !cl || cl->dead) return;
    if (item->item == ITEM_HEALTH) {
        if (cl->health >= 100) return;
        // Adds 25 and stops at 100: 60 becomes 85 and 90 becomes 100. A player at 100 or more was
        // turned away above, and the item stays for someone else.
        cl->health = cl->health + 25 > 100 ? 100 : cl->health + 25;
    } else if (item->item == ITEM_AMMO) {
        bool wanted = false;
        // One weapon below its maximum is enough to take the pack. If all are full, it is left
        // lying.
        for (int w = 0; w < WEAPON_COUNT; w++) wanted = wanted || cl->ammo[w] < weapon_table[w].max_ammo;
        if (!wanted) return;
        for (int w = 0; w < WEAPON_COUNT; w++) {
            cl->ammo[w] += weapon_table[w].ammo_in_pack;
            // The pack fills every weapon, so those already full or nearly so are cut back to
            // their maximum, which is also the most that Game_ReadGame accepts.
            if (cl->ammo[w] > weapon_table[w].max_ammo) cl->ammo[w] = weapon_table[w].max_ammo;
        }
    } else {
        return;
    }
    gi.sound(&player->engine, CHAN_ITEM, level.sound_item[item->item], 1, ATTN_NORM, 0);
    // Type and end time of the pickup are kept with the player; the time lies 3 seconds ahead on
    // the level clock.
    cl->pickup_item = item->item;
    cl->pickup_until = level.time + 3000;
    item->hidden = 1;
    // In deathmatch items come back; in a single game they are gone.
    item->next_think = cvars.deathmatch->value != 0 ? level.time + ITEM_RESPAWN_MS : 0;
    Item_Place(item);
}
