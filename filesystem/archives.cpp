// Pack files ("PACK") and zip archives ("pkz"): reading their directories
// into one zone block each, and the hash lookup of members.
//
// Archive directories are outside input. Every offset, length and count is
// checked against the file before anything is allocated or read; a damaged
// archive is refused whole with a message, so a data set is never used in
// part, and the program goes on with the other archives.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <string>
#include <vector>

#include "core/core.h"
#include "filesystem/fs_local.h"

uint32_t Com_HashPath(const char* name) {
    uint32_t h = 0;
    for (const char* p = name; *p; p++) {
        signed char c = (signed char)*p;
        if (c >= 'A' && c <= 'Z') c = (signed char)(c + 32);
        if (c == '\\') c = '/';
        h = h * 33 + (uint32_t)(int32_t)c;
    }
    return h + (h >> 5);
}

int FS_HashSizeFor(int member_count) {
    if (member_count <= 1) return 1;
    int size = 1;
    while (size < member_count) size <<= 1;
    if (size > 32) size >>= 1;
    return size;
}

static uint32_t read_le32(const uint8_t* p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

namespace {
struct member_source {
    std::string name;
    uint64_t position;
    uint64_t file_number;
    int32_t length;
};
}  // namespace

static size_t align_up(size_t n) { return (n + 15) & ~(size_t)15; }

// Lays the record, members, buckets, names and path out in one block and
// fills the hash chains in directory order (each new member goes to the head
// of its bucket, so of two equal names the later one is found first).
static archive* build_archive(const char* path, const std::vector<member_source>& sources) {
    int count = (int)sources.size();
    int hash_size = FS_HashSizeFor(count);
    size_t names = 0;
    for (const member_source& m : sources) names += m.name.size() + 1;
    size_t path_length = strlen(path) + 1;
    size_t at_members = align_up(sizeof(archive));
    size_t at_buckets = at_members + align_up(sizeof(archive_member) * (size_t)count);
    size_t at_names = at_buckets + align_up(sizeof(archive_member*) * (size_t)hash_size);
    size_t total = at_names + names + path_length;
    auto* block = (uint8_t*)Z_TagMalloc(total, TAG_FS_PAKS);
    memset(block, 0, at_names);
    auto* arc = (archive*)block;
    arc->zip = nullptr;
    arc->pack_fd = -1;
    arc->member_count = count;
    arc->members = (archive_member*)(block + at_members);
    arc->buckets = (archive_member**)(block + at_buckets);
    arc->hash_size = hash_size;
    char* name_area = (char*)(block + at_names);
    for (int i = 0; i < count; i++) {
        const member_source& source = sources[(size_t)i];
        archive_member* m = &arc->members[i];
        memcpy(name_area, source.name.c_str(), source.name.size() + 1);
        m->name = name_area;
        name_area += source.name.size() + 1;
        m->position = source.position;
        m->file_number = source.file_number;
        m->length = source.length;
        uint32_t bucket = Com_HashPath(m->name) & (uint32_t)(hash_size - 1);
        m->next = arc->buckets[bucket];
        arc->buckets[bucket] = m;
    }
    arc->path = name_area;
    memcpy(arc->path, path, path_length);
    return arc;
}

const archive_member* FS_FindInArchive(const archive* arc, const char* name) {
    uint32_t bucket = Com_HashPath(name) & (uint32_t)(arc->hash_size - 1);
    for (const archive_member* m = arc->buckets[bucket]; m; m = m->next)
        if (Com_StrCaseCmp(m->name, name) == 0) return m;
    return nullptr;
}

void FS_CloseArchive(archive* arc) {
    if (!arc) return;
    if (arc->zip) unzClose(arc->zip);
    if (arc->pack_fd >= 0) close(arc->pack_fd);
    Z_Free(arc);
}

// Keeps the later of two members whose names are equal without regard to
// case (the one a lookup would find) and reports the earlier one.
static void drop_duplicates(const char* who, const char* path, std::vector<member_source>& sources) {
    std::vector<std::string> keys;
    keys.reserve(sources.size());
    for (const member_source& m : sources) {
        std::string key = m.name;
        for (char& c : key)
            if (c >= 'A' && c <= 'Z') c = (char)(c + 32);
        keys.push_back(std::move(key));
    }
    std::vector<size_t> order(sources.size());
    for (size_t i = 0; i < order.size(); i++) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return keys[a] != keys[b] ? keys[a] < keys[b] : a < b; });
    std::vector<bool> drop(sources.size(), false);
    bool any = false;
    for (size_t i = 0; i + 1 < order.size(); i++) {
        if (keys[order[i]] == keys[order[i + 1]]) {
            drop[order[i]] = true;
            any = true;
            Com_Print("%s: %s holds %s twice, the later one is used\n", who, path, sources[order[i]].name.c_str());
        }
    }
    if (!any) return;
    std::vector<member_source> kept;
    for (size_t i = 0; i < sources.size(); i++)
        if (!drop[i]) kept.push_back(std::move(sources[i]));
    sources = std::move(kept);
}

// ---------------------------------------------------------------------------
// Pack files

archive* FS_LoadPakFile(const char* path) {
    int64_t file_size = 0;
    int fd = fs_open_regular(path, &file_size);
    if (fd < 0) return nullptr;  // not there: the pack is simply not used
    struct fd_guard {
        int fd;
        ~fd_guard() {
            if (fd >= 0) close(fd);
        }
    } guard{fd};

    uint8_t header[PACK_HEADER_SIZE];
    if (pread(fd, header, sizeof header, 0) != (ssize_t)sizeof header) {
        Com_Print("FS_LoadPakFile: couldn't read pak header from %s\n", path);
        return nullptr;
    }
    if (memcmp(header, "PACK", 4) != 0) {
        Com_Print("FS_LoadPakFile: %s is not a packfile\n", path);
        return nullptr;
    }
    uint32_t dir_offset = read_le32(header + 4);
    uint32_t dir_length = read_le32(header + 8);
    if (dir_length % PACK_ENTRY_SIZE) {
        Com_Print("FS_LoadPakFile: bad packfile %s (directory length %u is not a multiple of %d)\n", path, dir_length,
                  PACK_ENTRY_SIZE);
        return nullptr;
    }
    uint32_t count = dir_length / PACK_ENTRY_SIZE;
    if (count == 0) {
        Com_Print("FS_LoadPakFile: '%s' has %i files", path, 0);
        return nullptr;
    }
    if ((int64_t)dir_offset > file_size) {
        Com_Print("FS_LoadPakFile: fseek() to offset %u in %s failed (corrupt packfile?)\n", dir_offset, path);
        return nullptr;
    }
    // Checked against the file before anything is allocated: a damaged
    // header cannot ask for more memory than the file holds.
    if ((int64_t)dir_offset + dir_length > file_size) {
        Com_Print("FS_LoadPakFile: error reading packfile directory from %s (failed to read %u bytes at %u)\n", path,
                  dir_length, dir_offset);
        return nullptr;
    }
    std::vector<uint8_t> directory(dir_length);
    if (pread(fd, directory.data(), dir_length, dir_offset) != (ssize_t)dir_length) {
        Com_Print("FS_LoadPakFile: error reading packfile directory from %s (failed to read %u bytes at %u)\n", path,
                  dir_length, dir_offset);
        return nullptr;
    }

    std::vector<member_source> sources;
    sources.reserve(count);
    for (uint32_t i = 0; i < count; i++) {
        uint8_t* entry = directory.data() + (size_t)i * PACK_ENTRY_SIZE;
        entry[PACK_NAME_SIZE - 1] = 0;  // only the first 55 characters count
        int32_t offset = (int32_t)read_le32(entry + PACK_NAME_SIZE);
        int32_t length = (int32_t)read_le32(entry + PACK_NAME_SIZE + 4);
        const char* name = (const char*)entry;
        if (offset < 0 || length < 0 || (int64_t)offset + length > file_size) {
            Com_Print("FS_LoadPakFile: bad packfile %s (member %s: %d bytes at %d lie outside the file)\n", path, name,
                      length, offset);
            return nullptr;
        }
        sources.push_back({name, (uint64_t)offset, 0, length});
    }
    drop_duplicates("FS_LoadPakFile", path, sources);

    archive* arc = build_archive(path, sources);
    arc->pack_fd = fd;
    guard.fd = -1;
    Com_Print("Added pakfile '%s' (%d files).\n", path, arc->member_count);
    return arc;
}

// ---------------------------------------------------------------------------
// Zip archives

// Deflate cannot expand data by more than about 1032 to 1; a member that
// claims more is refused before anything is allocated for it.
static bool plausible_size(const unz_file_info64& info) {
    if (info.compression_method == 0) return info.uncompressed_size == info.compressed_size;
    return info.uncompressed_size <= info.compressed_size * 1032 + 1024;
}

archive* FS_LoadZipFile(const char* path) {
    unzFile zip = unzOpen64(path);
    if (!zip) {
        Com_Print("FS_LoadZipFile: unzOpen() failed on %s\n", path);
        return nullptr;
    }
    unz_global_info64 global;
    if (unzGetGlobalInfo64(zip, &global) != UNZ_OK) {
        Com_Print("FS_LoadZipFile: unzGetGlobalInfo() failed on %s\n", path);
        unzClose(zip);
        return nullptr;
    }
    std::vector<member_source> sources;
    int counted = 0;  // every usable member, also past the limit, for the message
    if (global.number_entry > 0) {
        if (unzGoToFirstFile(zip) != UNZ_OK) {
            Com_Print("FS_LoadZipFile: unzGoToFirstFile() failed on %s\n", path);
            unzClose(zip);
            return nullptr;
        }
        // One pass over the central directory; it stops at the first failure,
        // so a damaged directory is never counted twice or read past.
        for (;;) {
            unz_file_info64 info;
            char name[ZIP_NAME_SIZE];
            if (unzGetCurrentFileInfo64(zip, &info, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK) {
                Com_Print("FS_LoadZipFile: unzGetCurrentFileInfo() failed on %s\n", path);
                unzClose(zip);
                return nullptr;
            }
            bool too_long = info.size_filename >= sizeof name;
            if (!too_long) name[info.size_filename] = 0;
            size_t length = too_long ? 0 : strlen(name);
            bool directory = !too_long && (length <= 1 || name[length - 1] == '/' || name[length - 1] == '\\');
            if (too_long) {
                if (fs_developer_on())
                    Com_Print("FS_LoadZipFile: %s: skipping a member with a name of %lu characters\n", path,
                              (unsigned long)info.size_filename);
            } else if (!directory) {
                if (info.uncompressed_size > 0x7fffffff || !plausible_size(info)) {
                    Com_Print("FS_LoadZipFile: %s: skipping %s (%" PRIu64 " bytes from %" PRIu64 " is impossible)\n",
                              path, name, (uint64_t)info.uncompressed_size, (uint64_t)info.compressed_size);
                } else if (++counted <= MAX_ZIP_MEMBERS) {
                    unz64_file_pos position;
                    if (unzGetFilePos64(zip, &position) != UNZ_OK) {
                        Com_Print("FS_LoadZipFile: unzGetCurrentFileInfo() failed on %s\n", path);
                        unzClose(zip);
                        return nullptr;
                    }
                    sources.push_back({name, position.pos_in_zip_directory, position.num_of_file,
                                       (int32_t)info.uncompressed_size});
                }
            }
            int next = unzGoToNextFile(zip);
            if (next == UNZ_END_OF_LIST_OF_FILE) break;
            if (next != UNZ_OK) {
                Com_Print("FS_LoadZipFile: unzGoToNextFile() failed on %s\n", path);
                unzClose(zip);
                return nullptr;
            }
        }
    }
    if (counted > MAX_ZIP_MEMBERS) {
        Com_Print("FS_LoadZipFile: %s has too many files, %i > %i\n", path, counted, MAX_ZIP_MEMBERS);
        unzClose(zip);
        return nullptr;
    }
    drop_duplicates("FS_LoadZipFile", path, sources);
    archive* arc = build_archive(path, sources);
    arc->zip = zip;
    Com_Print("Added zipfile '%s' (%d files).\n", path, arc->member_count);
    return arc;
}
