// Downloads over the game connection: which names are served, the chunks
// and their percentages, resuming, and files inside pack archives.
#include <filesystem>

#include "tests/support/archive_writer.h"
#include "tests/unit/sv_conn_fixture.h"

using conn_test::in_game;

namespace {

// Adds the index of the 256-byte block to a sequence that would otherwise repeat every 256 bytes,
// so a chunk that is skipped, repeated or swapped shows up in a comparison: byte 0 is 0, byte 256
// is 1 and byte 1024 is 4.
std::string pattern(size_t size) {
    std::string data(size, 0);
    for (size_t i = 0; i < size; i++) data[i] = static_cast<char>((i * 7 + i / 256) & 0xff);
    return data;
}

struct download_server {
    // Declared before the client, so it is built first and destroyed last: the client's pump calls
    // back into it.
    conn_test::server server;
    script_client c;
    download_server() {
        server.game.dir.write("basekv/models/box/skin.pcx", pattern(2500));
        server.game.dir.write("basekv/models/one.md2", pattern(1));
        server.game.dir.write("basekv/models/exact.md2", pattern(1024));
        server.game.dir.write("basekv/sound/empty.wav", "");
        server.game.dir.write("basekv/maps/loose.bsp", pattern(3000));
        server.game.dir.write("basekv/players/male/a.pcx", pattern(10));
        server.game.dir.write("basekv/models/evil.cfg", "rcon_password x\n");
        server.game.dir.write("basekv/models/game.so", pattern(100));
        server.game.dir.write("basekv/save/current/game.ssv", pattern(100));
        server.game.dir.write("basekv/models/dir.pcx/inner.pcx", pattern(10));
        // The server is already running when these files are written, so the cached listings are
        // dropped before the first request.
        FS_FlushListingCache();
        server.attach(c);
        // ASSERT_TRUE returns from the enclosing function and can't be used in a constructor, so a
        // failed entry is only recorded here.
        EXPECT_TRUE(in_game(c, "fetcher"));
    }
    // Returns when the request is refused or finished, or after 4000 ms with neither flag set, so
    // callers must check the flags.
    void fetch(const std::string& request) {
        c.download_data.clear();
        c.download_chunks.clear();
        // A flag left over from the previous request would end the wait below at once.
        c.download_refused = c.download_done = false;
        c.stringcmd(request);
        c.run(4000, [this] { return c.download_refused || c.download_done; });
    }
};

}  // namespace

TEST(SvConnDownload, NamesOutsideTheDataKindsAreRefused) {
    download_server d;
    // Several of these exist on disk (evil.cfg, game.so, game.ssv, a.pcx), so they are not refused
    // for being missing. models/dir.pcx is a folder, made by writing inner.pcx under it, and two
    // names are other spellings of one.md2, which does exist.
    const char* refused[] = {
        "../config.cfg", "/etc/passwd", ".hidden/x.pcx", "config.cfg", "models/../../x.pcx",
        "models/evil.cfg", "models/game.so", "save/current/game.ssv", "models\\one.md2", "models//one.md2",
        "models/", "models/dir.pcx", "models/missing.md2", "players/male/a.pcx",
        "models/one.md2:x", "models/a\x01.pcx",
    };
    for (const char* name : refused) {
        d.fetch(std::string("download \"") + name + "\"");
        EXPECT_TRUE(d.c.download_refused) << name;
        // Must hold before the first chunk is read below. A refusal is a single chunk of size -1
        // at 0 percent.
        ASSERT_EQ(d.c.download_chunks.size(), 1u) << name;
        EXPECT_EQ(d.c.download_chunks[0], std::make_pair(-1, 0)) << name;
    }
    EXPECT_EQ(svs.clients[0].state, cs_spawned);

    // The gates ignore case like the lookups do.
    Cvar_Set("allow_download_models", "0");
    d.fetch("download MODELS/one.md2");
    EXPECT_TRUE(d.c.download_refused);
    // Opened again so that the next refusal can only come from allow_download.
    Cvar_Set("allow_download_models", "1");
    Cvar_Set("allow_download", "0");
    d.fetch("download models/one.md2");
    EXPECT_TRUE(d.c.download_refused);
}

TEST(SvConnDownload, ChunksAndPercentages) {
    download_server d;
    // The percentage is the position reached in the whole file, rounded down: 1024 of 2500 gives
    // 40, 2048 gives 81, and the last 452 bytes give 100. A resume at 2000 therefore sends 500
    // bytes marked 100, and an empty file still gets one closing chunk.
    const struct {
        const char* request;
        std::vector<std::pair<int, int>> chunks;
        // The full file length and the offset the data should start at. An offset past the end
        // counts as the end, so 99999 is listed as 2500; substr would throw on anything larger
        // than the size.
        size_t size, from;
    } cases[] = {
        {"download models/box/skin.pcx", {{1024, 40}, {1024, 81}, {452, 100}}, 2500, 0},
        {"download models/exact.md2", {{1024, 100}}, 1024, 0},
        {"download models/one.md2", {{1, 100}}, 1, 0},
        {"download sound/empty.wav", {{0, 100}}, 0, 0},
        {"download models/box/skin.pcx 2000", {{500, 100}}, 2500, 2000},
        {"download models/box/skin.pcx 99999", {{0, 100}}, 2500, 2500},
        {"download maps/loose.bsp", {{1024, 34}, {1024, 68}, {952, 100}}, 3000, 0},
    };
    for (const auto& t : cases) {
        d.fetch(t.request);
        EXPECT_TRUE(d.c.download_done) << t.request;
        EXPECT_EQ(d.c.download_chunks, t.chunks) << t.request;
        std::string expected = pattern(t.size).substr(t.from);
        EXPECT_EQ(std::string(d.c.download_data.begin(), d.c.download_data.end()), expected) << t.request;
    }
    // The slot holds no file once the last download has finished.
    EXPECT_EQ(svs.clients[0].download, nullptr);
}

TEST(SvConnDownload, MapsInsidePacksAreNotServed) {
    conn_test::server server;
    // A pack with a map and a model.
    server.game.dir.write("basekv/pak1.pak",
                          pack_image({{"maps/inpak.bsp", pattern(100)}, {"models/inpak.md2", pattern(100)}}));
    // The pack was written after the filesystem started, so it is only picked up by starting the
    // filesystem again.
    FS_Shutdown();
    FS_InitFilesystem();
    script_client c;
    server.attach(c);
    ASSERT_TRUE(in_game(c, "packs"));
    c.stringcmd("download maps/inpak.bsp");
    c.run(1500, [&] { return c.download_refused || c.download_done; });
    EXPECT_TRUE(c.download_refused);
    c.download_refused = false;
    // The model is the control: serving it proves that the pack is mounted, so the map was not
    // refused merely because it could not be found.
    c.stringcmd("download models/inpak.md2");
    c.run(1500, [&] { return c.download_refused || c.download_done; });
    EXPECT_TRUE(c.download_done);
    EXPECT_EQ(c.download_data.size(), 100u);
}

// A link inside the game directory is served only when it leads to a file
// inside: a link to a file or a folder outside is refused like a missing file.
TEST(SvConnDownload, LinksOutOfTheGameDirectoryAreNotServed) {
    conn_test::server server;
    const std::string root = server.game.dir.path;
    server.game.dir.write("outside/secret.md2", "secret");
    server.game.dir.write("basekv/models/real.md2", pattern(50));
    // Creates the sound folder, which has to exist before a link can be placed in it.
    server.game.dir.write("basekv/sound/x.wav", "");
    namespace fs = std::filesystem;
    fs::create_symlink(root + "/outside/secret.md2", root + "/basekv/models/outfile.md2");
    fs::create_directory_symlink(root + "/outside", root + "/basekv/models/outdir");
    // A relative target is resolved from the link's own folder, so this leads to models/real.md2.
    fs::create_symlink("real.md2", root + "/basekv/models/infile.md2");
    fs::create_directory_symlink(root + "/basekv/models", root + "/basekv/sound/indir");
    FS_FlushListingCache();
    script_client c;
    server.attach(c);
    ASSERT_TRUE(in_game(c, "links"));
    const struct {
        const char* name;
        bool served;
    } cases[] = {
        {"models/outfile.md2", false},
        {"models/outdir/secret.md2", false},
        {"models/infile.md2", true},
        {"sound/indir/real.md2", true},
    };
    for (const auto& t : cases) {
        c.download_data.clear();
        c.download_refused = c.download_done = false;
        c.stringcmd(std::string("download ") + t.name);
        c.run(2000, [&] { return c.download_refused || c.download_done; });
        EXPECT_EQ(c.download_done, t.served) << t.name;
        // Checked as well as download_done, because a request that got no answer leaves both flags
        // false and must fail.
        EXPECT_EQ(c.download_refused, !t.served) << t.name;
        if (t.served) {
            // Both served names lead to real.md2, so one expected content fits them.
            EXPECT_EQ(std::string(c.download_data.begin(), c.download_data.end()), pattern(50)) << t.name;
        }
    }
    EXPECT_EQ(svs.clients[0].state, cs_spawned);
}
