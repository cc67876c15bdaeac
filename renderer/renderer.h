// The renderer interface: the table of operations through which the client
// registers models, skins and pictures for a level, and draws frames and 2D
// pictures. The client calls it through `re`; the null renderer (headless
// runs, tests) and the OpenGL renderer fill it. A renderer never calls back
// into the client except through what the table's calls are given.
#pragma once

#include <cstdint>

struct render_model;  // a model the renderer loaded (opaque to the client)
struct render_image;  // a picture or skin the renderer loaded (opaque)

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
};

// The renderer in use; every entry is set (the null renderer's by default).
extern renderer_ops re;

// Fills `re` with the null renderer: it registers names and keeps their
// handles (the same name gives the same handle within a level) and draws
// nothing.
void R_InstallNull();
