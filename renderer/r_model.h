// The renderer's models: one cache of every model in use by name (the world
// map with its inline submodels, alias models read from MD2 and MD3 files
// into one mesh form, and sprites), the registration cycle that frees what a
// new level no longer uses, and the world as the renderer draws it (the
// map's faces with their polygons and lightmap places, the tree, the
// visibility rows).
//
// Private to the renderer (like r_local.h). Model files are outside input
// (servers name them, downloads bring them): every header, count, offset and
// index is checked before it is used, and a damaged file is a drop error
// that leaves its table entry named but empty until the next registration
// frees it. The map is read through world/bsp_file.h's checked view, the
// same one the collision model reads.
//
// The loaders run with or without GL: the OpenGL renderer finds images and
// uploads lightmap blocks through `mod_backend`; the null renderer installs
// a backend that finds no files and uploads nothing, so headless runs check
// every model the same way.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/records.h"
#include "renderer/r_image.h"

// ---- limits ----
constexpr int MAX_MOD_KNOWN = 512;
constexpr int MOD_HASH_SIZE = 32;
constexpr int MOD_NAME_SIZE = 64;
constexpr size_t MOD_WORLD_HUNK = 16u << 20;  // one map's data at most
constexpr int MOD_VIS_ROW = 8192;             // bytes of a decompressed visibility row
constexpr int MOD_MAX_LEAFS = 65536;          // so a row of leaf bits fits MOD_VIS_ROW
constexpr int MOD_MAX_CLUSTERS = 65536;

constexpr int MD2_MAX_FRAMES = 512, MD2_MAX_TRIANGLES = 4096, MD2_MAX_VERTS = 2048, MD2_MAX_SKINS = 32;
constexpr int MD3_MAX_FRAMES = 1024, MD3_MAX_MESHES = 32, MD3_MAX_SKINS = 256, MD3_MAX_TRIANGLES = 8192,
              MD3_MAX_VERTS = 4096;
constexpr int SP2_MAX_FRAMES = 32;
// A texture animation chain longer than this is cut (a loop that never
// comes back to its start would otherwise count for ever).
constexpr int MAX_TEXINFO_ANIMATION = 64;
// Polygons of a face: fewer points cannot enclose anything, more are not
// made by the map compiler and would overrun the clipping buffers.
constexpr int MIN_FACE_EDGES = 3, MAX_FACE_EDGES = 64;
constexpr int MAX_SURFEDGES = 256000;

// Lightmaps: 128 x 128 RGBA blocks; a luxel covers 16 x 16 texels.
constexpr int LIGHTMAP_BLOCK = 128;
constexpr int MAX_LIGHTMAPS = 128;      // block 0 is the dynamic one
constexpr int MAX_LIGHTMAP_LUXELS = 868;  // a face's lightmap holds fewer

// Model types.
enum mod_type : int { mod_free = 0, mod_brush = 1, mod_sprite = 2, mod_alias = 3 };

// Surface flags (msurface::flags).
constexpr int SURF_PLANEBACK = 0x2;
constexpr int SURF_DRAWTURB = 0x10;
constexpr int SURF_UNDERWATER = 0x80;

// Texinfo flags the renderer reads (bsp_texinfo::flags).
constexpr int TEXF_LIGHT = 0x1, TEXF_SKY = 0x4, TEXF_WARP = 0x8, TEXF_TRANS33 = 0x10, TEXF_TRANS66 = 0x20,
              TEXF_FLOWING = 0x40;
// Texinfos whose faces carry no lightmap.
constexpr int TEXF_UNLIT = TEXF_SKY | TEXF_WARP | TEXF_TRANS33 | TEXF_TRANS66;

// ---- the world ----

struct mvertex {
    float position[3];
};
struct medge {
    uint16_t v[2];
};
struct mtexinfo {
    float vecs[2][4];
    int flags;
    int numframes;   // 1 + the steps of the animation chain back to itself
    mtexinfo* next;  // the next animation frame, or null
    gl_image* image;
};

// A face's polygon: numverts points of x, y, z, s, t, lightmap s, lightmap t.
constexpr int POLY_VERTEX_FLOATS = 7;
struct glpoly {
    int numverts;
    float* verts;  // numverts * POLY_VERTEX_FLOATS
};

struct msurface {
    int visframe;  // the frame that marked it visible
    cm_plane* plane;
    int flags;  // SURF_*
    int firstedge, numedges;
    int texturemins[2];
    int extents[2];
    int light_s, light_t;    // its lightmap's place in its block, in luxels
    int dlight_s, dlight_t;  // its place in the dynamic block this frame
    glpoly* polys;
    msurface* texturechain;
    msurface* lightmapchain;
    mtexinfo* texinfo;
    int dlightframe;
    int dlightbits;
    int lightmaptexturenum;  // block number; 0 for unlit faces
    uint8_t styles[4];       // 255 ends the list
    float cached_light[4];   // the styles' white values the block was built with
    const uint8_t* samples;  // into the world's lighting, or null
    uint8_t* stain_samples;  // into the stain copy, or null
};

// Nodes and leafs share their first fields: contents tells them apart.
struct mnode {
    int contents;  // -1 for nodes
    int visframe;
    float minmaxs[6];
    mnode* parent;
    cm_plane* plane;
    mnode* children[2];
    uint16_t firstsurface, numsurfaces;
};
struct mleaf {
    int contents;
    int visframe;
    float minmaxs[6];
    mnode* parent;
    int cluster;
    int area;
    msurface** firstmarksurface;
    int nummarksurfaces;
};

struct msubmodel {
    float mins[3], maxs[3];
    float radius;
    mnode* headnode;  // null: nothing to walk
    int firstface, numfaces;
};

struct world_data {
    int numsubmodels;
    msubmodel* submodels;
    int numplanes;
    cm_plane* planes;
    int numvertexes;
    mvertex* vertexes;
    int numedges;
    medge* edges;
    int numsurfedges;
    int* surfedges;
    int numtexinfo;
    mtexinfo* texinfo;
    int numsurfaces;
    msurface* surfaces;
    int nummarksurfaces;
    msurface** marksurfaces;
    int numnodes;
    mnode* nodes;
    int numleafs;
    mleaf* leafs;
    int vis_length;        // bytes of visibility, 0 for none
    const uint8_t* vis;    // the lump, or null
    int vis_numclusters;   // rows the visibility holds
    int light_length;
    const uint8_t* lightdata;  // the lump, or null
    uint8_t* staindata;        // a copy of it with gl_stainmaps, else null
};

// ---- alias models (MD2 and MD3 in one form) and sprites ----

struct alias_frame {
    float mins[3], maxs[3];
    float scale[3], translate[3];
    float radius;
};
// A vertex of one frame: position = xyz * scale + translate.
struct alias_vertex {
    int16_t xyz[3];
    uint8_t normal;  // index into byte_dirs, always below 162
    uint8_t pad;
};
struct alias_st {
    float s, t;  // 0..1 across the skin
};
struct alias_mesh {
    int num_verts;
    alias_vertex* verts;  // num_frames * num_verts, frame-major
    alias_st* st;         // num_verts
    int num_tris;
    int32_t* indexes;  // 3 * num_tris, each below num_verts
    int num_skins;
    gl_image** skins;  // num_skins entries, null where missing
};
struct alias_model {
    int num_frames;
    alias_frame* frames;
    int num_meshes;
    alias_mesh* meshes;
};

struct sprite_frame {
    int width, height;
    int origin_x, origin_y;
    gl_image* image;
};
struct sprite_model {
    int numframes;
    sprite_frame* frames;
};

// One model of the cache. The client holds it as the opaque render_model.
struct render_model {
    int type;  // mod_type
    char name[MOD_NAME_SIZE];
    int registration_sequence;
    world_data* brush;      // the world's data (brush models, inline ones too)
    msubmodel* submodel;    // inline models: their submodel; the world: submodel 0
    alias_model* alias;
    sprite_model* sprite;
    render_model* hash_next;
    int extradatasize;
    void* extradata;  // the block holding the model's data (the hunk for the world)
};
using gl_model = render_model;

// ---- what the loaders ask of the renderer in use ----
struct model_backend {
    // The image of a file for a model (GL_FindImage), or null.
    gl_image* (*find_image)(const char* name, int type);
    // The image a wall without texture shows.
    gl_image* (*missing_wall)();
    // Uploads a full lightmap block as texture TEXNUM_LIGHTMAPS + block.
    void (*upload_lightmap)(int block, const uint8_t* rgba);
};
extern model_backend mod_backend;
// Backends for the OpenGL renderer and for the null renderer.
void Mod_UseGLBackend();
void Mod_UseNullBackend();

// ---- the cache ----
extern gl_model mod_known[MAX_MOD_KNOWN];
extern int mod_numknown;
extern gl_model mod_inline[MAX_MOD_KNOWN];
// The world model and its data (null when no map is registered).
extern gl_model* r_worldmodel;

// Registers `modellist`, `flushmap` and `gl_replacemd2`, and fills the
// no-visibility row.
void Mod_Init();
// Frees every model, forgets the world, clears the tables and removes the
// command.
void Mod_FreeAll();
// Unlinks a model, releases its data and clears its record.
void Mod_Free(gl_model* model);
// The model of a name: "*n" an inline model of the world, otherwise found in
// the cache or loaded. With `crash` a missing or damaged file is a drop
// error; without it a missing file gives null, and a damaged one null with
// its message printed. Bad names are drop errors.
gl_model* Mod_ForName(const char* name, bool crash);
// The leaf of the world tree holding `point`. Drop error without nodes.
mleaf* Mod_PointInLeaf(const float point[3], const gl_model* model);
// The decompressed visibility row of a cluster (all visible for -1 or a
// world without visibility), in a buffer of MOD_VIS_ROW bytes that the next
// call overwrites.
const uint8_t* Mod_ClusterPVS(int cluster, const gl_model* model);
// The bytes of one visibility row of `model`.
int Mod_VisRowBytes(const gl_model* model);

// The registration cycle: a map by short name, models, the end that frees
// what the cycle did not touch. R_EndRegistration leaves images alone;
// the OpenGL renderer purges them after it.
void R_BeginRegistration(const char* map);
gl_model* R_RegisterModel(const char* name);
void R_EndRegistration();

// A model file the loaders refuse: Mod_Refuse formats the message and
// throws this; Mod_ForName catches it, frees the entry and either raises the
// message as a drop error (the level's map, or `crash`) or prints it and
// gives no model (a model or sprite is then drawn as the null model).
struct model_refused {};
[[noreturn, gnu::format(printf, 1, 2)]] void Mod_Refuse(const char* format, ...);
// The message of the last refusal.
const char* Mod_RefusalMessage();

// The loaders, by the file's identifier (the cache calls them; tests and the
// fuzz targets call them directly on an empty entry). Each fills `model` or
// refuses the file (Mod_Refuse).
void Mod_LoadAliasMD2Model(gl_model* model, const uint8_t* data, size_t length);
void Mod_LoadAliasMD3Model(gl_model* model, const uint8_t* data, size_t length);
void Mod_LoadSpriteModel(gl_model* model, const uint8_t* data, size_t length);
void Mod_LoadBrushModel(gl_model* model, const uint8_t* data, size_t length);

// ---- lightmaps (r_light.cpp) ----
// Building the static blocks while the world loads.
void GL_BeginBuildingLightmaps(gl_model* model);
void GL_CreateSurfaceLightmap(msurface* surface);
void GL_EndBuildingLightmaps();
// The dynamic lights lightmaps built in frame `framecount` add (faces whose
// dlightframe is that frame, by their dlightbits); null for none.
void R_SetDynamicLights(const render_dlight* lights, int count, int framecount);
// Takes gl_modulate and gl_coloredlightmaps for the lightmaps built next.
void R_RefreshLightmapSettings();
// A free w x h place in the block being filled (heights per column); false
// when it has no room.
bool LM_AllocBlock(int allocated[LIGHTMAP_BLOCK], int w, int h, int* x, int* y);
// Writes a face's lightmap as RGBA luxels, rows `stride` bytes apart, with
// the light styles in `styles` (null: every style at full brightness).
void R_BuildLightMap(const msurface* surface, uint8_t* dest, int stride, const render_lightstyle* styles);
// The number of static lightmap blocks the world uses (block numbers 1 up to it).
extern int gl_lms_blocks;
