// The game-module interface: the two tables through which the engine and a
// game module call each other, and the engine's part of the module's entity,
// client and variable records. It is built on core/records.h, which holds the
// records and constants both sides share (states, user commands, traces, the
// movement context, protocol constants); a game module is built against these
// two headers alone. The records that hold references use the platform's
// pointer size; their layouts are checked below.
//
// ---- Notes for module authors ----
//
// Loading. The engine loads "game<cpu>.so" (on x86-64 "gamex86_64.so") from
// the game directories, the mod's first and then the base game's, and calls
// the exported C function GetGameAPI with its import table. GetGameAPI
// returns the module's export table, whose first field must be
// GAME_API_VERSION; any other value is refused. The engine calls Init once,
// then SpawnEntities for every level, and Shutdown before it unloads the
// module (at server shutdown, after a drop error, and before a new game
// loads the module again).
//
// Lifetimes.
// - The import table stays valid and unchanged while the module is loaded;
//   copy it in GetGameAPI.
// - The export table and the entity array belong to the module and must
//   stay valid until Shutdown returns. The engine reads `edicts`,
//   `edict_size` and `num_edicts` again at every use, but client slot n
//   keeps pointing at entity n + 1 from Init on: allocate the entity array
//   (MAX_EDICTS records, or at least maxclients + 1) once, in Init, and
//   never move it. `num_edicts` may grow up to
//   MAX_EDICTS; a larger value is refused with a drop error.
// - Texts passed to the module (map name, entity text, spawn point, paths,
//   user info) live only for the duration of the call. The user info buffer
//   of ClientConnect and ClientUserinfoChanged is MAX_INFO_TEXT bytes and
//   may be edited in place.
// - argv and args return texts valid until the next command is tokenized.
// - A game_cvar stays valid for the life of the program; read it directly,
//   clear `modified` if you watch it, but set it only through cvar_set or
//   cvar_forceset.
// - trace.surface points into the loaded map and dies at the next map load;
//   trace.ent is an entity of the module (the world entity, number 0, when
//   only the world was hit or nothing was).
// - TagMalloc returns zeroed memory. Tag GAME_TAG_GAME lives until FreeTags
//   of that tag (use it for data kept across levels), GAME_TAG_LEVEL until
//   FreeTags of that tag (one level). The engine frees nothing of the
//   module's by itself while it runs; leaks show in `z_stats`.
//
// Errors and unwinding.
// - The `error` import never returns. It raises a drop error: the engine
//   unwinds out of the module, shuts the server down (calling Shutdown) and
//   goes on at the console. Other imports raise the same kind of error on
//   bad arguments: configstring (bad index), modelindex, soundindex and
//   imageindex (a full block), setmodel (null entity or name, an unknown
//   inline model), SetAreaPortalState (a bad portal number), AreasConnected
//   (an area number outside the map), and the trace and movement imports on
//   a broken map. TagFree with a null pointer,
//   multicast with an unknown kind, sound or positioned_sound with a
//   volume, attenuation or time offset out of range, and a brush-model
//   entity (SOLID_BSP) whose modelindex is no inline model met by a trace,
//   end the program.
// - The engine's own entity count limit: a num_edicts above MAX_EDICTS is
//   a drop error wherever the engine walks the entities.
// - The engine raises errors as C++ exceptions of its own type. Build the
//   module as C++ with exceptions and unwind tables (the compiler's
//   default), never catch the engine's error (no catch (...) around code
//   that calls an import, or rethrow at once), and never let an exception of
//   the module's own leave an entry of the export table.
// - A call abandoned by an error leaves the module's state as it was at that
//   point; Shutdown must cope with that. Hold resources (open files) in RAII
//   guards so nothing leaks when a call is abandoned.
//
// Behaviour worth knowing.
// - configstring, modelindex, soundindex and imageindex outside spawning
//   broadcast through the engine's multicast buffer and clear it: never
//   call them between the Write* imports and multicast or unicast.
// - Entity events (entity_state.event) are cleared by the engine after each
//   frame is sent.
// - RunFrame does not run while a single-player game is paused.
// - Only entities with a model, effects, a sound or an event, and without
//   SVF_NOCLIENT, are sent to clients.
// - Movement (the Pmove import) uses the server's movement settings; pass
//   MASK_PLAYERSOLID in the trace callback so that client prediction, which
//   uses the same mask, agrees with the server.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/records.h"

// ---- entity flags and kinds ----
constexpr int MAX_ENT_CLUSTERS = 16;  // clusters kept per linked entity

constexpr int32_t SVF_NOCLIENT = 0x01;     // never sent to clients
constexpr int32_t SVF_DEADMONSTER = 0x02;  // traced only with CONTENTS_DEADMONSTER
constexpr int32_t SVF_MONSTER = 0x04;

enum solid_kind : int32_t { SOLID_NOT = 0, SOLID_TRIGGER = 1, SOLID_BBOX = 2, SOLID_BSP = 3 };

// BoxEdicts: which lists to search.
constexpr int AREA_SOLID = 1;
constexpr int AREA_TRIGGERS = 2;

// ---- multicast ----
enum multicast_kind : int32_t {
    MULTICAST_ALL = 0,
    MULTICAST_PHS = 1,
    MULTICAST_PVS = 2,
    MULTICAST_ALL_R = 3,  // the _R kinds go in the reliable stream
    MULTICAST_PHS_R = 4,
    MULTICAST_PVS_R = 5,
};

// ---- the engine's part of the module's records ----

// The module's client record begins with this.
struct gclient {
    player_state ps;  // sent to the client in every snapshot
    int32_t ping;     // written by the engine every frame
};

// Membership in one of the engine's area lists; both null while unlinked.
struct edict_link {
    edict_link* prev;
    edict_link* next;
};

// The module's entity record begins with this; the module's own fields
// follow (embed it as the first member and report the whole record's size
// in edict_size). Fields marked "engine" are written only by the engine.
struct edict {
    entity_state s;
    gclient* client;  // players only; null otherwise
    int32_t inuse;
    int32_t linkcount;  // engine: incremented at every link, 0 = never linked
    edict_link area;    // engine
    int32_t num_clusters;                    // engine: -1 = too many, use headnode
    int32_t clusternums[MAX_ENT_CLUSTERS];  // engine
    int32_t headnode;                        // engine
    int32_t areanum, areanum2;               // engine: up to two areas touched, 0 = none
    int32_t svflags;                         // SVF_*
    float mins[3], maxs[3];                  // bounds relative to the origin
    float absmin[3], absmax[3], size[3];     // engine: computed at link
    int32_t solid;                           // solid_kind
    int32_t clipmask;                        // for the module's own use
    edict* owner;  // a missile's shooter: traces passing this entity skip it
};

static_assert(sizeof(gclient) == 188);
static_assert(offsetof(edict, client) == 88 && offsetof(edict, area) == 104);
static_assert(offsetof(edict, mins) == 204 && offsetof(edict, solid) == 264);
static_assert(sizeof(edict) == 280);  // on 64-bit platforms

// The module's view of a console variable: the first fields of the
// engine's own record. Change values only through cvar_set/cvar_forceset.
struct game_cvar {
    char* name;
    char* string;
    char* latched_string;  // value waiting for the next game or restart, or null
    int32_t flags;
    int32_t modified;  // set on every change; the module may clear it
    float value;
    game_cvar* next;
};

// Variable flags a module may pass to the cvar import (higher bits are
// cleared).
constexpr int32_t GCVAR_ARCHIVE = 0x01;
constexpr int32_t GCVAR_USERINFO = 0x02;
constexpr int32_t GCVAR_SERVERINFO = 0x04;
constexpr int32_t GCVAR_NOSET = 0x08;
constexpr int32_t GCVAR_LATCH = 0x10;  // takes effect at the next game

// Memory tags for TagMalloc and FreeTags.
constexpr int GAME_TAG_GAME = 765;   // kept across levels
constexpr int GAME_TAG_LEVEL = 766;  // one level

// ---- the two tables ----

constexpr int32_t GAME_API_VERSION = 3;

// Services the engine hands to the module, in this order (44 entries).
using game_trace_fn = trace (*)(const float start[3], const float mins[3], const float maxs[3],
                                const float end[3], edict* passent, int32_t contentmask);

struct game_import {
    // 0: to every client in the game whose message level allows it (and the
    // console of a dedicated server).
    void (*bprintf)(int32_t printlevel, const char* format, ...) __attribute__((format(printf, 2, 3)));
    // 1: to the server console (at most 1023 characters).
    void (*dprintf)(const char* format, ...) __attribute__((format(printf, 1, 2)));
    // 2: to one client; a null entity prints on the console.
    void (*cprintf)(edict* ent, int32_t printlevel, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // 3: a centred message, reliably, to one client.
    void (*centerprintf)(edict* ent, const char* format, ...) __attribute__((format(printf, 2, 3)));
    // 4: a sound at the entity; volume 0..1, attenuation 0..4, timeofs 0..0.255 seconds.
    void (*sound)(edict* ent, int32_t channel, int32_t soundindex, float volume, float attenuation, float timeofs);
    // 5: the same at an explicit origin (null: the entity's).
    void (*positioned_sound)(const float origin[3], edict* ent, int32_t channel, int32_t soundindex, float volume,
                             float attenuation, float timeofs);
    // 6: index 0..MAX_CONFIGSTRINGS-1; null text means "".
    void (*configstring)(int32_t index, const char* text);
    // 7: raises the drop error "Game Error: <text>"; never returns.
    void (*error)(const char* format, ...) __attribute__((format(printf, 1, 2)));
    // 8-10: the index of a name in its configstring block (1..255), allocated
    // when new; null or "" gives 0.
    int32_t (*modelindex)(const char* name);
    int32_t (*soundindex)(const char* name);
    int32_t (*imageindex)(const char* name);
    // 11: sets s.modelindex; an inline model ("*n") also sets the bounds and links.
    void (*setmodel)(edict* ent, const char* name);
    // 12: a box trace against the world and the linked entities; null
    // mins/maxs mean a point; passent (nullable) and what it owns are skipped.
    game_trace_fn trace;
    // 13: world and solid-entity contents at a point.
    int32_t (*pointcontents)(const float point[3]);
    // 14, 15: whether p2 may be seen (heard) from p1.
    int32_t (*inPVS)(const float p1[3], const float p2[3]);
    int32_t (*inPHS)(const float p1[3], const float p2[3]);
    // 16, 17: area portals (doors) and whether two areas connect.
    void (*SetAreaPortalState)(int32_t portalnum, int32_t open);
    int32_t (*AreasConnected)(int32_t area1, int32_t area2);
    // 18, 19: call linkentity after changing an entity's origin, bounds or
    // solid; unlinkentity before freeing it.
    void (*linkentity)(edict* ent);
    void (*unlinkentity)(edict* ent);
    // 20: linked entities whose box touches mins..maxs; returns the count.
    int32_t (*BoxEdicts)(const float mins[3], const float maxs[3], edict** list, int32_t maxcount, int32_t areatype);
    // 21: player movement with the server's settings.
    void (*Pmove)(pmove_context* pm);
    // 22: sends the multicast buffer to the clients the kind selects, then clears it.
    void (*multicast)(const float origin[3], int32_t kind);
    // 23: sends it to one client (reliable nonzero: in its reliable stream).
    void (*unicast)(edict* ent, int32_t reliable);
    // 24-32: append to the multicast buffer.
    void (*WriteChar)(int32_t value);
    void (*WriteByte)(int32_t value);
    void (*WriteShort)(int32_t value);
    void (*WriteLong)(int32_t value);
    void (*WriteFloat)(float value);
    void (*WriteString)(const char* text);
    void (*WritePosition)(const float pos[3]);
    void (*WriteDir)(const float dir[3]);
    void (*WriteAngle)(float degrees);
    // 33-35: zeroed, tagged memory (GAME_TAG_GAME, GAME_TAG_LEVEL or a tag of
    // the module's own).
    void* (*TagMalloc)(int32_t size, int32_t tag);
    void (*TagFree)(void* block);
    void (*FreeTags)(int32_t tag);
    // 36-38: variables; flags above GCVAR_LATCH are cleared.
    game_cvar* (*cvar)(const char* name, const char* value, int32_t flags);
    game_cvar* (*cvar_set)(const char* name, const char* value);
    game_cvar* (*cvar_forceset)(const char* name, const char* value);
    // 39-41: the arguments of the command being handled (ClientCommand,
    // ServerCommand).
    int32_t (*argc)();
    const char* (*argv)(int32_t n);
    const char* (*args)();
    // 42: appends text to the server's command buffer (runs as local text).
    void (*AddCommandString)(const char* text);
    // 43: the client's debug graph; nothing on a dedicated server.
    void (*DebugGraph)(float value, int32_t color);
};
static_assert(sizeof(game_import) == 44 * sizeof(void*));

// Entry points and data the module hands back, read by position.
struct game_export {
    int32_t apiversion;  // GAME_API_VERSION
    void (*Init)();
    void (*Shutdown)();
    // The map name, its entity text and the spawn point ("" for the default).
    void (*SpawnEntities)(const char* mapname, const char* entities, const char* spawnpoint);
    // Saved games: full paths below the game directory.
    void (*WriteGame)(const char* path, int32_t autosave);
    void (*ReadGame)(const char* path);
    void (*WriteLevel)(const char* path);
    void (*ReadLevel)(const char* path);
    // Nonzero accepts the client; to refuse, return 0 and set "rejmsg" in
    // the user info to tell why.
    int32_t (*ClientConnect)(edict* ent, char* userinfo);
    void (*ClientBegin)(edict* ent);
    void (*ClientUserinfoChanged)(edict* ent, char* userinfo);
    void (*ClientDisconnect)(edict* ent);
    // A command line from the client that the server does not handle.
    void (*ClientCommand)(edict* ent);
    void (*ClientThink)(edict* ent, usercmd* cmd);
    // One frame of 100 ms.
    void (*RunFrame)();
    // The operator's "sv" command.
    void (*ServerCommand)();
    // The entity array: entity n is at (char*)edicts + n * edict_size; 0 is
    // the world, 1..maxclients the client slots.
    edict* edicts;
    int32_t edict_size;
    int32_t num_edicts;  // highest entity number in use + 1
};

// The module's only exported symbol, defined by the module as
//     GAME_API_EXPORT game_export* GetGameAPI(game_import* import) { ... }
// Build the module with -fvisibility=hidden so nothing else is exported, and
// link it with -Wl,--no-undefined: it may use no symbol of the engine.
#define GAME_API_EXPORT extern "C" __attribute__((visibility("default")))
using game_api_entry = game_export* (*)(game_import* import);
constexpr const char* GAME_API_ENTRY = "GetGameAPI";
