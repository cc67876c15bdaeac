// The null renderer: headless runs and tests. Models go through the model
// cache (renderer/r_model.h) without GL, so they are read and checked as with
// a window; skins and pictures are kept in a table of the names registered
// for the level, so the same name gives the same handle, and a name whose
// file is missing or damaged is refused, so the client's fall-backs (a
// player's missing model or skin) behave as with a real renderer. It draws
// nothing.
#include <cstring>

#include "core/core.h"
#include "filesystem/filesystem.h"
#include "renderer/r_image_load.h"
#include "renderer/r_model.h"
#include "renderer/renderer.h"

namespace {

constexpr int MAX_NULL_ITEMS = 2048;

struct null_item {
    char name[MAX_QPATH];
    int kind;  // 1 model, 2 skin, 3 picture
    int width, height;  // a picture's size once asked for; 0 x 0 not yet read
};

null_item items[MAX_NULL_ITEMS];
int item_count;

null_item* find_or_add(const char* name, int kind) {
    for (int i = 0; i < item_count; i++)
        if (items[i].kind == kind && Com_StrCaseCmp(items[i].name, name) == 0) return &items[i];
    if (item_count == MAX_NULL_ITEMS) return nullptr;
    null_item* item = &items[item_count++];
    Com_StrCopy(item->name, name, sizeof item->name);
    item->kind = kind;
    item->width = item->height = 0;
    return item;
}

// Skins and pictures are decoded as the image table would read them, so a
// damaged file is refused (with the decoder's message) headless too. A name
// already registered this level is not decoded again.
render_image* register_picture(const char* name, int kind) {
    if (!name || !name[0] || strlen(name) >= MAX_QPATH) return nullptr;
    for (int i = 0; i < item_count; i++)
        if (items[i].kind == kind && Com_StrCaseCmp(items[i].name, name) == 0)
            return reinterpret_cast<render_image*>(&items[i]);
    if (!Image_FileDecodes(name)) return nullptr;
    return reinterpret_cast<render_image*>(find_or_add(name, kind));
}

bool null_init() { return true; }
void null_shutdown() {
    item_count = 0;
    Mod_FreeAll();
}
// Models go through the model cache with a backend that loads no image and
// uploads nothing, so a damaged model or map is refused headless as it is
// with a window.
void null_begin_registration(const char* map) {
    item_count = 0;
    Mod_UseNullBackend();
    R_BeginRegistration(map);
}
render_model* null_register_model(const char* name) {
    Mod_UseNullBackend();
    return R_RegisterModel(name);
}
render_image* null_register_skin(const char* name) { return register_picture(name, 2); }
render_image* null_find_pic(const char* name) {
    if (!name || !name[0]) return nullptr;
    char path[MAX_QPATH];
    if (name[0] == '/' || name[0] == '\\')
        Com_StrCopy(path, name + 1, sizeof path);
    else if (!strncmp(name, "../", 3)) {
        if (Com_FormatBuf(path, sizeof path, "%s.pcx", name + 3) >= static_cast<int>(sizeof path)) return nullptr;
    } else if (Com_FormatBuf(path, sizeof path, "pics/%s.pcx", name) >= static_cast<int>(sizeof path))
        return nullptr;
    return register_picture(path, 3);
}
// The size a headless client lays its screen out with: read once from the
// file, as the real renderer would see it.
void null_get_pic_size(int* width, int* height, const char* name) {
    *width = *height = -1;
    auto* item = reinterpret_cast<null_item*>(null_find_pic(name));
    if (!item) return;
    if (!item->width) {
        uint8_t* pixels = nullptr;
        int w = 0, h = 0, samples = 0;
        const char* ext = strrchr(item->name, '.');
        bool ok = false;
        if (ext && !Com_StrCaseCmp(ext, ".pcx")) ok = LoadPCX(item->name, &pixels, nullptr, &w, &h);
        else if (ext && !Com_StrCaseCmp(ext, ".tga")) ok = LoadTGA(item->name, &pixels, &w, &h, &samples);
        else if (ext && !Com_StrCaseCmp(ext, ".png")) ok = LoadPNG(item->name, &pixels, &w, &h, &samples);
        else if (ext && !Com_StrCaseCmp(ext, ".jpg")) ok = LoadJPG(item->name, &pixels, &w, &h, &samples);
        if (pixels) Z_Free(pixels);
        if (!ok || w <= 0 || h <= 0) return;
        item->width = w;
        item->height = h;
    }
    *width = item->width;
    *height = item->height;
}
void null_draw_pic(int, int, const char*, float) {}
void null_draw_stretch_pic(int, int, int, int, const char*, float) {}
void null_draw_scaled_pic(int, int, float, const char*, float, float, float, float) {}
void null_draw_char(int, int, int, int, float) {}
void null_draw_string(int, int, const char*, int, float, bool) {}
void null_draw_colored_string(int, int, const uint16_t*, float, bool) {}
void null_draw_tile_clear(int, int, int, int, const char*) {}
void null_draw_fill(int, int, int, int, int) {}
void null_draw_fade_screen() {}
void null_draw_stretch_raw(int, int, int, int, int, int, const uint8_t*) {}
void null_set_sky(const char*, float, const float*) {}
void null_end_registration() { R_EndRegistration(); }
void null_begin_frame(float) {}
void null_render_frame(const render_view*) {}
void null_end_frame() {}
void null_set_palette(const uint8_t*) {}
void null_app_activate(bool) {}

}  // namespace

namespace {
constexpr renderer_ops null_renderer = {
    null_init,          null_shutdown,       null_begin_registration, null_register_model,
    null_register_skin, null_find_pic,       null_set_sky,            null_end_registration,
    null_begin_frame,   null_render_frame,   null_end_frame,          null_set_palette,
    null_app_activate,  null_get_pic_size,   null_draw_pic,           null_draw_stretch_pic,
    null_draw_scaled_pic, null_draw_char,    null_draw_string,        null_draw_colored_string,
    null_draw_tile_clear, null_draw_fill,    null_draw_fade_screen,   null_draw_stretch_raw,
};
}  // namespace

// Until a renderer starts, the null one answers.
renderer_ops re = null_renderer;

void R_InstallNull() { re = null_renderer; }
