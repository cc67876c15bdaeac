// The OpenGL renderer's start and stop, its video modes and the frame
// bracket: the variables and commands, loading the driver library, the
// window and its context in the mode asked for (with the fall-backs when it
// cannot be had), the driver's family and extensions, the default GL state,
// and the frame's beginning, views and end.
//
// Index of this file:
//   Variables
//   Registration and change handlers
//   Modes and the mode list
//   Window-system errors
//   The window and its context
//   Display changes and mode setting
//   Driver family and extensions
//   Default state
//   Start and stop
//   The frame bracket
//   gl_strings
//   The operations table
#include <cmath>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>

#include "core/core.h"
#include "platform/sdl/window_system.h"
#include "renderer/r_local.h"

#include "renderer/r_image.h"
#include "renderer/r_model.h"
#include "renderer/r_world.h"

// ---------------------------------------------------------------------------
// Variables

gl_config glConfig;
// Filled step by step during start-up. The strings come from glGetString and belong to the driver,
// so R_Shutdown resets the struct once the window and the library are gone.
gl_state glState;
bool r_world_loaded;
uint32_t r_rawpalette[256];
// Callbacks into the rest of the program. new_window and request_restart may be null, and both are
// tested before they are called.
renderer_import ri;

namespace {

// These pointers are null until R_Register fills them and again after R_Unregister. cl_stereo is
// the exception on the way in: VID_CreateWindow registers it, because it is read just before the
// window is made.
cvar_record *gl_driver, *gl_mode, *r_customwidth, *r_customheight, *gl_bitdepth, *gl_allow_software,
    *gl_3dlabs_broken, *gl_drawbuffer, *gl_swapinterval, *gl_finish, *gl_clear, *gl_ztrick, *gl_scale,
    *gl_ext_multitexture, *gl_ext_compiled_vertex_array, *gl_ext_pointparameters, *gl_sgis_mipmap,
    *gl_ext_texture_compression, *gl_ext_texture_filter_anisotropic, *gl_ext_max_anisotropy, *r_norefresh,
    *r_speeds, *r_lightlevel, *cl_stereo;
// Registered by the video glue; the renderer reads the same records.
cvar_record *vid_xpos, *vid_ypos, *vid_fullscreen, *vid_gamma, *vid_displayfrequency, *vid_flip_on_switch;
// Of the world, entity and particle code, read by the start-up and the frame.
cvar_record *gl_particle_min_size, *gl_particle_max_size, *gl_particle_att_a, *gl_particle_att_b,
    *gl_particle_att_c, *gl_shadows, *gl_polyblend, *gl_coloredlightmaps, *gl_fog, *gl_fog_density;

// Lightmaps are desaturated (gl_coloredlightmaps below 1).
bool desaturate_lightmaps;
bool registered;          // R_Register ran and R_Unregister has not
bool images_initialized;  // R_Init reached the image table
int ztrick_frame;         // alternates the depth range halves with gl_ztrick

// The per-view counters r_speeds prints (the world and entity code count).
int c_brush_polys, c_alias_polys, c_visible_textures, c_visible_lightmaps;

// Results of GLimp_SetMode.
enum set_mode_result { RSERR_OK, RSERR_INVALID_FULLSCREEN, RSERR_INVALID_MODE, RSERR_UNKNOWN };

// The 2D size handed to the client: width up to a multiple of 8, height of 2.
void announce_window() {
    // Sizes are rounded up with masks. A virtual size of 911 x 511 becomes (911 + 7) & ~7 = 912
    // and (511 + 1) & ~1 = 512, while glState keeps the exact 911 x 511 for the projection.
    if (ri.new_window) ri.new_window((glState.virtual_width + 7) & ~7, (glState.virtual_height + 1) & ~1);
}

// Must run after any change of the window size or of gl_scale, since set_gl_2d and the screen tint
// take their extent from the result. Before gl_scale is registered the scale counts as 1.
void compute_virtual_size() {
    R_VirtualSize(glState.window_width, glState.window_height, gl_scale ? gl_scale->value : 1.0f,
                  &glState.virtual_width, &glState.virtual_height);
}

// True when there is a window and the entry points are resolved. Variable handlers can run outside
// that span, when kgl.glDisable is null and calling it would crash.
bool renderer_up() { return glw.has_window() && kgl.glDisable; }

}  // namespace

// ---------------------------------------------------------------------------
// Registration and change handlers

namespace {

// Holds the value between 0 and the driver's maximum before applying it. With a maximum of 16, a
// request for 32 is turned into 16; if it was 16 before, the text comparison ends the call without
// touching the textures.
void max_anisotropy_changed(cvar_record* var, const char* old_string) {
    // Until probe_anisotropic has enabled the extension there is no maximum to compare with, so
    // the value is left as it is. The probe applies the same limits itself later.
    if (!glConfig.anisotropic) return;
    if (var->value > glConfig.max_anisotropy)
        Cvar_SetFloat(var->name, glConfig.max_anisotropy);
    else if (var->value < 0)
        Cvar_ForceSet(var->name, "0");
    // The correction put the old value back: nothing changed.
    if (!strcmp(var->string, old_string)) return;
    GL_SetAnisotropy(var->value);
}

// The floors of 320 and 240 in these two handlers match the ones R_ModeSize applies to the custom
// mode, so the variable shows the size that is really used. Change them together.
void custom_width_changed(cvar_record* var, const char*) {
    if (var->value < 320) Cvar_ForceSet(var->name, "320");
}

void custom_height_changed(cvar_record* var, const char*) {
    if (var->value < 240) Cvar_ForceSet(var->name, "240");
}

void scale_changed(cvar_record* var, const char*) {
    // Written as a negated comparison so that a value which is not a number is replaced as well; a
    // plain "less than 1" test would let it through to the division in R_VirtualSize.
    if (!(var->value >= 1)) {
        Cvar_ForceSet(var->name, "1");
        return;
    }
    // The client is told after the size has been recomputed, because announce_window reads the new
    // virtual size from glState.
    compute_virtual_size();
    announce_window();
}

// Turns GL fog off at once, whatever the new value is. If gl_fog is still set, R_RenderFrame
// enables fog again for its next view.
void fog_changed(cvar_record*, const char*) {
    if (renderer_up()) kgl.glDisable(GL_FOG);
}

// The variables whose changes this file watches, with their handlers.
struct watched_variable {
    // The address of the pointer, not the record itself: the records do not exist yet when this
    // table is initialised. The pointer is followed at registration and again at unregistration.
    cvar_record** var;
    cvar_changed handler;
};
// A variable listed here must be assigned in R_Register before the loop that installs the
// handlers, since that loop follows the pointer without a null test.
const watched_variable watched[] = {
    {&gl_ext_max_anisotropy, max_anisotropy_changed},
    {&r_customwidth, custom_width_changed},
    {&r_customheight, custom_height_changed},
    {&gl_scale, scale_changed},
    {&gl_fog, fog_changed},
};

void Modelist_f();
void Strings_f();

// Creates or looks up the variables, then attaches handlers, corrects configured values and adds
// the commands. It must run before the other steps of R_Init, which read these pointers without
// testing them.
void R_Register() {
    // The group kind stays in force for the registrations that follow, including the image code's,
    // and is put back to 0 right after them so that later variables do not inherit it.
    Cvar_SetGroupKind(CV_KIND_VIDEO);
    // The library to load is the player's own choice: remote text never
    // sets it (a server could otherwise make the client load any file).
    gl_driver = Cvar_Get("gl_driver", "opengl32", CV_ARCHIVE | CV_LATCH_RESTART | CV_LOCAL_ONLY);
    // An index into video_modes, or -1 for r_customwidth x r_customheight. The default 3 is 640 x
    // 480, the same mode R_Init takes as its first fallback.
    gl_mode = Cvar_Get("gl_mode", "3", CV_ARCHIVE);
    r_customwidth = Cvar_Get("r_customwidth", "1024", CV_ARCHIVE);
    r_customheight = Cvar_Get("r_customheight", "768", CV_ARCHIVE);
    // A value below 1 keeps the desktop's depth. Variables with the latch flag are ones that
    // start-up reads to choose the window, the library or the extensions.
    gl_bitdepth = Cvar_Get("gl_bitdepth", "0", CV_ARCHIVE | CV_LATCH_RESTART);
    gl_allow_software = Cvar_Get("gl_allow_software", "0", CV_LATCH_RESTART);
    gl_3dlabs_broken = Cvar_Get("gl_3dlabs_broken", "1", CV_ARCHIVE | CV_LATCH_RESTART);
    gl_drawbuffer = Cvar_Get("gl_drawbuffer", "GL_BACK", 0);
    gl_swapinterval = Cvar_Get("gl_swapinterval", "1", CV_ARCHIVE);
    gl_finish = Cvar_Get("gl_finish", "0", CV_ARCHIVE);
    gl_clear = Cvar_Get("gl_clear", "0", 0);
    gl_ztrick = Cvar_Get("gl_ztrick", "0", 0);
    gl_scale = Cvar_Get("gl_scale", "1", CV_ARCHIVE);
    gl_ext_multitexture = Cvar_Get("gl_ext_multitexture", "1", CV_ARCHIVE | CV_LATCH_RESTART);
    gl_ext_compiled_vertex_array = Cvar_Get("gl_ext_compiled_vertex_array", "1", CV_ARCHIVE | CV_LATCH_RESTART);
    gl_ext_pointparameters = Cvar_Get("gl_ext_pointparameters", "0", CV_ARCHIVE | CV_LATCH_RESTART);
    gl_sgis_mipmap = Cvar_Get("gl_sgis_mipmap", "0", CV_LATCH_RESTART);
    gl_ext_texture_compression = Cvar_Get("gl_ext_texture_compression", "0", CV_ARCHIVE | CV_LATCH_RESTART);
    gl_ext_texture_filter_anisotropic =
        Cvar_Get("gl_ext_texture_filter_anisotropic", "0", CV_ARCHIVE | CV_LATCH_RESTART);
    gl_ext_max_anisotropy = Cvar_Get("gl_ext_max_anisotropy", "2", CV_ARCHIVE);
    // Saved for old configurations; nothing reads them.
    Cvar_Get("gl_ext_swapinterval", "1", CV_ARCHIVE | CV_LATCH_RESTART);
    Cvar_Get("gl_vertex_arrays", "0", CV_ARCHIVE);
    r_norefresh = Cvar_Get("r_norefresh", "0", 0);
    r_speeds = Cvar_Get("r_speeds", "0", 0);
    r_lightlevel = Cvar_Get("r_lightlevel", "0", 0);

    // The window position and the other vid_ variables are requested with a default here too, so
    // the pointers are valid whichever side registers them first.
    vid_xpos = Cvar_Get("vid_xpos", "3", CV_ARCHIVE);
    vid_ypos = Cvar_Get("vid_ypos", "22", CV_ARCHIVE);
    vid_fullscreen = Cvar_Get("vid_fullscreen", "0", CV_ARCHIVE);
    vid_gamma = Cvar_Get("vid_gamma", "1.0", CV_ARCHIVE);
    vid_displayfrequency = Cvar_Get("vid_displayfrequency", "0", CV_ARCHIVE | CV_LATCH_RESTART);
    vid_flip_on_switch = Cvar_Get("vid_flip_on_switch", "0", 0);

    gl_particle_min_size = Cvar_Get("gl_particle_min_size", "2", CV_ARCHIVE);
    gl_particle_max_size = Cvar_Get("gl_particle_max_size", "40", CV_ARCHIVE);
    gl_particle_att_a = Cvar_Get("gl_particle_att_a", "0.01", CV_ARCHIVE);
    gl_particle_att_b = Cvar_Get("gl_particle_att_b", "0.0", CV_ARCHIVE);
    gl_particle_att_c = Cvar_Get("gl_particle_att_c", "0.01", CV_ARCHIVE);
    gl_shadows = Cvar_Get("gl_shadows", "0", CV_ARCHIVE);
    gl_polyblend = Cvar_Get("gl_polyblend", "1", 0);
    gl_coloredlightmaps = Cvar_Get("gl_coloredlightmaps", "1", CV_ARCHIVE | CV_LATCH_RESTART);
    gl_fog = Cvar_Get("gl_fog", "0", 0);
    gl_fog_density = Cvar_Get("gl_fog_density", "1", 0);

    GL_RegisterImageVariables();
    Cvar_SetGroupKind(0);

    // Handlers are attached after the defaults and configured values are in place. A value that
    // was already out of range therefore needs the explicit checks that follow.
    for (const watched_variable& w : watched) (*w.var)->changed = w.handler;
    // Values from the configuration are held to the same limits.
    if (r_customwidth->value < 320) Cvar_ForceSet("r_customwidth", "320");
    if (r_customheight->value < 240) Cvar_ForceSet("r_customheight", "240");
    if (!(gl_scale->value >= 1)) Cvar_ForceSet("gl_scale", "1");

    Cmd_AddCommand("modelist", Modelist_f);
    Cmd_AddCommand("gl_strings", Strings_f);
    Draw_Register();
    R_RegisterScreenshots();
    // Set last, so R_Unregister undoes a registration that ran to its end and otherwise returns at
    // once.
    registered = true;
}

// May be called more than once: failure paths of R_Init call it, and so does R_Shutdown. The flag
// makes the second call do nothing.
void R_Unregister() {
    if (!registered) return;
    registered = false;
    Cmd_RemoveCommand("modelist");
    Cmd_RemoveCommand("gl_strings");
    Draw_Unregister();
    R_UnregisterScreenshots();
    GL_UnregisterImageVariables();
    // Handlers are detached before the pointers are cleared below, while the records can still be
    // reached. A handler left behind would run against a renderer that has stopped.
    for (const watched_variable& w : watched)
        if (*w.var) (*w.var)->changed = nullptr;
    // The records belong to the variable store, which may be emptied
    // before the next start.
    for (cvar_record** var :
         {&gl_driver, &gl_mode, &r_customwidth, &r_customheight, &gl_bitdepth, &gl_allow_software, &gl_3dlabs_broken,
          &gl_drawbuffer, &gl_swapinterval, &gl_finish, &gl_clear, &gl_ztrick, &gl_scale, &gl_ext_multitexture,
          &gl_ext_compiled_vertex_array, &gl_ext_pointparameters, &gl_sgis_mipmap, &gl_ext_texture_compression,
          &gl_ext_texture_filter_anisotropic, &gl_ext_max_anisotropy, &r_norefresh, &r_speeds, &r_lightlevel,
          &cl_stereo, &vid_xpos, &vid_ypos, &vid_fullscreen, &vid_gamma, &vid_displayfrequency, &vid_flip_on_switch,
          &gl_particle_min_size, &gl_particle_max_size, &gl_particle_att_a, &gl_particle_att_b, &gl_particle_att_c,
          &gl_shadows, &gl_polyblend, &gl_coloredlightmaps, &gl_fog, &gl_fog_density})
        *var = nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Modes and the mode list

namespace {

struct video_mode {
    int width, height;
};
// The position in this table is the value of gl_mode, which is saved in configurations, so
// reordering or inserting entries would change what saved numbers mean. The order is not by size:
// mode 10 is 2048 x 1536 and mode 11 is 1024 x 480.
constexpr video_mode video_modes[] = {
    {320, 240},   {400, 300},  {512, 384},   {640, 480},   {800, 600},  {960, 720},   {1024, 768},
    {1152, 864},  {1280, 960}, {1600, 1200}, {2048, 1536}, {1024, 480}, {1280, 768}, {1280, 1024},
};
constexpr int video_mode_count = static_cast<int>(std::size(video_modes));

void Modelist_f() {
    for (int i = 0; i < video_mode_count; i++)
        Com_Print("Mode %d: %dx%d\n", i, video_modes[i].width, video_modes[i].height);
}

}  // namespace

// Leaves *width and *height untouched when it returns false, so a caller must test the result
// before using them. Mode 6 gives 1024 x 768; mode 14 is past the end and is refused.
bool R_ModeSize(int mode, int* width, int* height) {
    if (mode == -1) {
        *width = r_customwidth ? r_customwidth->integer : 1024;
        *height = r_customheight ? r_customheight->integer : 768;
        // Repeated here although handlers enforce the same floors, so the result does not depend
        // on the handlers being attached.
        if (*width < 320) *width = 320;
        if (*height < 240) *height = 240;
        return true;
    }
    // Covers any negative number other than -1 as well as indices past the table, before the table
    // is read.
    if (mode < 0 || mode >= video_mode_count) return false;
    *width = video_modes[mode].width;
    *height = video_modes[mode].height;
    return true;
}

void R_VirtualSize(int width, int height, float scale, int* virtual_width, int* virtual_height) {
    // Also catches zero, negative and not-a-number scales, so the division below has a divisor of
    // at least 1. For example 1366 / 1.5 = 910.67 becomes 911, so the last partial unit is still
    // covered.
    if (!(scale >= 1)) scale = 1;
    *virtual_width = static_cast<int>(std::ceil(width / scale));
    *virtual_height = static_cast<int>(std::ceil(height / scale));
}

// ---------------------------------------------------------------------------
// Window-system errors

namespace {

// "<step> failed with error <n>: <the system's text>", kept as the last
// error text.
const char* window_error_text(const char* step) {
    // The text is cut to the 256 bytes of the buffer and replaces the previous error. The returned
    // pointer is that shared buffer, valid until the next failure or shutdown; R_Init appends it
    // to its fatal message.
    snprintf(glState.error_text, sizeof glState.error_text, "%s failed with error %d: %s", step,
             glw.error_number(), glw.error_text());
    return glState.error_text;
}

void print_window_error(const char* step) { Com_Print("%s\n", window_error_text(step)); }

[[noreturn]] void fatal_window_error(const char* step) { Com_Error(ERROR_FATAL, "%s", window_error_text(step)); }

// Lowers a copy of the text, so `part` must already be in lower case. At most the first 1023
// characters are searched, and a null text behaves like an empty one.
bool lower_contains(const char* text, const char* part) {
    char lower[1024];
    size_t n = 0;
    for (; text && text[n] && n + 1 < sizeof lower; n++) lower[n] = static_cast<char>(tolower((unsigned char)text[n]));
    lower[n] = 0;
    return strstr(lower, part) != nullptr;
}

// Needs a current context. A null answer from the driver becomes an empty string, so callers can
// search, compare and print the result without testing it.
const char* gl_string(GLenum name) {
    const GLubyte* s = kgl.glGetString(name);
    return s ? reinterpret_cast<const char*>(s) : "";
}

}  // namespace

// ---------------------------------------------------------------------------
// The window and its context

namespace {

// The context part of the window's start: the context, the checks of the
// format it got. False (with the error text printed) when there is none.
bool GLimp_InitGL(bool stereo_requested) {
    // Decided by the variable's text and not by which library is loaded: "opengl32" anywhere in
    // the name counts as the full driver.
    glState.minidriver = !strstr(gl_driver->string, "opengl32");
    ws_pixel_format format{};
    int failed_step = 0;
    if (!glw.create_context(&format, &failed_step)) {
        // The failed step tells which half went wrong: zero means that the context was not
        // created, anything else that it could not be made current.
        print_window_error(failed_step ? "GLimp_Init() - wglMakeCurrent" : "GLimp_Init() - wglCreateContext");
        return false;
    }
    // gl_allow_software makes an unaccelerated format acceptable, which switches off the fatal
    // test below.
    bool accelerated = format.accelerated || gl_allow_software->integer != 0;
    // A window can be created with a stereo request and still get a format without stereo. The
    // flag set by VID_CreateWindow is taken back here, otherwise R_BeginFrame would select left
    // and right buffers that do not exist.
    if (stereo_requested && !format.stereo) {
        Com_Print("...failed to select stereo pixel format\n");
        Cvar_ForceSet("cl_stereo", "0");
        glConfig.stereo_enabled = false;
    }
    const char* renderer = gl_string(GL_RENDERER);
    // Both conditions are needed: a format without acceleration and the "gdi generic" renderer
    // name (the comparison returns 0 on a match). An unaccelerated format under another name is
    // let through.
    if (!accelerated && !Com_StrCaseCmp(renderer, "gdi generic"))
        Com_Error(ERROR_FATAL, "GLimp_Init() - no hardware acceleration detected");
    Com_Print("GL PFD: Color(%dbits) Depth(%dbits) Stencil(%dbits)\n", format.color_bits, format.depth_bits,
              format.stencil_bits);
    // For this renderer the reported stencil bits are ignored and have_stencil is not set, so the
    // stencil clears and tests that depend on it are skipped.
    if (lower_contains(renderer, "voodoo3")) {
        Com_Print("... Voodoo3 has no stencil buffer\n");
    } else if (format.stencil_bits > 0) {
        Com_Print("... Using stencil buffer\n");
        glConfig.have_stencil = true;
    }
    return true;
}

// Opens the game window of that size with its context. The pixel format is
// chosen when the window is made, so a stereo format that the display does
// not have shows here: the window is made again without stereo.
bool VID_CreateWindow(int width, int height, bool fullscreen) {
    // Does not return on failure: fatal_window_error ends in Com_Error.
    if (!glw.init_video()) fatal_window_error("VID_CreateWindow: RegisterClass");

    cl_stereo = Cvar_Get("cl_stereo", "0", 0);
    ws_window_request request{};
    request.title = T2_PRODUCT;
    request.x = vid_xpos->integer;
    request.y = vid_ypos->integer;
    request.width = width;
    request.height = height;
    request.fullscreen = fullscreen;
    request.color_bits = 24;
    request.depth_bits = 24;
    request.stencil_bits = 8;
    // Acceleration is demanded of the format unless software rendering is allowed, in step with
    // the check GLimp_InitGL makes afterwards.
    request.accelerated = gl_allow_software->integer == 0;
    bool stereo = cl_stereo->integer != 0;
    if (stereo) {
        Com_Print("...attempting to use stereo\n");
        request.stereo = true;
        // Set ahead of the attempt and withdrawn on either failure path: the retry just below, or
        // GLimp_InitGL when the format turns out to lack stereo.
        glConfig.stereo_enabled = true;
    }
    bool created = glw.create_window(&request);
    // The second attempt differs from the first in the stereo request alone. Clearing the local
    // flag as well keeps GLimp_InitGL from reporting the same failure again.
    if (!created && stereo) {
        Com_Print("...failed to select stereo pixel format\n");
        Cvar_ForceSet("cl_stereo", "0");
        glConfig.stereo_enabled = false;
        stereo = false;
        request.stereo = false;
        created = glw.create_window(&request);
    }
    if (!created) fatal_window_error("VID_CreateWindow: CreateWindowEx");

    if (!GLimp_InitGL(stereo)) {
        Com_Print("VID_CreateWindow() - GLimp_InitGL failed\n");
        // The window without a context is removed so that R_SetMode can try another mode.
        // GLimp_SetMode reports this as an invalid mode.
        glw.destroy_window();
        return false;
    }
    glw.show_window();
    // The drawable size can differ from the size asked for, and the viewport needs the real one.
    // If the window system reports nothing usable, the requested size stands in.
    glw.window_size(&glState.window_width, &glState.window_height);
    if (glState.window_width <= 0 || glState.window_height <= 0) {
        glState.window_width = width;
        glState.window_height = height;
    }
    // The order matters: the virtual size depends on the window size just read, and
    // announce_window passes on the virtual size.
    compute_virtual_size();
    announce_window();
    return true;
}

// The window goes first and the desktop mode is restored after it, and only when
// glState.fullscreen says that the display was switched. Clearing the flag makes a repeated call
// leave the display alone.
void GLimp_Shutdown() {
    glw.destroy_window();
    if (glState.fullscreen) {
        glw.restore_desktop_mode();
        glState.fullscreen = false;
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Display changes and mode setting

namespace {

// Asks the display for width x height (the size may grow to the next
// larger mode the display has). The messages follow each attempt.
bool change_display(int* width, int* height) {
    ws_display_mode desktop{};
    // The desktop mode is used only for the message about its depth; a failed query prints 0 and
    // the change still goes ahead.
    if (!glw.desktop_mode(&desktop)) desktop.bits = 0;
    // The two zeros stand for no particular depth or refresh rate, and are replaced below when the
    // variables ask for one.
    ws_display_mode wanted{*width, *height, 0, 0};
    bool frequency_requested = false, depth_requested = false;
    // Rates of 30 or less, including the default 0, are treated as no request.
    if (vid_displayfrequency->integer > 30) {
        wanted.refresh = vid_displayfrequency->integer;
        frequency_requested = true;
        Com_Print("...using display frequency %i\n", wanted.refresh);
    }
    // The display can always be asked for another depth here
    // (glState.allow_cds_depth).
    if (gl_bitdepth->integer < 1) {
        Com_Print("...using desktop display depth of %d\n", desktop.bits);
    } else {
        wanted.bits = gl_bitdepth->integer;
        depth_requested = true;
        Com_Print("...using gl_bitdepth of %d\n", wanted.bits);
    }

    Com_Print("...calling CDS: ");
    ws_mode_result result = glw.set_display_mode(&wanted);
    if (result == WS_MODE_OK) {
        Com_Print("ok\n");
        return true;
    }
    Com_Print("failed\n");
    Com_Print(result == WS_MODE_BAD_MODE ? "The graphics mode is not supported.\n"
                                         : "The display driver failed the specified graphics mode.\n");
    // A refused rate or depth should not cost the player the resolution, so the same size is tried
    // once without either. When both were requested the message blames both, since it is not known
    // which one was refused.
    if (frequency_requested || depth_requested) {
        ws_display_mode plain{*width, *height, 0, 0};
        if (glw.set_display_mode(&plain) == WS_MODE_OK) {
            if (frequency_requested && depth_requested)
                Com_Print("WARNING: vid_displayfrequency & gl_bitdepth is bad value(s), ignored\n");
            else
                Com_Print("WARNING: %s is bad value, ignored\n",
                          frequency_requested ? "vid_displayfrequency" : "gl_bitdepth");
            return true;
        }
    }

    // The smallest listed mode that holds the size, in 15 bits or more.
    Com_Print("...trying next higher resolution: ");
    ws_display_mode best{};
    bool found = false;
    for (int i = 0, n = glw.mode_count(); i < n; i++) {
        ws_display_mode m{};
        // Both dimensions must fit: for 1152 x 800 a 2048 x 768 mode is skipped although its area
        // is larger.
        if (!glw.mode(i, &m) || m.width < *width || m.height < *height || m.bits < 15) continue;
        long area = static_cast<long>(m.width) * m.height, best_area = static_cast<long>(best.width) * best.height;
        // Smallest area wins, and the narrower mode wins a tie. For 1152 x 800, 1152 x 864 (995328
        // pixels) is preferred to 1280 x 1024 (1310720). `found` is needed because the empty
        // starting entry has area 0, which nothing could beat.
        if (!found || area < best_area || (area == best_area && m.width < best.width)) {
            best = m;
            found = true;
        }
    }
    if (found) {
        ws_display_mode take{best.width, best.height, 0, 0};
        // The caller's size is overwritten only after the display has accepted the larger mode. On
        // failure the caller keeps the original size for its windowed attempt.
        if (glw.set_display_mode(&take) == WS_MODE_OK) {
            *width = best.width;
            *height = best.height;
            Com_Print("ok, %ix%i\n", best.width, best.height);
            return true;
        }
    }
    Com_Print("failed\n");
    return false;
}

// Makes one attempt at a mode. RSERR_INVALID_FULLSCREEN still means that a window is open, just
// not a fullscreen one, while RSERR_INVALID_MODE means there is none.
set_mode_result GLimp_SetMode(int mode, bool fullscreen) {
    Com_Print("Initializing OpenGL display\n");
    Com_Print("...setting mode %d:", mode);
    int width, height;
    if (!R_ModeSize(mode, &width, &height)) {
        Com_Print(" invalid mode\n");
        return RSERR_INVALID_MODE;
    }
    Com_Print(" %d %d %s\n", width, height, fullscreen ? "FS" : "W");

    // An existing window is closed before the display is switched, and its fullscreen mode is
    // undone with it, so a new attempt begins from the desktop mode.
    if (glw.has_window()) GLimp_Shutdown();

    // change_display may enlarge width and height, and the window must be created with the size it
    // settled on. If it fails, control falls through to a window of the size first asked for.
    if (fullscreen && change_display(&width, &height)) {
        if (VID_CreateWindow(width, height, true)) {
            glState.fullscreen = true;
            return RSERR_OK;
        }
        Com_Print("...restoring display settings\n");
        // glState.fullscreen is not set yet at this point, so GLimp_Shutdown would not undo the
        // display change; it has to be undone here.
        glw.restore_desktop_mode();
        return RSERR_INVALID_MODE;
    }
    Com_Print("...setting windowed mode\n");
    // Handles a display that is still marked as switched when there was no window for
    // GLimp_Shutdown to close above.
    if (glState.fullscreen) {
        glw.restore_desktop_mode();
        glState.fullscreen = false;
    }
    if (!VID_CreateWindow(width, height, false)) return RSERR_INVALID_MODE;
    return fullscreen ? RSERR_INVALID_FULLSCREEN : RSERR_OK;
}

// Tries gl_mode, then the last mode that worked, then that mode in a window. With gl_mode 20 and
// prev_mode 3, the first pass is refused, gl_mode becomes 3 and the loop runs again; if 3 fails
// too, the loop ends and the windowed attempt follows.
bool R_SetMode() {
    for (;;) {
        if (vid_fullscreen->modified && !glConfig.allow_cds) {
            Com_Print("R_SetMode: CDS not allowed with this driver.\n");
            // The change is reversed by inverting the value, which relies on the flag: a modified
            // on/off variable was the opposite before.
            Cvar_SetFloat("vid_fullscreen", vid_fullscreen->integer ? 0.0f : 1.0f);
            vid_fullscreen->modified = 0;
        }
        bool fullscreen = vid_fullscreen->integer != 0;
        // The flags are cleared before the attempt because the values are consumed now. Left set,
        // they would make R_BeginFrame ask for a restart.
        vid_fullscreen->modified = 0;
        gl_mode->modified = 0;
        set_mode_result result = GLimp_SetMode(gl_mode->integer, fullscreen);
        if (result == RSERR_OK) {
            glState.prev_mode = gl_mode->integer;
            return true;
        }
        if (result == RSERR_INVALID_FULLSCREEN) {
            // The variable is made to match the window that was opened, and its flag is cleared
            // again because setting it here must not count as a new request.
            Cvar_ForceSet("vid_fullscreen", "0");
            vid_fullscreen->modified = 0;
            Com_Print("R_SetMode: fullscreen unavailable in this mode (%i).\n", gl_mode->integer);
            return true;
        }
        if (result != RSERR_INVALID_MODE) break;
        Com_Print("R_SetMode: invalid mode (%i).\n", gl_mode->integer);
        // Without this test a failing fallback mode would be retried forever, as gl_mode would be
        // set to the value it already has.
        if (gl_mode->integer == glState.prev_mode) break;
        Cvar_SetFloat("gl_mode", static_cast<float>(glState.prev_mode));
        gl_mode->modified = 0;
    }
    if (GLimp_SetMode(glState.prev_mode, false) == RSERR_OK) return true;
    Com_Print("R_SetMode: could not revert to safe mode.\n");
    return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Driver family and extensions

int R_DriverFamily(const char* renderer, const char* vendor) {
    // The order of the tests decides names that match twice. "3Dfx Voodoo3" contains "voodoo" and
    // so belongs to GL_RENDERER_VOODOO, and the vendor test for "sgi" comes before the remaining
    // renderer names.
    if (lower_contains(renderer, "voodoo")) return lower_contains(renderer, "rush") ? GL_RENDERER_VOODOO_RUSH
                                                                                    : GL_RENDERER_VOODOO;
    if (lower_contains(vendor, "sgi")) return GL_RENDERER_SGI;
    if (lower_contains(renderer, "permedia")) return GL_RENDERER_PERMEDIA2;
    if (lower_contains(renderer, "glint")) return GL_RENDERER_GLINT_MX;
    if (lower_contains(renderer, "glzicd")) return GL_RENDERER_GLZICD;
    if (lower_contains(renderer, "gdi")) return GL_RENDERER_MCD;
    if (lower_contains(renderer, "pcx2")) return GL_RENDERER_PCX2;
    if (lower_contains(renderer, "verite")) return GL_RENDERER_RENDITION;
    // This value shares no bit with the other families, so the mask tests in R_Init and
    // set_voodoo_gamma are false for an unrecognised driver.
    return GL_RENDERER_DEFAULT;
}

namespace {

bool has_extension(const char* name) {
    // The null test lets the probes run without an extension string; every extension then counts
    // as absent.
    return glConfig.extensions_string && strstr(glConfig.extensions_string, name);
}

// Stores the looked-up address in the slot even when it is null, so a caller that needs several
// functions must clear them all if one is absent. F is deduced from the slot, which gives the cast
// the right signature.
template <typename F>
bool resolve(F*& slot, const char* name) {
    slot = reinterpret_cast<F*>(glw.extension_symbol(name));
    return slot != nullptr;
}

void probe_compiled_vertex_array() {
    if (!has_extension("GL_EXT_compiled_vertex_array") && !has_extension("GL_SGI_compiled_vertex_array")) {
        Com_Print("...GL_EXT_compiled_vertex_array not found\n");
        return;
    }
    if (!gl_ext_compiled_vertex_array->integer) {
        Com_Print("...ignoring GL_EXT_compiled_vertex_array\n");
        return;
    }
    // Both lookups are made before either result is judged, so the slots hold fresh answers for
    // the decision below.
    bool lock = resolve(kgl.glLockArraysEXT, "glLockArraysEXT");
    bool unlock = resolve(kgl.glUnlockArraysEXT, "glUnlockArraysEXT");
    if (lock && unlock) {
        Com_Print("...enabling GL_EXT_compiled_vertex_array\n");
        glConfig.compiled_vertex_array = true;
        return;
    }
    // A lone lock or unlock function is of no use, so a half-resolved pair is cleared. That keeps
    // the rule that an extension's entry points are non-null together with its flag.
    kgl.glLockArraysEXT = nullptr;
    kgl.glUnlockArraysEXT = nullptr;
    Com_Print("...GL_EXT_compiled_vertex_array not properly supported!\n");
}

// The swap interval is the window system's; it counts as present when the
// system takes one.
void probe_swap_control() {
    // The probe and the first setting are the same call. GL_SetDefaultState later sends the
    // interval again through apply_swap_interval, which respects stereo.
    if (glw.set_swap_interval(gl_swapinterval->integer)) {
        Com_Print("...enabling WGL_EXT_swap_control\n");
        glConfig.swap_control = true;
    } else {
        Com_Print("...WGL_EXT_swap_control not found\n");
    }
}

void probe_point_parameters() {
    if (!has_extension("GL_EXT_point_parameters")) {
        Com_Print("...GL_EXT_point_parameters not found\n");
        return;
    }
    if (!gl_ext_pointparameters->integer) {
        Com_Print("...ignoring GL_EXT_point_parameters\n");
        return;
    }
    bool f = resolve(kgl.glPointParameterfEXT, "glPointParameterfEXT");
    bool fv = resolve(kgl.glPointParameterfvEXT, "glPointParameterfvEXT");
    if (f && fv) {
        Com_Print("...using GL_EXT_point_parameters\n");
        glConfig.point_parameters = true;
        return;
    }
    // GL_SetDefaultState tests both pointers before using them, so neither may survive a partial
    // lookup.
    kgl.glPointParameterfEXT = nullptr;
    kgl.glPointParameterfvEXT = nullptr;
    Com_Print("...GL_EXT_point_parameters not properly supported!\n");
}

// Ends with at most one of the two multitexture extensions enabled. The ARB one is tried first;
// the SGIS one gets its chance when ARB is absent or could not be resolved.
void probe_multitexture() {
    if (!has_extension("GL_ARB_multitexture")) {
        Com_Print("...GL_ARB_multitexture not found\n");
    } else if (!gl_ext_multitexture->integer) {
        Com_Print("...ignoring GL_ARB_multitexture\n");
    } else {
        bool active = resolve(kgl.glActiveTextureARB, "glActiveTextureARB");
        bool client = resolve(kgl.glClientActiveTextureARB, "glClientActiveTextureARB");
        bool coord = resolve(kgl.glMultiTexCoord2fARB, "glMultiTexCoord2fARB");
        if (active && client && coord) {
            Com_Print("...using GL_ARB_multitexture\n");
            glConfig.multitexture_arb = true;
            // The two extensions number their first unit differently, so the base is stored along
            // with the choice.
            glState.texture0_unit = GL_TEXTURE0_ARB;
        } else {
            kgl.glActiveTextureARB = nullptr;
            kgl.glClientActiveTextureARB = nullptr;
            kgl.glMultiTexCoord2fARB = nullptr;
            Com_Print("...GL_ARB_multitexture not properly supported!\n");
        }
    }

    if (!has_extension("GL_SGIS_multitexture")) {
        Com_Print("...GL_SGIS_multitexture not found\n");
    } else if (glConfig.multitexture_arb) {
        Com_Print("...GL_SGIS_multitexture deprecated in favor of ARB_multitexture\n");
    } else if (!gl_ext_multitexture->integer) {
        Com_Print("...ignoring GL_SGIS_multitexture\n");
    } else {
        bool select = resolve(kgl.glSelectTextureSGIS, "glSelectTextureSGIS");
        bool coord = resolve(kgl.glMTexCoord2fSGIS, "glMTexCoord2fSGIS");
        if (select && coord) {
            Com_Print("...using GL_SGIS_multitexture\n");
            glConfig.multitexture_sgis = true;
            glState.texture0_unit = GL_TEXTURE0_SGIS;
        } else {
            kgl.glSelectTextureSGIS = nullptr;
            kgl.glMTexCoord2fSGIS = nullptr;
            Com_Print("...GL_SGIS_multitexture not properly supported!\n");
        }
    }
}

// The two extension names lead to the same flag, so later code cannot tell which one was found.
// There is no variable to turn this one off.
void probe_texture_rectangle() {
    if (has_extension("GL_NV_texture_rectangle")) {
        Com_Print("...using GL_NV_texture_rectangle\n");
        glConfig.texture_rectangle = true;
    } else if (has_extension("GL_EXT_texture_rectangle")) {
        Com_Print("...using GL_EXT_texture_rectangle\n");
        glConfig.texture_rectangle = true;
    } else {
        Com_Print("...GL_NV_texture_rectangle not found\n");
    }
}

void probe_generate_mipmap() {
    if (!has_extension("GL_SGIS_generate_mipmap")) {
        Com_Print("...GL_SGIS_generate_mipmap not found\n");
    } else if (!gl_sgis_mipmap->integer) {
        Com_Print("...ignoring GL_SGIS_generate_mipmap\n");
    } else {
        Com_Print("...using GL_SGIS_generate_mipmap\n");
        glConfig.sgis_generate_mipmap = true;
    }
}

void probe_texture_compression() {
    if (!has_extension("GL_ARB_texture_compression")) {
        Com_Print("...GL_ARB_texture_compression not found\n");
    } else if (!gl_ext_texture_compression->integer) {
        Com_Print("...ignoring GL_ARB_texture_compression\n");
    } else {
        Com_Print("...using GL_ARB_texture_compression\n");
        // The hint is a core function, so nothing has to be resolved for this extension; the flag
        // alone records that it is in use.
        kgl.glHint(GL_TEXTURE_COMPRESSION_HINT_ARB, GL_NICEST);
        glConfig.texture_compression = true;
    }
}

void probe_anisotropic() {
    if (!has_extension("GL_EXT_texture_filter_anisotropic")) {
        Com_Print("...GL_EXT_texture_filter_anisotropic not found\n");
        return;
    }
    if (!gl_ext_texture_filter_anisotropic->integer) {
        Com_Print("...ignoring GL_EXT_texture_filter_anisotropic\n");
        return;
    }
    // Starts at 0 so that a query the driver rejects, which leaves the variable unwritten, is
    // recognised below as unsupported.
    float max = 0;
    kgl.glGetFloatv(GL_MAX_TEXTURE_MAX_ANISOTROPY_EXT, &max);
    if (!(max > 0)) {
        Com_Print("...GL_EXT_texture_filter_anisotropic not properly supported!\n");
        return;
    }
    Com_Print("...enabling GL_EXT_texture_filter_anisotropic\n");
    Com_Print("Maximum Anisotropy: %i\n", static_cast<int>(max));
    glConfig.anisotropic = true;
    glConfig.max_anisotropy = max;
    // A configured value could not be limited earlier, because max_anisotropy_changed returns
    // while the extension is off. With a maximum of 8, a saved 16 becomes 8 here.
    if (gl_ext_max_anisotropy->value > max)
        Cvar_SetFloat("gl_ext_max_anisotropy", max);
    else if (gl_ext_max_anisotropy->value < 0)
        Cvar_ForceSet("gl_ext_max_anisotropy", "0");
}

}  // namespace

// Needs a current context, the extension string in glConfig and the registered variables. It must
// precede count_texture_units and GL_SetDefaultState, which act on the flags and entry points
// found here.
void R_ProbeExtensions() {
    probe_compiled_vertex_array();
    probe_swap_control();
    probe_point_parameters();
    probe_multitexture();
    probe_texture_rectangle();
    probe_generate_mipmap();
    probe_texture_compression();
    probe_anisotropic();
}

// ---------------------------------------------------------------------------
// Default state

namespace {

// Runs every frame but does its work after a change only. The flag is consumed even when stereo or
// a missing swap control prevents the call.
void apply_swap_interval() {
    if (!gl_swapinterval->modified) return;
    gl_swapinterval->modified = 0;
    if (!glConfig.stereo_enabled && glConfig.swap_control) glw.set_swap_interval(gl_swapinterval->integer);
}

// The draw buffer gl_drawbuffer names (without stereo).
bool front_buffer_requested() { return !Com_StrCaseCmp(gl_drawbuffer->string, "GL_FRONT"); }

// Higher vid_gamma gives a lower driver value: 1.0 gives 2 * (0.8 - 0.5) + 1 = 1.6, and 0.5 gives
// 2.6. The family test matches GL_RENDERER_VOODOO (0x1) and not the Rush (0x4).
void set_voodoo_gamma() {
    if (!(glConfig.renderer & GL_RENDERER_VOODOO)) return;
    double g = 2.0 * (0.8 - (vid_gamma->value - 0.5)) + 1.0;
    char text[32];
    snprintf(text, sizeof text, "%g", g);
    // The value travels through the process environment, and the last argument replaces a value
    // left there by an earlier call.
    setenv("SSTV2_GAMMA", text, 1);
    setenv("SST_GAMMA", text, 1);
}

}  // namespace

// Clear colour orange (a frame nobody drew shows), white colour, filled
// polygons; the higher texture units modulate with texturing off, unit 0
// replaces with texturing on; alpha test above 0.666, no depth test or
// culling (cull face front), no stencil test, no fog; the texture mode and
// bits; standard alpha blending; the point parameters of particles when
// they are in use; and the swap interval.
void GL_SetDefaultState() {
    kgl.glClearColor(1, 0.2f, 0, 1);
    kgl.glColor4f(1, 1, 1, 1);
    kgl.glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
    // Goes from the highest unit down so that unit 0 is the selected one afterwards, where the
    // texture calls further down expect to act. With one unit the body does not run.
    for (int unit = glConfig.max_texture_units - 1; unit > 0; unit--) {
        GL_SelectUnit(unit);
        GL_SetTexEnv(GL_MODULATE);
        kgl.glDisable(GL_BLEND);
        kgl.glDisable(GL_TEXTURE_2D);
    }
    GL_SelectUnit(0);
    GL_SetTexEnv(GL_REPLACE);
    kgl.glDisable(GL_BLEND);
    kgl.glEnable(GL_TEXTURE_2D);

    kgl.glEnable(GL_ALPHA_TEST);
    kgl.glAlphaFunc(GL_GREATER, 0.666f);
    kgl.glDisable(GL_DEPTH_TEST);
    kgl.glDisable(GL_CULL_FACE);
    kgl.glCullFace(GL_FRONT);
    if (glConfig.have_stencil) kgl.glDisable(GL_STENCIL_TEST);
    kgl.glDisable(GL_FOG);

    // Follows the selection of unit 0. The wrap settings a few lines below are texture parameters,
    // so they affect the texture bound at that moment and not textures created later.
    GL_SetTextureMode(Cvar_String("gl_texturemode"));
    GL_SetTextureBits();
    kgl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
    kgl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_REPEAT);
    kgl.glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);

    // The variable alone is not enough: the pointers are null when the extension is absent or was
    // only half resolved.
    if (gl_ext_pointparameters->integer && kgl.glPointParameterfEXT && kgl.glPointParameterfvEXT) {
        const float attenuation[3] = {gl_particle_att_a->value, gl_particle_att_b->value, gl_particle_att_c->value};
        kgl.glEnable(GL_POINT_SMOOTH);
        kgl.glPointParameterfEXT(GL_POINT_SIZE_MIN_EXT, gl_particle_min_size->value);
        kgl.glPointParameterfEXT(GL_POINT_SIZE_MAX_EXT, gl_particle_max_size->value);
        kgl.glPointParameterfvEXT(GL_DISTANCE_ATTENUATION_EXT, attenuation);
    }

    // Marks the variable as changed so that the call below does not return early, even if its
    // value has been the same since registration.
    gl_swapinterval->modified = 1;
    apply_swap_interval();
}

// ---------------------------------------------------------------------------
// Start and stop

namespace {

const char* gl_error_name(GLenum error) {
    switch (error) {
        case GL_NO_ERROR: return "NO ERROR";
        case GL_INVALID_ENUM: return "INVALID ENUM";
        case GL_INVALID_VALUE: return "INVALID VALUE";
        case GL_INVALID_OPERATION: return "INVALID OPERATION";
        case GL_STACK_OVERFLOW: return "STACK OVERFLOW";
        case GL_STACK_UNDERFLOW: return "STACK UNDERFLOW";
        case GL_OUT_OF_MEMORY: return "OUT OF MEMORY";
        default: return "unknown";
    }
}

// The texture units: 2 when a multitexture extension is in use (more are
// not used). A driver that offers the extension with fewer than 2 units is
// broken; rather than a drop error (which would leave a renderer marked
// active but half started, and fail again on every frame) the renderer says
// so and goes on with one unit and no multitexture.
void count_texture_units() {
    if (!glConfig.multitexture_arb && !glConfig.multitexture_sgis) {
        glConfig.max_texture_units = 1;
        return;
    }
    // Stays 0 when the driver rejects the query, which the test below then treats like too few
    // units.
    GLint units = 0;
    kgl.glGetIntegerv(glConfig.multitexture_arb ? GL_MAX_TEXTURE_UNITS_ARB : GL_MAX_TEXTURES_SGIS, &units);
    if (units < 2) {
        Com_Print("R_Init: glConfig.maxTextureUnits = %i, broken driver, contact your video card vendor\n", units);
        Com_Print("...multitexture turned off\n");
        // Flags, entry points and unit base are cleared together. Code that tests any one of them
        // must reach the same conclusion, that there is no multitexture.
        glConfig.multitexture_arb = glConfig.multitexture_sgis = false;
        kgl.glActiveTextureARB = nullptr;
        kgl.glClientActiveTextureARB = nullptr;
        kgl.glMultiTexCoord2fARB = nullptr;
        kgl.glSelectTextureSGIS = nullptr;
        kgl.glMTexCoord2fSGIS = nullptr;
        glState.texture0_unit = 0;
        glConfig.max_texture_units = 1;
        return;
    }
    glConfig.max_texture_units = 2;
}

}  // namespace

// Each step relies on the ones before: variables, library, window and context, driver strings,
// extensions, limits, default state, and then images, models, fonts and world. GL calls are
// possible from the point where R_SetMode succeeds.
bool R_Init() {
    R_Register();
    ztrick_frame = 0;

    // The driver library.
    glConfig.allow_cds = true;
    if (!KGL_Init(gl_driver->string)) {
        // A failed load may leave part of the table resolved. Clearing it first gives the second
        // attempt an empty start.
        KGL_Shutdown();
        if (!strcmp(gl_driver->string, "opengl32")) Com_Error(ERROR_FATAL, "R_Init: Could not load \"%s\"", "opengl32");
        // Copied because the name is still needed in the last error message, after R_Unregister
        // has set gl_driver to null.
        char tried[MAX_OSPATH];
        Com_StrCopy(tried, gl_driver->string, sizeof tried);
        Com_Print("R_Init: Could not load \"%s\", trying \"%s\"\n", tried, "opengl32");
        if (!KGL_Init("opengl32")) {
            KGL_Shutdown();
            R_Unregister();
            Com_Error(ERROR_FATAL, "R_Init: Could not load \"%s\" or \"%s\"", tried, "opengl32");
        }
        // Records the library that was really loaded. GLimp_InitGL derives glState.minidriver from
        // this text, so it must be corrected before the window is made.
        Cvar_ForceSet("gl_driver", "opengl32");
    }

    // The system can always change the colour depth here.
    glState.allow_cds_depth = true;

    // The window in the mode asked for.
    glState.prev_mode = 3;
    // Emptied so that the fatal message below quotes an error from this attempt; if none was
    // recorded it ends with "!" instead.
    glState.error_text[0] = 0;
    if (!R_SetMode()) {
        KGL_Shutdown();
        R_Unregister();
        bool have_text = glState.error_text[0] != 0;
        Com_Error(ERROR_FATAL, "R_Init: Could not set video mode%s%s", have_text ? ": " : "!",
                  have_text ? glState.error_text : "");
    }

    glConfig.vendor_string = gl_string(GL_VENDOR);
    glConfig.renderer_string = gl_string(GL_RENDERER);
    glConfig.version_string = gl_string(GL_VERSION);
    glConfig.extensions_string = gl_string(GL_EXTENSIONS);
    Com_Print("GL_VENDOR: %s\n", glConfig.vendor_string);
    Com_Print("GL_RENDERER: %s\n", glConfig.renderer_string);
    Com_Print("GL_VERSION: %s\n", glConfig.version_string);

    glConfig.renderer = R_DriverFamily(glConfig.renderer_string, glConfig.vendor_string);
    if (glConfig.renderer & GL_RENDERER_MCD) Cvar_ForceSet("gl_finish", "1");
    // Of the family values defined for the renderer, only GL_RENDERER_PCX2 (0x20) has a bit in
    // this mask, so the variable is 1 for that family and 0 for the others.
    Cvar_ForceSet("scr_drawall", (glConfig.renderer & 0x70) ? "1" : "0");
    // The mask 0xF00 covers both GL_RENDERER_PERMEDIA2 (0x100) and GL_RENDERER_GLINT_MX (0x200).
    // The first mode has been set by now, so the ban applies to later changes, which R_SetMode
    // refuses.
    if ((glConfig.renderer & GL_RENDERER_3DLABS) && gl_3dlabs_broken->integer) {
        glConfig.allow_cds = false;
        Com_Print("...disabling CDS\n");
    } else {
        glConfig.allow_cds = true;
        Com_Print("...allowing CDS\n");
    }

    R_ProbeExtensions();

    GLint max_size = 0;
    kgl.glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_size);
    // A failed query leaves max_size at 0, and the floor turns that into 256. The limit has to be
    // known before the image table is started.
    glConfig.max_texture_size = max_size < 256 ? 256 : max_size;
    count_texture_units();
    Com_Print("Maximum Texture Size: %ix%i\n", glConfig.max_texture_size, glConfig.max_texture_size);

    set_voodoo_gamma();
    GL_SetDefaultState();

    if (gl_coloredlightmaps->modified) {
        if (gl_coloredlightmaps->value < 0) Cvar_ForceSet("gl_coloredlightmaps", "0");
        if (gl_coloredlightmaps->value > 1) Cvar_ForceSet("gl_coloredlightmaps", "1");
        desaturate_lightmaps = gl_coloredlightmaps->value < 1;
        gl_coloredlightmaps->modified = 0;
    }

    compute_virtual_size();

    GL_InitImageTable();
    // Set directly after the image table exists, so that R_Shutdown releases the table if a later
    // step of start-up fails.
    images_initialized = true;
    Mod_Init();
    Draw_InitLocal();
    R_InitWorld();

    // Reports an error left over from the calls above without stopping the start. glGetError
    // returns one recorded error a call, so a single name is printed.
    GLenum error = kgl.glGetError();
    if (error != GL_NO_ERROR) Com_Print("glGetError() = '%s' (0x%x)\n", gl_error_name(error), error);
    return true;
}

void R_Shutdown() {
    // Models hold images and lightmap textures: they go first.
    Mod_FreeAll();
    R_ForgetSky();
    R_ShutdownWorld();
    // Guarded because the shutdown may follow a start that failed before the images were reached.
    // GL resources are released here while the context still exists.
    if (images_initialized) GL_ShutdownImageTable();
    images_initialized = false;
    // The window and its context go before the library that serves them. The variables are
    // released after both, and glState is cleared last because GLimp_Shutdown still reads its
    // fullscreen flag.
    GLimp_Shutdown();
    KGL_Shutdown();
    R_Unregister();
    glConfig = gl_config{};
    glState = gl_state{};
}

// ---------------------------------------------------------------------------
// The frame bracket

namespace {

// The 2D view: the whole window, (0, 0) at the top left, in virtual units.
void set_gl_2d() {
    // The viewport is in window pixels and the projection in virtual units, and that difference is
    // what scales the 2D drawing. A 1920 x 1080 window at scale 2 has a 960 x 540 projection over
    // the full viewport.
    kgl.glViewport(0, 0, glState.window_width, glState.window_height);
    kgl.glMatrixMode(GL_PROJECTION);
    kgl.glLoadIdentity();
    // The bottom argument is the height and the top is 0, which makes y grow downwards. This also
    // flips the winding of what is drawn, and culling is off for this view.
    kgl.glOrtho(0, glState.virtual_width, glState.virtual_height, 0, -99999, 99999);
    kgl.glMatrixMode(GL_MODELVIEW);
    kgl.glLoadIdentity();
    kgl.glDisable(GL_DEPTH_TEST);
    kgl.glDisable(GL_CULL_FACE);
    // Ends the fog a 3D view may have enabled; R_RenderFrame relies on this call for that.
    kgl.glDisable(GL_FOG);
    kgl.glEnable(GL_ALPHA_TEST);
}

void clear_buffers() {
    GLbitfield bits = 0;
    if (gl_clear->integer) bits |= GL_COLOR_BUFFER_BIT;
    if (glConfig.have_stencil && gl_shadows->integer == 2) {
        kgl.glClearStencil(128);
        bits |= GL_STENCIL_BUFFER_BIT;
    }
    // Without a world there is no guarantee that the view covers the old depth values, so the
    // trick is used only while a map is loaded and the ordinary clear otherwise.
    if (gl_ztrick->integer && r_world_loaded) {
        // Each frame uses one half of the depth range, in alternate
        // directions, so the depth buffer never needs clearing.
        if (bits) kgl.glClear(bits);
        // Odd frames map depth from 1 to 0.5 and keep the greater value; even frames map it from 0
        // to 0.49999 and keep the smaller. Each frame's range lies nearer than everything the
        // previous one wrote, by its own comparison.
        ztrick_frame++;
        if (ztrick_frame & 1) {
            glState.depth_min = 1;
            glState.depth_max = 0.5f;
            kgl.glDepthFunc(GL_GEQUAL);
        } else {
            glState.depth_min = 0;
            glState.depth_max = 0.49999f;
            kgl.glDepthFunc(GL_LEQUAL);
        }
    } else {
        kgl.glClear(bits | GL_DEPTH_BUFFER_BIT);
        glState.depth_min = 0;
        glState.depth_max = 1;
        kgl.glDepthFunc(GL_LEQUAL);
    }
    // The range is also kept in glState, so code that narrows it for a while can return to this
    // frame's half instead of assuming 0..1.
    kgl.glDepthRange(glState.depth_min, glState.depth_max);
}

}  // namespace

void R_BeginFrame(float separation) {
    glState.camera_separation = separation;
    // The flags are not cleared here, because R_SetMode does that when it applies the new mode.
    // Until then the request is repeated each frame.
    if ((gl_mode->modified || vid_fullscreen->modified) && ri.request_restart) ri.request_restart();
    if (vid_gamma->modified) {
        vid_gamma->modified = 0;
        set_voodoo_gamma();
    }

    // With stereo each eye has its back buffer; without, the buffer is the
    // one gl_drawbuffer names, every frame (drawing to the front buffer
    // skips the swap, so it must stay selected).
    gl_drawbuffer->modified = 0;
    if (glConfig.stereo_enabled) {
        glState.stereo_right = separation > 0;
        // A negative separation is the left eye and a positive one the right. Zero draws to
        // GL_BACK, which in a stereo context means both back buffers.
        kgl.glDrawBuffer(separation < 0 ? GL_BACK_LEFT : separation > 0 ? GL_BACK_RIGHT : GL_BACK);
    } else {
        kgl.glDrawBuffer(front_buffer_requested() ? GL_FRONT : GL_BACK);
    }

    // The draw buffer is selected before the clear, because glClear acts on the selected buffer.
    set_gl_2d();
    apply_swap_interval();
    clear_buffers();
}

void R_RenderFrame(const render_view* view) {
    if (!r_norefresh->integer) {
        // A copy, since the rectangle is scaled below and the caller's view is read-only. The tint
        // at the end still reads the original.
        render_view fd = *view;
        if (!r_world_loaded && !(fd.rdflags & RDF_NOWORLDMODEL))
            Com_Error(ERROR_DROP, "R_RenderView: NULL worldmodel");
        // The view rectangle arrives in virtual units and the world is drawn in window pixels: at
        // scale 2, x 100 and width 400 become 200 and 800.
        if (gl_scale->value > 1) {
            fd.x = static_cast<int>(fd.x * gl_scale->value);
            fd.y = static_cast<int>(fd.y * gl_scale->value);
            fd.width = static_cast<int>(fd.width * gl_scale->value);
            fd.height = static_cast<int>(fd.height * gl_scale->value);
        }
        c_brush_polys = c_alias_polys = c_visible_textures = c_visible_lightmaps = 0;
        if (gl_finish->integer) kgl.glFinish();
        // Fog is set up before the world's phases, which the world and
        // entity code add here, and is off again for the 2D drawing.
        if (gl_fog->integer) {
            // The density variable is divided by 2048, so the default 1 gives about 0.0005 for
            // each world unit in the squared exponential mode.
            const float colour[4] = {0.09f, 0.1f, 0.12f, 1.0f};
            kgl.glFogi(GL_FOG_MODE, GL_EXP2);
            kgl.glFogf(GL_FOG_DENSITY, gl_fog_density->value / 2048.0f);
            kgl.glFogfv(GL_FOG_COLOR, colour);
            kgl.glEnable(GL_FOG);
        }
        R_RenderWorldView(fd);
        // The world's counts are copied after the view has been drawn, so that the r_speeds line
        // describes this frame.
        c_brush_polys = r_world_counters.surfaces;
        c_visible_textures = r_world_counters.textures;
        c_visible_lightmaps = r_world_counters.lightmaps;
        if (r_speeds->integer)
            Com_Print("%4i wpoly %4i epoly %i tex %i lmaps %i leafs\n", c_brush_polys, c_alias_polys,
                      c_visible_textures, c_visible_lightmaps, r_world_counters.leafs);
    }

    // Runs even when r_norefresh skips the view, so that the tint and the 2D drawing after it find
    // the same state.
    set_gl_2d();

    // A tint below 1 % alpha is skipped. The alpha test must be off meanwhile: it passes only
    // alpha above 0.666, so a typical faint tint would be thrown away.
    if (gl_polyblend->integer && view->blend[3] >= 0.01f) {
        kgl.glDisable(GL_ALPHA_TEST);
        kgl.glEnable(GL_BLEND);
        kgl.glDisable(GL_TEXTURE_2D);
        kgl.glColor4fv(view->blend);
        kgl.glBegin(GL_QUADS);
        kgl.glVertex2f(0, 0);
        kgl.glVertex2f(static_cast<float>(glState.virtual_width), 0);
        kgl.glVertex2f(static_cast<float>(glState.virtual_width), static_cast<float>(glState.virtual_height));
        kgl.glVertex2f(0, static_cast<float>(glState.virtual_height));
        kgl.glEnd();
        // The state is returned to what set_gl_2d and the default state promise, white colour
        // included, because the 2D code that follows builds on it.
        kgl.glDisable(GL_BLEND);
        kgl.glEnable(GL_TEXTURE_2D);
        kgl.glEnable(GL_ALPHA_TEST);
        kgl.glColor4f(1, 1, 1, 1);
    }
}

void GLimp_EndFrame() {
    // Uses the same test as R_BeginFrame, so the swap is skipped when the frame was drawn straight
    // to the front buffer.
    if (front_buffer_requested()) return;
    glw.swap_buffers();
}

void R_SetPalette(const uint8_t* palette) {
    for (int i = 0; i < 256; i++) {
        if (palette) {
            const uint8_t* rgb = palette + 3 * i;
            // Red goes to the lowest byte and alpha is forced to opaque: the triplet 16, 32, 48
            // becomes 0xFF302010. The palette must hold 256 triplets, 768 bytes.
            r_rawpalette[i] = rgb[0] | (rgb[1] << 8) | (rgb[2] << 16) | 0xFF000000u;
        } else {
            // Without a palette the game's own table is used, with its alpha replaced so that
            // transparent entries come out opaque too.
            r_rawpalette[i] = (d_8to24table[i] & 0x00FFFFFFu) | 0xFF000000u;
        }
    }
    // Clears the selected buffer to black, as the old picture belongs to the old palette, then
    // puts back the clear colour from GL_SetDefaultState. The two places must keep the same
    // values.
    kgl.glClearColor(0, 0, 0, 0);
    kgl.glClear(GL_COLOR_BUFFER_BIT);
    kgl.glClearColor(1, 0.2f, 0, 1);
}

// ---------------------------------------------------------------------------
// gl_strings

namespace {

// One print holds at most MAX_PRINT_MSG - 1 characters and the extension
// list is often longer, so it goes out in pieces.
void Strings_f() {
    Com_Print("GL_VENDOR: %s\n", glConfig.vendor_string ? glConfig.vendor_string : "");
    Com_Print("GL_RENDERER: %s\n", glConfig.renderer_string ? glConfig.renderer_string : "");
    Com_Print("GL_VERSION: %s\n", glConfig.version_string ? glConfig.version_string : "");
    Com_Print("GL_EXTENSIONS: ");
    // The strings are null before start-up has read them and after shutdown; an empty list then
    // skips the loop.
    const char* text = glConfig.extensions_string ? glConfig.extensions_string : "";
    constexpr int piece = 1000;
    for (size_t left = strlen(text); left > 0;) {
        // A list of 2500 characters goes out as 1000, 1000 and 500. The precision of "%.*s" stops
        // each print inside the text, so no copy or terminator is needed.
        int n = left > piece ? piece : static_cast<int>(left);
        Com_Print("%.*s", n, text);
        text += n;
        left -= n;
    }
    Com_Print("\n");
}

}  // namespace

// ---------------------------------------------------------------------------
// The operations table

namespace {

// Leaving a fullscreen window minimises it and, if vid_flip_on_switch is set, gives the desktop
// its mode back. Coming back shows the window and takes the game's mode again if it had been given
// up.
void app_activate(bool active) {
    // Activation can be reported while there is no window, before start-up or after shutdown, and
    // there is nothing to show or minimise then.
    if (!glw.has_window()) return;
    bool fullscreen = vid_fullscreen && vid_fullscreen->integer;
    if (active) {
        glw.show_window();
        // The flag, not vid_fullscreen, decides whether the mode must be taken back, since the
        // variable may have been changed while the game was inactive.
        if (glState.flipped_to_desktop) {
            if (!glw.reenter_fullscreen())
                fatal_window_error("Couldn't restore Tarnex 2 display settings - ChangeDisplaySettings");
            glState.flipped_to_desktop = false;
        }
        return;
    }
    if (!fullscreen) return;
    glw.minimize_window();
    // The flag test keeps a second deactivation in a row from restoring the desktop again.
    if (vid_flip_on_switch && vid_flip_on_switch->integer && !glState.flipped_to_desktop) {
        glw.restore_desktop_mode();
        glState.flipped_to_desktop = true;
    }
}

}  // namespace

namespace {

// The GL model backend is chosen before registration starts, here and for single models, so that
// models loaded by these calls go through it.
void gl_begin_registration(const char* map) {
    Mod_UseGLBackend();
    R_BeginRegistration(map);
}
render_model* gl_register_model(const char* name) {
    Mod_UseGLBackend();
    return R_RegisterModel(name);
}
// Models first, then the images no model or picture of this level uses.
void gl_end_registration() {
    R_EndRegistration();
    // The purge must come last: images are held by models, so which ones are stale is known only
    // after the models have been settled.
    GL_PurgeStaleImages();
}

}  // namespace

void R_InstallGL() {
    // Skins and pictures stay the null renderer's (names checked and kept)
    // until the picture code arrives.
    R_InstallNull();
    // These assignments replace entries that R_InstallNull has just set, so they must come after
    // it. Entries not assigned here keep the null renderer's behaviour.
    re.BeginRegistration = gl_begin_registration;
    re.RegisterModel = gl_register_model;
    re.EndRegistration = gl_end_registration;
    re.SetSky = R_SetSky;
    // Only the table is changed here; no GL function is called until the program runs Init through
    // it.
    re.Init = R_Init;
    re.Shutdown = R_Shutdown;
    re.BeginFrame = R_BeginFrame;
    re.RenderFrame = R_RenderFrame;
    re.EndFrame = GLimp_EndFrame;
    re.SetPalette = R_SetPalette;
    re.AppActivate = app_activate;
    re.FindPic = Draw_FindPic;
    re.DrawGetPicSize = Draw_GetPicSize;
    re.DrawPic = Draw_Pic;
    re.DrawStretchPic = Draw_StretchPic;
    re.DrawScaledPic = Draw_ScaledPic;
    re.DrawChar = Draw_Char;
    re.DrawString = Draw_String;
    re.DrawColoredString = Draw_ColoredString;
    re.DrawTileClear = Draw_TileClear;
    re.DrawFill = Draw_Fill;
    re.DrawFadeScreen = Draw_FadeScreen;
    re.DrawStretchRaw = Draw_StretchRaw;
}
