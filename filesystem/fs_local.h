// What the files of the filesystem share among themselves.
#pragma once

#include <minizip/unzip.h>

#include <cstdint>

#include "filesystem/filesystem.h"

constexpr int MAX_ZIP_MEMBERS = 0x4000;
constexpr int PACK_HEADER_SIZE = 12;
constexpr int PACK_ENTRY_SIZE = 64;
constexpr int PACK_NAME_SIZE = 56;
constexpr int ZIP_NAME_SIZE = 64;

// One member of an archive. For a pack file `position` is the data offset;
// for a zip archive it is the member's place in the central directory
// (`position`, `file_number`), as the zip library reports it.
struct archive_member {
    const char* name;
    uint64_t position;
    uint64_t file_number;
    int32_t length;  // data length (uncompressed for zip members), never negative
    archive_member* next;  // next member in the same hash bucket
};

// One loaded archive: a single zone block (tag FS_Paks) holds this record,
// the members, the buckets, the names and the path.
struct archive {
    unzFile zip;   // zip archives: the shared stream; null for a pack file
    int pack_fd;   // pack files: the open file; -1 for a zip archive
    int member_count;
    archive_member* members;
    archive_member** buckets;
    int hash_size;  // a power of two
    char* path;     // as passed to the loader
};

archive* FS_LoadPakFile(const char* path);
archive* FS_LoadZipFile(const char* path);
const archive_member* FS_FindInArchive(const archive* arc, const char* name);
void FS_CloseArchive(archive* arc);
int FS_HashSizeFor(int member_count);

// ---- the loose-file layer (fs_paths.cpp) ----
// Opens an existing regular file read-only; -1 for anything else. Fills the
// size when asked.
int fs_open_regular(const char* path, int64_t* size_out);
// Opens a regular file for writing with the stdio mode "ab", "wb" or "r+b";
// returns the descriptor or -1 (a directory, a device or a pipe never opens).
// The file's directory must lie inside the game directories once its links
// are resolved; a link as the last component is written through only to an
// existing file inside them (refusals are printed).
int fs_open_regular_write(const char* path, const char* mode);
// Whether the file `fd`, opened as `path`, lies inside the game directories
// with every link resolved; prints the refusal when it does not.
bool fs_opened_inside(int fd, const char* path);
// Whether the directory holding `path` lies inside the game directories with
// every link resolved; prints the refusal when it does not.
bool fs_parent_inside(const char* path);
// Looks `name` up below `dir` as a loose regular file: the exact path first,
// then the case-folded one. Returns an open descriptor (and the path used in
// `out`) or -1.
int fs_open_loose(const char* dir, const char* name, char* out, size_t size, int64_t* size_out);
// Every regular, non-hidden file of a directory whose name ends in
// `extension` (compared without regard to case), as full paths
// "dir/name", through the listing cache. Calls `visit` for each.
void fs_list_regular(const char* dir, const char* extension, void (*visit)(const char* path, const char* name, void* context),
                     void* context);
// FS_ResolvePath for a name that is a directory (every component one).
bool fs_resolve_directory(const char* dir, const char* name, char* out, size_t size);
// True when `path` names a full path of the form "<gamedir>/<valid name>".
bool fs_below_gamedir(const char* path, const char** relative_out);
// mkdir of every directory named in `path` before its last separator,
// skipping the first `keep` characters (a prefix known to exist). Below the
// game directory it stops, false with a printed refusal, at a directory that
// a link leads out of the game directories.
bool fs_create_parents(const char* path, size_t keep);
bool fs_developer_on();
