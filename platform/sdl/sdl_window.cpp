// The window system on SDL2 (window_system.h): the OpenGL library, display
// modes, the game window with its GL context, the swap and the window's
// events. The only file of the engine that includes SDL headers.
//
// Two handles on the GL library: SDL loads it for its own GLX calls, and we
// open it again with dlopen to find the OpenGL 1.1 functions with dlsym.
// SDL_GL_GetProcAddress cannot tell a missing function from a present one
// (GLX hands out an address for any name), so only extension functions are
// asked of it, and only once the extension string has named them.
#include "platform/sdl/window_system.h"

#include "platform/platform.h"
#include "platform/sdl/input_sdl.h"

#include <SDL.h>
#include <dlfcn.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>

namespace {

SDL_Window* window;
SDL_GLContext context;
void* library;  // our own handle on the GL library
char library_name[512];  // as load_library was given it ("" for the system's)
bool sdl_has_library;    // SDL has loaded it too
bool video_up;
// The fullscreen mode set_display_mode chose for the next window.
SDL_DisplayMode chosen_mode;
bool mode_chosen;
char error_buffer[512];
int error_code;

void set_error(const char* text) {
    snprintf(error_buffer, sizeof error_buffer, "%s", text && text[0] ? text : "unknown error");
    error_code = errno;
}
void set_sdl_error() { set_error(SDL_GetError()); }

bool has_value(const char* name) {
    const char* value = getenv(name);
    return value && value[0];
}

bool sdl_init_video() {
    if (video_up) return true;
    // Without a display SDL would quietly pick a driver that draws nowhere
    // (offscreen, dummy), after trying the others noisily. A player who
    // wants one of those, or the console's own display, names it.
    if (!has_value("DISPLAY") && !has_value("WAYLAND_DISPLAY") && !has_value("SDL_VIDEODRIVER")) {
        errno = 0;
        set_error("DISPLAY is not set");
        return false;
    }
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
        set_sdl_error();
        return false;
    }
    // The renderer decides what losing the focus does to a fullscreen
    // window (vid_flip_on_switch), not SDL.
    SDL_SetHint(SDL_HINT_VIDEO_MINIMIZE_ON_FOCUS_LOSS, "0");
    // Screen savers and monitor power-down stay off while the game runs.
    SDL_DisableScreenSaver();
    // Keys come as key events only: the shifted characters come from the
    // key layer's own table, not from SDL's text input.
    SDL_StopTextInput();
    video_up = true;
    return true;
}

void sdl_destroy_window();
void sdl_unload_library();

void sdl_shutdown_video() {
    sdl_destroy_window();
    sdl_unload_library();
    if (video_up) SDL_QuitSubSystem(SDL_INIT_VIDEO);
    video_up = false;
}

// The library is opened here; SDL is handed it only when the first window
// is made, so a library that lacks OpenGL functions is reported by the
// renderer's own check (naming the function) rather than by SDL.
bool sdl_load_library(const char* name) {
    if (!sdl_init_video()) return false;
    if (library) return true;
    const char* file = name ? name : "libGL.so.1";
    library = dlopen(file, RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        set_error(dlerror());
        return false;
    }
    snprintf(library_name, sizeof library_name, "%s", name ? name : "");
    return true;
}

void* sdl_library_symbol(const char* name) {
    if (!library) return nullptr;
    void* address = dlsym(library, name);
    if (!address) set_error(dlerror());
    return address;
}

void* sdl_extension_symbol(const char* name) {
    if (!context) return nullptr;
    return SDL_GL_GetProcAddress(name);
}

void sdl_unload_library() {
    if (sdl_has_library) SDL_GL_UnloadLibrary();
    sdl_has_library = false;
    if (library) dlclose(library);
    library = nullptr;
}

void to_ws(const SDL_DisplayMode& in, ws_display_mode* out) {
    out->width = in.w;
    out->height = in.h;
    out->bits = static_cast<int>(SDL_BITSPERPIXEL(in.format));
    out->refresh = in.refresh_rate;
}

bool sdl_desktop_mode(ws_display_mode* mode) {
    SDL_DisplayMode m;
    if (!video_up || SDL_GetDesktopDisplayMode(0, &m) != 0) {
        set_sdl_error();
        return false;
    }
    to_ws(m, mode);
    return true;
}

int sdl_mode_count() {
    if (!video_up) return 0;
    int n = SDL_GetNumDisplayModes(0);
    return n < 0 ? 0 : n;
}

bool sdl_mode(int index, ws_display_mode* mode) {
    SDL_DisplayMode m;
    if (!video_up || SDL_GetDisplayMode(0, index, &m) != 0) {
        set_sdl_error();
        return false;
    }
    to_ws(m, mode);
    return true;
}

// SDL quietly takes a bigger mode when the exact one is missing; the
// renderer wants to know, so only a listed mode is accepted.
ws_mode_result sdl_set_display_mode(const ws_display_mode* wanted) {
    int count = sdl_mode_count();
    for (int i = 0; i < count; i++) {
        SDL_DisplayMode m;
        if (SDL_GetDisplayMode(0, i, &m) != 0) continue;
        if (m.w != wanted->width || m.h != wanted->height) continue;
        if (wanted->bits > 0 && static_cast<int>(SDL_BITSPERPIXEL(m.format)) != wanted->bits) continue;
        if (wanted->refresh > 0 && m.refresh_rate != wanted->refresh) continue;
        chosen_mode = m;
        mode_chosen = true;
        return WS_MODE_OK;
    }
    set_error("the display has no such mode");
    return WS_MODE_FAILED;
}

void sdl_restore_desktop_mode() {
    if (window) SDL_SetWindowFullscreen(window, 0);
}

bool sdl_reenter_fullscreen() {
    if (!window) return false;
    if (mode_chosen) SDL_SetWindowDisplayMode(window, &chosen_mode);
    if (SDL_SetWindowFullscreen(window, SDL_WINDOW_FULLSCREEN) != 0) {
        set_sdl_error();
        return false;
    }
    return true;
}

bool sdl_create_window(const ws_window_request* request) {
    if (window || !sdl_init_video()) return false;
    if (!sdl_has_library) {
        if (SDL_GL_LoadLibrary(library_name[0] ? library_name : nullptr) != 0) {
            set_sdl_error();
            return false;
        }
        sdl_has_library = true;
    }
    SDL_GL_ResetAttributes();
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    int channel = request->color_bits >= 24 ? 8 : 5;
    SDL_GL_SetAttribute(SDL_GL_RED_SIZE, channel);
    SDL_GL_SetAttribute(SDL_GL_GREEN_SIZE, channel);
    SDL_GL_SetAttribute(SDL_GL_BLUE_SIZE, channel);
    SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, request->depth_bits);
    SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, request->stencil_bits);
    SDL_GL_SetAttribute(SDL_GL_STEREO, request->stereo ? 1 : 0);
    if (request->accelerated) SDL_GL_SetAttribute(SDL_GL_ACCELERATED_VISUAL, 1);

    Uint32 flags = SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN;
    int x = request->x, y = request->y;
    if (request->fullscreen) {
        flags |= SDL_WINDOW_FULLSCREEN;
        x = y = 0;
    }
    window = SDL_CreateWindow(request->title, x, y, request->width, request->height, flags);
    if (!window) {
        set_sdl_error();
        return false;
    }
    if (request->fullscreen && mode_chosen) SDL_SetWindowDisplayMode(window, &chosen_mode);
    return true;
}

int attribute(SDL_GLattr attr) {
    int value = 0;
    SDL_GL_GetAttribute(attr, &value);
    return value;
}

bool sdl_create_context(ws_pixel_format* format, int* failed_step) {
    if (!window) return false;
    context = SDL_GL_CreateContext(window);
    if (!context) {
        set_sdl_error();
        if (failed_step) *failed_step = 0;
        return false;
    }
    if (SDL_GL_MakeCurrent(window, context) != 0) {
        set_sdl_error();
        SDL_GL_DeleteContext(context);
        context = nullptr;
        if (failed_step) *failed_step = 1;
        return false;
    }
    format->color_bits = attribute(SDL_GL_RED_SIZE) + attribute(SDL_GL_GREEN_SIZE) + attribute(SDL_GL_BLUE_SIZE);
    format->depth_bits = attribute(SDL_GL_DEPTH_SIZE);
    format->stencil_bits = attribute(SDL_GL_STENCIL_SIZE);
    format->stereo = attribute(SDL_GL_STEREO) != 0;
    format->accelerated = attribute(SDL_GL_ACCELERATED_VISUAL) != 0;
    return true;
}

void sdl_show_window() {
    if (!window) return;
    SDL_ShowWindow(window);
    SDL_RaiseWindow(window);
}

void sdl_destroy_window() {
    if (context) {
        SDL_GL_MakeCurrent(window, nullptr);
        SDL_GL_DeleteContext(context);
        context = nullptr;
    }
    if (window) {
        SDL_DestroyWindow(window);
        window = nullptr;
    }
    mode_chosen = false;
}

bool sdl_has_window() { return window != nullptr; }

void sdl_window_size(int* width, int* height) {
    *width = *height = 0;
    if (window) SDL_GL_GetDrawableSize(window, width, height);
}

// The engine places the outer corner; SDL places the drawable area.
void sdl_move_window(int x, int y) {
    if (!window) return;
    int top = 0, left = 0;
    SDL_GetWindowBordersSize(window, &top, &left, nullptr, nullptr);
    SDL_SetWindowPosition(window, x + left, y + top);
}

void sdl_bring_to_front() {
    if (!window) return;
    SDL_SetWindowAlwaysOnTop(window, SDL_TRUE);
    SDL_RaiseWindow(window);
}

void sdl_minimize_window() {
    if (window) SDL_MinimizeWindow(window);
}

void sdl_swap_buffers() {
    if (window) SDL_GL_SwapWindow(window);
}

bool sdl_set_swap_interval(int interval) {
    if (!context) return false;
    if (SDL_GL_SetSwapInterval(interval) != 0) {
        set_sdl_error();
        return false;
    }
    return true;
}

void window_event(const SDL_WindowEvent& e, const ws_event_sink* sink) {
    switch (e.event) {
        case SDL_WINDOWEVENT_CLOSE:
            if (sink->close_requested) sink->close_requested();
            break;
        case SDL_WINDOWEVENT_MOVED:
            if (sink->moved) {
                int top = 0, left = 0;
                SDL_GetWindowBordersSize(window, &top, &left, nullptr, nullptr);
                sink->moved(e.data1 - left, e.data2 - top);
            }
            break;
        case SDL_WINDOWEVENT_FOCUS_GAINED:
        case SDL_WINDOWEVENT_RESTORED:
            if (sink->activated) sink->activated(false, true);
            break;
        case SDL_WINDOWEVENT_FOCUS_LOST:
            if (sink->activated) sink->activated(false, false);
            break;
        case SDL_WINDOWEVENT_MINIMIZED:
            if (sink->activated) sink->activated(true, false);
            break;
        case SDL_WINDOWEVENT_EXPOSED:
            if (sink->exposed) sink->exposed();
            break;
        case SDL_WINDOWEVENT_MAXIMIZED:
            if (sink->maximized) sink->maximized();
            break;
        default: break;
    }
}

void sdl_pump_events(const ws_event_sink* sink) {
    if (!video_up) return;
    // SDL stamps events on its own clock; the engine's input clock is
    // Sys_UptimeMs. An event never carries a time after the moment it is
    // delivered.
    unsigned now = static_cast<unsigned>(Sys_UptimeMs());
    unsigned offset = now - SDL_GetTicks();
    auto event_time = [&](Uint32 stamp) {
        unsigned t = stamp + offset;
        return static_cast<int>(now - t) < 0 ? now : t;
    };
    SDL_Event e;
    while (SDL_PollEvent(&e)) {
        switch (e.type) {
            case SDL_QUIT:
                if (sink->close_requested) sink->close_requested();
                break;
            case SDL_WINDOWEVENT:
                window_event(e.window, sink);
                break;
            case SDL_KEYDOWN:
            case SDL_KEYUP:
                if (e.key.keysym.sym == SDLK_RETURN && (e.key.keysym.mod & KMOD_ALT)) {
                    if (e.type == SDL_KEYDOWN && !e.key.repeat && sink->toggle_fullscreen) sink->toggle_fullscreen();
                    break;
                }
                if (sink->key)
                    sink->key(IN_MapScancode(e.key.keysym.scancode), e.type == SDL_KEYDOWN,
                              event_time(e.key.timestamp));
                break;
            case SDL_MOUSEBUTTONDOWN:
            case SDL_MOUSEBUTTONUP: {
                int bit = IN_MouseButtonBit(e.button.button);
                if (bit >= 0 && sink->mouse_button)
                    sink->mouse_button(bit, e.type == SDL_MOUSEBUTTONDOWN, event_time(e.button.timestamp));
                break;
            }
            case SDL_MOUSEWHEEL: {
                int steps = e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -e.wheel.y : e.wheel.y;
                if (steps && sink->mouse_wheel) sink->mouse_wheel(steps, event_time(e.wheel.timestamp));
                break;
            }
            default: break;
        }
    }
}

const char* sdl_error_text() { return error_buffer[0] ? error_buffer : "unknown error"; }
int sdl_error_number() { return error_code; }

constexpr window_system sdl_window_system = {
    .init_video = sdl_init_video,
    .shutdown_video = sdl_shutdown_video,
    .load_library = sdl_load_library,
    .library_symbol = sdl_library_symbol,
    .extension_symbol = sdl_extension_symbol,
    .unload_library = sdl_unload_library,
    .desktop_mode = sdl_desktop_mode,
    .mode_count = sdl_mode_count,
    .mode = sdl_mode,
    .set_display_mode = sdl_set_display_mode,
    .restore_desktop_mode = sdl_restore_desktop_mode,
    .reenter_fullscreen = sdl_reenter_fullscreen,
    .create_window = sdl_create_window,
    .create_context = sdl_create_context,
    .show_window = sdl_show_window,
    .destroy_window = sdl_destroy_window,
    .has_window = sdl_has_window,
    .window_size = sdl_window_size,
    .move_window = sdl_move_window,
    .bring_to_front = sdl_bring_to_front,
    .minimize_window = sdl_minimize_window,
    .swap_buffers = sdl_swap_buffers,
    .set_swap_interval = sdl_set_swap_interval,
    .pump_events = sdl_pump_events,
    .error_text = sdl_error_text,
    .error_number = sdl_error_number,
};

}  // namespace

window_system glw = sdl_window_system;

void GLW_InstallSDL() { glw = sdl_window_system; }
