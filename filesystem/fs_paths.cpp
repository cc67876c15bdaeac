// The path policy and the loose-file layer: which names may be used, how a
// game-relative name becomes a path on disk without regard to letter case,
// and opening only regular files.
//
// Case: the data may come from a system whose file names ignore case, so
// "maps/kvdm1.bsp" must find "Maps/Kvdm1.BSP". The exact path is tried first;
// on a miss each component is matched in a cached listing of its directory.
// A listing stays valid while its directory's identity and modification time
// are unchanged; a listing taken within two seconds of that time may miss a
// change made in the same clock tick, so it is taken again on its next use.
//
// Links: a symbolic link inside a game directory may point anywhere. Local
// reads follow it (an operator may share a folder of maps between servers),
// but a name that comes from outside (FS_OUTSIDE_NAME) and every write only
// reach files whose real path, every link resolved, lies inside one of the
// game directories. The check is made on what was actually opened, so a link
// swapped in between the check and the open changes nothing.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/core.h"
#include "filesystem/fs_local.h"

// ---------------------------------------------------------------------------
// Names

static bool is_separator(char c) { return c == '/' || c == '\\'; }

const char* FS_CheckName(const char* name) {
    if (!name || !name[0]) return "empty name";
    size_t length = strlen(name);
    if (length >= (size_t)MAX_OSPATH) return "name too long";
    if (is_separator(name[0])) return "absolute path";
    for (size_t i = 0; i < length; i++) {
        unsigned char c = (unsigned char)name[i];
        if (c < 32 || c == 127) return "control character in name";
        if (c == ':') return "':' in name";
    }
    // ".." as a whole component, with either separator
    for (size_t start = 0; start <= length;) {
        size_t end = start;
        while (end < length && !is_separator(name[end])) end++;
        if (end - start == 2 && name[start] == '.' && name[start + 1] == '.') return "'..' in name";
        start = end + 1;
    }
    return nullptr;
}

static char fold(char c) { return (c >= 'A' && c <= 'Z') ? (char)(c + 32) : c; }

static std::string folded(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = fold(c);
    return out;
}

// ---------------------------------------------------------------------------
// The directory listing cache

namespace {
struct listing_entry {
    std::string folded;
    std::string real;
    bool is_dir;
    bool is_regular;
};

struct dir_listing {
    dev_t dev;
    ino_t ino;
    timespec mtime;
    bool racy;
    std::vector<listing_entry> entries;  // sorted by folded name, then real name
};
}  // namespace

constexpr size_t MAX_CACHED_DIRS = 1024;
static std::unordered_map<std::string, dir_listing> listing_cache;

void FS_FlushListingCache() { listing_cache.clear(); }

static bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

static const dir_listing* get_listing(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        listing_cache.erase(path);
        return nullptr;
    }
    auto found = listing_cache.find(path);
    if (found != listing_cache.end()) {
        const dir_listing& l = found->second;
        if (!l.racy && l.dev == st.st_dev && l.ino == st.st_ino && same_time(l.mtime, st.st_mtim)) return &l;
    }
    DIR* dir = opendir(path.c_str());
    if (!dir) return nullptr;
    dir_listing listing{st.st_dev, st.st_ino, st.st_mtim, false, {}};
    while (dirent* entry = readdir(dir)) {
        const char* name = entry->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
        bool is_dir = entry->d_type == DT_DIR, is_regular = entry->d_type == DT_REG;
        if (entry->d_type == DT_UNKNOWN || entry->d_type == DT_LNK) {
            struct stat target;
            std::string full = path + "/" + name;
            if (stat(full.c_str(), &target) != 0) continue;
            is_dir = S_ISDIR(target.st_mode);
            is_regular = S_ISREG(target.st_mode);
        }
        listing.entries.push_back({folded(name), name, is_dir, is_regular});
    }
    closedir(dir);
    std::sort(listing.entries.begin(), listing.entries.end(), [](const listing_entry& a, const listing_entry& b) {
        return a.folded != b.folded ? a.folded < b.folded : a.real < b.real;
    });
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    listing.racy = now.tv_sec - st.st_mtim.tv_sec < 2;
    if (listing_cache.size() >= MAX_CACHED_DIRS && found == listing_cache.end()) listing_cache.clear();
    dir_listing& stored = listing_cache[path];
    stored = std::move(listing);
    return &stored;
}

// The real spellings of `component` in a listing, best first: the exact
// name, then the others that fold alike in byte order; only entries of the
// wanted kind (a directory, or for the last component a regular file).
static std::vector<std::string> candidates(const dir_listing& listing, std::string_view component, bool want_dir) {
    std::string key = folded(component);
    auto first = std::lower_bound(listing.entries.begin(), listing.entries.end(), key,
                                  [](const listing_entry& e, const std::string& k) { return e.folded < k; });
    std::vector<std::string> out;
    for (auto it = first; it != listing.entries.end() && it->folded == key; ++it) {
        if (want_dir ? !it->is_dir : !it->is_regular) continue;
        if (it->real == component)
            out.insert(out.begin(), it->real);
        else
            out.push_back(it->real);
    }
    return out;
}

static std::vector<std::string_view> split_name(const char* name) {
    std::vector<std::string_view> parts;
    std::string_view rest(name);
    while (!rest.empty()) {
        size_t cut = rest.find_first_of("/\\");
        std::string_view component = rest.substr(0, cut);
        rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
        if (!component.empty() && component != ".") parts.push_back(component);
    }
    return parts;
}

// Appends parts[index..] to `out` as existing entries, trying the spellings
// in order (two directories that fold alike may each hold part of the tree).
static bool resolve_existing(std::string& out, const std::vector<std::string_view>& parts, size_t index,
                             bool last_is_dir) {
    if (index == parts.size()) return true;
    const dir_listing* listing = get_listing(out);
    if (!listing) return false;
    bool want_dir = last_is_dir || index + 1 < parts.size();
    size_t keep = out.size();
    for (const std::string& real : candidates(*listing, parts[index], want_dir)) {
        out.resize(keep);
        out += '/';
        out += real;
        if (resolve_existing(out, parts, index + 1, last_is_dir)) return true;
    }
    out.resize(keep);
    return false;
}

// Builds dir + "/" + the components of name; existing components take their
// real spelling, the rest the one given. `all_exist` tells whether the whole
// name exists.
static bool resolve(const char* dir, const char* name, std::string& out, bool* all_exist, bool last_is_dir = false,
                    bool existing_only = false) {
    std::vector<std::string_view> parts = split_name(name);
    out = dir;
    bool found = resolve_existing(out, parts, 0, last_is_dir);
    if (!found && existing_only) {
        if (all_exist) *all_exist = false;
        return false;
    }
    if (!found) {
        out = dir;
        bool existing = true;
        for (size_t i = 0; i < parts.size(); i++) {
            std::vector<std::string> real;
            if (existing) {
                if (const dir_listing* listing = get_listing(out))
                    real = candidates(*listing, parts[i], last_is_dir || i + 1 < parts.size());
                if (real.empty()) existing = false;
            }
            out += '/';
            if (!real.empty())
                out += real[0];
            else
                out.append(parts[i]);
        }
    }
    if (all_exist) *all_exist = found;
    return out.size() < (size_t)MAX_OSPATH;
}

bool FS_ResolvePath(const char* dir, const char* name, char* out, size_t size) {
    if (size) out[0] = 0;
    if (!dir || FS_CheckName(name)) return false;
    std::string path;
    if (!resolve(dir, name, path, nullptr) || path.size() >= size) return false;
    memcpy(out, path.c_str(), path.size() + 1);
    return true;
}

bool fs_resolve_directory(const char* dir, const char* name, char* out, size_t size) {
    if (size) out[0] = 0;
    if (!dir || FS_CheckName(name)) return false;
    std::string path;
    if (!resolve(dir, name, path, nullptr, true) || path.size() >= size) return false;
    memcpy(out, path.c_str(), path.size() + 1);
    return true;
}

// ---------------------------------------------------------------------------
// Opening regular files

// The descriptor of a file opened without blocking (so a FIFO cannot hang
// the open), made blocking again, or -1 and closed unless it is a regular file.
static int keep_if_regular(int fd, int64_t* size_out) {
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EISDIR;
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (size_out) *size_out = st.st_size;
    return fd;
}

int fs_open_regular(const char* path, int64_t* size_out) {
    return keep_if_regular(open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC), size_out);
}

// ---------------------------------------------------------------------------
// Staying inside the game directories

// The real paths of the game directories of the search list and of the game
// directory (which a write may just have created); those that do not exist
// are left out.
static std::vector<std::string> real_roots() {
    std::vector<std::string> roots;
    auto add = [&roots](const char* dir) {
        char real[PATH_MAX];
        if (dir && dir[0] && realpath(dir, real)) roots.push_back(real);
    };
    add(FS_Gamedir());
    for (const char* dir = FS_NextPath(nullptr); dir; dir = FS_NextPath(dir)) add(dir);
    return roots;
}

static bool inside_roots(const std::string& real, const std::vector<std::string>& roots) {
    for (const std::string& root : roots) {
        if (real.compare(0, root.size(), root) != 0) continue;
        if (real.size() == root.size() || real[root.size()] == '/' || root == "/") return true;
    }
    return false;
}

// The real path of the file or directory `fd` that was opened as `path`:
// the path resolved, and it must still name that very file (else false).
static bool real_path_of(int fd, const char* path, std::string& out) {
    char real[PATH_MAX];
    if (!realpath(path, real)) return false;
    struct stat opened, named;
    if (fstat(fd, &opened) != 0 || stat(real, &named) != 0) return false;
    if (opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) return false;
    out = real;
    return true;
}

static bool opened_inside(int fd, const char* path, const std::vector<std::string>& roots) {
    std::string real;
    return real_path_of(fd, path, real) && inside_roots(real, roots);
}

static void report_link_out(const char* path) {
    Com_Print("Refusing %s: a link leads out of the game directories\n", path);
}

bool fs_opened_inside(int fd, const char* path) {
    if (opened_inside(fd, path, real_roots())) return true;
    report_link_out(path);
    return false;
}

bool fs_parent_inside(const char* path) {
    const char* slash = strrchr(path, '/');
    if (!slash) return false;
    std::string parent(path, (size_t)(slash - path));
    int dir = open(parent.empty() ? "/" : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    bool inside = opened_inside(dir, parent.c_str(), real_roots());
    close(dir);
    if (!inside) report_link_out(path);
    return inside;
}

int fs_open_regular_write(const char* path, const char* mode) {
    // "wb" truncates only once the file is known to lie inside.
    int flags = O_CLOEXEC | O_NONBLOCK;
    if (mode[0] == 'a')
        flags |= O_WRONLY | O_CREAT | O_APPEND;
    else if (mode[0] == 'w')
        flags |= O_WRONLY | O_CREAT;
    else
        flags |= O_RDWR;
    const char* slash = strrchr(path, '/');
    if (!slash || !slash[1]) return -1;
    std::string parent(path, (size_t)(slash - path));
    int dir = open(parent.empty() ? "/" : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return -1;
    std::vector<std::string> roots = real_roots();
    if (!opened_inside(dir, parent.c_str(), roots)) {
        close(dir);
        report_link_out(path);
        return -1;
    }
    // The directory is inside and stays the one opened; only its entry can
    // still be a link.
    int fd = openat(dir, slash + 1, flags | O_NOFOLLOW, 0666);
    if (fd < 0 && errno == ELOOP) {
        // A link is written through only to an existing file inside: it is
        // never used to create one.
        fd = openat(dir, slash + 1, flags & ~O_CREAT);
        if (fd < 0 || !opened_inside(fd, path, roots)) {
            if (fd >= 0) close(fd);
            fd = -1;
            report_link_out(path);
        }
    }
    close(dir);
    fd = keep_if_regular(fd, nullptr);
    if (fd >= 0 && mode[0] == 'w' && ftruncate(fd, 0) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int fs_open_loose(const char* dir, const char* name, char* out, size_t size, int64_t* size_out) {
    if (size) out[0] = 0;
    if (FS_CheckName(name)) return -1;
    std::string exact = std::string(dir) + "/" + name;
    std::replace(exact.begin(), exact.end(), '\\', '/');
    if (exact.size() >= (size_t)MAX_OSPATH || exact.size() >= size) return -1;
    int fd = fs_open_regular(exact.c_str(), size_out);
    if (fd >= 0) {
        memcpy(out, exact.c_str(), exact.size() + 1);
        return fd;
    }
    std::string real;
    bool all_exist = false;
    if (!resolve(dir, name, real, &all_exist, false, true) || !all_exist || real == exact || real.size() >= size)
        return -1;
    fd = fs_open_regular(real.c_str(), size_out);
    if (fd >= 0) memcpy(out, real.c_str(), real.size() + 1);
    return fd;
}

void fs_list_regular(const char* dir, const char* extension, void (*visit)(const char*, const char*, void*),
                     void* context) {
    std::vector<std::string> names;
    if (const dir_listing* listing = get_listing(dir)) {
        size_t ext_length = strlen(extension);
        for (const listing_entry& e : listing->entries) {
            if (!e.is_regular || e.real[0] == '.' || e.real.size() <= ext_length) continue;
            if (e.folded.compare(e.folded.size() - ext_length, ext_length, folded(extension)) != 0) continue;
            names.push_back(e.real);
        }
    }
    // The visitor may load files and so touch the cache: work on a copy.
    for (const std::string& name : names) {
        std::string full = std::string(dir) + "/" + name;
        if (full.size() >= (size_t)MAX_OSPATH) {
            Com_Print("Warning: path too long, ignoring %s/%s\n", dir, name.c_str());
            continue;
        }
        visit(full.c_str(), name.c_str(), context);
    }
}

// ---------------------------------------------------------------------------
// Writing below the game directory

bool fs_below_gamedir(const char* path, const char** relative_out) {
    const char* gamedir = FS_Gamedir();
    size_t length = strlen(gamedir);
    if (!length || !path || strncmp(path, gamedir, length) != 0 || path[length] != '/') return false;
    if (FS_CheckName(path + length + 1)) return false;
    if (strlen(path) >= (size_t)MAX_OSPATH) return false;
    if (relative_out) *relative_out = path + length + 1;
    return true;
}

bool fs_create_parents(const char* path, size_t keep) {
    // Directories inside the game directory are checked once they exist: a
    // linked one that leads out gets nothing created below it.
    const char* gamedir = FS_Gamedir();
    size_t gamedir_length = strlen(gamedir);
    bool below_gamedir = gamedir_length && strncmp(path, gamedir, gamedir_length) == 0;
    std::vector<std::string> roots;
    std::string prefix;
    bool ok = true;
    for (size_t i = 0; path[i] && ok; i++) {
        if (i >= keep && i > 0 && is_separator(path[i])) {
            prefix.assign(path, i);
            std::replace(prefix.begin(), prefix.end(), '\\', '/');
            Sys_Mkdir(prefix.c_str());
            if (!below_gamedir || i <= gamedir_length) continue;
            if (roots.empty()) roots = real_roots();
            // Not a directory (a file of that name, say): the open that
            // follows fails on its own, as it always did.
            int dir = open(prefix.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (dir < 0) break;
            ok = opened_inside(dir, prefix.c_str(), roots);
            close(dir);
            if (!ok) report_link_out(path);
        }
    }
    FS_FlushListingCache();
    return ok;
}

bool FS_WritePath(const char* name, char* out, size_t size) {
    if (size) out[0] = 0;
    if (const char* problem = FS_CheckName(name)) {
        Com_Print("FS_WritePath: refusing '%s': %s\n", name ? name : "", problem);
        return false;
    }
    std::string path;
    if (!resolve(FS_Gamedir(), name, path, nullptr) || path.size() >= size) {
        Com_Print("FS_WritePath: refusing '%s': path too long\n", name);
        return false;
    }
    memcpy(out, path.c_str(), path.size() + 1);
    if (!fs_create_parents(out, 1)) {
        out[0] = 0;
        return false;
    }
    return true;
}

FILE* FS_OpenWriteStdio(const char* name, const char* mode) {
    char path[MAX_OSPATH];
    if (!mode || (strcmp(mode, "wb") != 0 && strcmp(mode, "ab") != 0 && strcmp(mode, "r+b") != 0)) {
        Com_Print("FS_OpenWriteStdio: invalid mode for '%s'\n", name ? name : "");
        return nullptr;
    }
    if (!FS_WritePath(name, path, sizeof path)) return nullptr;
    int fd = fs_open_regular_write(path, mode);
    FS_FlushListingCache();
    if (fd < 0) {
        Com_Print("FS_OpenWriteStdio: couldn't open %s\n", path);
        return nullptr;
    }
    FILE* file = fdopen(fd, mode);
    if (!file) close(fd);
    return file;
}
