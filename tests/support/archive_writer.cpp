/*
 * Builds archive fixtures and runs the filesystem on them in a throwaway directory. Pack files are
 * assembled in memory, gzip and raw deflate data share one zlib helper, and zip archives go to
 * disk through minizip, taking raw deflate data for members that state their own size. A game_tree
 * owns the directory: put fills it, start points the filesystem at it, and load reads back through
 * the filesystem, so start has to come before load.
 */
#include "tests/support/archive_writer.h"

#include <minizip/zip.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/core.h"
#include "filesystem/filesystem.h"

// Overwrites four bytes in place, low byte first, so the string must already reach offset + 4. The
// value 0x1234 is stored as 34 12 00 00.
void put_le32(std::string& bytes, size_t offset, uint32_t value) {
    for (int i = 0; i < 4; i++) bytes[offset + (size_t)i] = (char)((value >> (8 * i)) & 0xff);
}

// A 12-byte header, then the data, then 64 bytes per entry: with 10 data bytes, entry 1 is at 12 +
// 10 + 64 = 86.
size_t pack_entry_offset(size_t data_bytes, size_t index) { return 12 + data_bytes + index * 64; }

// Members of 3 and 5 bytes land at 12 and 15, the directory at 20 with length 128, and the image
// is 148 bytes. The header's offset and length are filled in last, once the data size is known.
std::string pack_image(const std::vector<archive_entry>& members) {
    std::string out(12, '\0');
    memcpy(out.data(), "PACK", 4);
    std::vector<uint32_t> offsets;
    for (const auto& m : members) {
        offsets.push_back((uint32_t)out.size());
        out += m.data;
    }
    size_t dir_offset = out.size();
    out.resize(dir_offset + members.size() * 64, '\0');
    for (size_t i = 0; i < members.size(); i++) {
        size_t at = dir_offset + i * 64;
        // The directory was resized with zeros, so shorter names come out zero-padded.
        memcpy(out.data() + at, members[i].name.data(), std::min<size_t>(members[i].name.size(), 56));
        put_le32(out, at + 56, offsets[i]);
        put_le32(out, at + 60, (uint32_t)members[i].data.size());
    }
    put_le32(out, 4, (uint32_t)dir_offset);
    put_le32(out, 8, (uint32_t)(members.size() * 64));
    return out;
}

// Compresses in one call, so the output buffer must hold the worst case; anything but Z_STREAM_END
// means the stream is incomplete and throws. The sign and size of window_bits choose the wrapper.
static std::string deflate_with(const std::string& data, int window_bits) {
    z_stream z{};
    if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, window_bits, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    std::string out(deflateBound(&z, data.size()) + 64, '\0');
    z.next_in = (Bytef*)data.data();
    z.avail_in = (uInt)data.size();
    z.next_out = (Bytef*)out.data();
    z.avail_out = (uInt)out.size();
    int r = deflate(&z, Z_FINISH);
    deflateEnd(&z);
    if (r != Z_STREAM_END) throw std::runtime_error("deflate failed");
    out.resize(z.total_out);
    return out;
}

// 15 is the largest window, 32 KB; adding 16 asks zlib for a gzip header and trailer, and a
// negative value for no wrapper at all.
std::string gzip_bytes(const std::string& data) { return deflate_with(data, 15 + 16); }
std::string raw_deflate(const std::string& data) { return deflate_with(data, -15); }

bool write_zip(const std::string& path, const std::vector<zip_entry>& members) {
    std::filesystem::path p(path);
    if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
    zipFile zip = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    if (!zip) return false;
    bool ok = true;
    for (const zip_entry& m : members) {
        zip_fileinfo info{};
        bool raw = m.stated_size >= 0;
        // A raw member is always marked deflated, whatever its deflate flag says, because its
        // payload is.
        int method = m.deflate || raw ? Z_DEFLATED : 0;
        if (zipOpenNewFileInZip2(zip, m.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, method,
                                 Z_DEFAULT_COMPRESSION, raw ? 1 : 0) != ZIP_OK) {
            ok = false;
            break;
        }
        std::string payload = raw ? raw_deflate(m.data) : m.data;
        if (!payload.empty() && zipWriteInFileInZip(zip, payload.data(), (unsigned)payload.size()) != ZIP_OK) ok = false;
        if (raw) {
            // In raw mode minizip sees only compressed bytes, so size and CRC come from here. Ten
            // bytes of data with stated_size 1000 inflate to ten, while the directory claims 1000
            // and the CRC still matches the data.
            uLong crc = crc32(0, (const Bytef*)m.data.data(), (uInt)m.data.size());
            if (zipCloseFileInZipRaw64(zip, (ZPOS64_T)m.stated_size, crc) != ZIP_OK) ok = false;
        } else if (zipCloseFileInZip(zip) != ZIP_OK) {
            ok = false;
        }
        if (!ok) break;
    }
    // Runs after a failed member too, to release the handle; a false result can therefore leave a
    // file behind.
    if (zipClose(zip, nullptr) != ZIP_OK) ok = false;
    return ok;
}

void write_bytes(const std::string& path, const std::string& bytes) {
    std::filesystem::path p(path);
    if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), (std::streamsize)bytes.size());
    if (!out) throw std::runtime_error("cannot write " + path);
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

game_tree::game_tree() {
    std::string pattern = (std::filesystem::temp_directory_path() / "t2fs-XXXXXX").string();
    // mkdtemp replaces the X's in place, so pattern then holds the real, unique directory name.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    root = pattern;
}

game_tree::~game_tree() {
    FS_Shutdown();
    std::error_code ignored;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(root, ignored);
}

std::string game_tree::path(const std::string& relative) const { return root + "/" + relative; }

void game_tree::put(const std::string& relative, const std::string& bytes) const { write_bytes(path(relative), bytes); }

// Each variable is registered with its flags first, then forced, since an ordinary set does not
// take effect at once on no-set or latched variables. Both must be in place before the filesystem
// starts.
void game_tree::start(const char* game) const {
    Cvar_Get("basedir", ".", CV_NOSET | CV_LOCAL_ONLY);
    Cvar_ForceSet("basedir", root.c_str());
    Cvar_Get("game", "", CV_SERVERINFO | CV_LATCH_RESTART | CV_KIND_FILESYSTEM | CV_LOCAL_ONLY);
    Cvar_ForceSet("game", game);
    FS_InitFilesystem();
}

std::string game_tree::load(const char* name, int flags) const {
    void* buffer = nullptr;
    int length = FS_LoadFile(name, &buffer, flags);
    if (length < 0) return "<missing>";
    // Copied before the buffer is freed; an empty file gives an empty string, distinct from
    // "<missing>".
    std::string out((const char*)buffer, (size_t)length);
    FS_FreeFile(buffer);
    return out;
}
