// A small game module for the server's tests: it spawns the entities of a
// map's entity text, logs the order of the calls the engine makes, and
// offers "sv" subcommands that call imports on request so that tests can
// watch the engine's answers. Built three ways: a sound module, one that
// reports another API version (TG_API_VERSION) and one without the entry
// point (TG_NO_ENTRY).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "server/game_api.h"

#ifndef TG_API_VERSION
#define TG_API_VERSION GAME_API_VERSION
#endif

namespace {

// The engine's gclient comes first, so a pointer to it is also a pointer to the whole tg_client.
struct tg_client {
    gclient g;
    int32_t frags;
};

// The engine's edict must stay the first member: exports.edicts points at entities[0].e and
// exports.edict_size holds the size of this whole struct, so stepping by that size lands on the
// next edict. Fields of the module's own go after it.
struct tg_entity {
    edict e;
    char classname[32];
};

game_import gi;
game_export exports;
tg_entity* entities;
tg_client* clients;
int maxclients;
int level_frames;
// Points into level-tag memory, so it is reset whenever that tag is freed for a new level.
char* level_text;  // a copy of the entity text, on the level tag

// Static storage, outside the tagged memory, so the record runs on across level changes and
// TG_Shutdown.
char call_log[8192];

// Appends to the text already in call_log. Once 8064 bytes are used (8064 + 128 = 8192), further
// calls are dropped whole. Formats without %s leave a and b unused, which printf allows.
void log_call(const char* format, const char* a = "", const char* b = "") {
    size_t used = strlen(call_log);
    if (used + 128 >= sizeof call_log) return;
    snprintf(call_log + used, sizeof call_log - used, format, a, b);
}

// Slot 0 is the world and slots 1 to maxclients belong to clients, so the search starts after
// them: with maxclients 8 the first candidate is slot 9. The lowest free slot is cleared and
// marked in use.
tg_entity* allocate_entity() {
    for (int i = maxclients + 1; i < MAX_EDICTS; i++) {
        tg_entity* ent = &entities[i];
        if (ent->e.inuse) continue;
        memset(ent, 0, sizeof *ent);
        ent->e.inuse = 1;
        ent->e.s.number = i;
        // num_edicts is one past the highest slot handed out, not a count of live entities. Taking
        // slot 9 when it stands at 9 raises it to 10; reusing a lower slot leaves it alone.
        if (i >= exports.num_edicts) exports.num_edicts = i + 1;
        return ent;
    }
    gi.error("no free entities");
    return nullptr;
}

// Reads the next quoted token or brace; false at the end.
bool next_token(const char** cursor, char* out, size_t size) {
    // Work on a copy: the caller's cursor moves only when a token was found.
    const char* p = *cursor;
    while (*p && (unsigned char)*p <= ' ') p++;
    if (!*p) return false;
    size_t n = 0;
    if (*p == '"') {
        p++;
        while (*p && *p != '"') {
            // A token too long for the buffer is cut to size - 1 characters, but the rest is still
            // consumed up to the closing quote, so the next call starts in the right place.
            if (n + 1 < size) out[n++] = *p;
            p++;
        }
        if (*p == '"') p++;
    } else {
        // Outside quotes a token is exactly one character: a brace comes back whole, while an
        // unquoted abc would come back as a, b and c.
        out[n++] = *p++;
    }
    out[n] = 0;
    *cursor = p;
    return true;
}

// Keys other than these three are ignored. A classname is cut to 31 characters, and an origin with
// fewer than three numbers leaves the remaining coordinates as they were, zero in a fresh entity.
// Only inline models, whose names start with '*', make an entity solid.
void spawn_pair(tg_entity* ent, const char* key, const char* value) {
    if (strcmp(key, "classname") == 0) {
        size_t n = strnlen(value, sizeof ent->classname - 1);
        memcpy(ent->classname, value, n);
        ent->classname[n] = 0;
    } else if (strcmp(key, "origin") == 0) {
        sscanf(value, "%f %f %f", &ent->e.s.origin[0], &ent->e.s.origin[1], &ent->e.s.origin[2]);
    } else if (strcmp(key, "model") == 0 && value[0] == '*') {
        ent->e.solid = SOLID_BSP;
        gi.setmodel(&ent->e, value);
    }
}

// Each block runs from { to }, with key and value tokens in pairs between. The first block fills
// entity 0 directly, because allocate_entity never hands out the world's slot; later blocks take
// free slots after the clients.
void spawn_from_text(const char* text) {
    const char* cursor = text;
    char token[256], key[256];
    bool first = true;
    while (next_token(&cursor, token, sizeof token)) {
        if (strcmp(token, "{") != 0) gi.error("entity text: expected {, found %s", token);
        tg_entity* ent = first ? &entities[0] : allocate_entity();
        if (first) {
            memset(ent, 0, sizeof *ent);
            ent->e.inuse = 1;
        }
        first = false;
        for (;;) {
            if (!next_token(&cursor, key, sizeof key)) gi.error("entity text: missing }");
            if (strcmp(key, "}") == 0) break;
            if (!next_token(&cursor, token, sizeof token)) gi.error("entity text: missing value");
            spawn_pair(ent, key, token);
        }
        // Spawn points show as a model so they get baselines.
        if (strncmp(ent->classname, "info_player", 11) == 0) ent->e.s.modelindex = gi.modelindex("models/test/pad.md2");
        // Linking waits until the whole block is read, so origin and model are both set whatever
        // order their keys came in.
        if (ent->e.solid) gi.linkentity(&ent->e);
    }
}

// Must run before any entity is touched. The arrays go on the game tag, so freeing the level tag
// between maps leaves them in place. With maxclients 8, num_edicts starts at 9: the world and
// eight client slots.
void TG_Init() {
    log_call("Init;");
    maxclients = static_cast<int>(gi.cvar("maxclients", "1", GCVAR_SERVERINFO | GCVAR_LATCH)->value);
    gi.cvar("deathmatch", "0", GCVAR_LATCH);
    entities = static_cast<tg_entity*>(gi.TagMalloc(static_cast<int>(sizeof(tg_entity) * MAX_EDICTS), GAME_TAG_GAME));
    clients = static_cast<tg_client*>(gi.TagMalloc(static_cast<int>(sizeof(tg_client) * (maxclients + 1)), GAME_TAG_GAME));
    exports.edicts = &entities[0].e;
    exports.edict_size = sizeof(tg_entity);
    exports.num_edicts = maxclients + 1;
}

// Afterwards entities and clients point to freed memory, so TG_Init has to run again before
// anything uses them.
void TG_Shutdown() {
    log_call("Shutdown;");
    gi.FreeTags(GAME_TAG_LEVEL);
    gi.FreeTags(GAME_TAG_GAME);
}

void TG_SpawnEntities(const char* mapname, const char* text, const char* spawnpoint) {
    log_call("SpawnEntities(%s,%s);", mapname, spawnpoint);
    gi.FreeTags(GAME_TAG_LEVEL);
    level_text = nullptr;
    // Clears just the slots after the clients; client slots keep their contents from one map to
    // the next, and spawn_from_text clears the world's slot itself.
    memset(&entities[maxclients + 1], 0, sizeof(tg_entity) * static_cast<size_t>(MAX_EDICTS - maxclients - 1));
    exports.num_edicts = maxclients + 1;
    level_frames = 0;

    size_t length = strlen(text);
    level_text = static_cast<char*>(gi.TagMalloc(static_cast<int>(length + 1), GAME_TAG_LEVEL));
    // The extra byte carries the terminator, on which next_token relies to find the end.
    memcpy(level_text, text, length + 1);

    gi.configstring(CS_MAXCLIENTS, "8");
    gi.configstring(CS_STATUSBAR,
                    "yb -24 xv 0 hnum xv 50 pic 0 if 13 xv 0 yv 0 string \"SCORES\" endif "
                    "xv 100 anum xv 150 pic 2");
    gi.soundindex("misc/test.wav");
    gi.imageindex("pics/test");
    spawn_from_text(level_text);
}

void TG_RunFrame() {
    level_frames++;
    // Two frames per level are enough to show where frames fall among the other calls, and a long
    // run does not fill the log.
    if (level_frames <= 2) log_call("RunFrame;");
}

int TG_ClientConnect(edict*, char*) { return 1; }
void TG_ClientEdict(edict*) {}
void TG_ClientUserinfoChanged(edict*, char*) {}
void TG_ClientThink(edict*, usercmd*) {}
void TG_WriteGame(const char*, int) {}
void TG_Path(const char*) {}

// Returns a format with one %d for the caller to number. The kinds must match those in
// register_index, where an unknown kind also counts as an image.
const char* block_name(const char* kind) {
    if (strcmp(kind, "model") == 0) return "models/fill/m%d.md2";
    if (strcmp(kind, "sound") == 0) return "fill/s%d.wav";
    return "fill/i%d";
}

int register_index(const char* kind, const char* name) {
    if (strcmp(kind, "model") == 0) return gi.modelindex(name);
    if (strcmp(kind, "sound") == 0) return gi.soundindex(name);
    return gi.imageindex(name);
}

// Word 1 picks the subcommand and its arguments start at word 2.
void TG_ServerCommand() {
    const char* cmd = gi.argv(1);
    if (strcmp(cmd, "calls") == 0) {
        gi.dprintf("calls: %s\n", call_log);
    } else if (strcmp(cmd, "ents") == 0) {
        int count = 0;
        for (int i = 0; i < exports.num_edicts; i++) {
            const tg_entity& ent = entities[i];
            if (!ent.e.inuse) continue;
            count++;
            gi.dprintf("ent %d %s model %d solid %d\n", i, ent.classname, ent.e.s.modelindex, ent.e.s.solid);
        }
        gi.dprintf("%d entities in use\n", count);
    } else if (strcmp(cmd, "index") == 0) {
        gi.dprintf("index %s %s = %d\n", gi.argv(2), gi.argv(3), register_index(gi.argv(2), gi.argv(3)));
    } else if (strcmp(cmd, "fill") == 0) {
        int count = atoi(gi.argv(3));
        for (int i = 0; i < count; i++) {
            char name[64];
            // Numbered names keep the registrations distinct: a count of 3 for model gives
            // models/fill/m0.md2 to m2.md2. A count that is not a number reads as 0 and registers
            // nothing.
            snprintf(name, sizeof name, block_name(gi.argv(2)), i);
            register_index(gi.argv(2), name);
        }
        gi.dprintf("filled %d\n", count);
    } else if (strcmp(cmd, "cs") == 0) {
        gi.configstring(atoi(gi.argv(2)), gi.argv(3));
    } else if (strcmp(cmd, "error") == 0) {
        // The text is passed through "%s" so that a percent sign in it is not taken for a format.
        gi.error("%s", gi.argv(2));
    } else if (strcmp(cmd, "cvar") == 0) {
        game_cvar* var = gi.cvar(gi.argv(2), gi.argv(3), atoi(gi.argv(4)));
        // Prints the fields of the returned variable, not the arguments, so the output shows what
        // the engine settled on.
        gi.dprintf("cvar %s = %s flags %d\n", var->name, var->string, var->flags);
    } else if (strcmp(cmd, "contents") == 0) {
        float p[3] = {static_cast<float>(atof(gi.argv(2))), static_cast<float>(atof(gi.argv(3))),
                      static_cast<float>(atof(gi.argv(4)))};
        gi.dprintf("contents %d\n", gi.pointcontents(p));
    } else {
        gi.cprintf(nullptr, PRINT_HIGH, "unknown sv command %s\n", cmd);
    }
}

}  // namespace

#ifdef TG_NO_ENTRY
// The module still builds with its whole table, but under this name a lookup of GetGameAPI finds
// nothing.
#define TG_ENTRY GetOtherAPI
#else
#define TG_ENTRY GetGameAPI
#endif

GAME_API_EXPORT game_export* TG_ENTRY(game_import* import) {
    // The import table is copied, so later calls do not depend on the caller's struct. The edict
    // fields of exports stay zero until TG_Init fills them.
    gi = *import;
    exports.apiversion = TG_API_VERSION;
    exports.Init = TG_Init;
    exports.Shutdown = TG_Shutdown;
    exports.SpawnEntities = TG_SpawnEntities;
    exports.WriteGame = TG_WriteGame;
    exports.ReadGame = TG_Path;
    exports.WriteLevel = TG_Path;
    exports.ReadLevel = TG_Path;
    exports.ClientConnect = TG_ClientConnect;
    exports.ClientBegin = TG_ClientEdict;
    exports.ClientUserinfoChanged = TG_ClientUserinfoChanged;
    exports.ClientDisconnect = TG_ClientEdict;
    exports.ClientCommand = TG_ClientEdict;
    exports.ClientThink = TG_ClientThink;
    exports.RunFrame = TG_RunFrame;
    exports.ServerCommand = TG_ServerCommand;
    return &exports;
}
