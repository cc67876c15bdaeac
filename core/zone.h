// Zone memory (tagged blocks on one chain, per-tag statistics) and the hunk
// (one growing reserved region per loaded model).
#pragma once

#include <cstddef>
#include <cstdint>

// What a block is for: z_stats and Z_TagStats count per tag, Z_FreeTags
// releases by tag.
enum zone_tag : int16_t {
    TAG_NOT_TAGGED = 0,
    TAG_STATIC = 1,
    TAG_TEMP = 2,
    TAG_COMMANDS = 3,
    TAG_ALIASES = 4,
    TAG_TRIGGERS = 5,
    TAG_MACROS = 6,
    TAG_CVARS = 7,
    TAG_FS_FILES = 8,
    TAG_FS_PAKS = 9,
    TAG_FS_FILELIST = 10,
    TAG_FS_SEARCHPATH = 11,
    TAG_CLIENTS = 12,
    TAG_CL_ENTS = 13,
    TAG_KEYBINDINGS = 14,
    TAG_CL_SFX = 15,
    TAG_CL_SOUNDCACHE = 16,
    TAG_CL_LOADPCX = 17,
    TAG_CL_CINEMA = 18,
    TAG_CL_LOC = 19,
    TAG_CL_IGNORE = 20,
    TAG_CL_DRAWSTRING = 21,
    TAG_CL_DOWNLOAD = 22,
    // 23 is unused; its statistics line (X86CACHE) stays in z_stats.
    TAG_SYS_CLIPBOARD = 24,
    TAG_MENU = 25,
    TAG_MP3_LIST = 26,
    TAG_AVI_FRAMEBUFFER = 27,
    TAG_R_MODELS = 28,
    TAG_R_IMAGES = 29,
    TAG_R_RESAMPLE = 30,
    TAG_R_SCREENSHOT = 31,
    TAG_DLL_GAME = 32,
    TAG_DLL_LEVEL = 33,
    TAG_MAX_STATS = 34,
};

// Bookkeeping per block: the header in front of the caller's bytes (padded
// so the caller's area stays 16-byte aligned) and the 2-byte tail mark after
// them. A block's size, as counted in the statistics, is
// ZONE_HEADER_SIZE + requested bytes + ZONE_TAIL_SIZE.
constexpr size_t ZONE_HEADER_SIZE = 32;
constexpr size_t ZONE_TAIL_SIZE = 2;

// Empties the chain and the statistics (the very start of Com_Init).
void Z_Init();
// A block of `size` bytes, 16-byte aligned, counted under its tag (tags
// outside 0..33 count as "Not tagged"; only 16 bits are kept). Never null:
// an exhausted heap, or a size too large for the block header, is a fatal
// error. The contents are undefined.
void* Z_TagMalloc(size_t size, int tag);
// Releases a block; null is ignored. A damaged header is a fatal error; a
// damaged tail mark is reported and the block released all the same.
void Z_Free(void* pointer);
// Releases every block carrying this tag.
void Z_FreeTags(int tag);
// Releases every block (process end); stops at the first damaged header.
void Z_FreeAll();
// A zone copy of the text (null copies as "").
char* Z_CopyString(const char* text, int tag);
// As Z_CopyString, except that "" and "0".."9" (and null, as "") come back
// as shared static blocks: read-only, and freeing them only lowers the
// Static counters.
char* Z_CopyValueString(const char* text, int tag);

// The game module's adapters (zeroed memory; game tags 765/766 map to
// DLL_GAME/DLL_LEVEL, others are offset by 34). A size of 0 or less is
// reported and gives null; freeing null is a fatal error.
void* Z_TagMallocGame(int size, int tag);
void Z_FreeGame(void* pointer);
void Z_FreeTagsGame(int tag);

// Statistics, for tests and z_stats.
struct zone_stats {
    int blocks;
    int bytes;  // header, caller bytes and tail mark of every block
};
zone_stats Z_TagStats(int tag);  // tag 0..33; zeros outside
zone_stats Z_TotalStats();       // every tag together
const char* Z_TagName(int tag);  // "Not tagged" outside 0..33
// Command z_stats: bytes and blocks of every tag in use, then the total.
void Z_Stats_f();
// Command z_check: walks the chain; a bad header, a bad tail mark or an
// untagged block is a fatal error, otherwise "Z_Check: all ok".
void Z_Check_f();

// ---- the hunk ----
// One region is filled at a time; finished regions stay valid until freed.
// Reserves max_size bytes (committed as they are used) and makes it the
// region being filled; returns its base. A failed reservation is fatal.
void* Hunk_Begin(size_t max_size);
// The next `size` bytes of the region being filled: rounded up to 32 bytes,
// zeroed, never null. No region, or one that would pass its max_size, is a
// fatal error.
void* Hunk_Alloc(size_t size);
// The bytes handed out from the region being filled so far.
size_t Hunk_End();
// Releases a whole region by its base (null is ignored); releasing the
// region being filled ends it.
void Hunk_Free(void* base);
