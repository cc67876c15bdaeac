// The game module: finding, loading, checking and unloading it, and the
// services of its import table.
//
// Sections, in order:
//   Entities of the module
//   The import table
//   Loading and unloading the library
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstddef>
#include <cstring>

#include "filesystem/filesystem.h"
#include "server/server.h"

// Loads the game module as a shared library, checks the table it returns and gives it engine
// functions to call back. SV_InitGameProgs drives this: Sys_GetGameAPI finds the library and calls
// its entry point, a wrong version or an empty entry is refused, and only then is ge set and Init
// called. The entity helpers read the module's array through ge and answer 0, -1 or null while it
// is null. The PF_ functions adapt the module's calls to the server's own; the message writers
// among them share sv.multicast, which PF_unicast sends and empties. Pointers into the module die
// with the library, so ge is cleared before unloading.
game_export* ge;

// The module sees the first seven fields of the engine's variable record.
static_assert(offsetof(game_cvar, name) == offsetof(cvar_record, name));
static_assert(offsetof(game_cvar, string) == offsetof(cvar_record, string));
static_assert(offsetof(game_cvar, latched_string) == offsetof(cvar_record, latched_string));
static_assert(offsetof(game_cvar, flags) == offsetof(cvar_record, flags));
static_assert(offsetof(game_cvar, modified) == offsetof(cvar_record, modified));
static_assert(offsetof(game_cvar, value) == offsetof(cvar_record, value));
static_assert(offsetof(game_cvar, next) == offsetof(cvar_record, next));
static_assert(sizeof(game_cvar) <= sizeof(cvar_record));

// The cast makes no copy: the module reads the engine's own record, and the offsets asserted above
// are what make that work. A field moved in either struct must be moved in both.
static game_cvar* as_game_cvar(cvar_record* var) { return reinterpret_cast<game_cvar*>(var); }

// ---------------------------------------------------------------------------
// Entities of the module

int SV_NumEdicts() {
    // With no module there are no entities, so a loop up to this count does nothing.
    if (!ge) return 0;
    // The count lives in the module's memory and can change between calls, so it is checked on
    // every read. MAX_EDICTS itself passes, as the numbers then end at MAX_EDICTS - 1.
    if (ge->num_edicts < 0 || ge->num_edicts > MAX_EDICTS)
        Com_Error(ERROR_DROP, "game entity count %i exceeds %i", ge->num_edicts, MAX_EDICTS);
    return ge->num_edicts;
}

// Turns a pointer into an entity number, or -1 if it does not point at the start of an entity.
// With an edict_size of 900, an offset of 2700 gives 3, while 2750 leaves a remainder of 50 and
// gives -1. The bound is MAX_EDICTS, not num_edicts, so an entity beyond the current count still
// has a number.
int SV_EdictNumber(const edict* ent) {
    if (!ge || !ent || !ge->edicts || ge->edict_size <= 0) return -1;
    // Counted in bytes because the module's entities may be larger than edict; plain pointer
    // subtraction would divide by the wrong size.
    ptrdiff_t offset = reinterpret_cast<const uint8_t*>(ent) - reinterpret_cast<const uint8_t*>(ge->edicts);
    if (offset < 0 || offset % ge->edict_size) return -1;
    ptrdiff_t number = offset / ge->edict_size;
    return number < MAX_EDICTS ? static_cast<int>(number) : -1;
}

// Entity 0 is no client, and entities 1 to maxclients belong to slots 0 to maxclients - 1: with 8
// clients, entity 8 gives slot 7 and entity 9 gives null. The slot's state is not looked at, so a
// free slot is returned too.
client_slot* SV_ClientOfEdict(const edict* ent) {
    int n = SV_EdictNumber(ent);
    if (n < 1 || !svs.clients || n > sv_maxclients->integer) return nullptr;
    return &svs.clients[n - 1];
}

// ---------------------------------------------------------------------------
// The import table

static void PF_bprintf(int level, const char* format, ...) {
    char text[2048];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // The finished text goes through "%s", so a percent sign in it is not expanded a second time.
    // Text beyond 2047 characters is cut.
    SV_BroadcastPrintf(level, "%s", text);
}

static void PF_dprintf(const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    Com_Print("%s", text);
}

// A null entity sends the text to the server's console, where level has no effect. An entity that
// is not a client gets a warning instead of the text.
static void PF_cprintf(edict* ent, int level, const char* format, ...) {
    client_slot* cl = nullptr;
    if (ent) {
        cl = SV_ClientOfEdict(ent);
        if (!cl) {
            Com_Print("WARNING: cprintf to a non-client (%d)\n", SV_EdictNumber(ent));
            return;
        }
    }
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (cl)
        SV_ClientPrintf(cl, level, "%s", text);
    else
        Com_Print("%s", text);
}

static void PF_centerprintf(edict* ent, const char* format, ...) {
    if (!ent) {
        Com_Print("WARNING: PF_centerprintf to NULL ent, ignored\n");
        return;
    }
    client_slot* cl = SV_ClientOfEdict(ent);
    if (!cl) return;
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // Straight into the client's reliable stream: a message the module is
    // assembling in the multicast buffer stays intact.
    uint8_t bytes[2 + sizeof text];
    // The type byte and at most 1023 characters with their terminator make 1025 bytes, which fits
    // the 1026 of the buffer.
    sizebuf msg;
    SZ_Init(&msg, bytes, sizeof bytes);
    MSG_WriteByte(&msg, svc_centerprint);
    MSG_WriteString(&msg, text);
    SV_WriteReliable(cl, msg.data, msg.cursize);
}

static void PF_sound(edict* ent, int channel, int soundindex, float volume, float attenuation, float timeofs) {
    if (!ent) {
        SV_DPrint("PF_StartSound: NULL entity, ignored\n");
        return;
    }
    SV_StartSound(nullptr, ent, channel, soundindex, volume, attenuation, timeofs);
}

static void PF_positioned_sound(const float origin[3], edict* ent, int channel, int soundindex, float volume,
                                float attenuation, float timeofs) {
    if (!ent) {
        SV_DPrint("PF_StartSound: NULL entity, ignored\n");
        return;
    }
    SV_StartSound(origin, ent, channel, soundindex, volume, attenuation, timeofs);
}

static void PF_error(const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    Com_Error(ERROR_DROP, "Game Error: %s", text);
}

static void PF_setmodel(edict* ent, const char* name) {
    if (!name) Com_Error(ERROR_DROP, "PF_setmodel: NULL model name");
    if (!ent) Com_Error(ERROR_DROP, "PF_setmodel: NULL entity");
    // SV_ModelIndex registers a name it does not know yet, which takes a model slot and, once the
    // level has loaded, is announced to the clients. An empty name gives index 0.
    ent->s.modelindex = SV_ModelIndex(name);
    // An inline model gives the entity its bounds.
    if (name[0] == '*') {
        cm_model* mod = CM_InlineModel(name);
        memcpy(ent->mins, mod->mins, sizeof ent->mins);
        memcpy(ent->maxs, mod->maxs, sizeof ent->maxs);
        // Linked after the copy, so that the link is made with the new bounds.
        SV_LinkEdict(ent);
    }
}

// Whether p2 lies in the potentially visible (or hearable) set of p1 and in
// an area connected to p1's.
static int in_set(const float p1[3], const float p2[3], bool hearable) {
    int leafnum = CM_PointLeafnum(p1);
    int cluster = CM_LeafCluster(leafnum);
    int area1 = CM_LeafArea(leafnum);
    // The mask belongs to p1's cluster and is tested below with p2's. It has to be fetched here,
    // before the same locals are reused for p2.
    const uint8_t* mask = hearable ? CM_ClusterPHS(cluster) : CM_ClusterPVS(cluster);

    leafnum = CM_PointLeafnum(p2);
    cluster = CM_LeafCluster(leafnum);
    int area2 = CM_LeafArea(leafnum);
    // A point in solid or outside the map belongs to no cluster: not seen.
    if (cluster < 0) return 0;
    // One bit per cluster, eight to a byte: cluster 19 is bit 3 of byte 2, value 8. A null mask
    // rules nothing out.
    if (mask && !(mask[cluster >> 3] & (1 << (cluster & 7)))) return 0;
    // Area portals open and close during play, so the answer for the same two points can change.
    if (!CM_AreasConnected(area1, area2)) return 0;
    return 1;
}
static int PF_inPVS(const float p1[3], const float p2[3]) { return in_set(p1, p2, false); }
static int PF_inPHS(const float p1[3], const float p2[3]) { return in_set(p1, p2, true); }

// Adds the server's movement parameters, which SV_SpawnServer sets for each level; the module
// supplies only the context.
static void PF_Pmove(pmove_context* pm) { Pmove(pm, &sv_pmove_params); }

static void PF_unicast(edict* ent, int reliable) {
    client_slot* cl = ent ? SV_ClientOfEdict(ent) : nullptr;
    if (cl) {
        if (reliable)
            SV_WriteReliable(cl, sv.multicast.data, sv.multicast.cursize);
        else
            SZ_Write(&cl->datagram, sv.multicast.data, sv.multicast.cursize);
    }
    // Cleared also when nobody got it: stale bytes would otherwise lead the
    // next message and corrupt it.
    SZ_Clear(&sv.multicast);
}

// Same writer as PF_WriteByte, since a signed and an unsigned byte share their bits: -1 and 255
// are both 0xFF.
static void PF_WriteChar(int c) { MSG_WriteByte(&sv.multicast, c); }
static void PF_WriteByte(int c) { MSG_WriteByte(&sv.multicast, c); }
static void PF_WriteShort(int c) { MSG_WriteShort(&sv.multicast, c); }
static void PF_WriteLong(int c) { MSG_WriteLong(&sv.multicast, c); }
static void PF_WriteFloat(float f) { MSG_WriteFloat(&sv.multicast, f); }
static void PF_WriteString(const char* s) { MSG_WriteString(&sv.multicast, s); }
static void PF_WritePos(const float pos[3]) { MSG_WritePos(&sv.multicast, pos); }
static void PF_WriteDir(const float dir[3]) { MSG_WriteDir(&sv.multicast, dir); }
static void PF_WriteAngle(float f) { MSG_WriteAngle(&sv.multicast, f); }

// The five lowest flag bits are the ones a module may set.
constexpr int32_t GAME_CVAR_FLAGS = 0x1F;

static game_cvar* PF_cvar(const char* name, const char* value, int flags) {
    // Any higher bit is cleared and the call goes on: 0x21 becomes 0x01. The unsigned cast lets a
    // negative value be tested bit by bit as well.
    if (static_cast<uint32_t>(flags) & ~static_cast<uint32_t>(GAME_CVAR_FLAGS)) {
        SV_DPrint("Game DLL attemped to set extended flags on variable '%s', cleared.\n", name ? name : "");
        flags &= GAME_CVAR_FLAGS;
    }
    // CV_KIND_WEAK is added after the masking, which therefore cannot strip it.
    return as_game_cvar(Cvar_Get(name, value, static_cast<unsigned>(flags) | CV_KIND_WEAK));
}
static game_cvar* PF_cvar_set(const char* name, const char* value) { return as_game_cvar(Cvar_Set(name, value)); }
static game_cvar* PF_cvar_forceset(const char* name, const char* value) {
    return as_game_cvar(Cvar_ForceSet(name, value));
}

static int PF_argc() { return Cmd_ArgCount(); }
static const char* PF_argv(int n) { return Cmd_Arg(n); }
static const char* PF_args() { return Cmd_Args(); }
static void PF_AddCommandString(const char* text) { Cbuf_AddText(text); }

static void PF_DebugGraph(float value, int color) {
    // The hook is optional; without it the value is dropped.
    if (sv_client.debug_graph) sv_client.debug_graph(value, color);
}

static int PF_pointcontents(const float point[3]) { return SV_PointContents(point); }
static void PF_FreeTags(int tag) { Z_FreeTagsGame(tag); }
static void* PF_TagMalloc(int size, int tag) { return Z_TagMallocGame(size, tag); }

// The table keeps its address for the life of the program.
static game_import game_imports = {
    PF_bprintf,
    PF_dprintf,
    PF_cprintf,
    PF_centerprintf,
    PF_sound,
    PF_positioned_sound,
    SV_SetConfigstring,
    PF_error,
    SV_ModelIndex,
    SV_SoundIndex,
    SV_ImageIndex,
    PF_setmodel,
    SV_Trace,
    PF_pointcontents,
    PF_inPVS,
    PF_inPHS,
    CM_SetAreaPortalState,
    CM_AreasConnected,
    SV_LinkEdict,
    SV_UnlinkEdict,
    SV_AreaEdicts,
    PF_Pmove,
    SV_Multicast,
    PF_unicast,
    PF_WriteChar,
    PF_WriteByte,
    PF_WriteShort,
    PF_WriteLong,
    PF_WriteFloat,
    PF_WriteString,
    PF_WritePos,
    PF_WriteDir,
    PF_WriteAngle,
    PF_TagMalloc,
    Z_FreeGame,
    PF_FreeTags,
    PF_cvar,
    PF_cvar_set,
    PF_cvar_forceset,
    PF_argc,
    PF_argv,
    PF_args,
    PF_AddCommandString,
    PF_DebugGraph,
};

const game_import* SV_GameImports() { return &game_imports; }

// ---------------------------------------------------------------------------
// Loading and unloading the library

static void* game_library;

#if defined(__x86_64__)
#define GAME_CPU "x86_64"
#elif defined(__i386__)
#define GAME_CPU "i386"
#elif defined(__aarch64__)
#define GAME_CPU "aarch64"
#elif defined(__arm__)
#define GAME_CPU "arm"
#else
#define GAME_CPU "unknown"
#endif

// The adjacent literals join at compile time, giving "gamex86_64.so" on 64-bit x86.
const char* Sys_GameLibraryName() { return "game" GAME_CPU ".so"; }

void Sys_UnloadingGame() {
    if (!game_library) return;
    void* library = game_library;
    game_library = nullptr;
    if (!Sys_FreeLibrary(library))
        Com_Error(ERROR_FATAL, "FreeLibrary failed for game library with error %s", Sys_LibraryError());
}

// Every file name the last Sys_GetGameAPI tried and why it was not used,
// "name: reason" joined by "; " (cut, never overrun, when very long).
static char load_report[2048];

static void note_refusal(const char* path, const char* why) {
    // The loader's reason names the file itself: the reason alone follows
    // the name.
    size_t length = strlen(path);
    if (strncmp(why, path, length) == 0 && why[length] == ':' && why[length + 1] == ' ') why += length + 2;
    const char* separator = load_report[0] ? "; " : "";
    size_t used = strlen(load_report);
    snprintf(load_report + used, sizeof load_report - used, "%s%s: %s", separator, path, why);
}

const char* Sys_GameLoadReport() { return load_report; }

// Loads the library at an absolute path when it is a regular file. A file
// that is there but will not load is reported: it is never silently skipped
// for a module further down the search path without a word.
static bool try_load(const char* path) {
    struct stat info;
    if (stat(path, &info) != 0) {
        note_refusal(path, strerror(errno));
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        note_refusal(path, "not a regular file");
        return false;
    }
    game_library = Sys_LoadLibrary(path);
    if (!game_library) {
        const char* why = Sys_LibraryError();
        Com_Print("Sys_GetGameAPI: %s\n", why);
        note_refusal(path, why);
        return false;
    }
    SV_DPrint("LoadLibrary (%s)\n", path);
    return true;
}

// An absolute path for dir/name; dlopen is never left to search by itself.
static bool absolute_path(char* out, size_t size, const char* dir, const char* name) {
    // A length of size or more counts as failure, so a shortened path is never tried.
    if (dir[0] == '/') return Com_FormatBuf(out, size, "%s/%s", dir, name) < static_cast<int>(size);
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) return false;
    // With /srv as working directory, "release" becomes /srv/release/name, "./mod" becomes
    // /srv/mod/name, and "." or "./" becomes /srv/name.
    const char* relative = (dir[0] == '.' && dir[1] == '/') ? dir + 2 : (strcmp(dir, ".") == 0 ? "" : dir);
    if (!relative[0]) return Com_FormatBuf(out, size, "%s/%s", cwd, name) < static_cast<int>(size);
    return Com_FormatBuf(out, size, "%s/%s/%s", cwd, relative, name) < static_cast<int>(size);
}

game_export* Sys_GetGameAPI(game_import* import) {
    if (game_library) {
        Sys_UnloadingGame();
        Com_Error(ERROR_FATAL, "Sys_GetGameAPI without Sys_UnloadingGame");
    }

    load_report[0] = 0;
    const char* name = Sys_GameLibraryName();
    char path[PATH_MAX];
    auto try_in = [&](const char* dir) {
        if (absolute_path(path, sizeof path, dir, name)) return try_load(path);
        note_refusal(Com_FormatTemp("%s/%s", dir, name), "path too long");
        return false;
    };
    bool loaded = try_in("release");
    // The game directories of the search path, the mod's first. Archives
    // are never searched: a module is only ever a loose file.
    for (const char* dir = FS_NextPath(nullptr); !loaded && dir; dir = FS_NextPath(dir)) loaded = try_in(dir);
    if (!loaded) return nullptr;

    auto entry = reinterpret_cast<game_api_entry>(Sys_LibrarySymbol(game_library, GAME_API_ENTRY));
    if (!entry) {
        const char* why = Sys_LibraryError();
        SV_DPrint("GetProcAddress from %s failed with error %s\n", path, why);
        note_refusal(path, Com_FormatTemp("no %s entry (%s)", GAME_API_ENTRY, why));
        Sys_UnloadingGame();
        return nullptr;
    }
    return entry(import);
}

// The name of the first entry point a table leaves empty, or null.
static const char* missing_entry(const game_export* g) {
    // Casting each function pointer to const void* lets entries with different signatures share
    // one array. They are tested in order, so the first gap is the one named.
    struct named {
        const void* fn;
        const char* name;
    };
    const named entries[] = {
        {reinterpret_cast<const void*>(g->Init), "Init"},
        {reinterpret_cast<const void*>(g->Shutdown), "Shutdown"},
        {reinterpret_cast<const void*>(g->SpawnEntities), "SpawnEntities"},
        {reinterpret_cast<const void*>(g->WriteGame), "WriteGame"},
        {reinterpret_cast<const void*>(g->ReadGame), "ReadGame"},
        {reinterpret_cast<const void*>(g->WriteLevel), "WriteLevel"},
        {reinterpret_cast<const void*>(g->ReadLevel), "ReadLevel"},
        {reinterpret_cast<const void*>(g->ClientConnect), "ClientConnect"},
        {reinterpret_cast<const void*>(g->ClientBegin), "ClientBegin"},
        {reinterpret_cast<const void*>(g->ClientUserinfoChanged), "ClientUserinfoChanged"},
        {reinterpret_cast<const void*>(g->ClientDisconnect), "ClientDisconnect"},
        {reinterpret_cast<const void*>(g->ClientCommand), "ClientCommand"},
        {reinterpret_cast<const void*>(g->ClientThink), "ClientThink"},
        {reinterpret_cast<const void*>(g->RunFrame), "RunFrame"},
        {reinterpret_cast<const void*>(g->ServerCommand), "ServerCommand"},
    };
    for (const named& e : entries)
        if (!e.fn) return e.name;
    return nullptr;
}

// Drops a module that may not be used: it is unloaded at once, without its
// Shutdown, since its table cannot be trusted (or Init never ran).
[[noreturn, gnu::format(printf, 1, 2)]] static void refuse_module(const char* format, ...) {
    // Formatted before the unload, while an argument that points into the module can still be
    // read.
    char text[256];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    ge = nullptr;
    Sys_UnloadingGame();
    Com_Error(ERROR_DROP, "%s", text);
}

void SV_InitGameProgs() {
    if (ge) SV_ShutdownGameProgs();

    game_export* loaded = Sys_GetGameAPI(&game_imports);
    if (!loaded) Com_Error(ERROR_DROP, "failed to load game DLL (tried %s)", Sys_GameLoadReport());
    if (loaded->apiversion != GAME_API_VERSION)
        refuse_module("game is version %i, not %i", loaded->apiversion, GAME_API_VERSION);
    if (const char* entry = missing_entry(loaded)) refuse_module("game module has no %s entry", entry);

    ge = loaded;
    ge->Init();

    // Client slot i uses entity i + 1 from now on.
    if (!ge->edicts || ge->edict_size < static_cast<int32_t>(sizeof(edict)))
        Com_Error(ERROR_DROP, "game module reports a bad entity array (size %i)", ge->edict_size);
    SV_NumEdicts();
}

void SV_ShutdownGameProgs() {
    if (ge) {
        // Forgotten first: an error raised by Shutdown must not call it again.
        game_export* g = ge;
        // While Shutdown runs, the entity helpers already answer as if no module were loaded, so a
        // cprintf to a client entity only prints the warning.
        ge = nullptr;
        g->Shutdown();
    }
    // Outside the test, since a library can still be open with ge null, for instance after an
    // error raised by Shutdown.
    Sys_UnloadingGame();
}
