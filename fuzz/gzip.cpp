// Fuzzes the filesystem's loading of gzip-compressed loose files: arbitrary
// bytes as "basekv/fuzz.cfg.gz", loaded whole (inflated and, with
// FS_NO_GZIP, as they are) and read through a handle in small and large
// pieces. Whatever loads must be what the handle reads, a load must never
// exceed its limit, and nothing the filesystem took may stay taken.
// Content that loads is also written back through the gzip writer and must
// load again unchanged.
//
// Seeds are gzip files made by the filesystem's own gzip writer: a
// configuration, empty content, every byte value, a long run, a file of two
// members (written, then appended to) and one flushed after every write.
#include <cstring>
#include <string>
#include <vector>

#include "filesystem/filesystem.h"
#include "fuzz/fuzz_setup.h"

namespace {

using fuzz_setup::check;

constexpr const char* INPUT_NAME = "fuzz.cfg.gz";
constexpr const char* ROUND_TRIP_NAME = "again.cfg.gz";
constexpr int ROUND_TRIP_MAX = 1 << 16;  // larger content would only slow the run

// Writes `pieces` through one handle of the filesystem's writer (mode as
// given) to `name`.
void write_through_filesystem(const char* name, int mode, const std::vector<std::string>& pieces) {
    int handle = 0;
    if (FS_FOpenFile(name, &handle, mode) < 0) abort();
    for (const std::string& piece : pieces)
        if (FS_Write(piece.data(), static_cast<int>(piece.size()), handle) != static_cast<int>(piece.size())) abort();
    FS_FCloseFile(handle);
}

// The bytes of a file in the game directory as they lie on disk.
std::string raw_bytes(const char* name) {
    void* data = nullptr;
    int length = FS_LoadFile(name, &data, FS_NO_GZIP);
    if (length < 0) abort();
    std::string bytes(static_cast<const char*>(data), static_cast<size_t>(length));
    FS_FreeFile(data);
    return bytes;
}

std::vector<std::string> gzip_seeds() {
    const char* name = "seed.cfg.gz";
    std::vector<std::string> seeds;
    auto add = [&](int mode, const std::vector<std::string>& pieces) {
        write_through_filesystem(name, mode, pieces);
        seeds.push_back(raw_bytes(name));
    };
    add(FS_MODE_WRITE, {"bind w +forward\nset name \"player\"\nexec other.cfg\n"});
    add(FS_MODE_WRITE, {});
    std::string all_bytes;
    for (int i = 0; i < 512; i++) all_bytes += static_cast<char>(i & 0xff);
    add(FS_MODE_WRITE, {all_bytes});
    add(FS_MODE_WRITE, {std::string(20000, 'a')});
    write_through_filesystem(name, FS_MODE_WRITE, {"first member\n"});
    add(FS_MODE_APPEND, {"second member\n"});
    add(FS_MODE_WRITE | FS_FLUSH_SYNC, {"one ", "piece ", "at a time\n"});
    std::filesystem::remove(fuzz_setup::root + "/basekv/" + name);
    return seeds;
}

// Reads a whole handle in pieces of `piece` bytes.
std::string read_in_pieces(int handle, int piece) {
    std::string out;
    std::vector<char> buffer(static_cast<size_t>(piece));
    int got;
    while ((got = FS_Read(buffer.data(), piece, handle)) > 0) {
        check(got <= piece);
        out.append(buffer.data(), static_cast<size_t>(got));
        if (got < piece) break;
    }
    return out;
}

void check_released() {
    check(Z_TagStats(TAG_FS_FILES).blocks == 0);
    // Every handle is free again: all of them can be opened at once.
    int handles[MAX_FILE_HANDLES];
    for (int& h : handles) check(FS_FOpenFile(INPUT_NAME, &h, FS_MODE_READ | FS_NO_GZIP) >= 0);
    for (int h : handles) FS_FCloseFile(h);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    fuzz_setup::make_game_tree();
    FS_InitFilesystem();
    fuzz_setup::write_seeds(*argc, *argv, gzip_seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    std::string input(reinterpret_cast<const char*>(data), size);
    fuzz_setup::write_file(fuzz_setup::root + "/basekv/" + INPUT_NAME, input);
    FS_FlushListingCache();  // written behind the filesystem's back

    // Unchanged, the file is its bytes.
    check(raw_bytes(INPUT_NAME) == input);

    void* loaded = nullptr;
    int length = FS_LoadFile(INPUT_NAME, &loaded);
    std::string content;
    if (length >= 0) {
        check(loaded != nullptr);
        check(static_cast<const char*>(loaded)[length] == 0);
        content.assign(static_cast<const char*>(loaded), static_cast<size_t>(length));
        FS_FreeFile(loaded);
        // Only testing for the file gives the same answer.
        check(FS_LoadFile(INPUT_NAME, nullptr) == length);
    }

    // Through a handle: what a load accepts, the handle reads the same in
    // pieces of any size; a gzip handle has no known length.
    for (int piece : {7, 4096, FS_IO_PIECE + 1}) {
        int handle = 0;
        if (FS_FOpenFile(INPUT_NAME, &handle, FS_MODE_READ) < 0) {
            check(length < 0);
            check(handle == 0);
            break;
        }
        check(FS_GetFileLength(handle) == -1);
        std::string read = read_in_pieces(handle, piece);
        FS_FCloseFile(handle);
        if (length >= 0) check(read == content);
        if (length >= 0 && piece == 7) {
            // A second read at the end gives nothing more.
            int again = 0;
            check(FS_FOpenFile(INPUT_NAME, &again, FS_MODE_READ) >= 0);
            std::string whole = read_in_pieces(again, length + 1);
            char extra;
            check(FS_Read(&extra, 1, again) == 0);
            FS_FCloseFile(again);
            check(whole == content);
        }
    }

    // What loads survives the writer and loads again unchanged.
    if (length >= 0 && length <= ROUND_TRIP_MAX) {
        write_through_filesystem(ROUND_TRIP_NAME, FS_MODE_WRITE, {content});
        void* again = nullptr;
        int again_length = FS_LoadFile(ROUND_TRIP_NAME, &again);
        check(again_length == length);
        check(memcmp(again, content.data(), content.size()) == 0);
        FS_FreeFile(again);
    }
    check_released();
    return 0;
}
