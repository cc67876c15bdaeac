// The whole data set as the build writes it: every member loaded with the
// test readers, and two fresh runs of mkbasekv compared byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>

#include <unistd.h>

#include "readers.h"

namespace fs = std::filesystem;

namespace {

// The pack the build wrote (the test binary depends on it), or a fresh one.
struct built_set {
    // The raw archive is kept beside its parsed members because the map sorts by name and holds
    // one entry per name, so order, gaps and duplicates can be checked on the bytes alone.
    bytes pack;
    // Keys are full member paths such as "pics/colormap.pcx", with no leading slash.
    std::map<std::string, bytes> files;
};

// A private temporary directory, removed when the test program ends.
struct temp_dir {
    // The process id keeps two test programs that run at the same time out of each other's
    // directory. This initializer runs before the constructor body, so the path is set when the
    // directory is created.
    fs::path path = fs::temp_directory_path() / ("mkbasekv_test_" + std::to_string(::getpid()));
    temp_dir() { fs::create_directories(path); }
    ~temp_dir() {
        // The error_code overload reports a failed removal without throwing; an exception leaving
        // a destructor would end the program.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// The directory is created at the first call and removed when static objects are destroyed at
// exit, so a run that never calls the builder leaves the disk alone.
const fs::path& Temp_Dir() {
    static temp_dir dir;
    return dir.path;
}

// Runs the builder through the shell, waits for it and reads the result back. The quotes keep
// paths with spaces in one piece. MKBASEKV_PATH and T2_MAPS_DIR must be string literals given at
// compile time.
bytes Run_Builder(const fs::path& out) {
    std::string cmd = std::string("'") + MKBASEKV_PATH + "' --maps '" + T2_MAPS_DIR + "' '" + out.string() +
                      "' > /dev/null";
    int rc = std::system(cmd.c_str());
    // A non-zero result covers both a shell that could not start the program and a builder that
    // ended with an error; throwing here keeps a stale or partial file from being read.
    if (rc != 0) throw format_error("mkbasekv failed");
    return Read_File(out.string());
}

// Loads the pack once and shares it between the tests. If the lambda throws, the static stays
// uninitialised and the next call tries again, so each test that needs the pack fails by itself.
const built_set& Built() {
    static built_set set = [] {
        built_set s;
        s.pack = fs::exists(T2_BUILT_PACK) ? Read_File(T2_BUILT_PACK) : Run_Builder(Temp_Dir() / "pak0.pak");
        s.files = Read_Pack(s.pack);
        return s;
    }();
    return set;
}

// The returned reference points into the static map and stays valid until exit. A missing name
// throws instead of giving empty bytes, which stops a test that calls this directly and becomes an
// ordinary failure inside the try block of EveryMemberLoadsWithItsReader.
const bytes& Member(const std::string& name) {
    auto it = Built().files.find(name);
    if (it == Built().files.end()) throw format_error("missing member " + name);
    return it->second;
}

bool Ends_With(const std::string& s, const std::string& e) {
    // The length test must come first: for a shorter string the subtraction would wrap round and
    // compare would throw out_of_range.
    return s.size() >= e.size() && s.compare(s.size() - e.size(), e.size(), e) == 0;
}

}  // namespace

TEST(DataSet, TwoRunsWriteTheSameBytes) {
    // Two separate processes write to different names, so bytes that depend on the output path
    // show up as a difference.
    bytes first = Run_Builder(Temp_Dir() / "a.pak");
    bytes second = Run_Builder(Temp_Dir() / "b.pak");
    // Without a minimum size, two equally truncated outputs would compare equal and pass.
    ASSERT_GT(first.size(), 100000u);
    EXPECT_TRUE(first == second);
    // The copy the build made, the one the other tests read, matches too.
    EXPECT_TRUE(Built().pack == first);
}

TEST(DataSet, PackDirectoryIsSortedAlignedAndDisjoint) {
    // The directory is read in its stored order. Going through Built().files would prove nothing
    // about sorting, since a std::map sorts its keys anyway.
    std::vector<pack_member> dir = Read_Pack_Directory(Built().pack);
    ASSERT_GT(dir.size(), 200u);
    // No member may begin before byte 12; from there on the variable holds the end of the member
    // just checked.
    uint32_t end_of_previous = 12;
    for (size_t i = 0; i < dir.size(); i++) {
        // The first entry has no predecessor. The strict comparison also rejects a name that
        // occurs twice.
        if (i) {
            EXPECT_LT(dir[i - 1].name, dir[i].name);
        }
        // A PAK directory entry has 56 bytes for the name, so 55 characters leave room for the
        // terminating zero.
        EXPECT_LE(dir[i].name.size(), 55u) << dir[i].name;
        EXPECT_EQ(dir[i].offset % 4, 0u) << dir[i].name;
        // Gaps are allowed because of the alignment: a member at 12 with 5 bytes ends at 17, and
        // the next may start at 20 but not at 16.
        EXPECT_GE(dir[i].offset, end_of_previous) << dir[i].name;
        end_of_previous = dir[i].offset + dir[i].length;
        for (char ch : dir[i].name) EXPECT_FALSE(ch >= 'A' && ch <= 'Z') << dir[i].name;
    }
}

// Every member loads with the reader of its kind; references between files
// resolve to members.
TEST(DataSet, EveryMemberLoadsWithItsReader) {
    // Counts members by extension, so that the check after the loop notices a format that has
    // vanished; the loop alone would pass without it.
    std::map<std::string, int> kinds;
    for (const auto& [name, data] : Built().files) {
        SCOPED_TRACE(name);
        // For a name without a dot, rfind gives npos and adding 1 wraps to 0, so the whole name
        // becomes the extension and ends in the failure branch at the bottom.
        std::string ext = name.substr(name.rfind('.') + 1);
        kinds[ext]++;
        // The try block sits inside the loop so that one unreadable member is reported and the
        // next is still checked. A failed ASSERT is different: it returns from the whole test.
        try {
            if (ext == "pcx") {
                image8 img = Read_PCX(data);
                EXPECT_EQ(img.index.size(), size_t(img.width) * size_t(img.height));
            } else if (ext == "wal") {
                wal_texture t = Read_WAL(data);
                // The name stored in a texture lacks directory and extension: "e1/wall1" belongs
                // in "textures/e1/wall1.wal".
                EXPECT_EQ("textures/" + t.name + ".wal", name);
                // An empty animname marks a texture without a following frame; otherwise the
                // follower must be in the pack too.
                if (!t.animname.empty()) {
                    EXPECT_TRUE(Built().files.count("textures/" + t.animname + ".wal"));
                }
            } else if (ext == "tga") {
                image32 img = Read_TGA(data);
                EXPECT_GT(img.width, 0);
            } else if (ext == "png") {
                image32 img = Read_PNG(data);
                EXPECT_GT(img.width, 0);
            } else if (ext == "jpg") {
                image32 img = Read_JPEG(data);
                EXPECT_GT(img.width, 0);
            } else if (ext == "md2" || ext == "md3") {
                alias_model m = ext == "md2" ? Read_MD2(data) : Read_MD3(data);
                ASSERT_FALSE(m.skins.empty());
                // Skin names are looked up as they stand, so a model must store the full member
                // path.
                for (const std::string& skin : m.skins) EXPECT_TRUE(Built().files.count(skin)) << skin;
                for (const auto& st : m.st) {
                    EXPECT_GE(st[0], 0.0f);
                    EXPECT_LE(st[0], 1.0f);
                    EXPECT_GE(st[1], 0.0f);
                    EXPECT_LE(st[1], 1.0f);
                }
                // MD2 normals are indices into a table of 162 directions, so 161 is the highest
                // valid one. MD3 packs two angles into the value, and this limit does not apply to
                // it.
                if (ext == "md2") {
                    for (const auto& f : m.frames)
                        for (const vertex& v : f) EXPECT_LT(v.normal, 162);
                }
            } else if (ext == "sp2") {
                for (const sprite_frame_info& f : Read_SP2(data)) {
                    // A picture missing from the pack makes Member throw, which the handler below
                    // reports under the sprite's name.
                    image8 img = Read_PCX(Member(f.image));
                    EXPECT_EQ(img.width, f.width);
                    EXPECT_EQ(img.height, f.height);
                }
            } else if (ext == "wav") {
                wave w = Read_WAV(data);
                EXPECT_TRUE(w.channels == 1 || w.channels == 2);
                EXPECT_FALSE(w.samples.empty());
            } else if (ext == "bsp") {
                // The map compiler's own tests check the map; here, that every
                // wall texture it names is in the pack.
                ASSERT_GE(data.size(), 160u);
                EXPECT_EQ(std::string(data.begin(), data.begin() + 4), "KBSP");
                const bytes& bsp = data;  // a lambda may not capture a structured binding
                // Puts a little-endian integer together byte by byte, which needs neither an
                // aligned address nor a particular host byte order.
                auto i32 = [&bsp](size_t o) { return int(bsp[o] | bsp[o + 1] << 8 | bsp[o + 2] << 16 | bsp[o + 3] << 24); };
                // Offset and length pairs of 8 bytes start at byte 8, so pair 5 has its offset at
                // byte 48 and its length at byte 52.
                size_t ofs = size_t(i32(8 + 5 * 8)), len = size_t(i32(12 + 5 * 8));
                // These three checks come before the loop: they keep each 76-byte record inside
                // the data and make sure that there is at least one to look at.
                ASSERT_LE(ofs + len, data.size());
                ASSERT_EQ(len % 76, 0u);
                ASSERT_GT(len, 0u);
                for (size_t t = ofs; t < ofs + len; t += 76) {
                    // The name takes 32 bytes from byte 40 of the record. strnlen stops at 32, so
                    // a name that fills the field without a terminating zero is still read
                    // correctly.
                    std::string tex(reinterpret_cast<const char*>(&data[t + 40]), strnlen(reinterpret_cast<const char*>(&data[t + 40]), 32));
                    EXPECT_TRUE(Built().files.count("textures/" + tex + ".wal")) << tex;
                }
            } else if (ext == "cfg") {
                // Scripts the engine runs; the engine's own tests run them.
                ASSERT_FALSE(data.empty());
                EXPECT_EQ(data.back(), '\n');
                // Tabs and carriage returns are refused as well, so a script saved with CR LF line
                // ends fails here.
                for (uint8_t c : data) EXPECT_TRUE(c == '\n' || (c >= 32 && c <= 126)) << int(c);
            } else {
                // A new kind of member fails the test until it gets a branch of its own above.
                ADD_FAILURE() << "unexpected kind of file";
            }
        } catch (const format_error& e) {
            ADD_FAILURE() << e.what();
        }
    }
    // Every format of the data set is present at least once.
    for (const char* ext : {"pcx", "wal", "tga", "png", "jpg", "md2", "md3", "sp2", "wav"})
        EXPECT_GT(kinds[ext], 0) << ext;
}

// The pictures, sounds and models that the engine itself asks for by name.
TEST(DataSet, EngineNamedFilesArePresent) {
    // Full member paths, collected first and looked up in one loop at the end; the numbered and
    // paired families are added by the loops in between.
    std::vector<std::string> names = {"pics/colormap.pcx", "pics/conchars.pcx", "pics/conback.pcx",
                                      "pics/backtile.pcx", "pics/loading.pcx", "pics/pause.pcx", "pics/net.pcx",
                                      "pics/field_3.pcx", "pics/inventory.pcx", "pics/cursor.pcx", "pics/quit.pcx",
                                      "pics/m_main_plaque.pcx", "pics/m_main_logo.pcx", "pics/caustic.png",
                                      "pics/shell.tga", "pics/bullethole.png", "sprites/s_bfg2.sp2",
                                      "players/male/tris.md2", "players/male/weapon.md2", "players/male/weapon.pcx",
                                      "players/male/grunt.pcx", "players/male/grunt_i.pcx",
                                      "sound/belvo.wav", "sound/misc/menu2.wav", "sound/misc/menu3.wav",
                                      "sound/misc/talk.wav", "sound/misc/talk1.wav", "sound/items/respawn1.wav",
                                      "sound/misc/tele1.wav", "sound/player/land1.wav", "sound/player/fall1.wav",
                                      "sound/player/fall2.wav", "sound/player/male/pain50_1.wav"};
    for (int i = 0; i <= 9; i++) {
        names.push_back("pics/num_" + std::to_string(i) + ".pcx");
        names.push_back("pics/anum_" + std::to_string(i) + ".pcx");
    }
    names.push_back("pics/num_minus.pcx");
    names.push_back("pics/anum_minus.pcx");
    // The two ranges start differently: ch1 to ch50 without a ch0, but m_cursor0 to m_cursor14.
    for (int i = 1; i <= 50; i++) names.push_back("pics/ch" + std::to_string(i) + ".pcx");
    for (int i = 0; i < 15; i++) names.push_back("pics/m_cursor" + std::to_string(i) + ".pcx");
    for (const char* m : {"game", "multiplayer", "options", "video", "quit"}) {
        names.push_back(std::string("pics/m_main_") + m + ".pcx");
        names.push_back(std::string("pics/m_main_") + m + "_sel.pcx");
    }
    for (const char* b : {"game", "load_game", "save_game", "multiplayer", "addressbook", "options", "video"})
        names.push_back(std::string("pics/m_banner_") + b + ".pcx");
    for (const char* s : {"world/ric1", "world/ric2", "world/ric3", "weapons/lashit", "world/spark5", "world/spark6",
                          "world/spark7", "weapons/railgf1a", "weapons/rocklx1a", "weapons/grenlx1a",
                          "weapons/xpld_wat", "player/step1", "player/step2", "player/step3", "player/step4",
                          "weapons/tesla", "weapons/disrupthit", "weapons/blastf1a", "weapons/machgf1b",
                          "weapons/machgf5b", "weapons/shotgf1b", "weapons/shotgr1b", "weapons/rocklf1a",
                          "weapons/rocklr1b", "weapons/grenlf1a", "weapons/grenlr1b", "weapons/bfg__f1y",
                          "weapons/sshotf1b", "weapons/hyprbf1a", "weapons/rippfire", "weapons/plasshot",
                          "weapons/nail1", "weapons/shotg2", "weapons/disint2", "tank/tnkatck3", "tank/tnkatk2a",
                          "tank/tnkatk2e", "tank/tnkatck1", "tank/rocket", "infantry/infatck1", "soldier/solatck1",
                          "soldier/solatck2", "soldier/solatck3", "gunner/gunatck2", "gunner/gunatck3",
                          "chick/chkatck2", "flyer/flyatck3", "medic/medatck1", "hover/hovatck1",
                          "floater/fltatck1", "makron/blaster", "boss3/xfire"})
        names.push_back(std::string("sound/") + s + ".wav");
    for (const char* m : {"objects/explode", "objects/smoke", "objects/flash", "monsters/parasite/segment",
                          "ctf/segment", "monsters/parasite/tip", "objects/r_explode", "items/armor/effect"})
        names.push_back(std::string("models/") + m + "/tris.md2");
    for (const char* side : {"rt", "bk", "lf", "ft", "up", "dn"}) names.push_back(std::string("env/kvsky") + side + ".tga");
    // EXPECT rather than ASSERT, so a single run lists each missing name.
    for (const std::string& n : names) EXPECT_TRUE(Built().files.count(n)) << n;
}

TEST(DataSet, PaletteKeepsTheFixedEntriesAndAllColoursDiffer) {
    // The palette comes from the written file, not from the generator's array, so the PCX encoding
    // is tested along with the colours.
    image8 map = Read_PCX(Member("pics/colormap.pcx"));
    const std::vector<uint8_t>& p = map.palette;
    ASSERT_EQ(p.size(), 768u);
    // Three bytes per entry, widened to int so that the differences taken below can be negative.
    auto entry = [&](int i) { return std::array<int, 3>{p[size_t(i) * 3], p[size_t(i) * 3 + 1], p[size_t(i) * 3 + 2]}; };
    EXPECT_EQ(entry(0), (std::array<int, 3>{0, 0, 0}));
    EXPECT_EQ(entry(1), (std::array<int, 3>{15, 15, 15}));
    EXPECT_EQ(entry(15), (std::array<int, 3>{235, 235, 235}));
    EXPECT_EQ(entry(255), (std::array<int, 3>{159, 91, 83}));
    for (int a = 0; a < 256; a++)
        for (int b = a + 1; b < 256; b++) {
            auto x = entry(a), y = entry(b);
            // Sum of the channel differences: 10,10,10 against 11,11,11 gives 3 and passes,
            // against 10,10,11 it gives 1 and fails. Equal colours would matter because
            // Pal_Nearest keeps the first of two equally near entries, so the later one would
            // never be chosen.
            int d = std::abs(x[0] - y[0]) + std::abs(x[1] - y[1]) + std::abs(x[2] - y[2]);
            EXPECT_GE(d, 3) << "entries " << a << " and " << b << " are too alike";
        }
    // Every picture carries the same palette.
    for (const auto& [name, data] : Built().files)
        if (Ends_With(name, ".pcx")) {
            // Pixels are stored as indices, so a picture with another palette would show wrong
            // colours wherever the shared one is applied.
            EXPECT_TRUE(Read_PCX(data).palette == p) << name;
        }
    // Light rows: row 32 is the identity, brighter rows above, darker below,
    // and the transparent index never changes.
    ASSERT_EQ(map.width, 256);
    ASSERT_EQ(map.height, 64);
    // The weights 3, 4 and 2 are those of the distance in Pal_Nearest. One level on all three
    // channels counts 9, and white gives 2295.
    auto lum = [&](int i) { auto c = entry(i); return c[0] * 3 + c[1] * 4 + c[2] * 2; };
    for (int i = 0; i < 256; i++) {
        EXPECT_EQ(map.index[32 * 256 + size_t(i)], i);
        for (int row = 0; row < 64; row++) {
            int v = map.index[size_t(row) * 256 + size_t(i)];
            if (i == 255) {
                EXPECT_EQ(v, 255);
            }
            // A darkened colour is replaced by its nearest palette entry, which can be slightly
            // lighter than the colour asked for. The slack of 30 is a little over three levels on
            // all channels.
            if (row > 32 && i != 255) {
                EXPECT_LE(lum(v), lum(i) + 30) << "row " << row << " index " << i;
            }
        }
        if (i != 255) {
            // Row 63 scales by (64 - 63) / 32, so 255 becomes 8. The limit of 40 leaves room for
            // the nearest entry being lighter than that.
            auto dark = entry(map.index[63 * 256 + size_t(i)]);  // the last row is near black
            EXPECT_LE(std::max({dark[0], dark[1], dark[2]}), 40) << i;
        }
    }
}

// The console font: 16 x 16 cells; every printable glyph has ink, differs
// from every other, and the second half repeats the first in another colour.
TEST(DataSet, ConsoleFontHasDistinctGlyphsAndAHighlightedHalf) {
    image8 f = Read_PCX(Member("pics/conchars.pcx"));
    ASSERT_EQ(f.width, 128);
    ASSERT_EQ(f.height, 128);
    // The high four bits of the code choose the row of cells and the low four the column: code 65
    // is row 4, column 1, so its pixels are x 8 to 15 and y 32 to 39.
    auto cell = [&](int code) {
        std::vector<uint8_t> c;
        for (int y = 0; y < 8; y++)
            for (int x = 0; x < 8; x++) c.push_back(f.index[size_t((code >> 4) * 8 + y) * 128 + size_t((code & 15) * 8 + x)]);
        return c;
    };
    // Reduces a cell to inked or transparent pixels, dropping the colour, so that glyphs of the
    // two differently coloured halves can be compared.
    auto shape = [&](int code) {
        std::vector<bool> s;
        for (uint8_t v : cell(code)) s.push_back(v != 255);
        return s;
    };
    auto ink = [&](int code) { auto s = shape(code); return int(std::count(s.begin(), s.end(), true)); };
    // The space and its copy 128 codes higher must be blank; they are left out of the ink check
    // below, which starts at 33.
    EXPECT_EQ(ink(32), 0);
    EXPECT_EQ(ink(160), 0);
    std::set<std::vector<bool>> seen;
    for (int code = 33; code < 127; code++) {
        EXPECT_GE(ink(code), 4) << "glyph " << code;
        // insert reports false in second when the same shape is already in the set, so two letters
        // drawn alike are caught at the later code.
        EXPECT_TRUE(seen.insert(shape(code)).second) << "glyph " << code << " looks like another";
        // Glyphs leave the last column free so letters never touch.
        for (int y = 0; y < 8; y++) EXPECT_EQ(cell(code)[size_t(y * 8 + 7)], 255) << "glyph " << code;
    }
    std::set<uint8_t> low_colours, high_colours;
    for (int code = 32; code < 128; code++) {
        EXPECT_EQ(shape(code), shape(code + 128)) << "glyph " << code;
        for (uint8_t v : cell(code)) if (v != 255) low_colours.insert(v);
        for (uint8_t v : cell(code + 128)) if (v != 255) high_colours.insert(v);
    }
    // Each half must use exactly one ink colour. These are ASSERTs because the comparison after
    // them dereferences begin(), which is undefined for an empty set.
    ASSERT_EQ(low_colours.size(), 1u);
    ASSERT_EQ(high_colours.size(), 1u);
    EXPECT_NE(*low_colours.begin(), *high_colours.begin());
    // The pieces the console and menus draw: frame box, cursors, slider.
    for (int code : {1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 128, 129, 130, 131}) EXPECT_GE(ink(code), 8) << code;
    // Codes 12 and 13 lie outside the range checked for distinct shapes, so they are compared
    // directly.
    EXPECT_NE(shape(12), shape(13));
}

// Replacement twins share the size of the picture or texture they replace.
TEST(DataSet, HighColourTwinsMatchTheirEightBitOriginals) {
    struct twin {
        const char* original;
        const char* replacement;
    };
    for (const twin& t : {twin{"pics/conback.pcx", "pics/conback.jpg"}, twin{"pics/m_main_logo.pcx", "pics/m_main_logo.png"},
                          twin{"pics/pause.pcx", "pics/pause.tga"}}) {
        SCOPED_TRACE(t.replacement);
        image8 o = Read_PCX(Member(t.original));
        std::string r = t.replacement;
        // The extension picks the reader; whatever is neither .jpg nor .png is read as TGA.
        image32 h = Ends_With(r, ".jpg") ? Read_JPEG(Member(r)) : Ends_With(r, ".png") ? Read_PNG(Member(r)) : Read_TGA(Member(r));
        // The loop below uses one index for both pictures, so a difference in size must stop the
        // test first.
        ASSERT_EQ(h.width, o.width);
        ASSERT_EQ(h.height, o.height);
        // Same picture: average colour error small (JPEG is lossy).
        double err = 0;
        for (size_t i = 0; i < o.index.size(); i++) {
            // A transparent pixel must have alpha 0 in the replacement. JPEG has no alpha channel,
            // so there it is just skipped, and in either case its colour does not count as an
            // error.
            if (o.index[i] == 255) {
                if (!Ends_With(r, ".jpg")) {
                    EXPECT_EQ(h.rgba[i * 4 + 3], 0);
                }
                continue;
            }
            for (int c = 0; c < 3; c++) err += std::abs(int(h.rgba[i * 4 + size_t(c)]) - int(o.palette[o.index[i] * 3u + size_t(c)]));
        }
        // The mean error per channel, in levels of 255. The divisor includes transparent pixels,
        // which add nothing to the sum.
        EXPECT_LT(err / double(o.index.size() * 3), 6.0);
    }
    // Unlike the pictures above, the texture's replacement is twice as large each way, four times
    // the pixels, so the sizes are compared by that factor and the colours not at all.
    wal_texture w = Read_WAL(Member("textures/e1/metal1.wal"));
    image32 png = Read_PNG(Member("textures/e1/metal1.png"));
    EXPECT_EQ(png.width, 2 * w.width);
    EXPECT_EQ(png.height, 2 * w.height);
}

TEST(DataSet, TexturesCarryTheirSurfaceFlagsAndAnimationChain) {
    struct expect {
        const char* name;
        int32_t flags, contents;
    };
    for (const expect& e : {expect{"e1/water1", 0x18, 0x20}, expect{"e1/sky1", 0x4, 0}, expect{"e1/ice1", 0x2, 0},
                            expect{"e1/ladder1", 0, 0x20000000}, expect{"e1/light1", 0x1, 0}, expect{"e1/wall1", 0, 0}}) {
        wal_texture t = Read_WAL(Member(std::string("textures/") + e.name + ".wal"));
        // Both fields are compared as whole values, so an additional bit fails just as a missing
        // one does.
        EXPECT_EQ(t.flags, e.flags) << e.name;
        EXPECT_EQ(t.contents, e.contents) << e.name;
    }
    EXPECT_GT(Read_WAL(Member("textures/e1/light1.wal")).value, 0);
    // The animated chain comes back to its start after three frames.
    std::string name = "e1/+0blink";
    std::vector<std::string> chain;
    // Four names are collected for three steps, so the last must equal the first. A chain that
    // broke off with an empty animname would make Member throw at the next step.
    for (int i = 0; i < 4; i++) {
        chain.push_back(name);
        name = Read_WAL(Member("textures/" + name + ".wal")).animname;
    }
    EXPECT_EQ(chain, (std::vector<std::string>{"e1/+0blink", "e1/+1blink", "e1/+2blink", "e1/+0blink"}));
    // Mip levels keep the tone of level 0 (average brightness within 12 %).
    for (const auto& [member, data] : Built().files) {
        if (!Ends_With(member, ".wal")) continue;
        wal_texture t = Read_WAL(data);
        // Binding a const reference to a member of a temporary keeps the whole temporary alive to
        // the end of the block, so the palette stays valid for the lambda.
        const std::vector<uint8_t>& pal = Read_PCX(Member("pics/colormap.pcx")).palette;
        // Average of red, green and blue added together, so it runs from 0 to 765.
        auto mean = [&](const std::vector<uint8_t>& px) {
            double s = 0;
            for (uint8_t v : px) s += pal[v * 3u] + pal[v * 3u + 1] + pal[v * 3u + 2];
            return s / double(px.size());
        };
        double m0 = mean(t.mips[0]);
        // The fixed 6 keeps dark textures from failing on palette rounding: a mean of 300 may
        // differ by 42, a mean of 20 by 8.4 instead of 2.4.
        for (int l = 1; l < 4; l++) EXPECT_NEAR(mean(t.mips[size_t(l)]), m0, 0.12 * m0 + 6) << member << " level " << l;
    }
}

// The player stands in the player box with its feet on the floor, and the
// visible weapon animates with the same frames.
TEST(DataSet, PlayerModelsFitThePlayerBox) {
    for (const char* model : {"male", "female"}) {
        SCOPED_TRACE(model);
        std::string dir = std::string("players/") + model + "/";
        alias_model body = Read_MD2(Member(dir + "tris.md2"));
        alias_model gun = Read_MD2(Member(dir + "weapon.md2"));
        EXPECT_EQ(gun.frames.size(), body.frames.size());
        EXPECT_GE(body.skins.size(), 2u);
        for (const std::string& skin : body.skins) {
            // Drops the four characters of ".pcx": "players/male/grunt.pcx" becomes
            // "players/male/grunt_i.pcx".
            std::string icon = skin.substr(0, skin.size() - 4) + "_i.pcx";
            EXPECT_TRUE(Built().files.count(icon)) << icon;  // the player menu lists skins with icons only
        }
        // Frames 0, 4 and 6 are read by number below, so a shorter model must stop the test here.
        ASSERT_GE(body.frames.size(), 20u);
        EXPECT_EQ(body.frame_names[0], "stand01");
        for (size_t f = 0; f < body.frames.size(); f++) {
            const std::string& frame = body.frame_names[f];
            // rfind with position 0 looks at the start alone, which makes it a prefix test.
            if (frame.rfind("death", 0) == 0) continue;  // falls to the floor
            float lo = 1e9f, hi = -1e9f;
            for (const vertex& v : body.frames[f]) {
                lo = std::min(lo, v.z);
                hi = std::max(hi, v.z);
                EXPECT_LE(std::fabs(v.x), 32.0f) << frame;
                EXPECT_LE(std::fabs(v.y), 16.0f) << frame;
            }
            // Feet on the floor except while jumping; the head below the top.
            if (frame.rfind("jump", 0) != 0) {
                // Jump frames may lift the feet, but the check after this one still applies to
                // them, so they may not sink below the floor.
                EXPECT_NEAR(lo, -24.0f, 1.0f) << frame;
            }
            EXPECT_GE(lo, -25.0f) << frame;
            EXPECT_LE(hi, 32.0f) << frame;
            EXPECT_GE(hi, 20.0f) << frame;
        }
        // The run cycle moves the legs: frames differ.
        EXPECT_NE(body.frames[4][0].x, body.frames[6][0].x);
    }
}

TEST(DataSet, MD3ModelDecodesWithinItsBounds) {
    alias_model m = Read_MD3(Member("models/items/ammo/tris.md3"));
    ASSERT_EQ(m.frames.size(), 2u);
    for (const auto& f : m.frames)
        for (const vertex& v : f) {
            // The limits apply to both frames, so they have to leave room for the raised second
            // one.
            EXPECT_LE(std::fabs(v.x), 11.0f);
            EXPECT_LE(std::fabs(v.y), 8.0f);
            EXPECT_GE(v.z, -14.5f);
            EXPECT_LE(v.z, 3.5f);
        }
    // EXPECT_FLOAT_EQ allows four units in the last place, so the decoded heights must differ by
    // practically exactly 2.
    EXPECT_FLOAT_EQ(m.frames[1][0].z - m.frames[0][0].z, 2.0f);  // the bob
}

TEST(DataSet, SoundsAreAudibleUnclippedAndLoopPointsLieInside) {
    // Tallies of the less common kinds of sound. The checks after the loop make sure that the pack
    // still contains looped, stereo and 8-bit files and several sample rates.
    int with_cue = 0, stereo = 0, eight_bit = 0;
    std::set<int> rates;
    for (const auto& [name, data] : Built().files) {
        if (!Ends_With(name, ".wav")) continue;
        SCOPED_TRACE(name);
        wave w = Read_WAV(data);
        rates.insert(w.rate);
        stereo += w.channels == 2;
        eight_bit += w.bits == 8;
        int peak = 0;
        for (int s : w.samples) peak = std::max(peak, std::abs(s));
        // The same limits hold for 8-bit files, so the test relies on the reader returning their
        // samples on the 16-bit scale. Staying below 32000 keeps a distance from the 16-bit
        // maximum of 32767.
        EXPECT_GT(peak, 16000);
        EXPECT_LT(peak, 32000);
        // One frame is one sample per channel. At 22050 Hz the length must lie between 441 and
        // 66150 frames, both excluded.
        size_t frames = w.samples.size() / size_t(w.channels);
        EXPECT_GT(frames, size_t(w.rate) / 50);    // at least 20 ms
        EXPECT_LT(frames, size_t(w.rate) * 3);     // short sounds only
        // A negative loop_start means no loop. The start must be a real frame, while the end may
        // equal the length: with 1000 frames, start 400 and length 600 just fit.
        if (w.loop_start >= 0) {
            with_cue++;
            EXPECT_LT(size_t(w.loop_start), frames);
            EXPECT_LE(size_t(w.loop_start + w.loop_length), frames);
        }
    }
    EXPECT_GE(with_cue, 2);
    EXPECT_GE(stereo, 1);
    EXPECT_GE(eight_bit, 1);
    EXPECT_GE(rates.size(), 3u);
}
