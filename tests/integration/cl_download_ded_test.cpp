// Downloads over the game connection against the real dedicated server.
//
// In-process tests: the client's download code (CL_CheckOrDownloadFile, the
// precache walk, CL_ParseDownload) runs in this process on a data tree of
// its own, over the client's UDP socket and the client side of the network
// channel, to a tarnex2-ded running on a free port of 127.0.0.1 with a tree
// that holds the files the client lacks. The test connects with the
// connectionless handshake and hands the download blocks that arrive to the
// client code; nothing of the server is stood in for.
//
// The end-to-end tests (DISABLED_ below) run the whole headless tarnex2
// against the dedicated server instead. They need the connection, the
// message parser and the headless mode of the full client; once those are in
// the tree, remove the DISABLED_ prefix of the two tests to run them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "filesystem/filesystem.h"
#include "net/netadr.h"
#include "net/netchan.h"
#include "tests/support/archive_writer.h"
#include "tests/support/core_fixture.h"
#include "tests/support/process.h"
#include "tests/support/script_client.h"

namespace {

// A member of a pack file, or "" (the test's own reader of the format).
std::string pack_member(const std::string& pack, const std::string& name) {
    if (pack.size() < 12 || pack.compare(0, 4, "PACK") != 0) return "";
    auto le32 = [&](size_t at) {
        uint32_t v;
        memcpy(&v, pack.data() + at, 4);
        return v;
    };
    uint32_t dir = le32(4), length = le32(8);
    for (uint32_t at = dir; at + 64 <= dir + length && at + 64 <= pack.size(); at += 64) {
        std::string entry(pack.data() + at, strnlen(pack.data() + at, 56));
        if (entry == name) return pack.substr(le32(at + 56), le32(at + 60));
    }
    return "";
}

std::string random_bytes(size_t size, unsigned seed) {
    std::string out(size, 0);
    for (size_t i = 0; i < size; i++) {
        seed = seed * 1103515245u + 12345u;
        out[i] = static_cast<char>(seed >> 16);
    }
    return out;
}

// The server's tree: the sample data and module, and loose files the client
// does not have.
struct server_tree {
    temp_dir dir;
    std::string pak, map, model, big;
    server_tree() {
        install_game_data(dir, sample_module());
        pak = read_bytes(std::string(T2_BUILD_DIR) + "/basekv/pak0.pak");
        // A map outside the pack (a map in a pack is never served).
        map = pack_member(pak, "maps/box1.bsp");
        model = pack_member(pak, "models/objects/explode/tris.md2");
        big = random_bytes(12000, 7);
        dir.write("basekv/maps/dl.bsp", map);
        dir.write("basekv/models/dl/tris.md2", model);
        dir.write("basekv/models/big/skin.pcx", big);
    }
    std::vector<std::string> args() const {
        return {"+set", "basedir", dir.path, "+set", "deathmatch", "1", "+map", "dl"};
    }
};

// The client's side of one connection: this process's client socket and
// cls.netchan, with a small reader that hands download blocks to the client
// code and collects prints.
struct game_connection {
    netadr server{};
    std::vector<std::string> prints;
    uint8_t storage[NETCHAN_PACKET_ENHANCED + 1];

    bool connect(int port) {
        NET_StringToAdr(("127.0.0.1:" + std::to_string(port)).c_str(), &server);
        std::string reply;
        for (int attempt = 0; attempt < 50 && reply.rfind("challenge ", 0) != 0; attempt++) {
            Netchan_OutOfBandPrint(NS_CLIENT, server, "getchallenge\n");
            reply = oob_reply(200);
        }
        if (reply.rfind("challenge ", 0) != 0) return false;
        int challenge = atoi(reply.c_str() + 10);
        const int kport = 4321;
        Netchan_OutOfBandPrint(NS_CLIENT, server, "connect 34 %i %i \"%s\"\n", kport, challenge,
                               script_userinfo("fetcher").c_str());
        if (oob_reply(2000) != "client_connect") return false;
        Netchan_Setup(NS_CLIENT, &cls.netchan, server, 34, kport);
        cls.serverProtocol = 34;
        cls.state = ca_connected;
        return true;
    }

    std::string oob_reply(int timeout_ms) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < until) {
            sizebuf msg;
            SZ_Init(&msg, storage, sizeof storage - 1);
            netadr from{};
            if (NET_GetPacket(NS_CLIENT, &from, &msg) == 1 && msg.cursize >= 4 &&
                !memcmp(msg.data, "\xff\xff\xff\xff", 4)) {
                std::string text(reinterpret_cast<char*>(msg.data) + 4, static_cast<size_t>(msg.cursize - 4));
                while (!text.empty() && (text.back() == '\n' || text.back() == 0)) text.pop_back();
                return text;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return "";
    }

    // One sequenced packet from the server.
    void parse(sizebuf* msg) {
        while (msg->readcount < msg->cursize) {
            int op = MSG_ReadByte(msg);
            switch (op) {
                case 16: CL_ParseDownload(msg, false); break;
                case 6: break;  // nop
                case 10:
                    MSG_ReadByte(msg);
                    prints.push_back(MSG_ReadString(msg));
                    break;
                case 11: prints.push_back(MSG_ReadString(msg)); break;
                default:
                    // Nothing else comes before "new"; stop at anything else.
                    ADD_FAILURE() << "unexpected server message " << op;
                    return;
            }
        }
    }

    // Sends a packet every 20 ms (the reliable commands the client code
    // queued ride on it) and reads what arrives, until `done` holds or the
    // time is up; false on the time.
    template <typename F>
    bool pump(F&& done, int timeout_ms = 20000) {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        auto next_send = std::chrono::steady_clock::now();
        while (!done()) {
            auto now = std::chrono::steady_clock::now();
            if (now > until) return false;
            if (now >= next_send) {
                Sys_ClockMs();
                Netchan_Transmit(&cls.netchan, 0, nullptr);
                next_send = now + std::chrono::milliseconds(20);
            }
            sizebuf msg;
            SZ_Init(&msg, storage, sizeof storage - 1);
            netadr from{};
            int got = NET_GetPacket(NS_CLIENT, &from, &msg);
            if (got != 1) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            if (!NET_CompareAdr(from, server) || (msg.cursize >= 4 && !memcmp(msg.data, "\xff\xff\xff\xff", 4))) continue;
            Sys_ClockMs();
            if (Netchan_Process(&cls.netchan, &msg)) parse(&msg);
        }
        return true;
    }
};

// Whether the client queued "begin" (the walk is over).
bool begin_queued() {
    const sizebuf& m = cls.netchan.message;
    std::string bytes(reinterpret_cast<const char*>(m.data), static_cast<size_t>(m.cursize));
    return bytes.find("begin ") != std::string::npos;
}

struct ClDownloadDed : ::testing::Test {
    bool core_up = (t2_core_init_for_tests(), true);
    server_tree served;
    game_tree client;  // the client's own tree (the filesystem runs on it)
    print_capture printed;
    game_connection conn;

    void SetUp() override {
        t2_core_init_for_tests();
        Com_RegisterVariables();
        CL_RegisterVariables();
        CL_InitDownloads();
        client.put("basekv/pak0.pak", served.pak);
        Cvar_ForceSet("basedir", client.root.c_str());
        FS_Shutdown();
        FS_InitFilesystem();
        NET_Init();
        Netchan_Init();
        Cvar_FullSet("ip", "127.0.0.1", CV_NOSET);
        Cvar_Set("net_port", "0");
        NET_Config(NET_CLIENT_SOCKET);
        CL_ResetDownloads();
        memset(&cl, 0, sizeof cl);
        cl.maxclients = 1;
    }
    void TearDown() override {
        CL_ResetDownloads();
        NET_Config(0);
    }
    std::string client_file(const std::string& name) const { return read_bytes(client.path("basekv/" + name)); }
    bool client_has(const std::string& name) const { return std::filesystem::exists(client.path("basekv/" + name)); }
};

TEST_F(ClDownloadDed, TheWalkFetchesAMissingMapAndModelByteForByte) {
    ded_server server(served.args());
    ASSERT_TRUE(server.wait_for("-------------------------------------\n", 15000)) << server.output();
    ASSERT_TRUE(conn.connect(server.port)) << server.output();

    Com_StrCopy(cl.configstrings[CS_MODELS + 1], "maps/dl.bsp", MAX_CONFIGSTRING_CHARS);
    Com_StrCopy(cls.mapname, "dl", sizeof cls.mapname);  // as the parser names the level
    Com_StrCopy(cl.configstrings[CS_MODELS + 2], "models/dl/tris.md2", MAX_CONFIGSTRING_CHARS);
    snprintf(cl.configstrings[CS_MAPCHECKSUM], MAX_CONFIGSTRING_CHARS, "%i",
             static_cast<int32_t>(MD4_BlockChecksum(served.map.data(), served.map.size())));
    Cbuf_AddText("precache 3\n");
    Cbuf_Execute();
    ASSERT_TRUE(conn.pump(begin_queued)) << printed.text();

    EXPECT_EQ(client_file("maps/dl.bsp"), served.map);
    EXPECT_EQ(client_file("models/dl/tris.md2"), served.model);
    EXPECT_FALSE(client_has("maps/dl.bsp.tmp"));
    EXPECT_FALSE(client_has("models/dl/tris.md2.tmp"));
    EXPECT_NE(printed.text().find("Downloading maps/dl.bsp\n"), std::string::npos);
    EXPECT_NE(printed.text().find("Downloading models/dl/tris.md2\n"), std::string::npos);
    // The walk loaded the downloaded map and found the server's checksum.
    EXPECT_STREQ(CM_MapName(), "maps/dl.bsp");
}

TEST_F(ClDownloadDed, AFileCutOffWhenTheServerGoesAwayIsResumed) {
    auto server = std::make_unique<ded_server>(served.args());
    ASSERT_TRUE(server->wait_for("-------------------------------------\n", 15000)) << server->output();
    ASSERT_TRUE(conn.connect(server->port));

    ASSERT_EQ(CL_CheckOrDownloadFile("models/big/skin.pcx"), 0);
    ASSERT_TRUE(conn.pump([] { return cls.download && ftell(cls.download) >= 4096; }));
    // The server goes away half-way: the client drops the connection.
    server.reset();
    CL_ResetDownloads();
    const std::string part = client_file("models/big/skin.pcx.tmp");
    EXPECT_GE(part.size(), 4096u);
    EXPECT_LT(part.size(), served.big.size());
    EXPECT_EQ(part, served.big.substr(0, part.size()));
    EXPECT_FALSE(client_has("models/big/skin.pcx"));

    // A new server, a new connection: the transfer resumes where it stopped.
    server = std::make_unique<ded_server>(served.args());
    ASSERT_TRUE(server->wait_for("-------------------------------------\n", 15000)) << server->output();
    ASSERT_TRUE(conn.connect(server->port));
    printed.clear();
    ASSERT_EQ(CL_CheckOrDownloadFile("models/big/skin.pcx"), 0);
    const sizebuf& m = cls.netchan.message;
    std::string request(reinterpret_cast<const char*>(m.data) + 1, static_cast<size_t>(m.cursize - 2));
    EXPECT_EQ(request, "download \"models/big/skin.pcx\" " + std::to_string(part.size()));
    EXPECT_NE(printed.text().find("Resuming models/big/skin.pcx\n"), std::string::npos);
    ASSERT_TRUE(conn.pump([] { return !cls.downloadname[0]; }));
    EXPECT_EQ(client_file("models/big/skin.pcx"), served.big);
    EXPECT_FALSE(client_has("models/big/skin.pcx.tmp"));
}

// ---------------------------------------------------------------------------
// End to end with the whole client (enable after the client's connection,
// parser and headless mode are in the tree: remove DISABLED_).

// The full program in the background, its console output in a file, its
// standard input a pipe the test writes to.
struct background_client {
    int pid = -1;
    int input = -1;
    std::string log_path;
    explicit background_client(const std::vector<std::string>& args) {
        char name[] = "/tmp/t2clientlogXXXXXX";
        int log_fd = mkstemp(name);
        log_path = name;
        int pipe_fds[2];
        if (pipe(pipe_fds) != 0) return;
        std::vector<std::string> argv = {client_binary()};
        argv.insert(argv.end(), args.begin(), args.end());
        pid = fork();
        if (pid == 0) {
            dup2(pipe_fds[0], 0);
            dup2(log_fd, 1);
            dup2(log_fd, 2);
            close(pipe_fds[1]);
            std::vector<char*> a;
            for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
            a.push_back(nullptr);
            execv(a[0], a.data());
            _exit(127);
        }
        close(pipe_fds[0]);
        close(log_fd);
        input = pipe_fds[1];
    }
    ~background_client() { stop(SIGKILL); unlink(log_path.c_str()); }
    void say(const std::string& line) {
        if (input >= 0 && write(input, line.data(), line.size()) < 0) {}
    }
    void stop(int signal_number) {
        if (input >= 0) close(input);
        input = -1;
        if (pid > 0) {
            kill(pid, signal_number);
            waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }
    std::string output() const { return read_bytes(log_path); }
};

template <typename F>
bool wait_until(F&& condition, int timeout_ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The client's tree: the sample pack without the rocket model the sample
// game precaches on every level, and none of the server's loose files.
void install_client_tree(const temp_dir& dir, const std::string& pak) {
    std::vector<archive_entry> members;
    uint32_t dir_offset, length;
    memcpy(&dir_offset, pak.data() + 4, 4);
    memcpy(&length, pak.data() + 8, 4);
    for (uint32_t at = dir_offset; at + 64 <= dir_offset + length; at += 64) {
        std::string name(pak.data() + at, strnlen(pak.data() + at, 56));
        if (name == "models/objects/rocket/tris.md2") continue;
        members.push_back({name, pack_member(pak, name)});
    }
    dir.write("basekv/pak0.pak", pack_image(members));
}

std::vector<std::string> headless_args(const temp_dir& dir, int port) {
    return {"+set", "basedir", dir.path, "+set", "headless", "1", "+set", "developer", "1",
            "+set", "win_consolelogging", "1", "+connect", "127.0.0.1:" + std::to_string(port)};
}

TEST(ClDownloadEndToEnd, AMissingMapAndModelArriveAndTheLevelLoads) {
    t2_core_init_for_tests();
    server_tree served;
    ded_server server(served.args());
    ASSERT_TRUE(server.wait_for("-------------------------------------\n", 15000)) << server.output();
    temp_dir client_dir;
    install_client_tree(client_dir, served.pak);
    const std::string rocket = pack_member(served.pak, "models/objects/rocket/tris.md2");

    background_client client(headless_args(client_dir, server.port));
    ASSERT_TRUE(server.wait_for("entered the game", 60000))
        << server.output() << client.output();
    EXPECT_EQ(read_bytes(client_dir.path + "/basekv/maps/dl.bsp"), served.map);
    EXPECT_EQ(read_bytes(client_dir.path + "/basekv/models/objects/rocket/tris.md2"), rocket);
    EXPECT_FALSE(std::filesystem::exists(client_dir.path + "/basekv/maps/dl.bsp.tmp"));
    client.say("quit\n");
}

TEST(ClDownloadEndToEnd, AClientKilledHalfWayResumesAndTheLevelLoads) {
    t2_core_init_for_tests();
    server_tree served;
    ded_server server(served.args());
    ASSERT_TRUE(server.wait_for("-------------------------------------\n", 15000)) << server.output();
    temp_dir client_dir;
    install_client_tree(client_dir, served.pak);
    const std::string tmp = client_dir.path + "/basekv/maps/dl.bsp.tmp";
    {
        background_client first(headless_args(client_dir, server.port));
        ASSERT_TRUE(wait_until(
            [&] {
                struct stat s;
                return stat(tmp.c_str(), &s) == 0 && s.st_size >= 8192;
            },
            30000))
            << first.output();
        first.stop(SIGKILL);  // the connection drops half-way
    }
    const std::string part = read_bytes(tmp);
    ASSERT_LT(part.size(), served.map.size());
    EXPECT_EQ(part, served.map.substr(0, part.size()));
    EXPECT_FALSE(std::filesystem::exists(client_dir.path + "/basekv/maps/dl.bsp"));

    background_client second(headless_args(client_dir, server.port));
    ASSERT_TRUE(wait_until([&] { return count_of(server.output(), "entered the game") >= 1; }, 60000))
        << server.output() << second.output();
    EXPECT_NE(second.output().find("Resuming maps/dl.bsp\n"), std::string::npos) << second.output();
    EXPECT_EQ(read_bytes(client_dir.path + "/basekv/maps/dl.bsp"), served.map);
    EXPECT_FALSE(std::filesystem::exists(tmp));
    second.say("quit\n");
}

}  // namespace
