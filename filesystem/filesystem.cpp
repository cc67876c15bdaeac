// The search list, game directories, the handle table, whole-file loads,
// copies, file lists and the filesystem's console commands.
//
// Search order inside one game directory: zip archives, other pack files,
// numbered pack files from the highest number down, loose files last. The
// mod's entries stand in front of the base mark, the base game's from it on.
//
// Index of this file:
//   Records and state
//   Handles
//   Opening for reading
//   Opening for writing
//   Reading and writing
//   Whole files
//   Copies, removal, directory lists and lookups
//   Game directories
//   Commands
//   Start-up and shutdown
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/core.h"
#include "filesystem/fs_local.h"

// Names of the two mission-pack mods that the client's effects and the menus
// treat specially.
constexpr const char* MISSION_PACK_1 = "ferrum";
constexpr const char* MISSION_PACK_2 = "umbra";
// One above the highest number pack_number can return (two digits, so 99). scan_pack uses that
// number as an index into pack_scan::numbered without a range check, so this must not be lowered
// unless pack_number is narrowed as well.
constexpr int MAX_NUMBERED_PACKS = 100;
// Applied separately to the unnumbered pack files and to the zip archives, so one game directory
// may add up to 1024 of both kinds. Archives past the limit are named in a warning and left out.
constexpr int MAX_OTHER_ARCHIVES = 1024;
// A gzip file loaded whole may not inflate beyond this.
constexpr int64_t MAX_GZIP_LOAD = 256 << 20;

// ---------------------------------------------------------------------------
// Records and state

struct search_path {
    // Owned by the entry: release_until closes it together with the entry.
    archive* arc;  // null for a directory
    search_path* next;
    // Empty for an archive entry, because push_entry zeroes the record and copies a directory name
    // only when it is given one.
    char dir[MAX_OSPATH];
};

// FT_FREE has to stay 0: a slot reset with fs_file{}, and the zeroed static table at program
// start, count as free through this value.
enum file_type : int { FT_FREE = 0, FT_PLAIN = 1, FT_PACK = 2, FT_ZIP = 3, FT_GZIP = 4 };

struct fs_file {
    char name[MAX_OSPATH];  // the path opened (archive members: archive and member, for messages)
    int type;
    // The flags given at opening, stored by FS_FOpenFile after the open has succeeded. FS_Write
    // looks here for the flush flag and FS_GetFileLength for the read mode.
    int mode;
    FILE* file;            // plain files
    int pack_fd;           // pack members: the pack file (own: a descriptor of its own)
    unzFile zip;           // zip members: the stream (own: a stream of its own)
    gzFile gz;             // gzip files
    int64_t member_offset;  // pack members: where the data starts
    int64_t member_read;    // pack members: bytes read so far
    // False while the handle borrows the archive's own descriptor or stream, as FS_LoadFile does.
    // close_file then leaves the archive open, and FS_Restart refuses to run while such a handle
    // exists.
    bool own;
    // The unpacked size for archive members, the size on disk for loose files (the compressed size
    // for gzip), and 0 for files opened for writing.
    int length;
    // The file on disk the data comes from (an archive for members), so a
    // copy can tell when its target is that very file.
    dev_t disk_dev;
    // 0 means the file could not be identified; reads_from then reports no match.
    ino_t disk_ino;
};

// Head of the list and the first entry searched. Null before start-up and after shutdown, which
// the opening, loading and lookup functions test before doing any work.
static search_path* fs_searchpaths;
// The first entry of the base game. It points into the list above and owns nothing. With no mod
// loaded it equals the head of the list.
static search_path* fs_base_mark;
// Where writes go. add_game_directory overwrites it, so the directory added last, the mod's if
// there is one, is the one written to.
static char fs_gamedir[MAX_OSPATH];
// A handle is the slot index plus 1, so slot 0 is handle 1 and 0 can stand for "no handle".
static fs_file fs_files[MAX_FILE_HANDLES];
// Describes the latest read attempt, whether through FS_FOpenFile or FS_LoadFile. The next open
// for reading overwrites it, so a caller has to ask straight after its own open.
static bool fs_from_pack;
static cvar_record* fs_developer;
static cvar_record* fs_basedir;
static cvar_record* fs_allpakloading;
static cvar_record* fs_game;

// The pointer is null before FS_InitFilesystem has registered the variable and again after
// FS_Shutdown; both cases read as off.
bool fs_developer_on() { return fs_developer && fs_developer->integer; }

const char* FS_Gamedir() { return fs_gamedir; }
bool FS_FileFromPack() { return fs_from_pack; }

// ---------------------------------------------------------------------------
// Handles

static fs_file* file_for_handle(int handle) {
    // Com_Error with ERROR_FATAL is relied on not to return: the lines below index the table with
    // this handle, and alloc_handle has no return statement after its own error.
    if (handle < 1 || handle > MAX_FILE_HANDLES) Com_Error(ERROR_FATAL, "FS_FileForHandle: invalid handle: %i", handle);
    fs_file* f = &fs_files[handle - 1];
    if (f->type == FT_FREE) Com_Error(ERROR_FATAL, "FS_FileForHandle: free file: %i", handle);
    if (f->type < FT_FREE || f->type > FT_GZIP) Com_Error(ERROR_FATAL, "FS_FileForHandle: invalid file type: %i", f->type);
    return f;
}

// The slot is not marked as taken here: its type stays FT_FREE until an open function sets it. A
// second allocation before that point would hand out the same slot, so allocating and opening must
// follow each other directly.
static int alloc_handle() {
    for (int i = 0; i < MAX_FILE_HANDLES; i++)
        if (fs_files[i].type == FT_FREE) {
            fs_file* f = &fs_files[i];
            *f = fs_file{};
            // Zeroing leaves 0 here, which is a valid descriptor number; -1 says that none is
            // held.
            f->pack_fd = -1;
            return i + 1;
        }
    Com_Error(ERROR_FATAL, "FS_AllocHandle: none free");
}

// Closes whatever the handle holds and frees it. False when a zip member's
// checksum did not match the data read.
static bool close_file(fs_file* f) {
    bool ok = true;
    switch (f->type) {
    case FT_PLAIN:
        if (f->file) fclose(f->file);
        break;
    case FT_GZIP:
        if (f->gz) gzclose(f->gz);
        break;
    case FT_PACK:
        // A borrowed descriptor belongs to the archive and is closed by FS_CloseArchive. Closing
        // it here would break later reads from that pack.
        if (f->own && f->pack_fd >= 0) close(f->pack_fd);
        break;
    case FT_ZIP:
        if (f->zip) {
            // minizip compares the checksum when the member is closed, and only if the member was
            // read to its end. A handle closed halfway therefore still gives true. The member has
            // to be closed before the stream that holds it.
            ok = unzCloseCurrentFile(f->zip) == UNZ_OK;
            if (f->own) unzClose(f->zip);
        }
        break;
    default:
        break;
    }
    *f = fs_file{};
    f->pack_fd = -1;
    return ok;
}

// The checksum result is dropped here. Code that must know whether the data was intact, such as
// FS_LoadFile and FS_CopyFile, calls close_file itself.
void FS_FCloseFile(int handle) { close_file(file_for_handle(handle)); }

// ---------------------------------------------------------------------------
// Opening for reading

static bool is_gzip_name(const char* name) {
    // Case matters in this test: "a.gz" matches while "a.GZ" is opened as a plain file.
    size_t length = strlen(name);
    return length >= 3 && strcmp(name + length - 3, ".gz") == 0;
}

// The entries a read searches: [*first, stop).
static void read_span(int mode, search_path** first, search_path** stop) {
    *first = fs_searchpaths;
    *stop = nullptr;
    // By default the span is the whole list. With a mod loaded the list is [mod entries][base
    // entries]: FS_BASE_ONLY starts at the mark, FS_GAME_ONLY stops in front of it.
    int span = mode & FS_SPAN_MASK;
    if (span == FS_BASE_ONLY) {
        *first = fs_base_mark;
    } else if (span == FS_GAME_ONLY) {
        // Without a mod the head is the mark itself, and stopping there would give an empty span.
        // The whole list, which is then the base game, is searched instead.
        if (fs_searchpaths != fs_base_mark) *stop = fs_base_mark;
    }
}

// Where a name is found: an archive member, or a loose file already open.
struct located {
    search_path* entry = nullptr;
    const archive_member* member = nullptr;
    // Open when locate succeeds on a loose file. The caller has to close it or hand it on, as
    // open_loose does; it stays -1 for archive members.
    int fd = -1;  // loose files
    int64_t size = 0;
    char path[MAX_OSPATH] = "";
};

// Walks the span from the front and takes the first entry that has the name, so the order of the
// list decides which of several equal names wins. An archive hit fills in member, a loose hit
// fills in fd, path and size.
static bool locate(const char* name, int mode, located* where) {
    search_path *first, *stop;
    read_span(mode, &first, &stop);
    for (search_path* sp = first; sp && sp != stop; sp = sp->next) {
        if (sp->arc) {
            if (mode & FS_LOOSE_ONLY) continue;
            if (const archive_member* m = FS_FindInArchive(sp->arc, name)) {
                where->entry = sp;
                where->member = m;
                return true;
            }
        } else {
            if (mode & FS_PACKS_ONLY) continue;
            int fd = fs_open_loose(sp->dir, name, where->path, sizeof where->path, &where->size);
            if (fd >= 0 && (mode & FS_OUTSIDE_NAME) && !fs_opened_inside(fd, where->path)) {
                // Refused, not passed over: what lies further down the
                // search path is not what was asked for.
                close(fd);
                return false;
            }
            if (fd >= 0) {
                where->entry = sp;
                where->fd = fd;
                return true;
            }
        }
    }
    return false;
}

static int open_member(fs_file* f, const archive* arc, const archive_member* m, bool own) {
    Com_FormatBuf(f->name, sizeof f->name, "%s/%s", arc->path, m->name);
    struct stat st;
    // A member is identified by the archive file that holds it. That lets FS_CopyFile notice a
    // target that would overwrite the archive being read.
    if (stat(arc->path, &st) == 0) {
        f->disk_dev = st.st_dev;
        f->disk_ino = st.st_ino;
    }
    f->own = own;
    f->length = m->length;
    if (arc->zip) {
        if (fs_developer_on()) Com_Print("FS_FOpenFileRead: pkz file %s : %s\n", arc->path, m->name);
        unzFile zip = arc->zip;
        if (own) {
            // A stream of its own, so the handle outlives a restart that
            // closes the archive.
            zip = unzOpen64(arc->path);
            if (!zip) {
                Com_Print("FS_FOpenFileRead: unzReOpen( '%s' ) failed\n", arc->path);
                return -1;
            }
        }
        // The position noted while the archive's directory was loaded leads straight to the
        // member, without a search by name through the zip directory.
        unz64_file_pos position{m->position, m->file_number};
        if (unzGoToFilePos64(zip, &position) != UNZ_OK) {
            Com_Print("FS_FOpenFileRead: unzSetCurrentFileInfoPosition( '%s/%s' ) failed\n", arc->path, m->name);
            // The type is still FT_FREE here, so close_file in the caller would not close this
            // stream. A failure has to release what it opened itself.
            if (own) unzClose(zip);
            return -1;
        }
        if (unzOpenCurrentFile(zip) != UNZ_OK) {
            // Encrypted members and unknown methods land here: not found.
            Com_Print("FS_FOpenFileRead: unzReOpen( '%s/%s' ) failed\n", arc->path, m->name);
            if (own) unzClose(zip);
            return -1;
        }
        f->zip = zip;
        f->type = FT_ZIP;
    } else {
        if (fs_developer_on()) Com_Print("FS_FOpenFileRead: pack file %s : %s\n", arc->path, m->name);
        // A duplicated descriptor stays valid after the archive closes its own, but the two share
        // one file position. FS_Read therefore uses pread with an explicit offset, which keeps
        // several handles on one pack from disturbing each other.
        int fd = own ? dup(arc->pack_fd) : arc->pack_fd;
        if (fd < 0) Com_Error(ERROR_FATAL, "Couldn't reopen %s", arc->path);
        f->pack_fd = fd;
        f->member_offset = (int64_t)m->position;
        f->member_read = 0;
        f->type = FT_PACK;
    }
    return f->length;
}

// Takes over the descriptor in where: it ends up inside f->file or f->gz, or is closed on the
// failure paths, so the caller must not close it afterwards.
static int open_loose(fs_file* f, located& where, int mode) {
    int fd = where.fd;
    Com_StrCopy(f->name, where.path, sizeof f->name);
    struct stat st;
    if (fstat(fd, &st) == 0) {
        f->disk_dev = st.st_dev;
        f->disk_ino = st.st_ino;
    }
    // Lengths and return values are int, so a file of 2 GiB or more cannot be described and is
    // refused.
    if (where.size > 0x7fffffff) {
        Com_Print("FS_FOpenFileRead: %s is too large\n", where.path);
        close(fd);
        return -1;
    }
    f->own = true;
    // For a gzip file this is the compressed size, which is also what the open returns.
    // FS_LoadFile measures the inflated length separately, and FS_GetFileLength answers -1.
    f->length = (int)where.size;
    if (!(mode & FS_NO_GZIP) && is_gzip_name(where.path)) {
        unsigned char magic[2];
        gzFile gz = nullptr;
        // zlib would pass a file without the gzip signature through unchanged, so the two
        // signature bytes are tested first. pread leaves the file position at the start, where
        // gzdopen has to begin.
        if (pread(fd, magic, 2, 0) == 2 && magic[0] == 0x1f && magic[1] == 0x8b) gz = gzdopen(fd, "rb");
        if (!gz) {
            Com_Print("FS_FOpenFileRead: gzopen( '%s', 'rb' ) failed, not a GZIP file?\n", where.path);
            // Neither gzdopen nor fdopen takes the descriptor over when it fails, so it is closed
            // by hand. After a success, gzclose or fclose closes it.
            close(fd);
            return -1;
        }
        f->gz = gz;
        f->type = FT_GZIP;
    } else {
        FILE* file = fdopen(fd, "rb");
        if (!file) {
            close(fd);
            return -1;
        }
        f->file = file;
        f->type = FT_PLAIN;
    }
    if (fs_developer_on()) Com_Print("FS_FOpenFileRead: %s\n", where.path);
    return f->length;
}

static int open_read(const char* name, fs_file* f, int mode, bool own) {
    // Cleared before the checks, so a refused or missing name does not leave the answer of an
    // earlier open behind.
    fs_from_pack = false;
    // FS_CheckName returns the reason for a refusal, or null for an acceptable name. Tests
    // elsewhere that read !FS_CheckName(name) therefore mean that the name is good.
    if (const char* problem = FS_CheckName(name)) {
        Com_Print("FS_FOpenFileRead: refusing '%s': %s\n", name, problem);
        return -1;
    }
    located where;
    if (!locate(name, mode, &where)) {
        if (fs_developer_on()) Com_Print("FS_FOpenFileRead: can't find %s\n", name);
        return -1;
    }
    if (where.member) {
        fs_from_pack = true;
        return open_member(f, where.entry->arc, where.member, own);
    }
    return open_loose(f, where, mode);
}

// ---------------------------------------------------------------------------
// Opening for writing

static const char* stdio_mode(int mode) {
    switch (mode & FS_MODE_MASK) {
    case FS_MODE_APPEND: return "ab";
    case FS_MODE_WRITE: return "wb";
    case FS_MODE_RDWR: return "r+b";
    default: return nullptr;
    }
}

// Writes go below fs_gamedir and do not consult the search list. The result is 0 for a new or gzip
// file, otherwise the size of the existing content, with the position at its end.
static int open_write(const char* name, fs_file* f, int mode) {
    const char* how = stdio_mode(mode);
    if (!how) Com_Error(ERROR_FATAL, "FS_FOpenFileWrite( '%s' ): invalid mode mask", name);
    if (const char* problem = FS_CheckName(name)) {
        Com_Print("FS_FOpenFileWrite: refusing '%s': %s\n", name, problem);
        return -1;
    }
    if (!FS_ResolvePath(fs_gamedir, name, f->name, sizeof f->name)) {
        Com_Print("FS_FOpenFileWrite: refusing '%s': path too long\n", name);
        return -1;
    }
    if (!fs_create_parents(f->name, 1)) return -1;
    int fd = fs_open_regular_write(f->name, how);
    // Done before the result is tested: the parent directories may have been created even when the
    // file itself could not be opened, and a cached listing would miss them.
    FS_FlushListingCache();
    if (fd < 0) {
        if (fs_developer_on()) Com_Print("FS_FOpenFileWrite: fopen( '%s', '%s' ) failed\n", f->name, how);
        return -1;
    }
    if (!(mode & FS_NO_GZIP) && is_gzip_name(f->name)) {
        gzFile gz = gzdopen(fd, how);
        if (!gz) {
            if (fs_developer_on()) Com_Print("FS_FOpenFileWrite: gzopen( '%s', '%s' ) failed\n", f->name, how);
            close(fd);
            return -1;
        }
        f->gz = gz;
        f->type = FT_GZIP;
    } else {
        FILE* file = fdopen(fd, how);
        if (!file) {
            close(fd);
            return -1;
        }
        f->file = file;
        f->type = FT_PLAIN;
    }
    if (fs_developer_on()) Com_Print("FS_FOpenFileWrite( '%s' )\n", f->name);
    f->own = true;
    f->length = 0;
    // f->file is null for gzip, so the seek below must not be reached for it.
    if ((mode & FS_MODE_MASK) == FS_MODE_WRITE || f->type == FT_GZIP) return 0;
    // A file opened as "r+b" starts at position 0. Moving to the end makes further writes extend
    // it and lets ftell give its present size, which is cut to the int range.
    fseek(f->file, 0, SEEK_END);
    long position = ftell(f->file);
    return position < 0 ? 0 : (int)std::min<long>(position, 0x7fffffff);
}

int FS_FOpenFile(const char* name, int* handle_out, int mode) {
    if (!name || !handle_out) Com_Error(ERROR_FATAL, "FS_FOpenFile: NULL");
    *handle_out = 0;
    if (!fs_searchpaths) return -1;
    int handle = alloc_handle();
    fs_file* f = &fs_files[handle - 1];
    int result = (mode & FS_MODE_MASK) == FS_MODE_READ ? open_read(name, f, mode, true) : open_write(name, f, mode);
    if (result < 0) {
        // Also needed when nothing was opened: the failed attempt may have left a name, length or
        // file identity in the slot, and this clears them.
        close_file(f);
        return -1;
    }
    f->mode = mode;
    *handle_out = handle;
    return result;
}

// ---------------------------------------------------------------------------
// Reading and writing

int FS_Read(void* buffer, int length, int handle) {
    fs_file* f = file_for_handle(handle);
    auto* out = (uint8_t*)buffer;
    int done = 0;
    while (done < length) {
        int piece = std::min(length - done, FS_IO_PIECE);
        long got = 0;
        switch (f->type) {
        case FT_PLAIN:
            got = (long)fread(out + done, 1, (size_t)piece, f->file);
            // fread gives 0 both at the end of the file and on an error; ferror tells them apart
            // so that an error is reported below. Bytes read before the error still count in the
            // result.
            if (got == 0 && ferror(f->file)) got = -1;
            break;
        case FT_PACK: {
            // Never past the member, whatever the caller asks for.
            int64_t left = f->length - f->member_read;
            // For a member of 10 bytes with 8 already read, a request for 100 is cut to 2. On the
            // next round nothing is left, got stays 0 and the loop ends, so the call returns 2 and
            // does not run into the next member's data.
            if (piece > left) piece = (int)left;
            if (piece <= 0) break;
            got = (long)pread(f->pack_fd, out + done, (size_t)piece, f->member_offset + f->member_read);
            if (got > 0) f->member_read += got;
            break;
        }
        case FT_ZIP:
            got = unzReadCurrentFile(f->zip, out + done, (unsigned)piece);
            break;
        case FT_GZIP:
            got = gzread(f->gz, out + done, (unsigned)piece);
            break;
        default:
            break;
        }
        if (got == 0) break;
        if (got < 0) {
            // Damaged data (a corrupt deflate stream, an I/O error): the read
            // comes up short and the caller sees it.
            Com_Print("FS_Read: -1 bytes read\n");
            break;
        }
        done += (int)got;
    }
    return done;
}

int FS_Write(const void* buffer, int length, int handle) {
    fs_file* f = file_for_handle(handle);
    // Archive members are read-only; a handle on one has no stream to write to.
    if (f->type != FT_PLAIN && f->type != FT_GZIP) Com_Error(ERROR_FATAL, "FS_Write: illegal file type");
    auto* in = (const uint8_t*)buffer;
    int done = 0;
    while (done < length) {
        int piece = std::min(length - done, FS_IO_PIECE);
        int got = f->type == FT_PLAIN ? (int)fwrite(in + done, 1, (size_t)piece, f->file)
                                      : gzwrite(f->gz, in + done, (unsigned)piece);
        // fwrite and gzwrite both report a failure as 0, so a full disk ends the loop here and
        // shows up as a count below length. Callers have to compare the two, as FS_CopyFile does.
        if (got == 0) break;
        if (got < 0) Com_Error(ERROR_FATAL, "FS_Write: -1 bytes written");
        done += got;
    }
    if (f->mode & FS_FLUSH_SYNC) {
        if (f->type == FT_PLAIN)
            fflush(f->file);
        else
            gzflush(f->gz, Z_SYNC_FLUSH);
    }
    return done;
}

int FS_GetFileLength(int handle) {
    fs_file* f = file_for_handle(handle);
    // The inflated size is not known without reading the whole stream.
    if (f->type == FT_GZIP) return -1;
    if ((f->mode & FS_MODE_MASK) == FS_MODE_READ) return f->length;
    if (f->type == FT_PLAIN) {
        // Bytes still in the stdio buffer are missing from the size fstat reports, so they are
        // written out first.
        fflush(f->file);
        struct stat st;
        if (fstat(fileno(f->file), &st) != 0) return -1;
        return (int)std::min<int64_t>(st.st_size, 0x7fffffff);
    }
    Com_Error(ERROR_FATAL, "FS_GetFileLength: bad file type");
}

// ---------------------------------------------------------------------------
// Whole files

// The inflated length of an open gzip file, read to its end; -1 when it is
// damaged or larger than a load may be.
static int64_t gzip_length(fs_file* f) {
    // The inflated bytes are counted and thrown away. The buffer is static and shared by the
    // calls, which does no harm because its contents are not used.
    static uint8_t scratch[FS_IO_PIECE];
    int64_t total = 0;
    for (;;) {
        int got = gzread(f->gz, scratch, sizeof scratch);
        if (got < 0) return -1;
        if (got == 0) break;
        total += got;
        // A separate value from -1, so that FS_LoadFile can tell "too large" from "damaged" in its
        // message. Stopping here also bounds the work spent on a small file that inflates
        // enormously.
        if (total > MAX_GZIP_LOAD) return -2;
    }
    // A stream cut short ends like a complete one; only the error state tells.
    int error = Z_OK;
    gzerror(f->gz, &error);
    if (error != Z_OK) return -1;
    // The stream now stands at its end. Without the rewind, the FS_Read that follows in
    // FS_LoadFile would get 0 bytes.
    return gzrewind(f->gz) == 0 ? total : -1;
}

// Returns the length, or -1 with *buffer_out null. With buffer_out null only the length is wanted
// and no data is kept. A successful load gives a zone block that the caller releases with
// FS_FreeFile.
int FS_LoadFile(const char* name, void** buffer_out, int flags) {
    if (!name) Com_Error(ERROR_FATAL, "FS_LoadFile: NULL");
    if (buffer_out) *buffer_out = nullptr;
    if (!fs_searchpaths) return -1;
    int handle = alloc_handle();
    fs_file* f = &fs_files[handle - 1];
    f->mode = (flags & ~FS_MODE_WRITE) | FS_MODE_READ;
    // Archive members borrow the archive's stream: the load completes and
    // closes before anything else can use it.
    if (open_read(name, f, f->mode, false) < 0) {
        close_file(f);
        return -1;
    }
    int length = f->length;
    if (f->type == FT_GZIP) {
        int64_t inflated = gzip_length(f);
        if (inflated < 0) {
            if (inflated == -2)
                Com_Print("FS_LoadFile: %s inflates to more than %d bytes\n", name, (int)MAX_GZIP_LOAD);
            else
                Com_Print("FS_LoadFile: %s is a damaged gzip file\n", name);
            close_file(f);
            return -1;
        }
        length = (int)inflated;
    }
    if (buffer_out) {
        // One byte more than the data for the closing zero, so text files can be used as C
        // strings. An empty file gives a valid 1-byte block and the length 0, which differs from
        // the -1 of a failure.
        auto* data = (uint8_t*)Z_TagMalloc((size_t)length + 1, TAG_FS_FILES);
        int got = FS_Read(data, length, handle);
        // The file has to be closed before the result is judged, because the checksum verdict of a
        // zip member arrives with the close. It also frees the handle on both ways out.
        bool checksum_ok = close_file(f);
        if (got != length || !checksum_ok) {
            Com_Print("FS_LoadFile: %s: read %d of %d bytes%s\n", name, got, length,
                      checksum_ok ? "" : ", checksum mismatch");
            Z_Free(data);
            return -1;
        }
        data[length] = 0;
        *buffer_out = data;
        return length;
    }
    close_file(f);
    return length;
}

void FS_FreeFile(void* buffer) {
    if (!buffer) Com_Error(ERROR_FATAL, "FS_FreeFile: NULL");
    Z_Free(buffer);
}

// ---------------------------------------------------------------------------
// Copies, removal, directory lists and lookups

// Whether writing to path would overwrite the file an open handle reads,
// be it the file itself or the archive that holds the member.
static bool reads_from(const fs_file* f, const char* path) {
    // A target that does not exist yet makes stat fail, and so cannot be the file being read.
    // Comparing device and inode instead of path text also catches links and other spellings of
    // the same path.
    struct stat b;
    return stat(path, &b) == 0 && f->disk_ino != 0 && f->disk_dev == b.st_dev && f->disk_ino == b.st_ino;
}

bool FS_CopyFile(const char* source, const char* destination) {
    if (fs_developer_on()) Com_Print("FS_CopyFile('%s', '%s')\n", source ? source : "", destination ? destination : "");
    if (!source || !destination) Com_Error(ERROR_FATAL, "FS_FOpenFile: NULL");
    if (!fs_searchpaths) return false;
    // Byte for byte: a gzip file is neither inflated nor compressed again.
    int in = 0, out = 0;
    int length = FS_FOpenFile(source, &in, FS_MODE_READ | FS_NO_GZIP);
    if (length < 0) return false;
    fs_file* src = &fs_files[in - 1];
    char target[MAX_OSPATH];
    // This has to come before the destination is opened: FS_MODE_WRITE opens with "wb", which
    // empties the file, and the source would be lost before its first byte was read.
    if (FS_ResolvePath(fs_gamedir, destination, target, sizeof target) && reads_from(src, target)) {
        Com_Print("FS_CopyFile: %s is the source itself\n", destination);
        FS_FCloseFile(in);
        return false;
    }
    if (FS_FOpenFile(destination, &out, FS_MODE_WRITE | FS_NO_GZIP) < 0) {
        FS_FCloseFile(in);
        return false;
    }
    // Copied now because closing the handle wipes its slot, and the path is needed after that to
    // delete a partial copy.
    std::string written = fs_files[out - 1].name;
    auto* buffer = (uint8_t*)Z_TagMalloc(FS_IO_PIECE, TAG_TEMP);
    int copied = 0;
    bool write_ok = true;
    while (copied < length) {
        int got = FS_Read(buffer, std::min(length - copied, FS_IO_PIECE), in);
        if (got <= 0) break;
        if (FS_Write(buffer, got, out) != got) {
            write_ok = false;
            break;
        }
        copied += got;
    }
    Z_Free(buffer);
    // close_file instead of FS_FCloseFile, because a checksum mismatch in a zip member must make
    // the copy fail even when the byte count is right.
    bool read_ok = close_file(&fs_files[in - 1]);
    FS_FCloseFile(out);
    bool ok = write_ok && read_ok && copied == length;
    if (!ok) {
        // A partial copy is worth nothing; do not leave it behind.
        unlink(written.c_str());
        FS_FlushListingCache();
    }
    return ok;
}

bool FS_RemoveFile(const char* path) {
    // Unlike the names given to FS_FOpenFile, this is a path that already includes the game
    // directory. The rename and create functions below expect the same.
    if (!fs_below_gamedir(path, nullptr)) {
        Com_Print("FS_RemoveFile: refusing '%s': not a file below the game directory\n", path ? path : "");
        return false;
    }
    if (!fs_parent_inside(path)) return false;
    if (fs_developer_on()) Com_Print("FS_RemoveFile( \"%s\" ): ", path);
    bool ok = Sys_DeleteFile(path);
    // Cached listings would go on showing the removed file. They are dropped without looking at
    // ok, which costs no more than a new scan.
    FS_FlushListingCache();
    if (fs_developer_on()) Com_Print(ok ? "ok\n" : "failed\n");
    return ok;
}

bool FS_RenameFile(const char* from, const char* to) {
    if (!fs_below_gamedir(from, nullptr) || !fs_below_gamedir(to, nullptr)) {
        Com_Print("FS_RenameFile: refusing '%s' to '%s': not a file below the game directory\n", from ? from : "",
                  to ? to : "");
        return false;
    }
    if (!fs_parent_inside(from) || !fs_parent_inside(to)) return false;
    if (fs_developer_on()) Com_Print("FS_RenameFile( '%s', '%s' ): ", from, to);
    bool ok = Sys_RenameFile(from, to);
    FS_FlushListingCache();
    if (fs_developer_on()) Com_Print(ok ? "ok\n" : "failed\n");
    return ok;
}

void FS_CreatePath(const char* path) {
    if (!fs_below_gamedir(path, nullptr)) {
        Com_Print("FS_CreatePath: refusing '%s': not a path below the game directory\n", path ? path : "");
        return;
    }
    fs_create_parents(path, 1);
}

// A pattern below a directory of the search list gets the directories under
// it matched without regard to case, as the file names are.
static std::string resolve_pattern(const char* pattern) {
    const char* last = strrchr(pattern, '/');
    if (!last) return pattern;
    for (search_path* sp = fs_searchpaths; sp; sp = sp->next) {
        size_t length = strlen(sp->dir);
        // The character after the prefix must be a slash; otherwise "base/mod" would also match
        // "base/mod2/x". Archive entries are skipped because their empty dir would be a prefix of
        // everything.
        if (sp->arc || strncmp(pattern, sp->dir, length) != 0 || pattern[length] != '/') continue;
        if (last <= pattern + length) break;  // the directory itself
        std::string middle(pattern + length + 1, last);
        char real[MAX_OSPATH];
        if (middle.empty() || !fs_resolve_directory(sp->dir, middle.c_str(), real, sizeof real)) break;
        return std::string(real) + last;
    }
    return pattern;
}

// The result is a null-terminated array of lower-case names, each name a zone block of its own.
// The caller frees the names and then the array, as FS_Dir_f does. With no match it returns null
// and a count of 0.
char** FS_ListFiles(const char* pattern_in, int* count_out, unsigned must_have, unsigned cant_have) {
    if (count_out) *count_out = 0;
    std::string resolved = resolve_pattern(pattern_in);
    const char* pattern = resolved.c_str();
    auto skip = [](const char* found) {
        size_t n = strlen(found);
        return n > 0 && found[n - 1] == '.';
    };
    int count = 0;
    for (const char* s = Sys_FindFirst(pattern, must_have, cant_have); s; s = Sys_FindNext(must_have, cant_have))
        if (!skip(s)) count++;
    Sys_FindClose();
    if (count == 0) return nullptr;
    // One slot more than the matches. Together with the zeroing this keeps a null after the last
    // name, even when the second pass finds fewer files than the first.
    auto** list = (char**)Z_TagMalloc(sizeof(char*) * (size_t)(count + 1), TAG_FS_FILELIST);
    memset(list, 0, sizeof(char*) * (size_t)(count + 1));
    int stored = 0;
    // The directory may change between the passes: never store more than counted.
    for (const char* s = Sys_FindFirst(pattern, must_have, cant_have); s && stored < count;
         s = Sys_FindNext(must_have, cant_have)) {
        if (skip(s)) continue;
        char* copy = Z_CopyString(s, TAG_FS_FILELIST);
        Com_StrLower(copy);
        list[stored++] = copy;
    }
    Sys_FindClose();
    // The closing null is counted too: three files give 4, so loops over the names run to count -
    // 1.
    if (count_out) *count_out = stored + 1;
    return list;
}

bool FS_FileExists(const char* name) {
    if (!fs_searchpaths || FS_CheckName(name)) return false;
    located where;
    // With a mod loaded a file that exists just in the base game does not count here; without one
    // the whole list is searched.
    if (!locate(name, FS_MODE_READ | FS_GAME_ONLY, &where)) return false;
    // locate leaves a loose file open, and without this each successful test would use up a
    // descriptor.
    if (where.fd >= 0) close(where.fd);
    return true;
}

bool FS_LooseFileInGamedir(const char* name) {
    // Names whose last part starts with a dot count as absent, so FS_ExecConfigIfExists does not
    // run them.
    if (!fs_gamedir[0] || FS_CheckName(name) || Com_SkipPath(name)[0] == '.') return false;
    char path[MAX_OSPATH];
    int fd = fs_open_loose(fs_gamedir, name, path, sizeof path, nullptr);
    if (fd < 0) return false;
    close(fd);
    return true;
}

void FS_ExecConfigIfExists(const char* name) {
    // The command is only queued; it runs when the command buffer is executed next.
    if (FS_LooseFileInGamedir(name)) Cbuf_AddText(Com_FormatTemp("exec %s\n", name));
}

// Start with null, then pass in the previous result; null marks the end. Archives are skipped. The
// text comparison lets a caller pass a copy of the directory name instead of the returned pointer.
const char* FS_NextPath(const char* previous) {
    bool take = previous == nullptr;
    for (search_path* sp = fs_searchpaths; sp; sp = sp->next) {
        if (sp->arc) continue;
        if (take) return sp->dir;
        if (sp->dir == previous || strcmp(sp->dir, previous) == 0) take = true;
    }
    return nullptr;
}

// A latched string is a new value of "game" that has been stored but has not taken effect yet.
bool FS_GamePending() { return fs_game && fs_game->latched_string != nullptr; }

int FS_MissionPackKind() {
    const char* game = Cvar_String("game");
    if (strcmp(game, MISSION_PACK_1) == 0) return 1;
    if (strcmp(game, MISSION_PACK_2) == 0) return 2;
    return 0;
}

// ---------------------------------------------------------------------------
// Game directories

static void push_entry(archive* arc, const char* dir) {
    auto* sp = (search_path*)Z_TagMalloc(sizeof(search_path), TAG_FS_SEARCHPATH);
    memset(sp, 0, sizeof *sp);
    sp->arc = arc;
    if (dir) Com_StrCopy(sp->dir, dir, sizeof sp->dir);
    sp->next = fs_searchpaths;
    fs_searchpaths = sp;
}

// Frees entries from the front until mark is the head; null empties the list. The mark must still
// be in the list, otherwise the loop runs through to the end and releases the base game too.
static void release_until(search_path* mark) {
    while (fs_searchpaths && fs_searchpaths != mark) {
        search_path* sp = fs_searchpaths;
        fs_searchpaths = sp->next;
        // Null for a directory entry, which FS_CloseArchive ignores.
        FS_CloseArchive(sp->arc);
        Z_Free(sp);
    }
}

// "pak" (any case), one or two digits, ".pak": the number, else -1.
static int pack_number(const char* name) {
    size_t length = strlen(name);
    // "pakN.pak" has 8 characters and "pakNN.pak" has 9. The extension is not compared here
    // because the caller lists files by ".pak". "pak10.pak" gives 10, while "pak100.pak" is too
    // long and counts as an unnumbered pack.
    if (length != 8 && length != 9) return -1;
    if (Com_StrNCaseCmp(name, "pak", 3) != 0) return -1;
    int number = 0;
    for (size_t i = 3; i < length - 4; i++) {
        if (name[i] < '0' || name[i] > '9') return -1;
        number = number * 10 + (name[i] - '0');
    }
    return number;
}

namespace {
struct pack_scan {
    bool numbered[MAX_NUMBERED_PACKS];
    std::vector<std::string> others;
    std::vector<std::string> zips;
};
}  // namespace

static void scan_pack(const char* path, const char* name, void* context) {
    auto* scan = (pack_scan*)context;
    int number = pack_number(name);
    if (number >= 0) {
        scan->numbered[number] = true;
        return;
    }
    // Unnumbered packs are used only when this variable is on; numbered ones were recorded above
    // whatever its value.
    if (!fs_allpakloading || !fs_allpakloading->integer) return;
    if ((int)scan->others.size() >= MAX_OTHER_ARCHIVES) {
        Com_Print("Warning: more than %i pak's found, ignoring %s.\n", MAX_OTHER_ARCHIVES, path);
        return;
    }
    scan->others.push_back(path);
}

static void scan_zip(const char* path, const char*, void* context) {
    auto* scan = (pack_scan*)context;
    if ((int)scan->zips.size() >= MAX_OTHER_ARCHIVES) {
        Com_Print("Warning: more than %i %s's found, ignoring %s.\n", MAX_OTHER_ARCHIVES, "pkz", path);
        return;
    }
    scan->zips.push_back(path);
}

// Adds in reverse search order, because push_entry puts new entries in front. With pak0, pak1,
// pak10 and one zip, the list reads zip, pak10, pak1, pak0, directory.
static void add_game_directory(const char* dir) {
    Com_StrCopy(fs_gamedir, dir, sizeof fs_gamedir);
    push_entry(nullptr, dir);

    // The braces matter: they set the numbered flags to false, and the scan only ever sets them to
    // true.
    pack_scan scan{};
    fs_list_regular(dir, ".pak", scan_pack, &scan);
    fs_list_regular(dir, ".pkz", scan_zip, &scan);

    // Numbered packs by number, so pak10 comes after pak1 and is searched
    // first; opened under the name built from the number.
    for (int number = 0; number < MAX_NUMBERED_PACKS; number++) {
        if (!scan.numbered[number]) continue;
        char path[MAX_OSPATH];
        if (!FS_ResolvePath(dir, Com_FormatTemp("pak%i.pak", number), path, sizeof path)) continue;
        // A pack that cannot be opened or is damaged gives null and is left out; the remaining
        // archives are still added.
        if (archive* arc = FS_LoadPakFile(path)) push_entry(arc, nullptr);
    }
    // Sorting makes the search order independent of the order in which the directory was listed.
    // As later entries end up in front, the last path in sort order is searched first, for the zip
    // archives as well.
    std::sort(scan.others.begin(), scan.others.end());
    for (const std::string& path : scan.others)
        if (archive* arc = FS_LoadPakFile(path.c_str())) push_entry(arc, nullptr);
    std::sort(scan.zips.begin(), scan.zips.end());
    for (const std::string& path : scan.zips)
        if (archive* arc = FS_LoadZipFile(path.c_str())) push_entry(arc, nullptr);
}

// A mod name must be one plain directory name. Names starting with "." are
// refused too: "." would make the base directory itself the game directory.
static bool valid_mod_name(const char* name) {
    // Rejects ".." anywhere in the name, not just as a whole part, so "a..b" is refused as well.
    if (strstr(name, "..") || strpbrk(name, "/\\:") || name[0] == '.') return false;
    for (const char* p = name; *p; p++)
        if ((unsigned char)*p < 32 || *p == 127) return false;
    return true;
}

// Expects the base game to be in the list and the mark to be set. A usable mod name puts the mod's
// entries in front of the mark; an empty, refused or too long name, or the base game's own, ends
// at the reset below.
static void set_gamedir() {
    fs_game = Cvar_Get("game", "", CV_SERVERINFO | CV_LATCH_RESTART | CV_KIND_FILESYSTEM | CV_LOCAL_ONLY);
    const char* value = fs_game->string;
    if (value[0] && Com_StrCaseCmp(value, BASEGAME) != 0) {
        char dir[MAX_OSPATH];
        if (!valid_mod_name(value)) {
            Com_Print("Gamedir should be a single filename, not a path\n");
        } else if (Com_FormatBuf(dir, sizeof dir, "%s/%s", fs_basedir->string, value) >= (int)sizeof dir) {
            Com_Print("Gamedir %s is too long, the base game is used\n", value);
        } else {
            // Entries of a previous mod go first, so two mods are not in the search list together.
            release_until(fs_base_mark);
            Cvar_ForceSet("gamedir", value);
            add_game_directory(dir);
            return;
        }
    }
    release_until(fs_base_mark);
    Com_FormatBuf(fs_gamedir, sizeof fs_gamedir, "%s/%s", fs_basedir->string, BASEGAME);
    Cvar_ForceSet("gamedir", "");
    // Clears the requested name too, so a refused value does not stay behind as if that mod were
    // loaded.
    Cvar_ForceSet("game", "");
}

void FS_Restart() {
    Com_Print("---------- FS_Restart ----------\n");
    // Handles that own their file or stream do not depend on the entries
    // released below; only one borrowing an archive's stream would.
    for (int i = 0; i < MAX_FILE_HANDLES; i++)
        if (fs_files[i].type != FT_FREE && !fs_files[i].own)
            Com_Error(ERROR_FATAL, "FS_Restart: closing handle %i: %s", i + 1, fs_files[i].name);
    // The base game is scanned again as well: a pack downloaded into it
    // joins the search list here.
    release_until(nullptr);
    FS_FlushListingCache();
    char dir[MAX_OSPATH];
    Com_FormatBuf(dir, sizeof dir, "%s/%s", fs_basedir->string, BASEGAME);
    add_game_directory(dir);
    // The entry the old mark pointed to was freed above. The new mark has to be taken after the
    // base game is added and before set_gamedir, which releases entries down to it.
    fs_base_mark = fs_searchpaths;
    set_gamedir();
    Com_Print("--------------------------------\n");
}

void FS_RestartAndExecAutoexec() {
    FS_Restart();
    // While the new directory's autoexec.cfg runs, changes to restart-latched
    // variables (the game directory among them) are only stored: two mods
    // whose scripts name each other must not restart the filesystem inside
    // this restart without end.
    struct restart_mask_guard {
        restart_mask_guard() { Cvar_SetRestartMask(0x3000); }
        ~restart_mask_guard() { Cvar_SetRestartMask(0); }
    } guard;
    FS_ExecConfigIfExists("autoexec.cfg");
    // Runs the queued script at once, while the guard is still in force. Left for later, the
    // script would run after the destructor had lifted the restriction.
    Cbuf_Execute();
}

// ---------------------------------------------------------------------------
// Commands

static void FS_Path_f() {
    Com_Print("Current search path:\n");
    for (search_path* sp = fs_searchpaths; sp; sp = sp->next) {
        // Entries are printed in search order; the line separates the mod's entries from the base
        // game's. Without a mod it comes first.
        if (sp == fs_base_mark) Com_Print("----------\n");
        if (sp->arc)
            Com_Print("%s (%i files)\n", sp->arc->path, sp->arc->member_count);
        else
            Com_Print("%s\n", sp->dir);
    }
}

static void FS_Dir_f() {
    const char* pattern = Cmd_ArgCount() > 1 ? Cmd_Arg(1) : "*.*";
    for (const char* dir = FS_NextPath(nullptr); dir; dir = FS_NextPath(dir)) {
        std::string shown = std::string(dir) + "/" + pattern;
        std::replace(shown.begin(), shown.end(), '\\', '/');
        Com_Print("Directory of %s\n", shown.c_str());
        Com_Print("----\n");
        int count = 0;
        if (char** list = FS_ListFiles(shown.c_str(), &count, 0, 0)) {
            // The count includes the closing null, so the last index is left out.
            for (int i = 0; i < count - 1; i++) {
                const char* slash = strrchr(list[i], '/');
                Com_Print("%s\n", slash ? slash + 1 : list[i]);
                Z_Free(list[i]);
            }
            Z_Free(list);
        }
        Com_Print("\n");
    }
}

static void FS_Stats_f() {
    const archive* longest_archive = nullptr;
    const archive_member* longest_chain = nullptr;
    int longest = 0, members = 0, used_buckets = 0;
    bool any = false;
    for (search_path* sp = fs_searchpaths; sp; sp = sp->next) {
        const archive* arc = sp->arc;
        if (!arc) continue;
        any = true;
        Com_Print("%s hashSize: %i\n", arc->path, arc->hash_size);
        for (int b = 0; b < arc->hash_size; b++) {
            int chain = 0;
            for (const archive_member* m = arc->buckets[b]; m; m = m->next) chain++;
            // The average is taken over buckets in use, not over all of them. Chains of 3, 1, 0
            // and 0 give a maximum of 3 and an average of 4 / 2 = 2.00.
            if (chain) used_buckets++;
            members += chain;
            if (chain > longest) {
                longest = chain;
                longest_archive = arc;
                longest_chain = arc->buckets[b];
            }
        }
    }
    if (!any) {
        Com_Print("No stats to display\n");
        return;
    }
    // Archives with no members leave no used bucket: the average is then 0.
    Com_Print("Maximum hash bucket length is %d, average is %.2f\n", longest,
              used_buckets ? (double)members / used_buckets : 0.0);
    if (longest_archive) {
        Com_Print("Dumping longest bucket (%s):\n", longest_archive->path);
        for (const archive_member* m = longest_chain; m; m = m->next) Com_Print("%s\n", m->name);
    }
}

static void FS_Paklist_f() {
    for (search_path* sp = fs_searchpaths; sp; sp = sp->next)
        if (sp->arc) Com_Print("PackFile: %s (%i files)\n", sp->arc->path, sp->arc->member_count);
}

static void FS_Copyfile_f() {
    if (Cmd_ArgCount() < 3) {
        Com_Print("Usage: %s <sourcePath> <destPath>\n", Cmd_Arg(0));
        return;
    }
    Com_Print(FS_CopyFile(Cmd_Arg(1), Cmd_Arg(2)) ? "File copied successfully\n" : "Failed to copy file\n");
}

static void FS_Whereis_f() {
    if (Cmd_ArgCount() != 2) {
        Com_Print("Purpose: Find where a file is being loaded from on the filesystem.\nSyntax : %s <path>\nExample: %s "
                  "maps/kvdm1.bsp\n",
                  Cmd_Arg(0), Cmd_Arg(0));
        return;
    }
    const char* name = Cmd_Arg(1);
    located where;
    // Uses the same search as a read through the full list, so the answer is the copy that
    // FS_LoadFile would take.
    if (!FS_CheckName(name) && locate(name, FS_MODE_READ, &where)) {
        if (where.member) {
            Com_Print("%s is found in pakfile %s as %s, %d bytes.\n", name, where.entry->arc->path, where.member->name,
                      where.member->length);
        } else {
            Com_Print("%s is found on disk as %s\n", name, where.path);
            // locate returned the loose file open; only its path was wanted.
            close(where.fd);
        }
        return;
    }
    Com_Print("Can't find %s\n", name);
}

// ---------------------------------------------------------------------------
// Start-up and shutdown

void FS_InitFilesystem() {
    // The core's `exec` and log reach files through these.
    core_files.load_file = [](const char* name, void** data) { return FS_LoadFile(name, data); };
    core_files.free_file = FS_FreeFile;
    core_files.open_write = FS_OpenWriteStdio;
    core_files.gamedir = FS_Gamedir;
    Cmd_AddCommand("path", FS_Path_f);
    Cmd_AddCommand("dir", FS_Dir_f);
    Cmd_AddCommand("fs_stats", FS_Stats_f);
    Cmd_AddCommand("paklist", FS_Paklist_f);
    Cmd_AddCommand("copyfile", FS_Copyfile_f);
    Cmd_AddCommand("whereis", FS_Whereis_f);
    // The variables are registered before the directories are added: scan_pack reads
    // fs_allpakloading and set_gamedir reads fs_basedir while the list is being built.
    fs_developer = Cvar_Get("fs_developer", "0", 0);
    fs_basedir = Cvar_Get("basedir", ".", CV_NOSET | CV_LOCAL_ONLY);
    fs_allpakloading = Cvar_Get("fs_allpakloading", "0", CV_ARCHIVE);
    Cvar_Get("gamedir", "", CV_SERVERINFO | CV_NOSET);

    char dir[MAX_OSPATH];
    // FS_Restart builds the same path again without a length check and relies on this one.
    if (Com_FormatBuf(dir, sizeof dir, "%s/%s", fs_basedir->string, BASEGAME) >= (int)sizeof dir)
        Com_Error(ERROR_FATAL, "FS_InitFilesystem: basedir %s is too long", fs_basedir->string);
    FS_FlushListingCache();
    add_game_directory(dir);
    fs_base_mark = fs_searchpaths;
    set_gamedir();
    // A client, when there is one, installs its own restart later.
    if (!cvar_client.restart_filesystem) cvar_client.restart_filesystem = FS_RestartAndExecAutoexec;
}

void FS_Shutdown() {
    // Handles are closed before the archives: a borrowed zip member is closed through the
    // archive's stream, which release_until then destroys.
    for (fs_file& f : fs_files)
        if (f.type != FT_FREE) close_file(&f);
    release_until(nullptr);
    fs_base_mark = nullptr;
    fs_gamedir[0] = 0;
    fs_from_pack = false;
    // The records belong to the variable system. With the pointers null, fs_developer_on and
    // FS_GamePending answer false after shutdown.
    fs_developer = fs_basedir = fs_allpakloading = fs_game = nullptr;
    FS_FlushListingCache();
    for (const char* name : {"path", "dir", "fs_stats", "paklist", "copyfile", "whereis"})
        if (Cmd_Exists(name)) Cmd_RemoveCommand(name);
    // Removed only if it is still the one installed at start-up; a client's own restart function
    // is left in place.
    if (cvar_client.restart_filesystem == FS_RestartAndExecAutoexec) cvar_client.restart_filesystem = nullptr;
}
