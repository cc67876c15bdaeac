// The renderer's world reader fed arbitrary map files: every face, edge,
// leaf, node, marked surface and visibility row that lies must be refused,
// so that the walks below (the leaf of a point, each leaf's visibility row,
// every face's polygon and lightmap) stay inside the world's tables.
// Seeds: small maps from the collision tests' builder.
#include "fuzz/mdl_fuzz.h"
#include "tests/unit/cm_maps.h"

namespace {

std::vector<std::string> seeds() {
    std::vector<std::string> out;
    cm_maps::map room;
    cm_maps::add_room(room.world, 0, 0, 0, 256, 256, 128);
    room.inline_models.push_back({cm_maps::box(10, 10, 0, 40, 40, 64)});
    for (const cm_maps::map& m : {room, cm_maps::two_rooms()}) {
        std::vector<uint8_t> bytes = cm_maps::build(m);
        out.emplace_back(bytes.begin(), bytes.end());
    }
    return out;
}

void check_world(gl_model* m) {
    using mdl_fuzz::check;
    check(m->type == mod_brush && m->brush && m->submodel);
    const world_data* w = m->brush;
    float sum = 0;
    for (int i = 0; i < w->numsurfaces; i++) {
        const msurface& s = w->surfaces[i];
        check(s.polys && s.polys->numverts >= MIN_FACE_EDGES && s.polys->numverts <= MAX_FACE_EDGES);
        for (int v = 0; v < s.polys->numverts * POLY_VERTEX_FLOATS; v++) sum += s.polys->verts[v];
        if (!(s.texinfo->flags & TEXF_UNLIT)) {
            uint8_t luxels[MAX_LIGHTMAP_LUXELS * 4];
            R_BuildLightMap(&s, luxels, ((s.extents[0] >> 4) + 1) * 4, nullptr);
            sum += luxels[0];
        }
    }
    for (int i = 0; i < w->numleafs; i++) {
        const mleaf& leaf = w->leafs[i];
        for (int j = 0; j < leaf.nummarksurfaces; j++) sum += float(leaf.firstmarksurface[j]->numedges);
        const uint8_t* row = Mod_ClusterPVS(leaf.cluster, m);
        sum += row[Mod_VisRowBytes(m) - 1];
    }
    const float points[3][3] = {{0, 0, 0}, {100, 50, 20}, {-5000, 3000, 99999}};
    for (const auto& p : points) sum += float(Mod_PointInLeaf(p, m)->contents);
    mdl_fuzz::sink = sum;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    mdl_fuzz::start(argc, argv, seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    mdl_fuzz::run(Mod_LoadBrushModel, data, size, 0, check_world);
    return 0;
}
