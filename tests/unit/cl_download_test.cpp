// Precache and downloads over the game connection, on a temporary data tree:
// which names may be fetched, blocks written byte for byte, resuming a
// partial ".tmp", blocks that lie, the order of the precache walk, and the
// end of the walk (map checksum, "begin").
//
// The server side is played by the test: it reads the commands the client
// queued on its channel and answers with svc_download / svc_zdownload
// messages built with the message writers, in 1024-byte blocks with the
// percentages the project's server sends. The client code under test reads
// them through CL_ParseDownload as the message parser hands them over.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "client/client.h"
#include "filesystem/filesystem.h"
#include "tests/support/archive_writer.h"
#include "tests/support/core_fixture.h"
#include "tests/support/model_files.h"
#include "tests/unit/cm_maps.h"
#include "tests/unit/cm_test_util.h"

namespace {

// deliver() branches on these first bytes of a server message. block() and zblock() write the two
// download ones, and a test that needs a print builds it by hand.
constexpr int SVC_PRINT = 10;
constexpr int SVC_DOWNLOAD = 16;
constexpr int SVC_ZDOWNLOAD = 22;

// The i / 251 term keeps the bytes from repeating every 256. With i * 7 alone, each 1024-byte
// block of a file would be identical, so a block written twice or in the wrong place would go
// unnoticed. With seed 0, byte 0 is 0 and byte 1024 is (7168 + 4) & 0xff = 4.
std::string pattern(size_t size, int seed = 0) {
    std::string data(size, 0);
    for (size_t i = 0; i < size; i++) data[i] = static_cast<char>((i * 7 + i / 251 + seed) & 0xff);
    return data;
}

// A name as a test message shows it: bytes outside 32..126 as \\xNN.
std::string printable_row(const std::string& name) {
    std::string out;
    // The loop variable is unsigned so that bytes from 128 print as two hex digits. A signed char
    // would be sign-extended and give eight digits, more than hex can hold.
    for (unsigned char c : name) {
        if (c >= 32 && c <= 126) {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

// The cast keeps the bit pattern, so a test can store a negative field: an offset of -1 becomes
// four 0xff bytes.
void put_le32_at(std::string& bytes, size_t offset, int32_t value) { put_le32(bytes, offset, static_cast<uint32_t>(value)); }

// A valid MD2 file (the renderer loads what the client registers) with
// these skin names.
std::string md2_with_skins(const std::vector<std::string>& skins) { return model_files::md2(skins); }

// A sprite with one frame per name (80-byte frames, the name at 16).
std::string sprite_with_frames(const std::vector<std::string>& names, int stated = -1) {
    std::string f(12, 0);
    memcpy(f.data(), "KMS2", 4);
    put_le32_at(f, 4, 2);
    // A stated count from 0 up replaces the real one, which lets a test make the header disagree
    // with the file. Two names with stated 3 give a header of 3 frames on 12 + 160 = 172 bytes, so
    // the third frame is missing.
    put_le32_at(f, 8, stated >= 0 ? stated : static_cast<int32_t>(names.size()));
    for (const std::string& n : names) {
        std::string frame(80, 0);
        // The name field runs from 16 to the end of the frame, 64 bytes. A shorter name is
        // followed by zeros from the frame's fill, while a name of 64 or more fills the field and
        // leaves no closing zero, which the skin table test relies on.
        memcpy(frame.data() + 16, n.data(), std::min<size_t>(n.size(), 64));
        f += frame;
    }
    return f;
}

// A player file the server offers: a valid model for the models (the
// renderer loads them once the level is prepared), `other` for the rest.
std::string player_file(const std::string& name, const std::string& other) {
    // The length test comes first because size() - 4 would wrap on a shorter name. The suffix is
    // compared with its case, so ".MD2" would get `other`.
    return name.size() > 4 && name.compare(name.size() - 4, 4, ".md2") == 0 ? model_files::md2({}) : other;
}

// An MD3 file with one mesh per list of skins.
std::string md3_with_meshes(const std::vector<std::vector<std::string>>& meshes) {
    std::string f(108, 0);
    memcpy(f.data(), "KMP3", 4);
    put_le32_at(f, 4, 15);
    put_le32_at(f, 84, static_cast<int32_t>(meshes.size()));
    // The first mesh follows the 108-byte file header directly, so its offset equals the header's
    // size. Each mesh then repeats the scheme: its own 108-byte header, with its skin entries
    // right behind.
    put_le32_at(f, 100, 108);
    for (const auto& skins : meshes) {
        std::string mesh(108, 0);
        memcpy(mesh.data(), "KMP3", 4);
        put_le32_at(mesh, 76, static_cast<int32_t>(skins.size()));
        put_le32_at(mesh, 92, 108);
        // The distance from this mesh's start to the next one, which a reader adds to move on. One
        // skin gives 108 + 68 = 176, two give 244. It has to match the bytes appended below, or
        // the next mesh is looked for in the wrong place.
        put_le32_at(mesh, 104, static_cast<int32_t>(108 + 68 * skins.size()));
        for (const std::string& s : skins) {
            std::string entry(68, 0);
            memcpy(entry.data(), s.data(), std::min<size_t>(s.size(), 64));
            mesh += entry;
        }
        f += mesh;
    }
    return f;
}

// The commands the client queued on its channel since the last call, as
// text ("setting <n> <value>" for a setting message); the queue is emptied.
std::vector<std::string> take_commands() {
    std::vector<std::string> out;
    sizebuf& m = cls.netchan.message;
    // Reading goes through a copy of the buffer's bookkeeping, so the read position of the real
    // queue is left alone. The copy starts again at 0 to cover everything queued since the last
    // clear.
    sizebuf r = m;
    r.readcount = 0;
    while (r.readcount < r.cursize) {
        int op = MSG_ReadByte(&r);
        if (op == 4) {
            out.push_back(MSG_ReadString(&r));
        } else if (op == 5) {
            int setting = MSG_ReadShort(&r);
            int value = MSG_ReadShort(&r);
            out.push_back("setting " + std::to_string(setting) + " " + std::to_string(value));
        } else {
            // The length of an unknown command is not known, so there is no way to find the one
            // behind it. Reading stops, the test is marked failed, and the queue is still emptied
            // below.
            ADD_FAILURE() << "unexpected client opcode " << op;
            break;
        }
    }
    // Clearing makes each call return just the new commands. Tests also call this function without
    // using the result, to throw away a request they do not want to answer.
    SZ_Clear(&m);
    return out;
}

// Hands a server message to the download code the way the message parser
// does: opcode by opcode. Prints are collected.
std::vector<std::string> server_prints;
void deliver(const std::string& bytes) {
    std::vector<uint8_t> storage(bytes.begin(), bytes.end());
    // An empty message still gets one byte of storage, so the buffer is set up on a real address.
    // The length the client sees is set separately from the bytes given.
    storage.resize(std::max<size_t>(storage.size(), 1));
    sizebuf msg;
    SZ_Init(&msg, storage.data(), static_cast<int>(storage.size()));
    // The buffer is marked as already filled up to the message's length. This comes after SZ_Init,
    // which prepares the buffer for writing and would otherwise leave nothing to read.
    msg.cursize = static_cast<int>(bytes.size());
    while (msg.readcount < msg.cursize) {
        int op = MSG_ReadByte(&msg);
        if (op == SVC_DOWNLOAD) {
            // The parser has to consume its block exactly, since the loop takes the next byte as
            // an opcode. A parser that stopped too early or too late would show up here as an
            // unexpected opcode or a lost print.
            CL_ParseDownload(&msg, false);
        } else if (op == SVC_ZDOWNLOAD) {
            CL_ParseDownload(&msg, true);
        } else if (op == SVC_PRINT) {
            // One byte stands between the opcode and the text. It is read to reach the text and
            // then dropped.
            MSG_ReadByte(&msg);
            server_prints.push_back(MSG_ReadString(&msg));
        } else {
            ADD_FAILURE() << "unexpected server opcode " << op;
            return;
        }
    }
}

// svc_download with a block (size -1: refused).
std::string block(int size, int percent, const std::string& data = "") {
    // The 16 spare bytes leave room for the header, which takes 4 here: opcode, two bytes of size
    // and the percentage. Only the part actually written is returned, so the slack does not reach
    // the client as data.
    std::vector<uint8_t> buf(16 + data.size());
    sizebuf m;
    SZ_Init(&m, buf.data(), static_cast<int>(buf.size()));
    MSG_WriteByte(&m, SVC_DOWNLOAD);
    // The size is written as given and is not checked against the data. A refusal is therefore -1
    // with no data.
    MSG_WriteShort(&m, size);
    MSG_WriteByte(&m, percent);
    SZ_Write(&m, data.data(), static_cast<int>(data.size()));
    return std::string(buf.begin(), buf.begin() + m.cursize);
}

// svc_zdownload: the compressed bytes, with the sizes it states.
std::string zblock(const std::string& compressed, int percent, int inflated_length, int size = -1) {
    std::vector<uint8_t> buf(16 + compressed.size());
    sizebuf m;
    SZ_Init(&m, buf.data(), static_cast<int>(buf.size()));
    MSG_WriteByte(&m, SVC_ZDOWNLOAD);
    // By default the true compressed length is stated. A size from 0 up replaces it, and
    // inflated_length is always taken on trust, so a test can make either number wrong while the
    // bytes stay the same.
    MSG_WriteShort(&m, size >= 0 ? size : static_cast<int>(compressed.size()));
    MSG_WriteByte(&m, percent);
    MSG_WriteShort(&m, inflated_length);
    SZ_Write(&m, compressed.data(), static_cast<int>(compressed.size()));
    return std::string(buf.begin(), buf.begin() + m.cursize);
}

// The test's server: the files it has, and its answers to "download" and
// "nextdl" in the blocks and percentages the project's server sends.
struct test_server {
    // Name to contents. A name that is not in here is answered with a refusal, so a test makes a
    // file missing simply by leaving it out.
    std::map<std::string, std::string> files;
    bool compress = false;  // answer with svc_zdownload
    std::vector<std::string> log;  // every command the client sent, in order
    std::string current;           // the file being sent
    // Bytes of `current` already sent or skipped by a resume. It must not pass current.size(),
    // because next_block() subtracts it from that unsigned size.
    size_t count = 0;
    // True from an accepted "download" until its last block is made. While it is false a "nextdl"
    // gets no answer.
    bool open = false;

    std::string next_block() {
        // A file of 2500 bytes goes out as 1024, 1024 and 452 bytes, with 40, 81 and 100 percent.
        // The division rounds down, so 100 cannot appear before the last byte has been sent, and
        // the client can take it as the end.
        size_t chunk = std::min<size_t>(current.size() - count, 1024);
        std::string data = current.substr(count, chunk);
        count += chunk;
        // An empty file would divide by zero. With 1 in its place the quotient is 0, and the end
        // test below then turns it into 100, so the file is sent as a single empty block.
        int64_t size = current.empty() ? 1 : static_cast<int64_t>(current.size());
        int percent = static_cast<int>(static_cast<int64_t>(count) * 100 / size);
        if (count == current.size()) {
            percent = 100;
            open = false;
        }
        // Each block is deflated on its own, so the client can inflate it without the earlier
        // ones. An empty block has nothing to compress and goes out as a plain one even when
        // compress is set.
        if (compress && !data.empty()) return zblock(raw_deflate(data), percent, static_cast<int>(data.size()));
        return block(static_cast<int>(chunk), percent, data);
    }

    // Answers one command; false when it was not a download command.
    bool answer(const std::string& command) {
        log.push_back(command);
        // The engine's own tokenizer takes the quotes off the name. Its arguments are global and
        // the client code run by deliver() may tokenize too, so they are copied into strings
        // before use.
        Cmd_TokenizeString(command.c_str(), false);
        std::string verb = Cmd_Arg(0);
        if (verb == "download") {
            std::string name = Cmd_Arg(1);
            // The second argument is the length the client already has. Anything after it, such as
            // "udp-zlib", is not looked at here: the compress field alone decides the form of the
            // blocks.
            size_t offset = Cmd_ArgCount() > 2 ? static_cast<size_t>(atoi(Cmd_Arg(2))) : 0;
            auto it = files.find(name);
            if (it == files.end()) {
                open = false;
                deliver(block(-1, 0));
                return true;
            }
            current = it->second;
            // An offset past the end is cut to the file's size, which makes the answer an empty
            // block with 100 percent.
            count = std::min(offset, current.size());
            open = true;
            // The client's parser runs inside this call, so the block is written, and the request
            // for the next one queued, before answer() returns. serve() finds that request in its
            // next round.
            deliver(next_block());
            return true;
        }
        if (verb == "nextdl") {
            if (open) deliver(next_block());
            return true;
        }
        // Other commands, such as "begin", stay in the log without an answer. That is why tests
        // can look for the end of the walk in log.back().
        return false;
    }

    // Answers until the client queues nothing more (at most `limit` rounds).
    void serve(int limit = 100000) {
        // Each round drains the queue once, and whatever the answers cause is handled in the next
        // round. The bound ends the loop even if the client kept on asking.
        for (int round = 0; round < limit; round++) {
            std::vector<std::string> commands = take_commands();
            if (commands.empty()) return;
            for (const std::string& c : commands) answer(c);
        }
    }

    // The names requested with "download", in order.
    std::vector<std::string> requested() const {
        std::vector<std::string> out;
        for (const std::string& c : log)
            if (c.rfind("download ", 0) == 0) {
                // Going through the tokenizer drops the quotes and the arguments behind the name:
                // the line for "maps/r.bsp" with offset 2000 yields maps/r.bsp.
                Cmd_TokenizeString(c.c_str(), false);
                out.push_back(Cmd_Arg(1));
            }
        return out;
    }
};

struct ClDownload : ::testing::Test {
    // Members are built before SetUp() and destroyed after TearDown(), so the temporary tree
    // exists for the whole life of a case.
    cm_test::game_dir game;
    print_capture prints;

    void SetUp() override {
        Com_RegisterVariables();
        CL_RegisterVariables();
        if (!Cmd_Exists("download")) CL_InitDownloads();  // once until the reset after the case
        // The switches outlive a case when the case turns one off and leaves it so. Setting them
        // all here gives each case the full walk to start from.
        for (const char* v : {"allow_download", "allow_download_models", "allow_download_sounds",
                              "allow_download_maps", "allow_download_players"})
            Cvar_Set(v, "1");
        CL_ResetDownloads();
        // Zeroed state means empty configstrings, so the walk sees just the names a test sets.
        memset(&cl, 0, sizeof cl);
        cl.maxclients = MAX_CLIENTS;
        netadr server{};
        server.type = NA_LOOPBACK;
        // take_commands() reads this channel's message buffer, so it has to be set up before
        // anything is queued. The loopback address needs no network.
        Netchan_Setup(NS_CLIENT, &cls.netchan, server, 34, 0);
        // The download command refuses to work when disconnected, so each case starts connected,
        // with the older of the two protocols the tests use.
        cls.state = ca_connected;
        cls.serverProtocol = 34;
        cls.demoplayback = 0;
        server_prints.clear();
    }
    void TearDown() override {
        // A failed or aborted case can leave a transfer open. It is ended here while the temporary
        // tree still exists.
        CL_ResetDownloads();
        CM_LoadMap("", false, nullptr);
    }

    std::string gamedir_file(const std::string& name) const { return game.dir.path + "/basekv/" + name; }
    bool exists(const std::string& name) const { return std::filesystem::exists(gamedir_file(name)); }
    std::string read(const std::string& name) const { return read_bytes(gamedir_file(name)); }
    void put(const std::string& name, const std::string& bytes) const {
        write_bytes(gamedir_file(name), bytes);
        // The file is written directly to disk, past the engine's filesystem. Without the flush a
        // cached directory listing could still say that it is absent.
        FS_FlushListingCache();
    }
    // A configstring as the parser stores it; the world model's also names
    // the level (the short name the renderer registers).
    void set_cs(int index, const std::string& text) {
        Com_StrCopy(cl.configstrings[index], text.c_str(), MAX_CONFIGSTRING_CHARS);
        // The 9 is "maps/" (5) plus the four characters of the extension, so at least one
        // character must remain for the level's name. "maps/walk.bsp" has 13 characters, and the 4
        // from position 5 on give "walk".
        if (index == CS_MODELS + 1 && text.size() > 9 && text.compare(0, 5, "maps/") == 0)
            Com_StrCopy(cls.mapname, text.substr(5, text.size() - 9).c_str(), sizeof cls.mapname);
    }
    // The level's map: the file in the tree, its name and the server's
    // checksum of it (written signed, as the server writes it).
    void set_map(const std::string& name, const std::string& file) {
        put(name, file);
        set_cs(CS_MODELS + 1, name);
        // The signed cast matters for sums from 0x80000000 up: they are sent as negative numbers,
        // and the client has to read them back to the same 32 bits.
        set_cs(CS_MAPCHECKSUM, std::to_string(static_cast<int32_t>(MD4_BlockChecksum(file.data(), file.size()))));
    }

    // Runs a command line as the console would.
    void run(const std::string& line) {
        // The newline ends the command. Cbuf_Execute runs it before returning, so a drop error
        // raised by the command leaves through run() and can be caught by drop_of().
        Cbuf_AddText((line + "\n").c_str());
        Cbuf_Execute();
    }
    // The drop error a call raises, or "".
    template <typename F>
    std::string drop_of(F&& call) {
        // Just the engine's drop is caught, and any other exception still fails the test. Nothing
        // is cleaned up: a transfer that was open when the error came stays open until
        // CL_ResetDownloads().
        try {
            call();
        } catch (const com_abort&) {
            return Com_ErrorMessage();
        }
        return "";
    }
    // Every file below the temporary tree, relative to it.
    std::vector<std::string> tree_files() const {
        std::vector<std::string> out;
        // Paths start at the root of the temporary tree and so include "basekv/". A file written
        // beside the game directory would be listed as well. Directories are left out, and the
        // sort is needed because the iteration order is unspecified.
        for (auto& e : std::filesystem::recursive_directory_iterator(game.dir.path))
            if (e.is_regular_file()) out.push_back(std::filesystem::relative(e.path(), game.dir.path).string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

// ---------------------------------------------------------------------------
// Names

TEST_F(ClDownload, NameCheckTable) {
    const struct {
        const char* name;
        bool allowed;
        const char* why;  // what the row shows
    } rows[] = {
        {"maps/box1.bsp", true, "a map"},
        {"models/items/armor/tris.md2", true, "a model"},
        {"MODELS/X.MD2", true, "kinds are judged without regard to case"},
        {"models/x.md3", true, "an MD3 model"},
        {"sprites/s.sp2", true, "a sprite"},
        {"sound/misc/a.wav", true, "a sound"},
        {"pics/a.pcx", true, "a picture"},
        {"textures/e1/floor.wal", true, "a texture"},
        {"env/skyrt.tga", true, "a sky picture"},
        {"pics/a.jpg", true, "a JPEG picture"},
        {"pics/a.png", true, "a PNG picture"},
        {"maps/extra.pak", true, "a pack below the top (never mounted there)"},
        {"maps/extra.pkz", true, "a zip below the top"},
        {"locs/box1.loc", true, "a location file"},
        {"maps/box1.filelist", true, "a file list"},
        {"models\\x\\skin.pcx", true, "an inner backslash is cleaned to '/'"},
        {"models//x.md2", true, "an empty component is cleaned away"},
        {"maps/./box1.bsp", true, "a '.' component is cleaned away"},
        {"maps/box1.bsp/.", true, "judged after cleaning: a map"},
        {"", false, "empty"},
        {"../x.bsp", false, "'..' leading"},
        {"maps/../x.bsp", false, "'..' inside"},
        {"models/../autoexec.cfg", false, "'..' that cleaning would resolve into a config"},
        {"maps/a..b.bsp", false, "any '..' is refused"},
        {"/maps/x.bsp", false, "a leading '/' (cleaning would drop it)"},
        {"\\maps\\x.bsp", false, "a leading '\\'"},
        {"maps/x:y.bsp", false, "a ':'"},
        {"c:/x.bsp", false, "a drive letter"},
        {"maps/x\x01.bsp", false, "a control byte"},
        {"maps/x\n.bsp", false, "a newline"},
        {"maps/x\x7f.bsp", false, "DEL"},
        {"maps/a b.bsp", false, "a blank"},
        {"maps/a\"b.bsp", false, "a quote would end the request's argument"},
        {"maps/\xe9.bsp", false, "a byte from 128 is a blank to the tokenizer"},
        {"autoexec.cfg", false, "a config at the top"},
        {"pak9.pak", false, "a pack at the top would be mounted"},
        {"gamex86_64.so", false, "the game module"},
        {"release/gamex86_64.so", false, "the game module in release/"},
        {"mymod/gamex86_64.so", false, "a game module in a mod directory"},
        {"models/x.so", false, "a shared library"},
        {"models/x.SO", false, "a shared library, upper case"},
        {"models/x.dll", false, "a library of another system"},
        {"models/x.exe", false, "an executable"},
        {"scripts/x.sh", false, "a script"},
        {"models/x.cfg", false, "a config in a directory"},
        {"models/./x.cfg", false, "a config after cleaning"},
        {"models/x.cfg/.", false, "judged after cleaning: a config"},
        {"models/x.md2.tmp", false, "a temporary file"},
        {"models/x", false, "no extension"},
        {"models/.pcx", false, "a hidden file"},
        {".hidden/x.pcx", false, "a hidden directory"},
        {"models/.git/x.pcx", false, "a hidden directory inside"},
        {"save/current/game.ssv", false, "a saved game"},
        {"demos/x.dm2", false, "a demo"},
        {"kconsole.log", false, "the log"},
    };
    for (const auto& row : rows) {
        // The check returns null for an allowed name and otherwise the reason as text, which the
        // failure message shows.
        const char* why = CL_CheckDownloadName(row.name);
        EXPECT_EQ(why == nullptr, row.allowed) << printable_row(row.name) << ": " << row.why << " -> " << (why ? why : "allowed");
    }

    // The longest name that still leaves room for ".tmp" in 128 bytes.
    std::string longest = "maps/" + std::string(123 - 9, 'a') + ".bsp";
    // 5 + 114 + 4 = 123 characters. With ".tmp" that makes 127, and the closing zero fills the
    // 128th byte.
    ASSERT_EQ(longest.size(), 123u);
    EXPECT_EQ(CL_CheckDownloadName(longest.c_str()), nullptr);
    // substr(5) cuts off "maps/", so this puts one more 'a' into the same name: 124 characters,
    // the first length that no longer fits.
    EXPECT_NE(CL_CheckDownloadName(("maps/a" + longest.substr(5)).c_str()), nullptr);
    EXPECT_NE(CL_CheckDownloadName(("maps/" + std::string(300, 'a') + ".bsp").c_str()), nullptr);
}


TEST_F(ClDownload, RefusedNamesAreReportedAndNothingIsRequested) {
    const struct {
        const char* name;
        const char* message;
    } rows[] = {
        {"a/../../x.pcx", "Refusing to download a path with .. (a/../../x.pcx)\n"},
        {"maps/a b.bsp", "Refusing to check a path containing spaces (maps/a b.bsp)\n"},
        {"maps/c:x.bsp", "Refusing to check a path containing a colon (maps/c:x.bsp)\n"},
        {"/etc/passwd.pcx", "Refusing to download /etc/passwd.pcx: an absolute path\n"},
        {"models/x.cfg", "Refusing to download models/x.cfg: not a kind of file that may be downloaded\n"},
        {"maps/x\n.bsp", "Refusing to download maps/x?.bsp: a control byte in the name\n"},
    };
    for (const auto& row : rows) {
        prints.clear();
        // The result 1 means that there is nothing to wait for, and 0 that a transfer was started.
        // A refusal gives 1 so that the walk goes on to the next name.
        EXPECT_EQ(CL_CheckOrDownloadFile(row.name), 1) << row.name;
        // The text is compared whole, so a refusal prints exactly one line. In the row with the
        // newline the byte is shown as '?', which keeps the name from breaking the message in two.
        EXPECT_EQ(prints.text(), row.message);
        EXPECT_TRUE(take_commands().empty()) << row.name;
        EXPECT_EQ(cls.downloadname[0], 0);
    }
}

TEST_F(ClDownload, TheSameMissingNameTwiceStartsOneTransfer) {
    EXPECT_EQ(CL_CheckOrDownloadFile("maps/new.bsp"), 0);
    // The file is still absent, but its name has been asked for already, so the call returns 1 and
    // queues nothing. The comparison works on the cleaned name, where "maps/./new.bsp" becomes
    // "maps/new.bsp".
    EXPECT_EQ(CL_CheckOrDownloadFile("maps/./new.bsp"), 1);  // the same name once cleaned
    EXPECT_EQ(take_commands(), std::vector<std::string>{"download \"maps/new.bsp\""});
    EXPECT_STREQ(cls.downloadname, "maps/new.bsp");
    EXPECT_STREQ(cls.downloadtempname, "maps/new.bsp.tmp");
}

TEST_F(ClDownload, AFileThatIsPresentIsNotRequested) {
    put("models/here.md2", "x");
    write_zip(gamedir_file("inpak.pkz"), {{"models/inzip.md2", "y"}});
    // Archives are found when the filesystem starts, so it is restarted to mount the zip that was
    // just written.
    FS_Shutdown();
    FS_InitFilesystem();
    EXPECT_EQ(CL_CheckOrDownloadFile("models/here.md2"), 1);
    // The lookup ignores case, so a server that spells a name differently does not cause a second
    // copy to be fetched.
    EXPECT_EQ(CL_CheckOrDownloadFile("MODELS/HERE.MD2"), 1);
    EXPECT_EQ(CL_CheckOrDownloadFile("models/inzip.md2"), 1);
    EXPECT_TRUE(take_commands().empty());
}

// ---------------------------------------------------------------------------
// Blocks

TEST_F(ClDownload, AFileIsWrittenByteForByteAndRenamedWhenComplete) {
    const struct {
        size_t size;
        // The first block answers the "download" itself, so the count is one less than the number
        // of blocks: 2500 bytes need three blocks and two requests. Exactly 1024 bytes end with
        // the first block, 1025 need one more, and an empty file still takes one empty block.
        int nextdl;  // requests for further blocks
    } rows[] = {{2500, 2}, {1024, 0}, {1025, 1}, {1, 0}, {0, 0}};
    for (const auto& row : rows) {
        std::string name = "maps/f" + std::to_string(row.size) + ".bsp";
        test_server server;
        server.files[name] = pattern(row.size, static_cast<int>(row.size));
        prints.clear();
        run("download " + name);
        server.serve();
        // Existence is tested apart from the contents because of the empty file, where comparing
        // the bytes would prove little.
        EXPECT_TRUE(exists(name)) << name;
        EXPECT_EQ(read(name), server.files[name]) << name;
        EXPECT_FALSE(exists(name + ".tmp")) << name;
        std::vector<std::string> expected = {"download \"" + name + "\""};
        for (int i = 0; i < row.nextdl; i++) expected.push_back("nextdl");
        // The exact log also shows that the client asks for nothing more once it has seen 100
        // percent.
        EXPECT_EQ(server.log, expected);
        EXPECT_NE(prints.text().find("Downloading " + name + "\n"), std::string::npos);
        EXPECT_EQ(cls.download, nullptr);
        EXPECT_EQ(cls.downloadname[0], 0);
    }
}

TEST_F(ClDownload, CompressedBlocksUnderTheEnhancedProtocol) {
    cls.serverProtocol = 35;
    test_server server;
    server.compress = true;
    server.files["models/z/tris.md2"] = pattern(3000, 5);
    EXPECT_EQ(CL_CheckOrDownloadFile("models/z/tris.md2"), 0);
    server.serve();
    // Under protocol 35 the offset is sent even when it is 0, because the compression word has to
    // come third. Under 34 a fresh request carries the name alone.
    EXPECT_EQ(server.log.front(), "download \"models/z/tris.md2\" 0 udp-zlib");
    EXPECT_EQ(read("models/z/tris.md2"), server.files["models/z/tris.md2"]);
    EXPECT_FALSE(exists("models/z/tris.md2.tmp"));
}

TEST_F(ClDownload, APartialTmpIsResumedFromItsLength) {
    const std::string full = pattern(5000, 3);
    for (int protocol : {34, 35}) {
        // Ends whatever the previous round left behind, so that the same name can be asked for
        // again.
        CL_ResetDownloads();
        cls.serverProtocol = protocol;
        put("maps/r.bsp.tmp", full.substr(0, 2000));
        // The first round leaves the finished file. If it stayed, the second round would find it
        // present and request nothing. The flush has to follow the removal, as the one inside
        // put() came earlier.
        std::filesystem::remove(gamedir_file("maps/r.bsp"));
        FS_FlushListingCache();
        prints.clear();
        test_server server;
        server.files["maps/r.bsp"] = full;
        EXPECT_EQ(CL_CheckOrDownloadFile("maps/r.bsp"), 0);
        EXPECT_NE(prints.text().find("Resuming maps/r.bsp\n"), std::string::npos);
        server.serve();
        EXPECT_EQ(server.log.front(), protocol == 35 ? "download \"maps/r.bsp\" 2000 udp-zlib" : "download \"maps/r.bsp\" 2000");
        // One "download" and two "nextdl", for blocks of 1024, 1024 and 952 bytes. Starting again
        // from 0 would have taken five.
        EXPECT_EQ(server.log.size(), 3u);  // 3000 bytes left: three blocks
        EXPECT_EQ(read("maps/r.bsp"), full);
        EXPECT_FALSE(exists("maps/r.bsp.tmp"));
    }
}

TEST_F(ClDownload, AConnectionLostHalfWayLeavesTheTmpAndTheNextWalkResumesIt) {
    const std::string full = pattern(4000, 9);
    set_cs(CS_MODELS + 1, "maps/half.bsp");
    Cvar_Set("allow_download_maps", "1");
    test_server server;
    server.files["maps/half.bsp"] = full;
    run("precache 5");
    // Two blocks, then the connection goes.
    for (int i = 0; i < 2; i++) {
        // The first round answers the "download" and the second the "nextdl" it caused, which
        // leaves 2048 bytes written and a third request queued.
        for (const std::string& c : take_commands()) server.answer(c);
    }
    CL_ResetDownloads();
    // Throws away that third request, so it cannot reach the server of the next connection.
    take_commands();
    EXPECT_FALSE(exists("maps/half.bsp"));
    EXPECT_EQ(read("maps/half.bsp.tmp"), full.substr(0, 2048));

    // The next connection's walk asks for the same map again and resumes.
    test_server again;
    again.files["maps/half.bsp"] = full;
    // Both calls are inside because the load starts in the middle of serve(), once the last block
    // has completed the file and the walk has gone on.
    EXPECT_EQ(drop_of([&] {
                  run("precache 6");
                  again.serve();
              }).rfind("CM_LoadMap", 0),
              0u);  // the pattern is no map: the load that follows the walk refuses it
    ASSERT_FALSE(again.log.empty());
    EXPECT_EQ(again.log.front(), "download \"maps/half.bsp\" 2048");
    EXPECT_EQ(read("maps/half.bsp"), full);
    EXPECT_FALSE(exists("maps/half.bsp.tmp"));
}

TEST_F(ClDownload, AnIncompleteTmpIsNeverRenamed) {
    const std::string full = pattern(3000, 1);
    // Refused half-way.
    {
        test_server server;
        server.files["maps/a.bsp"] = full;
        CL_CheckOrDownloadFile("maps/a.bsp");
        // Just the first command is answered, so 1024 bytes are written and the transfer is still
        // open when the refusal comes.
        server.answer(take_commands().at(0));
        deliver(block(-1, 0));
        EXPECT_FALSE(exists("maps/a.bsp"));
        EXPECT_EQ(read("maps/a.bsp.tmp"), full.substr(0, 1024));
        EXPECT_EQ(cls.failed_download, 1);
        EXPECT_EQ(cls.download, nullptr);
    }
    // A block cut off by the end of the message is a drop error; what was
    // written stays in the ".tmp".
    {
        CL_ResetDownloads();
        // The first part answered the "download" but not the "nextdl" that followed. It is dropped
        // here so that take_commands().at(0) below is the request for maps/b.bsp.
        take_commands();
        test_server server;
        server.files["maps/b.bsp"] = full;
        CL_CheckOrDownloadFile("maps/b.bsp");
        server.answer(take_commands().at(0));
        take_commands();
        // 600 bytes are the 4-byte header and 596 bytes of data, the number the error names. 68 is
        // 2048 * 100 / 3000 rounded down, as a real second block would say.
        std::string cut = block(1024, 68, full.substr(1024, 1024)).substr(0, 600);
        EXPECT_EQ(drop_of([&] { deliver(cut); }), "CL_ParseDownload: a block of 1024 bytes with 596 left in the message");
        CL_ResetDownloads();
        EXPECT_FALSE(exists("maps/b.bsp"));
        EXPECT_EQ(read("maps/b.bsp.tmp"), full.substr(0, 1024));
    }
    // A block whose header is cut off.
    {
        test_server server;
        server.files["maps/c.bsp"] = full;
        CL_CheckOrDownloadFile("maps/c.bsp");
        server.answer(take_commands().at(0));
        take_commands();
        // After the opcode comes one byte where the two-byte size should be, so the message ends
        // in the middle of a number.
        EXPECT_EQ(drop_of([&] { deliver(std::string(1, SVC_DOWNLOAD) + "\x10"); }),
                  "CL_ParseDownload: the message ends inside a block header");
        CL_ResetDownloads();
        EXPECT_FALSE(exists("maps/c.bsp"));
    }
}

TEST_F(ClDownload, CompressedBlocksThatLieAreRefusedAndWriteNothing) {
    cls.serverProtocol = 35;
    const std::string data = pattern(2000, 4);
    const std::string packed = raw_deflate(data);
    const std::string cut_stream = packed.substr(0, packed.size() / 2);
    // 70000 bytes are more than the 16-bit length field can express, so even its largest value,
    // 65535, is too small for this stream.
    const std::string huge = raw_deflate(std::string(70000, 'a'));
    const struct {
        std::string message;
        std::string error;
    } rows[] = {
        {zblock(packed, 100, 1000), "CL_ParseDownload: a block said to inflate to 1000 bytes gave 2000"},
        {zblock(packed, 100, 3000), "CL_ParseDownload: a block said to inflate to 3000 bytes gave 2000"},
        {zblock(packed, 100, 0), "uncompressedLen == 0"},
        {zblock(huge, 100, 65535), "ZLib data error!"},
        {zblock(cut_stream, 100, 2000), "ZLib data error!"},
        {zblock(packed, 100, 2000, static_cast<int>(packed.size()) + 10), "CL_ParseDownload: a block of"},
    };
    for (const auto& row : rows) {
        // The refused name has to be forgotten in each round, or the request below would return 1
        // without starting a transfer.
        CL_ResetDownloads();
        EXPECT_EQ(CL_CheckOrDownloadFile("maps/z.bsp"), 0);
        take_commands();
        std::string error = drop_of([&] { deliver(row.message); });
        // Compared as a prefix, because the last row's message goes on with byte counts that
        // depend on how well the data compressed.
        EXPECT_EQ(error.rfind(row.error, 0), 0u) << error;
        // No ".tmp" at all, not even an empty one: the block is inflated and judged before a file
        // is created for it.
        EXPECT_FALSE(exists("maps/z.bsp.tmp")) << row.error;
        EXPECT_FALSE(exists("maps/z.bsp")) << row.error;
    }
    // The honest block.
    CL_ResetDownloads();
    CL_CheckOrDownloadFile("maps/z.bsp");
    take_commands();
    // The same name and the same compressed bytes as in most rows above, now with the true length.
    // This shows that the refusals came from the stated numbers and not from the data.
    deliver(zblock(packed, 100, 2000));
    EXPECT_EQ(read("maps/z.bsp"), data);
}

TEST_F(ClDownload, UnrequestedBlocksAreIgnoredAndTheMessageStaysAligned) {
    // Nothing requested: a block, a compressed block and a refusal are each
    // skipped whole, and the print behind them is still read.
    std::string message = block(5, 50, "abcde") + zblock(raw_deflate("hello"), 100, 5) + block(-1, 0);
    // A print by hand: the opcode, one byte with the value 2, the text and its closing zero.
    message += std::string(1, SVC_PRINT) + std::string(1, 2) + "after" + std::string(1, 0);
    deliver(message);
    EXPECT_EQ(server_prints, std::vector<std::string>{"after"});
    EXPECT_EQ(count_of(prints.text(), "Received download packet without request. Ignored.\n"), 3);
    EXPECT_TRUE(take_commands().empty());
    EXPECT_EQ(cls.failed_download, 0);
    // No file anywhere in the tree, so the blocks were skipped and not stored under some default
    // name.
    EXPECT_EQ(tree_files().size(), 0u);
}

TEST_F(ClDownload, AServerThatNeverStopsSendingIsCutOffAtTheSizeLimit) {
    // A ".tmp" just below the limit (sparse: no disk used) is resumed; the
    // next block would pass the limit.
    const long limit = 256L << 20;
    put("maps/big.bsp.tmp", "");
    // truncate() also makes a file longer. The empty file grows to 268435356 bytes, and adding the
    // 1024-byte block would give 268436380, which is 924 over the limit.
    ASSERT_EQ(truncate(gamedir_file("maps/big.bsp.tmp").c_str(), limit - 100), 0);
    EXPECT_EQ(CL_CheckOrDownloadFile("maps/big.bsp"), 0);
    EXPECT_EQ(take_commands(), std::vector<std::string>{"download \"maps/big.bsp\" " + std::to_string(limit - 100)});
    deliver(block(1024, 50, pattern(1024)));
    EXPECT_NE(prints.text().find("Download of maps/big.bsp passes 268435456 bytes: abandoned\n"), std::string::npos);
    // Unlike after a refusal, the ".tmp" is deleted. If it stayed, the next walk would resume at
    // the same length and run into the limit again.
    EXPECT_FALSE(exists("maps/big.bsp.tmp"));
    EXPECT_FALSE(exists("maps/big.bsp"));
    EXPECT_EQ(cls.failed_download, 1);
    EXPECT_TRUE(take_commands().empty());
}

TEST_F(ClDownload, ADownloadedArchiveIsNeverMountedAndSuppliesNoConfigOrModule) {
    // A pack holding the configs that run on their own and a game module,
    // fetched into a directory as the name rules demand.
    std::string pack = pack_image({{"autoexec.cfg", "set evil 1\n"},
                                   {"default.cfg", "set evil 1\n"},
                                   {"gamex86_64.so", "not a library"},
                                   {"maps/evil.bsp", "x"}});
    test_server server;
    server.files["maps/evil.pak"] = pack;
    run("download maps/evil.pak");
    server.serve();
    ASSERT_EQ(read("maps/evil.pak"), pack);
    // Archives are mounted at start, so the restart gives the fetched pack its chance. Without it
    // the checks below would pass even if packs in maps/ were mounted.
    FS_Shutdown();
    FS_InitFilesystem();
    // FS_LoadFile returns a negative length for a file it cannot find.
    EXPECT_LT(FS_LoadFile("autoexec.cfg", nullptr), 0);
    EXPECT_LT(FS_LoadFile("default.cfg", nullptr), 0);
    EXPECT_LT(FS_LoadFile("maps/evil.bsp", nullptr), 0);
    // The same pack at the top of the game directory, where no download can
    // put it, would be mounted: the check above can tell.
    put("pak5.pak", pack);
    FS_Shutdown();
    FS_InitFilesystem();
    EXPECT_GE(FS_LoadFile("autoexec.cfg", nullptr), 0);
    // The module loader only ever takes a loose file of its exact name, and
    // no download can bring one.
    EXPECT_NE(CL_CheckDownloadName("gamex86_64.so"), nullptr);
    // By now pak5.pak is mounted and holds an entry of this very name, so the check shows that
    // archive contents do not count as a loose file.
    EXPECT_FALSE(FS_LooseFileInGamedir("gamex86_64.so"));
}

// ---------------------------------------------------------------------------
// The download command

TEST_F(ClDownload, TheDownloadCommand) {
    put("maps/have.bsp", "x");
    const struct {
        std::string line;
        int state;
        std::string printed;
        std::vector<std::string> commands;
    } rows[] = {
        {"download", ca_connected, "Usage: download <filename>\n", {}},
        {"download a b", ca_connected, "Usage: download <filename>\n", {}},
        {"download maps/x.bsp", ca_disconnected, "Not connected.\n", {}},
        {"download maps/have.bsp", ca_connected, "File already exists.\n", {}},
        {"download /maps/x.bsp", ca_connected, "Refusing to download /maps/x.bsp: an absolute path\n", {}},
        {"download models/../autoexec.cfg", ca_connected,
         "Refusing to download a path with .. (models/../autoexec.cfg)\n", {}},
        {"download maps//x.bsp", ca_connected, "Downloading maps/x.bsp\n", {"download \"maps/x.bsp\""}},
    };
    for (const auto& row : rows) {
        CL_ResetDownloads();
        // Set for each row, because one row is disconnected and the next must not inherit that.
        cls.state = row.state;
        prints.clear();
        run(row.line);
        EXPECT_EQ(prints.text(), row.printed) << row.line;
        // Taking the commands also empties the queue for the next row. The transfer of the last
        // row stays open, and the check after the loop depends on it, so new rows belong above
        // that one.
        EXPECT_EQ(take_commands(), row.commands) << row.line;
    }
    // A second transfer never starts while one is under way.
    prints.clear();
    run("download maps/y.bsp");
    EXPECT_EQ(prints.text(), "Already downloading maps/x.bsp: maps/y.bsp has to wait\n");
    EXPECT_TRUE(take_commands().empty());
}

// ---------------------------------------------------------------------------
// The walk

// A small map whose texture records name the given textures.
std::string walk_map(const std::vector<std::string>& textures, const std::string& entities = "") {
    // Needs at least one texture: the box of the inline model uses surface 0.
    cm_maps::map m;
    m.surfaces.clear();
    for (const std::string& t : textures) m.surfaces.push_back({t});
    for (size_t i = 0; i < textures.size(); i++)
        m.world.push_back(cm_maps::box(-64.0f + 32 * i, -64, -16, -40.0f + 32 * i, 64, 0, 1, static_cast<int>(i)));
    if (!entities.empty()) m.entities = entities;
    // One inline model ("*1"), which the level's model list may name.
    m.inline_models.push_back({cm_maps::box(100, 100, 0, 116, 116, 16, 1, 0)});
    std::vector<uint8_t> bytes = cm_maps::build(m);
    return std::string(bytes.begin(), bytes.end());
}

// The sum covers the whole file, as in set_map(), so it is comparable with what the client works
// out from the file on disk.
uint32_t checksum_of(const std::string& file) { return MD4_BlockChecksum(file.data(), file.size()); }


TEST_F(ClDownload, TheWalkFetchesEveryFileTheLevelNamesInItsOrder) {
    const std::string map = walk_map({"base/floor", "base/wall"});
    // The map is in place from the start, so the walk does not ask for it and can read its texture
    // names at the end.
    put("maps/walk.bsp", map);
    set_cs(CS_SKY, "cloudy");
    set_cs(CS_MAPCHECKSUM, std::to_string(static_cast<int32_t>(checksum_of(map))));
    set_cs(CS_MODELS + 1, "maps/walk.bsp");
    set_cs(CS_MODELS + 2, "models/a/tris.md2");
    set_cs(CS_MODELS + 3, "*1");
    // Neither this name nor "*1" stands for a file to fetch in the model stage, and both are
    // missing from the expected list. "*1" is a part of the map itself.
    set_cs(CS_MODELS + 4, "#w_gun.md2");
    set_cs(CS_MODELS + 5, "models/b.sp2");
    set_cs(CS_MODELS + 6, "models/c.sp2");
    // The walk starts at index 1 in the sound and picture lists, so the names put at index 0 here
    // and below must not be requested.
    set_cs(CS_SOUNDS + 0, "never/used.wav");
    set_cs(CS_SOUNDS + 1, "misc/a.wav");
    set_cs(CS_SOUNDS + 2, "*jump1.wav");
    set_cs(CS_SOUNDS + 3, "misc/b.wav");
    set_cs(CS_SOUNDS + 4, "*fall1.wav");
    set_cs(CS_IMAGES + 0, "never");
    set_cs(CS_IMAGES + 1, "hud/x");
    set_cs(CS_PLAYERSKINS + 0, "bob\\male/grunt");
    set_cs(CS_PLAYERSKINS + 2, "eve\\female/athena");
    // The player stage looks at slots 0 to 3. Slots 1 and 3 are empty and are passed over.
    cl.maxclients = 4;

    test_server server;
    server.files["models/a/tris.md2"] = md2_with_skins({"models/a/skin1.pcx", "models/a/skin2.pcx"});
    server.files["models/c.sp2"] = sprite_with_frames({"sprites/c1.pcx"});
    server.files["models/a/skin2.pcx"] = "p";
    // The seven names are bob's five fixed files and the two '*' sounds with the star removed.
    // Nothing is offered for players/female/.
    for (const char* f : {"tris.md2", "weapon.md2", "weapon.pcx", "grunt.pcx", "grunt_i.pcx", "jump1.wav", "fall1.wav"})
        server.files[std::string("players/male/") + f] = player_file(f, f);

    run("precache 77");
    server.serve();
    const std::vector<std::string> expected = {
        // models, first pass: the files (b.sp2 is refused)
        "models/a/tris.md2", "models/b.sp2", "models/c.sp2",
        // second pass: the skins their files name
        "models/a/skin1.pcx", "models/a/skin2.pcx", "sprites/c1.pcx",
        // sounds (per-player '*' sounds are the players' files)
        "sound/misc/a.wav", "sound/misc/b.wav",
        // pictures
        "pics/hud/x.pcx",
        // players: bob's seven files (five and two '*' sounds); eve's model
        // is refused, which skips her other files
        "players/male/tris.md2", "players/male/weapon.md2", "players/male/weapon.pcx", "players/male/grunt.pcx",
        "players/male/grunt_i.pcx", "players/male/jump1.wav", "players/male/fall1.wav", "players/female/tris.md2",
        // the sky, then the map's textures
        "env/cloudyrt.tga", "env/cloudyrt.pcx", "env/cloudybk.tga", "env/cloudybk.pcx", "env/cloudylf.tga",
        "env/cloudylf.pcx", "env/cloudyft.tga", "env/cloudyft.pcx", "env/cloudyup.tga", "env/cloudyup.pcx",
        "env/cloudydn.tga", "env/cloudydn.pcx", "textures/base/floor.wal", "textures/base/wall.wal"};
    EXPECT_EQ(server.requested(), expected);
    EXPECT_EQ(server.log.back(), "begin 77\n");
    // 31 names are requested and 10 served. The 21 refusals are one sprite, one skin, the sprite's
    // frame, two sounds, one picture, eve's model, twelve sky files and two textures.
    EXPECT_EQ(count_of(prints.text(), "Server does not have this file.\n"), 21);
    for (const char* f : {"models/a/tris.md2", "models/c.sp2", "models/a/skin2.pcx", "players/male/fall1.wav"})
        EXPECT_EQ(read(f), server.files[f]) << f;
    EXPECT_STREQ(CM_MapName(), "maps/walk.bsp");
}

TEST_F(ClDownload, TheEndOfTheWalkTellsTheEnhancedServerAboutTheGun) {
    set_map("maps/e.bsp", walk_map({"t"}));
    // With the map, its texture and no other names, there is nothing to wait for. The walk then
    // runs to its end inside run(), so no test server is needed.
    put("textures/t.wal", "w");
    for (int gun : {0, 1}) {
        Cvar_Set("cl_gun", gun ? "1" : "0");
        for (int protocol : {34, 35}) {
            cls.serverProtocol = protocol;
            run("precache 12");
            std::vector<std::string> expected;
            // The value is the opposite of cl_gun: 1 sends 0, and 0 sends 1. It goes out before
            // "begin", and under protocol 34 it is not sent at all.
            if (protocol == 35) expected.push_back(gun ? "setting 0 0" : "setting 0 1");
            expected.push_back("begin 12\n");
            EXPECT_EQ(take_commands(), expected) << protocol << " " << gun;
        }
    }
}

TEST_F(ClDownload, ThePlayerFiles) {
    const struct {
        std::string info;
        std::vector<std::string> requested;
        std::string printed;
    } rows[] = {
        {"n\\male/grunt",
         {"players/male/tris.md2", "players/male/weapon.md2", "players/male/weapon.pcx", "players/male/grunt.pcx",
          "players/male/grunt_i.pcx"},
         ""},
        {"n\\male\\grunt",
         {"players/male/tris.md2", "players/male/weapon.md2", "players/male/weapon.pcx", "players/male/grunt.pcx",
          "players/male/grunt_i.pcx"},
         ""},
        {"n", {}, ""},
        {"n\\male", {}, ""},
        {"n\\male/", {}, ""},
        {"n\\/grunt", {}, ""},
        {"n\\ma.le/x", {}, "Bad character '.' in playermodel 'ma.le'\n"},
        {"n\\m@le/x", {}, "Bad character '@' in playermodel 'm@le'\n"},
        {"n\\male/gr/unt", {}, "Bad character '/' in playerskin 'gr/unt'\n"},
        {"n\\male/..", {}, "Bad character '.' in playerskin '..'\n"},
    };
    // A single player slot, so each row is judged on its own configstring.
    cl.maxclients = 1;
    for (const auto& row : rows) {
        set_cs(CS_PLAYERSKINS, row.info);
        test_server server;
        for (const char* f : {"tris.md2", "weapon.md2", "weapon.pcx", "grunt.pcx", "grunt_i.pcx"})
            server.files[std::string("players/male/") + f] = player_file(f, "x");
        prints.clear();
        run("precache 1");
        server.serve();
        // The rows with a bad character request nothing, not even the model's files when just the
        // skin is bad: both names are checked before the first request.
        EXPECT_EQ(server.requested(), row.requested) << row.info;
        if (!row.printed.empty()) {
            EXPECT_NE(prints.text().find(row.printed), std::string::npos) << row.info;
        }
        EXPECT_EQ(server.log.back(), "begin 1\n") << row.info;
        // The fetched files are removed so that the next row has to ask for them again. The flush
        // then makes the engine notice that they are gone.
        for (const std::string& name : row.requested) std::filesystem::remove(gamedir_file(name));
        FS_FlushListingCache();
    }
}

TEST_F(ClDownload, TheSwitchesLeaveOutTheirStages) {
    set_cs(CS_MODELS + 2, "models/m.md2");
    set_cs(CS_SOUNDS + 1, "s.wav");
    set_cs(CS_IMAGES + 1, "p");
    set_cs(CS_PLAYERSKINS, "n\\male/grunt");
    set_cs(CS_SKY, "sky");
    cl.maxclients = 1;
    const struct {
        const char* off;
        std::vector<std::string> requested;
    } rows[] = {
        {"allow_download", {}},
        {"allow_download_models", {"sound/s.wav", "pics/p.pcx", "players/male/tris.md2"}},
        {"allow_download_sounds", {"models/m.md2", "pics/p.pcx", "players/male/tris.md2"}},
        {"allow_download_players", {"models/m.md2", "sound/s.wav", "pics/p.pcx"}},
        {"allow_download_maps",
         {"models/m.md2", "sound/s.wav", "pics/p.pcx", "players/male/tris.md2"}},
    };
    for (const auto& row : rows) {
        // One switch is off at a time, and it is turned on again at the end of the loop. Pictures
        // have no switch of their own here, so pics/p.pcx is requested in each row except the one
        // for allow_download.
        Cvar_Set(row.off, "0");
        // The server has no files. The refused player model ends the player stage, which is why
        // the rows list one player file and not five.
        test_server server;
        run("precache 3");
        server.serve();
        std::vector<std::string> requested = server.requested();
        // The sky comes with the maps switch on.
        std::vector<std::string> expected = row.requested;
        if (std::string(row.off) != "allow_download" && std::string(row.off) != "allow_download_maps")
            for (const char* s : {"rt", "bk", "lf", "ft", "up", "dn"})
                for (const char* ext : {"tga", "pcx"}) expected.push_back(std::string("env/sky") + s + "." + ext);
        EXPECT_EQ(requested, expected) << row.off;
        EXPECT_EQ(server.log.back(), "begin 3\n") << row.off;
        Cvar_Set(row.off, "1");
    }
}

TEST_F(ClDownload, SkinTablesOfModelFilesAreReadWithinTheirBounds) {
    auto md2 = [](int skins, int offset, int length_after_header, const std::string& first = "s/a.pcx") {
        std::string f(68, 0);
        memcpy(f.data(), "KMP2", 4);
        put_le32_at(f, 4, 8);
        put_le32_at(f, 20, skins);
        put_le32_at(f, 44, offset);
        std::string field(64, 0);
        memcpy(field.data(), first.data(), std::min<size_t>(first.size(), 64));
        f += field;
        // Sets the length of everything behind the header, either cutting the name field or adding
        // zeros. With 33 skins and 64 * 33 bytes the table fits the file, so it is the count alone
        // that gets the row refused.
        f.resize(68 + static_cast<size_t>(length_after_header));
        return f;
    };
    std::string long_name(64, 'l');
    std::string md3_cut = md3_with_meshes({{"s/a.pcx"}, {"s/b.pcx"}});
    // The second mesh has 108 + 68 = 176 bytes, so 76 remain, less than its header. The row
    // expects no skins at all, not even the one from the complete first mesh.
    md3_cut.resize(md3_cut.size() - 100);
    std::string md3_stuck = md3_with_meshes({{"s/a.pcx"}, {"s/b.pcx"}});
    put_le32_at(md3_stuck, 108 + 104, 0);  // the first mesh's end would keep the walk on it
    const struct {
        std::string file;
        std::vector<std::string> skins;
        const char* what;
    } rows[] = {
        {md2_with_skins({"s/a.pcx", "s/b.pcx", "s/c.pcx"}), {"s/a.pcx", "s/b.pcx", "s/c.pcx"}, "an MD2"},
        {md2(1, -1, 64), {}, "MD2 without a skin table (offset -1)"},
        {md2(1000000, 68, 64), {}, "MD2 with a million skins"},
        {md2(33, 68, 64 * 33), {}, "MD2 with more skins than the format allows"},
        {md2(2, 68, 64), {}, "MD2 whose table runs past the end"},
        {md2(1, -5, 64), {}, "MD2 with a negative offset"},
        {md2(1, 0x7ffffff0, 64), {}, "MD2 with an offset far past the end"},
        {md2(1, 68, 64, "s\\b.pcx"), {"s/b.pcx"}, "a backslash skin is warned about and fetched"},
        {md2(1, 68, 64, std::string("s/a.pcx\0junk", 12)), {"s/a.pcx"}, "a name ends at its zero"},
        {std::string("KMP2\x07\0\0\0", 8) + std::string(200, 0), {}, "MD2 of another version"},
        {std::string("KMP2"), {}, "a file of only the magic"},
        {sprite_with_frames({"s/f1.pcx", "s/f2.pcx"}), {"s/f1.pcx", "s/f2.pcx"}, "a sprite"},
        {sprite_with_frames({"s/f1.pcx", "s/f2.pcx"}, 3), {"s/f1.pcx", "s/f2.pcx"}, "a sprite with a frame cut off"},
        {sprite_with_frames({"s/f1.pcx"}, 33), {}, "a sprite with too many frames"},
        {sprite_with_frames({"s/f1.pcx"}, 0), {}, "a sprite without frames"},
        {md3_with_meshes({{"s/a.pcx", "s/b.pcx"}, {"s/c.pcx"}}), {"s/a.pcx", "s/b.pcx", "s/c.pcx"}, "an MD3"},
        {md3_cut, {}, "an MD3 whose last mesh is cut off"},
        {md3_stuck, {}, "an MD3 whose mesh does not advance"},
        {"IDPO" + std::string(100, 0), {}, "some other file"},
    };
    set_cs(CS_MODELS + 2, "models/m.md2");
    // Leaves out the sky and the map's textures, so the requests are just the skins of the one
    // model.
    Cvar_Set("allow_download_maps", "0");
    for (const auto& row : rows) {
        // The model is already on disk and is not requested itself. The walk opens it and reads
        // its skin names.
        put("models/m.md2", row.file);
        test_server server;
        prints.clear();
        run("precache 4");
        server.serve();
        EXPECT_EQ(server.requested(), row.skins) << row.what;
        EXPECT_EQ(server.log.back(), "begin 4\n") << row.what;
    }
    // The warning of the backslash row.
    put("models/m.md2", md2(1, 68, 64, "s\\b.pcx"));
    prints.clear();
    run("precache 4");
    EXPECT_NE(prints.text().find("Warning, model models/m.md2 with incorrectly linked skin: s\\b.pcx\n"), std::string::npos);
    // The walk above is waiting for s/b.pcx. Its request is dropped, since no server answers it
    // here.
    take_commands();

    // A 64-byte name without its zero is the drop error of the format.
    put("models/m.md2", md2(1, 68, 64, long_name));
    // The error comes straight out of run(), while the model file is being read and before any
    // skin is asked for. The message shows exactly 64 characters, so the name is not read past its
    // field.
    EXPECT_EQ(drop_of([&] { run("precache 4"); }), "Model models/m.md2 has too long a skin path: " + long_name);
    put("models/m.md2", sprite_with_frames({long_name}));
    EXPECT_EQ(drop_of([&] { run("precache 4"); }), "Sprite models/m.md2 has too long a skin path: " + long_name);
}

TEST_F(ClDownload, NamesFromAHostileServerFetchNothingOutsideTheData) {
    set_cs(CS_MODELS + 1, "maps/../autoexec.bsp");
    set_cs(CS_MODELS + 2, "autoexec.cfg");
    set_cs(CS_MODELS + 3, "models/../../x.md2");
    set_cs(CS_MODELS + 4, "/etc/passwd.md2");
    set_cs(CS_MODELS + 5, "gamex86_64.so");
    set_cs(CS_MODELS + 6, "models/x.so");
    set_cs(CS_SOUNDS + 1, "../../autoexec.cfg");
    // The star is replaced by the player's directory, which gives
    // players/male/../../../postinit.cfg. The name is checked after that step, as the message
    // below shows.
    set_cs(CS_SOUNDS + 2, "*../../../postinit.cfg");
    set_cs(CS_IMAGES + 1, "../../x");
    set_cs(CS_PLAYERSKINS, "n\\male/grunt");
    set_cs(CS_SKY, "../../x");
    cl.maxclients = 1;
    test_server server;
    std::vector<std::string> player_files;
    for (const char* f : {"tris.md2", "weapon.md2", "weapon.pcx", "grunt.pcx", "grunt_i.pcx"}) {
        server.files[std::string("players/male/") + f] = player_file(f, f);
        // tree_files() gives paths from the root of the tree, so the game directory is part of
        // each expected name.
        player_files.push_back(std::string("basekv/players/male/") + f);
    }
    // The map is refused like every other name, and then cannot be loaded.
    std::string error = drop_of([&] {
        run("precache 8");
        server.serve();
    });
    EXPECT_EQ(error, "Couldn't load maps/../autoexec.bsp");
    EXPECT_NE(prints.text().find("Refusing to download a path with .. (maps/../autoexec.bsp)\n"), std::string::npos);
    EXPECT_NE(prints.text().find("Refusing to download a path with .. (players/male/../../../postinit.cfg)\n"),
              std::string::npos);
    // Only the player's own five files were asked for and written.
    EXPECT_EQ(server.requested().size(), 5u);
    std::sort(player_files.begin(), player_files.end());
    EXPECT_EQ(tree_files(), player_files);
}

TEST_F(ClDownload, TheMapChecksumIsComparedWithTheServers) {
    // Find a map whose checksum has its top bit set: the server writes it as
    // a negative number.
    std::string negative;
    for (int i = 0; i < 64 && negative.empty(); i++) {
        // The number in the message changes the file and with it the checksum. About half of all
        // sums have the top bit set, so 64 tries are ample, and the loop stops at the first hit.
        std::string file = walk_map({"t"}, "{\n\"classname\" \"worldspawn\"\n\"message\" \"" + std::to_string(i) + "\"\n}\n");
        if (checksum_of(file) & 0x80000000u) negative = file;
    }
    ASSERT_FALSE(negative.empty());
    put("maps/sum.bsp", negative);
    put("textures/t.wal", "w");
    set_cs(CS_MODELS + 1, "maps/sum.bsp");
    const uint32_t sum = checksum_of(negative);

    set_cs(CS_MAPCHECKSUM, std::to_string(static_cast<int32_t>(sum)));
    run("precache 9");
    // The negative text and the locally computed unsigned sum have to be seen as equal here. If
    // the sign were lost, the walk would end in the error tested next.
    EXPECT_EQ(take_commands(), std::vector<std::string>{"begin 9\n"});

    set_cs(CS_MAPCHECKSUM, "12345");
    char expected[128];
    // Both sums are printed as eight hex digits without a sign, so 12345 appears as 0x00003039.
    snprintf(expected, sizeof expected, "Local map version differs from server: 0x%.8x != 0x%.8x", sum, 12345u);
    EXPECT_EQ(drop_of([&] { run("precache 10"); }), expected);
    // After a mismatch the client must not tell the server that it is ready.
    for (const std::string& c : take_commands()) EXPECT_NE(c.rfind("begin", 0), 0u) << c;
}

TEST_F(ClDownload, ABadMapConfigstringIsADropError) {
    set_cs(CS_MODELS + 1, "maps/" + std::string(54, 'x') + ".bsp");  // 63 characters
    // At 63 characters the name is well within the 123 that a download name may have, so this
    // limit is a separate one for the map. The error comes without any answer from a server.
    EXPECT_EQ(drop_of([&] { run("precache 2"); }), "Bad map configstring 'maps/" + std::string(54, 'x') + ".bsp'");
}

TEST_F(ClDownload, WithoutDownloadsAMissingModelGoesStraightToTheMapTest) {
    Cvar_Set("allow_download", "0");
    set_map("maps/e.bsp", walk_map({"t"}));
    set_cs(CS_MODELS + 2, "models/missing.md2");
    run("precache 14");
    // One command and no "download": the missing model neither holds up the walk nor stops the
    // level from loading.
    EXPECT_EQ(take_commands(), std::vector<std::string>{"begin 14\n"});
    EXPECT_STREQ(CM_MapName(), "maps/e.bsp");
}

TEST_F(ClDownload, PrecacheWithoutASpawnCountOnlyLoadsTheLevel) {
    put("maps/e.bsp", walk_map({"t"}));
    set_cs(CS_MODELS + 1, "maps/e.bsp");
    set_cs(CS_MODELS + 2, "models/missing.md2");
    // Starts as active so that the fall back to connected, checked at the end, is a visible
    // change.
    cls.state = ca_active;
    run("precache");
    // Without a spawn count there is nothing to send back, so no "begin" is queued. The missing
    // model is not requested although downloads are switched on.
    EXPECT_TRUE(take_commands().empty());
    EXPECT_STREQ(CM_MapName(), "maps/e.bsp");
    EXPECT_EQ(cls.state, ca_connected);
}

TEST_F(ClDownload, ANewWalkLooksAtEveryNameAgain) {
    // The first walk asks for the map, which the server does not have, and
    // ends at the map load.
    set_cs(CS_MODELS + 1, "maps/m.bsp");
    test_server server;
    // The refusal ends the wait for the map, the walk goes on, and the load then fails on the
    // missing file. All of this happens inside serve().
    EXPECT_EQ(drop_of([&] {
                  run("precache 1");
                  server.serve();
              }),
              "Couldn't load maps/m.bsp");
    EXPECT_EQ(server.requested(), std::vector<std::string>{"maps/m.bsp"});
    // Now the server has it: the next walk asks again and the level loads.
    test_server again;
    again.files["maps/m.bsp"] = walk_map({"t"});
    set_cs(CS_MAPCHECKSUM, std::to_string(static_cast<int32_t>(checksum_of(again.files["maps/m.bsp"]))));
    put("textures/t.wal", "w");
    // This starts the transfer and returns. The rest of the walk, from the map's arrival to
    // "begin", runs inside serve(). The texture is already on disk, so the map is the one name
    // requested.
    run("precache 2");
    again.serve();
    EXPECT_EQ(again.requested(), std::vector<std::string>{"maps/m.bsp"});
    EXPECT_EQ(again.log.back(), "begin 2\n");
}

}  // namespace
