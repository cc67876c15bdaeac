// The sky box: six pictures around the eye, of which only the parts that
// sky faces in view cover are drawn. While the world is walked, each sky
// face (relative to the eye) is clipped to the pyramid of each side and
// widens that side's rectangle; afterwards the rectangles are drawn as quads
// at half the far distance. A rotating sky turns with time and is drawn whole
// whenever any sky face is in view.
//
// Each side looks along its forward axis F, with its picture's columns along
// R and its rows along D (rows run down, the first row is the zenith edge of
// the four walls): a direction v lies on the side at s = v.R / v.F and
// t = v.D / v.F, both in -1..1.
#include <cmath>
#include <cstring>
#include <initializer_list>

#include "core/core.h"
#include "renderer/r_model.h"
#include "renderer/r_world.h"

namespace {

constexpr const char* side_suffix[6] = {"rt", "bk", "lf", "ft", "up", "dn"};
// F, R, D of each side.
constexpr float side_axes[6][3][3] = {
    {{1, 0, 0}, {0, -1, 0}, {0, 0, -1}},   // rt
    {{0, 1, 0}, {1, 0, 0}, {0, 0, -1}},    // bk
    {{-1, 0, 0}, {0, 1, 0}, {0, 0, -1}},   // lf
    {{0, -1, 0}, {-1, 0, 0}, {0, 0, -1}},  // ft
    {{0, 0, 1}, {0, -1, 0}, {1, 0, 0}},    // up
    {{0, 0, -1}, {0, -1, 0}, {-1, 0, 0}},  // dn
};
// Clipping may add one point per plane to a face of MAX_FACE_EDGES.
constexpr int MAX_SKY_POINTS = MAX_FACE_EDGES + 8;

struct sky_state {
    char name[MOD_NAME_SIZE];
    float rotate;
    float axis[3];
    gl_image* images[6];
    float mins[2][6], maxs[2][6];
    float tex_min, tex_max;
};
sky_state sky;

float dot(const float a[3], const float b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// Keeps the part of a polygon where dot(v, n) >= 0.
int clip_to_plane(const float in[][3], int count, const float n[3], float out[][3]) {
    int made = 0;
    for (int i = 0; i < count; i++) {
        const float* a = in[i];
        const float* b = in[(i + 1) % count];
        float da = dot(a, n), db = dot(b, n);
        if (da >= 0 && made < MAX_SKY_POINTS) memcpy(out[made++], a, sizeof(float) * 3);
        if ((da >= 0) != (db >= 0) && made < MAX_SKY_POINTS) {
            float f = da / (da - db);
            for (int j = 0; j < 3; j++) out[made][j] = a[j] + f * (b[j] - a[j]);
            made++;
        }
    }
    return made;
}

}  // namespace

void R_SetSky(const char* name, float rotate, const float axis[3]) {
    Com_StrCopy(sky.name, name ? name : "", sizeof sky.name);
    sky.rotate = rotate;
    for (int j = 0; j < 3; j++) sky.axis[j] = axis ? axis[j] : 0;
    for (int i = 0; i < 6; i++) {
        char path[MAX_QPATH];
        gl_image* image = nullptr;
        if (sky.name[0] && Com_FormatBuf(path, sizeof path, "env/%s%s.tga", sky.name, side_suffix[i]) < int(sizeof path))
            image = GL_FindImage(path, it_sky);
        sky.images[i] = image ? image : r_notexture;
    }
    // Keep the filtering off the picture's edges, which would show seams.
    float size = sky.images[0] && sky.images[0]->upload_width > 0 ? float(sky.images[0]->upload_width) : 256;
    sky.tex_min = 1.0f / size;
    sky.tex_max = (size - 1) / size;
}

void R_ClearSkyBox() {
    for (int i = 0; i < 6; i++) {
        sky.mins[0][i] = sky.mins[1][i] = 9999;
        sky.maxs[0][i] = sky.maxs[1][i] = -9999;
    }
}

void R_AddSkySurface(const msurface* s, const float eye[3]) {
    const glpoly* p = s->polys;
    float points[MAX_SKY_POINTS][3];
    int count = p->numverts < MAX_FACE_EDGES ? p->numverts : MAX_FACE_EDGES;
    for (int i = 0; i < count; i++)
        for (int j = 0; j < 3; j++) points[i][j] = p->verts[size_t(i) * POLY_VERTEX_FLOATS + size_t(j)] - eye[j];
    for (int side = 0; side < 6; side++) {
        const float(*a)[3] = side_axes[side];
        float buffers[2][MAX_SKY_POINTS][3];
        int n = count;
        const float(*in)[3] = points;
        // The side's pyramid: |v.R| <= v.F and |v.D| <= v.F.
        for (int k = 0; k < 4; k++) {
            const float* other = a[1 + k / 2];
            float sign = k % 2 ? -1.0f : 1.0f;
            float normal[3] = {a[0][0] + sign * other[0], a[0][1] + sign * other[1], a[0][2] + sign * other[2]};
            n = clip_to_plane(in, n, normal, buffers[k % 2]);
            in = buffers[k % 2];
            if (n < 3) break;
        }
        if (n < 3) continue;
        for (int i = 0; i < n; i++) {
            float f = dot(in[i], a[0]);
            if (f < 0.001f) continue;
            float st[2] = {dot(in[i], a[1]) / f, dot(in[i], a[2]) / f};
            for (int j = 0; j < 2; j++) {
                if (st[j] < sky.mins[j][side]) sky.mins[j][side] = st[j];
                if (st[j] > sky.maxs[j][side]) sky.maxs[j][side] = st[j];
            }
        }
    }
}

int R_DrawSkyBox(const float eye[3], float far_distance, float time) {
    if (!sky.images[0]) return 0;
    bool any = false;
    for (int i = 0; i < 6; i++) any |= sky.mins[0][i] < sky.maxs[0][i] && sky.mins[1][i] < sky.maxs[1][i];
    if (!any) return 0;
    kgl.glPushMatrix();
    kgl.glTranslatef(eye[0], eye[1], eye[2]);
    if (sky.rotate != 0) kgl.glRotatef(time * sky.rotate, sky.axis[0], sky.axis[1], sky.axis[2]);
    // Half the far distance to a corner of the box.
    const float d = far_distance / 2 / std::sqrt(3.0f);
    int drawn = 0;
    GL_SetTexEnv(GL_REPLACE);
    for (int order : {0, 2, 1, 3, 4, 5}) {
        float smin = sky.mins[0][order], smax = sky.maxs[0][order];
        float tmin = sky.mins[1][order], tmax = sky.maxs[1][order];
        if (sky.rotate != 0) {
            smin = tmin = -1;
            smax = tmax = 1;
        }
        if (!(smin < smax && tmin < tmax)) continue;
        const float(*a)[3] = side_axes[order];
        GL_BindTexture(sky.images[order]->texnum);
        kgl.glBegin(GL_QUADS);
        const float corners[4][2] = {{smin, tmin}, {smin, tmax}, {smax, tmax}, {smax, tmin}};
        for (const auto& c : corners) {
            float u = (c[0] + 1) / 2, v = (c[1] + 1) / 2;
            u = u < sky.tex_min ? sky.tex_min : u > sky.tex_max ? sky.tex_max : u;
            v = v < sky.tex_min ? sky.tex_min : v > sky.tex_max ? sky.tex_max : v;
            kgl.glTexCoord2f(u, v);
            kgl.glVertex3f(d * (a[0][0] + c[0] * a[1][0] + c[1] * a[2][0]), d * (a[0][1] + c[0] * a[1][1] + c[1] * a[2][1]),
                           d * (a[0][2] + c[0] * a[1][2] + c[1] * a[2][2]));
        }
        kgl.glEnd();
        drawn++;
    }
    kgl.glPopMatrix();
    return drawn;
}

void R_ForgetSky() { sky = sky_state{}; }
