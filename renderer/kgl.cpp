// Loading the OpenGL driver library and resolving its entry points into
// `kgl`, in the fixed order of KGL_CORE_FUNCTIONS, so the first missing
// function is found (and named) at start-up rather than at its first call.
#include "renderer/r_local.h"

#include <cstring>

#include "core/core.h"
#include "platform/sdl/window_system.h"

kgl_table kgl;

// "opengl32" is the name players and configurations use for the system's
// own OpenGL library; any other name is a library file (or path) of its own.
static bool is_system_driver(const char* name) { return !strcmp(name, "opengl32"); }

bool KGL_Init(const char* driver) {
    if (!glw.load_library(is_system_driver(driver) ? nullptr : driver)) {
        Com_Print("%s\n", glw.error_text());
        return false;
    }
#define KGL_RESOLVE(ret, name, params)                                             \
    kgl.name = reinterpret_cast<ret(*) params>(glw.library_symbol(#name));         \
    if (!kgl.name) {                                                               \
        Com_Print("KGL_Init: Failed to get address for %s\n", #name);              \
        return false;                                                              \
    }
    KGL_CORE_FUNCTIONS(KGL_RESOLVE)
#undef KGL_RESOLVE
    return true;
}

void KGL_Shutdown() {
    glw.unload_library();
    kgl = kgl_table{};
}
