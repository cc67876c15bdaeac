// The world of a view: the view set-up (frustum, projection, view matrix),
// the leafs the visibility rows allow, a front-to-back walk of the tree that
// sorts the faces in view into one chain per texture, per lightmap block and
// one of translucent faces, and the drawing of those chains: textures first,
// then the lightmaps blended over them (rebuilt in place when a light style
// they use changed), warping liquids, flowing faces, translucent faces last.
//
// Nothing here allocates: the chains run through the faces and images
// themselves, and one luxel buffer serves every lightmap rebuild.
//
// Index of this file:
//   Variables and view state
//   Frame set-up, frustum and GL view
//   Leaf marking
//   The walk
//   Drawing the chains
//   Translucent faces
//   The world phase of a view
#include <cmath>
#include <cstring>

#include "core/core.h"
#include "renderer/r_model.h"
#include "renderer/r_world.h"

// ---------------------------------------------------------------------------
// Variables and view state

world_counters r_world_counters;

namespace {

cvar_record *r_drawworld, *r_novis, *r_nocull, *r_fullbright, *gl_lightmap, *gl_dynamic, *gl_modulate,
    *gl_saturatelighting, *gl_lockpvs, *gl_showtris, *gl_stainmaps, *gl_waterwaves, *skydistance, *gl_cull;

struct view_state {
    int framecount;
    int visframecount;
    int viewcluster, viewcluster2, oldviewcluster, oldviewcluster2;
    float origin[3];
    float forward[3], right[3], up[3];
    cm_plane frustum[4];
    float far_distance;
    float time;
    const uint8_t* areabits;
    const render_lightstyle* lightstyles;
};
view_state rv;

msurface* lightmap_chains[MAX_LIGHTMAPS];
msurface* alpha_chain;
uint8_t rebuilt_luxels[MAX_LIGHTMAP_LUXELS * 4];
float turbsin[256];

// Full brightness for every style, for views without styles.
render_lightstyle full_styles[MAX_LIGHTSTYLES];

// The frame of a texture animation: `frame` steps along the chain.
const gl_image* animated_image(const mtexinfo* tex, int frame) {
    if (!tex->next) return tex->image;
    int steps = frame % tex->numframes;
    while (steps-- > 0 && tex->next) tex = tex->next;
    return tex->image;
}

}  // namespace

void R_InitWorld() {
    r_drawworld = Cvar_Get("r_drawworld", "1", CV_CHEAT);
    r_novis = Cvar_Get("r_novis", "0", 0);
    r_nocull = Cvar_Get("r_nocull", "0", 0);
    r_fullbright = Cvar_Get("r_fullbright", "0", CV_CHEAT);
    gl_lightmap = Cvar_Get("gl_lightmap", "0", CV_CHEAT);
    gl_dynamic = Cvar_Get("gl_dynamic", "1", 0);
    gl_modulate = Cvar_Get("gl_modulate", "1", CV_ARCHIVE);
    gl_saturatelighting = Cvar_Get("gl_saturatelighting", "0", CV_CHEAT);
    gl_lockpvs = Cvar_Get("gl_lockpvs", "0", CV_CHEAT);
    gl_showtris = Cvar_Get("gl_showtris", "0", 0);
    gl_stainmaps = Cvar_Get("gl_stainmaps", "0", CV_ARCHIVE | CV_LATCH_RESTART);
    gl_waterwaves = Cvar_Get("gl_waterwaves", "0", CV_ARCHIVE);
    skydistance = Cvar_Get("skydistance", "4096", CV_ARCHIVE);
    gl_cull = Cvar_Get("gl_cull", "1", 0);
    // 4 sin(2 pi i / 256): the ripple of warping liquids, in texels.
    for (int i = 0; i < 256; i++) turbsin[i] = 4 * float(sin(2 * M_PI * i / 256));
    for (render_lightstyle& s : full_styles) s = {{1, 1, 1}, 3};
    rv = view_state{};
    rv.viewcluster = rv.viewcluster2 = rv.oldviewcluster = rv.oldviewcluster2 = -1;
}

void R_ShutdownWorld() {
    r_drawworld = r_novis = r_nocull = r_fullbright = gl_lightmap = gl_dynamic = gl_modulate = nullptr;
    gl_saturatelighting = gl_lockpvs = gl_showtris = gl_stainmaps = gl_waterwaves = skydistance = gl_cull = nullptr;
}

void R_WorldNewMap() {
    rv.framecount = 1;
    rv.visframecount = 0;
    rv.viewcluster = rv.viewcluster2 = rv.oldviewcluster = rv.oldviewcluster2 = -1;
}

float R_FarDistance(int sky_distance) {
    int b = sky_distance - int(ceil(sky_distance / 2300.0)) * 252;
    int c = 1;
    if (b > 1) do
            c *= 2;
        while (c < 65536 && c < b);
    float far = float(2 * c);
    return far > 65536 ? 65536 : far;
}

// ---------------------------------------------------------------------------
// Frame set-up, frustum and GL view

namespace {

void set_frustum(const render_view& fd) {
    float a = fd.fov_x * float(M_PI) / 360, b = fd.fov_y * float(M_PI) / 360;
    float sa = sinf(a), ca = cosf(a), sb = sinf(b), cb = cosf(b);
    // The left axis is the right one negated.
    for (int j = 0; j < 3; j++) {
        rv.frustum[0].normal[j] = rv.forward[j] * sa - rv.right[j] * ca;
        rv.frustum[1].normal[j] = rv.forward[j] * sa + rv.right[j] * ca;
        rv.frustum[2].normal[j] = rv.forward[j] * sb + rv.up[j] * cb;
        rv.frustum[3].normal[j] = rv.forward[j] * sb - rv.up[j] * cb;
    }
    for (cm_plane& p : rv.frustum) {
        p.type = 5;
        p.dist = DotProduct(rv.origin, p.normal);
        p.signbits = 0;
        for (int j = 0; j < 3; j++)
            if (p.normal[j] < 0) p.signbits |= uint8_t(1 << j);
    }
}

// The perspective of the view with the near plane at 4, as glFrustum makes it.
void load_perspective(float fov_x, float fov_y) {
    const float znear = 4, zfar = rv.far_distance;
    float xmax = znear * tanf(fov_x * float(M_PI) / 360), ymax = znear * tanf(fov_y * float(M_PI) / 360);
    float xmin = -xmax, ymin = -ymax;
    xmin += -glState.camera_separation / 2;
    xmax += -glState.camera_separation / 2;
    float m[16] = {};
    m[0] = 2 * znear / (xmax - xmin);
    m[5] = 2 * znear / (ymax - ymin);
    m[8] = (xmax + xmin) / (xmax - xmin);
    m[9] = (ymax + ymin) / (ymax - ymin);
    m[10] = -(zfar + znear) / (zfar - znear);
    m[11] = -1;
    m[14] = -2 * zfar * znear / (zfar - znear);
    kgl.glLoadMatrixf(m);
}

void setup_gl(const render_view& fd) {
    int x = fd.x, y = glState.window_height - fd.y - fd.height;
    kgl.glViewport(x, y, fd.width, fd.height);
    kgl.glMatrixMode(GL_PROJECTION);
    load_perspective(fd.fov_x, fd.fov_y);
    kgl.glCullFace(GL_FRONT);
    kgl.glMatrixMode(GL_MODELVIEW);
    kgl.glLoadIdentity();
    // GL looks down -z with y up; the world has x forward and z up.
    kgl.glRotatef(-90, 1, 0, 0);
    kgl.glRotatef(90, 0, 0, 1);
    kgl.glRotatef(-fd.viewangles[2], 1, 0, 0);
    kgl.glRotatef(-fd.viewangles[0], 0, 1, 0);
    kgl.glRotatef(-fd.viewangles[1], 0, 0, 1);
    kgl.glTranslatef(-fd.vieworg[0], -fd.vieworg[1], -fd.vieworg[2]);
    if (gl_cull->integer)
        kgl.glEnable(GL_CULL_FACE);
    else
        kgl.glDisable(GL_CULL_FACE);
    kgl.glDisable(GL_BLEND);
    kgl.glDisable(GL_ALPHA_TEST);
    kgl.glEnable(GL_DEPTH_TEST);
}

}  // namespace

void R_SetupFrame(const render_view& fd) {
    rv.framecount++;
    memcpy(rv.origin, fd.vieworg, sizeof rv.origin);
    AngleVectors(fd.viewangles, rv.forward, rv.right, rv.up);
    rv.time = fd.time;
    rv.areabits = fd.areabits;
    rv.lightstyles = fd.lightstyles ? fd.lightstyles : full_styles;
    if (skydistance && skydistance->modified) skydistance->modified = 0;
    rv.far_distance = R_FarDistance(skydistance ? skydistance->integer : 4096);
    rv.oldviewcluster = rv.viewcluster;
    rv.oldviewcluster2 = rv.viewcluster2;
    const mleaf* leaf = Mod_PointInLeaf(rv.origin, r_worldmodel);
    rv.viewcluster = rv.viewcluster2 = leaf->cluster;
    // Looking through a liquid's surface: the cluster on the other side too.
    float probe[3] = {rv.origin[0], rv.origin[1], rv.origin[2] + (leaf->contents ? 16.0f : -16.0f)};
    const mleaf* other = Mod_PointInLeaf(probe, r_worldmodel);
    if (!(other->contents & CONTENTS_SOLID) && other->cluster != rv.viewcluster2) rv.viewcluster2 = other->cluster;
    set_frustum(fd);
    setup_gl(fd);
}

// ---------------------------------------------------------------------------
// Leaf marking

void R_MarkLeaves() {
    world_data* w = r_worldmodel->brush;
    if (rv.oldviewcluster == rv.viewcluster && rv.oldviewcluster2 == rv.viewcluster2 && !r_novis->integer &&
        rv.viewcluster != -1 && rv.visframecount)
        return;
    if (gl_lockpvs->integer && rv.visframecount) return;
    rv.visframecount++;
    rv.oldviewcluster = rv.viewcluster;
    rv.oldviewcluster2 = rv.viewcluster2;
    if (r_novis->integer || rv.viewcluster == -1 || !w->vis) {
        for (int i = 0; i < w->numleafs; i++) w->leafs[i].visframe = rv.visframecount;
        for (int i = 0; i < w->numnodes; i++) w->nodes[i].visframe = rv.visframecount;
        return;
    }
    // The first row is copied before the second is fetched: both come from
    // one buffer.
    static uint8_t row[MOD_VIS_ROW];
    int bytes = Mod_VisRowBytes(r_worldmodel);
    memcpy(row, Mod_ClusterPVS(rv.viewcluster, r_worldmodel), size_t(bytes));
    if (rv.viewcluster2 != rv.viewcluster) {
        const uint8_t* second = Mod_ClusterPVS(rv.viewcluster2, r_worldmodel);
        for (int i = 0; i < bytes; i++) row[i] |= second[i];
    }
    for (int i = 0; i < w->numleafs; i++) {
        mleaf& leaf = w->leafs[i];
        int cluster = leaf.cluster;
        if (cluster == -1 || !(row[cluster >> 3] & (1 << (cluster & 7)))) continue;
        mnode* node = reinterpret_cast<mnode*>(&leaf);
        do {
            if (node->visframe == rv.visframecount) break;
            node->visframe = rv.visframecount;
            node = node->parent;
        } while (node);
    }
}

// ---------------------------------------------------------------------------
// Dynamic lights

namespace {

// Gives every face a light can reach the light's bit: at a node the light
// is wholly in front of (or behind) only that side is visited.
void mark_lights(const render_dlight& light, int bit, mnode* node) {
    while (node->contents == -1) {
        const cm_plane* plane = node->plane;
        float dist = DotProduct(light.origin, plane->normal) - plane->dist;
        if (dist > light.intensity) {
            node = node->children[0];
            continue;
        }
        if (dist < -light.intensity) {
            node = node->children[1];
            continue;
        }
        world_data* w = r_worldmodel->brush;
        for (int i = 0; i < node->numsurfaces; i++) {
            msurface* s = &w->surfaces[node->firstsurface + i];
            if (s->dlightframe != rv.framecount) {
                s->dlightbits = 0;
                s->dlightframe = rv.framecount;
            }
            s->dlightbits |= bit;
        }
        mark_lights(light, bit, node->children[0]);
        node = node->children[1];
    }
}

}  // namespace

void R_PushDlights(const render_view& fd) {
    int count = fd.num_dlights < 32 ? fd.num_dlights : 32;
    R_SetDynamicLights(fd.dlights, count, rv.framecount);
    for (int i = 0; fd.dlights && i < count; i++) mark_lights(fd.dlights[i], 1 << i, r_worldmodel->brush->nodes);
}

// ---------------------------------------------------------------------------
// The walk

namespace {

void chain_face(msurface* s, int frame) {
    const mtexinfo* tex = s->texinfo;
    if (tex->flags & TEXF_SKY) {
        R_AddSkySurface(s, rv.origin);
        return;
    }
    if (tex->flags & (TEXF_TRANS33 | TEXF_TRANS66)) {
        s->texturechain = alpha_chain;
        alpha_chain = s;
        return;
    }
    gl_image* image = const_cast<gl_image*>(animated_image(tex, frame));
    if (!image) return;
    s->texturechain = image->texturechain;
    image->texturechain = s;
}

void recursive_world_node(mnode* node, int clipflags, int frame) {
    if (node->contents == CONTENTS_SOLID) return;
    if (node->visframe != rv.visframecount) return;
    if (clipflags)
        for (int i = 0; i < 4; i++) {
            if (!(clipflags & (1 << i))) continue;
            int side = BoxOnPlaneSide(node->minmaxs, node->minmaxs + 3, &rv.frustum[i]);
            if (side == 1) clipflags &= ~(1 << i);
            if (side == 2) return;
        }
    if (node->contents != -1) {
        mleaf* leaf = reinterpret_cast<mleaf*>(node);
        // The loader keeps areas below 256, the length of the area bits.
        if (rv.areabits && !(rv.areabits[leaf->area >> 3] & (1 << (leaf->area & 7)))) return;
        r_world_counters.leafs++;
        for (int i = 0; i < leaf->nummarksurfaces; i++) leaf->firstmarksurface[i]->visframe = rv.framecount;
        return;
    }
    const cm_plane* plane = node->plane;
    float dot = plane->type < 3 ? rv.origin[plane->type] - plane->dist : DotProduct(rv.origin, plane->normal) - plane->dist;
    int side = dot >= 0 ? 0 : 1;
    int sidebit = dot >= 0 ? 0 : SURF_PLANEBACK;
    recursive_world_node(node->children[side], clipflags, frame);
    world_data* w = r_worldmodel->brush;
    for (int i = 0; i < node->numsurfaces; i++) {
        msurface* s = &w->surfaces[node->firstsurface + i];
        if (s->visframe != rv.framecount) continue;
        if ((s->flags & SURF_PLANEBACK) != sidebit) continue;  // facing away
        chain_face(s, frame);
    }
    recursive_world_node(node->children[!side], clipflags, frame);
}

}  // namespace

// ---------------------------------------------------------------------------
// Drawing the chains

namespace {

float flowing_scroll(float period) {
    float f = rv.time / period;
    float scroll = -64 * (f - floorf(f));
    return scroll == 0 ? -64 : scroll;
}

void draw_poly(const glpoly* p, float scroll) {
    kgl.glBegin(GL_POLYGON);
    for (int i = 0; i < p->numverts; i++) {
        const float* v = p->verts + size_t(i) * POLY_VERTEX_FLOATS;
        kgl.glTexCoord2f(v[3] + scroll, v[4]);
        kgl.glVertex3fv(v);
    }
    kgl.glEnd();
}

// A liquid: the texture coordinates ripple with the turbulence table.
void draw_warp(const msurface* s) {
    const glpoly* p = s->polys;
    float scroll = s->texinfo->flags & TEXF_FLOWING ? flowing_scroll(2) : 0;
    float t = rv.time;
    float waves = gl_waterwaves ? gl_waterwaves->value : 0;
    if (waves > 4) waves = 4;
    kgl.glBegin(GL_TRIANGLE_FAN);
    for (int i = 0; i < p->numverts; i++) {
        const float* v = p->verts + size_t(i) * POLY_VERTEX_FLOATS;
        float os = v[3], ot = v[4];
        float s_out = (os + turbsin[int((ot * 0.125f + t) * 256 / (2 * float(M_PI))) & 255] + scroll) / 64;
        float t_out = (ot + turbsin[int((os * 0.125f + t) * 256 / (2 * float(M_PI))) & 255]) / 64;
        kgl.glTexCoord2f(s_out, t_out);
        if (waves > 0 && !(s->texinfo->flags & TEXF_FLOWING)) {
            float z = v[2] + (sinf(2 * t + 0.025f * v[1]) + sinf(t + 0.025f * v[0])) * sinf(t + 0.05f * v[2]) * waves;
            kgl.glVertex3f(v[0], v[1], z);
        } else {
            kgl.glVertex3fv(v);
        }
    }
    kgl.glEnd();
}

// Rebuilds a face's lightmap in its block when a style it uses changed
// since it was built, or when dynamic lights touch it this frame (or did
// the last time it was built: their light must go again).
void update_lightmap(msurface* s) {
    if (!gl_dynamic->integer) return;
    bool lit_now = s->dlightframe == rv.framecount && s->dlightbits;
    bool changed = lit_now || s->cached_light[0] < 0;
    for (int m = 0; m < 4 && s->styles[m] != 255; m++)
        if (rv.lightstyles[s->styles[m]].white != s->cached_light[m]) changed = true;
    if (!changed) return;
    for (int m = 0; m < 4 && s->styles[m] != 255; m++) s->cached_light[m] = rv.lightstyles[s->styles[m]].white;
    if (lit_now)
        s->cached_light[0] = -1;  // rebuilt without the lights next time
    else if (s->cached_light[0] < 0)
        s->cached_light[0] = 3;  // a face without styles
    int smax = (s->extents[0] >> 4) + 1, tmax = (s->extents[1] >> 4) + 1;
    R_BuildLightMap(s, rebuilt_luxels, smax * 4, rv.lightstyles);
    GL_BindTexture(TEXNUM_LIGHTMAPS + s->lightmaptexturenum);
    kgl.glTexSubImage2D(GL_TEXTURE_2D, 0, s->light_s, s->light_t, smax, tmax, GL_RGBA, GL_UNSIGNED_BYTE,
                        rebuilt_luxels);
    r_world_counters.lightmap_updates++;
}

void draw_texture_chains() {
    GL_SelectUnit(0);
    GL_SetTexEnv(GL_REPLACE);
    for (int i = 0; i < numgltextures; i++) {
        gl_image* image = &gltextures[i];
        if (!image->texturechain) continue;
        r_world_counters.textures++;
        GL_BindTexture(image->texnum);
        for (msurface* s = image->texturechain; s; s = s->texturechain) {
            r_world_counters.surfaces++;
            if (s->flags & SURF_DRAWTURB) {
                // Liquids carry no lightmap; they are darkened by `intensity`.
                float c = intensity && intensity->value > 0 ? 1 / intensity->value : 1;
                GL_SetTexEnv(GL_MODULATE);
                kgl.glColor4f(c, c, c, 1);
                draw_warp(s);
                kgl.glColor4f(1, 1, 1, 1);
                GL_SetTexEnv(GL_REPLACE);
                continue;
            }
            draw_poly(s->polys, s->texinfo->flags & TEXF_FLOWING ? flowing_scroll(40) : 0);
            if (s->texinfo->flags & TEXF_UNLIT) continue;
            update_lightmap(s);
            s->lightmapchain = lightmap_chains[s->lightmaptexturenum];
            lightmap_chains[s->lightmaptexturenum] = s;
        }
    }
    for (int i = 0; i < numgltextures; i++) gltextures[i].texturechain = nullptr;
}

// The lightmaps multiply what the textures drew (or add to it with
// gl_saturatelighting; gl_lightmap shows them alone).
void blend_lightmaps() {
    bool skip = r_fullbright->integer || !r_worldmodel->brush->lightdata;
    if (!skip) {
        kgl.glDepthMask(GL_FALSE);
        if (!gl_lightmap->integer) {
            kgl.glEnable(GL_BLEND);
            if (gl_saturatelighting->integer)
                kgl.glBlendFunc(GL_ONE, GL_ONE);
            else
                kgl.glBlendFunc(GL_ZERO, GL_SRC_COLOR);
        }
        GL_SetTexEnv(GL_REPLACE);
        for (int b = 1; b < MAX_LIGHTMAPS; b++) {
            if (!lightmap_chains[b]) continue;
            r_world_counters.lightmaps++;
            GL_BindTexture(TEXNUM_LIGHTMAPS + b);
            for (const msurface* s = lightmap_chains[b]; s; s = s->lightmapchain) {
                const glpoly* p = s->polys;
                kgl.glBegin(GL_POLYGON);
                for (int i = 0; i < p->numverts; i++) {
                    const float* v = p->verts + size_t(i) * POLY_VERTEX_FLOATS;
                    kgl.glTexCoord2f(v[5], v[6]);
                    kgl.glVertex3fv(v);
                }
                kgl.glEnd();
            }
        }
        kgl.glDisable(GL_BLEND);
        kgl.glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
        kgl.glDepthMask(GL_TRUE);
    }
    for (msurface*& chain : lightmap_chains) chain = nullptr;
}

void show_triangles() {
    kgl.glDisable(GL_TEXTURE_2D);
    kgl.glDisable(GL_DEPTH_TEST);
    kgl.glColor4f(1, 1, 1, 1);
    for (msurface* chain : lightmap_chains)
        for (const msurface* s = chain; s; s = s->lightmapchain) {
            const glpoly* p = s->polys;
            for (int i = 2; i < p->numverts; i++) {
                kgl.glBegin(GL_LINE_STRIP);
                kgl.glVertex3fv(p->verts);
                kgl.glVertex3fv(p->verts + size_t(i - 1) * POLY_VERTEX_FLOATS);
                kgl.glVertex3fv(p->verts + size_t(i) * POLY_VERTEX_FLOATS);
                kgl.glVertex3fv(p->verts);
                kgl.glEnd();
            }
        }
    kgl.glEnable(GL_DEPTH_TEST);
    kgl.glEnable(GL_TEXTURE_2D);
}

}  // namespace

void R_DrawWorld(const render_view& fd) {
    if (!r_drawworld->integer || (fd.rdflags & RDF_NOWORLDMODEL)) return;
    alpha_chain = nullptr;
    for (msurface*& chain : lightmap_chains) chain = nullptr;
    R_ClearSkyBox();
    // Texture animations step twice a second.
    int frame = int(fd.time * 2);
    recursive_world_node(r_worldmodel->brush->nodes, r_nocull->integer ? 0 : 15, frame);
    draw_texture_chains();
    bool outline = gl_showtris->integer != 0;
    if (outline) {
        // The outlines follow the lightmap chains, so they go before those
        // are emptied.
        msurface* saved[MAX_LIGHTMAPS];
        memcpy(saved, lightmap_chains, sizeof saved);
        blend_lightmaps();
        memcpy(lightmap_chains, saved, sizeof saved);
        show_triangles();
        for (msurface*& chain : lightmap_chains) chain = nullptr;
    } else {
        blend_lightmaps();
    }
    // The box's quads are seen from inside, whichever way they wind.
    kgl.glDisable(GL_CULL_FACE);
    r_world_counters.sky_sides = R_DrawSkyBox(rv.origin, rv.far_distance, rv.time);
    if (gl_cull->integer) kgl.glEnable(GL_CULL_FACE);
}

// ---------------------------------------------------------------------------
// Translucent faces

void R_DrawAlphaSurfaces() {
    if (!alpha_chain) return;
    kgl.glEnable(GL_BLEND);
    kgl.glDepthMask(GL_FALSE);
    GL_SetTexEnv(GL_MODULATE);
    float c = intensity && intensity->value > 0 ? 1 / intensity->value : 1;
    for (msurface* s = alpha_chain; s; s = s->texturechain) {
        GL_BindTexture(s->texinfo->image->texnum);
        r_world_counters.surfaces++;
        float alpha = s->texinfo->flags & TEXF_TRANS33 ? 0.33f : s->texinfo->flags & TEXF_TRANS66 ? 0.66f : 1;
        kgl.glColor4f(c, c, c, alpha);
        if (s->flags & SURF_DRAWTURB)
            draw_warp(s);
        else
            draw_poly(s->polys, s->texinfo->flags & TEXF_FLOWING ? flowing_scroll(40) : 0);
    }
    kgl.glDepthMask(GL_TRUE);
    GL_SetTexEnv(GL_REPLACE);
    kgl.glColor4f(1, 1, 1, 1);
    kgl.glDisable(GL_BLEND);
    alpha_chain = nullptr;
}

// ---------------------------------------------------------------------------
// The world phase of a view

void R_RenderWorldView(const render_view& fd) {
    r_world_counters = world_counters{};
    if (fd.rdflags & RDF_NOWORLDMODEL) {
        // Only the depth of the view's own rectangle is cleared.
        kgl.glEnable(GL_SCISSOR_TEST);
        kgl.glScissor(fd.x, glState.window_height - fd.height - fd.y, fd.width, fd.height);
        kgl.glClear(GL_DEPTH_BUFFER_BIT);
        kgl.glDisable(GL_SCISSOR_TEST);
        return;
    }
    if (!r_worldmodel || !r_worldmodel->brush) return;
    R_RefreshLightmapSettings();
    R_SetupFrame(fd);
    R_MarkLeaves();
    R_PushDlights(fd);
    R_DrawWorld(fd);
    // The entities come here; translucent faces are drawn after them.
    R_DrawAlphaSurfaces();
}
