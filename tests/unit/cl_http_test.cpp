// HTTP downloads against a real HTTP server on 127.0.0.1
// (tests/support/loopback_http.h), with the real filesystem on a temporary
// tree and the real precache walk: the queue and its file lists, bodies
// byte for byte, the request headers, the escaping of request paths, file
// lists that name what may never be downloaded, servers that lie, stall,
// redirect elsewhere or are gone, pack archives (good and bad), the number of
// transfers at once, and the fall-back to the game connection.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "filesystem/filesystem.h"
#include "renderer/renderer.h"
#include "sound/sound.h"
#include "tests/support/archive_writer.h"
#include "tests/support/core_fixture.h"
#include "tests/support/loopback_http.h"
#include "tests/unit/cm_test_util.h"

namespace {

// Makes a body in which misplaced data shows. i * 31 alone would repeat after 256 bytes; i / 97
// shifts the sequence, so a block lost, doubled or swapped changes the result. Byte 97 is (3007 +
// 1) & 0xff = 192.
std::string pattern(size_t size, int seed = 0) {
    std::string data(size, 0);
    for (size_t i = 0; i < size; i++) data[i] = static_cast<char>((i * 31 + i / 97 + seed) & 0xff);
    return data;
}

// The text commands the client queued on its channel; the queue is emptied.
std::vector<std::string> take_commands() {
    std::vector<std::string> out;
    // A copy of the buffer's bookkeeping, so reading does not move the channel's own read
    // position.
    sizebuf r = cls.netchan.message;
    r.readcount = 0;
    while (r.readcount < r.cursize) {
        int op = MSG_ReadByte(&r);
        // Messages with op 4 carry one string. The length of others is not known here, so reading
        // ends at the first of them; the clearing below discards them too.
        if (op != 4) break;
        out.push_back(MSG_ReadString(&r));
    }
    SZ_Clear(&cls.netchan.message);
    return out;
}

// Gives a test a temporary game tree, a connected client and null renderer and sound. A test sets
// up a server, queues files, calls drive() and then looks at the tree, the server's log and the
// captured prints. Members are destroyed after TearDown, so the tree still exists while transfers
// are being ended.
struct ClHttp : ::testing::Test {
    cm_test::game_dir game;
    print_capture prints;

    void SetUp() override {
        Com_RegisterVariables();
        CL_RegisterVariables();
        // Commands stay registered from one test to the next in the same process, so they are
        // added only once.
        if (!Cmd_Exists("download")) CL_InitDownloads();
        CL_InitHTTPDownloads();
        // The precache walk registers models and sounds, which needs working tables behind it but
        // no devices.
        R_InstallNull();
        S_InstallNull();
        memset(&cl, 0, sizeof cl);
        cl.maxclients = MAX_CLIENTS;
        netadr server{};
        server.type = NA_LOOPBACK;
        // take_commands() reads this channel's message buffer, which has to be set up first.
        Netchan_Setup(NS_CLIENT, &cls.netchan, server, 34, 0);
        cls.state = ca_connected;
        cls.serverProtocol = 34;
        // The address the client is expected to name in the Referer header of its requests.
        Com_StrCopy(cls.downloadReferer, "tarnex2://127.0.0.1:27999", sizeof cls.downloadReferer);
        // In seconds, and short, so that a transfer which hangs is ended well before drive() gives
        // up.
        Cvar_Set("cl_http_timeout", "2");
    }
    void TearDown() override {
        // Transfers end first, while the directories they write to are still there.
        CL_ResetHTTPDownloads();
        CL_ResetDownloads();
        CM_LoadMap("", false, nullptr);
    }

    // The game directory's name is also the first part of the request paths: maps/x.bsp is asked
    // for as /basekv/maps/x.bsp.
    std::string gamedir_file(const std::string& name) const { return game.dir.path + "/basekv/" + name; }
    bool exists(const std::string& name) const { return std::filesystem::exists(gamedir_file(name)); }
    std::string read(const std::string& name) const { return read_bytes(gamedir_file(name)); }

    // Drives the transfers until nothing is pending (at most `ms`).
    void drive(int ms = 8000) {
        // A steady clock, so a change of the system time cannot shorten or stretch the wait.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < until) {
            try {
                // Transfers advance only inside this call, so nothing happens between two rounds
                // but the server's work.
                CL_RunHTTPDownloads();
            } catch (const com_abort&) {
                // A drop error is turned into a test failure with its text, since it would
                // otherwise leave the test without one.
                ADD_FAILURE() << Com_ErrorMessage();
                return;
            }
            // Asked after a round has run, so even an empty queue gets one round.
            if (CL_PendingHTTPDownloads() == 0) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // Not fatal: the checks after drive() still run and show what did arrive.
        ADD_FAILURE() << "transfers still pending after " << ms << " ms";
    }
    // Every file below the tree that is not where a finished download goes.
    std::vector<std::string> temp_files() const {
        // Running transfers write to names such as maps/x.bsp.tmp, whose extension is .tmp. An
        // entry found after a transfer has ended means that something was left behind.
        std::vector<std::string> out;
        for (auto& e : std::filesystem::recursive_directory_iterator(game.dir.path))
            if (e.is_regular_file() && e.path().extension() == ".tmp") out.push_back(e.path().string());
        return out;
    }
    bool printed(const std::string& text) { return prints.text().find(text) != std::string::npos; }
};

// ---------------------------------------------------------------------------
// The queue, its lists, the bodies and the request headers

TEST_F(ClHttp, FirstFileBringsTheListsInOrderAndArrivesWhole) {
    loopback_http server;
    const std::string map = pattern(300000);
    server.file("/basekv/maps/test1.bsp", map);
    server.file("/basekv.filelist", "");
    server.file("/basekv/maps/test1.filelist", "");
    // With a single connection the order of the requests is the order of the queue, which is what
    // the targets are compared with below.
    Cvar_Set("cl_http_max_connections", "1");
    CL_SetHTTPServer(server.base_url().c_str());

    // 1 means that HTTP has taken the file; 0 would send the caller to the game connection.
    EXPECT_EQ(CL_QueueHTTPDownload("maps/test1.bsp"), 1);
    EXPECT_EQ(CL_QueueHTTPDownload("maps/test1.bsp"), 1);  // already queued: nothing new
    // The map, the list of the whole game directory and the list of this map. Had the second call
    // queued anything, there would be more.
    EXPECT_EQ(CL_PendingHTTPDownloads(), 3);
    // The game server is told once, though the file was queued twice. With cl_http_filelists off
    // this command is not sent, as the test of the walk shows.
    EXPECT_EQ(take_commands(), std::vector<std::string>{"download http\n"});
    drive();

    EXPECT_EQ(server.targets(),
              (std::vector<std::string>{"/basekv/maps/test1.bsp", "/basekv.filelist", "/basekv/maps/test1.filelist"}));
    EXPECT_EQ(read("maps/test1.bsp"), map);
    // The temporary file was renamed or removed, not left beside the finished one.
    EXPECT_EQ(temp_files(), std::vector<std::string>{});
    const http_request first = server.requests().at(0);
    EXPECT_EQ(first.headers.at("user-agent"), Cvar_Find("version")->string);
    EXPECT_EQ(first.headers.at("referer"), "tarnex2://127.0.0.1:27999");
    // Nothing was asked of the game connection, so no fallback took place.
    EXPECT_TRUE(take_commands().empty());
    EXPECT_TRUE(printed("HTTP(maps/test1.bsp): 300000 bytes")) << prints.text();
}

TEST_F(ClHttp, ChunkedAndCompressedBodiesArriveWhole) {
    const std::string body = pattern(200000, 3);
    const struct {
        const char* what;
        // The announce value -2 makes the test server send the body in chunks, without a length.
        // The other route sends compressed bytes and says so in a header; the file on disk must be
        // the unpacked body.
        http_route route;
    } cases[] = {
        {"chunked", [&] { http_route r; r.body = body; r.announce = -2; return r; }()},
        {"gzip", [&] { http_route r; r.body = gzip_bytes(body); r.headers = {"Content-Encoding: gzip"}; return r; }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        loopback_http server;
        server.route("/basekv/models/a/tris.md2", c.route);
        // Without the lists the queued file is the only request.
        Cvar_Set("cl_http_filelists", "0");
        CL_SetHTTPServer(server.base_url().c_str());
        ASSERT_EQ(CL_QueueHTTPDownload("models/a/tris.md2"), 1);
        drive();
        EXPECT_EQ(read("models/a/tris.md2"), body);
        // Both cases use the same name. The file must go, and the cached listing after it, or the
        // second case would find the file already there and prove nothing.
        std::filesystem::remove(gamedir_file("models/a/tris.md2"));
        FS_FlushListingCache();
    }
}

TEST_F(ClHttp, RequestPathsAreEscaped) {
    // Bytes outside the allowed set become a percent sign and two lower-case hex digits: a space
    // is %20 and 0xE9 is %e9. A "./" part is dropped, and marks with a meaning in URLs pass
    // unchanged.
    const struct {
        const char* path;
        const char* escaped;
    } cases[] = {
        {"basekv/maps/a b.bsp", "basekv/maps/a%20b.bsp"},
        {"basekv/pics/#1.pcx", "basekv/pics/%231.pcx"},
        {"basekv/pics/100%.pcx", "basekv/pics/100%25.pcx"},
        {"basekv/pics/\xe9t\xe9.pcx", "basekv/pics/%e9t%e9.pcx"},
        {"basekv/./maps/x.bsp", "basekv/maps/x.bsp"},
        {"a;b/c?d:e@f&g=h+i$j,k[l]m-n_o.p!q~r*s'(t)", "a;b/c?d:e@f&g=h+i$j,k[l]m-n_o.p!q~r*s'(t)"},
        {"\"<>\\^`{|}", "%22%3c%3e%5c%5e%60%7b%7c%7d"},
    };
    for (const auto& c : cases) {
        char out[256];
        // The result can be up to three times as long as the path, so the buffer is generous for
        // these rows.
        ASSERT_TRUE(CL_EscapeHTTPPath(c.path, out, sizeof out)) << c.path;
        EXPECT_STREQ(out, c.escaped) << c.path;
    }
    char small[8];
    // Escaped, this is "a%20b%20c%20d", 13 characters and a terminator, too long for 8 bytes. The
    // buffer must then be empty, as half a path would name another file.
    EXPECT_FALSE(CL_EscapeHTTPPath("a b c d", small, sizeof small));
    EXPECT_STREQ(small, "");
}

// ---------------------------------------------------------------------------
// File lists: what they may and may not bring

TEST_F(ClHttp, FileListLinesAreCheckedOneByOne) {
    // Each row is one line of the list. requested is the path the server must see, printed the
    // text the client must show; both null means that the line is dropped silently.
    const struct {
        const char* line;
        const char* requested;  // the request it makes, or null
        const char* printed;    // what it prints, or null
    } rows[] = {
        {"pics/wanted.pcx", "/basekv/pics/wanted.pcx", nullptr},
        {"sound/a\x01\x02/b.wav", "/basekv/sound/a/b.wav", nullptr},  // control bytes dropped
        {"@maps/here.bsp", "/basekv/maps/here.bsp", nullptr},
        {"@maps/have.bsp", nullptr, nullptr},  // the game directory has it
        {"pak5.pak", "/basekv/pak5.pak", "NOTICE: Filelist is requesting a .pak file (pak5.pak)"},
        {"game/x.exe", nullptr, "WARNING: Illegal file type 'game/x.exe' in filelist."},
        {"gamex86_64.so", nullptr, "WARNING: Illegal file type 'gamex86_64.so' in filelist."},
        {"lib/x.dll", nullptr, "WARNING: Illegal file type 'lib/x.dll' in filelist."},
        {"autoexec.cfg", nullptr, "WARNING: Illegal file type 'autoexec.cfg' in filelist."},
        {"scripts/run.sh", nullptr, "WARNING: Illegal file type 'scripts/run.sh' in filelist."},
        {"../outside/x.pcx", nullptr, "WARNING: Illegal path '../outside/x.pcx' in filelist."},
        {"pics/../../x.pcx", nullptr, "WARNING: Illegal path 'pics/../../x.pcx' in filelist."},
        {"/etc/x.pcx", nullptr, "WARNING: Illegal path '/etc/x.pcx' in filelist."},
        {"pics//x.pcx", nullptr, "WARNING: Illegal path 'pics//x.pcx' in filelist."},
        {"pics\\x.pcx", nullptr, "WARNING: Illegal path 'pics\\x.pcx' in filelist."},
        {"C:/x.pcx", nullptr, "WARNING: Illegal path 'C:/x.pcx' in filelist"},
        {"top.pcx", nullptr, "WARNING: Illegal path 'top.pcx' in filelist."},
        {"dir/x.pak", nullptr, "WARNING: Illegal path 'dir/x.pak' in filelist."},
        {"@x.pak", nullptr, "WARNING: @ prefix used on a pak file (@x.pak) in filelist."},
        {"pics/noext", nullptr, nullptr},
        {"pics/0123456789012345678901234567890123456789012345678901234567.pcx", nullptr, nullptr},  // 64
    };
    loopback_http server;
    std::string list;
    // The lines end in carriage return and newline, so the carriage return has to be stripped
    // before the name is judged.
    for (const auto& r : rows) list += std::string(r.line) + "\r\n";
    server.file("/basekv.filelist", list);
    server.file("/basekv/maps/first.bsp", "x");
    // Makes maps/have.bsp a file the game directory already holds. The listing cache is flushed
    // afterwards so that the client can see it.
    write_bytes(gamedir_file("maps/have.bsp"), "local");
    FS_FlushListingCache();
    Cvar_Set("cl_http_max_connections", "4");
    CL_SetHTTPServer(server.base_url().c_str());
    // Queueing a first file is what brings the lists.
    ASSERT_EQ(CL_QueueHTTPDownload("maps/first.bsp"), 1);
    drive();

    const std::vector<std::string> targets = server.targets();
    for (const auto& r : rows) {
        SCOPED_TRACE(r.line);
        // Several transfers run at once, so only the presence of a request is checked, not its
        // place.
        if (r.requested) EXPECT_NE(std::find(targets.begin(), targets.end(), r.requested), targets.end());
        if (r.printed) EXPECT_TRUE(printed(r.printed)) << prints.text();
    }
    // Only the rows that request something, the first file and the lists.
    size_t expected = 4;  // first.bsp, the two lists, and the list of the map a line brought
    // Adds 1 for each row with a request. Four rows have one, so eight requests are expected in
    // all.
    for (const auto& r : rows) expected += r.requested != nullptr;
    // The exact count is what shows that the refused lines sent no request.
    EXPECT_EQ(targets.size(), expected) << testing::PrintToString(targets);
    EXPECT_TRUE(temp_files().empty());
}

// ---------------------------------------------------------------------------
// Servers that misbehave: every case refused or timed out with a message,
// nothing left behind, and (but for a plain 404) HTTP given up

TEST_F(ClHttp, HostileAnswersAreRefused) {
    // Starts from a good answer of 5000 bytes and lets the row spoil it, so each row shows only
    // what is wrong with it.
    auto route = [](auto&& set) {
        http_route r;
        r.body = pattern(5000);
        set(r);
        return r;
    };
    const std::string other_host = "http://127.0.0.2:1/basekv/maps/x.bsp";
    // The announced size in one row, 2^40, is refused against the limit of 268435456 = 2^28 bytes,
    // though only 10 bytes are sent. The two 404 rows differ in body size alone: 100 bytes cost
    // just the file, 600 end HTTP for the connection.
    const struct {
        const char* what;
        http_route answer;
        const char* printed;
        bool gives_up;  // HTTP stops for the connection
    } rows[] = {
        {"a small 404", route([](http_route& r) { r.status = 404; r.body = std::string(100, 'n'); }),
         "HTTP(maps/x.bsp): 404 File Not Found", false},
        {"a 404 with a big page", route([](http_route& r) { r.status = 404; r.body = std::string(600, 'n'); }),
         "Oversized 404 body received (600 bytes), aborting HTTP downloading.", true},
        {"a server error", route([](http_route& r) { r.status = 500; }), "Fatal HTTP error: maps/x.bsp: response 500",
         true},
        {"fewer bytes than announced", route([](http_route& r) { r.cut_after = 3000; }), "Fatal HTTP error", true},
        {"more bytes than announced", route([](http_route& r) { r.announce = 1000; }), "Fatal HTTP error", true},
        {"an announced size past the limit", route([](http_route& r) { r.announce = 1LL << 40; r.cut_after = 10; }),
         "more than 268435456", true},
        {"a stall", route([](http_route& r) { r.stall_ms = 6000; }), "Fatal HTTP error: Timeout was reached", true},
        {"a slow drip", route([](http_route& r) { r.drip_ms = 400; r.body = "0123456789"; }),
         "Fatal HTTP error: Timeout was reached", true},
        {"a redirect to another host",
         route([&](http_route& r) { r.status = 302; r.location = other_host; r.body = ""; }),
         "a redirect away from http://127.0.0.1:", true},
        {"a redirect to a local file",
         route([](http_route& r) { r.status = 302; r.location = "file:///etc/passwd"; r.body = ""; }),
         "a redirect away from", true},
        {"a redirect to another scheme",
         route([](http_route& r) { r.status = 301; r.location = "ftp://127.0.0.1/x.bsp"; r.body = ""; }),
         "a redirect away from", true},
        {"a redirect loop", route([](http_route& r) { r.status = 302; r.location = "/basekv/maps/x.bsp"; r.body = ""; }),
         "Fatal HTTP error: Number of redirects hit maximum amount", true},
    };
    Cvar_Set("cl_http_filelists", "0");
    // One second, far below the stall of 6000 ms, so the client has to end that transfer itself
    // within the 10 seconds given to drive().
    Cvar_Set("cl_http_timeout", "1");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Otherwise a message from an earlier row could satisfy this one; several share the same
        // text.
        prints.clear();
        loopback_http server;
        server.route("/basekv/maps/x.bsp", row.answer);
        CL_SetHTTPServer(server.base_url().c_str());
        ASSERT_EQ(CL_QueueHTTPDownload("maps/x.bsp"), 1);
        drive(10000);
        EXPECT_TRUE(printed(row.printed)) << prints.text();
        // A part that did arrive must not end up under the final name, or the game would load a
        // broken map.
        EXPECT_FALSE(exists("maps/x.bsp"));
        EXPECT_TRUE(temp_files().empty());
        // An empty server name is how the client notes that HTTP is no longer used.
        EXPECT_EQ(cls.downloadServer[0] == 0, row.gives_up);
        // After giving up, the next file is declined, so the caller can use the game connection.
        // After the small 404 HTTP still takes files.
        EXPECT_EQ(CL_QueueHTTPDownload("maps/y.bsp"), row.gives_up ? 0 : 1);
        server.stop();
        // Does nothing if the file is absent, as it should be; if it was left behind, the
        // following rows do not suffer from it.
        std::filesystem::remove(gamedir_file("maps/x.bsp"));
        FS_FlushListingCache();
    }
}

TEST_F(ClHttp, ARedirectOnTheSameServerIsFollowed) {
    loopback_http server;
    http_route hop;
    hop.status = 302;
    // A location without a host stays on the same server, unlike the redirects refused above.
    hop.location = "/elsewhere/x.bsp";
    server.route("/basekv/maps/x.bsp", hop);
    server.file("/elsewhere/x.bsp", "moved");
    Cvar_Set("cl_http_filelists", "0");
    CL_SetHTTPServer(server.base_url().c_str());
    ASSERT_EQ(CL_QueueHTTPDownload("maps/x.bsp"), 1);
    drive();
    // Stored under the name that was queued, not under the path the redirect led to.
    EXPECT_EQ(read("maps/x.bsp"), "moved");
}

TEST_F(ClHttp, NoServerListeningGivesUp) {
    int port;
    {
        loopback_http gone;
        // The port is noted and the server then destroyed at the end of the block, so the address
        // is well formed but nobody listens there.
        port = gone.port();
    }
    Cvar_Set("cl_http_filelists", "0");
    CL_SetHTTPServer(("http://127.0.0.1:" + std::to_string(port) + "/").c_str());
    ASSERT_EQ(CL_QueueHTTPDownload("maps/x.bsp"), 1);
    drive();
    EXPECT_TRUE(printed("Fatal HTTP error: Couldn't connect to server")) << prints.text();
    EXPECT_EQ(cls.downloadServer[0], 0);
}

// With cl_http_proxy set, every request goes to the proxy, in the absolute
// form; the server named in the URL is never reached.
TEST_F(ClHttp, RequestsGoThroughTheProxy) {
    loopback_http proxy;
    int closed_port;
    {
        loopback_http gone;
        closed_port = gone.port();
    }
    const std::string base = "http://127.0.0.1:" + std::to_string(closed_port) + "/";
    // A proxy is sent the whole URL as its target, so the route is registered under the full
    // address.
    proxy.file(base + "basekv/maps/x.bsp", "by proxy");
    Cvar_Set("cl_http_filelists", "0");
    Cvar_Set("cl_http_proxy", ("127.0.0.1:" + std::to_string(proxy.port())).c_str());
    // Nothing listens at this port. If the client went there directly, the download would fail.
    CL_SetHTTPServer(base.c_str());
    ASSERT_EQ(CL_QueueHTTPDownload("maps/x.bsp"), 1);
    drive();
    EXPECT_EQ(proxy.targets(), std::vector<std::string>{base + "basekv/maps/x.bsp"});
    EXPECT_EQ(read("maps/x.bsp"), "by proxy");
    // The variable outlives the test; left set, it would send later tests to a proxy that is gone.
    Cvar_Set("cl_http_proxy", "");
}

TEST_F(ClHttp, OnlyHttpAndHttpsServersAreTaken) {
    for (const char* url : {"file:///etc/", "ftp://127.0.0.1/", "gopher://127.0.0.1/", "not a url"}) {
        // Refused when the server is set, before anything is queued, so the name stays empty and
        // the queue declines files.
        CL_SetHTTPServer(url);
        EXPECT_EQ(cls.downloadServer[0], 0) << url;
        EXPECT_EQ(CL_QueueHTTPDownload("maps/x.bsp"), 0) << url;
    }
}

TEST_F(ClHttp, AnEndlessFileListIsCutOff) {
    loopback_http server;
    http_route endless;
    // No length is announced, so the limit has to be applied to the bytes as they arrive. For a
    // list it is 1048576, much lower than for other files.
    endless.announce = -2;
    endless.endless = true;
    server.route("/basekv.filelist", endless);
    server.file("/basekv/maps/x.bsp", "map");
    CL_SetHTTPServer(server.base_url().c_str());
    ASSERT_EQ(CL_QueueHTTPDownload("maps/x.bsp"), 1);
    drive();
    EXPECT_TRUE(printed("Fatal HTTP error: basekv.filelist: a body past 1048576 bytes")) << prints.text();
}

// ---------------------------------------------------------------------------
// Pack archives

TEST_F(ClHttp, APackFromAListRunsAloneAndRestartsTheFilesystem) {
    loopback_http server;
    const std::string pack = pack_image({{"maps/inpack.bsp", "packed map"}, {"pics/inpack.pcx", "packed pic"}});
    http_route slow_pack;
    slow_pack.body = pack;
    // Holds the pack's answer for 300 ms, long enough for a second transfer to start beside it if
    // the client allowed that.
    slow_pack.hold_ms = 300;
    server.route("/basekv/pak3.pak", slow_pack);
    // The list also names a picture that is inside the pack, and one that is not.
    server.file("/basekv.filelist", "pak3.pak\npics/inpack.pcx\npics/other.pcx\n");
    server.file("/basekv/maps/first.bsp", "first");
    server.file("/basekv/pics/other.pcx", "other");
    // Four transfers would be allowed, so the pack running alone is not an effect of the limit.
    Cvar_Set("cl_http_max_connections", "4");
    CL_SetHTTPServer(server.base_url().c_str());
    ASSERT_EQ(CL_QueueHTTPDownload("maps/first.bsp"), 1);
    drive();

    EXPECT_EQ(read("pak3.pak"), pack);
    // The filesystem was restarted: the pack's members are there.
    EXPECT_GE(FS_LoadFile("maps/inpack.bsp", nullptr), 0);
    const std::vector<std::string> targets = server.targets();
    // By the time this file's turn came the pack had been added and the file was there, so it was
    // not requested.
    EXPECT_EQ(std::count(targets.begin(), targets.end(), "/basekv/pics/inpack.pcx"), 0) << testing::PrintToString(targets);
    EXPECT_EQ(std::count(targets.begin(), targets.end(), "/basekv/pics/other.pcx"), 1);
    // The pack went first among what the list brought, and alone.
    auto at = [&](const char* t) { return std::find(targets.begin(), targets.end(), t) - targets.begin(); };
    EXPECT_LT(at("/basekv/pak3.pak"), at("/basekv/pics/other.pcx"));
    // No other request was open while the pack's was.
    const std::vector<http_request> log = server.requests();
    // The index found among the targets is used for the request log too; both list the requests in
    // the same order.
    const http_request& pack_request = log.at(static_cast<size_t>(at("/basekv/pak3.pak")));
    // Two spans of time do not overlap if one ends before the other starts, and that must hold
    // between the pack and every other request.
    for (const http_request& r : log)
        if (r.target != pack_request.target)
            EXPECT_TRUE(r.end_ms <= pack_request.start_ms || r.start_ms >= pack_request.end_ms) << r.target;
}

TEST_F(ClHttp, PacksThatAreNoPacksOrCarryCodeAreRefused) {
    std::string bad_directory = pack_image({{"maps/a.bsp", "aaaa"}});
    // Overwrites the directory's offset in the pack header with 2^30, far behind the end of this
    // small file.
    put_le32(bad_directory, 4, 1u << 30);
    std::string member_outside = pack_image({{"maps/a.bsp", "aaaa"}});
    // A directory entry is a name of 56 bytes, then the position and the length, four bytes each.
    // Offset 60 is the length, set to 1048576 for a member of four bytes.
    put_le32(member_outside, pack_entry_offset(4, 0) + 60, 1u << 20);
    const struct {
        const char* what;
        std::string body;
        const char* printed;
    } rows[] = {
        {"not a pack", "this is no pack archive", "Refusing the pack pak4.pak: not a pack archive"},
        {"a directory outside the file", bad_directory, "Refusing the pack pak4.pak: a pack directory outside the file"},
        {"a member outside the file", member_outside, "Refusing the pack pak4.pak: a member outside the file"},
        {"a config", pack_image({{"maps/a.bsp", "a"}, {"autoexec.cfg", "bind x quit"}}),
         "Refusing the pack pak4.pak: member autoexec.cfg"},
        {"a game module", pack_image({{"gamex86_64.so", "ELF"}}), "Refusing the pack pak4.pak: member gamex86_64.so"},
        {"a way out", pack_image({{"../../x.pcx", "x"}}), "Refusing the pack pak4.pak: member ../../x.pcx"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        prints.clear();
        loopback_http server;
        server.file("/basekv/pak4.pak", row.body);
        server.file("/basekv.filelist", "pak4.pak\n");
        // This file is harmless and is there only to bring the list that names the pack.
        server.file("/basekv/maps/first.bsp", "first");
        CL_SetHTTPServer(server.base_url().c_str());
        ASSERT_EQ(CL_QueueHTTPDownload("maps/first.bsp"), 1);
        drive();
        EXPECT_TRUE(printed(row.printed)) << prints.text();
        // The check comes before the pack takes its final name, so the filesystem never gets to
        // mount it.
        EXPECT_FALSE(exists("pak4.pak"));
        EXPECT_TRUE(temp_files().empty());
        // With the file still present, the next row's queueing would not start from the same
        // state.
        std::filesystem::remove(gamedir_file("maps/first.bsp"));
        FS_FlushListingCache();
    }
}

// A pack whose transfer fails fatally no longer counts as running: the
// next server's files start.
TEST_F(ClHttp, APackThatFailsLeavesTheNextServerFree) {
    {
        loopback_http server;
        http_route broken;
        broken.status = 500;
        server.route("/basekv/pak6.pak", broken);
        server.file("/basekv.filelist", "pak6.pak\n");
        server.file("/basekv/maps/first.bsp", "first");
        CL_SetHTTPServer(server.base_url().c_str());
        ASSERT_EQ(CL_QueueHTTPDownload("maps/first.bsp"), 1);
        drive();
        // The pack must really have been started and have failed, or the second half would test
        // nothing.
        ASSERT_TRUE(printed("Fatal HTTP error: pak6.pak: response 500")) << prints.text();
    }
    loopback_http next;
    next.file("/basekv/maps/second.bsp", "second");
    // No lists from here on: the second server offers one file, and only that is asked for.
    Cvar_Set("cl_http_filelists", "0");
    CL_SetHTTPServer(next.base_url().c_str());
    ASSERT_EQ(CL_QueueHTTPDownload("maps/second.bsp"), 1);
    drive();
    // Other files wait while a pack is running, so this one would never start if the failed pack
    // still counted.
    EXPECT_EQ(read("maps/second.bsp"), "second");
}

// A file that cannot be opened for writing is given up, and no longer
// pending: the walk does not wait for it for ever.
TEST_F(ClHttp, AFileThatCannotBeWrittenIsNoLongerPending) {
    loopback_http server;
    server.file("/basekv/maps/x.bsp", "map");
    // A plain file called maps stands in the way of the directory maps/, so opening the temporary
    // file must fail.
    write_bytes(gamedir_file("maps"), "a file where the directory should be");
    FS_FlushListingCache();
    Cvar_Set("cl_http_filelists", "0");
    CL_SetHTTPServer(server.base_url().c_str());
    ASSERT_EQ(CL_QueueHTTPDownload("maps/x.bsp"), 1);
    drive(2000);
    EXPECT_TRUE(printed("CL_StartHTTPDownload: Couldn't open maps/x.bsp.tmp for writing.")) << prints.text();
    EXPECT_EQ(CL_PendingHTTPDownloads(), 0);
    // The file is opened before the request is made, so the server was not contacted.
    EXPECT_TRUE(server.targets().empty());
}

// ---------------------------------------------------------------------------
// Transfers at once, cancelling

TEST_F(ClHttp, AtMostTheAllowedTransfersRunAtOnce) {
    for (int allowed : {1, 2, 4}) {
        SCOPED_TRACE(allowed);
        loopback_http server;
        Cvar_Set("cl_http_filelists", "0");
        Cvar_Set("cl_http_max_connections", std::to_string(allowed).c_str());
        CL_SetHTTPServer(server.base_url().c_str());
        for (int i = 0; i < 6; i++) {
            http_route r;
            r.body = "file" + std::to_string(i);
            // Each answer is held for 150 ms so that the transfers overlap in time and the server
            // can count them.
            r.hold_ms = 150;
            // The limit is part of the name, since files from the earlier rounds are still in the
            // tree.
            const std::string name = "pics/p" + std::to_string(allowed) + "_" + std::to_string(i) + ".pcx";
            server.route("/basekv/" + name, r);
            ASSERT_EQ(CL_QueueHTTPDownload(name.c_str()), 1);
        }
        drive();
        // Equality checks both directions: the limit is kept, and it is also used in full.
        EXPECT_EQ(server.max_open(), allowed);
        EXPECT_EQ(server.targets().size(), 6u);
    }
}

TEST_F(ClHttp, DisconnectingEndsRunningTransfersAndTheirTemporaryFiles) {
    loopback_http server;
    http_route slow;
    slow.body = pattern(100000);
    // The large body arrives slowly, so the transfer is still running when the client disconnects.
    slow.drip_ms = 1;
    server.route("/basekv/maps/x.bsp", slow);
    Cvar_Set("cl_http_filelists", "0");
    CL_SetHTTPServer(server.base_url().c_str());
    ASSERT_EQ(CL_QueueHTTPDownload("maps/x.bsp"), 1);
    // The temporary file appears only after some rounds, so they are run until it exists, 200 at
    // most.
    for (int i = 0; i < 200 && temp_files().empty(); i++) {
        CL_RunHTTPDownloads();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_EQ(temp_files().size(), 1u);
    CL_Disconnect();
    // New files are declined at once, even though the old transfer may not be wound up yet.
    EXPECT_EQ(CL_QueueHTTPDownload("maps/y.bsp"), 0);
    // The transfer is ended in later rounds, not inside CL_Disconnect, so the client has to keep
    // running them until the server name is cleared.
    for (int i = 0; i < 500 && cls.downloadServer[0]; i++) {
        CL_RunHTTPDownloads();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(cls.downloadServer[0], 0);
    EXPECT_TRUE(temp_files().empty());
    EXPECT_FALSE(exists("maps/x.bsp"));
}

// ---------------------------------------------------------------------------
// The walk: HTTP first, the game connection when HTTP gives up

TEST_F(ClHttp, TheWalkFallsBackToTheGameConnection) {
    // In the first row the transfer starts and breaks off, in the second it cannot even connect.
    // The walk has to carry on the same way after both.
    const struct {
        const char* what;
        bool server_up;
    } rows[] = {{"the server cuts the map short", true}, {"no server", false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        loopback_http server;
        http_route cut;
        cut.body = pattern(4000);
        // 1000 of 4000 bytes arrive, so the size announced is not reached.
        cut.cut_after = 1000;
        server.route("/basekv/maps/gone.bsp", cut);
        Cvar_Set("cl_http_filelists", "0");
        CL_SetHTTPServer(server.base_url().c_str());
        // Stopped only after its address was set, so the client still tries HTTP first.
        if (!row.server_up) server.stop();
        // The walk finds the files it needs in the config strings; this one is not in the game
        // tree.
        Com_StrCopy(cl.configstrings[CS_MODELS + 1], "maps/gone.bsp", MAX_CONFIGSTRING_CHARS);
        Cbuf_AddText("precache 3\n");
        Cbuf_Execute();
        // Queued over HTTP: the walk waits, nothing asked of the game server.
        EXPECT_EQ(CL_PendingHTTPDownloads(), 1);
        EXPECT_TRUE(take_commands().empty());
        drive();
        // Once HTTP has given up, the walk goes on by itself and asks the game server for the same
        // map, exactly once.
        EXPECT_EQ(take_commands(), std::vector<std::string>{"download \"maps/gone.bsp\""}) << prints.text();
        EXPECT_TRUE(temp_files().empty());
        // Clears the walk's state so that the next row begins from the start.
        CL_ResetDownloads();
    }
}

}  // namespace
