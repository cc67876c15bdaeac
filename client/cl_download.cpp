// Precache and downloads over the game connection.
//
// After the server data and the configstrings, the server stuffs
// "precache <spawncount>". The walk (CL_RequestNextDownload) then goes, in a
// fixed order, through every file the level names (the map, the models and
// the skins their files name, sounds, pictures, every player's model, skins
// and sounds, the sky, the map's textures) and fetches each missing one over
// the game connection: one "download" request, then one block per "nextdl",
// written to "<name>.tmp" and renamed to the name when the block that says
// 100 percent arrived. When the walk is through, the map is loaded and its
// checksum compared with the server's, the level registered, and "begin"
// sent.
//
// Every name here comes from the server (configstrings, and the skin tables
// of model files it may itself have sent), and so does every block:
//   - a name goes through CL_CheckDownloadName before any request goes out:
//     the path policy, and only the kinds of data file the game reads;
//   - a model file's counts and offsets are checked against the file before
//     a skin name is read from it;
//   - a block's size is checked against the message, and a compressed
//     block's stated size against what it really inflates to;
//   - the ".tmp" is renamed only on the server's last block, after the file
//     was written and closed without an error; a transfer cut off in any other
//     way leaves the ".tmp", which the next attempt resumes from its length.
//
// Index of this file:
//   names: the trust boundary
//   the transfer: requests and blocks
//   skin tables of model files
//   the walk
//   commands
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client/client.h"
#include "filesystem/filesystem.h"

namespace {

// Client-to-server opcodes this file writes (the server's clc_op).
constexpr int CLC_STRINGCMD = 4;
constexpr int CLC_SETTING = 5;
constexpr int SETTING_HIDE_GUN = 0;  // value 1 when cl_gun is 0

constexpr int NAME_BUFFER = sizeof cls.downloadname;       // 128: a name and its terminator
constexpr const char TMP_SUFFIX[] = ".tmp";
constexpr int MAX_NAME_CHARS = NAME_BUFFER - 1 - 4;        // room for ".tmp" behind the name
// No level needs a bigger file; a server that keeps sending blocks past it is
// stopped before it fills the disk.
constexpr long MAX_DOWNLOAD_BYTES = 256L << 20;
constexpr int INFLATE_BYTES = 65536;  // a compressed block inflates into this

cvar_record *allow_download, *allow_download_players, *allow_download_models, *allow_download_sounds,
    *allow_download_maps;

// ---------------------------------------------------------------------------
// Names: the trust boundary

// The refusals the console reports in words of their own.
const char REFUSE_DOTDOT[] = "a \"..\" in the name";
const char REFUSE_BLANK[] = "a blank in the name";
const char REFUSE_COLON[] = "a ':' in the name";

// The kinds of file a download may bring: data the game reads, never code, a
// configuration or a script. The same list as the server's.
constexpr const char* DATA_KINDS[] = {".bsp", ".md2", ".md3", ".sp2", ".pcx", ".wal", ".tga",
                                      ".jpg", ".png", ".wav", ".pak", ".pkz", ".loc", ".filelist"};

bool data_kind(const char* name) {
    const char* ext = Com_FileExtension(name);
    for (const char* kind : DATA_KINDS)
        if (!Com_StrCaseCmp(ext, kind)) return true;
    return false;
}

// A copy of outside text fit for the console: bytes outside 32..126 become '?'.
const char* printable(const char* text) {
    static char out[2][NAME_BUFFER * 2];
    static int which;
    char* o = out[which ^= 1];
    size_t n = 0;
    for (; text[n] && n < sizeof out[0] - 1; n++) {
        unsigned char c = static_cast<unsigned char>(text[n]);
        o[n] = (c < 32 || c > 126) ? '?' : static_cast<char>(c);
    }
    o[n] = 0;
    return o;
}

// Checks a name from outside and cleans it into `out` (NAME_BUFFER bytes):
// null when it may be fetched, else why not (out is then ""). The bytes are
// judged as they came, the kind and the place after the path is cleaned, so
// "models/./x.cfg" is a config and a leading "/" is never cleaned away.
const char* clean_download_name(const char* name, char* out) {
    out[0] = 0;
    if (!name || !name[0]) return "an empty name";
    const size_t length = strnlen(name, NAME_BUFFER);
    if (length >= static_cast<size_t>(NAME_BUFFER)) return "a name too long";
    if (strstr(name, "..")) return REFUSE_DOTDOT;
    if (name[0] == '/' || name[0] == '\\') return "an absolute path";
    for (size_t i = 0; i < length; i++) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (c == ':') return REFUSE_COLON;
        if (c < 32 || c == 127) return "a control byte in the name";
        if (c == ' ') return REFUSE_BLANK;
        // A quote would end the request's quoted argument, and the command
        // tokenizer takes bytes from 128 for blanks.
        if (c == '"' || c >= 128) return "a byte a request cannot carry";
    }

    char clean[NAME_BUFFER];
    memcpy(clean, name, length + 1);
    Com_CleanPath(clean);
    if (!clean[0]) return "an empty name";
    if (strlen(clean) > static_cast<size_t>(MAX_NAME_CHARS)) return "a name too long";
    // Archives are only ever mounted from the top of a game directory, and
    // the configs that run on their own live there too: a download always
    // lands in a directory below it.
    if (!strchr(clean, '/')) return "no directory in the name";
    for (const char* part = clean; part; part = strchr(part, '/')) {
        if (*part == '/') part++;
        if (*part == '.') return "a hidden file or directory";
    }
    if (const char* why = FS_CheckName(clean)) return why;
    if (!data_kind(clean)) return "not a kind of file that may be downloaded";
    memcpy(out, clean, strlen(clean) + 1);
    return nullptr;
}

void print_refusal(const char* name, const char* why) {
    if (why == REFUSE_DOTDOT)
        Com_Print("Refusing to download a path with .. (%s)\n", printable(name));
    else if (why == REFUSE_BLANK)
        Com_Print("Refusing to check a path containing spaces (%s)\n", printable(name));
    else if (why == REFUSE_COLON)
        Com_Print("Refusing to check a path containing a colon (%s)\n", printable(name));
    else
        Com_Print("Refusing to download %s: %s\n", printable(name), why);
}

// ---------------------------------------------------------------------------
// The transfer: requests and blocks

// What CL_CheckOrDownloadFile examined last, cleaned.
char last_examined[NAME_BUFFER];
uint8_t inflated[INFLATE_BYTES];

// The HTTP transfers (client/cl_http.cpp): a file queued there is not
// fetched here, and the walk waits for them at its two stops.
bool http_queue(const char* name) { return CL_QueueHTTPDownload(name) != 0; }
bool http_pending() { return CL_PendingHTTPDownloads() != 0; }

void write_string_command(const char* text) {
    MSG_WriteByte(&cls.netchan.message, CLC_STRINGCMD);
    MSG_WriteString(&cls.netchan.message, text);
}

// Requests `name` (checked and cleaned), resuming a ".tmp" left by an earlier
// attempt.
void start_transfer(const char* name) {
    Com_StrCopy(cls.downloadname, name, sizeof cls.downloadname);
    Com_FormatBuf(cls.downloadtempname, sizeof cls.downloadtempname, "%s%s", name, TMP_SUFFIX);
    const bool enhanced = cls.serverProtocol == 35;

    long have = 0;
    if (FS_LooseFileInGamedir(cls.downloadtempname)) {
        FILE* file = FS_OpenWriteStdio(cls.downloadtempname, "r+b");
        if (file && fseek(file, 0, SEEK_END) == 0) have = ftell(file);
        // An empty or oversized one starts afresh (the first block truncates it).
        if (file && have > 0 && have < MAX_DOWNLOAD_BYTES) {
            cls.download = file;
        } else {
            if (file) fclose(file);
            have = 0;
        }
    }
    if (cls.download) {
        Com_Print("Resuming %s\n", name);
        write_string_command(Com_FormatTemp(enhanced ? "download \"%s\" %ld udp-zlib" : "download \"%s\" %ld", name, have));
    } else {
        Com_Print("Downloading %s\n", name);
        write_string_command(Com_FormatTemp(enhanced ? "download \"%s\" 0 udp-zlib" : "download \"%s\"", name));
    }
}

// The transfer is over: the file (if open) closed and kept, the names forgotten.
void forget_transfer() {
    if (cls.download) fclose(cls.download);
    cls.download = nullptr;
    cls.downloadname[0] = cls.downloadtempname[0] = 0;
    cls.downloadpercent = 0;
    cls.downloadposition = 0;
}

// The file did not arrive (refused, or it could not be written): the walk
// goes on without it.
void fail_transfer() {
    forget_transfer();
    cls.failed_download = 1;
    CL_RequestNextDownload();
}

// The last block arrived: close, and only a file written and closed whole
// takes its name.
void finish_transfer() {
    FILE* file = cls.download;
    cls.download = nullptr;
    if (fclose(file) != 0) {
        Com_Print("Failed to write %s\n", cls.downloadtempname);
        fail_transfer();
        return;
    }
    char from[MAX_OSPATH], to[MAX_OSPATH];
    if (!FS_WritePath(cls.downloadtempname, from, sizeof from) || !FS_WritePath(cls.downloadname, to, sizeof to) ||
        !FS_RenameFile(from, to))
        Com_Print("failed to rename.\n");
    forget_transfer();
    cls.failed_download = 0;
    CL_RequestNextDownload();
}

// ---------------------------------------------------------------------------
// Skin tables of model files
//
// A model file is outside input (it may have come by download a moment ago):
// every count and offset is checked against the file before a name is read,
// and a file that does not hold a table we can read is skipped, never a
// crash.

enum model_kind { MODEL_NONE, MODEL_MD2, MODEL_MD3, MODEL_SPRITE };

constexpr int MD2_HEADER = 68;
constexpr int MD2_MAX_SKINS = 32;
constexpr int MD3_HEADER = 108;
constexpr int MD3_MESH_HEADER = 108;
constexpr int MD3_MAX_MESHES = 32;
constexpr int MD3_MAX_MESH_SKINS = 256;
constexpr int MD3_SKIN_BYTES = 68;  // a 64-byte name and an index
constexpr int SPRITE_HEADER = 12;
constexpr int SPRITE_FRAME_BYTES = 80;  // width, height, origin x and y, a 64-byte name
constexpr int SPRITE_MAX_FRAMES = 32;
constexpr int SKIN_NAME_BYTES = 64;

int32_t read_le32(const uint8_t* p) {
    return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                                static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
}

// Whether bytes [offset, offset + bytes) lie in a file of `length` bytes.
bool inside(int64_t offset, int64_t bytes, int64_t length) {
    return offset >= 0 && bytes >= 0 && offset <= length && bytes <= length - offset;
}

struct skin_table {
    model_kind kind = MODEL_NONE;
    int count = 0;
};

// The skin table of an MD3 file: the skins of its meshes, one after the
// other. With `index` in range, *entry_out gets the offset of that skin's entry.
skin_table md3_skins(const uint8_t* file, int length, int index = -1, int64_t* entry_out = nullptr) {
    skin_table none;
    if (length < MD3_HEADER || read_le32(file + 4) != 15) return none;
    const int meshes = read_le32(file + 84);
    if (meshes < 1 || meshes > MD3_MAX_MESHES) return none;
    int64_t mesh = read_le32(file + 100);
    int count = 0;
    for (int i = 0; i < meshes; i++) {
        if (!inside(mesh, MD3_MESH_HEADER, length) || memcmp(file + mesh, "KMP3", 4) != 0) return none;
        const int skins = read_le32(file + mesh + 76);
        const int64_t first = mesh + read_le32(file + mesh + 92);
        const int32_t end = read_le32(file + mesh + 104);
        if (skins < 1 || skins > MD3_MAX_MESH_SKINS || !inside(first, int64_t(skins) * MD3_SKIN_BYTES, length))
            return none;
        if (index >= count && index < count + skins && entry_out)
            *entry_out = first + int64_t(index - count) * MD3_SKIN_BYTES;
        count += skins;
        if (i + 1 < meshes && end < MD3_MESH_HEADER) return none;  // the next mesh lies behind this one
        mesh += end;
    }
    return {MODEL_MD3, count};
}

skin_table read_skin_table(const uint8_t* file, int length) {
    skin_table none;
    if (length < 4) return none;
    if (!memcmp(file, "KMP2", 4)) {
        if (length < MD2_HEADER || read_le32(file + 4) != 8) return none;
        const int skins = read_le32(file + 20);
        const int offset = read_le32(file + 44);
        if (skins < 0 || skins > MD2_MAX_SKINS) return none;
        if (offset == -1 || skins == 0) return {MODEL_MD2, 0};
        if (offset < 1 || !inside(offset, int64_t(skins) * SKIN_NAME_BYTES, length)) return none;
        return {MODEL_MD2, skins};
    }
    if (!memcmp(file, "KMP3", 4)) return md3_skins(file, length);
    if (!memcmp(file, "KMS2", 4)) {
        if (length < SPRITE_HEADER || read_le32(file + 4) != 2) return none;
        const int frames = read_le32(file + 8);
        if (frames < 1 || frames > SPRITE_MAX_FRAMES) return none;
        // A file cut short keeps the frames it holds whole, as the loader does.
        return {MODEL_SPRITE, std::min(frames, (length - SPRITE_HEADER) / SPRITE_FRAME_BYTES)};
    }
    return none;
}

// Skin `index` (0-based, below the table's count) into out (65 bytes): the
// 64-byte field up to its first zero. Returns the name's length; 64 means
// the field held no terminator.
size_t skin_name(const uint8_t* file, int length, const skin_table& t, int index, char* out) {
    int64_t at = 0;
    switch (t.kind) {
        case MODEL_MD2: at = read_le32(file + 44) + int64_t(index) * SKIN_NAME_BYTES; break;
        case MODEL_MD3: md3_skins(file, length, index, &at); break;
        case MODEL_SPRITE: at = SPRITE_HEADER + int64_t(index) * SPRITE_FRAME_BYTES + 16; break;
        case MODEL_NONE: break;
    }
    out[0] = 0;
    if (!at || !inside(at, SKIN_NAME_BYTES, length)) return 0;
    const char* field = reinterpret_cast<const char*>(file + at);
    const size_t n = strnlen(field, SKIN_NAME_BYTES);
    memcpy(out, field, n);
    out[n] = 0;
    return n;
}

// ---------------------------------------------------------------------------
// The walk

// The walk position, kept across calls until "begin" goes out.
bool walk_active;  // between "precache <n>" and "begin"
int precache_check;
int precache_spawncount;
void* precache_model;  // the model file whose skins are being examined
int precache_model_length;
int precache_model_skin;  // -1: first pass; then 0 (no file loaded) or the 1-based next skin
int precache_tex;

constexpr int STAGE_MAP = CS_MODELS;
constexpr int FIRST_MODEL = CS_MODELS + 2;
constexpr int WALK_DONE = 1012;  // E + 1012

const char* const SKY_SUFFIXES[6] = {"rt", "bk", "lf", "ft", "up", "dn"};

void free_model() {
    if (precache_model) FS_FreeFile(precache_model);
    precache_model = nullptr;
    precache_model_length = 0;
}

// A configstring's own 64 bytes as a name; null when it runs on into the
// next slot (no name the server indexes is that long).
const char* cs_name(int index) {
    const char* s = cl.configstrings[index];
    return strnlen(s, MAX_CONFIGSTRING_CHARS) < static_cast<size_t>(MAX_CONFIGSTRING_CHARS) ? s : nullptr;
}

// Bounded formatting of a name to fetch; false (nothing to fetch) when it
// does not fit: a name is never cut.
[[gnu::format(printf, 2, 3)]] bool format_name(char (&out)[NAME_BUFFER], const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(out, sizeof out, format, args);
    va_end(args);
    return n >= 0 && n < NAME_BUFFER;
}

int count_player_sounds() {
    int n = 0;
    for (int i = CS_SOUNDS; i < CS_SOUNDS + MAX_SOUNDS; i++)
        if (cl.configstrings[i][0] == '*') n++;
    return n;
}

// The name (without its '*') of per-player sound `n`, in configstring order.
const char* player_sound(int n) {
    for (int i = CS_SOUNDS; i < CS_SOUNDS + MAX_SOUNDS; i++)
        if (cl.configstrings[i][0] == '*' && n-- == 0) return cs_name(i) ? cl.configstrings[i] + 1 : "";
    return "";
}

bool player_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// "name\\model/skin" into its model and skin (MAX_QPATH bytes each); false
// for anything else, with a message for a character a path may not hold.
bool split_player_skin(const char* info, char* model, char* skin) {
    const char* p = strchr(info, '\\');
    if (!p) return false;
    p++;
    const char* separator = strpbrk(p, "/\\");
    if (!separator || separator == p || !separator[1]) return false;
    const size_t model_length = static_cast<size_t>(separator - p);
    if (model_length >= static_cast<size_t>(MAX_QPATH) || strlen(separator + 1) >= static_cast<size_t>(MAX_QPATH))
        return false;
    memcpy(model, p, model_length);
    model[model_length] = 0;
    Com_StrCopy(skin, separator + 1, MAX_QPATH);
    for (const char* c = model; *c; c++)
        if (!player_name_char(*c)) {
            Com_Print("Bad character '%c' in playermodel '%s'\n", printable(c)[0], printable(model));
            return false;
        }
    for (const char* c = skin; *c; c++)
        if (!player_name_char(*c)) {
            Com_Print("Bad character '%c' in playerskin '%s'\n", printable(c)[0], printable(skin));
            return false;
        }
    return true;
}

// Loads the model file `name` for the skins pass; false when there is none
// with a skin table we can read.
bool load_model(const char* name) {
    free_model();
    char clean[NAME_BUFFER];
    if (clean_download_name(name, clean)) return false;
    void* data = nullptr;
    const int length = FS_LoadFile(clean, &data, FS_OUTSIDE_NAME);
    if (length < 0) return false;
    precache_model = data;
    precache_model_length = length;
    if (read_skin_table(static_cast<const uint8_t*>(data), length).kind == MODEL_NONE) {
        Com_DPrint("%s holds no skin table that can be read\n", printable(name));
        free_model();
        return false;
    }
    return true;
}

// The models, both passes; false when the walk waits.
bool walk_models() {
    if (precache_model_skin == -1) {
        while (precache_check < CS_SOUNDS && cl.configstrings[precache_check][0]) {
            const char* name = cs_name(precache_check++);
            if (!name || name[0] == '*' || name[0] == '#') continue;
            if (!CL_CheckOrDownloadFile(name)) return false;
        }
        precache_check = FIRST_MODEL;
        precache_model_skin = 0;
        // The skins pass reads the model files: they must all be here first.
        if (http_pending()) return false;
    }
    while (precache_check < CS_SOUNDS && cl.configstrings[precache_check][0]) {
        const char* name = cs_name(precache_check);
        if (!name || name[0] == '*' || name[0] == '#') {
            precache_check++;
            continue;
        }
        if (precache_model_skin == 0) {
            if (!load_model(name)) {
                precache_check++;
                continue;
            }
            precache_model_skin = 1;
        }
        const auto* file = static_cast<const uint8_t*>(precache_model);
        const skin_table table = read_skin_table(file, precache_model_length);
        const bool sprite = table.kind == MODEL_SPRITE;
        while (precache_model_skin - 1 < table.count) {
            char skin[SKIN_NAME_BYTES + 1];
            const size_t length = skin_name(file, precache_model_length, table, precache_model_skin - 1, skin);
            if (strchr(skin, '\\'))
                Com_Print(sprite ? "Warning, sprite %s with incorrectly linked skin: %s\n"
                                 : "Warning, model %s with incorrectly linked skin: %s\n",
                          printable(name), printable(skin));
            else if (length >= static_cast<size_t>(MAX_QPATH))
                Com_Error(ERROR_DROP,
                          sprite ? "Sprite %s has too long a skin path: %s" : "Model %s has too long a skin path: %s",
                          printable(name), printable(skin));
            // Advanced before the test: after a wait the next skin follows.
            precache_model_skin++;
            if (skin[0] && !CL_CheckOrDownloadFile(skin)) return false;
        }
        free_model();
        precache_model_skin = 0;
        precache_check++;
    }
    return true;
}

// The player files from the current position; false when the walk waits.
bool walk_players(int files_per_player, int end) {
    const int maxclients = std::clamp(cl.maxclients, 0, MAX_CLIENTS);
    while (precache_check < end) {
        const int offset = precache_check - CS_PLAYERSKINS;
        const int player = offset / files_per_player;
        int file = offset % files_per_player;
        if (player >= maxclients) return true;
        const int next_player = CS_PLAYERSKINS + (player + 1) * files_per_player;

        const char* info = cs_name(CS_PLAYERSKINS + player);
        // A refused file of this player skips the rest of its files.
        const bool refused = file != 0 && cls.failed_download;
        if (refused) cls.failed_download = 0;
        char model[MAX_QPATH], skin[MAX_QPATH];
        if (!info || !info[0] || refused || !split_player_skin(info, model, skin)) {
            precache_check = next_player;
            continue;
        }
        for (; file < files_per_player; file++) {
            char name[NAME_BUFFER];
            bool fits;
            switch (file) {
                case 0:
                    cls.failed_download = 0;
                    fits = format_name(name, "players/%s/tris.md2", model);
                    break;
                case 1: fits = format_name(name, "players/%s/weapon.md2", model); break;
                case 2: fits = format_name(name, "players/%s/weapon.pcx", model); break;
                case 3: fits = format_name(name, "players/%s/%s.pcx", model, skin); break;
                case 4: fits = format_name(name, "players/%s/%s_i.pcx", model, skin); break;
                default: fits = format_name(name, "players/%s/%s", model, player_sound(file - 5)); break;
            }
            precache_check = CS_PLAYERSKINS + player * files_per_player + file + 1;
            if (fits && !CL_CheckOrDownloadFile(name)) return false;
        }
        precache_check = next_player;
    }
    return true;
}

// The map as the client has it against the server's checksum.
void load_and_check_map() {
    uint32_t local = 0;
    CM_LoadMap(cl.configstrings[CS_MODELS + 1], true, &local);
    // The server writes the checksum as a signed decimal: read it that way
    // and compare the 32 bits.
    const uint32_t server = static_cast<uint32_t>(strtoll(cl.configstrings[CS_MAPCHECKSUM], nullptr, 10));
    if (local && local != server)
        Com_Error(ERROR_DROP, "Local map version differs from server: 0x%.8x != 0x%.8x", local, server);
}

void end_walk() {
    walk_active = false;
    free_model();
    CL_RegisterSounds();
    CL_PrepRefresh();
    Cvar_ResetCheats();
    if (cls.serverProtocol == 35) {
        MSG_WriteByte(&cls.netchan.message, CLC_SETTING);
        MSG_WriteShort(&cls.netchan.message, SETTING_HIDE_GUN);
        MSG_WriteShort(&cls.netchan.message, cl_gun && !cl_gun->integer ? 1 : 0);
    }
    write_string_command(Com_FormatTemp("begin %i\n", precache_spawncount));
}

// ---------------------------------------------------------------------------
// Commands

void CL_Precache_f() {
    // Without a spawn count (and in a demo, which downloads nothing) the
    // level is only loaded.
    if (Cmd_ArgCount() < 2 || cls.demoplayback) {
        if (cls.state < ca_connected && !cls.demoplayback) {
            Com_Print("Not connected.\n");
            return;
        }
        uint32_t checksum = 0;
        CM_LoadMap(cl.configstrings[CS_MODELS + 1], true, &checksum);
        CL_RegisterSounds();
        CL_PrepRefresh();
        cls.state = ca_connected;
        return;
    }
    precache_spawncount = atoi(Cmd_Arg(1));
    precache_check = STAGE_MAP;
    free_model();
    precache_model_skin = -1;
    // A walk starts afresh: a name examined in an earlier one (a transfer
    // cut off by a lost connection) is looked at again.
    last_examined[0] = 0;
    walk_active = true;
    CL_RequestNextDownload();
}

void CL_Download_f() {
    if (Cmd_ArgCount() != 2) {
        Com_Print("Usage: download <filename>\n");
        return;
    }
    if (cls.state < ca_connected) {
        Com_Print("Not connected.\n");
        return;
    }
    char clean[NAME_BUFFER];
    if (const char* why = clean_download_name(Cmd_Arg(1), clean)) {
        print_refusal(Cmd_Arg(1), why);
        return;
    }
    if (FS_LoadFile(clean, nullptr, FS_OUTSIDE_NAME) >= 0) {
        Com_Print("File already exists.\n");
        return;
    }
    CL_CheckOrDownloadFile(clean);
}

}  // namespace

const char* CL_CheckDownloadName(const char* name) {
    char clean[NAME_BUFFER];
    return clean_download_name(name, clean);
}

int CL_CheckOrDownloadFile(const char* name) {
    char examined[NAME_BUFFER];
    Com_StrCopy(examined, name, sizeof examined);
    Com_CleanPath(examined);
    if (!strcmp(examined, last_examined)) return 1;
    Com_StrCopy(last_examined, examined, sizeof last_examined);

    char clean[NAME_BUFFER];
    if (const char* why = clean_download_name(name, clean)) {
        print_refusal(name, why);
        return 1;
    }
    if (FS_LoadFile(clean, nullptr, FS_OUTSIDE_NAME) >= 0) return 1;
    if (http_queue(clean)) return 1;
    // One transfer at a time: a second would interleave its blocks with the
    // first's in one file.
    if (cls.download || cls.downloadname[0]) {
        Com_Print("Already downloading %s: %s has to wait\n", cls.downloadname, clean);
        last_examined[0] = 0;
        return 1;
    }
    start_transfer(clean);
    return 0;
}

void CL_ParseDownload(sizebuf* msg, bool compressed) {
    const int size = MSG_ReadShort(msg);
    const int percent = MSG_ReadByte(msg);
    // The compressed form always carries its inflated length (the grammar
    // has no form without it).
    const int inflated_length = compressed ? (MSG_ReadShort(msg) & 0xffff) : 0;
    if (MSG_ReadPastEnd(msg)) Com_Error(ERROR_DROP, "CL_ParseDownload: the message ends inside a block header");

    // Only a transfer over this connection has a temporary name here; an
    // HTTP transfer shows its name in the meter, and the server's refusal of
    // "download http" is for no file.
    const bool requested = cls.download || cls.downloadtempname[0];
    if (size < 0) {
        if (!requested) {
            Com_Print("Received download packet without request. Ignored.\n");
            return;
        }
        Com_Print(size == -1 ? "Server does not have this file.\n" : "Bad download data from server.\n");
        fail_transfer();
        return;
    }
    const int left = msg->cursize - msg->readcount;
    if (size > left) Com_Error(ERROR_DROP, "CL_ParseDownload: a block of %i bytes with %i left in the message", size, left);
    const uint8_t* data = msg->data + msg->readcount;
    int length = size;
    // Past the block at once: every way out below leaves the message aligned
    // on the next command.
    msg->readcount += size;

    // Checked before anything is written: a block that lies about its size
    // writes nothing.
    if (compressed) {
        if (inflated_length == 0) Com_Error(ERROR_DROP, "uncompressedLen == 0");
        const int produced = Com_Inflate(data, size, inflated, sizeof inflated, -15);
        if (produced != inflated_length)
            Com_Error(ERROR_DROP, "CL_ParseDownload: a block said to inflate to %i bytes gave %i", inflated_length,
                      produced);
        Com_DPrint("svc_zdownload(%s): %d -> %d\n", cls.downloadname, size, inflated_length);
        data = inflated;
        length = produced;
    }

    if (!cls.download) {
        if (!cls.downloadtempname[0]) {
            Com_Print("Received download packet without request. Ignored.\n");
            return;
        }
        cls.download = FS_OpenWriteStdio(cls.downloadtempname, "wb");
        if (!cls.download) {
            Com_Print("Failed to open %s\n", cls.downloadtempname);
            fail_transfer();
            return;
        }
    }

    const long written = ftell(cls.download);
    if (written < 0 || written + length > MAX_DOWNLOAD_BYTES) {
        Com_Print("Download of %s passes %ld bytes: abandoned\n", cls.downloadname, MAX_DOWNLOAD_BYTES);
        fclose(cls.download);
        cls.download = nullptr;
        char path[MAX_OSPATH];
        if (FS_WritePath(cls.downloadtempname, path, sizeof path)) FS_RemoveFile(path);
        fail_transfer();
        return;
    }
    if (length && fwrite(data, 1, static_cast<size_t>(length), cls.download) != static_cast<size_t>(length)) {
        Com_Print("Failed to write %s\n", cls.downloadtempname);
        fail_transfer();
        return;
    }
    if (percent != 100) {
        cls.downloadpercent = percent;
        write_string_command("nextdl");
        return;
    }
    finish_transfer();
}

void CL_RequestNextDownload() {
    if (cls.state != ca_connected || !walk_active) return;

    const int files_per_player = 5 + count_player_sounds();  // M
    const int end = CS_PLAYERSKINS + MAX_CLIENTS * files_per_player;  // E

    if (!allow_download->integer && precache_check < end) precache_check = end;

    if (precache_check == STAGE_MAP) {
        precache_check = FIRST_MODEL;
        if (allow_download_maps->integer) {
            const char* map = cl.configstrings[CS_MODELS + 1];
            if (strnlen(map, MAX_QPATH) >= static_cast<size_t>(MAX_QPATH - 1))
                Com_Error(ERROR_DROP, "Bad map configstring '%s'", printable(map));
            if (!CL_CheckOrDownloadFile(map)) return;
        }
    }

    if (precache_check >= STAGE_MAP && precache_check < CS_SOUNDS) {
        if (allow_download_models->integer && !walk_models()) return;
        precache_check = CS_SOUNDS;
    }

    if (precache_check >= CS_SOUNDS && precache_check < CS_IMAGES) {
        if (allow_download_sounds->integer) {
            if (precache_check == CS_SOUNDS) precache_check++;  // sound 0 is never used
            while (precache_check < CS_IMAGES && cl.configstrings[precache_check][0]) {
                const char* sound = cs_name(precache_check++);
                char name[NAME_BUFFER];
                if (!sound || sound[0] == '*' || !format_name(name, "sound/%s", sound)) continue;
                if (!CL_CheckOrDownloadFile(name)) return;
            }
        }
        precache_check = CS_IMAGES + 1;
    }

    if (precache_check >= CS_IMAGES && precache_check < CS_LIGHTS) {
        if (precache_check == CS_IMAGES) precache_check++;
        while (precache_check < CS_LIGHTS && cl.configstrings[precache_check][0]) {
            const char* picture = cs_name(precache_check++);
            char name[NAME_BUFFER];
            if (!picture || !format_name(name, "pics/%s.pcx", picture)) continue;
            if (!CL_CheckOrDownloadFile(name)) return;
        }
        precache_check = CS_PLAYERSKINS;
    }

    if (precache_check >= CS_LIGHTS && precache_check < end) {
        if (precache_check < CS_PLAYERSKINS) precache_check = CS_PLAYERSKINS;
        if (allow_download_players->integer && !walk_players(files_per_player, end)) return;
        precache_check = end;
    }

    if (http_pending()) return;

    if (precache_check == end) {
        precache_check = end + 1;
        // (The chat-location file of the map is loaded here once the
        // location code exists.)
        load_and_check_map();
    }

    if (precache_check > end && precache_check < end + 13) {
        const char* sky = cs_name(CS_SKY);
        // A map without a sky has no sky pictures to fetch.
        if (allow_download->integer && allow_download_maps->integer && sky && sky[0]) {
            while (precache_check < end + 13) {
                const int n = precache_check++ - (end + 1);
                char name[NAME_BUFFER];
                if (!format_name(name, "env/%s%s.%s", sky, SKY_SUFFIXES[n / 2], (n & 1) ? "pcx" : "tga")) continue;
                if (!CL_CheckOrDownloadFile(name)) return;
            }
        }
        precache_check = end + 13;
    }

    if (precache_check == end + 13) {
        precache_tex = 0;
        precache_check = end + 14;
    }
    if (precache_check == end + 14) {
        if (allow_download->integer && allow_download_maps->integer) {
            while (precache_tex < CM_NumTextures()) {
                char name[NAME_BUFFER];
                if (!format_name(name, "textures/%s.wal", CM_TextureName(precache_tex++))) continue;
                if (!CL_CheckOrDownloadFile(name)) return;
            }
        }
        precache_check = end + WALK_DONE;
    }

    if (http_pending()) return;
    end_walk();
}

void CL_RestartPrecacheWalk() {
    if (!walk_active) return;
    precache_check = STAGE_MAP;
    free_model();
    precache_model_skin = -1;
    last_examined[0] = 0;
    CL_RequestNextDownload();
}

void CL_ResetDownloads() {
    forget_transfer();
    cls.failed_download = 0;
    free_model();
    precache_model_skin = -1;
    walk_active = false;
    last_examined[0] = 0;
}

void CL_InitDownloads() {
    allow_download = Cvar_Get("allow_download", "1", CV_ARCHIVE);
    allow_download_players = Cvar_Get("allow_download_players", "0", CV_ARCHIVE);
    allow_download_models = Cvar_Get("allow_download_models", "1", CV_ARCHIVE);
    allow_download_sounds = Cvar_Get("allow_download_sounds", "1", CV_ARCHIVE);
    allow_download_maps = Cvar_Get("allow_download_maps", "1", CV_ARCHIVE);
    Cmd_AddCommand("precache", CL_Precache_f);
    Cmd_AddCommand("download", CL_Download_f);
    // The server starts every level's walk with it.
    Cmd_AllowRemote("precache");
}

void CL_ForgetDownloadVariables() {
    allow_download = allow_download_players = allow_download_models = allow_download_sounds =
        allow_download_maps = nullptr;
}
