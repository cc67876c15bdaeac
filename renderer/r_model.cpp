// The model cache: the table of models by name with its hash buckets, the
// inline models of the world, the registration cycle, the world queries
// (the leaf of a point, a cluster's visibility row) and `modellist`.
//
// Index of this file:
//   Tables and variables
//   Backends
//   Finding and loading
//   Freeing
//   World queries
//   Registration
//   modellist and start-up
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/core.h"
#include "filesystem/filesystem.h"
#include "renderer/r_model.h"
#include "renderer/r_world.h"

// ---------------------------------------------------------------------------
// Tables and variables

gl_model mod_known[MAX_MOD_KNOWN];
int mod_numknown;
gl_model mod_inline[MAX_MOD_KNOWN];
gl_model* r_worldmodel;
model_backend mod_backend;

namespace {

gl_model* mod_hash[MOD_HASH_SIZE];
uint8_t mod_novis[MOD_VIS_ROW];
uint8_t decompressed[MOD_VIS_ROW];
cvar_record* flushmap;
cvar_record* gl_replacemd2;
bool mod_initialized;

unsigned bucket_of(const char* name) { return Com_HashName(name) % MOD_HASH_SIZE; }

}  // namespace

// ---------------------------------------------------------------------------
// Backends

namespace {

gl_image* gl_find_image(const char* name, int type) { return GL_FindImage(name, type); }
gl_image* gl_missing_wall() { return r_notexture; }
void gl_upload_lightmap(int block, const uint8_t* rgba) {
    GL_BindTexture(TEXNUM_LIGHTMAPS + block);
    kgl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    kgl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    kgl.glTexImage2D(GL_TEXTURE_2D, 0, gl_tex_solid_format, LIGHTMAP_BLOCK, LIGHTMAP_BLOCK, 0, GL_RGBA,
                     GL_UNSIGNED_BYTE, rgba);
}

// Without GL: no image is loaded (skins stay absent, walls get a stand-in
// of the usual wall size so texture coordinates come out as with GL).
gl_image null_wall = [] {
    gl_image image{};
    Com_StrCopy(image.name, "***r_notexture***", sizeof image.name);
    image.extension = "";
    image.type = it_wall;
    image.width = image.height = 64;
    return image;
}();
gl_image* null_find_image(const char*, int) { return nullptr; }
gl_image* null_missing_wall() { return &null_wall; }
void null_upload_lightmap(int, const uint8_t*) {}

}  // namespace

void Mod_UseGLBackend() { mod_backend = {gl_find_image, gl_missing_wall, gl_upload_lightmap}; }
void Mod_UseNullBackend() { mod_backend = {null_find_image, null_missing_wall, null_upload_lightmap}; }

// ---------------------------------------------------------------------------
// Finding and loading

namespace {

// The model's file, released when the load ends however it ends.
struct loaded_file {
    void* data = nullptr;
    ~loaded_file() {
        if (data) FS_FreeFile(data);
    }
};

void link_model(gl_model* model) {
    unsigned b = bucket_of(model->name);
    model->hash_next = mod_hash[b];
    mod_hash[b] = model;
}

void unlink_model(gl_model* model) {
    for (gl_model** p = &mod_hash[bucket_of(model->name)]; *p; p = &(*p)->hash_next)
        if (*p == model) {
            *p = model->hash_next;
            break;
        }
    model->hash_next = nullptr;
}

char refusal[1024];

}  // namespace

void Mod_Refuse(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vsnprintf(refusal, sizeof refusal, format, args);
    va_end(args);
    throw model_refused{};
}

const char* Mod_RefusalMessage() { return refusal; }

gl_model* Mod_ForName(const char* name, bool crash) {
    if (!mod_backend.find_image) Mod_UseNullBackend();
    if (!name || !name[0]) Com_Error(ERROR_DROP, "Mod_ForName: NULL name");

    if (name[0] == '*') {
        int n = atoi(name + 1);
        if (n < 1 || !r_worldmodel || !r_worldmodel->brush || n >= r_worldmodel->brush->numsubmodels ||
            n >= MAX_MOD_KNOWN)
            Com_Error(ERROR_DROP, "Mod_ForName: bad inline model number");
        return &mod_inline[n];
    }

    for (gl_model* m = mod_hash[bucket_of(name)]; m; m = m->hash_next)
        if (!strcmp(m->name, name)) return m;

    int i = 0;
    while (i < mod_numknown && mod_known[i].name[0]) i++;
    if (i == mod_numknown) {
        if (mod_numknown == MAX_MOD_KNOWN) Com_Error(ERROR_DROP, "Mod_ForName: mod_numknown == MAX_MOD_KNOWN");
        mod_numknown++;
    }
    gl_model* model = &mod_known[i];
    *model = gl_model{};
    Com_StrCopy(model->name, name, sizeof model->name);

    loaded_file file;
    int length = FS_LoadFile(model->name, &file.data);
    // A file that is not there (or too short to say what it is) leaves no
    // entry behind, whether or not that is an error.
    if (length < 0 || !file.data) {
        model->name[0] = 0;
        if (crash) Com_Error(ERROR_DROP, "Mod_ForName: %s not found", name);
        return nullptr;
    }
    if (length <= 3) {
        model->name[0] = 0;
        if (crash) Com_Error(ERROR_DROP, "Mod_ForName: %s has invalid length", name);
        return nullptr;
    }
    // Linked before loading: a load that fails leaves the entry named but
    // empty, and the next registration frees it.
    link_model(model);
    const uint8_t* data = static_cast<const uint8_t*>(file.data);
    size_t size = static_cast<size_t>(length);
    try {
        if (!memcmp(data, "KMP2", 4))
            Mod_LoadAliasMD2Model(model, data, size);
        else if (!memcmp(data, "KMS2", 4))
            Mod_LoadSpriteModel(model, data, size);
        else if (!memcmp(data, "KMP3", 4))
            Mod_LoadAliasMD3Model(model, data, size);
        else if (!memcmp(data, "KBSP", 4))
            Mod_LoadBrushModel(model, data, size);
        else
            Mod_Refuse("Mod_ForName: unknown fileid for %s", model->name);
    } catch (const model_refused&) {
        // Nothing of a refused file stays: the entry is free again, so the
        // next registration of the name looks at the file again.
        Mod_Free(model);
        if (crash) Com_Error(ERROR_DROP, "%s", refusal);
        size_t n = strlen(refusal);
        Com_Print("%s%s", refusal, n && refusal[n - 1] == '\n' ? "" : "\n");
        return nullptr;
    }
    return model;
}

// ---------------------------------------------------------------------------
// Freeing

namespace {

void release_data(gl_model* model) {
    if (!model->extradata) return;
    if (model->type == mod_brush)
        Hunk_Free(model->extradata);
    else
        Z_Free(model->extradata);
    model->extradata = nullptr;
}

}  // namespace

void Mod_Free(gl_model* model) {
    if (!model) return;
    unlink_model(model);
    if (model == r_worldmodel) {
        r_worldmodel = nullptr;
        r_world_loaded = false;
        for (gl_model& m : mod_inline) m = gl_model{};
    }
    release_data(model);
    *model = gl_model{};
}

void Mod_FreeAll() {
    for (int i = 0; i < mod_numknown; i++) release_data(&mod_known[i]);
    for (gl_model& m : mod_known) m = gl_model{};
    for (gl_model& m : mod_inline) m = gl_model{};
    for (gl_model*& h : mod_hash) h = nullptr;
    mod_numknown = 0;
    r_worldmodel = nullptr;
    r_world_loaded = false;
    if (mod_initialized) Cmd_RemoveCommand("modellist");
    mod_initialized = false;
    flushmap = gl_replacemd2 = nullptr;
}

// ---------------------------------------------------------------------------
// World queries

mleaf* Mod_PointInLeaf(const float point[3], const gl_model* model) {
    if (!model || !model->brush || !model->brush->nodes || model->brush->numnodes < 1)
        Com_Error(ERROR_DROP, "Mod_PointInLeaf: bad model");
    const mnode* node = model->brush->nodes;
    while (node->contents == -1) {
        const cm_plane* plane = node->plane;
        float d = plane->type < 3 ? point[plane->type] - plane->dist
                                  : point[0] * plane->normal[0] + point[1] * plane->normal[1] +
                                        point[2] * plane->normal[2] - plane->dist;
        node = d > 0 ? node->children[0] : node->children[1];
    }
    return reinterpret_cast<mleaf*>(const_cast<mnode*>(node));
}

int Mod_VisRowBytes(const gl_model* model) {
    if (!model || !model->brush || !model->brush->vis) return (MOD_MAX_LEAFS + 7) / 8;
    return (model->brush->vis_numclusters + 7) / 8;
}

// The loader checked the cluster count (so a row fits the buffer) and that
// every row offset lies inside the lump; decoding still stops at the lump's
// end, since a run of a row may run off it.
const uint8_t* Mod_ClusterPVS(int cluster, const gl_model* model) {
    const world_data* w = model ? model->brush : nullptr;
    if (cluster == -1 || !w || !w->vis || cluster < 0 || cluster >= w->vis_numclusters) return mod_novis;
    int row = (w->vis_numclusters + 7) / 8;
    int32_t offset;
    memcpy(&offset, w->vis + 4 + 8 * size_t(cluster), 4);
    const uint8_t* in = w->vis + offset;
    const uint8_t* end = w->vis + w->vis_length;
    uint8_t* out = decompressed;
    uint8_t* out_end = decompressed + row;
    while (out < out_end && in < end) {
        if (*in) {
            *out++ = *in++;
            continue;
        }
        if (in + 1 >= end) break;
        int run = in[1];
        in += 2;
        while (run-- > 0 && out < out_end) *out++ = 0;
    }
    // What the data did not reach is not visible.
    while (out < out_end) *out++ = 0;
    return decompressed;
}

// ---------------------------------------------------------------------------
// Registration

void R_BeginRegistration(const char* map) {
    if (!mod_initialized) Mod_Init();
    registration_sequence++;
    r_registering = true;
    char fullname[MOD_NAME_SIZE];
    if (Com_FormatBuf(fullname, sizeof fullname, "maps/%s.bsp", map ? map : "") >= int(sizeof fullname))
        Com_Error(ERROR_DROP, "R_BeginRegistration: map name too long");
    flushmap = Cvar_Get("flushmap", "0", 0);
    if (r_worldmodel && (strcmp(r_worldmodel->name, fullname) || flushmap->integer)) Mod_Free(r_worldmodel);
    gl_model* world = Mod_ForName(fullname, true);
    r_worldmodel = world && world->type == mod_brush ? world : nullptr;
    R_WorldNewMap();
    // The level's own map is in use whether or not the client registers it.
    if (r_worldmodel) r_worldmodel->registration_sequence = registration_sequence;
    r_world_loaded = r_worldmodel != nullptr;
}

gl_model* R_RegisterModel(const char* name) {
    gl_model* model = nullptr;
    size_t len = name ? strlen(name) : 0;
    if (gl_replacemd2 && gl_replacemd2->integer && len > 4 && len < MOD_NAME_SIZE &&
        !strcmp(name + len - 4, ".md2")) {
        char md3[MOD_NAME_SIZE];
        Com_StrCopy(md3, name, sizeof md3);
        md3[len - 1] = '3';
        model = Mod_ForName(md3, false);
    }
    if (!model) model = Mod_ForName(name, false);
    if (!model) return nullptr;

    model->registration_sequence = registration_sequence;
    switch (model->type) {
    case mod_brush:
        if (!r_worldmodel || !r_worldmodel->brush)
            Com_Error(ERROR_DROP, "R_RegisterModel: NULL brush model: %s", name);
        for (int i = 0; i < r_worldmodel->brush->numtexinfo; i++)
            if (gl_image* image = r_worldmodel->brush->texinfo[i].image)
                image->registration_sequence = registration_sequence;
        break;
    case mod_sprite:
        if (!model->sprite) Com_Error(ERROR_DROP, "R_RegisterModel: NULL sprite model: %s", name);
        for (int i = 0; i < model->sprite->numframes; i++)
            if (gl_image* image = model->sprite->frames[i].image) image->registration_sequence = registration_sequence;
        break;
    case mod_alias:
        if (!model->alias) Com_Error(ERROR_DROP, "R_RegisterModel: NULL alias model: %s", name);
        for (int m = 0; m < model->alias->num_meshes; m++) {
            const alias_mesh& mesh = model->alias->meshes[m];
            for (int s = 0; s < mesh.num_skins; s++)
                if (mesh.skins[s]) mesh.skins[s]->registration_sequence = registration_sequence;
        }
        break;
    default:
        Com_Error(ERROR_DROP, "R_RegisterModel: bad model type: %d (%s)", model->type, name);
    }
    return model;
}

void R_EndRegistration() {
    for (int i = 0; i < mod_numknown; i++) {
        gl_model* model = &mod_known[i];
        if (model->name[0] && model->registration_sequence != registration_sequence) Mod_Free(model);
    }
    r_registering = false;
}

// ---------------------------------------------------------------------------
// modellist and start-up

namespace {

void Modellist_f() {
    int total = 0;
    Com_Print("Loaded models:\n");
    for (int i = 0; i < mod_numknown; i++) {
        const gl_model& m = mod_known[i];
        if (!m.name[0]) continue;
        Com_Print("%8i : %s\n", m.extradatasize, m.name);
        total += m.extradatasize;
    }
    Com_Print("Total resident: %i\n", total);
}

}  // namespace

void Mod_Init() {
    memset(mod_novis, 0xff, sizeof mod_novis);
    if (mod_initialized) return;
    Cmd_AddCommand("modellist", Modellist_f);
    flushmap = Cvar_Get("flushmap", "0", 0);
    gl_replacemd2 = Cvar_Get("gl_replacemd2", "0", CV_ARCHIVE | CV_LATCH_RESTART);
    mod_initialized = true;
}
