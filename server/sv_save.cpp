// Saved games. A slot is the directory "save/<slot>" below the game
// directory; "current" is the working slot of the running game, "save0" the
// autosave. The engine writes "server.ssv" (the map command and the latched
// game variables) and one "<map>.sv2" per visited level (configstrings and
// area portals); the game module writes "game.ssv" and "<map>.sav" beside
// them.
//
// A slot is outside input (slots are copied around, downloaded, edited): a
// file is read whole and checked before anything of it is applied, and
// loading restores only latched game variables.
//
// Saving a slot also writes "checksums.txt": the length and CRC-32 of every
// file copied into it. The game module reads its own files only after the
// running game has been shut down, so a load first compares every listed
// file with its checksum and refuses a slot whose files changed or went
// missing before anything changes. A slot without the list (made by hand)
// loads as before and relies on the readers' own checks.
//
// Sections, in order:
//   Slot names
//   Wiping and copying slots
//   Level files: "<map>.sv2" in the working slot
//   Server files: "server.ssv"
//   Checking a whole slot before it is loaded
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "filesystem/filesystem.h"
#include "server/server.h"

constexpr int LEVEL_FILE_BYTES = MAX_CONFIGSTRINGS * MAX_CONFIGSTRING_CHARS + MAX_PORTAL_STATES * 4;
static_assert(LEVEL_FILE_BYTES == 133120 + 4096);

// Slot files are read from the game directory itself: never from an archive
// and never from the base game when a mod runs.
constexpr int SLOT_READ_FLAGS = FS_LOOSE_ONLY | FS_GAME_ONLY | FS_NO_GZIP;

namespace {
// Frees a file loaded by FS_LoadFile when it goes out of scope.
struct loaded_file {
    void* data = nullptr;
    int length = -1;
    loaded_file() = default;
    loaded_file(const loaded_file&) = delete;
    loaded_file& operator=(const loaded_file&) = delete;
    ~loaded_file() {
        if (data) FS_FreeFile(data);
    }
    bool load(const char* name) {
        length = FS_LoadFile(name, &data, SLOT_READ_FLAGS);
        return length >= 0;
    }
    const uint8_t* bytes() const { return static_cast<const uint8_t*>(data); }
};
}  // namespace

static bool full_path(char* out, size_t size, const char* relative) {
    return Com_FormatBuf(out, size, "%s/%s", FS_Gamedir(), relative) < static_cast<int>(size);
}

// ---------------------------------------------------------------------------
// Slot names

const char* SV_CheckSaveName(const char* name) {
    if (!name || !name[0]) return "empty name";
    // One directory below "save/": no separators, no climbing out.
    if (strstr(name, "..") || strchr(name, '/') || strchr(name, '\\')) return "'..', '/' or '\\' in name";
    if (strcmp(name, ".") == 0) return "'.' is not a slot";
    if (const char* why = FS_CheckName(Com_FormatTemp("save/%s/server.ssv", name))) return why;
    return nullptr;
}

bool SV_IsWorkingSlot(const char* name) {
    // Loose files are found without regard to case, so "Current" is the
    // same directory as "current".
    return Com_StrCaseCmp(name, SAVE_WORKING_SLOT) == 0;
}

// ---------------------------------------------------------------------------
// Wiping and copying slots

// The files of a slot that match a pattern ("*.sav"), as names relative to
// the game directory. Collected first: one directory search runs at a time.
static std::vector<std::string> slot_files(const char* slot, const char* pattern) {
    std::vector<std::string> names;
    char dir[MAX_OSPATH];
    if (!FS_ResolvePath(FS_Gamedir(), Com_FormatTemp("save/%s", slot), dir, sizeof dir)) return names;
    std::string search = std::string(dir) + "/" + pattern;
    for (const char* found = Sys_FindFirst(search.c_str(), 0, FIND_SUBDIR | FIND_HIDDEN); found;
         found = Sys_FindNext(0, FIND_SUBDIR | FIND_HIDDEN))
        names.push_back(std::string("save/") + slot + "/" + Com_SkipPath(found));
    Sys_FindClose();
    return names;
}

static void remove_slot_file(const char* relative) {
    char path[MAX_OSPATH];
    if (!FS_ResolvePath(FS_Gamedir(), relative, path, sizeof path)) return;
    FS_RemoveFile(path);
}

void SV_WipeSaveGame(const char* slot) {
    Com_DPrint("SV_WipeSaveGame(%s)\n", slot);
    remove_slot_file(Com_FormatTemp("save/%s/server.ssv", slot));
    remove_slot_file(Com_FormatTemp("save/%s/game.ssv", slot));
    remove_slot_file(Com_FormatTemp("save/%s/%s", slot, SAVE_CHECKSUM_FILE));
    for (const char* pattern : {"*.sav", "*.sv2"})
        for (const std::string& name : slot_files(slot, pattern)) remove_slot_file(name.c_str());
}

// A missing source is no error (a slot need not hold every file); a failed
// copy is reported. A copied file is added to the checksum list.
static void copy_slot_file(const char* src, const char* dst, const char* file, std::string& checksums) {
    char from[MAX_OSPATH], to[MAX_OSPATH];
    Com_FormatBuf(from, sizeof from, "save/%s/%s", src, file);
    Com_FormatBuf(to, sizeof to, "save/%s/%s", dst, file);
    loaded_file data;
    if (!data.load(from)) return;
    int handle = 0;
    bool ok = FS_FOpenFile(to, &handle, FS_MODE_WRITE | FS_NO_GZIP) >= 0;
    if (ok) {
        ok = FS_Write(data.data, data.length, handle) == data.length;
        FS_FCloseFile(handle);
    }
    if (!ok) {
        Com_Print("SV_CopySaveGame: couldn't write %s\n", to);
        return;
    }
    unsigned long crc = crc32(0, data.bytes(), static_cast<uInt>(data.length));
    checksums += Com_FormatTemp("%08lx %d %s\n", crc, data.length, file);
}

static void write_checksums(const char* slot, const std::string& checksums) {
    char name[MAX_OSPATH];
    Com_FormatBuf(name, sizeof name, "save/%s/%s", slot, SAVE_CHECKSUM_FILE);
    int handle = 0;
    bool ok = FS_FOpenFile(name, &handle, FS_MODE_WRITE | FS_NO_GZIP) >= 0;
    if (ok) {
        std::string text = std::string(SAVE_CHECKSUM_HEADER) + "\n" + checksums;
        ok = FS_Write(text.data(), static_cast<int>(text.size()), handle) == static_cast<int>(text.size());
        FS_FCloseFile(handle);
    }
    if (!ok) Com_Print("SV_CopySaveGame: couldn't write %s\n", name);
}

void SV_CopySaveGame(const char* src, const char* dst) {
    Com_DPrint("SV_CopySaveGame(%s, %s)\n", src, dst);
    // Copying a slot onto itself would wipe the source first.
    if (Com_StrCaseCmp(src, dst) == 0) return;
    SV_WipeSaveGame(dst);
    std::string checksums;
    copy_slot_file(src, dst, "server.ssv", checksums);
    copy_slot_file(src, dst, "game.ssv", checksums);
    for (const std::string& name : slot_files(src, "*.sav")) {
        char stem[MAX_OSPATH];
        Com_StripExtension(Com_SkipPath(name.c_str()), stem, sizeof stem);
        copy_slot_file(src, dst, Com_FormatTemp("%s.sav", stem), checksums);
        copy_slot_file(src, dst, Com_FormatTemp("%s.sv2", stem), checksums);
    }
    // The working slot changes as the game goes on; its list would be stale.
    if (!SV_IsWorkingSlot(dst)) write_checksums(dst, checksums);
}

const char* SV_CheckSlotChecksums(const char* slot) {
    static char why[MAX_OSPATH + 64];
    loaded_file list;
    if (!list.load(Com_FormatTemp("save/%s/%s", slot, SAVE_CHECKSUM_FILE))) return nullptr;  // none kept
    std::string text(reinterpret_cast<const char*>(list.bytes()), static_cast<size_t>(list.length));
    size_t line_end = text.find('\n');
    if (line_end == std::string::npos || text.compare(0, line_end, SAVE_CHECKSUM_HEADER) != 0)
        return "its checksum list is damaged";
    size_t at = line_end + 1;
    int listed = 0;
    while (at < text.size()) {
        line_end = text.find('\n', at);
        if (line_end == std::string::npos) return "its checksum list is damaged";
        std::string line = text.substr(at, line_end - at);
        at = line_end + 1;
        unsigned long crc = 0;
        int length = -1;
        char file[MAX_QPATH];
        int used = 0;
        if (sscanf(line.c_str(), "%8lx %d %63s%n", &crc, &length, file, &used) != 3 ||
            used != static_cast<int>(line.size()) || length < 0 || !SV_SlotFileNameIsPlain(file))
            return "its checksum list is damaged";
        loaded_file data;
        if (!data.load(Com_FormatTemp("save/%s/%s", slot, file))) {
            Com_FormatBuf(why, sizeof why, "%s is missing", file);
            return why;
        }
        if (data.length != length || crc32(0, data.bytes(), static_cast<uInt>(data.length)) != crc) {
            Com_FormatBuf(why, sizeof why, "%s changed after the game was saved", file);
            return why;
        }
        listed++;
    }
    if (listed == 0) return "its checksum list is damaged";
    return nullptr;
}

// A file name in a checksum list: one plain name inside the slot.
bool SV_SlotFileNameIsPlain(const char* file) {
    if (!file[0] || strchr(file, '/') || strchr(file, '\\') || strstr(file, "..")) return false;
    return FS_CheckName(file) == nullptr;
}

// ---------------------------------------------------------------------------
// Level files: "<map>.sv2" in the working slot

bool SV_WriteLevelFile() {
    Com_DPrint("SV_WriteLevelFile()\n");
    char name[MAX_OSPATH];
    Com_FormatBuf(name, sizeof name, "save/%s/%s.sv2", SAVE_WORKING_SLOT, sv.name);
    FILE* file = FS_OpenWriteStdio(name, "wb");
    if (!file) {
        Com_Print("Failed to open %s\n", name);
        return false;
    }
    fwrite(sv.configstrings, sizeof sv.configstrings, 1, file);
    CM_WritePortalState(file);
    bool ok = !ferror(file);
    ok = fclose(file) == 0 && ok;
    if (!ok) {
        Com_Print("SV_WriteLevelFile: couldn't write %s\n", name);
        return false;
    }

    char path[MAX_OSPATH];
    if (!full_path(path, sizeof path, Com_FormatTemp("save/%s/%s.sav", SAVE_WORKING_SLOT, sv.name))) return false;
    ge->WriteLevel(path);
    return true;
}

const char* SV_CheckLevelFile(int length) {
    if (length != LEVEL_FILE_BYTES) return "wrong size";
    return nullptr;
}

bool SV_ReadLevelFile() {
    Com_DPrint("SV_ReadLevelFile()\n");
    char name[MAX_OSPATH];
    Com_FormatBuf(name, sizeof name, "save/%s/%s.sv2", SAVE_WORKING_SLOT, sv.name);
    loaded_file data;
    if (!data.load(name)) {
        Com_Print("Failed to open %s\n", name);
        return false;
    }
    if (const char* why = SV_CheckLevelFile(data.length)) {
        Com_Print("SV_ReadLevelFile: %s is damaged (%s)\n", name, why);
        return false;
    }
    memcpy(sv.configstrings, data.bytes(), sizeof sv.configstrings);
    // The table is read as one run of text: it must end inside itself.
    sv.configstrings[MAX_CONFIGSTRINGS - 1][MAX_CONFIGSTRING_CHARS - 1] = 0;

    // The portal reader takes a stream and floods the areas again.
    FILE* portals = fmemopen(const_cast<uint8_t*>(data.bytes()) + sizeof sv.configstrings,
                             MAX_PORTAL_STATES * 4, "rb");
    if (!portals) {
        Com_Print("SV_ReadLevelFile: out of memory\n");
        return false;
    }
    CM_ReadPortalState(portals);
    fclose(portals);

    char path[MAX_OSPATH];
    if (!full_path(path, sizeof path, Com_FormatTemp("save/%s/%s.sav", SAVE_WORKING_SLOT, sv.name))) return true;
    ge->ReadLevel(path);
    return true;
}

bool SV_SavedLevelExists(const char* mapname) {
    return FS_LoadFile(Com_FormatTemp("save/%s/%s.sav", SAVE_WORKING_SLOT, mapname), nullptr, SLOT_READ_FLAGS) >= 0;
}

void SV_ReloadSavedLevel(bool loadgame) {
    if (sv_noreload->integer || sv_deathmatch->integer || !SV_SavedLevelExists(sv.name)) return;
    SV_ClearWorld();
    if (!SV_ReadLevelFile()) return;
    if (!loadgame) {
        // Let the restored level run on for the time the players were away.
        int state = sv.state;
        sv.state = ss_loading;
        Com_SetServerState(sv.state);
        for (int i = 0; i < 100; i++) ge->RunFrame();
        sv.state = state;
        Com_SetServerState(sv.state);
    }
}

// ---------------------------------------------------------------------------
// Server files: "server.ssv"

bool SV_WriteServerFile(bool autosave) {
    Com_DPrint("SV_WriteServerFile(%s)\n", autosave ? "true" : "false");
    char name[MAX_OSPATH];
    Com_FormatBuf(name, sizeof name, "save/%s/server.ssv", SAVE_WORKING_SLOT);
    int handle = 0;
    if (FS_FOpenFile(name, &handle, FS_MODE_WRITE | FS_NO_GZIP) < 0) {
        Com_Print("Couldn't write %s\n", name);
        return false;
    }

    char comment[SAVE_COMMENT_BYTES + 64] = {};
    if (autosave) {
        Com_FormatBuf(comment, sizeof comment, "ENTERING %s", sv.configstrings[CS_NAME]);
    } else {
        time_t now = time(nullptr);
        tm local{};
        localtime_r(&now, &local);
        Com_FormatBuf(comment, sizeof comment, "%2i:%i%i %2i/%2i  ", local.tm_hour, local.tm_min / 10,
                      local.tm_min % 10, local.tm_mon + 1, local.tm_mday);
        Com_StrCat(comment, sv.configstrings[CS_NAME], sizeof comment);
    }
    char header[SAVE_HEADER_BYTES] = {};
    memcpy(header, comment, SAVE_COMMENT_BYTES);  // cut to the field; no terminator needed
    Com_StrCopy(header + SAVE_COMMENT_BYTES, svs.mapcmd, SAVE_MAPCMD_BYTES);
    bool ok = FS_Write(header, sizeof header, handle) == static_cast<int>(sizeof header);

    // Every latched game variable, so the loaded game starts with the same
    // rules.
    for (cvar_record* var = Cvar_First(); var && ok; var = var->next) {
        if (!(var->flags & CV_LATCH_GAME)) continue;
        if (strlen(var->name) >= SAVE_FIELD_BYTES - 1 || strlen(var->string) >= SAVE_FIELD_BYTES - 1) {
            Com_Print("Cvar too long: %s = %s\n", var->name, var->string);
            continue;
        }
        char pair[2 * SAVE_FIELD_BYTES] = {};
        Com_StrCopy(pair, var->name, SAVE_FIELD_BYTES);
        Com_StrCopy(pair + SAVE_FIELD_BYTES, var->string, SAVE_FIELD_BYTES);
        ok = FS_Write(pair, sizeof pair, handle) == static_cast<int>(sizeof pair);
    }
    FS_FCloseFile(handle);
    if (!ok) {
        Com_Print("Couldn't write %s\n", name);
        return false;
    }

    char path[MAX_OSPATH];
    if (!full_path(path, sizeof path, Com_FormatTemp("save/%s/game.ssv", SAVE_WORKING_SLOT))) return false;
    ge->WriteGame(path, autosave);
    return true;
}

// A text field of the file: terminated inside its bytes, without control
// bytes.
static bool field_text(const uint8_t* field, int size, bool allow_empty) {
    const void* end = memchr(field, 0, static_cast<size_t>(size));
    if (!end) return false;
    size_t length = static_cast<size_t>(static_cast<const uint8_t*>(end) - field);
    if (!allow_empty && length == 0) return false;
    for (size_t i = 0; i < length; i++)
        if (field[i] < 32 || field[i] == 127) return false;
    return true;
}

// Variable names as the command line can type them back.
static bool variable_name(const char* name) {
    for (const char* p = name; *p; p++)
        if (*p == '"' || *p == ';' || *p == '\\' || *p == ' ' || *p == '$') return false;
    return true;
}

const char* SV_ParseServerFile(const uint8_t* data, int length, saved_server* out) {
    memset(out, 0, sizeof *out);
    if (length < SAVE_HEADER_BYTES) return "shorter than its header";
    if ((length - SAVE_HEADER_BYTES) % (2 * SAVE_FIELD_BYTES) != 0) return "truncated variable entry";
    int count = (length - SAVE_HEADER_BYTES) / (2 * SAVE_FIELD_BYTES);
    if (count > MAX_SAVED_VARIABLES) return "too many variables";

    memcpy(out->comment, data, SAVE_COMMENT_BYTES);
    out->comment[SAVE_COMMENT_BYTES] = 0;
    const uint8_t* mapcmd = data + SAVE_COMMENT_BYTES;
    if (!field_text(mapcmd, SAVE_MAPCMD_BYTES, false)) return "bad map command";
    const char* level = reinterpret_cast<const char*>(mapcmd);
    if (strlen(level) >= static_cast<size_t>(MAX_LEVEL_STRING)) return "map command too long";
    if (SV_CheckLevelString(level)) return "bad map command";
    Com_StrCopy(out->mapcmd, level, sizeof out->mapcmd);

    const uint8_t* pairs = data + SAVE_HEADER_BYTES;
    for (int i = 0; i < count; i++) {
        const uint8_t* name = pairs + i * 2 * SAVE_FIELD_BYTES;
        const uint8_t* value = name + SAVE_FIELD_BYTES;
        if (!field_text(name, SAVE_FIELD_BYTES, false) || !variable_name(reinterpret_cast<const char*>(name)))
            return "bad variable name";
        if (!field_text(value, SAVE_FIELD_BYTES, true)) return "bad variable value";
    }
    out->variables = pairs;
    out->variable_count = count;
    return nullptr;
}

// Only latched game variables come from a saved game; never a library or
// path variable, a private or a read-only one. Returns whether it applied.
static bool restore_variable(const char* name, const char* value) {
    cvar_record* var = Cvar_Find(name);
    if (!var || !(var->flags & CV_LATCH_GAME)) return false;
    if (var->flags & (CV_LOCAL_ONLY | CV_PRIVATE | CV_READONLY)) return false;
    Com_DPrint("Set %s = %s\n", name, value);
    Cvar_ForceSet(name, value);
    return true;
}

void SV_ReadServerFile(const saved_server* saved) {
    Com_DPrint("SV_ReadServerFile()\n");
    auto name_of = [saved](int i) {
        return reinterpret_cast<const char*>(saved->variables + i * 2 * SAVE_FIELD_BYTES);
    };
    auto value_of = [saved](int i) {
        return reinterpret_cast<const char*>(saved->variables + i * 2 * SAVE_FIELD_BYTES + SAVE_FIELD_BYTES);
    };

    // The engine's own latched variables (game mode, slots) decide how the
    // new game starts; the module's exist only once it is loaded, so they
    // follow the start.
    std::vector<bool> applied(static_cast<size_t>(saved->variable_count), false);
    for (int i = 0; i < saved->variable_count; i++) applied[i] = restore_variable(name_of(i), value_of(i));

    SV_InitGame();
    for (int i = 0; i < saved->variable_count; i++) {
        if (applied[i]) continue;
        if (!restore_variable(name_of(i), value_of(i)))
            Com_Print("SV_ReadServerFile: not restoring %s: not a latched game variable\n", name_of(i));
    }

    Com_StrCopy(svs.mapcmd, saved->mapcmd, sizeof svs.mapcmd);
    char path[MAX_OSPATH];
    if (!full_path(path, sizeof path, Com_FormatTemp("save/%s/game.ssv", SAVE_WORKING_SLOT))) return;
    ge->ReadGame(path);
}

// ---------------------------------------------------------------------------
// Checking a whole slot before it is loaded

// The map a level string names ("*base1$start+next" names base1) must
// exist, unless it is a cinematic, picture or demo.
bool SV_LevelMapExists(const char* levelstring, char* missing, size_t size) {
    char map[MAX_LEVEL_STRING];
    SV_LevelMapName(levelstring, map, sizeof map);
    // Exactly the names the spawn plays instead of loading a map: any other
    // dot ("base1.x") is part of a map name, and a missing one found only by
    // the spawn would stop the running game.
    if (SV_LevelState(map) != ss_game) return true;
    Com_FormatBuf(missing, size, "maps/%s.bsp", map);
    if (FS_CheckName(missing)) return false;
    return FS_LoadFile(missing, nullptr) >= 0;
}

void SV_LevelMapName(const char* levelstring, char* out, size_t size) {
    const char* start = levelstring[0] == '*' ? levelstring + 1 : levelstring;
    size_t length = strcspn(start, "+$");
    if (length >= size) length = size - 1;
    memcpy(out, start, length);
    out[length] = 0;
}

// Everything of a slot that the engine reads, checked before the working
// slot is replaced: a damaged slot changes nothing.
static bool check_slot(const char* slot, const saved_server* saved) {
    char missing[MAX_OSPATH];
    if (!SV_LevelMapExists(saved->mapcmd, missing, sizeof missing)) {
        Com_Print("SV_ReadServerFile: save/%s/server.ssv names a missing map (%s)\n", slot, missing);
        return false;
    }
    for (const std::string& name : slot_files(slot, "*.sv2")) {
        loaded_file level;
        if (!level.load(name.c_str())) {
            Com_Print("SV_ReadLevelFile: couldn't read %s\n", name.c_str());
            return false;
        }
        if (const char* why = SV_CheckLevelFile(level.length)) {
            Com_Print("SV_ReadLevelFile: %s is damaged (%s)\n", name.c_str(), why);
            return false;
        }
    }
    // Last: the files only the game module can read.
    if (const char* why = SV_CheckSlotChecksums(slot)) {
        Com_Print("SV_LoadGame: save/%s is damaged (%s)\n", slot, why);
        return false;
    }
    return true;
}

void SV_LoadGame(const char* slot) {
    char name[MAX_OSPATH];
    Com_FormatBuf(name, sizeof name, "save/%s/server.ssv", slot);
    loaded_file file;
    if (!file.load(name)) {
        Com_Print("No such savegame: %s\n", name);
        return;
    }
    // Read into a private copy: the working slot may be this very file.
    std::vector<uint8_t> bytes(file.bytes(), file.bytes() + file.length);
    saved_server saved;
    if (const char* why = SV_ParseServerFile(bytes.data(), static_cast<int>(bytes.size()), &saved)) {
        Com_Print("SV_ReadServerFile: %s is damaged (%s)\n", name, why);
        return;
    }
    if (!check_slot(slot, &saved)) return;

    Com_Print("Loading game...\n");
    SV_CopySaveGame(slot, SAVE_WORKING_SLOT);
    SV_ReadServerFile(&saved);

    // Go to the saved level without saving the one being left.
    sv.state = ss_dead;
    Com_SetServerState(sv.state);
    SV_Map(false, svs.mapcmd, true);
}
