// Loading maps into the collision model: what is kept, the checksum, the box
// hull, reuse of a loaded map, and the refusal of every malformed file.
#include "tests/unit/cm_test_util.h"
#include "world/cm_local.h"

using namespace cm_test;

namespace {

// Each call builds the two-room map anew, so a test can damage its copy without touching
// another's. Most tests below follow one path: take these bytes, perhaps alter them, write them
// through game_dir under a map name, load that name, then question the collision model.
std::vector<uint8_t> rooms_file() { return cm_maps::build(cm_maps::two_rooms()); }

// Reduces a digest written as 32 hex digits to one 32-bit value: the 16 bytes become four
// little-endian words, and the words are XORed. The caller must pass all 32 digits, as the length
// is not checked here.
uint32_t fold(const char* hex) {
    uint32_t words[4] = {};
    for (int i = 0; i < 16; i++) {
        unsigned byte;
        sscanf(hex + 2 * i, "%2x", &byte);
        // Byte i lands in word i / 4 at bit 8 * (i % 4), whatever the byte order of the host. The
        // bytes 31 d6 cf e0 thus become 0xE0CFD631.
        words[i / 4] |= uint32_t(byte) << (8 * (i % 4));
    }
    return words[0] ^ words[1] ^ words[2] ^ words[3];
}

// The lengths matter as well as the digests: 62 characters leave no room for MD4's padding in the
// first 64-byte block, and 80 characters run into a second block by themselves.
TEST(CmChecksum, FoldsTheMessageDigestOfRfc1320) {
    struct row {
        const char* text;
        const char* digest;
    } rows[] = {
        {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
        {"a", "bde52cb31de33e46245e05fbdbd6fb24"},
        {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
        {"message digest", "d9130a8164549fe818874806e1c7014b"},
        {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "043f8582f241db351ce627e153e7f0e4"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "e33b4ddc9c38f2199c3e7b164fcc0536"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(MD4_BlockChecksum(r.text, strlen(r.text)), fold(r.digest));
    }
    // These two fixed results do not pass through fold, so they catch a mistake that the helper
    // and the checksum might share, such as the byte order within a word. For the empty text the
    // words are E0CFD631, 31E96AD1, D7593CB7 and C089C0E0, whose XOR is C6F640B7.
    EXPECT_EQ(MD4_BlockChecksum("", 0), 0xC6F640B7u);
    EXPECT_EQ(MD4_BlockChecksum("abc", 3), 0x5DA10E2Eu);
}

TEST(CmLoad, KeepsTheMapAndReportsItsChecksum) {
    game_dir g;
    std::vector<uint8_t> file = rooms_file();
    g.write_map("rooms", file);
    uint32_t checksum = 0;
    // The second argument is false for a server load and true for a client load; the two differ
    // once a map is reused.
    cm_model* world = CM_LoadMap("maps/rooms.bsp", false, &checksum);
    ASSERT_NE(world, nullptr);
    // The checksum is taken over the whole file as it lies on disk, header included, so a change
    // to any lump counts.
    EXPECT_EQ(checksum, MD4_BlockChecksum(file.data(), file.size()));
    EXPECT_STREQ(CM_MapName(), "maps/rooms.bsp");
    // The world itself is counted as model 0, which leaves "*1", the door, as the only model that
    // can be asked for by name.
    EXPECT_EQ(CM_NumInlineModels(), 2);
    EXPECT_STREQ(CM_EntityString(), cm_maps::two_rooms().entities.c_str());
    EXPECT_EQ(CM_NumClusters(), 2);

    // inline model bounds are spread by one unit
    cm_model* door = CM_InlineModel("*1");
    // The file therefore holds 2 to 14 on x and 0 to 96 on z. A test that compared with the stored
    // bounds would be off by one on each side.
    EXPECT_FLOAT_EQ(door->mins[0], 1);
    EXPECT_FLOAT_EQ(door->maxs[0], 15);
    EXPECT_FLOAT_EQ(door->mins[2], -1);
    EXPECT_FLOAT_EQ(door->maxs[2], 97);
    // The middle of the door is looked up from the door's own head node. Starting at node 0 would
    // ask the world's tree instead.
    float in_door[3] = {8, 0, 48};
    EXPECT_EQ(CM_PointContents(in_door, door->headnode), CONTENTS_SOLID);

    // One point in each room on either side of x = 0, and one in the wall between them: in_wall
    // has the same x as the door but lies 100 units to its side.
    float in_a[3] = {-100, 0, 50}, in_b[3] = {100, 0, 50}, in_wall[3] = {8, 100, 50};
    // Area numbers of the rooms start at 1, while clusters start at 0, so the second room is area
    // 2 but cluster 1.
    EXPECT_EQ(CM_LeafArea(CM_PointLeafnum(in_a)), 1);
    EXPECT_EQ(CM_LeafArea(CM_PointLeafnum(in_b)), 2);
    EXPECT_EQ(CM_LeafCluster(CM_PointLeafnum(in_b)), 1);
    EXPECT_EQ(CM_PointContents(in_wall, 0), CONTENTS_SOLID);
    EXPECT_EQ(CM_PointContents(in_a, 0), 0);
}

TEST(CmLoad, InlineModelNamesAreChecked) {
    game_dir g;
    g.write_map("rooms", rooms_file());
    // load_message gives the error text of a load, or an empty string when it succeeded. Without a
    // loaded map the refusals below would prove nothing about the range of numbers.
    ASSERT_EQ(load_message("maps/rooms.bsp"), "");
    struct row {
        const char* name;
        const char* error;
    } rows[] = {{"*0", "CM_InlineModel: bad number"},       {"*2", "CM_InlineModel: bad number"},
                {"*-1", "CM_InlineModel: bad number"},      {"*99999999999999999999", "CM_InlineModel: bad number"},
                {"*", "CM_InlineModel: bad number"},        {"1", "CM_InlineModel: bad name"},
                {"", "CM_InlineModel: bad name"},           {nullptr, "CM_InlineModel: bad name"}};
    // With two models only number 1 is in range. "*0" is refused because the world is not handed
    // out by name, and the twenty-digit number must not wrap round to a valid one. A missing star
    // or a null pointer is a bad name, which is a different message from a bad number.
    for (const row& r : rows) {
        SCOPED_TRACE(r.name ? r.name : "(null)");
        EXPECT_THROW(CM_InlineModel(r.name), com_abort);
        EXPECT_STREQ(Com_ErrorMessage(), r.error);
    }
    // The refused calls must leave the loaded map usable.
    EXPECT_NE(CM_InlineModel("*1"), nullptr);
}

TEST(CmLoad, LeafQueriesRefuseBadNumbers) {
    game_dir g;
    g.write_map("rooms", rooms_file());
    ASSERT_EQ(load_message("maps/rooms.bsp"), "");
    // Just below the range, just past its end, and far outside it. Valid leaf numbers run from 0
    // to CM_NumLeafs() - 1.
    for (int leaf : {-1, CM_NumLeafs(), 1 << 30}) {
        EXPECT_THROW(CM_LeafCluster(leaf), com_abort);
        EXPECT_STREQ(Com_ErrorMessage(), "CM_LeafCluster: bad number");
        EXPECT_THROW(CM_LeafArea(leaf), com_abort);
        EXPECT_STREQ(Com_ErrorMessage(), "CM_LeafArea: bad number");
    }
    // Both sides are the same call: the value is of no interest, only that the last valid number
    // does not abort.
    EXPECT_EQ(CM_LeafCluster(CM_NumLeafs() - 1), CM_LeafCluster(CM_NumLeafs() - 1));
}

TEST(CmLoad, AnEmptyNameGivesTheEmptyModel) {
    game_dir g;
    g.write_map("rooms", rooms_file());
    ASSERT_EQ(load_message("maps/rooms.bsp"), "");
    // the empty name is handled before the reuse check: it always empties
    uint32_t checksum = 123;
    CM_LoadMap("", false, &checksum);
    // The variable held 123 before, so the zero shows that the load wrote it.
    EXPECT_EQ(checksum, 0u);
    // The empty model is a single leaf with one cluster and one model, not a model with nothing in
    // it, so queries still have something valid to answer with.
    EXPECT_EQ(CM_NumLeafs(), 1);
    EXPECT_EQ(CM_NumClusters(), 1);
    EXPECT_EQ(CM_NumInlineModels(), 1);
    EXPECT_STREQ(CM_MapName(), "");
    // In the rooms map this point is inside the solid wall. Finding leaf 0 with no contents shows
    // that the old tree and brushes are no longer consulted.
    float p[3] = {8, 100, 50};
    EXPECT_EQ(CM_PointLeafnum(p), 0);
    EXPECT_EQ(CM_PointContents(p, 0), 0);
    int list[4], top = 5;
    // The box touches the one leaf, and top becomes -1 because no node splits the box. Its
    // starting value of 5 shows that it was written.
    EXPECT_EQ(CM_BoxLeafnums(p, p, list, 4, &top), 1);
    EXPECT_EQ(list[0], 0);
    EXPECT_EQ(top, -1);
    float mins[3] = {-16, -16, -24}, maxs[3] = {16, 16, 32};
    int hull = CM_HeadnodeForBox(mins, maxs);
    float a[3] = {-100, 0, 0}, b[3] = {100, 0, 0};
    // This line passes straight through the -16 to 16 box and with a map loaded would stop near x
    // = -16, at a fraction of about 0.42. With the empty model even the box hull blocks nothing,
    // although the mask of -1 accepts all contents.
    trace tr = CM_BoxTrace(a, b, vec3_origin, vec3_origin, hull, -1);
    EXPECT_EQ(tr.fraction, 1.0f);
    EXPECT_EQ(CM_AreasConnected(0, 0), 1);
    // the same map name loads from disk again
    EXPECT_EQ(load_message("maps/rooms.bsp"), "");
    // Two models again, so the rooms map really replaced the empty one.
    EXPECT_EQ(CM_NumInlineModels(), 2);
}

TEST(CmLoad, BoxHullHasTheBoxSidesWithOutwardNormals) {
    game_dir g;
    g.write_map("rooms", rooms_file());
    ASSERT_EQ(load_message("maps/rooms.bsp"), "");
    float mins[3] = {-16, -16, -24}, maxs[3] = {16, 16, 32};
    int head = CM_HeadnodeForBox(mins, maxs);
    // From here the test reads the loader's own tables in cm, since the planes of the box cannot
    // be seen through the query functions.
    ASSERT_EQ(head, cm.box_headnode);
    const cm_brush& brush = cm.brushes[cm.box_brush];
    ASSERT_EQ(brush.numsides, 6);
    EXPECT_EQ(brush.contents, CONTENTS_MONSTER);
    // A distance is measured along the outward normal, so a lower face has its coordinate negated:
    // mins[2] = -24 with normal (0, 0, -1) gives 24. The rows are in side order, the positive face
    // before the negative one on each axis.
    struct side {
        float normal[3];
        float dist;
    } expect[6] = {{{1, 0, 0}, 16},  {{-1, 0, 0}, 16}, {{0, 1, 0}, 16},
                   {{0, -1, 0}, 16}, {{0, 0, 1}, 32},  {{0, 0, -1}, 24}};
    for (int i = 0; i < 6; i++) {
        SCOPED_TRACE(i);
        // A brush holds a run of sides starting at firstbrushside, and each side names its plane
        // by index, hence the two lookups.
        const cm_plane& p = cm.planes[cm.brushsides[brush.firstbrushside + i].planenum];
        for (int j = 0; j < 3; j++) EXPECT_EQ(p.normal[j], expect[i].normal[j]);
        EXPECT_EQ(p.dist, expect[i].dist);
    }
    // a box traced into it from each side stops at the face
    struct hit {
        float start[3], end[3];
        float normal[3];
        // The trace halts DIST_EPSILON outside the face, not on it, so the sign of the offset
        // follows the side it comes from: 16 + DIST_EPSILON from above on x, -24 - DIST_EPSILON
        // from below on z.
        float stop;  // coordinate on the moving axis
        int axis;
    } hits[] = {{{100, 0, 0}, {0, 0, 0}, {1, 0, 0}, 16 + DIST_EPSILON, 0},
                {{0, -100, 0}, {0, 0, 0}, {0, -1, 0}, -16 - DIST_EPSILON, 1},
                {{0, 0, -100}, {0, 0, 0}, {0, 0, -1}, -24 - DIST_EPSILON, 2}};
    for (const hit& h : hits) {
        // Both extents are vec3_origin, so a point is moved and the stops need no allowance for
        // its size. The mask must include CONTENTS_MONSTER, the contents of the box brush, for the
        // trace to hit it.
        trace tr = CM_BoxTrace(h.start, h.end, vec3_origin, vec3_origin, head, CONTENTS_MONSTER);
        // A fraction of 1 would mean that nothing was hit, and the plane, contents and surface
        // checked next would say nothing about the box.
        ASSERT_LT(tr.fraction, 1);
        for (int j = 0; j < 3; j++) EXPECT_EQ(tr.plane.normal[j], h.normal[j]);
        // The end point is interpolated along the line, so it is compared with a tolerance, unlike
        // the normals, which are exact.
        EXPECT_NEAR(tr.endpos[h.axis], h.stop, 1e-4);
        EXPECT_EQ(tr.contents, CONTENTS_MONSTER);
        // The box has no texture, so a hit on it reports the shared null surface.
        EXPECT_EQ(tr.surface, CM_NullSurface());
    }
}

TEST(CmLoad, ReuseOfTheLoadedMap) {
    game_dir g;
    std::vector<uint8_t> first = rooms_file();
    g.write_map("rooms", first);
    uint32_t sum1 = 0, sum = 0;
    ASSERT_EQ(load_message("maps/rooms.bsp", false, &sum1), "");
    // An open portal 1 joins areas 1 and 2. That connection serves as the marker below: it
    // survives a load that leaves the portals alone and disappears in one that resets them.
    CM_SetAreaPortalState(1, 1);
    ASSERT_EQ(CM_AreasConnected(1, 2), 1);

    // a changed file on disk is not read while the map is reused
    cm_maps::map changed = cm_maps::two_rooms();
    // Only the entity text differs, which is enough to change both the checksum and
    // CM_EntityString(), the two signs of which file is in memory.
    changed.entities = "{\n\"classname\" \"worldspawn\"\n\"message\" \"changed\"\n}\n";
    std::vector<uint8_t> second = cm_maps::build(changed);
    g.write_map("rooms", second);

    ASSERT_EQ(load_message("maps/rooms.bsp", true, &sum), "");  // client: portals untouched
    // A reused map still reports a checksum: that of the file it was read from, not of the one now
    // on disk.
    EXPECT_EQ(sum, sum1);
    EXPECT_EQ(CM_AreasConnected(1, 2), 1);

    ASSERT_EQ(load_message("maps/rooms.bsp", false, &sum), "");  // server: portals closed again
    EXPECT_EQ(sum, sum1);
    EXPECT_EQ(CM_AreasConnected(1, 2), 0);
    EXPECT_STREQ(CM_EntityString(), cm_maps::two_rooms().entities.c_str());

    Cvar_Get("flushmap", "0", 0);
    Cvar_Set("flushmap", "1");
    // This load has to come before the server's, while the first map is still in memory.
    // Afterwards the new file would be loaded and reuse could not be told from reading.
    ASSERT_EQ(load_message("maps/rooms.bsp", true, &sum), "");  // a client load reuses regardless
    EXPECT_EQ(sum, sum1);
    ASSERT_EQ(load_message("maps/rooms.bsp", false, &sum), "");  // the server reads the new file
    EXPECT_EQ(sum, MD4_BlockChecksum(second.data(), second.size()));
    EXPECT_STREQ(CM_EntityString(), changed.entities.c_str());
}

// ---- the checks and messages of the loader ----

struct file_case {
    const char* what;
    // Edits a copy of the good file in place, so that a row describes just the damage.
    std::function<void(std::vector<uint8_t>&)> change;
    const char* error;  // "" = loads
};

// Runs each row on a fresh copy of the same good file: damage it, empty the collision model, load
// it, and compare the error. One game directory serves all rows, so each overwrites the previous
// bad.bsp, and a good map at the end shows that no failure left lasting damage.
void run_cases(const std::vector<file_case>& cases) {
    game_dir g;
    std::vector<uint8_t> good = rooms_file();
    for (const file_case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> file = good;
        c.change(file);
        g.write_map("bad", file);
        CM_LoadMap("", false, nullptr);  // the previous row's map is not reused
        std::string message = load_message("maps/bad.bsp");
        if (!c.error[0]) {
            EXPECT_EQ(message, "");
            continue;
        }
        // Only the beginning is compared, so a row may give a short prefix such as "CM_LoadMap:
        // lump 18" where the rest of the message does not matter. The full text is printed on a
        // mismatch.
        EXPECT_EQ(message.substr(0, strlen(c.error)), c.error) << message;
        // what a failed load leaves is the empty model, and nothing of it is reused
        EXPECT_STREQ(CM_MapName(), "");
        EXPECT_EQ(CM_NumLeafs(), 1);
        // A point inside the good map's wall: a solid answer here would mean that part of the
        // refused map had stayed behind.
        float p[3] = {8, 100, 50};
        EXPECT_EQ(CM_PointContents(p, 0), 0);
        trace tr = CM_BoxTrace(p, vec3_origin, vec3_origin, vec3_origin, 0, -1);
        EXPECT_EQ(tr.fraction, 1.0f);
    }
    // and a good map loads after all of them
    g.write_map("good", good);
    EXPECT_EQ(load_message("maps/good.bsp"), "");
}

// Overwrites one directory entry and leaves the lump's bytes alone, so the directory can claim
// offsets and lengths that no rebuilt file would have. The file must still contain its whole
// header.
void set_lump(std::vector<uint8_t>& file, int lump, int32_t ofs, int32_t len) {
    bsp_lump l{ofs, len};
    std::memcpy(file.data() + BSP_LumpDirOffset(lump), &l, sizeof l);
}

// Rebuilds the file with one lump's records changed.
template <typename T>
std::function<void(std::vector<uint8_t>&)> with_records(int lump, std::function<void(std::vector<T>&)> change) {
    // The returned function runs later, inside run_cases, so it captures the lump number and the
    // edit by value. Writing the file anew keeps the directory in step with the changed records,
    // and the load then gets past the header checks to the one under test. T must be the record
    // type of that lump.
    return [lump, change](std::vector<uint8_t>& file) {
        bsp_lumps l = split(file);
        std::vector<T> r = records<T>(l, lump);
        change(r);
        BSP_SetRecords(l, lump, r);
        file = BSP_WriteFile(l);
    };
}

// Replaces a lump with raw bytes, which allows sizes that are no whole number of records;
// with_records cannot produce those.
std::function<void(std::vector<uint8_t>&)> with_lump_bytes(int lump, std::vector<uint8_t> bytes) {
    return [lump, bytes](std::vector<uint8_t>& file) {
        bsp_lumps l = split(file);
        l.lump[lump] = bytes;
        file = BSP_WriteFile(l);
    };
}

// The version follows the four ident bytes, hence f[4]. Offset and length of 2147483647 each would
// wrap to -2 in a 32-bit sum and seem to fit, so that row demands a check that survives overflow.
// Cutting four bytes off the end is noticed at lump 18, whose data they belong to.
TEST(CmLoad, HeaderAndLumpDirectoryChecks) {
    run_cases({
        {"short file", [](std::vector<uint8_t>& f) { f.resize(100); }, "CM_LoadMap: maps/bad.bsp has length < header length"},
        {"empty file", [](std::vector<uint8_t>& f) { f.clear(); }, "CM_LoadMap: maps/bad.bsp has length < header length"},
        {"version", [](std::vector<uint8_t>& f) { f[4] = 37; },
         "CM_LoadMap: maps/bad.bsp has wrong version number (37 should be 38)"},
        {"lump past the end", [](std::vector<uint8_t>& f) { set_lump(f, LUMP_LEAFS, 2147483647, 2147483647); },
         "CM_LoadMap: lump 8 offset 2147483647 of size 2147483647 is out of bounds\nmaps/bad.bsp is probably "
         "truncated or otherwise corrupted"},
        {"negative offset", [](std::vector<uint8_t>& f) { set_lump(f, LUMP_PLANES, -4, 20); },
         "CM_LoadMap: lump 1 offset -4 of size 20 is out of bounds"},
        {"negative length", [](std::vector<uint8_t>& f) { set_lump(f, LUMP_AREAPORTALS, 160, -8); },
         "CM_LoadMap: lump 18 offset 160 of size -8 is out of bounds"},
        {"truncated file", [](std::vector<uint8_t>& f) { f.resize(f.size() - 4); }, "CM_LoadMap: lump 18"},
        {"lump 16 is never read", [](std::vector<uint8_t>& f) { set_lump(f, LUMP_UNUSED16, -77, 2147483647); }, ""},
        {"ident is not compared", [](std::vector<uint8_t>& f) { f[0] = 'X'; }, ""},
    });
}

// Sizes that are no multiple of the record are refused, and so are empty lumps that a map cannot
// do without. The map has one surface, so texinfo 1 is the first bad index, while -1 is accepted
// and means surface 0. The entity text is tried at its limit and one byte above.
TEST(CmLoad, LumpSizeAndCountChecks) {
    std::vector<uint8_t> seventy_seven(77, 0);
    run_cases({
        {"texinfo 77 bytes", with_lump_bytes(LUMP_TEXINFO, seventy_seven), "CMod_LoadSurfaces: funny lump size"},
        {"texinfo empty", with_lump_bytes(LUMP_TEXINFO, {}), "Map with no surfaces"},
        {"leafs funny", with_lump_bytes(LUMP_LEAFS, std::vector<uint8_t>(30)), "CMod_LoadLeafs: funny lump size"},
        {"leafs empty", with_lump_bytes(LUMP_LEAFS, {}), "Map with no leafs"},
        {"leafbrushes funny", with_lump_bytes(LUMP_LEAFBRUSHES, std::vector<uint8_t>(3)),
         "CMod_LoadLeafBrushes: funny lump size"},
        {"leafbrushes empty", with_lump_bytes(LUMP_LEAFBRUSHES, {}), "Map with no leafbrushes"},
        {"planes funny", with_lump_bytes(LUMP_PLANES, std::vector<uint8_t>(21)), "CMod_LoadPlanes: funny lump size"},
        {"planes empty", with_lump_bytes(LUMP_PLANES, {}), "Map with no planes"},
        {"brushes funny", with_lump_bytes(LUMP_BRUSHES, std::vector<uint8_t>(13)), "CMod_LoadBrushes: funny lump size"},
        {"brushsides funny", with_lump_bytes(LUMP_BRUSHSIDES, std::vector<uint8_t>(5)),
         "CMod_LoadBrushSides: funny lump size"},
        {"models funny", with_lump_bytes(LUMP_MODELS, std::vector<uint8_t>(47)), "CMod_LoadSubmodels: funny lump size"},
        {"models empty", with_lump_bytes(LUMP_MODELS, {}), "Map with no models"},
        {"nodes funny", with_lump_bytes(LUMP_NODES, std::vector<uint8_t>(29)), "CMod_LoadNodes: funny lump size"},
        {"nodes empty", with_lump_bytes(LUMP_NODES, {}), "Map has no nodes"},
        {"areas funny", with_lump_bytes(LUMP_AREAS, std::vector<uint8_t>(9)), "CMod_LoadAreas: funny lump size"},
        {"areaportals funny", with_lump_bytes(LUMP_AREAPORTALS, std::vector<uint8_t>(12)),
         "CMod_LoadAreaPortals: funny lump size"},
        {"leaf 0 not solid", with_records<bsp_leaf>(LUMP_LEAFS, [](std::vector<bsp_leaf>& r) { r[0].contents = 3; }),
         "Map leaf 0 is not CONTENTS_SOLID"},
        {"brush side texinfo = surfaces",
         with_records<bsp_brushside>(LUMP_BRUSHSIDES, [](std::vector<bsp_brushside>& r) { r[3].texinfo = 1; }),
         "Bad brushside texinfo"},
        {"brush side texinfo -1 is surface 0",
         with_records<bsp_brushside>(LUMP_BRUSHSIDES, [](std::vector<bsp_brushside>& r) { r[3].texinfo = -1; }), ""},
        {"too large visibility", with_lump_bytes(LUMP_VISIBILITY, std::vector<uint8_t>(MAX_MAP_VISIBILITY + 4)),
         "Map has too large visibility lump"},
        {"too large entities", with_lump_bytes(LUMP_ENTITIES, std::vector<uint8_t>(MAX_MAP_ENTSTRING + 1, 'x')),
         "Map has too large entity lump"},
        {"largest entities", with_lump_bytes(LUMP_ENTITIES, std::vector<uint8_t>(MAX_MAP_ENTSTRING, 'x')), ""},
        {"no areas, no portals",
         [](std::vector<uint8_t>& f) {
             // Each helper returns a function, which is called at once on the same file, so the
             // three edits build on each other.
             with_lump_bytes(LUMP_AREAPORTALS, {})(f);
             with_lump_bytes(LUMP_AREAS, {})(f);
             // The leafs of the rooms name areas 1 and 2, which no longer exist. Without this step
             // the map would be refused for a bad area instead of showing that both lumps may be
             // empty.
             with_records<bsp_leaf>(LUMP_LEAFS, [](std::vector<bsp_leaf>& r) {
                 for (bsp_leaf& l : r) l.area = 0;
             })(f);
         },
         ""},
    });
}

// Appends n copies of a record to a lump (the limit cases).
template <typename T>
std::function<void(std::vector<uint8_t>&)> grow_to(int lump, int total, T filler) {
    // total is the final count, not the number added. The original records stay in front, so the
    // indices that other lumps hold into them remain valid; a total below the present count would
    // cut records off.
    return with_records<T>(lump, [total, filler](std::vector<T>& r) { r.resize(size_t(total), filler); });
}

// The box hull is added after the map's own records and needs space in the same tables. 65524
// planes plus its 12 make exactly 65536, and 65535 leafs or leaf brushes leave the one slot it
// takes. Models and surfaces get nothing added and may fill their tables. One record above the
// table size gives the "too many" message instead.
TEST(CmLoad, CapacityLimitsLeaveRoomForTheBoxHull) {
    bsp_plane plane{{0, 0, 1}, 5, 2};
    // The fillers must be valid themselves, or a cross-reference check would refuse the map first:
    // this leaf has no cluster (-1), area 0 and no brushes.
    bsp_leaf leaf{0, -1, 0, {}, {}, 0, 0, 0, 0};
    bsp_model model{{0, 0, 0}, {1, 1, 1}, {0, 0, 0}, 0, 0, 0};
    bsp_areaportal ap{0, 0};
    run_cases({
        {"65524 planes", grow_to(LUMP_PLANES, 65524, plane), ""},
        {"65525 planes", grow_to(LUMP_PLANES, 65525, plane), "Not enough room for box tree"},
        {"65537 planes", grow_to(LUMP_PLANES, 65537, plane), "Map has too many planes"},
        {"65535 leafs", grow_to(LUMP_LEAFS, 65535, leaf), ""},
        {"65536 leafs", grow_to(LUMP_LEAFS, 65536, leaf), "Not enough room for box tree"},
        {"65537 leafs", grow_to(LUMP_LEAFS, 65537, leaf), "Map has too many leafs"},
        {"1024 models", grow_to(LUMP_MODELS, 1024, model), ""},
        {"1025 models", grow_to(LUMP_MODELS, 1025, model), "Map has too many models"},
        {"8192 surfaces", grow_to(LUMP_TEXINFO, 8192, bsp_texinfo{}), ""},
        {"8193 surfaces", grow_to(LUMP_TEXINFO, 8193, bsp_texinfo{}), "Map has too many surfaces"},
        {"65535 leaf brushes", grow_to(LUMP_LEAFBRUSHES, 65535, uint16_t(0)), ""},
        {"65536 leaf brushes", grow_to(LUMP_LEAFBRUSHES, 65536, uint16_t(0)), "Not enough room for box tree"},
        {"8192 brushes", grow_to(LUMP_BRUSHES, 8192, bsp_brush{0, 0, 1}), "Not enough room for box tree"},
        {"8193 brushes", grow_to(LUMP_BRUSHES, 8193, bsp_brush{0, 0, 1}), "Map has too many brushes"},
        // the table has room for 1024 portal records, and all of them may be used
        {"1024 area portals", grow_to(LUMP_AREAPORTALS, 1024, ap), ""},
        {"1025 area portals", grow_to(LUMP_AREAPORTALS, 1025, ap), "Map has too many areaportals"},
        {"257 areas", grow_to(LUMP_AREAS, 257, bsp_area{0, 0}), "Map has too many areas"},
    });
}

TEST(CmLoad, KeepsFifteenCharactersOfTheTextureNameForTraces) {
    game_dir g;
    cm_maps::map m = cm_maps::two_rooms();
    m.surfaces[0].name = "walls/abcdefghijklmno";  // 20 characters
    g.write_map("rooms", cm_maps::build(m));
    ASSERT_EQ(load_message("maps/rooms.bsp"), "");
    // The name kept for traces is cut to 15 characters, the six of "walls/" and nine letters,
    // while rname keeps it whole.
    EXPECT_STREQ(cm.surfaces[0].c.name, "walls/abcdefghi");
    EXPECT_STREQ(cm.surfaces[0].rname, "walls/abcdefghijklmno");
    // Straight down through the floor of the first room. The hit has to hand back the shortened
    // name, as that is the surface record a trace exposes.
    float a[3] = {-100, 0, 50}, b[3] = {-100, 0, -50};
    trace tr = CM_BoxTrace(a, b, vec3_origin, vec3_origin, 0, -1);
    ASSERT_LT(tr.fraction, 1);
    EXPECT_STREQ(tr.surface->name, "walls/abcdefghi");
}

TEST(CmLoad, ClusterCountIsOneAboveTheLargestLeafCluster) {
    game_dir g;
    std::vector<uint8_t> file = rooms_file();
    // Lump bytes divided by the record size give the leaf count straight from the file,
    // independent of the loader.
    int leafs = int(split(file).lump[LUMP_LEAFS].size() / sizeof(bsp_leaf));
    with_records<bsp_leaf>(LUMP_LEAFS, [](std::vector<bsp_leaf>& r) {
        // Starts at 1 to leave the solid leaf 0 as it is. Clusters 0 and 7 then remain with a gap
        // between them: the count is 7 + 1 = 8, not the two clusters in use.
        for (size_t i = 1; i < r.size(); i++) r[i].cluster = -1;
        r[1].cluster = 0;
        r[2].cluster = 7;
    })(file);
    g.write_map("c", file);
    ASSERT_EQ(load_message("maps/c.bsp"), "");
    EXPECT_EQ(CM_NumClusters(), 8);
    EXPECT_EQ(CM_NumLeafs(), leafs);
    // With no leaf in a cluster the largest is -1, and one above that is 0. The edit goes on from
    // the already changed file.
    with_records<bsp_leaf>(LUMP_LEAFS, [](std::vector<bsp_leaf>& r) {
        for (bsp_leaf& l : r) l.cluster = -1;
    })(file);
    // A new name is needed, because a second server load of maps/c.bsp would reuse the map in
    // memory.
    g.write_map("c2", file);
    ASSERT_EQ(load_message("maps/c2.bsp"), "");
    EXPECT_EQ(CM_NumClusters(), 0);
}

TEST(CmLoad, MissingFileIsADropError) {
    game_dir g;
    EXPECT_EQ(load_message("maps/none.bsp"), "Couldn't load maps/none.bsp");
    // A path that climbs out of the game directory gets the same answer as a file that does not
    // exist.
    EXPECT_EQ(load_message("maps/../../etc/passwd"), "Couldn't load maps/../../etc/passwd");
}

// Every cross-reference of the file, broken in turn.
TEST(CmLoad, BrokenCrossReferencesAreRefused) {
    using nodes = std::vector<bsp_node>;
    using leafs = std::vector<bsp_leaf>;
    // A negative child or head node c stands for leaf -1 - c, so -2 is leaf 1 and -100000 is leaf
    // 99999, far past the end. Areas run from 0 to 2, which makes 3 the first bad one. A side
    // range of 2 + INT32_MAX would overflow a 32-bit sum. A visibility count of 9 needs 4 + 9 * 8
    // = 76 bytes, but that lump has 12. Rows whose damage could be reported in more than one way
    // compare only the common start of the message.
    run_cases({
        {"node plane past the end", with_records<bsp_node>(LUMP_NODES, [](nodes& r) { r[2].planenum = 60000; }),
         "CM_LoadMap: maps/bad.bsp has bad plane in node 2"},
        {"node plane negative", with_records<bsp_node>(LUMP_NODES, [](nodes& r) { r[0].planenum = -1; }),
         "CM_LoadMap: maps/bad.bsp has bad plane in node 0"},
        {"node child past the nodes",
         with_records<bsp_node>(LUMP_NODES, [](nodes& r) { r[1].children[0] = int32_t(r.size()); }),
         "CM_LoadMap: maps/bad.bsp has bad child in node 1"},
        {"node child past the leafs",
         with_records<bsp_node>(LUMP_NODES, [](nodes& r) { r[1].children[1] = -100000; }),
         "CM_LoadMap: maps/bad.bsp has bad child in node 1"},
        {"node child INT32_MIN",
         with_records<bsp_node>(LUMP_NODES, [](nodes& r) { r[1].children[1] = INT32_MIN; }),
         "CM_LoadMap: maps/bad.bsp has bad child in node 1"},
        {"node loop back to the root", with_records<bsp_node>(LUMP_NODES, [](nodes& r) { r[3].children[0] = 0; }),
         "CM_LoadMap: maps/bad.bsp has "},
        {"node pointing at itself", with_records<bsp_node>(LUMP_NODES, [](nodes& r) { r[3].children[1] = 3; }),
         "CM_LoadMap: maps/bad.bsp has "},
        {"node shared by two parents",
         with_records<bsp_node>(LUMP_NODES, [](nodes& r) { r[0].children[1] = r[0].children[0]; }),
         "CM_LoadMap: maps/bad.bsp has shared node"},
        {"two nodes in a loop of their own",
         with_records<bsp_node>(LUMP_NODES,
                                [](nodes& r) {
                                    // n is the index the first new node will get, and n + 1 that
                                    // of the second, so they must be appended in this order for
                                    // the links to meet.
                                    int n = int(r.size());
                                    bsp_node a = r[0], b = r[0];
                                    // The two nodes point at each other and nothing in the map
                                    // points at them. A walk from the root would never reach them,
                                    // and each has just one parent, so neither the root's tree nor
                                    // the shared-node check reveals this loop.
                                    a.children[0] = n + 1, a.children[1] = -2;
                                    b.children[0] = n, b.children[1] = -2;
                                    r.push_back(a);
                                    r.push_back(b);
                                }),
         "CM_LoadMap: maps/bad.bsp has looping nodes"},
        {"leaf brushes past the end",
         with_records<bsp_leaf>(LUMP_LEAFS, [](leafs& r) { r[1].firstleafbrush = 65000, r[1].numleafbrushes = 2; }),
         "CM_LoadMap: maps/bad.bsp has bad leaf brushes in leaf 1"},
        {"leaf brush past the brushes",
         with_records<uint16_t>(LUMP_LEAFBRUSHES, [](std::vector<uint16_t>& r) { r[0] = 9000; }),
         "CM_LoadMap: maps/bad.bsp has bad leaf brush 0"},
        {"leaf cluster below -1", with_records<bsp_leaf>(LUMP_LEAFS, [](leafs& r) { r[1].cluster = -2; }),
         "CM_LoadMap: maps/bad.bsp has bad cluster in leaf 1"},
        {"leaf area past the areas", with_records<bsp_leaf>(LUMP_LEAFS, [](leafs& r) { r[1].area = 3; }),
         "CM_LoadMap: maps/bad.bsp has bad area in leaf 1"},
        {"leaf area negative", with_records<bsp_leaf>(LUMP_LEAFS, [](leafs& r) { r[4].area = -1; }),
         "CM_LoadMap: maps/bad.bsp has bad area in leaf 4"},
        {"brush sides past the end",
         with_records<bsp_brush>(LUMP_BRUSHES, [](std::vector<bsp_brush>& r) { r[2].numsides = 1000; }),
         "CM_LoadMap: maps/bad.bsp has bad sides in brush 2"},
        {"brush first side negative",
         with_records<bsp_brush>(LUMP_BRUSHES, [](std::vector<bsp_brush>& r) { r[2].firstside = -6; }),
         "CM_LoadMap: maps/bad.bsp has bad sides in brush 2"},
        {"brush side count negative",
         with_records<bsp_brush>(LUMP_BRUSHES, [](std::vector<bsp_brush>& r) { r[2].numsides = -1; }),
         "CM_LoadMap: maps/bad.bsp has bad sides in brush 2"},
        {"brush side sum overflows",
         with_records<bsp_brush>(LUMP_BRUSHES,
                                 [](std::vector<bsp_brush>& r) { r[2].firstside = 2, r[2].numsides = INT32_MAX; }),
         "CM_LoadMap: maps/bad.bsp has bad sides in brush 2"},
        {"brush side plane past the end",
         with_records<bsp_brushside>(LUMP_BRUSHSIDES, [](std::vector<bsp_brushside>& r) { r[5].planenum = 65535; }),
         "CM_LoadMap: maps/bad.bsp has bad plane in brush side 5"},
        {"model head node past the nodes",
         with_records<bsp_model>(LUMP_MODELS, [](std::vector<bsp_model>& r) { r[1].headnode = 1 << 20; }),
         "CM_LoadMap: maps/bad.bsp has bad head node in model 1"},
        {"model head node past the leafs",
         with_records<bsp_model>(LUMP_MODELS, [](std::vector<bsp_model>& r) { r[1].headnode = -70000; }),
         "CM_LoadMap: maps/bad.bsp has bad head node in model 1"},
        {"area portals past the end",
         with_records<bsp_area>(LUMP_AREAS, [](std::vector<bsp_area>& r) { r[1].numareaportals = 5; }),
         "CM_LoadMap: maps/bad.bsp has bad portals in area 1"},
        {"area first portal negative",
         with_records<bsp_area>(LUMP_AREAS, [](std::vector<bsp_area>& r) { r[2].firstareaportal = -1; }),
         "CM_LoadMap: maps/bad.bsp has bad portals in area 2"},
        {"portal into a missing area",
         with_records<bsp_areaportal>(LUMP_AREAPORTALS, [](std::vector<bsp_areaportal>& r) { r[0].otherarea = 3; }),
         "CM_LoadMap: maps/bad.bsp has bad area in area portal 0"},
        {"portal number past the open table",
         with_records<bsp_areaportal>(LUMP_AREAPORTALS,
                                      [](std::vector<bsp_areaportal>& r) { r[1].portalnum = MAX_PORTAL_STATES; }),
         "CM_LoadMap: maps/bad.bsp has bad portal number in area portal 1"},
        {"portal number negative",
         with_records<bsp_areaportal>(LUMP_AREAPORTALS, [](std::vector<bsp_areaportal>& r) { r[1].portalnum = -1; }),
         "CM_LoadMap: maps/bad.bsp has bad portal number in area portal 1"},
        {"visibility shorter than its count", with_lump_bytes(LUMP_VISIBILITY, {2, 0}),
         "CM_LoadMap: maps/bad.bsp has bad visibility header"},
        {"visibility count past the lump", with_lump_bytes(LUMP_VISIBILITY, {9, 0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0}),
         "CM_LoadMap: maps/bad.bsp has bad visibility header"},
        {"visibility count negative", with_lump_bytes(LUMP_VISIBILITY, {0xff, 0xff, 0xff, 0xff}),
         "CM_LoadMap: maps/bad.bsp has bad visibility header"},
        {"visibility offset past the lump",
         with_lump_bytes(LUMP_VISIBILITY, {1, 0, 0, 0, 12, 0, 0, 0, 0x40, 0, 0, 0, 0xff, 0, 0, 0}),
         "CM_LoadMap: maps/bad.bsp has bad visibility offset for cluster 0"},
        {"visibility offset negative",
         with_lump_bytes(LUMP_VISIBILITY, {1, 0, 0, 0, 0xf0, 0xff, 0xff, 0xff, 12, 0, 0, 0, 0xff, 0, 0, 0}),
         "CM_LoadMap: maps/bad.bsp has bad visibility offset for cluster 0"},
    });
}

TEST(CmLoad, TooDeepATreeIsRefused) {
    game_dir g;
    // a chain of nodes, each splitting off one empty leaf
    std::vector<uint8_t> file = rooms_file();
    // Appends 3000 nodes in a chain that hangs from no existing node, so the depth limit has to
    // hold for nodes outside the root's tree as well.
    with_records<bsp_node>(LUMP_NODES, [](std::vector<bsp_node>& r) {
        int n0 = int(r.size());
        bsp_node link = r[0];
        for (int i = 0; i < 3000; i++) {
            // Node n0 + i leads to n0 + i + 1; the last one, i = 2999, ends in leaf 1 (-2) because
            // its successor would lie past the nodes.
            link.children[0] = n0 + i + 1 < n0 + 3000 ? n0 + i + 1 : -2;
            // All links may share this leaf: a second parent is refused for nodes, not for leafs.
            link.children[1] = -2;
            r.push_back(link);
        }
    })(file);
    g.write_map("deep", file);
    EXPECT_EQ(load_message("maps/deep.bsp"), "CM_LoadMap: maps/deep.bsp has too deep a node tree");
}

}  // namespace
