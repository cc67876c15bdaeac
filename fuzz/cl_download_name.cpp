// The download writer's name checks, and what a server's blocks do with a
// name that passed them. The input is a name up to the first newline (a NUL
// ends it early, as it would in the engine), then the bytes of a server
// message made of download blocks.
//
// Checked on every input:
//   - a name CL_CheckDownloadName accepts holds none of the bytes the rules
//     refuse, and cleans to a name below a directory, of a data kind, that
//     the filesystem's own path policy accepts, with room for ".tmp";
//   - CL_CheckOrDownloadFile starts a transfer only for an accepted name,
//     and the request it queues names the cleaned name;
//   - after the blocks, every file in the temporary tree lies in the game
//     directory, and no file carries a name a download may not have.
//
// Seeds: text seeds of names in fuzz/seeds/cl_download_name/; seeds with
// blocks behind a name are written by the message writer when the target
// starts.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "client/client.h"
#include "filesystem/filesystem.h"
#include "fuzz/fuzz_setup.h"

namespace {

using fuzz_setup::check;

constexpr const char* DATA_KINDS[] = {".bsp", ".md2", ".md3", ".sp2", ".pcx", ".wal", ".tga",
                                      ".jpg", ".png", ".wav", ".pak", ".pkz", ".loc", ".filelist"};

void setup() {
    fuzz_setup::make_game_tree();
    Com_RegisterVariables();
    CL_RegisterVariables();
    CL_InitDownloads();
    FS_InitFilesystem();
}

// The properties of an accepted name, checked independently of the code
// that decided.
void check_accepted(const std::string& name) {
    check(!name.empty() && name.size() < 128);
    check(name.find("..") == std::string::npos);
    check(name[0] != '/' && name[0] != '\\');
    for (unsigned char c : name) check(c > 32 && c < 127 && c != ':' && c != '"');
    char clean[256];
    Com_StrCopy(clean, name.c_str(), sizeof clean);
    Com_CleanPath(clean);
    const std::string cleaned = clean;
    check(cleaned.size() + 4 < 128);
    check(cleaned.find('/') != std::string::npos);
    check(cleaned[0] != '.' && cleaned.find("/.") == std::string::npos);
    check(FS_CheckName(clean) == nullptr);
    check(FS_CheckName((cleaned + ".tmp").c_str()) == nullptr);
    bool kind = false;
    for (const char* k : DATA_KINDS) kind = kind || !Com_StrCaseCmp(Com_FileExtension(clean), k);
    check(kind);
}

std::vector<std::string> block_seeds() {
    std::vector<std::string> seeds;
    for (const char* name : {"maps/fuzz.bsp", "models/fuzz/tris.md2"}) {
        uint8_t buf[2048];
        sizebuf m;
        SZ_Init(&m, buf, sizeof buf);
        for (int percent : {40, 100}) {
            MSG_WriteByte(&m, 16);  // svc_download
            MSG_WriteShort(&m, 20);
            MSG_WriteByte(&m, percent);
            for (int i = 0; i < 20; i++) MSG_WriteByte(&m, i * 13);
        }
        seeds.push_back(std::string(name) + "\n" + std::string(reinterpret_cast<char*>(buf), m.cursize));
    }
    return seeds;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    fuzz_setup::write_seeds(*argc, *argv, block_seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = false;
    if (!ready) {
        setup();
        ready = true;
    }
    if (size > 4096) return 0;
    const uint8_t* newline = static_cast<const uint8_t*>(memchr(data, '\n', size));
    const size_t name_length = newline ? static_cast<size_t>(newline - data) : size;
    const std::string name(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), name_length));
    const uint8_t* rest = newline ? newline + 1 : data + size;
    const size_t rest_length = static_cast<size_t>(data + size - rest);

    const bool accepted = CL_CheckDownloadName(name.c_str()) == nullptr;
    if (accepted) check_accepted(name);

    // The name as a server's walk would offer it, then the server's blocks.
    CL_ResetDownloads();
    netadr server{};
    server.type = NA_LOOPBACK;
    Netchan_Setup(NS_CLIENT, &cls.netchan, server, (size & 1) ? 35 : 34, 0);
    cls.state = ca_connected;
    cls.serverProtocol = cls.netchan.protocol;
    if (CL_CheckOrDownloadFile(name.c_str()) == 0) {
        check(accepted);
        char clean[256];
        Com_StrCopy(clean, name.c_str(), sizeof clean);
        Com_CleanPath(clean);
        check(!strcmp(cls.downloadname, clean));
        const sizebuf& m = cls.netchan.message;
        const std::string queued(reinterpret_cast<const char*>(m.data), static_cast<size_t>(m.cursize));
        check(queued.find("download \"" + std::string(clean) + "\"") != std::string::npos);
    }

    uint8_t buf[4097];
    memcpy(buf, rest, rest_length);
    sizebuf msg;
    SZ_Init(&msg, buf, sizeof buf);
    msg.cursize = static_cast<int>(rest_length);
    try {
        while (msg.readcount < msg.cursize) {
            const int op = MSG_ReadByte(&msg);
            if (op != 16 && op != 22) break;
            CL_ParseDownload(&msg, op == 22);
        }
    } catch (const com_abort&) {
    }
    CL_ResetDownloads();

    // Nothing outside the game directory, nothing of a refused kind; then
    // the tree is emptied for the next input.
    const std::filesystem::path gamedir = std::filesystem::path(fuzz_setup::root) / "basekv";
    for (auto& entry : std::filesystem::recursive_directory_iterator(fuzz_setup::root)) {
        if (!entry.is_regular_file()) continue;
        const std::string relative = std::filesystem::relative(entry.path(), gamedir).string();
        check(relative.rfind("..", 0) != 0);
        std::string final_name = relative;
        if (final_name.size() > 4 && final_name.compare(final_name.size() - 4, 4, ".tmp") == 0)
            final_name.resize(final_name.size() - 4);
        check(CL_CheckDownloadName(final_name.c_str()) == nullptr);
    }
    for (auto& entry : std::filesystem::directory_iterator(gamedir)) std::filesystem::remove_all(entry.path());
    FS_FlushListingCache();
    return 0;
}
