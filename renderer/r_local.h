// Private to the OpenGL renderer: the table of GL entry points, the driver's
// configuration and the renderer's cached GL state. Only renderer/ and the
// renderer's tests include this header.
//
// The renderer never calls GL directly: every call goes through `kgl`, which
// KGL_Init fills from the driver library at start-up (and a test fills from a
// recording fake). So a missing entry point is found at start-up, not at the
// first call, and tests can run the renderer's logic without a display.
#pragma once

#include <GL/gl.h>

#include <cstddef>
#include <cstdint>

#include "renderer/renderer.h"

// The OpenGL 1.1 entry points the renderer uses, in the order KGL_Init
// resolves them (the first one missing is the one reported).
// X(return type, name, parameter list)
#define KGL_CORE_FUNCTIONS(X)                                                                             \
    X(void, glAlphaFunc, (GLenum func, GLclampf ref))                                                     \
    X(void, glArrayElement, (GLint i))                                                                    \
    X(void, glBegin, (GLenum mode))                                                                       \
    X(void, glBindTexture, (GLenum target, GLuint texture))                                               \
    X(void, glBlendFunc, (GLenum sfactor, GLenum dfactor))                                                \
    X(void, glClear, (GLbitfield mask))                                                                   \
    X(void, glClearColor, (GLclampf red, GLclampf green, GLclampf blue, GLclampf alpha))                  \
    X(void, glClearDepth, (GLclampd depth))                                                               \
    X(void, glClearStencil, (GLint s))                                                                    \
    X(void, glClipPlane, (GLenum plane, const GLdouble* equation))                                        \
    X(void, glColor3f, (GLfloat red, GLfloat green, GLfloat blue))                                        \
    X(void, glColor3fv, (const GLfloat* v))                                                               \
    X(void, glColor3ubv, (const GLubyte* v))                                                              \
    X(void, glColor4f, (GLfloat red, GLfloat green, GLfloat blue, GLfloat alpha))                         \
    X(void, glColor4fv, (const GLfloat* v))                                                               \
    X(void, glColor4ubv, (const GLubyte* v))                                                              \
    X(void, glColorMask, (GLboolean red, GLboolean green, GLboolean blue, GLboolean alpha))               \
    X(void, glColorPointer, (GLint size, GLenum type, GLsizei stride, const GLvoid* pointer))             \
    X(void, glCullFace, (GLenum mode))                                                                    \
    X(void, glDeleteTextures, (GLsizei n, const GLuint* textures))                                        \
    X(void, glDepthFunc, (GLenum func))                                                                   \
    X(void, glDepthMask, (GLboolean flag))                                                                \
    X(void, glDepthRange, (GLclampd near_val, GLclampd far_val))                                          \
    X(void, glDisable, (GLenum cap))                                                                      \
    X(void, glDisableClientState, (GLenum cap))                                                           \
    X(void, glDrawBuffer, (GLenum mode))                                                                  \
    X(void, glDrawElements, (GLenum mode, GLsizei count, GLenum type, const GLvoid* indices))             \
    X(void, glEnable, (GLenum cap))                                                                       \
    X(void, glEnableClientState, (GLenum cap))                                                            \
    X(void, glEnd, (void))                                                                                \
    X(void, glFinish, (void))                                                                             \
    X(void, glFlush, (void))                                                                              \
    X(void, glFrontFace, (GLenum mode))                                                                   \
    X(GLenum, glGetError, (void))                                                                         \
    X(void, glGetFloatv, (GLenum pname, GLfloat * params))                                                \
    X(void, glGetIntegerv, (GLenum pname, GLint * params))                                                \
    X(const GLubyte*, glGetString, (GLenum name))                                                         \
    X(void, glLoadIdentity, (void))                                                                       \
    X(void, glLoadMatrixf, (const GLfloat* m))                                                            \
    X(void, glMatrixMode, (GLenum mode))                                                                  \
    X(void, glNormalPointer, (GLenum type, GLsizei stride, const GLvoid* pointer))                        \
    X(void, glOrtho, (GLdouble left, GLdouble right, GLdouble bottom, GLdouble top, GLdouble near_val,    \
                      GLdouble far_val))                                                                  \
    X(void, glPolygonMode, (GLenum face, GLenum mode))                                                    \
    X(void, glPolygonOffset, (GLfloat factor, GLfloat units))                                             \
    X(void, glReadPixels, (GLint x, GLint y, GLsizei width, GLsizei height, GLenum format, GLenum type,   \
                           GLvoid * pixels))                                                              \
    X(void, glScissor, (GLint x, GLint y, GLsizei width, GLsizei height))                                 \
    X(void, glShadeModel, (GLenum mode))                                                                  \
    X(void, glStencilFunc, (GLenum func, GLint ref, GLuint mask))                                         \
    X(void, glStencilMask, (GLuint mask))                                                                 \
    X(void, glStencilOp, (GLenum fail, GLenum zfail, GLenum zpass))                                       \
    X(void, glTexCoord2f, (GLfloat s, GLfloat t))                                                         \
    X(void, glTexCoordPointer, (GLint size, GLenum type, GLsizei stride, const GLvoid* pointer))          \
    X(void, glTexEnvi, (GLenum target, GLenum pname, GLint param))                                        \
    X(void, glTexImage2D, (GLenum target, GLint level, GLint internalFormat, GLsizei width,               \
                           GLsizei height, GLint border, GLenum format, GLenum type,                      \
                           const GLvoid* pixels))                                                         \
    X(void, glTexParameteri, (GLenum target, GLenum pname, GLint param))                                  \
    X(void, glTexSubImage2D, (GLenum target, GLint level, GLint xoffset, GLint yoffset, GLsizei width,    \
                              GLsizei height, GLenum format, GLenum type, const GLvoid* pixels))          \
    X(void, glVertex2f, (GLfloat x, GLfloat y))                                                           \
    X(void, glVertex3f, (GLfloat x, GLfloat y, GLfloat z))                                                \
    X(void, glVertex3fv, (const GLfloat* v))                                                              \
    X(void, glVertexPointer, (GLint size, GLenum type, GLsizei stride, const GLvoid* pointer))            \
    X(void, glViewport, (GLint x, GLint y, GLsizei width, GLsizei height))                                \
    X(void, glTranslatef, (GLfloat x, GLfloat y, GLfloat z))                                              \
    X(void, glRotatef, (GLfloat angle, GLfloat x, GLfloat y, GLfloat z))                                  \
    X(void, glTexCoord2i, (GLint s, GLint t))                                                             \
    X(void, glDrawArrays, (GLenum mode, GLint first, GLsizei count))                                      \
    X(void, glPointSize, (GLfloat size))                                                                  \
    X(void, glFogf, (GLenum pname, GLfloat param))                                                        \
    X(void, glFogfv, (GLenum pname, const GLfloat* params))                                               \
    X(void, glFogi, (GLenum pname, GLint param))                                                          \
    X(void, glFogiv, (GLenum pname, const GLint* params))                                                 \
    X(void, glGenTextures, (GLsizei n, GLuint * textures))                                                \
    X(void, glCopyTexImage2D, (GLenum target, GLint level, GLenum internalformat, GLint x, GLint y,       \
                               GLsizei width, GLsizei height, GLint border))                              \
    X(void, glCopyTexSubImage2D, (GLenum target, GLint level, GLint xoffset, GLint yoffset, GLint x,      \
                                  GLint y, GLsizei width, GLsizei height))                                \
    X(void, glHint, (GLenum target, GLenum mode))                                                         \
    X(void, glTexCoord2fv, (const GLfloat* v))                                                            \
    X(void, glVertex2i, (GLint x, GLint y))                                                               \
    X(void, glPopMatrix, (void))                                                                          \
    X(void, glPushMatrix, (void))                                                                         \
    X(void, glLineStipple, (GLint factor, GLushort pattern))                                              \
    X(void, glLineWidth, (GLfloat width))                                                                 \
    X(void, glPixelStorei, (GLenum pname, GLint param))

// Entry points of the optional extensions; each stays null unless its
// extension was found, allowed by its variable, and resolved.
#define KGL_EXTENSION_FUNCTIONS(X)                                                   \
    X(void, glLockArraysEXT, (GLint first, GLsizei count))                           \
    X(void, glUnlockArraysEXT, (void))                                               \
    X(void, glPointParameterfEXT, (GLenum pname, GLfloat param))                     \
    X(void, glPointParameterfvEXT, (GLenum pname, const GLfloat* params))            \
    X(void, glActiveTextureARB, (GLenum texture))                                    \
    X(void, glClientActiveTextureARB, (GLenum texture))                              \
    X(void, glMultiTexCoord2fARB, (GLenum target, GLfloat s, GLfloat t))             \
    X(void, glSelectTextureSGIS, (GLenum target))                                    \
    X(void, glMTexCoord2fSGIS, (GLenum target, GLfloat s, GLfloat t))

// The table of GL entry points. A member is null until KGL_Init resolved it.
struct kgl_table {
#define KGL_MEMBER(ret, name, params) ret(*name) params;
    KGL_CORE_FUNCTIONS(KGL_MEMBER)
    KGL_EXTENSION_FUNCTIONS(KGL_MEMBER)
#undef KGL_MEMBER
};

// The entry points in use.
extern kgl_table kgl;

// Loads the driver library `driver` ("opengl32": the system's OpenGL library)
// through the window system and resolves every core entry point. False, with
// the system's reason or "KGL_Init: Failed to get address for <name>"
// printed, when the library cannot be loaded or lacks a function.
bool KGL_Init(const char* driver);
// Unloads the library and clears every entry point, extension ones included.
void KGL_Shutdown();

// Driver families, from the lower-cased GL_RENDERER and GL_VENDOR strings.
constexpr int GL_RENDERER_VOODOO = 0x1;
constexpr int GL_RENDERER_VOODOO_RUSH = 0x4;
constexpr int GL_RENDERER_PCX2 = 0x20;
constexpr int GL_RENDERER_PERMEDIA2 = 0x100;
constexpr int GL_RENDERER_GLINT_MX = 0x200;
constexpr int GL_RENDERER_3DLABS = 0xF00;
constexpr int GL_RENDERER_GLZICD = 0x1000;
constexpr int GL_RENDERER_RENDITION = 0x1C0000;
constexpr int GL_RENDERER_SGI = 0xF00000;
constexpr int GL_RENDERER_MCD = 0x1000000;
constexpr int GL_RENDERER_DEFAULT = static_cast<int>(0x80000000u);

// The SGIS multitexture extension's names (the system's headers no longer
// carry them): its first texture unit and the query of the unit count.
constexpr GLenum GL_TEXTURE0_SGIS = 0x835E;
constexpr GLenum GL_MAX_TEXTURES_SGIS = 0x835D;

// What the driver offers, filled at start-up and cleared at shutdown.
struct gl_config {
    int renderer;  // the driver family (GL_RENDERER_*)
    const char* renderer_string;
    const char* vendor_string;
    const char* version_string;
    const char* extensions_string;
    bool allow_cds;        // display mode changes allowed
    int max_texture_size;  // at least 256
    int max_texture_units;  // 1 or 2
    bool stereo_enabled;
    bool have_stencil;
    // Extensions in use.
    bool compiled_vertex_array;
    bool swap_control;
    bool point_parameters;
    bool multitexture_arb;
    bool multitexture_sgis;
    bool texture_rectangle;
    bool sgis_generate_mipmap;
    bool texture_compression;
    bool anisotropic;
    float max_anisotropy;
};

// The renderer's view of the GL state, so that redundant calls are skipped,
// and of the window; cleared at shutdown.
struct gl_state {
    int current_tmu;             // the selected texture unit
    GLuint current_textures[2];  // the texture bound on each unit
    GLenum tex_env_modes[2];     // each unit's environment mode
    GLenum texture0_unit;        // GL name of unit 0 for the extension in use
    int prev_mode;               // the last gl_mode that could be set
    bool minidriver;             // the driver name does not contain "opengl32"
    bool allow_cds_depth;        // the system can change the colour depth
    bool fullscreen;             // fullscreen display settings are in force
    bool flipped_to_desktop;     // switched back to the desktop while inactive
    float depth_min, depth_max;  // the depth range in use
    char error_text[256];        // the last window-system error text
    int virtual_width, virtual_height;  // the 2D screen size
    int window_width, window_height;    // the window's drawable size in pixels
    float camera_separation;     // of the frame being drawn
    bool stereo_right;           // drawing the right eye
};

// The driver's configuration and the renderer's state.
extern gl_config glConfig;
extern gl_state glState;

// ---- start-up, modes and the frame bracket (r_main.cpp) ----

// Whether a world model is loaded (set by the world code); a view without
// one needs RDF_NOWORLDMODEL.
extern bool r_world_loaded;
// The palette of raw 8-bit pictures as RGBA (red in the lowest byte),
// built by R_SetPalette.
extern uint32_t r_rawpalette[256];

// The driver family (GL_RENDERER_*) of a driver by its GL_RENDERER and
// GL_VENDOR strings (any case).
int R_DriverFamily(const char* renderer, const char* vendor);
// Probes every extension of glConfig.extensions_string, printing one line
// each, and fills the extension flags of glConfig and the extension entry
// points of `kgl`.
void R_ProbeExtensions();
// The size of mode `mode` (-1: the custom size); false for a mode outside
// -1..13.
bool R_ModeSize(int mode, int* width, int* height);
// The virtual 2D size of a window at a 2D scale (at least 1): the window
// size divided by it, rounded up.
void R_VirtualSize(int width, int height, float scale, int* virtual_width, int* virtual_height);
// Starts the renderer: variables and commands, the driver library, the
// window in the mode gl_mode and vid_fullscreen ask for, the driver's
// strings, family and extensions, the default GL state, the images. Every
// failure is a fatal error; returns true.
bool R_Init();
// Frees everything R_Init made, in reverse, and clears glConfig and
// glState. Safe at any point of a start-up that failed.
void R_Shutdown();
// Sets the GL state every frame starts from (see GL_SetDefaultState's
// comment in r_main.cpp).
void GL_SetDefaultState();
// The frame bracket.
void R_BeginFrame(float separation);
void R_RenderFrame(const render_view* view);
void GLimp_EndFrame();
void R_SetPalette(const uint8_t* palette);


// ---- 2D drawing (r_draw.cpp) ----
struct cvar_record;
// Coordinates are virtual 2D units, (0, 0) at the top left. A picture name
// is short ("field_3": "pics/field_3.pcx"), "../x" ("x.pcx") or a path with
// its extension after '/' or '\\'. A missing picture draws nothing (and says
// so while `developer` is set).

extern cvar_record* gl_fontshadow;  // text drawn over a black copy one pixel down and right
// Registers gl_fontshadow; forgets it.
void Draw_Register();
void Draw_Unregister();
// Loads the console font "pics/conchars.pcx" (nearest filtering); its
// absence is the fatal error "Couldn't load conchars.pcx". Needs the images.
void Draw_InitLocal();
// The file name of a picture name by the rules above into `out` ("" when it
// does not fit or the name is empty).
void Draw_PicPath(const char* name, char* out, size_t size);
// The image of a picture name, loaded on first use; null when missing.
render_image* Draw_FindPic(const char* name);
// The picture's logical size; -1, -1 when it is missing.
void Draw_GetPicSize(int* width, int* height, const char* name);
// A picture at its size, at a given size, or scaled about its centre and
// tinted; blended when alpha is below 1 or the picture has alpha.
void Draw_Pic(int x, int y, const char* name, float alpha);
void Draw_StretchPic(int x, int y, int width, int height, const char* name, float alpha);
void Draw_ScaledPic(int x, int y, float scale, const char* name, float red, float green, float blue, float alpha);
// A console character (code 0..255; spaces and y < -7 draw nothing) in text
// colour `colour` & 7 (0 black, 1 red, 2 green, 3 yellow, 4 blue, 5 cyan,
// 6 magenta, 7 white).
void Draw_Char(int x, int y, int code, int colour, float alpha);
// A string, 8 units a character, in one batch; `high` takes every code
// minus 128.
void Draw_String(int x, int y, const char* text, int colour, float alpha, bool high);
// A string of 16-bit characters (low byte the glyph, bits 8..10 the colour,
// used when `coloured`; white otherwise), ended by 0.
void Draw_ColoredString(int x, int y, const uint16_t* text, float alpha, bool coloured);
// The rectangle tiled with a picture repeating every 64 units.
void Draw_TileClear(int x, int y, int width, int height, const char* name);
// The rectangle in game palette colour `index` & 255.
void Draw_Fill(int x, int y, int width, int height, int index);
// Darkens the whole screen (black at 75 %).
void Draw_FadeScreen();
// An 8-bit image of columns x rows (row after row) through the raw palette,
// stretched over the rectangle.
void Draw_StretchRaw(int x, int y, int width, int height, int columns, int rows, const uint8_t* indices);

// ---- screenshots (r_screenshot.cpp) ----
extern cvar_record* gl_screenshot_quality;  // JPEG quality
// The short name of the registered map, for screenshot names ("" none).
extern char r_screenshot_map[64];  // MAX_QPATH
// Registers gl_screenshot_quality and the commands screenshot (TGA),
// screenshotjpg and screenshotpng, which write "scrnshot/<name>" below the
// game directory and never replace a file; removes them.
void R_RegisterScreenshots();
void R_UnregisterScreenshots();
// Reads the whole window into `buffer` (window width x height x 3 bytes):
// R, G, B, bottom row first, rows packed without padding. Nothing when the
// buffer is null.
void R_ReadPixelsRGB(uint8_t* buffer);
// Compresses width x height RGB triplets, bottom row first, to a PNG in a
// zone block (*out, *out_size bytes; the caller frees it with Z_Free).
// False (and *out null) when libpng fails.
bool PNG_Encode(const uint8_t* rgb, int width, int height, uint8_t** out, size_t* out_size);
// PNG_Encode, then writes the file `name` below the game directory. False,
// with a message, when the file cannot be created.
bool WritePNG(const char* name, const uint8_t* rgb, int width, int height);
