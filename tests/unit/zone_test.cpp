// Zone blocks, their statistics and guards, the static value strings, the
// game module's adapters and the hunk.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/core.h"
#include "tests/support/core_fixture.h"

namespace {

// Checks the zone allocator and the hunk from the outside, through returned pointers, block
// statistics, captured console text and process exits. The Zone fixture sets the zone up before a
// test and frees everything after it, so blocks a test leaves behind do not leak into the next.
// Death tests run their statement in a child process and therefore call Z_Init or Hunk_Begin
// themselves. Expected byte counts go through this helper, because the statistics count whole
// blocks with header and tail, not the requested size. The hunk tests follow the order begin,
// allocate, end, free.
constexpr int block_size(size_t requested) { return static_cast<int>(ZONE_HEADER_SIZE + requested + ZONE_TAIL_SIZE); }

struct Zone : ::testing::Test {
    void SetUp() override { Z_Init(); }
    void TearDown() override { Z_FreeAll(); }
};

// Where a block's pieces lie relative to the caller's pointer.
uint8_t* header_of(void* p) { return static_cast<uint8_t*>(p) - ZONE_HEADER_SIZE; }

TEST_F(Zone, StatisticsFollowTheStoredTag) {
    struct row {
        int tag;
        int counted_under;
    };
    // Tags 34 and above, negative tags and tags that only fit in 16 bits
    // after wrapping are all counted under "Not tagged".
    const row rows[] = {{TAG_CVARS, 7}, {TAG_DLL_LEVEL, 33}, {40, 0}, {-5, 0}, {65536 + 3, 3}, {32767, 0}};
    // 65539 is 0x10003, whose low 16 bits are 3, so it lands in entry 3. 32767 survives the
    // narrowing but is above 33, so it falls back to entry 0.
    for (const row& r : rows) {
        SCOPED_TRACE(r.tag);
        // The test compares against a snapshot, so it checks the change one block makes rather
        // than an absolute count.
        const zone_stats before = Z_TagStats(r.counted_under);
        void* p = Z_TagMalloc(10, r.tag);
        zone_stats after = Z_TagStats(r.counted_under);
        EXPECT_EQ(after.blocks, before.blocks + 1);
        EXPECT_EQ(after.bytes, before.bytes + block_size(10));
        Z_Free(p);
        after = Z_TagStats(r.counted_under);
        EXPECT_EQ(after.blocks, before.blocks);
        EXPECT_EQ(after.bytes, before.bytes);
    }
    EXPECT_EQ(Z_TotalStats().blocks, 0);
    EXPECT_EQ(Z_TotalStats().bytes, 0);
}

// Sizes 0 to 99 cover every remainder modulo 16, and size 0 must still give a valid aligned
// pointer.
TEST_F(Zone, CallerAreaIsAlignedAndUsable) {
    std::vector<void*> blocks;
    for (size_t size = 0; size < 100; size++) {
        void* p = Z_TagMalloc(size, TAG_TEMP);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u) << size;
        std::memset(p, 0xAB, size);
        // The blocks all stay live until the check has run, so a write past one of them would
        // still be there for Z_Check_f to find.
        blocks.push_back(p);
    }
    Z_Check_f();  // the writes stayed inside every block
    for (void* p : blocks) Z_Free(p);
    EXPECT_EQ(Z_TotalStats().blocks, 0);
}

// Freeing compares the tag stored in the block, while the statistics group several tags under one
// entry. Tag 40 shows the difference.
TEST_F(Zone, FreeTagsReleasesOnlyThatTag) {
    void* a = Z_TagMalloc(8, 40);
    Z_TagMalloc(8, TAG_CVARS);
    Z_TagMalloc(8, TAG_CVARS);
    Z_TagMalloc(8, TAG_COMMANDS);
    (void)a;

    Z_FreeTags(0);  // tag 40 is counted under entry 0 but is not tag 0
    EXPECT_EQ(Z_TagStats(TAG_NOT_TAGGED).blocks, 1);
    Z_FreeTags(40);
    EXPECT_EQ(Z_TagStats(TAG_NOT_TAGGED).blocks, 0);
    EXPECT_EQ(Z_TagStats(TAG_CVARS).blocks, 2);
    Z_FreeTags(TAG_CVARS);
    EXPECT_EQ(Z_TagStats(TAG_CVARS).blocks, 0);
    EXPECT_EQ(Z_TagStats(TAG_COMMANDS).blocks, 1);
    // One TAG_COMMANDS block is still live here, so this call has real work to do.
    Z_FreeAll();
    EXPECT_EQ(Z_TotalStats().blocks, 0);
    EXPECT_EQ(Z_TotalStats().bytes, 0);
    Z_Check_f();  // the chain is empty and sound again
}

// The plain Z_Free accepts null, whereas the game's Z_FreeGame treats it as fatal.
TEST_F(Zone, FreeOfNullDoesNothing) {
    Z_TagMalloc(4, TAG_TEMP);
    Z_Free(nullptr);
    EXPECT_EQ(Z_TotalStats().blocks, 1);
}

TEST_F(Zone, StatsListsLiveTagsAndRunningTotal) {
    Z_TagMalloc(100, TAG_CVARS);
    Z_TagMalloc(20, TAG_CVARS);
    Z_TagMalloc(5, TAG_COMMANDS);
    // A tag whose blocks are all gone must get no row and must not count in the total.
    void* gone = Z_TagMalloc(5, TAG_FS_FILES);
    Z_Free(gone);
    // Capturing starts after the allocations, so the comparison covers just what Z_Stats_f prints.
    print_capture out;
    Z_Stats_f();
    char expected[512];
    // The Commands row comes first although the Cvars blocks were allocated earlier, so rows do
    // not follow allocation order. Each name is padded or cut to 14 characters.
    std::snprintf(expected, sizeof expected,
                  "%14.14s: %8i bytes %5i blocks\n%14.14s: %8i bytes %5i blocks\n RUNNING_TOTAL: %8i bytes %5i blocks\n",
                  "Commands", block_size(5), 1, "Cvars", block_size(100) + block_size(20), 2,
                  block_size(5) + block_size(100) + block_size(20), 3);
    EXPECT_EQ(out.text(), expected);
}

// A bad tail is only reported by Z_Free, which then carries on, while a bad header magic ends the
// program.
TEST_F(Zone, DamagedTailIsReportedAndTheBlockStillReleased) {
    char* p = static_cast<char*>(Z_TagMalloc(10, TAG_CVARS));
    p[10] = 'x';  // one byte past the caller's area
    print_capture out;
    Z_Free(p);
    EXPECT_EQ(out.text(), "Z_Free: bad tail, tagged 7:Cvars\n");
    // The statistics must drop back too, or the damaged block would be counted for ever.
    EXPECT_EQ(Z_TagStats(TAG_CVARS).blocks, 0);
    EXPECT_EQ(Z_TagStats(TAG_CVARS).bytes, 0);
    Z_Check_f();  // and it is no longer on the chain
}

TEST_F(Zone, CheckReportsAllOk) {
    Z_TagMalloc(3, TAG_TEMP);
    print_capture out;
    Z_Check_f();
    EXPECT_EQ(out.text(), "Z_Check: all ok\n");
}

// Each kind of damage that z_check finds ends the program with its own text.
TEST(ZoneDeath, CheckEndsTheProgramOnDamage) {
    struct row {
        const char* name;
        // Both pointers are passed because tail damage is placed relative to the caller's area and
        // magic damage relative to the header. Lambdas without captures convert to this plain
        // function pointer.
        void (*damage)(uint8_t* header, char* data);
        const char* message;
    };
    const row rows[] = {
        {"tail", [](uint8_t*, char* data) { data[10] = 0; }, "Z_Check: bad tail with tag 7"},
        {"magic", [](uint8_t* header, char*) { header[0] ^= 0xFF; }, "Z_Check: bad magic"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // The child builds its own zone, so the deliberate damage never reaches the parent's. The
        // message is matched as a regular expression against the child's stderr.
        EXPECT_EXIT(
            {
                Z_Init();
                char* p = static_cast<char*>(Z_TagMalloc(10, TAG_CVARS));
                r.damage(header_of(p), p);
                Z_Check_f();
            },
            ::testing::ExitedWithCode(1), r.message);
    }
    // Nothing is damaged here: the allocation with TAG_NOT_TAGGED goes through and the check alone
    // rejects the tag.
    EXPECT_EXIT(
        {
            Z_Init();
            Z_TagMalloc(10, TAG_NOT_TAGGED);
            Z_Check_f();
        },
        ::testing::ExitedWithCode(1), "Z_Check: bad tag");
}

// XOR changes the magic byte whatever its value is, so the test needs no knowledge of the magic
// number.
TEST(ZoneDeath, FreeWithBadMagicIsFatal) {
    EXPECT_EXIT(
        {
            Z_Init();
            char* p = static_cast<char*>(Z_TagMalloc(10, TAG_TEMP));
            header_of(p)[1] ^= 0x40;
            Z_Free(p);
        },
        ::testing::ExitedWithCode(1), "Z_Free: bad magic");
}

TEST(ZoneDeath, ImpossibleSizeIsAFatalAllocationFailure) {
    // A size that would wrap the 32-bit block size must never produce a small
    // block.
    for (size_t size : {size_t{0x7FFFFFFF}, size_t{0xFFFFFFFF}, SIZE_MAX}) {
        // The byte count is left open in the pattern. The tag number and name run together here,
        // unlike the "7:Cvars" form that Z_Free prints.
        EXPECT_EXIT(
            {
                Z_Init();
                Z_TagMalloc(size, TAG_FS_FILES);
            },
            ::testing::ExitedWithCode(1), "Z_TagMalloc: failed on allocation of [0-9]+ bytes, tagged 8FS_Files");
    }
}

TEST_F(Zone, ValueStringsUseStaticBlocksForEmptyAndDigits) {
    for (const char* text : {"", "0", "7", "9"}) {
        SCOPED_TRACE(text);
        // The baseline is taken again for each string because the last copy of a pass is never
        // freed, which leaves the static count one higher for the next pass.
        const zone_stats before = Z_TagStats(TAG_STATIC);
        char* a = Z_CopyValueString(text, TAG_CVARS);
        char* b = Z_CopyValueString(text, TAG_CVARS);
        EXPECT_STREQ(a, text);
        EXPECT_EQ(a, b) << "one shared block per string";
        // Both calls return the same address, yet each one counts as a block, so each needs its
        // own Z_Free to balance the statistics.
        EXPECT_EQ(Z_TagStats(TAG_STATIC).blocks, before.blocks + 2);
        // A static block is counted as two bytes plus overhead, room for a digit and its
        // terminator, and the empty string counts the same.
        EXPECT_EQ(Z_TagStats(TAG_STATIC).bytes, before.bytes + 2 * block_size(2));
        EXPECT_EQ(Z_TagStats(TAG_CVARS).blocks, 0);
        Z_Free(a);
        Z_Free(b);
        EXPECT_EQ(Z_TagStats(TAG_STATIC).blocks, before.blocks);
        EXPECT_EQ(Z_TagStats(TAG_STATIC).bytes, before.bytes);
        EXPECT_STREQ(Z_CopyValueString(text, TAG_CVARS), text) << "still intact after being freed";
    }
    // Two digits, a letter, a sign and a space all miss the static case and get a block under the
    // caller's tag. "77" asks for 3 bytes with its terminator.
    for (const char* text : {"77", "a", "-1", " "}) {
        SCOPED_TRACE(text);
        char* copy = Z_CopyValueString(text, TAG_CVARS);
        EXPECT_STREQ(copy, text);
        EXPECT_EQ(Z_TagStats(TAG_CVARS).blocks, 1);
        EXPECT_EQ(Z_TagStats(TAG_CVARS).bytes, block_size(std::strlen(text) + 1));
        Z_Free(copy);
        EXPECT_EQ(Z_TagStats(TAG_CVARS).blocks, 0);
    }
    Z_Check_f();  // static blocks never joined the chain
}

TEST_F(Zone, CopyStringAllocatesLengthPlusOne) {
    char* copy = Z_CopyString("hello", TAG_ALIASES);
    EXPECT_STREQ(copy, "hello");
    EXPECT_EQ(Z_TagStats(TAG_ALIASES).bytes, block_size(6));
    char* one = Z_CopyString("5", TAG_ALIASES);  // no static shortcut here
    EXPECT_EQ(Z_TagStats(TAG_ALIASES).blocks, 2);
    Z_Free(one);
    Z_Free(copy);
}

// The adapters translate the game's tag numbers to engine tags, refuse sizes of zero or less with
// a message and a null result, and clear the memory they return.
TEST_F(Zone, GameAdaptersMapTagsAndZeroMemory) {
    print_capture out;
    EXPECT_EQ(Z_TagMallocGame(0, 765), nullptr);
    EXPECT_EQ(Z_TagMallocGame(-3, 766), nullptr);
    EXPECT_EQ(out.text(),
              "Z_TagMallocGame: Game DLL tried to allocate 0 bytes, tag 765!\n"
              "Z_TagMallocGame: Game DLL tried to allocate -3 bytes, tag 766!\n");
    EXPECT_EQ(Z_TotalStats().blocks, 0);

    // Leave dirty memory behind for the heap to hand out again.
    void* dirty = Z_TagMalloc(64, TAG_TEMP);
    std::memset(dirty, 0xA5, 64);
    Z_Free(dirty);

    struct row {
        int game_tag;
        int stored_tag;
        int counted_under;
    };
    // Game tags 5 and 0 are stored as 39 and 34, moved up by 34, which puts them past the named
    // tags and under entry 0. 765 and 766 have engine tags of their own.
    const row rows[] = {{765, TAG_DLL_GAME, TAG_DLL_GAME}, {766, TAG_DLL_LEVEL, TAG_DLL_LEVEL}, {5, 39, 0}, {0, 34, 0}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.game_tag);
        const uint8_t* p = static_cast<uint8_t*>(Z_TagMallocGame(62, r.game_tag));
        ASSERT_NE(p, nullptr);
        for (int i = 0; i < 62; i++) ASSERT_EQ(p[i], 0) << i;
        EXPECT_EQ(Z_TagStats(r.counted_under).blocks, 1);
        EXPECT_EQ(Z_TagStats(r.counted_under).bytes, block_size(62));
        // Tags 34 and 39 share one statistics entry, so only freeing by the exact stored tag
        // proves the mapping.
        Z_FreeTags(r.stored_tag);  // the engine-side tag really is this one
        EXPECT_EQ(Z_TagStats(r.counted_under).blocks, 0);
    }

    Z_TagMallocGame(16, 765);
    Z_TagMallocGame(16, 766);
    Z_TagMallocGame(16, 766);
    Z_TagMallocGame(16, 1);
    // Z_FreeTagsGame takes the game's numbering: both 766 blocks go and the 765 block stays.
    Z_FreeTagsGame(766);
    EXPECT_EQ(Z_TagStats(TAG_DLL_LEVEL).blocks, 0);
    EXPECT_EQ(Z_TagStats(TAG_DLL_GAME).blocks, 1);
    Z_FreeTagsGame(1);
    EXPECT_EQ(Z_TagStats(TAG_NOT_TAGGED).blocks, 0);
    void* p = Z_TagMallocGame(16, 765);
    Z_FreeGame(p);
    // The one left is the 765 block from before, since Z_FreeGame released just the newer one.
    EXPECT_EQ(Z_TagStats(TAG_DLL_GAME).blocks, 1);
}

TEST(ZoneDeath, GameFreeOfNullIsFatal) {
    EXPECT_EXIT(
        {
            Z_Init();
            Z_FreeGame(nullptr);
        },
        ::testing::ExitedWithCode(1), "Z_FreeGame: null pointer from Game DLL");
}

// ---- hunk ----

TEST(Hunk, AllocationsRoundTo32AndReadAsZero) {
    uint8_t* base = static_cast<uint8_t*>(Hunk_Begin(1 << 20));
    struct row {
        size_t size;
        size_t rounded;
    };
    // The running ends are 32, 64, 128, 128, 5152 and 105152, well inside the 1 MiB region. The
    // zero-size request returns the current end without moving it.
    const row rows[] = {{1, 32}, {32, 32}, {33, 64}, {0, 0}, {5000, 5024}, {100000, 100000}};
    size_t used = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.size);
        uint8_t* p = static_cast<uint8_t*>(Hunk_Alloc(r.size));
        EXPECT_EQ(p, base + used) << "contiguous";
        for (size_t i = 0; i < r.size; i++) ASSERT_EQ(p[i], 0);
        // Dirtying the block means a later allocation that overlapped it would fail its zero
        // check.
        std::memset(p, 0x5A, r.size);
        used += r.rounded;
        // Hunk_End is called after each allocation and must not close the region to the next one.
        EXPECT_EQ(Hunk_End(), used);
    }
    Hunk_Free(base);
}

// 992 is 31 times 32 and fits in 1000. One more byte rounds to 32 and would reach 1024, so the
// limit is the requested size, not a rounded one. Exit code 3 keeps a wrong Hunk_End result apart
// from the expected exit.
TEST(Hunk, ExactFitThenOverflow) {
    EXPECT_EXIT(
        {
            Hunk_Begin(1000);
            Hunk_Alloc(992);
            if (Hunk_End() != 992) _exit(3);
            std::fputs("fits ", stderr);  // the first request must have succeeded
            Hunk_Alloc(1);
        },
        ::testing::ExitedWithCode(1), "fits Hunk_Alloc overflow");
}

TEST(Hunk, SizesThatWouldWrapOverflow) {
    // Rounding SIZE_MAX up to 32 would wrap to 0. SIZE_MAX - 31 is already a multiple of 32, but
    // adding the 64 bytes in use would wrap to 32. 1 << 40 does not wrap and is simply too large.
    for (size_t size : {SIZE_MAX, SIZE_MAX - 31, size_t{1} << 40}) {
        EXPECT_EXIT(
            {
                Hunk_Begin(4096);
                Hunk_Alloc(64);
                Hunk_Alloc(size);
            },
            ::testing::ExitedWithCode(1), "Hunk_Alloc overflow");
    }
}

// Beginning a new region must leave earlier ones untouched, and regions may be freed in another
// order than they were made.
TEST(Hunk, FinishedRegionsStayValidWhileAnotherFills) {
    uint8_t* first = static_cast<uint8_t*>(Hunk_Begin(1 << 16));
    std::memset(Hunk_Alloc(3000), 1, 3000);
    Hunk_End();
    uint8_t* second = static_cast<uint8_t*>(Hunk_Begin(1 << 16));
    std::memset(Hunk_Alloc(5000), 2, 5000);
    Hunk_End();
    uint8_t* third = static_cast<uint8_t*>(Hunk_Begin(1 << 16));
    std::memset(Hunk_Alloc(7000), 3, 7000);
    // 7000 rounds up to 219 times 32, and the figure covers the third region alone.
    EXPECT_EQ(Hunk_End(), 7008u);
    for (int i = 0; i < 3000; i++) ASSERT_EQ(first[i], 1);
    for (int i = 0; i < 5000; i++) ASSERT_EQ(second[i], 2);
    Hunk_Free(second);
    for (int i = 0; i < 3000; i++) ASSERT_EQ(first[i], 1);
    for (int i = 0; i < 7000; i++) ASSERT_EQ(third[i], 3);
    Hunk_Free(first);
    Hunk_Free(third);
    Hunk_Free(nullptr);
}

// The access fault is turned into an exit code of its own, so the test reads
// the same with and without a sanitizer's fault handler.
void exit_on_fault(int) { _exit(42); }

// The write at 1 << 19 is halfway into the reservation, far beyond the 100 bytes asked for. The
// handlers are installed in the child, so the test process keeps its own.
TEST(HunkDeath, ReservedButUncommittedMemoryIsNotAccessible) {
    EXPECT_EXIT(
        {
            std::signal(SIGSEGV, exit_on_fault);
            std::signal(SIGBUS, exit_on_fault);
            volatile uint8_t* base = static_cast<uint8_t*>(Hunk_Begin(1 << 20));
            Hunk_Alloc(100);
            base[0] = 1;       // committed
            base[1 << 19] = 1;  // reserved only
        },
        ::testing::ExitedWithCode(42), "");
}

// Freeing the region leaves no room behind, so even a small request ends in the ordinary overflow
// error rather than a write to released memory.
TEST(HunkDeath, AllocAfterTheRegionIsFreedFails) {
    EXPECT_EXIT(
        {
            void* base = Hunk_Begin(4096);
            Hunk_Free(base);
            Hunk_Alloc(16);
        },
        ::testing::ExitedWithCode(1), "Hunk_Alloc overflow");
}

}  // namespace
