// The renderer interface: the table of operations through which the client
// registers models, skins and pictures for a level, and draws frames and 2D
// pictures. The client calls it through `re`; the null renderer (headless
// runs, tests) and the OpenGL renderer fill it. A renderer never calls back
// into the client except through what the table's calls are given.
#pragma once

#include <cstdint>

#include "core/records.h"

struct render_model;  // a model the renderer loaded (opaque to the client)
struct render_image;  // a picture or skin the renderer loaded (opaque)

// ---- the records through which the client describes a frame ----

// View flags (render_view::rdflags).
constexpr int RDF_NOWORLDMODEL = 0x2;  // only entities: no world, no visibility
constexpr int RDF_IRGOGGLES = 0x4;     // infrared: RF_IR_VISIBLE entities lit pure red

// Entity flags the renderer honours (render_entity::flags).
constexpr int RF_MINLIGHT = 0x1;         // light at least (0.1, 0.1, 0.1)
constexpr int RF_WEAPONMODEL = 0x4;      // the view weapon: never culled, no shadow
constexpr int RF_FULLBRIGHT = 0x8;       // light (1, 1, 1)
constexpr int RF_DEPTHHACK = 0x10;       // depth range squeezed so it never sinks into walls
constexpr int RF_TRANSLUCENT = 0x20;     // blended with alpha, after the opaque entities
// RF_BEAM (0x80, core/records.h): a beam from origin to oldorigin.
constexpr int RF_GLOW = 0x200;           // pulsing light
constexpr int RF_SHELL_RED = 0x400;
constexpr int RF_SHELL_GREEN = 0x800;
constexpr int RF_SHELL_BLUE = 0x1000;
constexpr int RF_MIRRORMODEL = 0x2000;   // drawn mirrored (left-handed view weapon)
constexpr int RF_IR_VISIBLE = 0x8000;
constexpr int RF_SHELL_DOUBLE = 0x10000;
constexpr int RF_SHELL_HALF_DAM = 0x20000;

// One entity of a view; the client keeps up to 128 a frame.
struct render_entity {
    render_model* model;  // null: the null model
    float angles[3];      // pitch, yaw, roll in degrees
    float axis[3][3];     // forward, left, up, computed from angles by the client
    float origin[3];      // a beam's start
    int32_t frame;        // a beam's diameter
    float oldorigin[3];   // previous position; a beam's end
    int32_t oldframe;
    float backlerp;       // 0 draws frame, 1 draws oldframe
    int32_t skinnum;      // a beam's palette colour
    int32_t lightstyle;   // not read by the renderer
    float alpha;          // opacity of a translucent entity
    render_image* skin;   // overrides the model's skin when set
    int32_t flags;        // RF_*
};

// A dynamic light; the client keeps up to 32.
struct render_dlight {
    float origin[3];
    float color[3];   // 0 to 1
    float intensity;  // radius in world units
};

// A particle; the client keeps up to 4096.
struct render_particle {
    float origin[3];
    int32_t color;  // palette index
    float alpha;
};

// The multipliers of one lightmap style; 256 are passed each view.
struct render_lightstyle {
    float rgb[3];
    float white;  // r + g + b
};

static_assert(sizeof(render_dlight) == 28 && sizeof(render_particle) == 20 && sizeof(render_lightstyle) == 16);

// One view the client asks for (filled each frame, passed by reference).
struct render_view {
    int32_t x, y, width, height;  // viewport in virtual 2D units, origin top-left
    float fov_x, fov_y;           // degrees
    float vieworg[3];
    float viewangles[3];          // pitch, yaw, roll in degrees
    float blend[4];               // RGBA of the full-screen blend
    float time;                   // client seconds, for animation
    int32_t rdflags;              // RDF_*
    const uint8_t* areabits;      // bit a set: area a visible; null: all
    const render_lightstyle* lightstyles;  // 256 of them
    int32_t num_entities;
    const render_entity* entities;
    int32_t num_dlights;
    const render_dlight* dlights;
    int32_t num_particles;
    const render_particle* particles;
};

struct renderer_ops {
    // Starts the renderer; false when it cannot (the caller decides how bad
    // that is).
    bool (*Init)();
    void (*Shutdown)();
    // Starts the registration of a level's data: `map` is the map's short
    // name (without "maps/" and ".bsp").
    void (*BeginRegistration)(const char* map);
    // A model by game path (".md2", ".md3", ".sp2", "*n" inline models of the
    // registered map); null when it is missing or damaged.
    render_model* (*RegisterModel)(const char* name);
    // A skin picture by game path; null when missing or damaged.
    render_image* (*RegisterSkin)(const char* name);
    // A 2D picture by short name ("pics/<name>.pcx") or by a path starting
    // with '/' or '\\'; null when missing or damaged.
    render_image* (*FindPic)(const char* name);
    // The sky: name, rotation in degrees per second, rotation axis.
    void (*SetSky)(const char* name, float rotate, const float axis[3]);
    // Ends registration: frees what this level did not register again.
    void (*EndRegistration)();

    // ---- frames: BeginFrame, any number of RenderFrame and 2D calls, EndFrame ----
    // Starts a frame; `separation` < 0 draws the left eye, > 0 the right,
    // 0 both (no stereo).
    void (*BeginFrame)(float separation);
    // Draws one view.
    void (*RenderFrame)(const render_view* view);
    // Ends the frame and presents it.
    void (*EndFrame)();
    // The palette of raw 8-bit pictures (cinematics): 768 bytes of RGB, or
    // null for the game palette.
    void (*SetPalette)(const uint8_t* palette);
    // The window gained (true) or lost (false) the focus, or was minimised
    // (false).
    void (*AppActivate)(bool active);

    // ---- 2D drawing between BeginFrame and EndFrame, in virtual units with
    // (0, 0) at the top left. Picture names as FindPic takes them (and
    // "../x" for "x.pcx"); a missing picture draws nothing. ----
    // The picture's size; -1, -1 when it is missing.
    void (*DrawGetPicSize)(int* width, int* height, const char* name);
    // A picture at its own size; blended when alpha < 1 or it has alpha.
    void (*DrawPic)(int x, int y, const char* name, float alpha);
    // A picture stretched over width x height.
    void (*DrawStretchPic)(int x, int y, int width, int height, const char* name, float alpha);
    // A picture tinted and enlarged `scale` times about its centre.
    void (*DrawScaledPic)(int x, int y, float scale, const char* name, float red, float green, float blue,
                          float alpha);
    // A console character (0..255, 8 x 8; a space draws nothing) in text
    // colour `colour` & 7: 0 black, 1 red, 2 green, 3 yellow, 4 blue, 5 cyan,
    // 6 magenta, 7 white.
    void (*DrawChar)(int x, int y, int code, int colour, float alpha);
    // A string, 8 units a character; `high` takes every code minus 128.
    void (*DrawString)(int x, int y, const char* text, int colour, float alpha, bool high);
    // 16-bit characters ended by 0: the low byte the glyph, bits 8..10 the
    // colour when `coloured` (white otherwise).
    void (*DrawColoredString)(int x, int y, const uint16_t* text, float alpha, bool coloured);
    // The rectangle tiled with a picture, repeating every 64 units.
    void (*DrawTileClear)(int x, int y, int width, int height, const char* name);
    // The rectangle in game palette colour `index` & 255.
    void (*DrawFill)(int x, int y, int width, int height, int index);
    // Darkens the whole screen.
    void (*DrawFadeScreen)();
    // An 8-bit image (columns x rows) through the SetPalette palette,
    // stretched over the rectangle.
    void (*DrawStretchRaw)(int x, int y, int width, int height, int columns, int rows, const uint8_t* indices);
};

// The renderer in use; every entry is set (the null renderer's by default).
extern renderer_ops re;

// What the renderer asks of the client (the video glue fills it before the
// renderer starts; a null entry is not called).
struct renderer_import {
    // A window was made, or gl_scale changed: the virtual 2D screen is
    // width x height (width a multiple of 8, height of 2).
    void (*new_window)(int width, int height);
    // gl_mode or vid_fullscreen changed: restart the renderer at the next
    // chance (as vid_restart does).
    void (*request_restart)();
};
extern renderer_import ri;

// Fills `re` with the OpenGL renderer (renderer/r_main.cpp).
void R_InstallGL();

// Fills `re` with the null renderer: it registers names and keeps their
// handles (the same name gives the same handle within a level) and draws
// nothing.
void R_InstallNull();
