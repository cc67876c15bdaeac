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
    else if (Com_FormatBuf(path, sizeof path, "pics/%s.pcx", name) >= static_cast<int>(sizeof path))
        return nullptr;
    return register_picture(path, 3);
}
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
    null_app_activate,
};
}  // namespace

// Until a renderer starts, the null one answers.
renderer_ops re = null_renderer;

void R_InstallNull() { re = null_renderer; }
