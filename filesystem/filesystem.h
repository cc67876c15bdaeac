// The virtual filesystem: game directories, the search list of directories,
// pack files and zip archives, file handles, whole-file loads, and the one
// path policy every reader of outside names and every writer goes through.
//
// Names are game-relative with "/" separators ("maps/kvdm1.bsp"); "\\" is
// taken as "/" for loose files. Loose files are found without regard to the
// case of ASCII letters, component by component, with cached directory
// listings. Archive members are found without regard to case too, but there
// a backslash does not match a slash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// ---- the mode word of FS_FOpenFile and the flags of FS_LoadFile ----
constexpr int FS_MODE_APPEND = 0x00;  // write at the end
constexpr int FS_MODE_READ = 0x01;
constexpr int FS_MODE_WRITE = 0x02;  // create or truncate
constexpr int FS_MODE_RDWR = 0x03;   // update an existing file, positioned at its end
constexpr int FS_MODE_MASK = 0x03;
constexpr int FS_FLUSH_SYNC = 0x04;   // flush after every write
constexpr int FS_LOOSE_ONLY = 0x08;   // reading skips archives
constexpr int FS_PACKS_ONLY = 0x10;   // reading skips directories
constexpr int FS_PATH_MASK = 0x18;
constexpr int FS_BASE_ONLY = 0x40;    // reading searches the base game only
constexpr int FS_GAME_ONLY = 0x60;    // reading searches the mod only (everything without a mod)
constexpr int FS_SPAN_MASK = 0x60;
constexpr int FS_NO_GZIP = 0x80;      // a ".gz" file is opened unchanged
// Reading a name that came from outside (a peer's download request): a loose
// file is refused when its real path, every link resolved, leaves the game
// directories. Writes always follow this rule.
constexpr int FS_OUTSIDE_NAME = 0x100;

constexpr int MAX_FILE_HANDLES = 8;
constexpr int FS_IO_PIECE = 0x40000;  // reads and writes go in pieces of 256 KB
constexpr const char* BASEGAME = "basekv";

// ---- start-up, shutdown, the game directory ----
// Registers the commands path, dir, fs_stats, paklist, copyfile and whereis
// and the variables fs_developer, basedir, fs_allpakloading and gamedir,
// builds the search list (the base game below `basedir`, then the mod
// `game` names) and, unless a client installed its own, makes
// FS_RestartAndExecAutoexec what a change of `game` runs. A base directory
// path that does not fit MAX_OSPATH is a fatal error.
void FS_InitFilesystem();
// Closes every handle and archive, empties the search list and forgets the
// variables it looked up (tests and program exit); safe to run again or before
// FS_InitFilesystem, which may run again afterwards.
void FS_Shutdown();
// Rebuilds the search list: the base game (its packs scanned again, so one
// downloaded into it is mounted) and the mod part from the variable `game`. Open handles stay usable: none depends on an archive
// being released.
void FS_Restart();
// A game directory change without a client to coordinate it: FS_Restart,
// then "exec autoexec.cfg" when the new game directory holds one as a loose
// file, and the command buffer runs. Until a client installs its own, this
// is what a change of `game` does.
void FS_RestartAndExecAutoexec();
const char* FS_Gamedir();  // "basedir/basekv" or the mod's directory
// Directory entries (not archives) in search order: null gives the first,
// a path returned before gives the next, null at the end.
const char* FS_NextPath(const char* previous);
bool FS_GamePending();     // `game` holds a latched value
int FS_MissionPackKind();  // 1 or 2 for the two mission-pack mods, else 0
bool FS_FileFromPack();    // the last read-open was answered by an archive

// ---- handles (numbered 1..8; 0 means none) ----
// Every call on a handle that is out of range or not open is a fatal error.
// Opens for reading (FS_MODE_READ) or writing (the other modes, always below
// the game directory, and never through a symbolic link that leads out of
// the game directories). Returns the length (reading) or position (writing),
// or -1 with *handle_out = 0 (also before FS_InitFilesystem). A null
// argument, or all MAX_FILE_HANDLES handles in use, is a fatal error.
int FS_FOpenFile(const char* name, int* handle_out, int mode);
void FS_FCloseFile(int handle);
int FS_Read(void* buffer, int length, int handle);  // short only at the end of the data or on an error
// Returns the bytes written, short when the file takes no more; FS_FLUSH_SYNC
// flushes after the write. A handle reading an archive member is a fatal
// error.
int FS_Write(const void* buffer, int length, int handle);
// The length of a file opened for reading, the current size of a loose file
// opened for writing; -1 for gzip files.
int FS_GetFileLength(int handle);

// ---- whole files ----
// Loads a whole file (zone tag FS_Files, terminated by an extra zero byte);
// returns the length or -1. A null buffer_out only tests for the file.
// A ".gz" file loads as its inflated contents (unless FS_NO_GZIP). A file
// that cannot be read to its full length counts as missing.
int FS_LoadFile(const char* name, void** buffer_out, int flags = 0);
void FS_FreeFile(void* buffer);  // a buffer from FS_LoadFile; null is a fatal error
// Copies a file found through the search list, byte for byte, to a file
// below the game directory. A copy onto the source itself is refused.
bool FS_CopyFile(const char* source, const char* destination);
// Delete and rename of full paths, which must lie below the game directory.
// A rename never replaces an existing file.
bool FS_RemoveFile(const char* path);
bool FS_RenameFile(const char* from, const char* to);
// Creates every directory named in a full path below the game directory, up
// to its last separator.
void FS_CreatePath(const char* path);
// Matching full paths of a directory search (pattern is an OS path with a
// wildcard last component), lower-cased; a zone array (tag FS_Filelist) of
// *count_out = matches + 1 pointers, the last null. Null when nothing matches.
// The caller frees each string and the array.
char** FS_ListFiles(const char* pattern, int* count_out, unsigned must_have, unsigned cant_have);
// The name exists in the mod's search paths (any when no mod is active).
bool FS_FileExists(const char* name);
// True when the name is a loose regular file in the current game directory.
bool FS_LooseFileInGamedir(const char* name);
// Queues "exec <name>\n" when the name is a loose file in the game directory.
void FS_ExecConfigIfExists(const char* name);

// ---- the path policy ----
// Why a game-relative name may not be used, or null when it may. Refused:
// an empty name, a leading "/" or "\\", a ".." component, ":", control
// bytes (below 32 and 127), and names of MAX_OSPATH characters or more.
// Every read of a name and every write goes through this check.
const char* FS_CheckName(const char* name);
// The path on disk of `name` in directory `dir` (an existing directory
// path): existing components are matched without regard to case (an exact
// match wins, then the first in byte order), the rest keep the spelling
// given, "\\" becomes "/". Returns false when the name is refused or the
// result does not fit (nothing is ever cut); `out` then holds "".
bool FS_ResolvePath(const char* dir, const char* name, char* out, size_t size);
// The path on disk for writing `name` below the game directory (resolved as
// above), with its parent directories created. False with a printed message
// when the name is refused.
bool FS_WritePath(const char* name, char* out, size_t size);
// Opens `name` below the game directory for writing through stdio ("wb",
// "ab" or "r+b"), for code that hands a FILE to a library. Only regular files
// open. Null with a printed message when refused or on failure.
FILE* FS_OpenWriteStdio(const char* name, const char* mode);
// Drops every cached directory listing (after changes made behind the
// filesystem's back; its own writes do this themselves).
void FS_FlushListingCache();

// The path hash shared with the archive tables: "A".."Z" lowered and "\\"
// counted as "/", h = h * 33 + c over signed bytes, result h + (h >> 5).
uint32_t Com_HashPath(const char* name);
