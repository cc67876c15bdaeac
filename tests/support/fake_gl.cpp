// The recording GL and the fake window system of fake_gl.h.
#include "tests/support/fake_gl.h"

#include <cstring>
#include <map>
#include <set>
#include <type_traits>

// ---------------------------------------------------------------------------
// The recording GL

namespace {

// Stands in for an OpenGL driver and a window system by keeping plain records in file-wide state.
// GL entry points append to one call list and answer from the settings; window functions act on a
// config that the test edits and a state that it reads. The two halves meet at symbol lookup: the
// window system's library and extension lookups end in fake_gl_symbol, which consults the dropped
// names and then the table of recorders. Installing the window system resets both halves, so a
// test changes settings after that call.
struct fake_gl_settings {
    std::map<GLenum, std::string> strings;
    std::map<GLenum, std::vector<int>> integers;
    std::map<GLenum, std::vector<float>> floats;
    std::vector<GLenum> errors;
    std::set<std::string> dropped;
    GLuint next_texture = 1;
};

fake_gl_settings settings;
std::vector<fake_gl_call> calls;

// Every recorder ends here, so the list holds calls of all entry points in the order they were
// made.
void record(const char* name, std::vector<double> args, std::vector<uint8_t> pixels = {}) {
    calls.push_back(fake_gl_call{name, std::move(args), std::move(pixels)});
}

template <typename T>
double arg_value(T value) {
    // A double holds every 32-bit integer and float exactly, so tests can compare with ==. A float
    // argument keeps its float rounding, though: 0.1f is recorded as double(0.1f), which is not
    // equal to 0.1.
    if constexpr (std::is_pointer_v<T>)
        return value ? 1.0 : 0.0;
    else
        return static_cast<double>(value);
}

// A recording function for any entry point: records the call and answers the
// return type's zero.
template <const char* Name, typename F>
struct recorder;
// Takes the function pointer type apart, so that call gets exactly the entry point's parameters
// and return type. Name is a template argument because a plain function pointer has no room for
// state telling it which entry point it stands for.
template <const char* Name, typename R, typename... A>
struct recorder<Name, R (*)(A...)> {
    static R call(A... args) {
        record(Name, {arg_value(args)...});
        // Void functions must skip the return; for others R{} is 0, false or a null pointer.
        if constexpr (!std::is_void_v<R>) return R{};
    }
};

// Gives each entry point a named array holding its name, since a string literal cannot be a
// template argument itself.
#define FAKE_NAME(ret, name, params) constexpr char name_##name[] = #name;
KGL_CORE_FUNCTIONS(FAKE_NAME)
KGL_EXTENSION_FUNCTIONS(FAKE_NAME)
#undef FAKE_NAME

// ---- the entry points that answer or keep data ----

const GLubyte* fake_glGetString(GLenum name) {
    record("glGetString", {static_cast<double>(name)});
    auto it = settings.strings.find(name);
    if (it == settings.strings.end()) return nullptr;
    // The pointer leads into the stored string, so it holds only until that string is replaced or
    // the settings are reset.
    return reinterpret_cast<const GLubyte*>(it->second.c_str());
}

void fake_glGetIntegerv(GLenum pname, GLint* params) {
    record("glGetIntegerv", {static_cast<double>(pname)});
    auto it = settings.integers.find(pname);
    // A query nobody configured writes one zero, so the caller never reads an uninitialised first
    // value.
    if (it == settings.integers.end()) {
        params[0] = 0;
        return;
    }
    // Writes as many values as were configured, so the caller's array must have room for them; an
    // empty list leaves params untouched.
    for (size_t i = 0; i < it->second.size(); i++) params[i] = it->second[i];
}

void fake_glGetFloatv(GLenum pname, GLfloat* params) {
    record("glGetFloatv", {static_cast<double>(pname)});
    auto it = settings.floats.find(pname);
    if (it == settings.floats.end()) {
        params[0] = 0;
        return;
    }
    for (size_t i = 0; i < it->second.size(); i++) params[i] = it->second[i];
}

// Takes errors from the front of the queue. With two queued, the third call answers GL_NO_ERROR,
// which ends a caller's loop that drains errors.
GLenum fake_glGetError() {
    record("glGetError", {});
    if (settings.errors.empty()) return GL_NO_ERROR;
    GLenum error = settings.errors.front();
    settings.errors.erase(settings.errors.begin());
    return error;
}

void fake_glGenTextures(GLsizei n, GLuint* textures) {
    record("glGenTextures", {static_cast<double>(n)});
    // The counter runs on across calls: asking for 3 gives 1, 2, 3, and the next single request
    // gives 4. Names are not reused until a reset.
    for (GLsizei i = 0; i < n; i++) textures[i] = settings.next_texture++;
}

// The size of unsigned-byte pixel data; 0 for other types (not kept).
size_t pixel_bytes(GLsizei width, GLsizei height, GLenum format, GLenum type) {
    // Zero here means that no pixels are copied; the call itself is still recorded. The check also
    // keeps negative sizes out of the unsigned multiplication below.
    if (type != GL_UNSIGNED_BYTE || width <= 0 || height <= 0) return 0;
    size_t components = 0;
    switch (format) {
        case GL_RGBA:
        case GL_BGRA: components = 4; break;
        case GL_RGB:
        case GL_BGR: components = 3; break;
        case GL_LUMINANCE_ALPHA: components = 2; break;
        case GL_LUMINANCE:
        case GL_ALPHA:
        case GL_RED:
        case GL_COLOR_INDEX: components = 1; break;
        default: return 0;
    }
    // Rows are counted as tightly packed, without alignment padding: 3 x 2 GL_RGB gives 18 bytes.
    return static_cast<size_t>(width) * static_cast<size_t>(height) * components;
}

// Copies at call time, because the caller may free or reuse its buffer as soon as the upload
// returns. Null pixels, which in glTexImage2D reserve a texture without filling it, give an empty
// copy.
std::vector<uint8_t> copy_pixels(const GLvoid* pixels, size_t bytes) {
    if (!pixels || !bytes) return {};
    const auto* p = static_cast<const uint8_t*>(pixels);
    return std::vector<uint8_t>(p, p + bytes);
}

// Width and height are recorded at args[3] and args[4], and args[8] tells whether pixels were
// passed. The copy's size follows from format and type, which describe the caller's data, not from
// internal_format.
void fake_glTexImage2D(GLenum target, GLint level, GLint internal_format, GLsizei width, GLsizei height,
                       GLint border, GLenum format, GLenum type, const GLvoid* pixels) {
    record("glTexImage2D",
           {double(target), double(level), double(internal_format), double(width), double(height), double(border),
            double(format), double(type), arg_value(pixels)},
           copy_pixels(pixels, pixel_bytes(width, height, format, type)));
}

// The two offsets shift the size along: width and height are at args[4] and args[5] here, while
// the pixel flag stays at args[8].
void fake_glTexSubImage2D(GLenum target, GLint level, GLint xoffset, GLint yoffset, GLsizei width, GLsizei height,
                          GLenum format, GLenum type, const GLvoid* pixels) {
    record("glTexSubImage2D",
           {double(target), double(level), double(xoffset), double(yoffset), double(width), double(height),
            double(format), double(type), arg_value(pixels)},
           copy_pixels(pixels, pixel_bytes(width, height, format, type)));
}

// Calls that pass their values through a pointer record the values.
template <typename T>
std::vector<double> values(const T* v, int count) {
    std::vector<double> out;
    // A null pointer gives an empty list instead of being read.
    for (int i = 0; v && i < count; i++) out.push_back(static_cast<double>(v[i]));
    return out;
}

void fake_glColor3fv(const GLfloat* v) { record("glColor3fv", values(v, 3)); }
void fake_glColor4fv(const GLfloat* v) { record("glColor4fv", values(v, 4)); }
// Byte colours are recorded unscaled: 255 stays 255, not 1.0.
void fake_glColor3ubv(const GLubyte* v) { record("glColor3ubv", values(v, 3)); }
void fake_glColor4ubv(const GLubyte* v) { record("glColor4ubv", values(v, 4)); }
void fake_glVertex3fv(const GLfloat* v) { record("glVertex3fv", values(v, 3)); }
void fake_glTexCoord2fv(const GLfloat* v) { record("glTexCoord2fv", values(v, 2)); }
void fake_glLoadMatrixf(const GLfloat* m) { record("glLoadMatrixf", values(m, 16)); }
void fake_glClipPlane(GLenum plane, const GLdouble* equation) {
    // The plane comes first, so the equation is at args[1] to args[4].
    std::vector<double> args{double(plane)};
    for (double d : values(equation, 4)) args.push_back(d);
    record("glClipPlane", args);
}
void fake_glFogfv(GLenum pname, const GLfloat* params) {
    std::vector<double> args{double(pname)};
    // Only the fog colour has four values. The other parameters are single, and reading four would
    // run past the caller's variable.
    for (double d : values(params, pname == GL_FOG_COLOR ? 4 : 1)) args.push_back(d);
    record("glFogfv", args);
}
void fake_glFogiv(GLenum pname, const GLint* params) {
    std::vector<double> args{double(pname)};
    for (double d : values(params, pname == GL_FOG_COLOR ? 4 : 1)) args.push_back(d);
    record("glFogiv", args);
}
void fake_glPointParameterfvEXT(GLenum pname, const GLfloat* params) {
    std::vector<double> args{double(pname)};
    for (double d : values(params, 3)) args.push_back(d);
    record("glPointParameterfvEXT", args);
}

// Every entry point by name: the generic recorders, then the special ones.
const std::map<std::string, void*>& symbol_table() {
    // Built on first use and then kept unchanged. Dropping a name does not touch it, so a reset
    // can offer that name again.
    static const std::map<std::string, void*> table = [] {
        std::map<std::string, void*> t;
#define FAKE_ENTRY(ret, name, params) \
    t[#name] = reinterpret_cast<void*>(&recorder<name_##name, ret(*) params>::call);
        KGL_CORE_FUNCTIONS(FAKE_ENTRY)
        KGL_EXTENSION_FUNCTIONS(FAKE_ENTRY)
#undef FAKE_ENTRY
        t["glGetString"] = reinterpret_cast<void*>(&fake_glGetString);
        t["glGetIntegerv"] = reinterpret_cast<void*>(&fake_glGetIntegerv);
        t["glGetFloatv"] = reinterpret_cast<void*>(&fake_glGetFloatv);
        t["glGetError"] = reinterpret_cast<void*>(&fake_glGetError);
        t["glGenTextures"] = reinterpret_cast<void*>(&fake_glGenTextures);
        t["glTexImage2D"] = reinterpret_cast<void*>(&fake_glTexImage2D);
        t["glTexSubImage2D"] = reinterpret_cast<void*>(&fake_glTexSubImage2D);
        t["glColor3fv"] = reinterpret_cast<void*>(&fake_glColor3fv);
        t["glColor4fv"] = reinterpret_cast<void*>(&fake_glColor4fv);
        t["glColor3ubv"] = reinterpret_cast<void*>(&fake_glColor3ubv);
        t["glColor4ubv"] = reinterpret_cast<void*>(&fake_glColor4ubv);
        t["glVertex3fv"] = reinterpret_cast<void*>(&fake_glVertex3fv);
        t["glTexCoord2fv"] = reinterpret_cast<void*>(&fake_glTexCoord2fv);
        t["glLoadMatrixf"] = reinterpret_cast<void*>(&fake_glLoadMatrixf);
        t["glClipPlane"] = reinterpret_cast<void*>(&fake_glClipPlane);
        t["glFogfv"] = reinterpret_cast<void*>(&fake_glFogfv);
        t["glFogiv"] = reinterpret_cast<void*>(&fake_glFogiv);
        t["glPointParameterfvEXT"] = reinterpret_cast<void*>(&fake_glPointParameterfvEXT);
        return t;
    }();
    return table;
}

void default_settings() {
    // Starting from a fresh object also empties the error queue and the dropped names and restarts
    // texture names at 1.
    settings = fake_gl_settings{};
    settings.strings[GL_VENDOR] = "Fake Vendor";
    settings.strings[GL_RENDERER] = "Fake Renderer";
    settings.strings[GL_VERSION] = "1.1 Fake";
    settings.strings[GL_EXTENSIONS] = "";
    settings.integers[GL_MAX_TEXTURE_SIZE] = {2048};
    settings.integers[GL_MAX_TEXTURE_UNITS_ARB] = {2};
    settings.floats[GL_MAX_TEXTURE_MAX_ANISOTROPY_EXT] = {16.0f};
}

// Sets the defaults during static initialisation, so the fake answers properly even before a first
// reset. It must stay below the definition of settings, since objects in one source file are
// initialised in order.
const bool defaults_ready = [] {
    default_settings();
    return true;
}();

}  // namespace

void fake_gl_reset() {
    default_settings();
    calls.clear();
}

void fake_gl_set_string(GLenum name, const std::string& value) { settings.strings[name] = value; }
void fake_gl_set_integers(GLenum pname, const std::vector<int>& values) { settings.integers[pname] = values; }
void fake_gl_set_floats(GLenum pname, const std::vector<float>& values) { settings.floats[pname] = values; }
void fake_gl_queue_errors(const std::vector<GLenum>& errors) {
    // Appends, so errors queued by earlier calls are answered first.
    settings.errors.insert(settings.errors.end(), errors.begin(), errors.end());
}
void fake_gl_drop(const std::string& name) { settings.dropped.insert(name); }

// The dropped names are checked at lookup only: a pointer fetched before the drop keeps working
// and recording.
void* fake_gl_symbol(const char* name) {
    if (!name || settings.dropped.count(name)) return nullptr;
    const auto& table = symbol_table();
    auto it = table.find(name);
    return it == table.end() ? nullptr : it->second;
}

void fake_gl_install() {
// Casts each pointer back to the type it was stored from, which makes calling it valid. Dropped
// names become null in kgl, but a drop made afterwards shows there only after another install.
#define FAKE_FILL(ret, name, params) kgl.name = reinterpret_cast<ret(*) params>(fake_gl_symbol(#name));
    KGL_CORE_FUNCTIONS(FAKE_FILL)
    KGL_EXTENSION_FUNCTIONS(FAKE_FILL)
#undef FAKE_FILL
}

// Returns the live list, not a snapshot: further GL calls may move its elements, and a clear
// empties it. Copy what must outlast them.
const std::vector<fake_gl_call>& fake_gl_calls() { return calls; }

std::vector<fake_gl_call> fake_gl_calls_named(const std::string& name) {
    std::vector<fake_gl_call> out;
    for (const fake_gl_call& c : calls)
        if (c.name == name) out.push_back(c);
    return out;
}

int fake_gl_count(const std::string& name) {
    int n = 0;
    for (const fake_gl_call& c : calls) n += c.name == name;
    return n;
}

void fake_gl_clear_calls() { calls.clear(); }

// ---------------------------------------------------------------------------
// The fake window system

namespace {

// Functions of the fake read config and write state; only an install puts both back to their
// defaults.
fake_window_config config;
fake_window_state state;
window_system previous_glw;
bool installed;

// The core entry points are the library's exports: the 1.1 functions only.
bool is_core_name(const char* name) {
#define FAKE_CORE_NAME(ret, fn, params) \
    if (!strcmp(name, #fn)) return true;
    KGL_CORE_FUNCTIONS(FAKE_CORE_NAME)
#undef FAKE_CORE_NAME
    return false;
}

bool fw_init_video() {
    if (!config.video_available) return false;
    state.video_up = true;
    return true;
}
void fw_destroy_window();
void fw_shutdown_video() {
    // The window goes first, which also drops its context; without a window this does nothing and
    // the destroyed count stays as it was.
    fw_destroy_window();
    state.library.clear();
    state.video_up = false;
}

bool fw_load_library(const char* name) {
    std::string shown = name ? name : "<system>";
    // Noted before the failure checks, so a test sees refused names too and can verify the order
    // of fallbacks.
    state.load_attempts.push_back(shown);
    if (!name && config.system_library_missing) return false;
    for (const std::string& missing : config.missing_libraries)
        if (name && missing == name) return false;
    // Reached only on success; a failed load leaves an earlier library in place.
    state.library = shown;
    return true;
}
void* fw_library_symbol(const char* name) {
    if (state.library.empty() || !is_core_name(name)) return nullptr;
    return fake_gl_symbol(name);
}
void* fw_extension_symbol(const char* name) {
    // Extension lookup needs a current context and refuses core names, as wglGetProcAddress does
    // on Windows. Code that asks for a core function here gets null and must use the library
    // lookup.
    if (!state.context || is_core_name(name)) return nullptr;
    return fake_gl_symbol(name);
}
void fw_unload_library() { state.library.clear(); }

bool fw_desktop_mode(ws_display_mode* mode) {
    *mode = config.desktop;
    return true;
}
int fw_mode_count() { return static_cast<int>(config.modes.size()); }
bool fw_mode(int index, ws_display_mode* mode) {
    if (index < 0 || index >= fw_mode_count()) return false;
    *mode = config.modes[index];
    return true;
}
// The first listed mode that fits wins. Size must match exactly, while bits or refresh of 0 accept
// any value. With the default list, 1024 x 768 with both 0 selects the 24-bit 60 Hz mode, but
// asking for 16 bits fails and leaves the recorded mode unchanged.
ws_mode_result fw_set_display_mode(const ws_display_mode* wanted) {
    for (const ws_display_mode& m : config.modes) {
        if (m.width != wanted->width || m.height != wanted->height) continue;
        if (wanted->bits > 0 && m.bits != wanted->bits) continue;
        if (wanted->refresh > 0 && m.refresh != wanted->refresh) continue;
        state.display_mode = m;
        return WS_MODE_OK;
    }
    return WS_MODE_FAILED;
}
void fw_restore_desktop_mode() {
    state.display_mode = ws_display_mode{};
    state.fullscreen = false;
}

bool fw_create_window(const ws_window_request* request) {
    // One window exists at a time: a second request fails until the first is destroyed.
    if (config.window_fails || state.window) return false;
    if (request->stereo && !config.stereo_available) return false;
    state.window = true;
    state.request = *request;
    // The title gets its own string because the copied request holds just the caller's pointer,
    // which may not outlive this call.
    state.title = request->title ? request->title : "";
    state.fullscreen = request->fullscreen;
    state.width = request->width;
    state.height = request->height;
    // A fullscreen window sits at the origin whatever position was asked for; state.request still
    // has the requested one.
    state.x = request->fullscreen ? 0 : request->x;
    state.y = request->fullscreen ? 0 : request->y;
    state.shown = false;
    state.windows_created++;
    return true;
}
bool fw_create_context(ws_pixel_format* format, int* failed_step) {
    if (!state.window) return false;
    // The window survives a failed context, so the caller still has to destroy it before trying
    // another. The step is written only when the caller passed somewhere to put it.
    if (config.context_fails) {
        if (failed_step) *failed_step = config.context_failed_step;
        return false;
    }
    state.context = true;
    *format = config.format;
    // Overrides the configured format: stereo is reported only when the window was requested with
    // it and the fake offers it.
    format->stereo = state.request.stereo && config.stereo_available;
    return true;
}
void fw_show_window() { state.shown = state.window; }
void fw_destroy_window() {
    // Repeated calls are harmless and not counted, so windows_destroyed can be compared with
    // windows_created to find a window left open.
    if (!state.window) return;
    state.window = state.context = state.shown = state.fullscreen = false;
    state.windows_destroyed++;
}
bool fw_has_window() { return state.window; }
void fw_window_size(int* width, int* height) {
    *width = state.width;
    *height = state.height;
}
void fw_move_window(int x, int y) {
    state.x = x;
    state.y = y;
}
void fw_bring_to_front() { state.front_requests++; }
void fw_minimize_window() { state.minimize_requests++; }
void fw_swap_buffers() { state.swaps++; }
bool fw_set_swap_interval(int interval) {
    // A refusal leaves the recorded interval as it was, which is -1 after an install.
    if (!config.swap_interval_works) return false;
    state.swap_interval = interval;
    return true;
}
void fw_pump_events(const ws_event_sink* sink) {
    // The queue is moved out before any event runs, so an event that queues another neither
    // disturbs this loop nor runs in it; the new one waits for the next pump.
    auto events = std::move(state.pending_events);
    state.pending_events.clear();
    for (auto& event : events) event(sink);
}
const char* fw_error_text() { return config.error.c_str(); }
int fw_error_number() { return config.error_number; }

// The entries are matched to the members of window_system by position alone. Neighbours with the
// same signature, such as fw_bring_to_front and fw_minimize_window, would compile if swapped, so
// keep the order in step with that struct.
constexpr window_system fake_window_system = {
    fw_init_video,       fw_shutdown_video,     fw_load_library,    fw_library_symbol,  fw_extension_symbol,
    fw_unload_library,   fw_desktop_mode,       fw_mode_count,      fw_mode,            fw_set_display_mode,
    fw_restore_desktop_mode, fw_create_window,  fw_create_context,  fw_show_window,     fw_destroy_window,
    fw_has_window,       fw_window_size,        fw_move_window,     fw_bring_to_front,  fw_minimize_window,
    fw_swap_buffers,     fw_set_swap_interval,  fw_pump_events,     fw_error_text,      fw_error_number,
};

}  // namespace

fake_window_config& fake_window() { return config; }
fake_window_state& fake_window_now() { return state; }

void fake_window_install() {
    // Saves the real table only on the first of several installs; a second save would store the
    // fake itself, and uninstalling could not bring the earlier one back.
    if (!installed) previous_glw = glw;
    installed = true;
    config = fake_window_config{};
    state = fake_window_state{};
    fake_gl_reset();
    glw = fake_window_system;
}

void fake_window_uninstall() {
    // Without an install there is nothing saved, and copying previous_glw would overwrite glw with
    // an empty table. Config, state and recorded calls are left alone, so they can still be read
    // after uninstalling.
    if (!installed) return;
    glw = previous_glw;
    installed = false;
}
