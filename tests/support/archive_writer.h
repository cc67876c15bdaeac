// Writers for the archives the filesystem reads, so tests, fuzz seeds and
// benchmarks make their own fixtures: pack files, zip archives (through
// minizip's zip writer) and gzip data.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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
void put_le32(std::string& bytes, size_t offset, uint32_t value);

struct zip_entry {
    std::string name;
    std::string data;
    bool deflate = true;
    // When not negative, the member is written as raw deflated data with
    // this uncompressed size in the directory (and the CRC of `data`), to
    // make members that lie about their size.
    int64_t stated_size = -1;
};
// Writes a zip archive; false when minizip refuses.
bool write_zip(const std::string& path, const std::vector<zip_entry>& members);

// A gzip stream (RFC 1952) of `data`.
std::string gzip_bytes(const std::string& data);
// Raw deflate of `data`.
std::string raw_deflate(const std::string& data);

// Writes bytes to a path, creating its parent directories.
void write_bytes(const std::string& path, const std::string& bytes);
std::string read_bytes(const std::string& path);

// A temporary game tree (removed at the end) and the filesystem started on
// it with `basedir` pointing there. The core must already be up.
struct game_tree {
    std::string root;
    game_tree();
    ~game_tree();  // shuts the filesystem down first
    game_tree(const game_tree&) = delete;
    game_tree& operator=(const game_tree&) = delete;
    std::string path(const std::string& relative) const;
    void put(const std::string& relative, const std::string& bytes) const;
    void start(const char* game = "") const;
    // FS_LoadFile as a string; "<missing>" when it returns -1.
    std::string load(const char* name, int flags = 0) const;
};
