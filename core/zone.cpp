// Zone memory: tagged blocks over the process heap, each with a guard word at
// both ends and membership of one circular chain of live blocks. The hunk: one
// reserved address range per model, committed page by page as it fills.

#include "core/zone.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cstddef>

#include "core/common.h"

namespace {

constexpr uint16_t ZONE_MAGIC = 0x1D1D;
constexpr uint16_t ZONE_TAIL = 0x5B7B;
constexpr size_t TAIL_SIZE = ZONE_TAIL_SIZE;

// 24 bytes of fields padded to 32, so the caller's area keeps the heap's
// 16-byte alignment.
struct alignas(16) zone_block {
    uint16_t magic;
    int16_t tag;
    int32_t size;  // header + caller bytes + tail mark
    zone_block* prev;
    zone_block* next;
};
static_assert(sizeof(zone_block) == ZONE_HEADER_SIZE);

// The largest caller size whose block size still fits the 32-bit size field.
constexpr size_t ZONE_MAX_REQUEST = INT32_MAX - sizeof(zone_block) - TAIL_SIZE;

zone_block zone_chain = {0, 0, 0, &zone_chain, &zone_chain};

zone_stats tag_stats[TAG_MAX_STATS];

constexpr const char* tag_names[TAG_MAX_STATS] = {
    "Not tagged",   "Static",          "Temp",          "Commands",        "Aliases",        "Triggers",
    "Macros",       "Cvars",           "FS_Files",      "FS_Paks",         "FS_Filelist",    "FS_Searchpath",
    "CLIENTS",      "CL_ENTS",         "Keybindings",   "CL_SFX",          "CL_Soundcache",  "CL_LoadPCX",
    "CL_CINEMA",    "CL_Loc",          "CL_Ignore",     "CL_Drawstring",   "CL_Download",    "X86CACHE",
    "SYS_Clipboard", "MENU",           "MP3_List",      "AVI_Framebuffer", "R_Models",       "R_Images",
    "R_Resample",   "R_Screenshot",    "DLL_GAME",      "DLL_LEVEL",
};

// Statistics entry of a stored tag: tags outside 0..33 (the game module's,
// and any negative value) are all counted under "Not tagged".
int stats_index(int16_t tag) { return (tag >= 0 && tag < TAG_MAX_STATS) ? tag : 0; }

uint8_t* block_data(zone_block* block) { return reinterpret_cast<uint8_t*>(block) + sizeof(zone_block); }

// The tail mark sits directly after the caller's bytes, at any alignment.
uint16_t read_tail(const zone_block* block) {
    uint16_t tail;
    std::memcpy(&tail, reinterpret_cast<const uint8_t*>(block) + block->size - TAIL_SIZE, sizeof tail);
    return tail;
}

void write_tail(zone_block* block) {
    std::memcpy(reinterpret_cast<uint8_t*>(block) + block->size - TAIL_SIZE, &ZONE_TAIL, sizeof ZONE_TAIL);
}

// The eleven static string blocks: "" and "0".."9". Complete blocks with
// tag Static and a valid tail, never chained; read-only, because every
// variable whose value is one of these strings shares the same block.
struct static_string_block {
    zone_block header;
    char data[2];
    uint16_t tail;
};
static_assert(offsetof(static_string_block, data) == sizeof(zone_block));
static_assert(offsetof(static_string_block, tail) == sizeof(zone_block) + 2);

constexpr int32_t STATIC_BLOCK_SIZE = sizeof(zone_block) + 2 + TAIL_SIZE;

constexpr static_string_block make_static_block(char c) {
    return {{ZONE_MAGIC, TAG_STATIC, STATIC_BLOCK_SIZE, nullptr, nullptr}, {c, 0}, ZONE_TAIL};
}

const static_string_block static_empty = make_static_block(0);
const static_string_block static_digits[10] = {
    make_static_block('0'), make_static_block('1'), make_static_block('2'), make_static_block('3'),
    make_static_block('4'), make_static_block('5'), make_static_block('6'), make_static_block('7'),
    make_static_block('8'), make_static_block('9'),
};

char* hand_out_static(const static_string_block& block) {
    tag_stats[TAG_STATIC].blocks += 1;
    tag_stats[TAG_STATIC].bytes += block.header.size;
    return const_cast<char*>(block.data);
}

// Game module tags: 765 and 766 are its game and level lifetimes, any other
// tag is moved above the engine's own. Stored as 16 bits, like every tag.
int16_t game_tag(int tag) {
    if (tag == 765) return TAG_DLL_GAME;
    if (tag == 766) return TAG_DLL_LEVEL;
    return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(tag) + TAG_MAX_STATS));
}

}  // namespace

void Z_Init() {
    zone_chain.prev = zone_chain.next = &zone_chain;
    std::memset(tag_stats, 0, sizeof tag_stats);
}

void* Z_TagMalloc(size_t size, int tag) {
    const int16_t stored_tag = static_cast<int16_t>(tag);
    const int index = stats_index(stored_tag);
    zone_block* block = nullptr;
    if (size <= ZONE_MAX_REQUEST) block = static_cast<zone_block*>(std::malloc(size + sizeof(zone_block) + TAIL_SIZE));
    if (!block) {
        // A request too large for the size field fails like an exhausted heap.
        Com_Error(ERROR_FATAL, "Z_TagMalloc: failed on allocation of %llu bytes, tagged %i%s",
                  static_cast<unsigned long long>(size) + sizeof(zone_block) + TAIL_SIZE, tag, tag_names[index]);
    }
    const int32_t total = static_cast<int32_t>(size + sizeof(zone_block) + TAIL_SIZE);
    tag_stats[index].blocks += 1;
    tag_stats[index].bytes += total;

    block->magic = ZONE_MAGIC;
    block->tag = stored_tag;
    block->size = total;
    block->prev = &zone_chain;
    block->next = zone_chain.next;
    zone_chain.next->prev = block;
    zone_chain.next = block;
    write_tail(block);
    return block_data(block);
}

void Z_Free(void* pointer) {
    // Optional strings (old defaults, latched values) are freed unconditionally
    // by their owners; a null one has nothing to release.
    if (!pointer) return;
    zone_block* block = reinterpret_cast<zone_block*>(static_cast<uint8_t*>(pointer) - sizeof(zone_block));
    if (block->magic != ZONE_MAGIC) Com_Error(ERROR_FATAL, "Z_Free: bad magic");

    const int index = stats_index(block->tag);
    tag_stats[index].blocks -= 1;
    tag_stats[index].bytes -= block->size;

    if (read_tail(block) != ZONE_TAIL) Com_Print("Z_Free: bad tail, tagged %d:%s\n", block->tag, tag_names[index]);

    // Static blocks (the shared value strings) only lower their counters.
    if (block->tag == TAG_STATIC) return;

    block->prev->next = block->next;
    block->next->prev = block->prev;
    std::free(block);
}

void Z_FreeTags(int tag) {
    const int16_t stored_tag = static_cast<int16_t>(tag);
    zone_block* next;
    for (zone_block* block = zone_chain.next; block != &zone_chain; block = next) {
        next = block->next;
        if (block->tag == stored_tag) Z_Free(block_data(block));
    }
}

void Z_FreeAll() {
    // Runs at process end, also on the way out of a fatal error: a damaged
    // header ends the walk (its links cannot be followed, and a second fatal
    // error here would hide the first one's message); the rest goes with the
    // process.
    zone_block* next;
    for (zone_block* block = zone_chain.next; block != &zone_chain; block = next) {
        if (block->magic != ZONE_MAGIC) return;
        next = block->next;
        Z_Free(block_data(block));
    }
}

char* Z_CopyString(const char* text, int tag) {
    if (!text) text = "";
    const size_t length = std::strlen(text);
    char* copy = static_cast<char*>(Z_TagMalloc(length + 1, tag));
    std::memcpy(copy, text, length + 1);
    return copy;
}

char* Z_CopyValueString(const char* text, int tag) {
    if (!text || !text[0]) return hand_out_static(static_empty);
    if (text[0] >= '0' && text[0] <= '9' && !text[1]) return hand_out_static(static_digits[text[0] - '0']);
    return Z_CopyString(text, tag);
}

void* Z_TagMallocGame(int size, int tag) {
    if (size <= 0) {
        Com_Print("Z_TagMallocGame: Game DLL tried to allocate %i bytes, tag %i!\n", size, tag);
        return nullptr;
    }
    void* memory = Z_TagMalloc(static_cast<size_t>(size), game_tag(tag));
    std::memset(memory, 0, static_cast<size_t>(size));
    return memory;
}

void Z_FreeGame(void* pointer) {
    if (!pointer) Com_Error(ERROR_FATAL, "Z_FreeGame: null pointer from Game DLL");
    Z_Free(pointer);
}

void Z_FreeTagsGame(int tag) { Z_FreeTags(game_tag(tag)); }

zone_stats Z_TagStats(int tag) {
    if (tag < 0 || tag >= TAG_MAX_STATS) return {0, 0};
    return tag_stats[tag];
}

zone_stats Z_TotalStats() {
    zone_stats total = {0, 0};
    for (const zone_stats& entry : tag_stats) {
        total.blocks += entry.blocks;
        total.bytes += entry.bytes;
    }
    return total;
}

const char* Z_TagName(int tag) { return tag_names[(tag >= 0 && tag < TAG_MAX_STATS) ? tag : 0]; }

void Z_Stats_f() {
    for (int tag = 0; tag < TAG_MAX_STATS; tag++) {
        if (!tag_stats[tag].blocks) continue;
        Com_Print("%14.14s: %8i bytes %5i blocks\n", tag_names[tag], tag_stats[tag].bytes, tag_stats[tag].blocks);
    }
    const zone_stats total = Z_TotalStats();
    Com_Print(" RUNNING_TOTAL: %8i bytes %5i blocks\n", total.bytes, total.blocks);
}

void Z_Check_f() {
    for (zone_block* block = zone_chain.next; block != &zone_chain; block = block->next) {
        if (block->magic != ZONE_MAGIC) Com_Error(ERROR_FATAL, "Z_Check: bad magic");
        if (read_tail(block) != ZONE_TAIL) Com_Error(ERROR_FATAL, "Z_Check: bad tail with tag %i", block->tag);
        if (block->tag == TAG_NOT_TAGGED) Com_Error(ERROR_FATAL, "Z_Check: bad tag");
    }
    Com_Print("Z_Check: all ok\n");
}

// ---- hunk ----
//
// Each region is one anonymous mapping: a first page that records the
// mapping's length (so Hunk_Free needs only the base), then the reserved
// range itself, inaccessible until committed.

namespace {

struct hunk_region_header {
    size_t mapping_size;
};

uint8_t* hunk_base;
size_t hunk_max_size;
size_t hunk_used;
size_t hunk_committed;

size_t page_size() {
    static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

size_t round_up(size_t value, size_t step) { return (value + step - 1) / step * step; }

constexpr size_t HUNK_COMMIT_STEP = 64 * 1024;

}  // namespace

void* Hunk_Begin(size_t max_size) {
    const size_t page = page_size();
    if (max_size > SIZE_MAX / 2) Sys_Error("VirtualAlloc reserve failed");
    const size_t mapping_size = page + round_up(max_size, page);
    void* mapping = mmap(nullptr, mapping_size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapping == MAP_FAILED) Sys_Error("VirtualAlloc reserve failed");
    if (mprotect(mapping, page, PROT_READ | PROT_WRITE) != 0) {
        munmap(mapping, mapping_size);
        Sys_Error("VirtualAlloc reserve failed");
    }
    static_cast<hunk_region_header*>(mapping)->mapping_size = mapping_size;

    hunk_base = static_cast<uint8_t*>(mapping) + page;
    hunk_max_size = max_size;
    hunk_used = 0;
    hunk_committed = 0;
    return hunk_base;
}

void* Hunk_Alloc(size_t size) {
    if (!hunk_base) Sys_Error("Hunk_Alloc overflow");
    // Rounding and the running total are checked against the region's size
    // before any arithmetic can wrap.
    if (size > hunk_max_size - hunk_used) Sys_Error("Hunk_Alloc overflow");
    const size_t rounded = round_up(size, 32);
    if (rounded > hunk_max_size - hunk_used) Sys_Error("Hunk_Alloc overflow");
    hunk_used += rounded;

    if (hunk_used > hunk_committed) {
        // Commit ahead in steps of 64 KiB: a model load makes thousands of
        // small requests, and each change of protection is a system call.
        size_t commit = round_up(hunk_used, HUNK_COMMIT_STEP);
        const size_t reserved = round_up(hunk_max_size, page_size());
        if (commit > reserved) commit = reserved;
        if (mprotect(hunk_base, commit, PROT_READ | PROT_WRITE) != 0)
            Sys_Error("VirtualAlloc commit failed.\n%s", std::strerror(errno));
        hunk_committed = commit;
    }
    return hunk_base + hunk_used - rounded;
}

size_t Hunk_End() { return hunk_used; }

void Hunk_Free(void* base) {
    if (!base) return;
    uint8_t* mapping = static_cast<uint8_t*>(base) - page_size();
    const size_t mapping_size = reinterpret_cast<hunk_region_header*>(mapping)->mapping_size;
    if (munmap(mapping, mapping_size) != 0) Sys_Error("Hunk_Free: %s", std::strerror(errno));
    // Freeing the region being filled ends it: a later Hunk_Alloc must not
    // write into unmapped memory.
    if (base == hunk_base) {
        hunk_base = nullptr;
        hunk_max_size = hunk_used = hunk_committed = 0;
    }
}
