// A recording OpenGL driver and a fake window system, so the renderer's
// start-up, extension probes and state code run in unit tests without a
// display.
//
// The fake GL: every entry point of renderer/r_local.h (the 80 core ones and
// the extension ones) records its call with its arguments; glGetString,
// glGetIntegerv, glGetFloatv and glGetError answer what the test configured;
// glGenTextures hands out 1, 2, 3...; glTexImage2D and glTexSubImage2D keep
// a copy of the pixels they were given (unsigned bytes). A test can drop an
// entry point, so that the library (or the context) does not offer it.
//
// The fake window system (`glw`): display modes, a window and a context
// that exist only as records, library loading that fails for the names the
// test lists, and a queue of window events. fake_window_install() puts it in
// place and fake_window_uninstall() brings the previous one back.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/sdl/window_system.h"
#include "renderer/r_local.h"

// ---- the recording GL ----

// One recorded call.
struct fake_gl_call {
    std::string name;          // "glBindTexture"
    std::vector<double> args;  // each argument as a number; a pointer is 1 (set) or 0 (null),
                               // except for the vector calls (glColor4fv, glLoadMatrixf,
                               // glFogfv, glClipPlane...), whose pointed values are listed
    std::vector<uint8_t> pixels;  // glTexImage2D / glTexSubImage2D: the bytes given
};

// Forgets the calls and every setting: the strings below, the default
// answers, nothing dropped, texture names from 1 again.
// Defaults: GL_VENDOR "Fake Vendor", GL_RENDERER "Fake Renderer", GL_VERSION
// "1.1 Fake", GL_EXTENSIONS ""; GL_MAX_TEXTURE_SIZE 2048,
// GL_MAX_TEXTURE_UNITS_ARB 2, GL_MAX_TEXTURE_MAX_ANISOTROPY_EXT 16.0, other
// queries 0; glGetError GL_NO_ERROR.
void fake_gl_reset();
// The text glGetString answers for `name`.
void fake_gl_set_string(GLenum name, const std::string& value);
// The values glGetIntegerv / glGetFloatv write for `pname` (as many as given).
void fake_gl_set_integers(GLenum pname, const std::vector<int>& values);
void fake_gl_set_floats(GLenum pname, const std::vector<float>& values);
// The errors glGetError answers, one per call, then GL_NO_ERROR.
void fake_gl_queue_errors(const std::vector<GLenum>& errors);
// The entry point `name` is no longer offered (fake_gl_symbol answers null).
void fake_gl_drop(const std::string& name);
// The recording function for an entry point name, or null when the name is
// unknown or was dropped.
void* fake_gl_symbol(const char* name);
// Fills `kgl` with every entry point not dropped (core and extension ones),
// for tests that drive renderer code without its start-up.
void fake_gl_install();

// Every call recorded since the last reset or clear, in order.
const std::vector<fake_gl_call>& fake_gl_calls();
// The calls of one entry point, in order.
std::vector<fake_gl_call> fake_gl_calls_named(const std::string& name);
// How many times an entry point was called.
int fake_gl_count(const std::string& name);
// Forgets the calls (keeps the settings).
void fake_gl_clear_calls();

// ---- the fake window system ----

// What the fake window system does; fake_window_install() resets it to
// these defaults.
struct fake_window_config {
    bool video_available = true;                 // init_video succeeds
    std::vector<std::string> missing_libraries;  // load_library fails for these names
    bool system_library_missing = false;         // load_library(null) fails
    // The display: its modes (largest first) and the desktop's.
    std::vector<ws_display_mode> modes = {{1024, 768, 24, 60}};
    ws_display_mode desktop = {1024, 768, 24, 60};
    bool window_fails = false;       // create_window always fails
    bool stereo_available = false;   // create_window fails for a stereo request without it
    bool context_fails = false;      // create_context fails...
    int context_failed_step = 0;     // ...at this step (0 create, 1 make current)
    ws_pixel_format format = {24, 24, 8, false, true};  // what the context gets
    bool swap_interval_works = false;
    std::string error = "fake window system failure";  // error_text()
    int error_number = 5;
};

// What happened to the fake window system.
struct fake_window_state {
    bool video_up = false;
    std::string library;       // the loaded library ("" none; "<system>" for null)
    std::vector<std::string> load_attempts;  // every load_library name, in order
    bool window = false;
    ws_window_request request{};  // the last successful create_window request
    std::string title;
    int width = 0, height = 0, x = 0, y = 0;
    bool fullscreen = false;
    bool context = false;
    bool shown = false;
    int windows_created = 0, windows_destroyed = 0;
    ws_display_mode display_mode{};  // the mode chosen by set_display_mode (0s: desktop)
    int swaps = 0;
    int swap_interval = -1;
    int front_requests = 0, minimize_requests = 0;
    // Events for the next pump_events, delivered in order and then forgotten.
    std::vector<std::function<void(const ws_event_sink*)>> pending_events;
};

fake_window_config& fake_window();
fake_window_state& fake_window_now();
// Puts the fake in `glw` (remembering what was there) with a default
// configuration and a fresh state; also resets the fake GL.
void fake_window_install();
// Brings back the window system that was in `glw` before.
void fake_window_uninstall();
