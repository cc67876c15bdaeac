// Lightmaps: placing each lit face's lightmap in a 128 x 128 block while the
// world loads, building a face's luxels from the map's samples, its light
// styles and the dynamic lights that touch it, and uploading full blocks
// through the model backend (so the null renderer places and builds them
// the same way without GL).
//
// Faces whose lightmap could never fit a block were refused by the map
// loader, and an allocation that still fails is a drop error, not the end
// of the program: the map is outside input.
#include <cmath>
#include <cstring>

#include "core/core.h"
#include "renderer/r_model.h"

int gl_lms_blocks;

namespace {

// The block being filled while the world loads.
struct lightmap_builder {
    int allocated[LIGHTMAP_BLOCK];
    uint8_t buffer[LIGHTMAP_BLOCK * LIGHTMAP_BLOCK * 4];
    int current_block;  // 1..MAX_LIGHTMAPS - 1
    float modulate;
    float colored;  // gl_coloredlightmaps, 0..1
};
lightmap_builder lms;

float blocklights[MAX_LIGHTMAP_LUXELS * 3];

// The dynamic lights of the view being drawn and its frame number.
const render_dlight* frame_dlights;
int frame_num_dlights;
int frame_number;

// Adds each dynamic light that touched the face this frame: a light
// reaches luxels within its intensity minus its distance from the plane,
// measured from its foot point (the larger axis distance plus half the
// smaller, in texels), and adds what is left of its reach times its colour.
void add_dynamic_lights(const msurface* surf, int smax, int tmax) {
    const mtexinfo* tex = surf->texinfo;
    for (int i = 0; i < frame_num_dlights && i < 32; i++) {
        if (!(surf->dlightbits & (1 << i))) continue;
        const render_dlight& light = frame_dlights[i];
        float dist = DotProduct(light.origin, surf->plane->normal) - surf->plane->dist;
        float rad = light.intensity - fabsf(dist);
        if (rad < 0) continue;
        float impact[3];
        for (int j = 0; j < 3; j++) impact[j] = light.origin[j] - surf->plane->normal[j] * dist;
        float local_s = DotProduct(impact, tex->vecs[0]) + tex->vecs[0][3] - float(surf->texturemins[0]);
        float local_t = DotProduct(impact, tex->vecs[1]) + tex->vecs[1][3] - float(surf->texturemins[1]);
        float* bl = blocklights;
        for (int t = 0; t < tmax; t++) {
            float td = fabsf(local_t - float(t * 16));
            for (int s = 0; s < smax; s++, bl += 3) {
                float sd = fabsf(local_s - float(s * 16));
                float d = sd > td ? sd + td / 2 : td + sd / 2;
                if (d < rad) {
                    bl[0] += (rad - d) * light.color[0];
                    bl[1] += (rad - d) * light.color[1];
                    bl[2] += (rad - d) * light.color[2];
                }
            }
        }
    }
}

void upload_block() {
    if (lms.current_block >= MAX_LIGHTMAPS) Mod_Refuse("LM_UploadBlock() - MAX_LIGHTMAPS exceeded\n");
    mod_backend.upload_lightmap(lms.current_block, lms.buffer);
    lms.current_block++;
}

// A variable another part of the renderer owns, by name, with a default
// when it is not registered (headless runs).
float variable_or(const char* name, float fallback) {
    const cvar_record* var = Cvar_Find(name);
    return var ? var->value : fallback;
}

}  // namespace

bool LM_AllocBlock(int allocated[LIGHTMAP_BLOCK], int w, int h, int* x, int* y) {
    if (w < 1 || h < 1 || w > LIGHTMAP_BLOCK || h > LIGHTMAP_BLOCK) return false;
    int best = LIGHTMAP_BLOCK;
    for (int i = 0; i <= LIGHTMAP_BLOCK - w; i++) {
        int best2 = 0;
        int j = 0;
        for (; j < w; j++) {
            if (allocated[i + j] >= best) break;
            if (allocated[i + j] > best2) best2 = allocated[i + j];
        }
        if (j == w) {
            *x = i;
            *y = best = best2;
        }
    }
    if (best + h > LIGHTMAP_BLOCK) return false;
    for (int i = 0; i < w; i++) allocated[*x + i] = best + h;
    return true;
}

void R_RefreshLightmapSettings() {
    lms.modulate = variable_or("gl_modulate", 1);
    float colored = variable_or("gl_coloredlightmaps", 1);
    lms.colored = colored < 0 ? 0 : colored > 1 ? 1 : colored;
}

void GL_BeginBuildingLightmaps(gl_model*) {
    memset(lms.allocated, 0, sizeof lms.allocated);
    memset(lms.buffer, 0, sizeof lms.buffer);
    lms.current_block = 1;
    R_RefreshLightmapSettings();
    gl_lms_blocks = 0;
}

void GL_CreateSurfaceLightmap(msurface* surf) {
    if (surf->texinfo->flags & TEXF_UNLIT) return;
    int smax = (surf->extents[0] >> 4) + 1, tmax = (surf->extents[1] >> 4) + 1;
    if (!LM_AllocBlock(lms.allocated, smax, tmax, &surf->light_s, &surf->light_t)) {
        upload_block();
        memset(lms.allocated, 0, sizeof lms.allocated);
        memset(lms.buffer, 0, sizeof lms.buffer);
        if (!LM_AllocBlock(lms.allocated, smax, tmax, &surf->light_s, &surf->light_t))
            Mod_Refuse("Consecutive calls to LM_AllocBlock(%d,%d) failed\n", smax, tmax);
    }
    surf->lightmaptexturenum = lms.current_block;
    // Built with every style at full brightness; the cached values say so,
    // so the first frame with other styles rebuilds it.
    for (int i = 0; i < 4; i++) surf->cached_light[i] = 3;
    uint8_t* dest = lms.buffer + (size_t(surf->light_t) * LIGHTMAP_BLOCK + size_t(surf->light_s)) * 4;
    R_BuildLightMap(surf, dest, LIGHTMAP_BLOCK * 4, nullptr);
}

void GL_EndBuildingLightmaps() {
    upload_block();
    gl_lms_blocks = lms.current_block - 1;
}

void R_BuildLightMap(const msurface* surf, uint8_t* dest, int stride, const render_lightstyle* styles) {
    if (surf->texinfo->flags & TEXF_UNLIT) Com_Error(ERROR_DROP, "R_BuildLightMap called for non-lit surface");
    int smax = (surf->extents[0] >> 4) + 1, tmax = (surf->extents[1] >> 4) + 1;
    int size = smax * tmax;
    if (size >= MAX_LIGHTMAP_LUXELS) Com_Error(ERROR_DROP, "Bad s_blocklights size");

    const uint8_t* samples = surf->stain_samples ? surf->stain_samples : surf->samples;
    if (!samples) {
        for (int i = 0; i < size * 3; i++) blocklights[i] = 255;
    } else {
        int maps = 0;
        while (maps < 4 && surf->styles[maps] != 255) maps++;
        const float modulate = lms.modulate;
        memset(blocklights, 0, sizeof(float) * size_t(size) * 3);
        for (int m = 0; m < maps; m++) {
            float scale[3] = {modulate, modulate, modulate};
            if (styles) {
                const render_lightstyle& style = styles[surf->styles[m]];
                for (int j = 0; j < 3; j++) scale[j] = modulate * style.rgb[j];
            }
            const uint8_t* lm = samples + size_t(m) * size_t(size) * 3;
            for (int i = 0; i < size * 3; i += 3) {
                blocklights[i] += lm[i] * scale[0];
                blocklights[i + 1] += lm[i + 1] * scale[1];
                blocklights[i + 2] += lm[i + 2] * scale[2];
            }
        }
    }

    if (surf->dlightframe == frame_number && surf->dlightbits) add_dynamic_lights(surf, smax, tmax);

    const float* bl = blocklights;
    for (int t = 0; t < tmax; t++, dest += stride) {
        uint8_t* out = dest;
        for (int s = 0; s < smax; s++, bl += 3, out += 4) {
            int r = int(lrintf(bl[0])), g = int(lrintf(bl[1])), b = int(lrintf(bl[2]));
            if (r < 0) r = 0;
            if (g < 0) g = 0;
            if (b < 0) b = 0;
            int m = r > g ? r : g;
            if (b > m) m = b;
            if (m > 255) {
                float t2 = 255.0f / float(m);
                r = int(r * t2);
                g = int(g * t2);
                b = int(b * t2);
                m = 255;
            }
            if (lms.colored < 1) {
                int grey = (r + g + b) / 3;
                r = int(grey + (r - grey) * lms.colored);
                g = int(grey + (g - grey) * lms.colored);
                b = int(grey + (b - grey) * lms.colored);
            }
            out[0] = uint8_t(r);
            out[1] = uint8_t(g);
            out[2] = uint8_t(b);
            out[3] = uint8_t(m);
        }
    }
}

void R_SetDynamicLights(const render_dlight* lights, int count, int framecount) {
    frame_dlights = lights;
    frame_num_dlights = lights ? count : 0;
    frame_number = framecount;
}
