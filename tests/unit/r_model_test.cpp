// The model cache without GL (the null renderer's backend): every check of
// the MD2, MD3, sprite and map readers as a table of one spoiled field each
// with the message it must give, what a good file loads into, the inline
// models, the registration cycle and modellist, visibility rows, lightmap
// placing and building, and the project's own sample models and maps.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/core.h"
#include "filesystem/filesystem.h"
#include "renderer/r_model.h"
#include "renderer/renderer.h"
#include "tests/support/archive_writer.h"
#include "tests/support/core_fixture.h"
#include "tests/support/fake_gl.h"
#include "tests/support/image_files.h"
#include "tests/support/model_files.h"
#include "tests/unit/cm_maps.h"

namespace {

using namespace model_files;

// The message of the drop error `work` raises or of the file a loader
// refuses, "" when there is none.
std::string drop_of(const std::function<void()>& work) {
    try {
        work();
    } catch (const com_abort&) {
        return Com_ErrorMessage();
    } catch (const model_refused&) {
        return Mod_RefusalMessage();
    }
    return "";
}

std::string bytes_of(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// A map of one room (and a door as inline model *1) from the collision
// tests' builder, which also writes one face.
std::string room_map(const std::vector<std::string>& textures = {"base/wall"}) {
    cm_maps::map m;
    m.surfaces.clear();
    for (const std::string& t : textures) m.surfaces.push_back({t});
    cm_maps::add_room(m.world, 0, 0, 0, 256, 256, 128);
    m.inline_models.push_back({cm_maps::box(100, 100, 0, 140, 110, 96)});
    return bytes_of(cm_maps::build(m));
}

// Where a lump lies in a map file.
int32_t lump_offset(const std::string& bsp, int lump) {
    int32_t v;
    memcpy(&v, bsp.data() + BSP_LumpDirOffset(lump), 4);
    return v;
}
// Overwrites `size` bytes at `at` inside record `index` of a lump.
template <typename T>
void patch(std::string& bsp, int lump, size_t record_size, int index, size_t at, const T& value) {
    memcpy(bsp.data() + lump_offset(bsp, lump) + record_size * size_t(index) + at, &value, sizeof value);
}

struct ModelCache : testing::Test {
    game_tree tree;
    void SetUp() override {
        t2_core_init_for_tests();
        Com_RegisterVariables();
    }
    void TearDown() override { Mod_FreeAll(); }
    void start() {
        tree.start();
        Mod_UseNullBackend();
        Mod_Init();
    }
    // A fresh model entry named `name` loaded from bytes with `loader`.
    gl_model* load(void (*loader)(gl_model*, const uint8_t*, size_t), const std::string& bytes,
                   const char* name = "models/t.md2") {
        gl_model* m = &mod_known[5];
        Mod_Free(m);
        Com_StrCopy(m->name, name, sizeof m->name);
        loader(m, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        return m;
    }
    std::string load_error(void (*loader)(gl_model*, const uint8_t*, size_t), const std::string& bytes,
                           const char* name = "models/t.md2") {
        return drop_of([&] { load(loader, bytes, name); });
    }
    std::string run(const char* line) {
        print_capture out;
        Cmd_ExecuteLine(line);
        return out.text();
    }
};

// ============================================================================
// MD2
// ============================================================================

TEST_F(ModelCache, EveryMd2CheckGivesItsMessage) {
    start();
    const std::string good = md2({"models/t/skin.pcx"});
    struct row {
        const char* what;
        std::function<void(std::string&)> spoil;
        std::string message;
    };
    const std::string P = "Mod_LoadAliasMD2Model: models/t.md2 ";
    const row rows[] = {
        {"shorter than its header", [](std::string& f) { f.resize(67); }, P + "has length < header length\n"},
        {"another version", [](std::string& f) { put32(f, md2_version, 7); },
         P + "has wrong version number (7 should be 8)\n"},
        {"no skin width", [](std::string& f) { put32(f, md2_skinwidth, 0); }, P + "has bad skin dimensions: 0 x 8\n"},
        {"no frames", [](std::string& f) { put32(f, md2_num_frames, 0); }, P + "bad number of frames: 0\n"},
        {"too many frames", [](std::string& f) { put32(f, md2_num_frames, 513); },
         P + "has too many frames: 513 > 512\n"},
        {"no triangles", [](std::string& f) { put32(f, md2_num_tris, 0); }, P + "bad number of triangles: 0\n"},
        {"too many triangles", [](std::string& f) { put32(f, md2_num_tris, 4097); },
         P + "has too many triangles: 4097 > 4096\n"},
        {"no vertices", [](std::string& f) { put32(f, md2_num_xyz, 0); }, P + "has bad number of vertices: 0\n"},
        {"too many vertices", [](std::string& f) { put32(f, md2_num_xyz, 2049); },
         P + "has too many vertices: 2049 > 2048\n"},
        {"too many skins", [](std::string& f) { put32(f, md2_num_skins, 33); }, P + "has too many skins: 33 > 32\n"},
        {"negative skins", [](std::string& f) { put32(f, md2_num_skins, -1); }, P + "has too many skins: -1 > 32\n"},
        {"triangles at 0", [](std::string& f) { put32(f, md2_ofs_tris, 0); }, P + "has bad triangles offset\n"},
        {"triangles past the end", [](std::string& f) { put32(f, md2_ofs_tris, int32_t(f.size()) - 100); },
         P + "has bad triangles offset\n"},
        {"skins at 0", [](std::string& f) { put32(f, md2_ofs_skins, 0); }, P + "has bad skins offset\n"},
        {"skins past the end", [](std::string& f) { put32(f, md2_ofs_skins, int32_t(f.size()) - 10); },
         P + "has bad skins offset\n"},
        // A frame size that does not hold every vertex would let the last
        // vertices of the last frame be read past the file.
        {"frames smaller than their vertices", [](std::string& f) { put32(f, md2_framesize, 40 + 4 * 7); },
         P + "has bad frame size: 68\n"},
        {"frames past the end", [](std::string& f) { put32(f, md2_num_frames, 3); }, P + "has bad frame offset\n"},
        {"frames at a huge offset", [](std::string& f) { put32(f, md2_ofs_frames, 0x7fffff00); },
         P + "has bad frame offset\n"},
        {"texture coordinates past the end", [](std::string& f) { put32(f, md2_ofs_st, int32_t(f.size()) - 2); },
         P + "has bad texture coordinates offset\n"},
        {"no texture coordinates", [](std::string& f) { put32(f, md2_num_st, 0); },
         P + "has bad texture coordinates offset\n"},
        // Triangle corners index vertices and texture coordinates (int16
        // each, so negative values reach the reader).
        {"a vertex index past the vertices",
         [](std::string& f) {
             int32_t tris;
             memcpy(&tris, f.data() + md2_ofs_tris, 4);
             f[size_t(tris) + 2] = 8;
         },
         P + "has bad vertex index 8 in triangle 0\n"},
        {"a negative vertex index",
         [](std::string& f) {
             int32_t tris;
             memcpy(&tris, f.data() + md2_ofs_tris, 4);
             f[size_t(tris) + 12 * 3] = '\xff', f[size_t(tris) + 12 * 3 + 1] = '\xff';
         },
         P + "has bad vertex index -1 in triangle 3\n"},
        {"a texture coordinate index past them",
         [](std::string& f) {
             int32_t tris;
             memcpy(&tris, f.data() + md2_ofs_tris, 4);
             f[size_t(tris) + 8] = 4;
         },
         P + "has bad texture coordinate index 4 in triangle 0\n"},
    };
    EXPECT_EQ(load_error(Mod_LoadAliasMD2Model, good), "");
    for (const row& r : rows) {
        std::string f = good;
        r.spoil(f);
        EXPECT_EQ(load_error(Mod_LoadAliasMD2Model, f), r.message) << r.what;
        // The entry keeps its name and holds nothing a drawing could follow.
        EXPECT_STREQ(mod_known[5].name, "models/t.md2") << r.what;
        EXPECT_EQ(mod_known[5].alias, nullptr) << r.what;
    }
}

TEST_F(ModelCache, Md2CornersWithTheSamePositionButOtherCoordinatesGetTheirOwnVertices) {
    start();
    mesh cube = seamed_cube(2);
    cube.normals = {0, 1, 2, 3, 161, 162, 200, 255};
    gl_model* m = load(Mod_LoadAliasMD2Model, md2({"models/t/a.pcx", "models/t/b.pcx"}, cube));
    ASSERT_EQ(m->type, mod_alias);
    const alias_model* a = m->alias;
    ASSERT_EQ(a->num_frames, 2);
    ASSERT_EQ(a->num_meshes, 1);
    const alias_mesh& mesh = a->meshes[0];
    EXPECT_EQ(mesh.num_tris, 12);
    // 8 positions, 4 coordinates each: every (position, coordinate) pair
    // the faces use is its own vertex, and no pair twice.
    std::set<std::tuple<int, int, int, float, float>> pairs;
    for (int i = 0; i < 3 * mesh.num_tris; i++) {
        int v = mesh.indexes[i];
        ASSERT_GE(v, 0);
        ASSERT_LT(v, mesh.num_verts);
        const alias_vertex& p = mesh.verts[v];
        pairs.insert({p.xyz[0], p.xyz[1], p.xyz[2], mesh.st[v].s, mesh.st[v].t});
    }
    EXPECT_GT(mesh.num_verts, 8);
    EXPECT_EQ(size_t(mesh.num_verts), pairs.size());
    // Texel (0, 0) and (7, 7) of an 8 x 8 skin, at the texel centres.
    std::set<float> s_values;
    for (int v = 0; v < mesh.num_verts; v++) s_values.insert(mesh.st[v].s);
    EXPECT_EQ(s_values, (std::set<float>{0.5f / 8, 7.5f / 8}));
    // Frame 1 is frame 0 moved by 32 along x; bounds from scale and translate.
    for (int v = 0; v < mesh.num_verts; v++) {
        EXPECT_EQ(mesh.verts[mesh.num_verts + v].xyz[0], mesh.verts[v].xyz[0] + 32);
        EXPECT_LT(mesh.verts[v].normal, NUM_VERTEX_NORMALS);  // 162 and up read as 0
    }
    EXPECT_EQ(a->frames[0].maxs[0], 255.0f);
    EXPECT_FLOAT_EQ(a->frames[0].radius, std::sqrt(3 * 255.0f * 255.0f));
    EXPECT_EQ(mesh.num_skins, 2);
    EXPECT_EQ(mesh.skins[0], nullptr);  // no images without GL
}

TEST_F(ModelCache, Md2WithoutSkinTableLoadsWithoutSkins) {
    start();
    std::string f = md2({"models/t/a.pcx"});
    put32(f, md2_ofs_skins, -1);
    gl_model* m = load(Mod_LoadAliasMD2Model, f);
    ASSERT_NE(m->alias, nullptr);
    EXPECT_EQ(m->alias->meshes[0].num_skins, 0);
}

// ============================================================================
// MD3
// ============================================================================

TEST_F(ModelCache, EveryMd3CheckGivesItsMessage) {
    start();
    const std::string good = md3({{"models/t/a.pcx"}, {"models/t/b.pcx", "models/t/c.pcx"}});
    const size_t mesh0 = 108 + 56 * 2;  // behind the header and two frames
    auto mesh_field = [mesh0](std::string& f, size_t field, int32_t v) { put32(f, mesh0 + field, v); };
    const std::string P = "Mod_LoadAliasMD3Model: models/t.md3 ";
    struct row {
        const char* what;
        std::function<void(std::string&)> spoil;
        std::string message;
    };
    const row rows[] = {
        {"shorter than its header", [](std::string& f) { f.resize(107); }, P + "has length < header length\n"},
        {"another version", [](std::string& f) { put32(f, md3_version, 16); },
         P + "has wrong version number (16 should be 15)\n"},
        {"no frames", [](std::string& f) { put32(f, md3_num_frames, 0); }, P + "has bad number of frames: 0\n"},
        {"too many frames", [](std::string& f) { put32(f, md3_num_frames, 1025); },
         P + "has too many frames: 1025 > 1024\n"},
        {"no meshes", [](std::string& f) { put32(f, md3_num_meshes, 0); }, P + "has bad number of meshes: 0\n"},
        {"too many meshes", [](std::string& f) { put32(f, md3_num_meshes, 33); },
         P + "has too many meshes: 33 > 32\n"},
        {"frames at 0", [](std::string& f) { put32(f, md3_ofs_frames, 0); }, P + "has bad frame offset\n"},
        {"frames past the end", [](std::string& f) { put32(f, md3_ofs_frames, int32_t(f.size()) - 60); },
         P + "has bad frame offset\n"},
        {"a third mesh that is not there", [](std::string& f) { put32(f, md3_num_meshes, 3); },
         P + "has bad offset for mesh 2\n"},
        {"a mesh of another kind", [mesh0](std::string& f) { memcpy(f.data() + mesh0, "KMP2", 4); },
         P + "has wrong id for mesh mesh (KMP2 should be KMP3)\n"},
        {"no skins", [&](std::string& f) { mesh_field(f, md3m_num_skins, 0); }, P + "has no skins for mesh 0\n"},
        {"too many skins", [&](std::string& f) { mesh_field(f, md3m_num_skins, 257); },
         P + "has too many skins (257 > 256) for mesh 0\n"},
        {"no triangles", [&](std::string& f) { mesh_field(f, md3m_num_tris, 0); },
         P + "has no elements for mesh 0\n"},
        {"too many triangles", [&](std::string& f) { mesh_field(f, md3m_num_tris, 8193); },
         P + "has too many triangles (8193 > 8192) for mesh 0\n"},
        {"no vertices", [&](std::string& f) { mesh_field(f, md3m_num_verts, 0); },
         P + "has no vertices for mesh 0\n"},
        {"too many vertices", [&](std::string& f) { mesh_field(f, md3m_num_verts, 4097); },
         P + "has too many vertices (4097 > 4096) for mesh 0\n"},
        {"skins past the end", [&](std::string& f) { mesh_field(f, md3m_ofs_skins, int32_t(f.size())); },
         P + "has bad skin offset for mesh 0\n"},
        {"triangles before the file", [&](std::string& f) { mesh_field(f, md3m_ofs_tris, -int32_t(mesh0) - 4); },
         P + "has bad indices offset for mesh 0\n"},
        {"coordinates past the end", [&](std::string& f) { mesh_field(f, md3m_ofs_st, int32_t(f.size())); },
         P + "has bad tcoords offset for mesh 0\n"},
        {"vertices past the end",
         [&](std::string& f) { mesh_field(f, md3m_ofs_verts, int32_t(f.size() - mesh0) - 8); },
         P + "has bad vertices offset for mesh 0\n"},
        // The drawing code follows the indices into the vertex arrays.
        {"an index past the mesh's vertices",
         [&](std::string& f) {
             int32_t tris;
             memcpy(&tris, f.data() + mesh0 + md3m_ofs_tris, 4);
             put32(f, mesh0 + size_t(tris) + 4 * 5, 8);
         },
         P + "has bad index 8 in mesh 0\n"},
        {"a negative index",
         [&](std::string& f) {
             int32_t tris;
             memcpy(&tris, f.data() + mesh0 + md3m_ofs_tris, 4);
             put32(f, mesh0 + size_t(tris), -1);
         },
         P + "has bad index -1 in mesh 0\n"},
    };
    EXPECT_EQ(load_error(Mod_LoadAliasMD3Model, good, "models/t.md3"), "");
    for (const row& r : rows) {
        std::string f = good;
        r.spoil(f);
        EXPECT_EQ(load_error(Mod_LoadAliasMD3Model, f, "models/t.md3"), r.message) << r.what;
        EXPECT_EQ(mod_known[5].alias, nullptr) << r.what;
    }
}

TEST_F(ModelCache, Md3MeshesKeepTheirVerticesAndBoundsComeFromThePositions) {
    start();
    gl_model* m = load(Mod_LoadAliasMD3Model, md3({{"models/t/a.pcx"}, {"models/t/b.pcx", "models/t/c.pcx"}}),
                       "models/t.md3");
    ASSERT_EQ(m->type, mod_alias);
    const alias_model* a = m->alias;
    ASSERT_EQ(a->num_meshes, 2);
    EXPECT_EQ(a->meshes[0].num_skins, 1);
    EXPECT_EQ(a->meshes[1].num_skins, 2);
    EXPECT_EQ(a->meshes[1].num_verts, 8);
    EXPECT_EQ(a->meshes[1].num_tris, 12);
    // Positions in 1/64 units; the cube spans 0..16 in frame 0, 32..48 in x in frame 1.
    EXPECT_FLOAT_EQ(a->frames[0].scale[0], 1.0f / 64);
    EXPECT_FLOAT_EQ(a->frames[0].maxs[0], 16);
    EXPECT_FLOAT_EQ(a->frames[1].mins[0], 32);
    EXPECT_FLOAT_EQ(a->frames[1].maxs[0], 48);
    EXPECT_FLOAT_EQ(a->frames[1].maxs[2], 16);
    EXPECT_EQ(a->meshes[0].verts[8 + 1].xyz[0], (16 + 32) * 64);
    // Latitude and longitude 0: straight up, the normal nearest (0, 0, 1).
    const float up[3] = {0, 0, 1};
    EXPECT_EQ(a->meshes[0].verts[0].normal, DirToByte(up));
}

// ============================================================================
// Sprites
// ============================================================================

TEST_F(ModelCache, SpriteChecksAndAShortFileKeepsTheFramesItHolds) {
    start();
    const std::string P = "Mod_LoadSpriteModel: sprites/t.sp2 ";
    std::string two = sp2({"sprites/a.pcx", "sprites/b.pcx"});
    struct row {
        const char* what;
        std::string file;
        std::string message;
    };
    std::string v3 = two;
    put32(v3, 4, 3);
    const row rows[] = {
        {"shorter than a header and a frame", two.substr(0, 91), P + "has length < header length\n"},
        {"another version", v3, P + "has wrong version number (3 should be 2)\n"},
        {"no frames", sp2({"sprites/a.pcx"}, 0), P + "has bad number of frames: 0\n"},
        {"too many frames", sp2({"sprites/a.pcx"}, 33), P + "has too many frames: 33 > 32\n"},
    };
    for (const row& r : rows) EXPECT_EQ(load_error(Mod_LoadSpriteModel, r.file, "sprites/t.sp2"), r.message) << r.what;

    print_capture out;
    gl_model* m = load(Mod_LoadSpriteModel, sp2({"sprites/a.pcx", "sprites/b.pcx"}, 3), "sprites/t.sp2");
    ASSERT_EQ(m->type, mod_sprite);
    EXPECT_EQ(m->sprite->numframes, 2);
    EXPECT_NE(out.text().find(P.substr(0, 21) + "WARNING: sprites/t.sp2 frames exeeds the filelenght with 80\n"),
              std::string::npos)
        << out.text();
    // A frame of no size is drawn 1 x 1; a missing image is the missing-wall one.
    std::string flat = sp2({"sprites/a.pcx"});
    put32(flat, 12, 0);
    put32(flat, 16, -5);
    m = load(Mod_LoadSpriteModel, flat, "sprites/t.sp2");
    EXPECT_EQ(m->sprite->frames[0].width, 1);
    EXPECT_EQ(m->sprite->frames[0].height, 1);
    EXPECT_EQ(m->sprite->frames[0].origin_x, 8);
    EXPECT_NE(m->sprite->frames[0].image, nullptr);
}

// ============================================================================
// The cache, names and registration
// ============================================================================

TEST_F(ModelCache, NamesFilesAndIdentifiers) {
    tree.put("basekv/models/a.md2", md2({}));
    tree.put("basekv/models/short.md2", "KMP");
    tree.put("basekv/models/other.md2", "IDPO" + std::string(100, 0));
    start();
    EXPECT_EQ(drop_of([] { Mod_ForName("", false); }), "Mod_ForName: NULL name");
    EXPECT_EQ(drop_of([] { Mod_ForName(nullptr, true); }), "Mod_ForName: NULL name");
    gl_model* a = Mod_ForName("models/a.md2", false);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(Mod_ForName("models/a.md2", false), a);
    // Names compare with their case (the file system finds the file all the same).
    gl_model* upper = Mod_ForName("models/A.md2", false);
    EXPECT_NE(upper, a);
    EXPECT_EQ(Mod_ForName("models/missing.md2", false), nullptr);
    EXPECT_EQ(drop_of([] { Mod_ForName("models/missing.md2", true); }), "Mod_ForName: models/missing.md2 not found");
    EXPECT_EQ(Mod_ForName("models/short.md2", false), nullptr);
    EXPECT_EQ(drop_of([] { Mod_ForName("models/short.md2", true); }),
              "Mod_ForName: models/short.md2 has invalid length");
    // A file that is not a model: refused with its message, no model, and
    // a drop error only when the caller cannot do without it.
    {
        print_capture out;
        EXPECT_EQ(Mod_ForName("models/other.md2", false), nullptr);
        EXPECT_EQ(out.text(), "Mod_ForName: unknown fileid for models/other.md2\n");
    }
    EXPECT_EQ(drop_of([] { Mod_ForName("models/other.md2", true); }),
              "Mod_ForName: unknown fileid for models/other.md2");
    // Neither a missing file nor a refused one leaves an entry behind.
    int named = 0;
    for (int i = 0; i < mod_numknown; i++) named += mod_known[i].name[0] != 0;
    EXPECT_EQ(named, 2);
}

TEST_F(ModelCache, InlineModelsAndAMapAfterTheWorld) {
    tree.put("basekv/maps/room.bsp", room_map());
    tree.put("basekv/maps/other.bsp", room_map());
    start();
    EXPECT_EQ(drop_of([] { Mod_ForName("*1", false); }), "Mod_ForName: bad inline model number");
    R_BeginRegistration("room");
    ASSERT_NE(r_worldmodel, nullptr);
    EXPECT_EQ(r_worldmodel, &mod_known[0]);
    EXPECT_TRUE(r_world_loaded);
    gl_model* door = R_RegisterModel("*1");
    ASSERT_NE(door, nullptr);
    EXPECT_EQ(door->type, mod_brush);
    EXPECT_EQ(door->submodel, &r_worldmodel->brush->submodels[1]);
    // The door block spread by one unit.
    EXPECT_EQ(door->submodel->mins[0], 99);
    EXPECT_EQ(door->submodel->maxs[2], 97);
    EXPECT_EQ(drop_of([] { Mod_ForName("*0", false); }), "Mod_ForName: bad inline model number");
    EXPECT_EQ(drop_of([] { Mod_ForName("*2", false); }), "Mod_ForName: bad inline model number");
    print_capture out;
    EXPECT_EQ(R_RegisterModel("maps/other.bsp"), nullptr);
    EXPECT_EQ(out.text(), "Mod_LoadBrushModel: Loaded a brush model after the world\n");
}

TEST_F(ModelCache, RegistrationFreesWhatTheLevelDidNotRegisterAgain) {
    tree.put("basekv/maps/room.bsp", room_map());
    tree.put("basekv/maps/hall.bsp", room_map({"base/a", "base/b"}));
    tree.put("basekv/models/a.md2", md2({}));
    tree.put("basekv/models/b.md2", md2({}, seamed_cube(5)));
    tree.put("basekv/models/b.md3", md3({{"x.pcx"}}));
    tree.put("basekv/sprites/s.sp2", sp2({"s1.pcx"}));
    start();
    R_BeginRegistration("room");
    gl_model* a = R_RegisterModel("models/a.md2");
    ASSERT_NE(R_RegisterModel("models/b.md2"), nullptr);
    ASSERT_NE(R_RegisterModel("sprites/s.sp2"), nullptr);
    R_EndRegistration();
    std::string list = run("modellist");
    EXPECT_NE(list.find("Loaded models:\n"), std::string::npos);
    EXPECT_NE(list.find(" : maps/room.bsp\n"), std::string::npos);
    EXPECT_NE(list.find(" : models/b.md2\n"), std::string::npos);
    int total = 0;
    for (int i = 0; i < mod_numknown; i++) total += mod_known[i].extradatasize;
    EXPECT_GT(total, 0);
    EXPECT_NE(list.find("Total resident: " + std::to_string(total) + "\n"), std::string::npos) << list;

    // The next level keeps only what it registers; the same map stays.
    gl_model* world = r_worldmodel;
    R_BeginRegistration("room");
    EXPECT_EQ(r_worldmodel, world);
    EXPECT_EQ(R_RegisterModel("models/a.md2"), a);
    R_EndRegistration();
    list = run("modellist");
    EXPECT_NE(list.find(" : models/a.md2\n"), std::string::npos);
    EXPECT_EQ(list.find("models/b.md2"), std::string::npos) << list;
    EXPECT_EQ(list.find("sprites/s.sp2"), std::string::npos) << list;

    // Another map replaces the world; flushmap reloads even the same one.
    R_BeginRegistration("hall");
    EXPECT_STREQ(r_worldmodel->name, "maps/hall.bsp");
    EXPECT_EQ(r_worldmodel->brush->numtexinfo, 2);
    R_EndRegistration();
    Cvar_Set("flushmap", "1");
    r_worldmodel->extradatasize = -1;  // a loaded world would have its real size again
    R_BeginRegistration("hall");
    EXPECT_GT(r_worldmodel->extradatasize, 0);

    // gl_replacemd2 prefers the MD3 of the same name.
    Cvar_ForceSet("gl_replacemd2", "1");  // latched until a restart otherwise
    gl_model* b = R_RegisterModel("models/b.md2");
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(b->name, "models/b.md3");
    EXPECT_STREQ(R_RegisterModel("models/a.md2")->name, "models/a.md2");  // no MD3 of it
    R_EndRegistration();
}

// A damaged model named by the level is drawn as the null model; a damaged
// map is a drop error, as the level cannot be played without it.
TEST_F(ModelCache, ADamagedModelIsRefusedAndADamagedMapDropsTheLevel) {
    std::string bad = md2({});
    put32(bad, md2_num_tris, 5000);
    tree.put("basekv/maps/room.bsp", room_map());
    tree.put("basekv/maps/broken.bsp", room_map().substr(0, 400));
    tree.put("basekv/models/bad.md2", bad);
    start();
    R_BeginRegistration("room");
    {
        print_capture out;
        EXPECT_EQ(R_RegisterModel("models/bad.md2"), nullptr);
        EXPECT_EQ(out.text(), "Mod_LoadAliasMD2Model: models/bad.md2 has too many triangles: 5000 > 4096\n");
        // Asked again, the file is looked at again (and refused again).
        EXPECT_EQ(R_RegisterModel("models/bad.md2"), nullptr);
        EXPECT_NE(out.text().find("5000 > 4096\n", 60), std::string::npos);
    }
    R_EndRegistration();
    std::string message = drop_of([] { R_BeginRegistration("broken"); });
    EXPECT_EQ(message.rfind("Mod_LoadBrushModel: lump ", 0), 0u) << message;
    EXPECT_EQ(r_worldmodel, nullptr);
    EXPECT_FALSE(r_world_loaded);
}

// ============================================================================
// Maps
// ============================================================================

TEST_F(ModelCache, EveryMapCheckGivesItsMessage) {
    start();
    const std::string good = room_map({"base/a", "base/b", "base/c"});
    struct row {
        const char* what;
        std::function<void(std::string&)> spoil;
        std::string message;
    };
    auto set_dir = [](std::string& f, int lump, int32_t ofs, int32_t len) {
        memcpy(f.data() + BSP_LumpDirOffset(lump), &ofs, 4);
        memcpy(f.data() + BSP_LumpDirOffset(lump) + 4, &len, 4);
    };
    const std::string N = "maps/t.bsp";
    const row rows[] = {
        {"shorter than its header", [](std::string& f) { f.resize(159); },
         "Mod_LoadBrushModel: " + N + " has length < header length\n"},
        {"another version", [](std::string& f) { f[4] = 39; },
         "Mod_LoadBrushModel: " + N + " has wrong version number (39 should be 38)"},
        {"a lump past the end",
         [&](std::string& f) { set_dir(f, LUMP_EDGES, int32_t(f.size()) - 8, 16); },
         "Mod_LoadBrushModel: lump 11 offset " + std::to_string(good.size() - 8) + " of size 16 is out of bounds\n" +
             N + " is probably truncated or otherwise corrupted"},
        {"vertexes of a funny size",
         [&](std::string& f) { set_dir(f, LUMP_VERTEXES, lump_offset(f, LUMP_VERTEXES), 13); },
         "Mod_LoadBmodel: funny lump size in " + N},
        {"planes of a funny size",
         [&](std::string& f) { set_dir(f, LUMP_PLANES, lump_offset(f, LUMP_PLANES), 21); },
         "MOD_LoadPlanes: funny lump size in " + N},
        {"no surface edges", [&](std::string& f) { set_dir(f, LUMP_SURFEDGES, lump_offset(f, LUMP_SURFEDGES), 0); },
         "Mod_LoadSurfedges: bad surfedges count in " + N + ": 0"},
        {"a surface edge past the edges", [](std::string& f) { patch(f, LUMP_SURFEDGES, 4, 1, 0, int32_t(-4)); },
         "Mod_LoadSurfedges: bad edge number in " + N},
        {"an edge past the vertexes", [](std::string& f) { patch(f, LUMP_EDGES, 4, 2, 0, uint16_t(3)); },
         "Mod_LoadEdges: bad vertex number in " + N},
        {"a face with two edges", [](std::string& f) { patch(f, LUMP_FACES, 20, 0, 8, int16_t(2)); },
         "Mod_LoadFaces: bad edges in face 0 of " + N},
        {"a face whose edges run past the list", [](std::string& f) { patch(f, LUMP_FACES, 20, 0, 4, int32_t(1)); },
         "Mod_LoadFaces: bad edges in face 0 of " + N},
        {"a face on a missing plane", [](std::string& f) { patch(f, LUMP_FACES, 20, 0, 0, uint16_t(999)); },
         "Mod_LoadFaces: bad plane in face 0 of " + N},
        {"a face of a missing texinfo", [](std::string& f) { patch(f, LUMP_FACES, 20, 0, 10, int16_t(3)); },
         "Mod_LoadFaces: bad texinfo number"},
        {"a face of a negative texinfo", [](std::string& f) { patch(f, LUMP_FACES, 20, 0, 10, int16_t(-1)); },
         "Mod_LoadFaces: bad texinfo number"},
        {"light samples past the lighting",
         [&](std::string& f) {
             patch(f, LUMP_FACES, 20, 0, 16, int32_t(0));
             patch(f, LUMP_FACES, 20, 0, 12, uint8_t(0));
             f.append(4, '\x40');
             set_dir(f, LUMP_LIGHTING, int32_t(f.size()) - 2, 2);
         },
         "Mod_LoadFaces: bad light offset in face 0 of " + N},
        {"an animation frame past the texinfos", [](std::string& f) { patch(f, LUMP_TEXINFO, 76, 1, 72, int32_t(3)); },
         "Mod_LoadTexinfo: bad animation frame in " + N},
        {"a leaf listing faces past the list", [](std::string& f) { patch(f, LUMP_LEAFS, 28, 1, 22, uint16_t(5)); },
         "Mod_LoadLeafs: " + N + " has bad surfaces in leaf 1"},
        {"a leaf in a negative area", [](std::string& f) { patch(f, LUMP_LEAFS, 28, 1, 6, int16_t(-2)); },
         "Mod_LoadLeafs: " + N + " has bad area in leaf 1"},
        {"a leaf in area 256", [](std::string& f) { patch(f, LUMP_LEAFS, 28, 1, 6, int16_t(256)); },
         "Mod_LoadLeafs: " + N + " has bad area in leaf 1"},
        {"a leaf of the contents that mark nodes", [](std::string& f) { patch(f, LUMP_LEAFS, 28, 1, 0, int32_t(-1)); },
         "Mod_LoadLeafs: " + N + " has bad contents in leaf 1"},
        {"a leaf of cluster -2", [](std::string& f) { patch(f, LUMP_LEAFS, 28, 1, 4, int16_t(-2)); },
         "Mod_LoadLeafs: " + N + " has bad cluster in leaf 1"},
        {"a node on a missing plane", [](std::string& f) { patch(f, LUMP_NODES, 28, 0, 0, int32_t(999)); },
         "Mod_LoadNodes: " + N + " has bad plane in node 0"},
        {"a node with a child past the leafs", [](std::string& f) { patch(f, LUMP_NODES, 28, 0, 4, int32_t(-9999)); },
         "Mod_LoadNodes: " + N + " has bad child in node 0"},
        {"a node that is its own child", [](std::string& f) { patch(f, LUMP_NODES, 28, 1, 4, int32_t(1)); },
         "Mod_LoadNodes: " + N + " has bad child in node 1"},
        // Two nodes pointing at each other would make every walk run for ever.
        {"a node below two nodes", [](std::string& f) {
             int32_t child;
             memcpy(&child, f.data() + lump_offset(f, LUMP_NODES) + 4, 4);
             patch(f, LUMP_NODES, 28, int(child), 4, int32_t(0));
         },
         "Mod_LoadNodes: " + N + " has shared node below node "},
        {"a node listing faces past the faces", [](std::string& f) { patch(f, LUMP_NODES, 28, 0, 26, uint16_t(2)); },
         "Mod_LoadNodes: " + N + " has bad faces in node 0"},
        {"a submodel with faces past the faces", [](std::string& f) { patch(f, LUMP_MODELS, 48, 1, 44, int32_t(2)); },
         "LoadSubmodels: bad faces\n"},
        {"a marked surface past the faces", [](std::string& f) {
             f.append(2, '\x05');
             memcpy(f.data() + BSP_LumpDirOffset(LUMP_MARKSURFACES), std::to_string(0).c_str(), 0);
             int32_t ofs = int32_t(f.size()) - 2, len = 2;
             memcpy(f.data() + BSP_LumpDirOffset(LUMP_MARKSURFACES), &ofs, 4);
             memcpy(f.data() + BSP_LumpDirOffset(LUMP_MARKSURFACES) + 4, &len, 4);
         },
         "Mod_ParseMarksurfaces: bad surface number"},
        {"visibility of a huge cluster count", [&](std::string& f) {
             std::string vis(12, 0);
             put32(vis, 0, 70000);
             int32_t ofs = int32_t(f.size());
             f += vis;
             set_dir(f, LUMP_VISIBILITY, ofs, 12);
         },
         "Mod_LoadVisibility: " + N + " has bad visibility header"},
        {"a visibility row outside the lump", [&](std::string& f) {
             std::string vis(12, 0);
             put32(vis, 0, 1);
             put32(vis, 4, 12);
             put32(vis, 8, 4);
             int32_t ofs = int32_t(f.size());
             f += vis;
             set_dir(f, LUMP_VISIBILITY, ofs, 12);
         },
         "Mod_LoadVisibility: " + N + " has bad visibility offset for cluster 0"},
    };
    for (size_t i = 0; i <= std::size(rows); i++) {
        std::string f = good;
        const row r = i < std::size(rows) ? rows[i] : row{"the good map", [](std::string&) {}, ""};
        r.spoil(f);
        gl_model* world = &mod_known[0];
        Mod_Free(world);
        Com_StrCopy(world->name, N.c_str(), sizeof world->name);
        std::string message = drop_of([&] {
            Mod_LoadBrushModel(world, reinterpret_cast<const uint8_t*>(f.data()), f.size());
        });
        EXPECT_EQ(message.substr(0, r.message.size()), r.message) << r.what;
        EXPECT_EQ(message.empty(), r.message.empty()) << r.what << ": " << message;
        Mod_Free(world);  // the hunk of a failed load goes with its entry
    }
}

TEST_F(ModelCache, TheWorldHoldsTheMapsFacesTreeAndAnimations) {
    start();
    std::string f = room_map({"base/a", "base/b", "base/c", "base/d"});
    // Texinfo 1 -> 2 -> 1 is a two-frame animation; 3 -> 2 leads into it
    // without coming back to 3 (cut at the longest chain instead of looping).
    patch(f, LUMP_TEXINFO, 76, 1, 72, int32_t(2));
    patch(f, LUMP_TEXINFO, 76, 2, 72, int32_t(1));
    patch(f, LUMP_TEXINFO, 76, 3, 72, int32_t(2));
    // The face's texture axes: s along x, t along y, offset 8 on s.
    const float vecs[2][4] = {{1, 0, 0, 8}, {0, 1, 0, 0}};
    patch(f, LUMP_TEXINFO, 76, 0, 0, vecs);
    gl_model* world = &mod_known[0];
    Com_StrCopy(world->name, "maps/t.bsp", sizeof world->name);
    Mod_LoadBrushModel(world, reinterpret_cast<const uint8_t*>(f.data()), f.size());
    const world_data* w = world->brush;
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->texinfo[0].numframes, 1);
    EXPECT_EQ(w->texinfo[1].numframes, 2);
    EXPECT_EQ(w->texinfo[2].numframes, 2);
    EXPECT_EQ(w->texinfo[3].numframes, MAX_TEXINFO_ANIMATION);
    EXPECT_EQ(w->texinfo[1].next, &w->texinfo[2]);
    // The one face: a triangle (0,0,0) (16,0,0) (0,16,0).
    ASSERT_EQ(w->numsurfaces, 1);
    const msurface& s = w->surfaces[0];
    EXPECT_EQ(s.texturemins[0], 0);  // s runs 8..24: floor(8/16)*16
    EXPECT_EQ(s.extents[0], 32);     // ceil(24/16)*16 - 0
    EXPECT_EQ(s.extents[1], 16);
    ASSERT_NE(s.polys, nullptr);
    ASSERT_EQ(s.polys->numverts, 3);
    // Vertex 1 (16, 0, 0): s = (16 + 8) / 64 on the stand-in wall of 64 texels.
    const float* v1 = s.polys->verts + POLY_VERTEX_FLOATS;
    EXPECT_FLOAT_EQ(v1[0], 16);
    EXPECT_FLOAT_EQ(v1[3], 24.0f / 64);
    EXPECT_FLOAT_EQ(v1[5], (24.0f - 0 + s.light_s * 16 + 8) / 2048);
    EXPECT_EQ(s.lightmaptexturenum, 1);
    EXPECT_EQ(s.samples, nullptr);  // the map has no lighting
    // Every leaf's parent chain ends at the head node of the world or of an
    // inline model; those have no parent.
    std::set<const mnode*> heads;
    for (int i = 0; i < w->numsubmodels; i++) heads.insert(w->submodels[i].headnode);
    EXPECT_EQ(w->submodels[0].headnode, &w->nodes[0]);
    for (const mnode* head : heads) EXPECT_EQ(head->parent, nullptr);
    for (int i = 1; i < w->numleafs; i++) {
        const mnode* n = reinterpret_cast<const mnode*>(&w->leafs[i]);
        int steps = 0;
        while (n->parent && steps < 10000) n = n->parent, steps++;
        EXPECT_EQ(heads.count(n), 1u) << "leaf " << i;
    }
    // A point inside the room is in an empty leaf; one inside a wall solid.
    const float inside[3] = {128, 128, 64}, wall[3] = {-4, 128, 64};
    EXPECT_EQ(Mod_PointInLeaf(inside, world)->contents, 0);
    EXPECT_EQ(Mod_PointInLeaf(wall, world)->contents & CONTENTS_SOLID, CONTENTS_SOLID);
    gl_model empty{};
    EXPECT_EQ(drop_of([&] { Mod_PointInLeaf(inside, &empty); }), "Mod_PointInLeaf: bad model");
    Mod_Free(world);
}

// Visibility rows: literal bytes, runs of zero bytes, a run that would pass
// the row's end stops there, a row the lump cuts short reads as not visible.
TEST_F(ModelCache, VisibilityRowsDecompress) {
    start();
    // 20 clusters: rows of 3 bytes.
    std::string vis(4 + 8 * 20, 0);
    put32(vis, 0, 20);
    std::vector<std::string> rows = {
        std::string("\x05\x06\x07", 3),   // literal
        std::string("\x00\x02\x09", 3),   // two zeros then 9
        std::string("\x0f\x00\x09", 3),   // a run of 9 past the row's end
        std::string("\x0f", 1),           // the lump ends inside the row
    };
    std::vector<int32_t> offsets;
    for (const std::string& r : rows) {
        offsets.push_back(int32_t(vis.size()));
        vis += r;
    }
    for (int c = 0; c < 20; c++) put32(vis, 4 + 8 * size_t(c), offsets[size_t(c % 4 == 3 ? 0 : c % 4)]);
    put32(vis, 4 + 8 * 3, offsets[3]);
    std::string f = room_map();
    int32_t ofs = int32_t(f.size());
    f += vis;
    memcpy(f.data() + BSP_LumpDirOffset(LUMP_VISIBILITY), &ofs, 4);
    int32_t len = int32_t(vis.size());
    memcpy(f.data() + BSP_LumpDirOffset(LUMP_VISIBILITY) + 4, &len, 4);
    gl_model* world = &mod_known[0];
    Com_StrCopy(world->name, "maps/v.bsp", sizeof world->name);
    Mod_LoadBrushModel(world, reinterpret_cast<const uint8_t*>(f.data()), f.size());
    EXPECT_EQ(Mod_VisRowBytes(world), 3);
    struct expect {
        int cluster;
        std::vector<uint8_t> row;
    } cases[] = {
        {0, {5, 6, 7}}, {1, {0, 0, 9}}, {2, {0x0f, 0, 0}}, {3, {0x0f, 0, 0}},
    };
    for (const expect& e : cases) {
        const uint8_t* row = Mod_ClusterPVS(e.cluster, world);
        EXPECT_EQ(std::vector<uint8_t>(row, row + 3), e.row) << "cluster " << e.cluster;
        // Nothing of the buffer past the row is written over (the next call's
        // bytes stay what they were set to).
    }
    // Cluster -1 and a world without visibility: everything visible.
    const uint8_t* all = Mod_ClusterPVS(-1, world);
    EXPECT_EQ(all[0], 0xff);
    EXPECT_EQ(all[MOD_VIS_ROW - 1], 0xff);
    Mod_Free(world);
}

// ============================================================================
// Lightmaps
// ============================================================================

TEST_F(ModelCache, LightmapBlocksPlaceFacesInTheLowestRoom) {
    int allocated[LIGHTMAP_BLOCK] = {};
    int x = -1, y = -1;
    ASSERT_TRUE(LM_AllocBlock(allocated, 100, 10, &x, &y));
    EXPECT_EQ(x, 0);
    EXPECT_EQ(y, 0);
    // The 28 columns right of it are lower: the next goes there.
    ASSERT_TRUE(LM_AllocBlock(allocated, 20, 5, &x, &y));
    EXPECT_EQ(x, 100);
    EXPECT_EQ(y, 0);
    // Too wide for what is left lower: on top of the first.
    ASSERT_TRUE(LM_AllocBlock(allocated, 50, 5, &x, &y));
    EXPECT_EQ(x, 0);
    EXPECT_EQ(y, 10);
    EXPECT_FALSE(LM_AllocBlock(allocated, 129, 1, &x, &y));
    EXPECT_FALSE(LM_AllocBlock(allocated, 10, 125, &x, &y));
    EXPECT_TRUE(LM_AllocBlock(allocated, 10, 118, &x, &y));
}

TEST_F(ModelCache, LightmapsFollowTheStylesAndClampBrightColours) {
    start();
    mtexinfo tex{};
    msurface s{};
    s.texinfo = &tex;
    s.extents[0] = 16;  // 2 x 1 luxels
    s.extents[1] = 0;
    // Two styles: luxels (100, 50, 10) (200, 0, 0) of style 0, then
    // (10, 10, 10) (100, 100, 100) of style 5.
    const uint8_t samples[] = {100, 50, 10, 200, 0, 0, 10, 10, 10, 100, 100, 100};
    s.samples = samples;
    s.styles[0] = 0;
    s.styles[1] = 5;
    s.styles[2] = s.styles[3] = 255;
    render_lightstyle styles[MAX_LIGHTSTYLES];
    for (auto& st : styles) st = {{1, 1, 1}, 3};
    styles[5] = {{2, 0, 0.5f}, 2.5f};
    GL_BeginBuildingLightmaps(nullptr);
    uint8_t out[8];
    R_BuildLightMap(&s, out, 8, styles);
    // Luxel 0: (100 + 20, 50 + 0, 10 + 5); luxel 1: (200 + 200, 0, 0 + 50)
    // scaled so the brightest channel is 255, which is also the alpha.
    EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{120, 50, 15, 120}));
    EXPECT_EQ(std::vector<uint8_t>(out + 4, out + 8), (std::vector<uint8_t>{255, 0, 31, 255}));
    // Without samples: full white.
    s.samples = nullptr;
    R_BuildLightMap(&s, out, 8, styles);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{255, 255, 255, 255}));
    // gl_coloredlightmaps 0: grey.
    Cvar_Get("gl_coloredlightmaps", "0", 0);
    GL_BeginBuildingLightmaps(nullptr);
    s.samples = samples;
    R_BuildLightMap(&s, out, 8, nullptr);
    EXPECT_EQ(out[0], out[1]);
    EXPECT_EQ(out[1], out[2]);
    EXPECT_EQ(out[0], (110 + 60 + 20) / 3);
    // A lightmap of 30 x 29 luxels (870) cannot be built; unlit faces have none.
    s.extents[0] = 29 * 16;
    s.extents[1] = 28 * 16;
    EXPECT_EQ(drop_of([&] { R_BuildLightMap(&s, out, 8, nullptr); }), "Bad s_blocklights size");
    tex.flags = TEXF_WARP;
    EXPECT_EQ(drop_of([&] { R_BuildLightMap(&s, out, 8, nullptr); }), "R_BuildLightMap called for non-lit surface");
}

// A face whose lightmap could never fit a block (or whose texture axes are
// not numbers) is refused when the map loads, rather than ending the program
// when it is placed or overflowing the luxel count.
TEST_F(ModelCache, AFaceWithoutAPlaceableLightmapIsRefused) {
    start();
    const float nan = std::nanf("");
    struct row {
        const char* what;
        float vecs[2][4];
    } rows[] = {
        {"16 units of x over 3200 texels", {{200, 0, 0, 0}, {0, 0.01f, 0, 0}}},
        {"texture axes that are not numbers", {{nan, nan, nan, 0}, {0, 1, 0, 0}}},
        {"an offset far out", {{1, 0, 0, 3e9f}, {0, 1, 0, 0}}},
    };
    for (const row& r : rows) {
        std::string f = room_map();
        patch(f, LUMP_TEXINFO, 76, 0, 0, r.vecs);
        gl_model* world = &mod_known[0];
        Com_StrCopy(world->name, "maps/w.bsp", sizeof world->name);
        EXPECT_EQ(drop_of([&] { Mod_LoadBrushModel(world, reinterpret_cast<const uint8_t*>(f.data()), f.size()); }),
                  "Mod_LoadFaces: bad surface extents in face 0 of maps/w.bsp")
            << r.what;
        Mod_Free(world);
    }
}

// ============================================================================
// The sample data
// ============================================================================

// Every model and map of the generated sample data loads through the null
// renderer's cache, so headless runs check them as a window does.
TEST_F(ModelCache, EverySampleModelAndMapLoads) {
    std::string pak = std::string(T2_BUILD_DIR) + "/basekv/pak0.pak";
    if (!std::filesystem::exists(pak)) GTEST_SKIP() << "no sample data at " << pak;
    std::filesystem::create_directories(tree.path("basekv"));
    std::filesystem::copy_file(pak, tree.path("basekv/pak0.pak"));
    start();
    // The pack's directory: "PACK", its offset and length, 64-byte entries
    // of a 56-byte name, an offset and a length.
    std::string bytes = read_bytes(pak);
    ASSERT_GE(bytes.size(), 12u);
    int32_t dirofs, dirlen;
    memcpy(&dirofs, bytes.data() + 4, 4);
    memcpy(&dirlen, bytes.data() + 8, 4);
    std::vector<std::string> names;
    for (int32_t at = dirofs; at + 64 <= dirofs + dirlen && size_t(at) + 64 <= bytes.size(); at += 64) {
        std::string name(bytes.data() + at, strnlen(bytes.data() + at, 56));
        for (const char* ext : {".md2", ".md3", ".sp2", ".bsp"})
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ext) == 0) names.push_back(name);
    }
    int count = 0;
    ASSERT_FALSE(names.empty());
    std::set<std::string> kinds;
    for (const std::string& name : names) {
        std::string error = drop_of([&] {
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".bsp") == 0) {
                std::string map = name.substr(5, name.size() - 9);
                R_BeginRegistration(map.c_str());
                EXPECT_NE(r_worldmodel, nullptr) << name;
            } else {
                EXPECT_NE(R_RegisterModel(name.c_str()), nullptr) << name;
            }
        });
        EXPECT_EQ(error, "") << name;
        kinds.insert(name.substr(name.size() - 3));
        count++;
    }
    EXPECT_EQ(kinds, (std::set<std::string>{"bsp", "md2", "md3", "sp2"}));
}

// ============================================================================
// The OpenGL renderer's registration (over the recording GL)
// ============================================================================

// The OpenGL renderer registers through the same cache with real images:
// walls get their textures (texture coordinates divided by the texture's
// size), lightmap blocks are uploaded as textures 1025 and up, and the end
// of the registration frees the images no model uses any more.
TEST_F(ModelCache, TheOpenGLRendererLoadsImagesAndUploadsLightmapBlocks) {
    tree.put("basekv/maps/room.bsp", room_map({"base/wall"}));
    tree.put("basekv/maps/hall.bsp", room_map({"base/other"}));
    tree.put("basekv/textures/base/wall.wal", image_files::wal("base/wall", 32, 16, std::vector<uint8_t>(512, 7)));
    tree.put("basekv/models/a.md2", md2({"models/a/skin.pcx"}));
    tree.put("basekv/models/a/skin.pcx", image_files::pcx(8, 8, std::vector<uint8_t>(64, 3)));
    fake_gl_reset();
    fake_gl_install();
    glConfig = gl_config{};
    glConfig.max_texture_size = 2048;
    glState = gl_state{};
    GL_RegisterImageVariables();
    tree.start();
    GL_InitImageTable();
    Mod_Init();
    R_InstallGL();
    fake_gl_clear_calls();

    re.BeginRegistration("room");
    render_model* a = re.RegisterModel("models/a.md2");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(r_worldmodel, nullptr);
    const mtexinfo& tex = r_worldmodel->brush->texinfo[0];
    ASSERT_NE(tex.image, nullptr);
    EXPECT_STREQ(tex.image->name, "textures/base/wall");
    EXPECT_EQ(tex.image->width, 32);
    // Vertex 1 of the one face, (16, 0, 0), with the zero texture axes of
    // the builder: s = 0 whatever the size; the lightmap sits at (8, 8) texels.
    const float* v1 = r_worldmodel->brush->surfaces[0].polys->verts + POLY_VERTEX_FLOATS;
    EXPECT_FLOAT_EQ(v1[5], 8.0f / 2048);
    gl_image* skin = a->alias->meshes[0].skins[0];
    ASSERT_NE(skin, nullptr);
    // One static block, uploaded as texture 1025 (1024 is the dynamic one).
    bool block_uploaded = false;
    GLuint bound = 0;
    for (const fake_gl_call& c : fake_gl_calls()) {
        if (c.name == "glBindTexture") bound = GLuint(c.args[1]);
        if (c.name == "glTexImage2D" && bound == GLuint(TEXNUM_LIGHTMAPS + 1)) {
            block_uploaded = true;
            EXPECT_EQ(c.args[3], LIGHTMAP_BLOCK);
            EXPECT_EQ(c.args[4], LIGHTMAP_BLOCK);
        }
    }
    EXPECT_TRUE(block_uploaded);
    EXPECT_EQ(gl_lms_blocks, 1);
    re.EndRegistration();
    EXPECT_NE(skin->texnum, 0);

    // The next level uses neither the wall nor the model: both go, images too.
    re.BeginRegistration("hall");
    re.EndRegistration();
    EXPECT_EQ(skin->texnum, 0);
    EXPECT_EQ(r_worldmodel->brush->texinfo[0].image, r_notexture);  // no such wall

    Mod_FreeAll();
    GL_ShutdownImageTable();
    GL_UnregisterImageVariables();
    kgl = kgl_table{};
    glConfig = gl_config{};
    glState = gl_state{};
    R_InstallNull();
}

}  // namespace
