// The module's entry point, its life cycle (Init, Shutdown, RunFrame) and the
// entity array.
#include "game/game.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

// Hands the engine the module's function table and keeps the entity and client arrays the other
// operations work on. GetGameAPI has to run first because it fills gi, through which Game_Init
// then allocates both arrays. Entity 0 and the client slots after it are fixed; Ent_Try_Spawn
// hands out the slots above them and Ent_Free gives them back. num_edicts marks the end of the
// slots in use so far: spawning can raise it, Ent_Free leaves it alone and Ent_Free_Level resets
// it. Game_RunFrame advances level.time, the clock for both slot reuse and the intermission.
game_import gi;
game_locals game;
level_locals level;
game_export game_exports;
game_cvars cvars;

// Rows must stay in weapon_type order, because a weapon's number is its index here. The rifle row
// reads: 20 rounds at a spawn, 50 at most, 10 per pack, 500 ms between shots.
const weapon_info weapon_table[WEAPON_COUNT] = {
    {"rifle", "models/weapons/v_rifle/tris.md2", "w_rifle", "a_bullets", 20, 50, 10, 500, MZ_RAILGUN},
    {"launcher", "models/weapons/v_launcher/tris.md2", "w_launcher", "a_rockets", 5, 25, 5, 800, MZ_ROCKET},
};

namespace {

// A freed slot waits this long before reuse, so that clients never mistake a
// new entity for the old one moving.
constexpr uint32_t REUSE_DELAY_MS = 500;

void Game_Init() {
    // Variables the engine registers too keep the engine's default; asking
    // for them here only fetches them.
    cvars.deathmatch = gi.cvar("deathmatch", "0", GCVAR_LATCH);
    cvars.coop = gi.cvar("coop", "0", GCVAR_LATCH);
    cvars.maxclients = gi.cvar("maxclients", "1", GCVAR_SERVERINFO | GCVAR_LATCH);
    cvars.fraglimit = gi.cvar("fraglimit", "0", GCVAR_SERVERINFO);
    cvars.timelimit = gi.cvar("timelimit", "0", GCVAR_SERVERINFO);
    cvars.gravity = gi.cvar("sv_gravity", "800", 0);
    cvars.password = gi.cvar("password", "", 0);
    cvars.dedicated = gi.cvar("dedicated", "0", 0);
    cvars.developer = gi.cvar("developer", "0", 0);
    cvars.flood_msgs = gi.cvar("flood_msgs", "4", 0);
    cvars.flood_persecond = gi.cvar("flood_persecond", "4", 0);
    cvars.flood_waitdelay = gi.cvar("flood_waitdelay", "10", 0);

    int maxclients = static_cast<int>(cvars.maxclients->value);
    // The count sizes the client array and places the first free entity slot, so it is kept within
    // 1..MAX_CLIENTS; a value of 0 still gives one slot.
    if (maxclients < 1) maxclients = 1;
    if (maxclients > MAX_CLIENTS) maxclients = MAX_CLIENTS;
    game.maxclients = maxclients;
    game.maxentities = MAX_EDICTS;

    // The entity array is allocated once: the engine's client slots point
    // into it for as long as the module is loaded.
    game.entities = static_cast<game_entity*>(
        gi.TagMalloc(static_cast<int32_t>(sizeof(game_entity)) * game.maxentities, GAME_TAG_GAME));
    game.clients = static_cast<game_client*>(
        gi.TagMalloc(static_cast<int32_t>(sizeof(game_client)) * game.maxclients, GAME_TAG_GAME));
    for (int i = 0; i < game.maxentities; i++) game.entities[i].engine.s.number = i;
    // Client i belongs to entity i + 1, since entity 0 is no player. Ent_Client relies on the same
    // offset.
    for (int i = 0; i < game.maxclients; i++) game.entities[i + 1].engine.client = &game.clients[i].engine;

    game_exports.edicts = &game.entities[0].engine;
    // With 8 clients this is 9: entities 0 to 8 exist from the start, and the first spawned entity
    // gets number 9.
    game_exports.num_edicts = game.maxclients + 1;
    gi.dprintf("==== sample game: %d client slots ====\n", game.maxclients);
}

void Game_Shutdown() {
    gi.dprintf("==== sample game shut down ====\n");
    gi.FreeTags(GAME_TAG_LEVEL);
    gi.FreeTags(GAME_TAG_GAME);
    // Drops the pointers to the memory just released; with maxentities back at 0, Ent_At returns
    // null for every number.
    game = game_locals{};
    game_exports.edicts = nullptr;
    game_exports.num_edicts = 0;
}

void Game_RunFrame() {
    level.framenum++;
    level.time += FRAME_MS;

    if (level.intermission) {
        // Five seconds of scores, then the next level.
        if (!level.exit_sent && level.time >= level.intermission_time + 5000) {
            // The intermission flag is still set in later frames, so this keeps the map change
            // from being queued again.
            level.exit_sent = 1;
            char command[2 * MAX_KEY_TEXT];
            // Without a next map the current one is played again.
            const char* next = level.nextmap[0] ? level.nextmap : level.mapname;
            std::snprintf(command, sizeof command, "gamemap \"%s\"\n", next);
            gi.AddCommandString(command);
        }
    }

    // num_edicts is read anew on each pass, so an entity appended during the loop still gets its
    // turn in this frame.
    for (int i = game.maxclients + 1; i < game_exports.num_edicts; i++) {
        game_entity* ent = &game.entities[i];
        if (!ent->engine.inuse) continue;
        switch (ent->kind) {
        case KIND_DOOR: Door_Think(ent); break;
        case KIND_ITEM: Item_Think(ent); break;
        case KIND_ROCKET: Rocket_Think(ent); break;
        default: break;
        }
    }
    // Players come after doors, items and rockets, so their end-of-frame state includes what those
    // did in this frame. The rules check follows last and sees the resulting frags.
    for (int i = 1; i <= game.maxclients; i++) {
        game_entity* ent = &game.entities[i];
        if (ent->engine.inuse && game.clients[i - 1].in_game) Client_EndFrame(ent);
    }
    Game_Check_Rules();
}

}  // namespace

game_entity* Ent_At(int number) {
    if (number < 0 || number >= game.maxentities) return nullptr;
    return &game.entities[number];
}

game_entity* Ent_From(edict* e) {
    // The engine part is the first member of the module's record.
    return reinterpret_cast<game_entity*>(e);
}

// Valid only for a pointer into game.entities, as the number is the distance from the array's
// start.
int Ent_Number(const game_entity* ent) { return static_cast<int>(ent - game.entities); }

game_client* Ent_Client(game_entity* ent) {
    int n = Ent_Number(ent);
    if (n < 1 || n > game.maxclients) return nullptr;
    return &game.clients[n - 1];
}

game_entity* Ent_Spawn() {
    game_entity* ent = Ent_Try_Spawn();
    if (!ent) gi.error("Ent_Spawn: no free entities");
    return ent;
}

// Takes the lowest freed slot that has waited long enough, and extends the array only when there
// is none. A slot freed at 3000 ms can be taken again from 3500 ms. With the array at full length
// the result is null, even if some slots are still waiting.
game_entity* Ent_Try_Spawn() {
    int first = game.maxclients + 1;
    for (int i = first; i < game_exports.num_edicts; i++) {
        game_entity* ent = &game.entities[i];
        // Early in a level (spawning) the delay does not matter: no client
        // has seen anything yet.
        if (!ent->engine.inuse && (ent->freed_time + REUSE_DELAY_MS <= level.time || level.time < 2000)) {
            *ent = game_entity{};
            ent->engine.s.number = i;
            ent->engine.inuse = 1;
            return ent;
        }
    }
    if (game_exports.num_edicts >= game.maxentities) return nullptr;
    game_entity* ent = &game.entities[game_exports.num_edicts++];
    *ent = game_entity{};
    ent->engine.s.number = Ent_Number(ent);
    ent->engine.inuse = 1;
    return ent;
}

void Ent_Free(game_entity* ent) {
    // Unlinking comes first, while the engine's part of the record is still intact; the clearing
    // below also resets inuse.
    gi.unlinkentity(&ent->engine);
    int n = Ent_Number(ent);
    gclient* client = ent->engine.client;
    *ent = game_entity{};
    ent->engine.s.number = n;
    ent->engine.client = client;  // client slots keep their record
    ent->freed_time = level.time;
}

void Ent_Free_Level() {
    for (int i = game.maxclients + 1; i < game_exports.num_edicts; i++) {
        game_entity* ent = &game.entities[i];
        if (ent->engine.inuse) gi.unlinkentity(&ent->engine);
        *ent = game_entity{};
        // Clearing wipes the number too, so it is written back. freed_time stays 0 here, unlike in
        // Ent_Free.
        ent->engine.s.number = i;
    }
    game_exports.num_edicts = game.maxclients + 1;
}

uint32_t Game_Random() {
    // A small linear congruential generator: the same level plays the same
    // way, which keeps tests repeatable.
    level.random_state = level.random_state * 1664525u + 1013904223u;
    // The state wraps modulo 2^32. Its low bits repeat after short cycles (the lowest merely
    // alternates), so the bottom 8 are dropped, leaving 0..16777215.
    return level.random_state >> 8;
}

void Game_Developer_Print(const char* format, ...) {
    // The null test covers calls made before Game_Init has fetched the variables.
    if (!cvars.developer || cvars.developer->value == 0) return;
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // The finished text goes through "%s" so that a percent sign in it is not taken as a format
    // again.
    gi.dprintf("%s", text);
}

GAME_API_EXPORT game_export* GetGameAPI(game_import* import) {
    gi = *import;
    // Starts from an empty table, so edicts stays null until Game_Init has allocated the array.
    game_exports = game_export{};
    game_exports.apiversion = GAME_API_VERSION;
    game_exports.Init = Game_Init;
    game_exports.Shutdown = Game_Shutdown;
    game_exports.SpawnEntities = Game_SpawnEntities;
    game_exports.WriteGame = Game_WriteGame;
    game_exports.ReadGame = Game_ReadGame;
    game_exports.WriteLevel = Game_WriteLevel;
    game_exports.ReadLevel = Game_ReadLevel;
    game_exports.ClientConnect = Game_ClientConnect;
    game_exports.ClientBegin = Game_ClientBegin;
    game_exports.ClientUserinfoChanged = Game_ClientUserinfoChanged;
    game_exports.ClientDisconnect = Game_ClientDisconnect;
    game_exports.ClientCommand = Game_ClientCommand;
    game_exports.ClientThink = Game_ClientThink;
    game_exports.RunFrame = Game_RunFrame;
    game_exports.ServerCommand = Game_ServerCommand;
    // The engine's part sits inside a larger record, so stepping from one edict to the next takes
    // this size, not sizeof(edict).
    game_exports.edict_size = static_cast<int32_t>(sizeof(game_entity));
    return &game_exports;
}
