// Writers for the archives the filesystem reads, so tests, fuzz seeds and
// benchmarks make their own fixtures: pack files, zip archives (through
// minizip's zip writer) and gzip data.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One member of a pack file: its name inside the pack and its bytes.
struct archive_entry {
    std::string name;
    std::string data;
};

// The bytes of a pack file: header, member data in order, then the
// directory. Names longer than 56 bytes are cut to 56 (no terminator).
std::string pack_image(const std::vector<archive_entry>& members);
// Offset of the directory entry `index` in a pack_image of `data_bytes`
// bytes of member data (for tests that damage entries).
size_t pack_entry_offset(size_t data_bytes, size_t index);
// Writes value little-endian over the four bytes at offset (inside bytes).
void put_le32(std::string& bytes, size_t offset, uint32_t value);

struct zip_entry {
    std::string name;
    std::string data;
    bool deflate = true;  // false: stored as it is
    // When not negative, the member is written as raw deflated data with
    // this uncompressed size in the directory (and the CRC of `data`), to
    // make members that lie about their size.
    int64_t stated_size = -1;
};
// Writes a zip archive; false when minizip refuses.
bool write_zip(const std::string& path, const std::vector<zip_entry>& members);

// A gzip stream (RFC 1952) of `data`; throws std::runtime_error when zlib
// fails.
std::string gzip_bytes(const std::string& data);
// Raw deflate of `data` (no header); throws like gzip_bytes.
std::string raw_deflate(const std::string& data);

// Writes bytes to a path, creating its parent directories; throws
// std::runtime_error when the file cannot be written.
void write_bytes(const std::string& path, const std::string& bytes);
// The bytes of a file; "" when it cannot be read.
std::string read_bytes(const std::string& path);

// A temporary game tree (removed at the end) and the filesystem started on
// it with `basedir` pointing there. The core must already be up.
struct game_tree {
    std::string root;  // the tree's directory (the base directory)
    game_tree();       // makes the directory; throws when it cannot
    ~game_tree();  // shuts the filesystem down first
    game_tree(const game_tree&) = delete;
    game_tree& operator=(const game_tree&) = delete;
    // root + "/" + relative.
    std::string path(const std::string& relative) const;
    // Writes a file below the root (parents created), as write_bytes does.
    void put(const std::string& relative, const std::string& bytes) const;
    // Forces `basedir` to the root and `game` to the mod named (the base game
    // for ""), then runs FS_InitFilesystem.
    void start(const char* game = "") const;
    // FS_LoadFile as a string; "<missing>" when it returns -1.
    std::string load(const char* name, int flags = 0) const;
};
