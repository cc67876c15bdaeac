// The image table (see r_image.h).
//
// Index of this file
//   - the table, the variables and the light tables
//   - the bind cache and the texture state
//   - resampling, mipmaps, uploads
//   - the scrap and the skin flood fill
//   - creating and finding images
//   - start-up, purge, shutdown, imagelist
#include "renderer/r_image.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "core/core.h"
#include "filesystem/filesystem.h"
#include "renderer/r_image_load.h"

// ============================================================================
// The table, the variables and the light tables
// ============================================================================

gl_image gltextures[MAX_GLTEXTURES];
// One past the highest slot used so far, not a count of images: a purge can leave free slots
// (texnum 0) below it, so loops over the table have to test for them.
int numgltextures;
// The stamp of the current registration. An image keeps the value of its last use, and
// GL_PurgeStaleImages drops those with an older one; 0 marks an empty slot.
int registration_sequence;
// While true, the resampling buffer is kept between uploads and scrap changes wait for
// GL_PurgeStaleImages.
bool r_registering;
// Palette index to packed colour, red in the lowest byte and alpha in the highest. Alpha is 255
// except at index 255, where it is 0.
uint32_t d_8to24table[256];
uint8_t gammatable[256];
// Brightening and gamma in one lookup, for mipmapped images; the others go through gammatable
// alone.
uint8_t intensitytable[256];
// Stands in for a wall whose file can't be loaded, so a missing .wal gives a visible pattern
// instead of a null pointer.
gl_image* r_notexture;
gl_image* r_particletexture;
gl_image* r_whitetexture;
// The font. GL_BindTexture also puts it in place of every other texture while gl_nobind is set.
gl_image* draw_chars;

cvar_record* gl_texturemode;
cvar_record* gl_texturebits;
cvar_record* gl_picmip;
cvar_record* gl_skymip;
cvar_record* gl_round_down;
cvar_record* gl_nobind;
cvar_record* gl_gammapics;
cvar_record* gl_replacewal;
cvar_record* gl_replacepcx;
// Set in GL_InitImageTable rather than with the other variables, so it stays null until the table
// is first built.
cvar_record* intensity;

int gl_filter_min = GL_LINEAR_MIPMAP_NEAREST, gl_filter_max = GL_LINEAR;
// The plain component counts 3 and 4 leave the colour depth to the driver; GL_SetTextureBits can
// swap in sized formats.
int gl_tex_solid_format = 3, gl_tex_alpha_format = 4;

namespace {

// Heads of chains linked through hash_next. GL_FindImage is what adds images, so the built-in ones
// and those from GL_CreateImage can't be found by name here.
gl_image* image_hash[IMAGE_HASH_SIZE];
bool table_up;  // between GL_InitImageTable and GL_ShutdownImageTable

// The resampling buffer: kept (and only grown) during a registration.
uint8_t* resample_buffer;
// The buffer's size in bytes; it must go back to 0 whenever the buffer is freed, or resample_room
// would hand out a null pointer.
size_t resample_size;

// The scrap.
int scrap_allocated[SCRAP_SIZE];
// Palette indices, kept in memory because each upload sends the whole scrap again.
uint8_t scrap_texels[SCRAP_SIZE * SCRAP_SIZE];
bool scrap_dirty;     // changed since its last upload
bool scrap_uploaded;  // uploaded at least once

// The project's game palette (the one pics/colormap.pcx of the sample data
// carries), for when that file cannot be read.
constexpr uint8_t builtin_palette[768] = {
    0,0,0, 15,15,15, 31,31,31, 47,47,47, 62,62,62, 78,78,78, 94,94,94, 109,109,109,
    125,125,125, 141,141,141, 156,156,156, 172,172,172, 188,188,188, 203,203,203, 219,219,219, 235,235,235,
    18,20,23, 27,29,35, 36,39,46, 44,49,58, 53,59,69, 62,68,81, 71,78,92, 80,88,103,
    88,97,115, 97,107,126, 106,117,138, 115,126,149, 130,142,165, 145,157,180, 158,170,194, 171,183,207,
    23,16,10, 35,24,14, 46,32,19, 58,40,24, 69,48,28, 81,56,33, 92,64,38, 103,72,42,
    115,80,47, 126,87,52, 138,95,57, 149,103,61, 165,118,75, 180,133,89, 194,146,102, 207,159,115,
    12,23,10, 18,35,14, 24,46,19, 30,58,24, 35,69,28, 41,81,33, 47,92,38, 53,103,42,
    59,115,47, 65,126,52, 71,138,57, 77,149,61, 91,165,75, 105,180,89, 118,194,102, 131,207,115,
    26,10,6, 38,15,9, 51,20,12, 64,25,15, 76,30,18, 89,35,21, 101,40,24, 114,45,27,
    127,50,29, 139,55,32, 152,60,35, 165,65,38, 181,79,52, 196,93,65, 210,106,78, 223,119,91,
    29,22,17, 43,33,26, 57,44,34, 71,55,43, 85,66,51, 99,76,60, 113,87,68, 127,98,77,
    141,109,85, 156,120,94, 170,131,102, 184,142,111, 201,158,126, 216,172,141, 230,186,154, 243,199,167,
    21,21,11, 31,31,16, 42,42,21, 52,52,27, 62,62,32, 72,72,37, 83,83,42, 93,93,48,
    103,103,53, 113,113,58, 124,124,64, 134,134,69, 150,150,83, 165,165,97, 178,178,110, 191,191,123,
    10,25,24, 14,37,36, 19,49,47, 24,61,59, 28,73,71, 33,85,83, 38,97,94, 42,109,106,
    47,121,118, 52,133,130, 57,145,141, 61,157,153, 75,173,169, 89,188,184, 102,202,198, 115,215,211,
    21,13,26, 31,19,38, 42,25,51, 52,31,64, 62,37,76, 72,43,89, 83,50,101, 93,56,114,
    103,62,127, 113,68,139, 124,74,152, 134,80,165, 150,95,181, 165,109,196, 178,122,210, 191,135,223,
    15,19,25, 22,28,37, 30,37,49, 37,46,61, 44,55,73, 52,64,85, 59,73,97, 66,82,109,
    74,91,121, 81,100,133, 88,110,145, 96,119,157, 111,134,173, 125,149,188, 138,162,202, 151,175,215,
    31,22,5, 46,33,7, 61,44,9, 75,55,12, 90,66,14, 105,76,17, 120,87,19, 135,98,21,
    150,109,24, 165,120,26, 180,131,28, 195,142,31, 212,158,44, 228,172,57, 242,186,70, 255,199,83,
    28,26,18, 42,38,27, 56,51,36, 70,64,44, 83,76,53, 97,89,62, 111,101,71, 125,114,80,
    138,127,88, 152,139,97, 166,152,106, 180,165,115, 197,181,130, 212,196,145, 226,210,158, 239,223,171,
    8,14,31, 13,21,46, 17,27,61, 21,34,75, 25,41,90, 29,48,105, 33,54,120, 37,61,135,
    41,68,150, 45,75,165, 49,81,180, 54,88,195, 68,103,212, 81,117,228, 94,130,242, 107,143,255,
    25,31,7, 37,46,11, 49,61,14, 61,75,18, 73,90,21, 85,105,25, 97,120,28, 109,135,32,
    121,150,35, 133,165,39, 145,180,42, 157,195,46, 173,212,60, 188,228,73, 202,242,86, 215,255,99,
    255,240,130, 255,225,90, 255,205,60, 250,180,40, 240,155,30, 230,130,20, 215,105,15, 195,80,10,
    235,45,35, 205,30,25, 180,22,18, 155,16,14, 130,12,10, 110,9,8, 90,6,6, 70,4,4,
    255,40,40, 40,255,40, 220,20,20, 255,255,40, 40,255,255, 255,40,255, 255,140,0, 140,255,140,
    140,170,255, 255,200,200, 255,255,170, 200,255,255, 250,250,250, 255,255,255, 245,240,225, 159,91,83,
};

// For images made without a file; imagelist_f then prints the name without a dot.
const char* const empty_extension = "";

// Takes the base name without extension. Adding, finding and unlinking all have to hash this same
// string.
unsigned image_bucket(const char* base) { return Com_HashName(base) % IMAGE_HASH_SIZE; }

// Compression, when available, overrides the depth chosen with gl_texturebits.
int upload_samples_format(int samples) {
    if (glConfig.texture_compression) return samples == 4 ? GL_COMPRESSED_RGBA_ARB : GL_COMPRESSED_RGB_ARB;
    return samples == 4 ? gl_tex_alpha_format : gl_tex_solid_format;
}

void build_palette(const uint8_t* rgb) {
    for (int i = 0; i < 256; i++) {
        uint32_t r = rgb[i * 3], g = rgb[i * 3 + 1], b = rgb[i * 3 + 2];
        d_8to24table[i] = r | (g << 8) | (b << 16) | (255u << 24);
    }
    d_8to24table[255] &= 0x00FFFFFFu;  // the transparent index keeps its colour
}

// A palette from the file is a zone block owned here, so it is freed once the table is built.
void load_palette() {
    uint8_t* palette = nullptr;
    if (LoadPCX("pics/colormap.pcx", nullptr, &palette, nullptr, nullptr) && palette) {
        build_palette(palette);
        Z_Free(palette);
    } else {
        build_palette(builtin_palette);
    }
}

// Runs from GL_InitImageTable alone, so a new vid_gamma shows up when the table is next built. The
// second table looks its scaled value up in the first, which must therefore be filled before it.
void build_light_tables() {
    cvar_record* vid_gamma = Cvar_Get("vid_gamma", "1.0", CV_ARCHIVE);
    float g = vid_gamma->value;
    bool identity = (glConfig.renderer & GL_RENDERER_VOODOO) || g == 1.0f;
    for (int i = 0; i < 256; i++) {
        if (identity) {
            gammatable[i] = static_cast<uint8_t>(i);
            continue;
        }
        // With gamma 0.5, entry 63 gives 255 * sqrt(63.5 / 255.5) + 0.5, about 127.6, and is
        // stored as 127. Entry 255 stays 255 for any ordinary gamma.
        double v = 255.0 * std::pow((i + 0.5) / 255.5, static_cast<double>(g)) + 0.5;
        if (!(v >= 0)) v = 0;  // NaN too
        if (v > 255) v = 255;
        gammatable[i] = static_cast<uint8_t>(v);
    }
    double scale = intensity ? intensity->value : 1.0;
    for (int i = 0; i < 256; i++) {
        double v = i * scale;
        // Scaling comes first, then the clamp, then gamma: at intensity 2, entry 100 looks up 200,
        // and entries from 128 on all look up 255. The negated test sends NaN to 0.
        int j = !(v >= 0) ? 0 : v > 255 ? 255 : static_cast<int>(v);
        intensitytable[i] = gammatable[j];
    }
}

// The variable can change while no table exists; the check keeps GL calls from being made then.
void texturemode_changed(cvar_record* var, const char*) {
    if (table_up) GL_SetTextureMode(var->string);
}

struct filter_mode {
    const char* name;
    int minimize, maximize;
};
constexpr filter_mode filter_modes[] = {
    {"GL_NEAREST", GL_NEAREST, GL_NEAREST},
    {"GL_LINEAR", GL_LINEAR, GL_LINEAR},
    {"GL_NEAREST_MIPMAP_NEAREST", GL_NEAREST_MIPMAP_NEAREST, GL_NEAREST},
    {"GL_LINEAR_MIPMAP_NEAREST", GL_LINEAR_MIPMAP_NEAREST, GL_LINEAR},
    {"GL_NEAREST_MIPMAP_LINEAR", GL_NEAREST_MIPMAP_LINEAR, GL_NEAREST},
    {"GL_LINEAR_MIPMAP_LINEAR", GL_LINEAR_MIPMAP_LINEAR, GL_LINEAR},
};

// Declared early because GL_RegisterImageVariables hands it to the command table before its
// definition.
void imagelist_f();

}  // namespace

void GL_RegisterImageVariables() {
    constexpr unsigned latched = CV_ARCHIVE | CV_LATCH_RESTART | CV_KIND_VIDEO;
    gl_texturemode = Cvar_Get("gl_texturemode", "GL_LINEAR_MIPMAP_NEAREST", CV_ARCHIVE);
    // Filters can change on live textures, so this variable acts at once, whereas the latched ones
    // affect how texels are uploaded.
    gl_texturemode->changed = texturemode_changed;
    gl_texturebits = Cvar_Get("gl_texturebits", "0", latched);
    gl_picmip = Cvar_Get("gl_picmip", "0", latched);
    gl_skymip = Cvar_Get("gl_skymip", "0", latched);
    gl_round_down = Cvar_Get("gl_round_down", "1", latched);
    gl_nobind = Cvar_Get("gl_nobind", "0", 0);
    gl_gammapics = Cvar_Get("gl_gammapics", "1", latched);
    gl_replacewal = Cvar_Get("gl_replacewal", "0", latched);
    gl_replacepcx = Cvar_Get("gl_replacepcx", "0", latched);
    // The check lets registration run again without adding the command twice.
    if (!Cmd_Exists("imagelist")) Cmd_AddCommand("imagelist", imagelist_f);
}

void GL_UnregisterImageVariables() {
    if (Cmd_Exists("imagelist")) Cmd_RemoveCommand("imagelist");
    // The record outlives the renderer, so the callback has to go, or a later change would still
    // call into it.
    if (gl_texturemode) gl_texturemode->changed = nullptr;
    // The variables outlive the renderer, but not a reset of the core: the
    // pointers are taken again at the next registration.
    gl_texturemode = gl_texturebits = gl_picmip = gl_skymip = gl_round_down = nullptr;
    gl_nobind = gl_gammapics = gl_replacewal = gl_replacepcx = intensity = nullptr;
}

// ============================================================================
// The bind cache and the texture state
// ============================================================================

void GL_SelectUnit(int unit) {
    // An unknown unit is ignored, and so is a switch to the unit already selected.
    if (unit < 0 || unit > 1 || unit == glState.current_tmu) return;
    if (glConfig.multitexture_arb && kgl.glActiveTextureARB) {
        kgl.glActiveTextureARB(GL_TEXTURE0_ARB + static_cast<GLenum>(unit));
        if (kgl.glClientActiveTextureARB) kgl.glClientActiveTextureARB(GL_TEXTURE0_ARB + static_cast<GLenum>(unit));
    } else if (glConfig.multitexture_sgis && kgl.glSelectTextureSGIS) {
        kgl.glSelectTextureSGIS(GL_TEXTURE0_SGIS + static_cast<GLenum>(unit));
    } else {
        // current_tmu stays as it was, so the bind cache keeps describing the unit GL really has
        // active.
        return;  // one unit only
    }
    glState.current_tmu = unit;
}

// Works on the current unit and skips the GL call if the cache says the texture is already there.
// Code that binds or deletes textures by another route must update current_textures, or a needed
// bind would be dropped.
void GL_BindTexture(int texnum) {
    if (gl_nobind && gl_nobind->integer && draw_chars) texnum = draw_chars->texnum;
    int unit = glState.current_tmu & 1;
    if (glState.current_textures[unit] == static_cast<GLuint>(texnum)) return;
    glState.current_textures[unit] = static_cast<GLuint>(texnum);
    kgl.glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(texnum));
}

// The unit stays selected afterwards, so later binds and environment changes go to it as well.
void GL_BindOnUnit(int unit, int texnum) {
    GL_SelectUnit(unit);
    GL_BindTexture(texnum);
}

// Cached for each unit. Drawing code can call it for every picture at little cost, provided no
// other code sets the mode behind the cache.
void GL_SetTexEnv(GLenum mode) {
    int unit = glState.current_tmu & 1;
    if (glState.tex_env_modes[unit] == mode) return;
    kgl.glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, static_cast<GLint>(mode));
    glState.tex_env_modes[unit] = mode;
}

// Letter case in the name is ignored. An unknown name leaves the current filters alone; a known
// one is stored for later uploads and also applied to the textures already in the table.
void GL_SetTextureMode(const char* name) {
    const filter_mode* mode = nullptr;
    for (const filter_mode& m : filter_modes)
        if (!Com_StrCaseCmp(m.name, name)) mode = &m;
    if (!mode) {
        Com_Print("bad filter name\n");
        return;
    }
    gl_filter_min = mode->minimize;
    gl_filter_max = mode->maximize;
    for (int i = 0; i < numgltextures; i++) {
        gl_image* image = &gltextures[i];
        // Pictures and sky keep the plain filters they were uploaded with, which also leaves the
        // font's GL_NEAREST untouched.
        if (!image->texnum || image->type == it_pic || image->type == it_sky) continue;
        GL_BindTexture(image->texnum);
        // Sprites have no mipmaps: a mipmap filter would leave them
        // incomplete (drawn white), so they take the plain filter of the mode.
        int minimize = image->type == it_sprite ? gl_filter_max : gl_filter_min;
        kgl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, minimize);
        kgl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, gl_filter_max);
    }
}

// Only chooses the formats for later uploads; textures already made keep theirs. Values other than
// 16 and 32 fall back to the driver's choice.
void GL_SetTextureBits() {
    int bits = gl_texturebits ? gl_texturebits->integer : 0;
    if (bits == 16) {
        gl_tex_solid_format = GL_RGB5;
        gl_tex_alpha_format = GL_RGBA4;
    } else if (bits == 32) {
        gl_tex_solid_format = GL_RGB8;
        gl_tex_alpha_format = GL_RGBA8;
    } else {
        gl_tex_solid_format = 3;
        gl_tex_alpha_format = 4;
    }
}

// Touches existing textures only; later uploads read their level from the variable in set_filters.
// The level is cut to a whole number, so 2.5 becomes 2.
void GL_SetAnisotropy(float level) {
    if (!glConfig.anisotropic) return;
    for (int i = 0; i < numgltextures; i++) {
        gl_image* image = &gltextures[i];
        if (!image->texnum || image->type == it_pic || image->type == it_sky) continue;
        GL_BindTexture(image->texnum);
        kgl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_ANISOTROPY_EXT, static_cast<GLint>(level));
    }
}

// ============================================================================
// Resampling, mipmaps, uploads
// ============================================================================

void GL_ResampleTexture(const uint8_t* in, int in_width, int in_height, uint8_t* out, int out_width,
                        int out_height) {
    // Column pairs once per call; rows as they come. 64-bit steps: a width
    // times 65536 does not fit in 32 bits for the widest pictures.
    static std::vector<int> columns1, columns2;
    // The lists only grow, and entries left over from a wider call are overwritten or not read.
    // Being static, they rule out two calls at once.
    if (columns1.size() < static_cast<size_t>(out_width)) {
        columns1.resize(static_cast<size_t>(out_width));
        columns2.resize(static_cast<size_t>(out_width));
    }
    // Each output texel averages four samples, at one and three quarters of its span in both
    // directions. For 256 to 128 the step is 131072: the first list starts at 32768 and gives
    // columns 0, 2, 4, the second at 98304 and gives 1, 3, 5, so the result is an exact 2 x 2
    // average.
    int64_t step = static_cast<int64_t>(in_width) * 65536 / out_width;
    int64_t frac = step / 4;
    for (int i = 0; i < out_width; i++, frac += step) columns1[static_cast<size_t>(i)] = static_cast<int>(frac >> 16);
    frac = 3 * (step / 4);
    for (int i = 0; i < out_width; i++, frac += step) columns2[static_cast<size_t>(i)] = static_cast<int>(frac >> 16);

    for (int j = 0; j < out_height; j++) {
        // The same quarter points for rows. Going from 2 rows to 4, output row 1 gives 0.625 and
        // 0.875, both row 0, so enlarging simply repeats rows. Even the last row stays below
        // in_height.
        int row1 = static_cast<int>((j + 0.25) * in_height / out_height);
        int row2 = static_cast<int>((j + 0.75) * in_height / out_height);
        const uint8_t* in1 = in + static_cast<size_t>(row1) * static_cast<size_t>(in_width) * 4;
        const uint8_t* in2 = in + static_cast<size_t>(row2) * static_cast<size_t>(in_width) * 4;
        uint8_t* o = out + static_cast<size_t>(j) * static_cast<size_t>(out_width) * 4;
        for (int i = 0; i < out_width; i++, o += 4) {
            const uint8_t* a = in1 + columns1[static_cast<size_t>(i)] * 4;
            const uint8_t* b = in1 + columns2[static_cast<size_t>(i)] * 4;
            const uint8_t* c = in2 + columns1[static_cast<size_t>(i)] * 4;
            const uint8_t* d = in2 + columns2[static_cast<size_t>(i)] * 4;
            for (int k = 0; k < 4; k++) o[k] = static_cast<uint8_t>((a[k] + b[k] + c[k] + d[k]) >> 2);
        }
    }
}

// Writes the smaller level over the larger one in place. That works because the output position
// never gets ahead of the texels still to be read.
void GL_MipMap(uint8_t* rgba, int width, int height) {
    int out_w = width > 1 ? width / 2 : 1, out_h = height > 1 ? height / 2 : 1;
    // Texels of one row or column of the level above go in pairs.
    int dx = width > 1 ? 4 : 0;
    // A step of 0 means there is no second row to average with; dx does the same for columns.
    size_t dy = height > 1 ? static_cast<size_t>(width) * 4 : 0;
    uint8_t* out = rgba;
    for (int y = 0; y < out_h; y++) {
        const uint8_t* row = rgba + static_cast<size_t>(y) * (height > 1 ? 2 : 1) * static_cast<size_t>(width) * 4;
        for (int x = 0; x < out_w; x++, out += 4) {
            const uint8_t* t = row + static_cast<size_t>(x) * (width > 1 ? 8 : 4);
            for (int k = 0; k < 4; k++) {
                // With both steps set, four texels are averaged. Otherwise at least one step is 0,
                // so dx + dy is the other one and reaches the single neighbour: a 4 x 1 level
                // averages texels 0 and 1, then 2 and 3.
                if (dx && dy)
                    out[k] = static_cast<uint8_t>((t[k] + t[k + dx] + t[k + dy] + t[k + dy + dx]) >> 2);
                else
                    out[k] = static_cast<uint8_t>((t[k] + t[k + dx + dy]) >> 1);
            }
        }
    }
}

// Rounds up to powers of two, then shrinks. A 100 x 50 wall becomes 128 x 64, then 64 x 32 with
// gl_round_down, and 32 x 16 with gl_picmip 1.
void GL_UploadSize(int width, int height, bool mipmap, int* scaled_width, int* scaled_height) {
    int w = 1, h = 1;
    while (w < width) w <<= 1;
    while (h < height) h <<= 1;
    // Pictures, sprites and sky are uploaded without mipmaps, so the two detail settings don't
    // reach them.
    if (mipmap) {
        if (gl_round_down && gl_round_down->integer) {
            if (w > width) w >>= 1;
            if (h > height) h >>= 1;
        }
        int picmip = gl_picmip ? gl_picmip->integer : 0;
        if (picmip > 0) {
            // A shift of 32 or more is undefined for an int, hence the remainder. A large shift
            // can bring a side to 0, which the end of the function raises to 1.
            w >>= picmip % 32;
            h >>= picmip % 32;
        }
    }
    int max_size = glConfig.max_texture_size >= 256 ? glConfig.max_texture_size : 256;
    // Both sides are halved together to keep their ratio: 2048 x 16 with a limit of 256 ends as
    // 256 x 2.
    while (w > max_size || h > max_size) {
        w >>= 1;
        h >>= 1;
    }
    *scaled_width = w < 1 ? 1 : w;
    *scaled_height = h < 1 ? 1 : h;
}

namespace {

// Growing discards the old contents, and any pointer from an earlier call becomes invalid.
uint8_t* resample_room(size_t bytes) {
    if (resample_size < bytes) {
        Z_Free(resample_buffer);
        resample_buffer = static_cast<uint8_t*>(Z_TagMalloc(bytes, TAG_R_RESAMPLE));
        resample_size = bytes;
    }
    return resample_buffer;
}

void free_resample_buffer() {
    Z_Free(resample_buffer);
    resample_buffer = nullptr;
    resample_size = 0;
}

// Acts on the texture bound at the moment, so it belongs right after that texture's upload.
void set_filters(bool mipmap) {
    cvar_record* anisotropy = Cvar_Get("gl_ext_max_anisotropy", "2", CV_ARCHIVE);
    if (mipmap) {
        if (glConfig.anisotropic)
            kgl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_ANISOTROPY_EXT, static_cast<GLint>(anisotropy->value));
        kgl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, gl_filter_min);
        kgl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, gl_filter_max);
    } else {
        if (glConfig.anisotropic) kgl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_ANISOTROPY_EXT, 1);
        // Without mipmaps only level 0 exists; a mipmap filter would make the texture incomplete.
        kgl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        kgl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    }
}

// The RGBA texels of GL_Upload8 (the largest 8-bit picture).
uint32_t upload8_texels[MAX_UPLOAD8_TEXELS];

}  // namespace

// The caller binds the target texture first. The size actually uploaded is returned through the
// pointers, and the result says whether the texture was given an alpha channel.
bool GL_Upload32(const uint8_t* rgba, int width, int height, bool mipmap, bool is_pic, int samples,
                 int* upload_width, int* upload_height) {
    int w, h;
    GL_UploadSize(width, height, mipmap, &w, &h);
    *upload_width = w;
    *upload_height = h;
    int format = upload_samples_format(samples);

    // When the size already fits and no mipmaps are wanted, the caller's texels go to GL directly,
    // without a copy and without the light tables.
    if (w == width && h == height && !mipmap) {
        kgl.glTexImage2D(GL_TEXTURE_2D, 0, format, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
        set_filters(false);
        return samples == 4;
    }

    // A private copy is needed even at equal size, because the light tables and GL_MipMap change
    // the texels in place and the input is const.
    uint8_t* scaled = resample_room(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
    if (w == width && h == height)
        memcpy(scaled, rgba, static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
    else
        GL_ResampleTexture(rgba, width, height, scaled, w, h);
    // Pictures skip the tables when gl_gammapics is 0. Mipmapped images get intensity as well as
    // gamma, and alpha is left alone in both cases.
    if (!(is_pic && gl_gammapics && !gl_gammapics->integer)) {
        const uint8_t* table = mipmap ? intensitytable : gammatable;
        size_t count = static_cast<size_t>(w) * static_cast<size_t>(h);
        for (uint8_t* t = scaled; count--; t += 4) {
            t[0] = table[t[0]];
            t[1] = table[t[1]];
            t[2] = table[t[2]];
        }
    }
    bool hardware_mipmaps = mipmap && glConfig.sgis_generate_mipmap;
    // Has to be set before level 0 is uploaded, since that upload is what makes the driver build
    // the other levels.
    if (hardware_mipmaps) kgl.glTexParameteri(GL_TEXTURE_2D, GL_GENERATE_MIPMAP_SGIS, GL_TRUE);
    kgl.glTexImage2D(GL_TEXTURE_2D, 0, format, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, scaled);
    if (mipmap && !hardware_mipmaps) {
        int level = 0;
        // Goes on until both sides are 1, as a mipmap filter needs the full chain: 64 x 16 gives
        // 32 x 8, 16 x 4, 8 x 2, 4 x 1, 2 x 1 and 1 x 1. GL_MipMap needs the size of the level
        // above, so w and h are halved after it.
        while (w > 1 || h > 1) {
            GL_MipMap(scaled, w, h);
            w = w > 1 ? w / 2 : 1;
            h = h > 1 ? h / 2 : 1;
            kgl.glTexImage2D(GL_TEXTURE_2D, ++level, format, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, scaled);
        }
    }
    set_filters(mipmap);
    // A registration loads many images in a row and reuses the buffer; a single upload outside one
    // gives the memory back.
    if (!r_registering) free_resample_buffer();
    return samples == 4;
}

bool GL_Upload8(const uint8_t* indices, int width, int height, bool mipmap, bool is_pic, int* upload_width,
                int* upload_height) {
    // Multiplied in 64 bits, so that an oversized picture can't wrap around and slip under the
    // limit that guards upload8_texels.
    int64_t count = static_cast<int64_t>(width) * height;
    if (count > MAX_UPLOAD8_TEXELS) Com_Error(ERROR_DROP, "GL_Upload8: too large");
    int n = static_cast<int>(count);
    bool transparent = false;
    for (int p = 0; p < n; p++) {
        int index = indices[p];
        uint32_t colour = d_8to24table[index];
        if (index == 255) {
            // A transparent texel takes a neighbour's colour (alpha stays 0),
            // so filtering shows no dark fringe around the picture.
            transparent = true;
            // Looks above, below, left, then right, and takes the first that isn't 255. The search
            // reads the original indices, so borrowed colours don't spread further than one texel.
            int from;
            if (p > width && indices[p - width] != 255)
                from = indices[p - width];
            else if (p < n - width && indices[p + width] != 255)
                from = indices[p + width];
            else if (p > 0 && indices[p - 1] != 255)
                from = indices[p - 1];
            else if (p < n - 1 && indices[p + 1] != 255)
                from = indices[p + 1];
            else
                from = 0;
            colour = d_8to24table[from] & 0x00FFFFFFu;
        }
        upload8_texels[p] = colour;
    }
    // The packed texels are R, G, B, A in memory on the little-endian
    // machines this runs on.
    return GL_Upload32(reinterpret_cast<const uint8_t*>(upload8_texels), width, height, mipmap, is_pic,
                       transparent ? 4 : 3, upload_width, upload_height);
}

// ============================================================================
// The scrap and the skin flood fill
// ============================================================================

bool Scrap_AllocBlock(int w, int h, int* x, int* y) {
    // scrap_allocated holds the filled height of each column. A block goes where the tallest
    // column beneath it is lowest. In an empty scrap a 16 x 16 block lands at (0, 0) and raises
    // columns 0 to 15 to 16; an 8 x 8 block after it lands at (16, 0).
    int best = SCRAP_SIZE, found = -1;
    for (int i = 0; i < SCRAP_SIZE - w; i++) {
        int best2 = 0, j;
        for (j = 0; j < w; j++) {
            if (scrap_allocated[i + j] >= best) break;
            if (scrap_allocated[i + j] > best2) best2 = scrap_allocated[i + j];
        }
        // The inner loop ran to the end, so all w columns are strictly lower than the best so far.
        // On a tie the leftmost place is kept.
        if (j == w) {
            found = i;
            best = best2;
        }
    }
    if (found < 0 || best + h > SCRAP_SIZE) return false;
    // All columns rise to the block's new bottom, so gaps above it in lower columns are lost.
    // Blocks are not freed singly; clear_table empties the whole scrap.
    for (int i = 0; i < w; i++) scrap_allocated[found + i] = best + h;
    *x = found;
    *y = best;
    return true;
}

// Replaces the background connected to the top left corner with colours from its surroundings, so
// that filtering and mipmaps don't pull the background colour into the skin's edges. The indices
// are changed in place.
void GL_FloodFillSkin(uint8_t* skin, int width, int height) {
    // Must be a power of two, because the queue positions wrap with a mask.
    constexpr int FIFO_SIZE = 4096;
    struct position {
        int16_t x, y;
    };
    static position fifo[FIFO_SIZE];
    int fill = 0;  // the first opaque pure red of the palette, else index 0
    for (int i = 0; i < 256; i++)
        if (d_8to24table[i] == 0x000000FFu) {
            fill = i;
            break;
        }
    int flooded = skin[0];
    // There is nothing to do if the corner already has the fill colour, and 255 can't be flooded
    // because it serves as the mark for queued pixels.
    if (flooded == fill || flooded == 255) return;
    int in = 0, out = 0;
    fifo[in++] = {0, 0};
    while (out != in) {
        int x = fifo[out].x, y = fifo[out].y;
        out = (out + 1) & (FIFO_SIZE - 1);
        uint8_t* pos = skin + x + static_cast<ptrdiff_t>(width) * y;
        int colour = fill;
        // A background neighbour is marked 255 and queued, so it isn't queued again; any other
        // unmarked neighbour lends its colour, the last one winning. With fill 0, the row 5 5 7
        // becomes 0 7 7: the first pixel sees only background, the second ends on the 7 to its
        // right.
        auto step = [&](ptrdiff_t offset, int dx, int dy) {
            int pixel = pos[offset];
            if (pixel == flooded) {
                pos[offset] = 255;
                fifo[in] = {static_cast<int16_t>(x + dx), static_cast<int16_t>(y + dy)};
                in = (in + 1) & (FIFO_SIZE - 1);
            } else if (pixel != 255) {
                colour = pixel;
            }
        };
        if (x > 0) step(-1, -1, 0);
        if (x < width - 1) step(1, 1, 0);
        if (y > 0) step(-width, 0, -1);
        if (y < height - 1) step(width, 0, 1);
        *pos = static_cast<uint8_t>(colour);
    }
}

namespace {

// Sends the whole scrap and clears the dirty mark. The returned alpha flag isn't needed, as
// create_image marks each scrap picture as having alpha.
void upload_scrap() {
    GL_BindTexture(TEXNUM_SCRAPS);
    int w, h;
    GL_Upload8(scrap_texels, SCRAP_SIZE, SCRAP_SIZE, false, true, &w, &h);
    scrap_dirty = false;
    scrap_uploaded = true;
}

// ============================================================================
// Creating and finding images
// ============================================================================

// Clears a slot claimed for an image unless the image was made: a drop
// error during an upload leaves no half-made slot behind.
struct slot_guard {
    // Set to null once the image is complete, which makes the destructor leave the slot alone.
    gl_image* image;
    ~slot_guard() {
        if (image) *image = gl_image{};
    }
};

// A zone block freed when it goes out of scope (decoded pixels, file data).
struct zone_block {
    void* block = nullptr;
    bool file = false;  // from FS_LoadFile
    ~zone_block() {
        // File data and decoded pixels are released by different functions, so the flag has to
        // match where the block came from.
        if (block) file ? FS_FreeFile(block) : Z_Free(block);
    }
};

// The size of the 8-bit file a replacement stands for; unchanged when that
// file is missing, short, or states a size that is not a picture's.
void replacement_size(const char* base, int flags, int* width, int* height) {
    const char* ext = (flags & IMAGE_REPLACES_WAL) ? ".wal" : ".pcx";
    size_t need = (flags & IMAGE_REPLACES_WAL) ? 100 : 130;
    char path[MAX_QPATH];
    // A path that was cut off would name a different file, so the size is left as it is.
    if (Com_FormatBuf(path, sizeof path, "%s%s", base, ext) >= static_cast<int>(sizeof path)) return;
    int handle;
    int length = FS_FOpenFile(path, &handle, FS_MODE_READ);
    if (length < 0 || !handle) return;
    uint8_t header[130];
    bool ok = static_cast<size_t>(length) > need && FS_Read(header, static_cast<int>(need), handle) == static_cast<int>(need);
    FS_FCloseFile(handle);
    if (!ok) return;
    int w, h;
    if (flags & IMAGE_REPLACES_WAL) {
        // Little-endian 32-bit values at offsets 32 and 36. The top byte is shifted as unsigned to
        // stay clear of the sign bit; a value that turns out negative is refused by the range
        // check below.
        w = static_cast<int>(header[32] | (header[33] << 8) | (header[34] << 16) | (static_cast<uint32_t>(header[35]) << 24));
        h = static_cast<int>(header[36] | (header[37] << 8) | (header[38] << 16) | (static_cast<uint32_t>(header[39]) << 24));
    } else {
        // A PCX header stores the last column and row, not the size: bytes 63 and 1 give 63 + 256
        // = 319, so the width is 320.
        w = (header[8] | (header[9] << 8)) + 1;
        h = (header[10] | (header[11] << 8)) + 1;
    }
    // The logical size divides texture coordinates: only a real size counts.
    if (w < 1 || h < 1 || w > 65536 || h > 65536) return;
    *width = w;
    *height = h;
}

// Claims a slot, fills it and uploads the pixels, either into the shared scrap or into a texture
// of their own. It doesn't enter the image in the hash; GL_FindImage does that. Paletted skins
// have their pixels changed.
gl_image* create_image(const char* name, uint8_t* pixels, int width, int height, int type, int flags, int samples,
                       bool allow_scrap) {
    int slot;
    // Reuses the first slot freed by a purge before the table grows.
    for (slot = 0; slot < numgltextures; slot++)
        if (!gltextures[slot].texnum) break;
    if (slot == numgltextures) {
        if (numgltextures == MAX_GLTEXTURES) Com_Error(ERROR_DROP, "MAX_GLTEXTURES");
        numgltextures++;
    }
    gl_image* image = &gltextures[slot];
    *image = gl_image{};
    slot_guard guard{image};
    Com_StrCopy(image->name, name, sizeof image->name);
    image->extension = empty_extension;
    image->type = type;
    image->width = width;
    image->height = height;
    image->registration_sequence = registration_sequence;
    image->flags = flags;
    // Only the logical size changes, so a larger replacement still covers the same area as the
    // original; the upload below uses the real size of the pixels.
    if (flags & (IMAGE_REPLACES_WAL | IMAGE_REPLACES_PCX)) replacement_size(name, flags, &image->width, &image->height);

    if (flags & IMAGE_PALETTED) {
        if (type == it_skin) GL_FloodFillSkin(pixels, width, height);
        int x, y;
        // Scrap_AllocBlock comes last in the condition because success reserves the space at once.
        // When the scrap is full, the picture simply gets its own texture.
        if (allow_scrap && type == it_pic && width < 64 && height < 64 && Scrap_AllocBlock(width, height, &x, &y)) {
            for (int row = 0; row < height; row++)
                memcpy(&scrap_texels[(y + row) * SCRAP_SIZE + x], pixels + row * width, static_cast<size_t>(width));
            image->texnum = TEXNUM_SCRAPS;
            image->flags |= IMAGE_IN_SCRAP | IMAGE_HAS_ALPHA;
            // Pulled in by a hundredth of a texel on each side to stay off the border with the
            // neighbouring picture: x = 16 and width 32 give 16.01 and 47.99, divided by the
            // scrap's size.
            image->sl = (x + 0.01f) / SCRAP_SIZE;
            image->sh = (x + width - 0.01f) / SCRAP_SIZE;
            image->tl = (y + 0.01f) / SCRAP_SIZE;
            image->th = (y + height - 0.01f) / SCRAP_SIZE;
            scrap_dirty = true;
            // During a registration the upload waits for GL_PurgeStaleImages, so many small
            // pictures cost one upload.
            if (!r_registering) upload_scrap();
            guard.image = nullptr;
            return image;
        }
    }
    // The texture name follows from the slot, so no two images with their own texture share one,
    // and a reused slot reuses its name.
    image->texnum = TEXNUM_IMAGES + slot;
    GL_BindTexture(image->texnum);
    bool mipmap = type == it_skin || type == it_wall;
    bool alpha;
    if (flags & IMAGE_PALETTED)
        alpha = GL_Upload8(pixels, width, height, mipmap, type == it_pic, &image->upload_width, &image->upload_height);
    else
        alpha = GL_Upload32(pixels, width, height, mipmap, type == it_pic, samples, &image->upload_width,
                            &image->upload_height);
    if (alpha) image->flags |= IMAGE_HAS_ALPHA;
    image->sl = image->tl = 0;
    image->sh = image->th = 1;
    guard.image = nullptr;
    return image;
}

// Loads "<base>.png", ".tga", ".jpg" in that order; the first that decodes.
bool load_hicolour(const char* base, uint8_t** pixels, int* width, int* height, int* samples, const char** ext) {
    struct format {
        const char* ext;
        bool (*load)(const char*, uint8_t**, int*, int*, int*);
    };
    static const format formats[] = {{"png", LoadPNG}, {"tga", LoadTGA}, {"jpg", LoadJPG}};
    for (const format& f : formats) {
        char path[MAX_QPATH];
        Com_FormatBuf(path, sizeof path, "%s.%s", base, f.ext);
        if (f.load(path, pixels, width, height, samples)) {
            *ext = f.ext;
            return true;
        }
    }
    return false;
}

// The mip level 0 of "<base>.wal" as an 8-bit wall image, or null.
gl_image* load_wal(const char* base) {
    char path[MAX_QPATH];
    Com_FormatBuf(path, sizeof path, "%s.wal", base);
    zone_block file;
    file.file = true;
    int length = FS_LoadFile(path, &file.block);
    // After a failed load there is no block to give back, so the pointer is cleared before the
    // guard's destructor runs.
    if (length < 0 || !file.block) {
        file.block = nullptr;
        Com_Print("GL_LoadWal: can't load %s\n", path);
        return nullptr;
    }
    wal_header header;
    const uint8_t* mip0;
    // The guard keeps the file data alive until create_image has uploaded the level, then frees it
    // on return.
    if (!WAL_Decode(path, static_cast<const uint8_t*>(file.block), static_cast<size_t>(length), &header, &mip0))
        return nullptr;
    // Walls are never flood-filled, so the file's bytes are not changed.
    return create_image(base, const_cast<uint8_t*>(mip0), header.width, header.height, it_wall, IMAGE_PALETTED, 3,
                        true);
}

}  // namespace

// The caller keeps the returned pointer, since the image can't be looked up by name. It is purged
// like any other unless it is a picture or its stamp is renewed.
gl_image* GL_CreateImage(const char* name, uint8_t* pixels, int width, int height, int type, int flags,
                         int samples) {
    return create_image(name, pixels, width, height, type, flags, samples, true);
}

// Returns 0 where create_image would raise an error, so a full table or an oversized 8-bit frame
// only loses the picture. The scrap is ruled out, which gives the returned texture name to this
// image alone.
int GL_UploadDecodedPicture(const char* name, const uint8_t* pixels, int width, int height, int bits) {
    if (!pixels || width < 1 || height < 1) return 0;
    if (numgltextures == MAX_GLTEXTURES) {
        bool free_slot = false;
        // numgltextures at its maximum doesn't mean the table is full: a slot freed by a purge
        // will still do.
        for (int i = 0; i < numgltextures; i++) free_slot |= !gltextures[i].texnum;
        if (!free_slot) return 0;
    }
    if (bits == 8 && static_cast<int64_t>(width) * height > MAX_UPLOAD8_TEXELS) return 0;
    gl_image* image = create_image(name, const_cast<uint8_t*>(pixels), width, height, it_pic,
                                   bits == 8 ? IMAGE_PALETTED : 0, 4, false);
    return image ? image->texnum : 0;
}

gl_image* GL_FindImage(const char* name, int type) {
    if (!name) return nullptr;
    if (name[0] == '/' || name[0] == '\\') name++;
    if (!name[0]) return nullptr;

    size_t length = strlen(name);
    // Anything this short can't hold a name plus a dot and a three-letter extension.
    if (length <= 4) return nullptr;
    // The base name runs up to the last '.'. Names come from servers and
    // downloads: one too long for the table is refused, never fatal, and
    // never copied past the buffer.
    const char* last_dot = strrchr(name, '.');
    size_t base_length = last_dot ? static_cast<size_t>(last_dot - name) : length;
    if (base_length > IMAGE_MAX_BASE_NAME) {
        Com_Print("GL_FindImage: oversize name: %d chars\n", static_cast<int>(base_length));
        return nullptr;
    }
    char base[IMAGE_NAME_SIZE];
    // Both kinds of slash end up as one spelling, so they reach the same table entry.
    for (size_t i = 0; i < base_length; i++) base[i] = name[i] == '\\' ? '/' : name[i];
    base[base_length] = 0;
    const char* ext = last_dot ? last_dot + 1 : "";

    // The search compares base name and type but not the extension: two files that differ only
    // there share one image if asked for as the same type, while a different type makes a new one.
    unsigned bucket = image_bucket(base);
    for (gl_image* image = image_hash[bucket]; image; image = image->hash_next)
        if (image->type == type && !strcmp(image->name, base)) {
            // Renewing the stamp is what carries an image already loaded through the next purge.
            image->registration_sequence = registration_sequence;
            return image;
        }

    // Owns the decoded pixels from here on and frees them on each way out, after create_image is
    // done with them.
    zone_block decoded;
    uint8_t* pixels = nullptr;
    int width = 0, height = 0, samples = 3, flags = 0;
    const char* loaded_ext = nullptr;
    gl_image* image = nullptr;
    if (!strcmp(ext, "pcx")) {
        if (gl_replacepcx && gl_replacepcx->integer && load_hicolour(base, &pixels, &width, &height, &samples, &loaded_ext)) {
            flags = IMAGE_REPLACES_PCX;
        } else {
            char path[MAX_QPATH];
            Com_FormatBuf(path, sizeof path, "%s.pcx", base);
            if (!LoadPCX(path, &pixels, nullptr, &width, &height)) return nullptr;
            flags = IMAGE_PALETTED;
            loaded_ext = "pcx";
        }
        decoded.block = pixels;
    } else if (!strcmp(ext, "wal")) {
        if (gl_replacewal && gl_replacewal->integer && load_hicolour(base, &pixels, &width, &height, &samples, &loaded_ext)) {
            flags = IMAGE_REPLACES_WAL;
            decoded.block = pixels;
        } else {
            image = load_wal(base);
            if (!image) return r_notexture;
            loaded_ext = "wal";
        }
    } else {
        // All three formats are tried whatever extension was asked for: "x.tga" gets x.png if that
        // one loads.
        if (!load_hicolour(base, &pixels, &width, &height, &samples, &loaded_ext)) return nullptr;
        decoded.block = pixels;
    }
    if (!image) image = create_image(base, pixels, width, height, type, flags, samples, true);
    image->type = type;  // a WAL asked for as another type keeps the type asked for
    // The extension is stored behind the name's terminator: "pics/a" has 6 characters, so "pcx"
    // starts at 7. String functions still see the bare base name, which lookup and unlink_image
    // depend on.
    size_t at = strlen(image->name) + 1;
    Com_StrCopy(image->name + at, loaded_ext, sizeof image->name - at);
    image->extension = image->name + at;
    image->hash_next = image_hash[bucket];
    image_hash[bucket] = image;
    return image;
}

render_image* R_RegisterSkin(const char* name) { return GL_FindImage(name, it_skin); }

// ============================================================================
// Start-up, purge, shutdown, imagelist
// ============================================================================

namespace {

void create_builtin_images() {
    // Black with red dots, a 4 x 4 pattern repeated.
    static const char* const dots[4] = {"0000", "0011", "0111", "0111"};
    uint8_t notexture[8 * 8 * 4];
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++) {
            uint8_t* t = &notexture[(y * 8 + x) * 4];
            t[0] = dots[y & 3][x & 3] == '1' ? 255 : 0;
            t[1] = t[2] = 0;
            t[3] = 255;
        }
    r_notexture = GL_CreateImage("***r_notexture***", notexture, 8, 8, it_wall, 0, 3);

    uint8_t particle[16 * 16 * 4];
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 16; x++) {
            uint8_t* t = &particle[(y * 16 + x) * 4];
            // Alpha falls by 35 per texel from the centre at (8, 8): 255 there, 10 at distance 7,
            // and 0 from distance 8 on. The colour is plain white, so the drawing colour can tint
            // it.
            double d = 255.0 - 35.0 * std::sqrt(static_cast<double>((x - 8) * (x - 8) + (y - 8) * (y - 8)));
            t[0] = t[1] = t[2] = 255;
            t[3] = static_cast<uint8_t>(d < 0 ? 0 : d > 255 ? 255 : d);
        }
    r_particletexture = GL_CreateImage("***particle***", particle, 16, 16, it_sprite, 0, 4);

    uint8_t white[8 * 8 * 4];
    memset(white, 255, sizeof white);
    // Being a picture, it is uploaded without mipmaps and is passed over by the purge.
    r_whitetexture = GL_CreateImage("***r_whitetexture***", white, 8, 8, it_pic, 0, 3);
}

// Forgets everything but deletes no GL textures, so the caller must do that first. The global
// pointers are cleared too, as they would otherwise point at emptied slots.
void clear_table() {
    for (gl_image& image : gltextures) image = gl_image{};
    numgltextures = 0;
    memset(image_hash, 0, sizeof image_hash);
    memset(scrap_allocated, 0, sizeof scrap_allocated);
    memset(scrap_texels, 0, sizeof scrap_texels);
    scrap_dirty = scrap_uploaded = false;
    r_notexture = r_particletexture = r_whitetexture = nullptr;
    draw_chars = nullptr;
}

// Finds the chain from the image's name, so it has to run before the slot is cleared. An image
// that was never hashed is simply not found.
void unlink_image(gl_image* image) {
    for (gl_image** link = &image_hash[image_bucket(image->name)]; *link; link = &(*link)->hash_next)
        if (*link == image) {
            *link = image->hash_next;
            return;
        }
}

char type_letter(int type) {
    switch (type) {
        case it_skin: return 'M';
        case it_sprite: return 'S';
        case it_wall: return 'W';
        case it_pic: return 'P';
        default: return ' ';
    }
}

void imagelist_f() {
    static gl_image* sorted[MAX_GLTEXTURES];
    int count = 0;
    for (int i = 0; i < numgltextures; i++)
        if (gltextures[i].texnum) sorted[count++] = &gltextures[i];
    // Sorts pointers and not the table itself, since texture names and outside pointers depend on
    // the slots staying put.
    std::sort(sorted, sorted + count, [](const gl_image* a, const gl_image* b) { return strcmp(a->name, b->name) < 0; });
    Com_Print("------------------\n");
    int texels = 0;
    for (int i = 0; i < count; i++) {
        const gl_image* image = sorted[i];
        texels += image->upload_width * image->upload_height;
        const char* palette = (image->flags & IMAGE_PALETTED) ? "PAL" : "RGB";
        if (image->extension && image->extension[0])
            Com_Print("%c %3i %3i %s: %s.%s\n", type_letter(image->type), image->upload_width, image->upload_height,
                      palette, image->name, image->extension);
        else
            Com_Print("%c %3i %3i %s: %s\n", type_letter(image->type), image->upload_width, image->upload_height,
                      palette, image->name);
    }
    Com_Print("%i images\n", count);
    Com_Print("Total texel count (not counting mipmaps): %i\n", texels);
}

}  // namespace

void GL_InitImageTable() {
    clear_table();
    // Starts at 1 because 0 stands for an empty slot in the purge and shutdown loops.
    registration_sequence = 1;
    r_registering = false;
    intensity = Cvar_Get("intensity", "2", 0);
    // Values below 1 would darken the textures. This comes before the light tables are built, as
    // they read the variable.
    if (intensity->value < 1) Cvar_ForceSet("intensity", "1");
    load_palette();
    build_light_tables();
    glState.current_tmu = 0;
    // Matches a fresh GL context, where unit 0 is active and texture 0 is bound. The environment
    // modes start at 0, which is no valid mode, so the first GL_SetTexEnv on a unit always reaches
    // GL.
    glState.current_textures[0] = glState.current_textures[1] = 0;
    glState.tex_env_modes[0] = glState.tex_env_modes[1] = 0;
    table_up = true;
    // Comes last, because the uploads need the light tables and the bind cache.
    create_builtin_images();
}

// Meant for the end of a registration: images not asked for since the stamp last changed are
// deleted. The built-in ones and the font are stamped first, as nobody requests them by name each
// time.
void GL_PurgeStaleImages() {
    gl_image* builtins[] = {r_notexture, r_particletexture, r_whitetexture, draw_chars};
    for (gl_image* image : builtins)
        if (image) image->registration_sequence = registration_sequence;
    for (int i = 0; i < numgltextures; i++) {
        gl_image* image = &gltextures[i];
        if (image->registration_sequence == registration_sequence || !image->registration_sequence) continue;
        if (image->type == it_pic) continue;  // pictures live as long as the table
        // Must come before the slot is cleared, while the name still leads to its hash chain.
        unlink_image(image);
        if (!(image->flags & IMAGE_IN_SCRAP)) {
            GLuint texnum = static_cast<GLuint>(image->texnum);
            kgl.glDeleteTextures(1, &texnum);
            // Deleting a bound texture makes GL fall back to texture 0. Without the same change in
            // the cache, a new image in this slot, having the same texture name, would have its
            // first bind skipped.
            for (GLuint& bound : glState.current_textures)
                if (bound == texnum) bound = 0;
        }
        *image = gl_image{};
    }
    free_resample_buffer();
    // Sends the small pictures gathered during the registration in a single upload.
    if (scrap_dirty) upload_scrap();
}

void GL_ShutdownImageTable() {
    // The function pointer can be null when no driver is loaded; the tables still have to be
    // cleared then.
    if (kgl.glDeleteTextures) {
        for (int i = 0; i < numgltextures; i++) {
            gl_image* image = &gltextures[i];
            if (!image->registration_sequence || !image->texnum || (image->flags & IMAGE_IN_SCRAP)) continue;
            GLuint texnum = static_cast<GLuint>(image->texnum);
            kgl.glDeleteTextures(1, &texnum);
        }
        // Scrap pictures were skipped above because they share this one texture, which is deleted
        // once here.
        if (scrap_uploaded) {
            GLuint texnum = TEXNUM_SCRAPS;
            kgl.glDeleteTextures(1, &texnum);
        }
    }
    clear_table();
    free_resample_buffer();
    // From here on a change of gl_texturemode no longer reaches GL.
    table_up = false;
}
