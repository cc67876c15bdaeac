// The world phase over the recording GL: the far plane of skydistance, the
// visibility rows and the frustum keeping the walk to what can be seen (on
// the sample city), light styles rebuilding the lightmaps that use them, and
// a view without world clearing only its depth.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/core.h"
#include "filesystem/filesystem.h"
#include "renderer/r_image.h"
#include "renderer/r_model.h"
#include "renderer/r_world.h"
#include "tests/support/archive_writer.h"
#include "tests/support/core_fixture.h"
#include "tests/support/fake_gl.h"
#include "world/bsp_file.h"

namespace {

TEST(WorldFarPlane, FollowsTheSkyDistance) {
    struct row {
        int distance;
        float far;
    } rows[] = {{4096, 8192}, {100000, 65536}, {0, 2}, {2300, 4096}, {512, 1024}};
    for (const row& r : rows) EXPECT_EQ(R_FarDistance(r.distance), r.far) << r.distance;
}

// The sample data's maps on the recording GL, drawn at 640 x 480.
struct WorldView : testing::Test {
    game_tree tree;
    render_lightstyle styles[MAX_LIGHTSTYLES];
    void SetUp() override {
        std::string pak = std::string(T2_BUILD_DIR) + "/basekv/pak0.pak";
        if (!std::filesystem::exists(pak)) GTEST_SKIP() << "no sample data";
        t2_core_init_for_tests();
        Com_RegisterVariables();
        std::filesystem::create_directories(tree.path("basekv"));
        std::filesystem::copy_file(pak, tree.path("basekv/pak0.pak"));
        fake_gl_reset();
        fake_gl_install();
        glConfig = gl_config{};
        glConfig.max_texture_size = 2048;
        glState = gl_state{};
        glState.window_width = 640;
        glState.window_height = 480;
        GL_RegisterImageVariables();
        tree.start();
        GL_InitImageTable();
        Mod_Init();
        Mod_UseGLBackend();
        R_InitWorld();
        for (auto& s : styles) s = {{1, 1, 1}, 3};
    }
    void TearDown() override {
        if (IsSkipped()) return;
        Mod_FreeAll();
        R_ShutdownWorld();
        GL_ShutdownImageTable();
        GL_UnregisterImageVariables();
        kgl = kgl_table{};
        glConfig = gl_config{};
        glState = gl_state{};
    }
    render_view view_at(float x, float y, float z, float pitch, float yaw, float time = 0) {
        render_view v{};
        v.width = 640;
        v.height = 480;
        v.fov_x = 90;
        v.fov_y = 73.74f;
        v.vieworg[0] = x, v.vieworg[1] = y, v.vieworg[2] = z;
        v.viewangles[0] = pitch, v.viewangles[1] = yaw;
        v.time = time;
        v.lightstyles = styles;
        return v;
    }
    // Leafs marked visible and whether each lies in a cluster of the view's row.
    int marked_leafs(bool* all_in_row, int cluster) {
        const world_data* w = r_worldmodel->brush;
        int visframe = -1;
        for (int i = 0; i < w->numleafs; i++) visframe = std::max(visframe, w->leafs[i].visframe);
        const uint8_t* row = Mod_ClusterPVS(cluster, r_worldmodel);
        int n = 0;
        *all_in_row = true;
        for (int i = 0; i < w->numleafs; i++) {
            const mleaf& leaf = w->leafs[i];
            if (leaf.visframe != visframe || leaf.cluster < 0) continue;
            n++;
            if (!(row[leaf.cluster >> 3] & (1 << (leaf.cluster & 7)))) *all_in_row = false;
        }
        return n;
    }
};

// A copy of a sample map whose visibility lets every cluster see only
// itself (the rows compressed as the format says: zero bytes as runs), as
// a loose file "maps/<name>.bsp".
void put_map_seeing_only_itself(const game_tree& tree, const char* from, const char* name) {
    void* data = nullptr;
    int length = FS_LoadFile(from, &data);
    ASSERT_GT(length, 0) << from;
    std::string bsp(static_cast<const char*>(data), size_t(length));
    FS_FreeFile(data);
    int32_t vis_ofs, vis_len;
    memcpy(&vis_ofs, bsp.data() + BSP_LumpDirOffset(LUMP_VISIBILITY), 4);
    memcpy(&vis_len, bsp.data() + BSP_LumpDirOffset(LUMP_VISIBILITY) + 4, 4);
    int32_t clusters;
    memcpy(&clusters, bsp.data() + vis_ofs, 4);
    int row_bytes = (clusters + 7) / 8;
    std::string vis(4 + 8 * size_t(clusters), 0);
    memcpy(vis.data(), &clusters, 4);
    for (int c = 0; c < clusters; c++) {
        int32_t at = int32_t(vis.size());
        memcpy(vis.data() + 4 + 8 * size_t(c), &at, 4);
        memcpy(vis.data() + 8 + 8 * size_t(c), &at, 4);
        for (int b = 0; b < row_bytes; b++) {
            uint8_t byte = b == c / 8 ? uint8_t(1 << (c % 8)) : 0;
            if (byte) vis += char(byte);
            else vis += std::string("\0\1", 2);
        }
    }
    int32_t ofs = int32_t(bsp.size()), len = int32_t(vis.size());
    bsp += vis;
    memcpy(bsp.data() + BSP_LumpDirOffset(LUMP_VISIBILITY), &ofs, 4);
    memcpy(bsp.data() + BSP_LumpDirOffset(LUMP_VISIBILITY) + 4, &len, 4);
    tree.put(std::string("basekv/maps/") + name + ".bsp", bsp);
    FS_FlushListingCache();
}

// From the city's start corner, looking along the towers, with visibility
// that lets the start cluster see only itself: the walk reaches only leafs
// of that cluster, far fewer than with r_novis 1; turning into the corner,
// the frustum culls most of the rest, and r_nocull draws it again.
TEST_F(WorldView, VisibilityAndTheFrustumKeepTheCityWalkSmall) {
    put_map_seeing_only_itself(tree, "maps/city.bsp", "cityvis");
    R_BeginRegistration("cityvis");
    ASSERT_NE(r_worldmodel, nullptr);
    ASSERT_NE(r_worldmodel->brush->vis, nullptr);
    const float eye[3] = {-3264, -2112, 48};
    int cluster = Mod_PointInLeaf(eye, r_worldmodel)->cluster;
    ASSERT_GE(cluster, 0);
    render_view along = view_at(eye[0], eye[1], eye[2], 0, 45);
    R_RenderWorldView(along);
    world_counters with_vis = r_world_counters;
    bool in_row = false;
    int marked = marked_leafs(&in_row, cluster);
    EXPECT_TRUE(in_row);
    // Exactly the leafs of the view's cluster are marked.
    int of_cluster = 0;
    for (int i = 0; i < r_worldmodel->brush->numleafs; i++) of_cluster += r_worldmodel->brush->leafs[i].cluster == cluster;
    EXPECT_EQ(marked, of_cluster);
    EXPECT_GT(with_vis.leafs, 0);
    EXPECT_LE(with_vis.leafs, marked);

    // gl_lockpvs keeps the marks when the view moves to another cluster.
    Cvar_Set("gl_lockpvs", "1");
    render_view moved = view_at(0, 0, 300, 0, 45);
    R_RenderWorldView(moved);
    EXPECT_EQ(marked_leafs(&in_row, cluster), marked);
    Cvar_Set("gl_lockpvs", "0");

    Cvar_Set("r_novis", "1");
    R_RenderWorldView(along);
    world_counters without_vis = r_world_counters;
    Cvar_Set("r_novis", "0");
    printf("city from the start: %d leafs %d surfaces seeing one cluster, %d leafs %d surfaces with r_novis 1\n",
           with_vis.leafs, with_vis.surfaces, without_vis.leafs, without_vis.surfaces);
    EXPECT_LT(with_vis.surfaces * 10, without_vis.surfaces);
    EXPECT_LT(with_vis.leafs * 10, without_vis.leafs);

    // Into the corner with everything visible: the frustum leaves little.
    Cvar_Set("r_novis", "1");
    render_view corner = view_at(eye[0], eye[1], eye[2], 0, 225);
    R_RenderWorldView(corner);
    world_counters into_corner = r_world_counters;
    EXPECT_LT(into_corner.surfaces * 4, without_vis.surfaces);
    // Without culling the corner view draws every surface: at least what the
    // view along the city draws (all of it when the whole city is in front).
    Cvar_Set("r_nocull", "1");
    R_RenderWorldView(corner);
    EXPECT_GE(r_world_counters.surfaces, without_vis.surfaces);
    EXPECT_GT(r_world_counters.surfaces, into_corner.surfaces * 4);
    Cvar_Set("r_nocull", "0");
    Cvar_Set("r_novis", "0");
}

// A light style a wall uses changing brightness rebuilds that wall's
// lightmap in its block (at the face's place), with the luxels scaled.
TEST_F(WorldView, AChangedLightStyleRebuildsTheLightmapsThatUseIt) {
    R_BeginRegistration("box1");
    ASSERT_NE(r_worldmodel, nullptr);
    ASSERT_NE(r_worldmodel->brush->lightdata, nullptr);
    render_view v = view_at(-200, -200, 120, 15, 45);
    R_RenderWorldView(v);
    // The first view finds the styles as they were built (full brightness).
    EXPECT_EQ(r_world_counters.lightmap_updates, 0);
    fake_gl_clear_calls();
    styles[0] = {{0.5f, 0.5f, 0.5f}, 1.5f};
    R_RenderWorldView(v);
    int updates = r_world_counters.lightmap_updates;
    EXPECT_GT(updates, 0);
    std::vector<fake_gl_call> subs = fake_gl_calls_named("glTexSubImage2D");
    ASSERT_EQ(int(subs.size()), updates);
    // Half brightness: no luxel above 128 (they were up to 255).
    for (const fake_gl_call& c : subs)
        for (size_t i = 0; i + 3 < c.pixels.size(); i += 4) ASSERT_LE(c.pixels[i], 128);
    // Unchanged styles: nothing rebuilt again.
    fake_gl_clear_calls();
    R_RenderWorldView(v);
    EXPECT_EQ(r_world_counters.lightmap_updates, 0);
    EXPECT_EQ(fake_gl_count("glTexSubImage2D"), 0);
}

// A dynamic light over box1's floor rebuilds the floor's lightmap brighter
// around the light's foot point; once the light is gone the lightmap is
// rebuilt once more without it, and then left alone.
TEST_F(WorldView, ADynamicLightBrightensTheFloorBelowItForOneFrame) {
    R_BeginRegistration("box1");
    ASSERT_NE(r_worldmodel, nullptr);
    render_view v = view_at(-200, -200, 120, 15, 45);
    R_RenderWorldView(v);
    fake_gl_clear_calls();
    R_RenderWorldView(v);
    EXPECT_EQ(r_world_counters.lightmap_updates, 0);

    // The floor's top is at z 0: a red light 40 units above it, reaching 200.
    render_dlight light{{0, 0, 40}, {1, 0, 0}, 200};
    v.dlights = &light;
    v.num_dlights = 1;
    fake_gl_clear_calls();
    R_RenderWorldView(v);
    EXPECT_GT(r_world_counters.lightmap_updates, 0);
    // Some luxel got more red than green (the lightmaps are grey otherwise).
    bool reddened = false;
    for (const fake_gl_call& c : fake_gl_calls_named("glTexSubImage2D"))
        for (size_t i = 0; i + 3 < c.pixels.size(); i += 4) reddened |= c.pixels[i] > c.pixels[i + 1] + 40;
    EXPECT_TRUE(reddened);
    int lit = r_world_counters.lightmap_updates;

    v.dlights = nullptr;
    v.num_dlights = 0;
    fake_gl_clear_calls();
    R_RenderWorldView(v);
    EXPECT_EQ(r_world_counters.lightmap_updates, lit);  // back to what the map says
    for (const fake_gl_call& c : fake_gl_calls_named("glTexSubImage2D"))
        for (size_t i = 0; i + 3 < c.pixels.size(); i += 4) ASSERT_LE(c.pixels[i], c.pixels[i + 1] + 8);
    R_RenderWorldView(v);
    EXPECT_EQ(r_world_counters.lightmap_updates, 0);
}

// A view without world draws nothing of it and clears only the depth of its
// own rectangle.
TEST_F(WorldView, AViewWithoutWorldClearsOnlyItsDepth) {
    R_BeginRegistration("box1");
    render_view v = view_at(0, 0, 48, 0, 0);
    v.x = 10, v.y = 20, v.width = 100, v.height = 50;
    v.rdflags = RDF_NOWORLDMODEL;
    fake_gl_clear_calls();
    R_RenderWorldView(v);
    EXPECT_EQ(r_world_counters.surfaces, 0);
    EXPECT_EQ(fake_gl_count("glBegin"), 0);
    std::vector<fake_gl_call> scissor = fake_gl_calls_named("glScissor");
    ASSERT_EQ(scissor.size(), 1u);
    EXPECT_EQ(scissor[0].args, (std::vector<double>{10, 480 - 50 - 20, 100, 50}));
    std::vector<fake_gl_call> clears = fake_gl_calls_named("glClear");
    ASSERT_EQ(clears.size(), 1u);
    EXPECT_EQ(clears[0].args[0], double(GL_DEPTH_BUFFER_BIT));
}

}  // namespace
