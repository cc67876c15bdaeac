// The window system as the renderer and the video glue see it: loading the
// OpenGL library and finding its entry points, the display's modes, one game
// window with its GL context, the buffer swap and the window's events.
//
// Everything goes through the table `glw`, so a test can put a fake window
// system in its place (tests/support/fake_gl.h) and run the renderer's
// start-up without a display. platform/sdl/sdl_window.cpp fills it with the
// SDL2 implementation, the only code that includes SDL headers; this header
// has no SDL type in it.
//
// Calls report failure with false (or a null pointer); `error_text` then says
// why, in the system's words, and `error_number` gives the system's number
// (errno, or 0 when the system gave none).
#pragma once

// One display mode: size in pixels, bits per pixel and refresh rate in Hz
// (0 when the system does not say).
struct ws_display_mode {
    int width;
    int height;
    int bits;
    int refresh;
};

// What a new window asks for.
struct ws_window_request {
    const char* title;
    int x, y;           // the window's top-left corner on the desktop (windowed only)
    int width, height;  // the drawable size
    bool fullscreen;    // take the display mode set_display_mode chose, at (0, 0)
    // The pixel format: double-buffered RGBA with these sizes.
    int color_bits, depth_bits, stencil_bits;
    bool stereo;       // a stereo format; no window is made when there is none
    bool accelerated;  // refuse a format that is not accelerated
};

// The pixel format the context got.
struct ws_pixel_format {
    int color_bits, depth_bits, stencil_bits;
    bool stereo;
    bool accelerated;
};

// Outcome of a display mode change.
enum ws_mode_result : int {
    WS_MODE_OK = 0,
    WS_MODE_FAILED = 1,  // the display cannot show that mode
    WS_MODE_BAD_MODE = 2,
};

// What the window tells the program; each entry may be null (not wanted).
// Events are delivered from pump_events only, on the calling thread.
struct ws_event_sink {
    void (*close_requested)();                  // the window's close button, or the session ends
    void (*moved)(int x, int y);                // the window's top-left corner moved there
    void (*activated)(bool minimized, bool active);
    void (*exposed)();                          // the window must be drawn again
    void (*toggle_fullscreen)();                // Alt+Enter (the key itself is consumed)
    void (*maximized)();
    // The keyboard and the mouse (input_sdl.h): a key press (auto-repeats
    // included) or release as an engine key number (0: a key without one),
    // a mouse button bit going down or up, the wheel turned by `steps`
    // notches (positive away from the user). `time` is the event's moment
    // on the engine's input clock (Sys_UptimeMs, as sys_frame_time).
    void (*key)(int key, bool down, unsigned time);
    void (*mouse_button)(int bit, bool down, unsigned time);
    void (*mouse_wheel)(int steps, unsigned time);
};

// The window system in use. Every entry is set (the SDL one by default).
struct window_system {
    // ---- start ----
    // Brings the video system up (harmless when it is up). False without a
    // display to open windows on.
    bool (*init_video)();
    // Closes the window (if any), unloads the GL library and takes the video
    // system down.
    void (*shutdown_video)();

    // ---- the OpenGL library ----
    // Loads the OpenGL library `name`: a file name found on the library
    // search path, or a path. Null loads the system's libGL. Before any
    // window exists.
    bool (*load_library)(const char* name);
    // An entry point exported by the loaded library (the OpenGL 1.1
    // functions), or null when it does not export it.
    void* (*library_symbol)(const char* name);
    // An extension entry point of the current context, or null. Some systems
    // hand out an address for any name: ask only after the extension string
    // named it.
    void* (*extension_symbol)(const char* name);
    // Unloads the library (after the window is gone); harmless without one.
    void (*unload_library)();

    // ---- display modes ----
    // The desktop's mode.
    bool (*desktop_mode)(ws_display_mode* mode);
    // The display's modes, largest first; mode(i) for i in 0..count-1.
    int (*mode_count)();
    bool (*mode)(int index, ws_display_mode* mode);
    // Chooses the fullscreen mode for the next window: exactly that size,
    // and that depth and refresh rate when they are above 0.
    ws_mode_result (*set_display_mode)(const ws_display_mode* mode);
    // Back to the desktop's own mode (leaves fullscreen, if a window is in it).
    void (*restore_desktop_mode)();
    // Puts the window back into the fullscreen mode it was made with, after
    // restore_desktop_mode; false when the system refused.
    bool (*reenter_fullscreen)();

    // ---- the window and its context ----
    // Opens the game window (hidden until the context exists) with a pixel
    // format as asked. False when no window could be made.
    bool (*create_window)(const ws_window_request* request);
    // Creates the window's GL context and makes it current; fills `format`
    // with what it got. False on failure; `failed_step` (when given) is set
    // to 0 when creating failed, 1 when making it current failed.
    bool (*create_context)(ws_pixel_format* format, int* failed_step);
    // Shows the window, raises it and gives it the input focus.
    void (*show_window)();
    // Releases the context and destroys the window; harmless without one.
    void (*destroy_window)();
    // Whether a window exists.
    bool (*has_window)();
    // The drawable size of the window.
    void (*window_size)(int* width, int* height);
    // Moves the window's top-left corner (windowed only).
    void (*move_window)(int x, int y);
    // Keeps the window above the others and brings it forward (vid_front).
    void (*bring_to_front)();
    void (*minimize_window)();
    // Presents the back buffer.
    void (*swap_buffers)();
    // Sets the swap interval (vertical sync); false when the system cannot.
    bool (*set_swap_interval)(int interval);
    // Delivers the pending window events to `sink`.
    void (*pump_events)(const ws_event_sink* sink);

    // ---- errors ----
    const char* (*error_text)();
    int (*error_number)();
};

extern window_system glw;

// Fills `glw` with the SDL2 window system (also its value at start).
void GLW_InstallSDL();
