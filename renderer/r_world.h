// The world phase of a view (renderer/r_surf.cpp): view set-up, leaf marking
// from the visibility rows, the tree walk into texture and lightmap chains,
// and their drawing. Private to the renderer (like r_local.h).
#pragma once

#include "renderer/r_local.h"

// What the last view drew, for r_speeds and tests.
struct world_counters {
    int leafs;             // leafs the walk reached (visible and inside the frustum)
    int surfaces;          // world faces drawn
    int textures;          // textures with faces
    int lightmaps;         // lightmap blocks blended
    int lightmap_updates;  // lightmaps rebuilt for changed light styles
    int sky_sides;         // sides of the sky box drawn
};
extern world_counters r_world_counters;

// Registers the world's variables and fills the turbulence table.
void R_InitWorld();
// Forgets the variables (the renderer is shutting down).
void R_ShutdownWorld();
// A new map: the frame counters and view clusters start again.
void R_WorldNewMap();
// The far plane for a sky distance: 4096 gives 8192, at most 65536.
float R_FarDistance(int sky_distance);
// The phases, in the order R_RenderWorldView runs them.
void R_SetupFrame(const render_view& fd);
void R_MarkLeaves();
// Marks the faces each dynamic light of the view reaches (at most 32).
void R_PushDlights(const render_view& fd);
void R_DrawWorld(const render_view& fd);
void R_DrawAlphaSurfaces();
// The world phase of a view: with RDF_NOWORLDMODEL only the depth of the
// view's rectangle is cleared; otherwise set-up, marking, the walk and the
// chains, then the translucent faces. Needs a world model.
void R_RenderWorldView(const render_view& fd);

// ---- the sky box (r_sky.cpp) ----
struct msurface;
// The sky of the level: "env/<name><side>.tga" for the sides rt, bk, lf,
// ft, up, dn (a missing one shows the missing-texture image), turning by
// `rotate` degrees a second about `axis`.
void R_SetSky(const char* name, float rotate, const float axis[3]);
// Forgets the sky (its images are gone with the renderer).
void R_ForgetSky();
// Starts a view: no side covered.
void R_ClearSkyBox();
// A sky face in view widens the rectangles of the sides it covers.
void R_AddSkySurface(const msurface* surface, const float eye[3]);
// Draws the covered rectangles around the eye; returns the sides drawn.
int R_DrawSkyBox(const float eye[3], float far_distance, float time);
