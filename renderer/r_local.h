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

#include <cstdint>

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
    X(void, glLineWidth, (GLfloat width))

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
    float camera_separation;     // of the frame being drawn
    bool stereo_right;           // drawing the right eye
};

// The driver's configuration and the renderer's state.
extern gl_config glConfig;
extern gl_state glState;
