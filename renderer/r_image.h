// The renderer's images: one table of every texture in use (wall textures,
// skins, sprite frames, 2D pictures, sky sides and the built-in images),
// found by name, loaded from PCX, WAL, TGA, PNG or JPEG files (high-colour
// replacements standing in for 8-bit files when asked), converted through the
// palette and the light tables and uploaded as OpenGL textures with their
// mipmaps. Small 8-bit pictures share one texture, the scrap. The bind cache
// skips redundant binds, unit selections and environment changes.
//
// Private to the renderer (like r_local.h). A picture name is outside input
// (servers name pictures, downloads bring files): a name that is too long
// gives no image (with a message) rather than ending the program, and every
// file goes through the checked readers of r_image_load.h.
#pragma once

#include <cstdint>

#include "renderer/r_local.h"

struct cvar_record;
struct msurface;  // a world surface (the world renderer's)

// ---- image types and the table ----
enum image_type : int { it_skin = 0, it_sprite = 1, it_wall = 2, it_pic = 3, it_sky = 4 };

constexpr int MAX_GLTEXTURES = 1024;
constexpr int IMAGE_HASH_SIZE = 128;
constexpr int IMAGE_NAME_SIZE = 64;     // base name, NUL, extension, NUL
constexpr int IMAGE_MAX_BASE_NAME = 59;  // longer base names give no image
// Texture names: 1024 and up belong to the renderer; the lightmaps use their
// own range from TEXNUM_LIGHTMAPS, the scrap is TEXNUM_SCRAPS and image slot
// i is TEXNUM_IMAGES + i.
constexpr int TEXNUM_LIGHTMAPS = 1024;
constexpr int TEXNUM_SCRAPS = 1152;
constexpr int TEXNUM_IMAGES = 1153;
// The largest 8-bit picture GL_Upload8 takes, in texels.
constexpr int MAX_UPLOAD8_TEXELS = 131072;

// Image flags.
constexpr int IMAGE_HAS_ALPHA = 0x1;
constexpr int IMAGE_PALETTED = 0x2;  // made from 8-bit palette indices
constexpr int IMAGE_IN_SCRAP = 0x4;
constexpr int IMAGE_REPLACES_WAL = 0x8;
constexpr int IMAGE_REPLACES_PCX = 0x10;

// The scrap: one 256 x 256 8-bit texture for small 8-bit pictures.
constexpr int SCRAP_SIZE = 256;

// One slot of the table. The client sees it only as the opaque render_image.
struct render_image {
    // The base name ("pics/conback", "/" separators), NUL, then the loaded
    // file's extension ("pcx"), NUL.
    char name[IMAGE_NAME_SIZE];
    const char* extension;  // into `name`; "" for built-in images
    int type;               // image_type
    // Logical size in texels; a replacement has the size of the 8-bit file
    // it stands for.
    int width, height;
    int upload_width, upload_height;  // of the uploaded texture
    int registration_sequence;        // last registration that used it; 0 = free slot
    msurface* texturechain;           // world surfaces to draw with it this frame
    int texnum;                       // GL texture name; 0 = free slot
    float sl, tl, sh, th;             // where the picture lies in its texture
    int flags;                        // IMAGE_*
    render_image* hash_next;
};
using gl_image = render_image;

extern gl_image gltextures[MAX_GLTEXTURES];
extern int numgltextures;  // slots in use; only grows

// The registration counter shared with the model table: R_BeginRegistration
// raises it, and everything found during a registration is marked with it.
extern int registration_sequence;
// True between R_BeginRegistration and R_EndRegistration: the resampling
// buffer is kept, and scrap uploads wait for the end.
extern bool r_registering;

// The game palette as RGBA, R in the lowest byte; entry 255 has alpha 0.
extern uint32_t d_8to24table[256];
// The light tables of the uploads: gamma for textures without mipmaps,
// intensity (gamma of the brightened value) for mipmapped ones.
extern uint8_t gammatable[256];
extern uint8_t intensitytable[256];

// The built-in images, made by GL_InitImageTable.
extern gl_image* r_notexture;        // missing wall textures
extern gl_image* r_particletexture;  // a soft white dot
extern gl_image* r_whitetexture;
// The console font, set by the 2D drawing code; with `gl_nobind` every bind
// uses its texture. Null until then.
extern gl_image* draw_chars;

// The variables (registered by GL_RegisterImageVariables).
extern cvar_record* gl_texturemode;
extern cvar_record* gl_texturebits;
extern cvar_record* gl_picmip;
extern cvar_record* gl_skymip;
extern cvar_record* gl_round_down;
extern cvar_record* gl_nobind;
extern cvar_record* gl_gammapics;
extern cvar_record* gl_replacewal;
extern cvar_record* gl_replacepcx;
extern cvar_record* intensity;

// The filters in force (from gl_texturemode) and the internal formats (from
// gl_texturebits).
extern int gl_filter_min, gl_filter_max;
extern int gl_tex_solid_format, gl_tex_alpha_format;

// ---- life of the table ----
// Registers the variables of the images and the imagelist command; a change
// of gl_texturemode applies at once while the table is up.
void GL_RegisterImageVariables();
// Removes imagelist, detaches the gl_texturemode change handler and forgets
// the variables (the pointers above become null).
void GL_UnregisterImageVariables();
// Starts the table: registration sequence 1, `intensity` (raised to 1 when
// below), the palette from pics/colormap.pcx (the built-in game palette when
// it cannot be read), the light tables, the built-in images, a reset bind
// cache. Needs GL (kgl) for the built-in images.
void GL_InitImageTable();
// Deletes every texture, empties the table, the buckets and the scrap and
// frees the resampling buffer.
void GL_ShutdownImageTable();
// The end of a registration: frees every image the registration did not use
// (pictures and the built-in images are kept), frees the resampling buffer
// and uploads the scrap if it changed.
void GL_PurgeStaleImages();

// ---- finding and creating images ----
// The image of a file name ("textures/e1/wall1.wal", "pics/conback.pcx",
// "env/skyrt.tga", or a name without extension), loaded on first use and
// marked used by the current registration. A leading '/' or '\\' is skipped
// and '\\' reads as '/'. Null for a missing or damaged file, for a name of 4
// characters or fewer and (with a message) for a base name longer than 59
// characters. A missing or damaged WAL gives r_notexture. Drop errors:
// "MAX_GLTEXTURES", "GL_Upload8: too large"; the table stays consistent.
gl_image* GL_FindImage(const char* name, int type);
// GL_FindImage(name, it_skin), for the client.
render_image* R_RegisterSkin(const char* name);
// Creates an image from decoded pixels: 8-bit palette indices when flags has
// IMAGE_PALETTED, RGBA otherwise (`samples` 3 or 4 says whether alpha
// matters). Small 8-bit pictures go to the scrap. The image is not entered in
// the hash buckets (GL_FindImage does that). The pixels are not kept (an
// 8-bit skin's are flood-filled in place). Drop errors as GL_FindImage.
gl_image* GL_CreateImage(const char* name, uint8_t* pixels, int width, int height, int type, int flags,
                         int samples);
// Uploads a decoded picture as a 2D picture texture of its own (never the
// scrap) and returns its texture name (0 when the table is full or the
// picture too large): `bits` 8 for palette indices, 32 for RGBA. The texture
// holds exactly the picture (coordinates 0..1). For tests that draw pictures
// and read the frame back.
int GL_UploadDecodedPicture(const char* name, const uint8_t* pixels, int width, int height, int bits);

// ---- uploads (the current texture is the target) ----
// Converts indices through the palette (index 255 transparent, taking a
// neighbour's colour so no dark fringe shows) and uploads with GL_Upload32.
// More than MAX_UPLOAD8_TEXELS is the drop error "GL_Upload8: too large".
// Returns whether the texture has alpha; *upload_width/*upload_height get the
// texture's size.
bool GL_Upload8(const uint8_t* indices, int width, int height, bool mipmap, bool is_pic, int* upload_width,
                int* upload_height);
// Scales to powers of two (rounded down with gl_round_down, reduced by
// gl_picmip, within the driver's maximum; mipmapped textures only), applies
// the light tables and uploads level 0 and, for mipmapped textures, the
// smaller levels. Returns samples == 4.
bool GL_Upload32(const uint8_t* rgba, int width, int height, bool mipmap, bool is_pic, int samples,
                 int* upload_width, int* upload_height);
// The size GL_Upload32 gives a texture of width x height.
void GL_UploadSize(int width, int height, bool mipmap, int* scaled_width, int* scaled_height);
// Box-filter resampling of RGBA texels to out_width x out_height.
void GL_ResampleTexture(const uint8_t* in, int in_width, int in_height, uint8_t* out, int out_width,
                        int out_height);
// One mipmap step in place: width x height to half of each (at least 1).
void GL_MipMap(uint8_t* rgba, int width, int height);
// Floods the background of an 8-bit skin from (0, 0) with the colours at
// its edge, so filtering does not bleed the background into the skin.
void GL_FloodFillSkin(uint8_t* skin, int width, int height);
// A free w x h block of the scrap; false when there is no room.
bool Scrap_AllocBlock(int w, int h, int* x, int* y);

// ---- texture state ----
// Sets the filters of gl_texturemode's table (case ignored) for every image
// but pictures and skies; "bad filter name" for an unknown name.
void GL_SetTextureMode(const char* name);
// The internal formats for gl_texturebits.
void GL_SetTextureBits();
// Gives every image but pictures and skies the anisotropy level.
void GL_SetAnisotropy(float level);

// ---- the bind cache ----
void GL_BindTexture(int texnum);              // on the current unit
void GL_BindOnUnit(int unit, int texnum);     // selects the unit first
void GL_SelectUnit(int unit);                 // 0 or 1
void GL_SetTexEnv(GLenum mode);               // the current unit's environment mode
