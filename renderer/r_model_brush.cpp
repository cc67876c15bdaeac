// The world as the renderer holds it, read from a map file through the
// checked view of world/bsp_file.h (the collision model reads the same view):
// the faces with their extents, polygons and lightmap places, the texture
// infos with their animation chains, the tree with its parents, the leafs'
// surface lists, the visibility rows and the inline models. Everything lives
// in one hunk, released in one step.
//
// Every index a record holds is checked against the table it points into
// before anything follows it, so the drawing code can trust the world.
//
// Index of this file:
//   The hunk and lump helpers
//   Geometry lumps
//   Texture infos
//   Faces
//   Leafs, nodes and submodels
//   The loader
#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/core.h"
#include "renderer/r_model.h"
#include "world/bsp_file.h"

// ---------------------------------------------------------------------------
// The hunk and lump helpers

namespace {

constexpr int MAX_TREE_DEPTH = 2048;
constexpr int MAX_AREAS = 256;

// Handed from one load_ function to the next: view is what records are read from, w the world
// being filled, and model supplies the name for errors. hunk_used repeats the fill level of the
// hunk, so that take can refuse before Hunk_Alloc is asked.
struct brush_loader {
    gl_model* model;
    world_data* w;
    bsp_view view;
    size_t hunk_used;
};

// Hunk bytes, checked against the world's reserve first: running past it
// would end the program, a map that needs more is only refused.
template <typename T>
T* take(brush_loader& L, size_t count) {
    // Sizes are counted in steps of 32 bytes, so 100 bytes count as 128. The count is also
    // compared alone, because for a huge one the product could wrap to a small number and pass the
    // second test.
    size_t bytes = (count * sizeof(T) + 31) & ~size_t(31);
    if (count > MOD_WORLD_HUNK || L.hunk_used + bytes > MOD_WORLD_HUNK)
        Mod_Refuse("Mod_LoadBrushModel: %s is too large", L.model->name);
    L.hunk_used += bytes;
    // The loaders count on this memory reading as zero: load_faces ors bits into flags it has not
    // set before, and load_nodes tests parent before anything has written it.
    return static_cast<T*>(Hunk_Alloc(count * sizeof(T)));
}

// size is that of the record in the file, not of the structure built from it. Callers get a count
// of 0 or more; those that cannot work with an empty lump test for that themselves.
int lump_count(brush_loader& L, int lump, size_t size, const char* loader) {
    int n = BSP_LumpCount(L.view, lump, size);
    if (n < 0) Mod_Refuse("%s: funny lump size in %s", loader, L.model->name);
    return n;
}

}  // namespace

// ---------------------------------------------------------------------------
// Geometry lumps

namespace {

// Positions are copied as they come. A coordinate that is not a number shows up later in
// calc_extents, whose result makes load_faces refuse a lit face that uses it.
void load_vertexes(brush_loader& L) {
    int n = lump_count(L, LUMP_VERTEXES, sizeof(bsp_vertex), "Mod_LoadBmodel");
    L.w->numvertexes = n;
    L.w->vertexes = take<mvertex>(L, size_t(n));
    for (int i = 0; i < n; i++) {
        bsp_vertex in = BSP_Record<bsp_vertex>(L.view, LUMP_VERTEXES, i);
        memcpy(L.w->vertexes[i].position, in.point, sizeof in.point);
    }
}

void load_edges(brush_loader& L) {
    int n = lump_count(L, LUMP_EDGES, sizeof(bsp_edge), "Mod_LoadEdges");
    L.w->numedges = n;
    // One entry more than the lump holds is taken, so the request is not empty even for an empty
    // lump. Valid edge numbers still end at numedges - 1.
    L.w->edges = take<medge>(L, size_t(n) + 1);
    for (int i = 0; i < n; i++) {
        bsp_edge in = BSP_Record<bsp_edge>(L.view, LUMP_EDGES, i);
        if (in.v[0] >= L.w->numvertexes || in.v[1] >= L.w->numvertexes)
            Mod_Refuse("Mod_LoadEdges: bad vertex number in %s", L.model->name);
        L.w->edges[i].v[0] = in.v[0];
        L.w->edges[i].v[1] = in.v[1];
    }
}

void load_surfedges(brush_loader& L) {
    int n = lump_count(L, LUMP_SURFEDGES, sizeof(int32_t), "Mod_LoadSurfedges");
    if (n < 1 || n >= MAX_SURFEDGES)
        Mod_Refuse("Mod_LoadSurfedges: bad surfedges count in %s: %i", L.model->name, n);
    L.w->numsurfedges = n;
    L.w->surfedges = take<int>(L, size_t(n));
    for (int i = 0; i < n; i++) {
        int32_t e = BSP_Record<int32_t>(L.view, LUMP_SURFEDGES, i);
        // The sign of a surface edge gives the direction its edge is walked in, so the size is
        // what must be in range: with 10 edges, -9 passes and -10 does not. INT32_MIN is ruled out
        // first because negating it overflows.
        if (e == INT32_MIN || (e < 0 ? -e : e) >= L.w->numedges)
            Mod_Refuse("Mod_LoadSurfedges: bad edge number in %s", L.model->name);
        L.w->surfedges[i] = e;
    }
}

// With an empty lump lightdata stays null, and load_faces then leaves the samples of its faces
// null. The stain copy has the same length and layout as the light data, so one offset serves for
// both. This has to run before load_faces, which takes pointers into both.
void load_lighting(brush_loader& L, bool stains) {
    int len = BSP_LumpLength(L.view, LUMP_LIGHTING);
    L.w->light_length = len;
    if (!len) return;
    uint8_t* light = take<uint8_t>(L, size_t(len));
    memcpy(light, BSP_LumpData(L.view, LUMP_LIGHTING), size_t(len));
    L.w->lightdata = light;
    if (stains) {
        L.w->staindata = take<uint8_t>(L, size_t(len));
        memcpy(L.w->staindata, light, size_t(len));
    }
}

void load_planes(brush_loader& L) {
    int n = lump_count(L, LUMP_PLANES, sizeof(bsp_plane), "MOD_LoadPlanes");
    L.w->numplanes = n;
    L.w->planes = take<cm_plane>(L, size_t(n));
    for (int i = 0; i < n; i++) {
        bsp_plane in = BSP_Record<bsp_plane>(L.view, LUMP_PLANES, i);
        cm_plane& out = L.w->planes[i];
        int bits = 0;
        for (int j = 0; j < 3; j++) {
            out.normal[j] = in.normal[j];
            // Bit j is set when component j is negative, so the normal (-0.6, 0, 0.8) gives 1 and
            // (0, -1, 0) gives 2. A box test can use the bits to pick the corner nearest the plane
            // without looking at the normal again.
            if (in.normal[j] < 0) bits |= 1 << j;
        }
        out.dist = in.dist;
        // The type decides which coordinate an axial test reads: taken from
        // the normal, never from the file.
        out.type = uint8_t(PlaneTypeForNormal(out.normal));
        out.signbits = uint8_t(bits);
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Texture infos

namespace {

// Two passes are needed: a chain may lead to a record with a higher number, so its length can be
// counted only after all next pointers are set.
void load_texinfo(brush_loader& L) {
    int n = lump_count(L, LUMP_TEXINFO, sizeof(bsp_texinfo), "Mod_LoadTexinfo");
    if (n < 1) Mod_Refuse("Mod_LoadTexinfo: no texinfo in %s", L.model->name);
    L.w->numtexinfo = n;
    L.w->texinfo = take<mtexinfo>(L, size_t(n));
    for (int i = 0; i < n; i++) {
        bsp_texinfo in = BSP_Record<bsp_texinfo>(L.view, LUMP_TEXINFO, i);
        mtexinfo& out = L.w->texinfo[i];
        memcpy(out.vecs, in.vecs, sizeof in.vecs);
        out.flags = in.flags;
        // The upper bound is enough here, since zero and negative values become a null next below.
        // Record 0 can therefore start a chain but cannot be named as the next frame of one.
        if (in.nexttexinfo >= n)
            Mod_Refuse("Mod_LoadTexinfo: bad animation frame in %s", L.model->name);
        out.next = in.nexttexinfo > 0 ? &L.w->texinfo[in.nexttexinfo] : nullptr;
        // The name fills up to 32 bytes and need not be terminated in the file, so a zero is added
        // behind it.
        char texture[33];
        memcpy(texture, in.texture, 32);
        texture[32] = 0;
        char path[MAX_QPATH];
        Com_FormatBuf(path, sizeof path, "textures/%s.wal", texture);
        out.image = mod_backend.find_image(path, it_wall);
        if (!out.image) {
            Com_Print("Couldn't load %s\n", path);
            out.image = mod_backend.missing_wall();
        }
    }
    // Frames of each animation: steps along the chain until it ends or comes
    // back, cut at MAX_TEXINFO_ANIMATION for a chain that loops elsewhere.
    for (int i = 0; i < n; i++) {
        // In a chain of records 4, 5, 6 that ends, they get 3, 2 and 1 frames; if 6 leads back to
        // 4, all three get 3. A record leading into a loop it is not part of would never meet
        // itself again, which is what the limit is for.
        mtexinfo& t = L.w->texinfo[i];
        t.numframes = 1;
        for (const mtexinfo* step = t.next; step && step != &t && t.numframes < MAX_TEXINFO_ANIMATION;
             step = step->next)
            t.numframes++;
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Faces

namespace {

// The vertex a surface edge starts at.
const mvertex& edge_start(const world_data* w, int e) {
    // A negative number means the edge is walked backwards, so its second vertex comes first.
    return e >= 0 ? w->vertexes[w->edges[e].v[0]] : w->vertexes[w->edges[-e].v[1]];
}

// Finds the range of the face's texture coordinates, offset included, and widens it to whole steps
// of 16 texels, the spacing of light samples. load_faces relies on the result for the lightmap
// size, and build_polygon for the lightmap coordinates.
void calc_extents(const world_data* w, msurface* s) {
    double mins[2] = {999999, 999999}, maxs[2] = {-99999, -99999};
    const mtexinfo* tex = s->texinfo;
    for (int i = 0; i < s->numedges; i++) {
        const mvertex& v = edge_start(w, w->surfedges[s->firstedge + i]);
        for (int j = 0; j < 2; j++) {
            double val = double(v.position[0]) * tex->vecs[j][0] + double(v.position[1]) * tex->vecs[j][1] +
                         double(v.position[2]) * tex->vecs[j][2] + tex->vecs[j][3];
            if (val < mins[j]) mins[j] = val;
            if (val > maxs[j]) maxs[j] = val;
        }
    }
    for (int j = 0; j < 2; j++) {
        // Coordinates that are not numbers (no comparison holds, so the
        // bounds stay inverted), or so far out that the sizes below would
        // overflow, make extents no lightmap can hold.
        if (!(mins[j] > -1e7 && maxs[j] < 1e7 && mins[j] <= maxs[j])) {
            s->texturemins[j] = 0;
            // INT_MAX / 2 leaves room for the + 1 in load_faces, which refuses a lit face of this
            // size. An unlit face may keep it, as no lightmap is made for it.
            s->extents[j] = INT_MAX / 2;
            continue;
        }
        // floor and ceil round outwards, also below zero: a range of -20 to 10 gives -2 and 1, so
        // texturemins is -32 and the extent 48. Casting alone would round -1.25 to -1 and cut off
        // part of the face.
        int bmin = int(floor(mins[j] / 16)), bmax = int(ceil(maxs[j] / 16));
        s->texturemins[j] = bmin * 16;
        s->extents[j] = (bmax - bmin) * 16;
    }
}

// Needs the flags, the texturemins and, for a lit face, the lightmap place already set, so it
// comes last for a face. A vertex gets its position, then texture coordinates, then lightmap
// coordinates, 7 floats in all.
void build_polygon(brush_loader& L, msurface* s) {
    const world_data* w = L.w;
    glpoly* poly = take<glpoly>(L, 1);
    s->polys = poly;
    poly->numverts = s->numedges;
    poly->verts = take<float>(L, size_t(s->numedges) * POLY_VERTEX_FLOATS);
    const mtexinfo* tex = s->texinfo;
    // The 64 is used when the image is absent or has no size, which also keeps the divisions below
    // from dividing by zero.
    float width = float(tex->image && tex->image->width > 0 ? tex->image->width : 64);
    float height = float(tex->image && tex->image->height > 0 ? tex->image->height : 64);
    bool turb = s->flags & SURF_DRAWTURB;
    for (int i = 0; i < s->numedges; i++) {
        int e = w->surfedges[s->firstedge + i];
        const float* p = (e > 0 ? w->vertexes[w->edges[e].v[0]] : w->vertexes[w->edges[-e].v[1]]).position;
        float* out = poly->verts + size_t(i) * POLY_VERTEX_FLOATS;
        out[0] = p[0];
        out[1] = p[1];
        out[2] = p[2];
        float s_texel = p[0] * tex->vecs[0][0] + p[1] * tex->vecs[0][1] + p[2] * tex->vecs[0][2];
        float t_texel = p[0] * tex->vecs[1][0] + p[1] * tex->vecs[1][1] + p[2] * tex->vecs[1][2];
        // Turbulent surfaces keep plain texel values, without the offset and without dividing by
        // the image size; the other surfaces get fractions of the image.
        if (turb) {
            out[3] = s_texel;
            out[4] = t_texel;
        } else {
            out[3] = (s_texel + tex->vecs[0][3]) / width;
            out[4] = (t_texel + tex->vecs[1][3]) / height;
        }
        // One light sample covers 16 texels, and the 8 moves to the middle of a sample. At texel
        // 40 with texturemins 32 and light_s 4 this is 40 - 32 + 64 + 8 = 80, or 5 samples into
        // the block; dividing by LIGHTMAP_BLOCK * 16 makes that a fraction of the block.
        float ls = s_texel + tex->vecs[0][3] - float(s->texturemins[0]) + float(s->light_s) * 16 + 8;
        float lt = t_texel + tex->vecs[1][3] - float(s->texturemins[1]) + float(s->light_t) * 16 + 8;
        out[5] = ls / (LIGHTMAP_BLOCK * 16);
        out[6] = lt / (LIGHTMAP_BLOCK * 16);
    }
}

// The order within a face matters: edges and texinfo are checked before calc_extents follows them,
// the extents before the light data is measured, and the lightmap is placed before build_polygon
// reads the place. Vertices, edges, planes, texinfos and light data must be loaded by now.
void load_faces(brush_loader& L) {
    const char* name = L.model->name;
    int n = lump_count(L, LUMP_FACES, sizeof(bsp_face), "Mod_LoadFaces");
    world_data* w = L.w;
    w->numsurfaces = n;
    w->surfaces = take<msurface>(L, size_t(n));
    // Opens the lightmap building that GL_CreateSurfaceLightmap adds to face by face;
    // GL_EndBuildingLightmaps closes it after the last one.
    GL_BeginBuildingLightmaps(L.model);
    for (int i = 0; i < n; i++) {
        bsp_face in = BSP_Record<bsp_face>(L.view, LUMP_FACES, i);
        msurface* s = &w->surfaces[i];
        s->firstedge = in.firstedge;
        s->numedges = in.numedges;
        if (s->numedges < MIN_FACE_EDGES || s->numedges > MAX_FACE_EDGES || s->firstedge < 0 ||
            int64_t(s->firstedge) + s->numedges > w->numsurfedges)
            Mod_Refuse("Mod_LoadFaces: bad edges in face %d of %s", i, name);
        if (in.planenum >= w->numplanes) Mod_Refuse("Mod_LoadFaces: bad plane in face %d of %s", i, name);
        s->plane = &w->planes[in.planenum];
        if (in.side) s->flags |= SURF_PLANEBACK;
        // Cast to unsigned, a negative number becomes a huge one, so a single comparison catches
        // both ends: -1 turns into 4294967295.
        if (unsigned(int(in.texinfo)) >= unsigned(w->numtexinfo)) Mod_Refuse("Mod_LoadFaces: bad texinfo number");
        s->texinfo = &w->texinfo[in.texinfo];
        calc_extents(w, s);
        memcpy(s->styles, in.styles, 4);
        bool lit = !(s->texinfo->flags & TEXF_UNLIT);
        if (lit) {
            // Samples sit on both ends of the range, hence the + 1: an extent of 80 needs 80 / 16
            // + 1 = 6. The two sides are limited before they are multiplied, so the product below
            // cannot overflow on the INT_MAX / 2 extents of calc_extents.
            int smax = (s->extents[0] >> 4) + 1, tmax = (s->extents[1] >> 4) + 1;
            // A lightmap wider or taller than a block could never be placed,
            // and one of MAX_LIGHTMAP_LUXELS or more cannot be built.
            if (smax < 1 || tmax < 1 || smax > LIGHTMAP_BLOCK || tmax > LIGHTMAP_BLOCK ||
                smax * tmax >= MAX_LIGHTMAP_LUXELS)
                Mod_Refuse("Mod_LoadFaces: bad surface extents in face %d of %s", i, name);
        }
        // An offset of -1 means the face has no light data. Its samples then stay null, as they do
        // when the map has no light lump.
        if (in.lightofs != -1 && w->lightdata) {
            int maps = 0;
            while (maps < 4 && s->styles[maps] != 255) maps++;
            // A face stores one map of 3-byte samples for each style in use, and 255 ends the
            // style list. Extents of 80 and 48 give 6 * 4 = 24 samples; with 2 styles that is 144
            // bytes, which must all lie inside the light data. An unlit face counts 0 samples, so
            // only its offset is checked.
            int64_t luxels = lit ? int64_t((s->extents[0] >> 4) + 1) * ((s->extents[1] >> 4) + 1) : 0;
            if (in.lightofs < 0 || int64_t(in.lightofs) + luxels * 3 * maps > w->light_length)
                Mod_Refuse("Mod_LoadFaces: bad light offset in face %d of %s", i, name);
            s->samples = w->lightdata + in.lightofs;
            s->stain_samples = w->staindata ? w->staindata + in.lightofs : nullptr;
        }
        // Must be set before build_polygon, which chooses the form of the texture coordinates by
        // it.
        if (s->texinfo->flags & TEXF_WARP) s->flags |= SURF_DRAWTURB;
        if (lit) GL_CreateSurfaceLightmap(s);
        build_polygon(L, s);
    }
    GL_EndBuildingLightmaps();
}

// Turns face numbers into pointers, so it has to follow load_faces. The leafs later take runs of
// this table as their surface lists.
void load_marksurfaces(brush_loader& L) {
    int n = lump_count(L, LUMP_MARKSURFACES, sizeof(uint16_t), "Mod_LoadMarksurfaces");
    L.w->nummarksurfaces = n;
    L.w->marksurfaces = take<msurface*>(L, size_t(n));
    for (int i = 0; i < n; i++) {
        uint16_t j = BSP_Record<uint16_t>(L.view, LUMP_MARKSURFACES, i);
        if (j >= L.w->numsurfaces) Mod_Refuse("Mod_ParseMarksurfaces: bad surface number");
        L.w->marksurfaces[i] = &L.w->surfaces[j];
    }
}

// The row offsets of every cluster must lie inside the lump, and the rows
// must fit the decompression buffer.
void load_visibility(brush_loader& L) {
    int len = BSP_LumpLength(L.view, LUMP_VISIBILITY);
    // A map without visibility data is accepted: vis stays null, and load_leafs then has no upper
    // limit to hold clusters against.
    if (len < 1) return;
    const uint8_t* data = BSP_LumpData(L.view, LUMP_VISIBILITY);
    int32_t clusters = -1;
    if (len >= 4) memcpy(&clusters, data, 4);
    // The lump starts with the cluster count and two 32-bit offsets for each cluster, so 10
    // clusters need 4 + 80 = 84 bytes. A lump too short for the count leaves clusters at -1 and is
    // refused here.
    if (clusters < 0 || clusters > MOD_MAX_CLUSTERS || 4 + 8 * int64_t(clusters) > len)
        Mod_Refuse("Mod_LoadVisibility: %s has bad visibility header", L.model->name);
    // The two offsets of a cluster are neighbours, so entry i belongs to cluster i / 2. They count
    // from the start of the lump, header included, which is why the lump is copied whole.
    for (int i = 0; i < 2 * clusters; i++) {
        int32_t offset;
        memcpy(&offset, data + 4 + 4 * size_t(i), 4);
        if (offset < 0 || offset >= len)
            Mod_Refuse("Mod_LoadVisibility: %s has bad visibility offset for cluster %d", L.model->name,
                      i / 2);
    }
    uint8_t* vis = take<uint8_t>(L, size_t(len));
    memcpy(vis, data, size_t(len));
    L.w->vis = vis;
    L.w->vis_length = len;
    L.w->vis_numclusters = clusters;
}

}  // namespace

// ---------------------------------------------------------------------------
// Leafs, nodes and submodels

namespace {

// Runs after load_marksurfaces and load_visibility, whose tables and cluster count it checks
// against.
void load_leafs(brush_loader& L) {
    const char* name = L.model->name;
    int n = lump_count(L, LUMP_LEAFS, sizeof(bsp_leaf), "Mod_LoadLeafs");
    if (n < 1 || n > MOD_MAX_LEAFS) Mod_Refuse("Mod_LoadLeafs: bad leaf count in %s: %d", name, n);
    world_data* w = L.w;
    w->numleafs = n;
    w->leafs = take<mleaf>(L, size_t(n));
    for (int i = 0; i < n; i++) {
        bsp_leaf in = BSP_Record<bsp_leaf>(L.view, LUMP_LEAFS, i);
        mleaf& out = w->leafs[i];
        for (int j = 0; j < 3; j++) {
            out.minmaxs[j] = in.mins[j];
            out.minmaxs[3 + j] = in.maxs[j];
        }
        out.contents = in.contents;
        // -1 marks a node: a leaf claiming it would be walked as one.
        if (out.contents == -1) Mod_Refuse("Mod_LoadLeafs: %s has bad contents in leaf %d", name, i);
        out.cluster = in.cluster;
        out.area = in.area;
        // Cluster -1 is allowed and means the leaf belongs to none.
        if (out.cluster < -1 || (w->vis && out.cluster >= w->vis_numclusters))
            Mod_Refuse("Mod_LoadLeafs: %s has bad cluster in leaf %d", name, i);
        // The view's area bits are MAX_AREAS bits long.
        if (out.area < 0 || out.area >= MAX_AREAS)
            Mod_Refuse("Mod_LoadLeafs: %s has bad area in leaf %d", name, i);
        if (int(in.firstleafface) + int(in.numleaffaces) > w->nummarksurfaces)
            Mod_Refuse("Mod_LoadLeafs: %s has bad surfaces in leaf %d", name, i);
        out.firstmarksurface = w->marksurfaces + in.firstleafface;
        out.nummarksurfaces = in.numleaffaces;
        // A face is marked as under water as soon as one liquid leaf lists it, even if other leafs
        // do too. Unlit faces are left out. The flag is added to the shared surface, so the faces
        // must be complete before this.
        if (out.contents & (CONTENTS_WATER | CONTENTS_SLIME | CONTENTS_LAVA))
            for (int j = 0; j < out.nummarksurfaces; j++) {
                msurface* s = out.firstmarksurface[j];
                if (!(s->texinfo->flags & TEXF_UNLIT)) s->flags |= SURF_UNDERWATER;
            }
    }
}

void load_nodes(brush_loader& L) {
    const char* name = L.model->name;
    int n = lump_count(L, LUMP_NODES, sizeof(bsp_node), "Mod_LoadNodes");
    if (n < 1 || n > MOD_MAX_LEAFS) Mod_Refuse("Mod_LoadNodes: bad node count in %s: %d", name, n);
    world_data* w = L.w;
    w->numnodes = n;
    w->nodes = take<mnode>(L, size_t(n));
    for (int i = 0; i < n; i++) {
        bsp_node in = BSP_Record<bsp_node>(L.view, LUMP_NODES, i);
        mnode& out = w->nodes[i];
        for (int j = 0; j < 3; j++) {
            out.minmaxs[j] = in.mins[j];
            out.minmaxs[3 + j] = in.maxs[j];
        }
        // Marks this as a node. Nodes and leafs are both reached through mnode pointers, and
        // contents is what tells them apart.
        out.contents = -1;
        if (in.planenum < 0 || in.planenum >= w->numplanes)
            Mod_Refuse("Mod_LoadNodes: %s has bad plane in node %d", name, i);
        out.plane = &w->planes[in.planenum];
        if (int(in.firstface) + int(in.numfaces) > w->numsurfaces)
            Mod_Refuse("Mod_LoadNodes: %s has bad faces in node %d", name, i);
        out.firstsurface = in.firstface;
        out.numsurfaces = in.numfaces;
        for (int k = 0; k < 2; k++) {
            int c = in.children[k];
            // Children of 0 and up are nodes, negative ones are leafs counted from -1: -1 is leaf
            // 0 and -5 is leaf 4. A node naming itself is refused at once; longer loops are dealt
            // with by the parent pass below and by node_depths.
            bool ok = c >= 0 ? c < n && c != i : -1 - int64_t(c) < w->numleafs;
            if (!ok) Mod_Refuse("Mod_LoadNodes: %s has bad child in node %d", name, i);
            // The cast relies on mleaf and mnode placing contents and parent alike, since the code
            // below writes the parent of a leaf and reads its contents through an mnode pointer.
            out.children[k] = c >= 0 ? &w->nodes[c] : reinterpret_cast<mnode*>(&w->leafs[-1 - c]);
        }
    }
    // Parents: every node and leaf has at most one, so a walk from a node
    // without one never comes back to where it was; the root has none.
    for (int i = 0; i < n; i++)
        for (mnode* child : w->nodes[i].children) {
            // Needs all children filled in, hence a loop of its own. A node naming the same leaf
            // on both sides is refused too, because the first side has already set the parent.
            if (child->parent || child == &w->nodes[0])
                Mod_Refuse("Mod_LoadNodes: %s has shared node below node %d", name, i);
            child->parent = &w->nodes[i];
        }
}

// The depth of every node reached from a node without parent; a node in a
// loop is never reached (-1). Deeper than MAX_TREE_DEPTH is refused, as the
// walks recurse.
std::vector<int> node_depths(brush_loader& L) {
    world_data* w = L.w;
    std::vector<int> depth(size_t(w->numnodes), -1), queue;
    for (int i = 0; i < w->numnodes; i++)
        if (!w->nodes[i].parent) {
            // Node 0 is among these starting points, and so are the roots of separate trees that
            // inline models may use.
            depth[size_t(i)] = 0;
            queue.push_back(i);
        }
    // The list grows while it is walked, so it is indexed afresh each time rather than held by
    // iterator. The walk ends because load_nodes allows one parent per node, so no node is queued
    // twice.
    for (size_t q = 0; q < queue.size(); q++) {
        const mnode& node = w->nodes[queue[q]];
        for (const mnode* child : node.children) {
            if (child->contents != -1) continue;
            // Leafs were skipped above, so the pointer does lie in the node array and the
            // subtraction gives its index.
            int c = int(child - w->nodes);
            depth[size_t(c)] = depth[size_t(queue[q])] + 1;
            if (depth[size_t(c)] > MAX_TREE_DEPTH)
                Mod_Refuse("Mod_LoadNodes: %s has too deep a node tree", L.model->name);
            queue.push_back(c);
        }
    }
    return depth;
}

// Must follow load_nodes, as the depths are worked out from the parents set there. Model 0 is the
// world itself, so at least one is required.
void load_submodels(brush_loader& L) {
    const char* name = L.model->name;
    int n = lump_count(L, LUMP_MODELS, sizeof(bsp_model), "Mod_LoadSubmodels");
    if (n < 1) Mod_Refuse("Mod_LoadSubmodels: %s has no models", name);
    if (n > MAX_MOD_KNOWN) Mod_Refuse("Mod_LoadSubmodels: too many submodels");
    world_data* w = L.w;
    std::vector<int> depth = node_depths(L);
    w->numsubmodels = n;
    w->submodels = take<msubmodel>(L, size_t(n));
    for (int i = 0; i < n; i++) {
        bsp_model in = BSP_Record<bsp_model>(L.view, LUMP_MODELS, i);
        msubmodel& out = w->submodels[i];
        for (int j = 0; j < 3; j++) {
            // Bounds are widened by one unit on each side, and the radius is taken from the
            // widened box: a side from 0 to 64 becomes -1 to 65.
            out.mins[j] = in.mins[j] - 1;
            out.maxs[j] = in.maxs[j] + 1;
        }
        out.radius = RadiusFromBounds(out.mins, out.maxs);
        // A head node that is out of range, negative or part of a loop gives a null headnode and a
        // developer message, not a refusal, so users of a submodel must expect null.
        if (unsigned(in.headnode) < unsigned(w->numnodes) && depth[size_t(in.headnode)] >= 0) {
            out.headnode = &w->nodes[in.headnode];
        } else {
            out.headnode = nullptr;
            Com_DPrint("LoadSubmodels: bad headnode for model %d\n", i);
        }
        // Both values are widened from their unsigned form: a negative one counts as about four
        // billion and fails, and the 64-bit sum cannot wrap.
        if (uint64_t(uint32_t(in.firstface)) + uint64_t(uint32_t(in.numfaces)) > uint64_t(w->numsurfaces))
            Mod_Refuse("LoadSubmodels: bad faces\n");
        out.firstface = in.firstface;
        out.numfaces = in.numfaces;
    }
    if (depth[0] < 0) Mod_Refuse("Mod_LoadNodes: %s has no root node", name);
}

}  // namespace

// ---------------------------------------------------------------------------
// The loader

void Mod_LoadBrushModel(gl_model* model, const uint8_t* data, size_t length) {
    // The world has to be in the first slot. There is one mod_inline table, and loading a map
    // fills it anew.
    if (model != &mod_known[0]) Mod_Refuse("Mod_LoadBrushModel: Loaded a brush model after the world");
    brush_loader L{};
    L.model = model;
    int bad_lump = 0;
    // The cases without a break rely on Mod_Refuse not returning; falling through would load from
    // a view that was not opened.
    switch (BSP_Open(data, length, L.view, &bad_lump)) {
    case BSP_OK:
        break;
    case BSP_SHORT:
        Mod_Refuse("Mod_LoadBrushModel: %s has length < header length\n", model->name);
    case BSP_BAD_VERSION:
        Mod_Refuse("Mod_LoadBrushModel: %s has wrong version number (%i should be %i)", model->name,
                  L.view.version, BSP_VERSION);
    case BSP_BAD_LUMP: {
        bsp_header header;
        memcpy(&header, data, sizeof header);
        Mod_Refuse("Mod_LoadBrushModel: lump %d offset %d of size %d is out of bounds\n%s is probably truncated or "
                   "otherwise corrupted",
                   bad_lump, header.lumps[bad_lump].fileofs, header.lumps[bad_lump].filelen, model->name);
    }
    }

    model->type = mod_brush;
    model->extradata = Hunk_Begin(MOD_WORLD_HUNK);
    // The region is closed however the load ends; the model owns it, so a
    // failed load is released with the model.
    struct hunk_closer {
        // Being a destructor, this runs at the normal return and when a refusal unwinds the stack.
        // Hunk_End supplies the size that the model records for its extradata.
        gl_model* model;
        ~hunk_closer() { model->extradatasize = int(Hunk_End()); }
    } closer{model};

    // The world structure is itself the first piece of the hunk, so it is released along with
    // everything it points to.
    L.w = take<world_data>(L, 1);
    model->brush = L.w;
    const cvar_record* stains = Cvar_Find("gl_stainmaps");
    // The order follows the dependencies: each loader checks its indices against counts that
    // earlier ones have set. Surface edges need edges, faces need nearly everything before them,
    // leafs need marksurfaces and visibility, and submodels need the finished tree.
    load_vertexes(L);
    load_edges(L);
    load_surfedges(L);
    load_lighting(L, stains && stains->integer);
    load_planes(L);
    load_texinfo(L);
    load_faces(L);
    load_marksurfaces(L);
    load_visibility(L);
    load_leafs(L);
    load_nodes(L);
    load_submodels(L);

    // The inline models are named *0, *1 and so on, and each entry is reset before it is filled.
    // They share the world's data and own no memory themselves, so they are valid just as long as
    // the world's hunk.
    for (int i = 0; i < L.w->numsubmodels; i++) {
        gl_model& m = mod_inline[i];
        m = gl_model{};
        Com_FormatBuf(m.name, sizeof m.name, "*%d", i);
        m.type = mod_brush;
        m.brush = L.w;
        m.submodel = &L.w->submodels[i];
        m.registration_sequence = registration_sequence;
    }
    // load_submodels has refused a map without models, so entry 0 exists.
    model->submodel = &L.w->submodels[0];
}
