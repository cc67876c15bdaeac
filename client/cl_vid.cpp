// The video glue between the window system, the renderer and the rest of
// the client: the video variables and commands, (re)starting the renderer
// when asked, the window's events, its activation and position, and the
// frame's drawing while the screen code is not there yet.
//
// Index of this file:
//   Variables and state
//   Window events
//   Commands
//   Start, restart and stop
//   The frame
#include <cstdlib>
#include <cstring>

#include "client/cl_local.h"
#include "platform/sdl/window_system.h"

// ---------------------------------------------------------------------------
// Variables and state

viddef_record viddef;

namespace {

cvar_record *vid_xpos, *vid_ypos, *vid_fullscreen, *vid_gamma, *win_noalttab, *vid_displayfrequency,
    *vid_flip_on_switch;

bool vid_started;       // VID_Init ran (a window system is in use)
bool restart_pending;   // the renderer restarts at the next VID_CheckChanges
bool renderer_active;   // the renderer has been started (R_Init ran)
bool app_active;        // the window has the focus and is not minimised

void request_restart() { restart_pending = true; }

}  // namespace

// ---------------------------------------------------------------------------
// Window events

namespace {

void close_requested() { Cbuf_AddText("quit\n"); }

// In windowed mode the position is remembered for the next window (the
// flags are cleared so that the window is not moved back to where it is).
void window_moved(int x, int y) {
    // A window moved while active is captured again at the next check.
    if (app_active) IN_Activate(true);
    if (vid_fullscreen->integer) return;
    Cvar_SetFloat("vid_xpos", static_cast<float>(x));
    Cvar_SetFloat("vid_ypos", static_cast<float>(y));
    vid_xpos->modified = 0;
    vid_ypos->modified = 0;
}

void toggle_fullscreen() { Cvar_SetFloat("vid_fullscreen", vid_fullscreen->integer ? 0.0f : 1.0f); }

void window_maximized() { Cvar_Set("vid_fullscreen", "1"); }

void key_event(int key, bool down, unsigned time) {
    if (key) Key_Event(key, down, time);
}

// The buttons as bits, as the mouse code takes them.
int mouse_buttons;
void mouse_button(int bit, bool down, unsigned time) {
    if (down)
        mouse_buttons |= 1 << bit;
    else
        mouse_buttons &= ~(1 << bit);
    IN_MouseEvent(mouse_buttons, 8, time);
}

// Each notch of the wheel is a press and a release of its key.
void mouse_wheel(int steps, unsigned time) {
    int key = steps > 0 ? K_MWHEELUP : K_MWHEELDOWN;
    for (int i = steps > 0 ? steps : -steps; i > 0; i--) {
        Key_Event(key, true, time);
        Key_Event(key, false, time);
    }
}

constexpr ws_event_sink window_events = {
    .close_requested = close_requested,
    .moved = window_moved,
    .activated = VID_AppActivate,
    .exposed = nullptr,  // every frame is drawn anyway
    .toggle_fullscreen = toggle_fullscreen,
    .maximized = window_maximized,
    .key = key_event,
    .mouse_button = mouse_button,
    .mouse_wheel = mouse_wheel,
};

void vid_xpos_changed(cvar_record*, const char*) { VID_UpdateWindowPosition(); }

}  // namespace

void VID_AppActivate(bool minimized, bool active) {
    Key_ClearStates();
    app_active = active && !minimized;
    IN_Activate(app_active);
    if (renderer_active) re.AppActivate(app_active);
}

void VID_UpdateWindowPosition() {
    if (!vid_xpos->modified && !vid_ypos->modified) return;
    if (!vid_fullscreen->integer && glw.has_window()) glw.move_window(vid_xpos->integer, vid_ypos->integer);
    vid_xpos->modified = 0;
    vid_ypos->modified = 0;
}

void VID_NewWindow(int width, int height) {
    viddef.width = width;
    viddef.height = height;
    cl.force_refdef = 1;
    Con_CheckResize();
}

// ---------------------------------------------------------------------------
// Commands

namespace {

void Restart_f() { restart_pending = true; }

void Front_f() {
    if (glw.has_window()) glw.bring_to_front();
}

void Minimize_f() {
    if (glw.has_window()) glw.minimize_window();
}

}  // namespace

// ---------------------------------------------------------------------------
// Start, restart and stop

void VID_Init() {
    // Without a display there is no window to draw in: say so once and
    // stop, rather than fail somewhere inside the renderer's start.
    if (!glw.init_video())
        Com_Error(ERROR_FATAL,
                  "tarnex2 needs a display to open its window (%s); set DISPLAY, or run without a window with "
                  "+set headless 1",
                  glw.error_text());

    Cvar_SetGroupKind(CV_KIND_VIDEO);
    vid_xpos = Cvar_Get("vid_xpos", "3", CV_ARCHIVE);
    vid_ypos = Cvar_Get("vid_ypos", "22", CV_ARCHIVE);
    vid_fullscreen = Cvar_Get("vid_fullscreen", "0", CV_ARCHIVE);
    vid_gamma = Cvar_Get("vid_gamma", "1.0", CV_ARCHIVE);
    win_noalttab = Cvar_Get("win_noalttab", "0", CV_ARCHIVE);
    Cmd_AddCommand("vid_restart", Restart_f);
    Cmd_AddCommand("vid_front", Front_f);
    Cmd_AddCommand("vid_minimize", Minimize_f);
    vid_displayfrequency = Cvar_Get("vid_displayfrequency", "0", CV_ARCHIVE | CV_LATCH_RESTART);
    vid_flip_on_switch = Cvar_Get("vid_flip_on_switch", "0", 0);
    Cvar_SetGroupKind(0);

    vid_xpos->changed = vid_xpos_changed;
    vid_ypos->changed = vid_xpos_changed;

    // Read by old 3Dfx drivers only; harmless elsewhere.
    setenv("FX_GLIDE_NO_SPLASH", "0", 1);

    ri.new_window = VID_NewWindow;
    ri.request_restart = request_restart;
    R_InstallGL();
    vid_started = true;
    app_active = true;
    restart_pending = true;
    renderer_active = false;
    VID_CheckChanges();
}

void VID_CheckChanges() {
    if (!vid_started || !restart_pending) return;
    cl.force_refdef = 1;
    snd.StopAllSounds();
    vid_fullscreen->modified = 1;
    cl.refresh_prepped = 0;
    cls.disable_screen = 1;
    if (renderer_active) re.Shutdown();
    Com_Print("-------- [Loading Renderer] --------\n");
    renderer_active = true;
    if (!re.Init()) {
        re.Shutdown();
        Com_Error(ERROR_FATAL, "Couldn't initialize renderer!");
    }
    Com_Print("------------------------------------\n");
    restart_pending = false;
    cls.disable_screen = 0;
    VID_UpdateWindowPosition();
}

void VID_Shutdown() {
    if (!vid_started) return;
    if (renderer_active) re.Shutdown();
    renderer_active = false;
    glw.shutdown_video();
    vid_started = false;
}

void VID_Reset() {
    VID_Shutdown();
    if (vid_xpos) {
        Cmd_RemoveCommand("vid_restart");
        Cmd_RemoveCommand("vid_front");
        Cmd_RemoveCommand("vid_minimize");
        vid_xpos->changed = nullptr;
        vid_ypos->changed = nullptr;
    }
    vid_xpos = vid_ypos = vid_fullscreen = vid_gamma = win_noalttab = vid_displayfrequency = vid_flip_on_switch =
        nullptr;
    restart_pending = renderer_active = app_active = false;
    mouse_buttons = 0;
    ri = renderer_import{};
    viddef = viddef_record{};
}

bool VID_Running() { return vid_started; }

// ---------------------------------------------------------------------------
// The frame

void VID_Frame() {
    if (!vid_started) return;
    glw.pump_events(&window_events);
    // Until the window draws a console of its own, the terminal is the
    // console of a client with a window too.
    while (const char* line = Sys_ConsoleInput()) {
        Cbuf_AddText(line);
        Cbuf_AddText("\n");
    }
    VID_CheckChanges();
}
