// The keyboard and the mouse on SDL2 (input_sdl.h).
#include "platform/sdl/input_sdl.h"

#include <SDL.h>

namespace {

// The engine's key numbers used below (console/keys.h holds them; the
// platform layer includes nothing of the engine, and the unit tests compare
// this table with those names).
enum : int {
    // Unnumbered names count on from the one before: F1 comes out as 135, so F12 (F1 + 11) is 146,
    // just below INS. Inserting a name in the middle of a run shifts every later one up to the
    // next explicit value.
    TAB = 9, ENTER = 13, ESCAPE = 27, SPACE = 32, BACKSPACE = 127,
    UPARROW = 128, DOWNARROW, LEFTARROW, RIGHTARROW, ALT, CTRL, SHIFT, F1,
    INS = 147, DEL, PGDN, PGUP, HOME, END,
    KP_HOME = 160, KP_UPARROW, KP_PGUP, KP_LEFTARROW, KP_5, KP_RIGHTARROW, KP_END, KP_DOWNARROW, KP_PGDN,
    KP_ENTER, KP_INS, KP_DEL, KP_SLASH, KP_MINUS, KP_PLUS, CAPSLOCK,
    PAUSE = 255,
};

struct scancode_key {
    SDL_Scancode scancode;
    int key;
};

// Several scancodes may give one key (left and right Ctrl both give CTRL), so a key number can't
// be turned back into a single scancode.
constexpr scancode_key named_keys[] = {
    {SDL_SCANCODE_ESCAPE, ESCAPE},       {SDL_SCANCODE_MINUS, '-'},
    {SDL_SCANCODE_EQUALS, '='},          {SDL_SCANCODE_BACKSPACE, BACKSPACE},
    {SDL_SCANCODE_TAB, TAB},             {SDL_SCANCODE_LEFTBRACKET, '['},
    {SDL_SCANCODE_RIGHTBRACKET, ']'},    {SDL_SCANCODE_RETURN, ENTER},
    {SDL_SCANCODE_LCTRL, CTRL},          {SDL_SCANCODE_RCTRL, CTRL},
    {SDL_SCANCODE_SEMICOLON, ';'},       {SDL_SCANCODE_APOSTROPHE, '\''},
    {SDL_SCANCODE_GRAVE, '`'},           {SDL_SCANCODE_LSHIFT, SHIFT},
    {SDL_SCANCODE_RSHIFT, SHIFT},        {SDL_SCANCODE_BACKSLASH, '\\'},
    {SDL_SCANCODE_COMMA, ','},           {SDL_SCANCODE_PERIOD, '.'},
    {SDL_SCANCODE_SLASH, '/'},           {SDL_SCANCODE_KP_MULTIPLY, '*'},
    {SDL_SCANCODE_LALT, ALT},            {SDL_SCANCODE_RALT, ALT},
    {SDL_SCANCODE_SPACE, SPACE},         {SDL_SCANCODE_CAPSLOCK, CAPSLOCK},
    {SDL_SCANCODE_F11, F1 + 10},         {SDL_SCANCODE_F12, F1 + 11},
    // The cursor block.
    {SDL_SCANCODE_HOME, HOME},           {SDL_SCANCODE_UP, UPARROW},
    {SDL_SCANCODE_PAGEUP, PGUP},         {SDL_SCANCODE_LEFT, LEFTARROW},
    {SDL_SCANCODE_RIGHT, RIGHTARROW},    {SDL_SCANCODE_END, END},
    {SDL_SCANCODE_DOWN, DOWNARROW},      {SDL_SCANCODE_PAGEDOWN, PGDN},
    {SDL_SCANCODE_INSERT, INS},          {SDL_SCANCODE_DELETE, DEL},
    // The numeric pad.
    {SDL_SCANCODE_KP_7, KP_HOME},        {SDL_SCANCODE_KP_8, KP_UPARROW},
    {SDL_SCANCODE_KP_9, KP_PGUP},        {SDL_SCANCODE_KP_4, KP_LEFTARROW},
    {SDL_SCANCODE_KP_5, KP_5},           {SDL_SCANCODE_KP_6, KP_RIGHTARROW},
    {SDL_SCANCODE_KP_1, KP_END},         {SDL_SCANCODE_KP_2, KP_DOWNARROW},
    {SDL_SCANCODE_KP_3, KP_PGDN},        {SDL_SCANCODE_KP_0, KP_INS},
    {SDL_SCANCODE_KP_PERIOD, KP_DEL},    {SDL_SCANCODE_KP_MINUS, KP_MINUS},
    {SDL_SCANCODE_KP_PLUS, KP_PLUS},     {SDL_SCANCODE_KP_ENTER, KP_ENTER},
    {SDL_SCANCODE_KP_DIVIDE, KP_SLASH},
    // The pause key and the num lock share one code on a PC keyboard.
    {SDL_SCANCODE_PAUSE, PAUSE},         {SDL_SCANCODE_NUMLOCKCLEAR, PAUSE},
};

// The whole table, built once from the rules.
struct scancode_table {
    // Indexed by scancode; 0 marks a scancode with no key, which is why the constructor clears the
    // array first.
    int keys[SDL_NUM_SCANCODES];
    // Evaluated at compile time for the constexpr object below, so an index outside the array
    // fails the build.
    constexpr scancode_table() : keys() {
        for (int i = 0; i < 26; i++) keys[SDL_SCANCODE_A + i] = 'a' + i;
        for (int i = 0; i < 9; i++) keys[SDL_SCANCODE_1 + i] = '1' + i;
        // SDL's digit row runs 1 to 9 and then 0, so '0' can't join the loop above.
        keys[SDL_SCANCODE_0] = '0';
        for (int i = 0; i < 10; i++) keys[SDL_SCANCODE_F1 + i] = F1 + i;
        for (const scancode_key& k : named_keys) keys[k.scancode] = k.key;
    }
};
constexpr scancode_table scancodes;

// Switches relative mouse mode; false means SDL refused it. The hint has to be set first, because
// SDL consults it while turning the mode on.
bool sdl_capture(bool on, bool raw) {
    if (on) {
        // Warping keeps the cursor's own acceleration; raw motion does not.
        SDL_SetHint(SDL_HINT_MOUSE_RELATIVE_MODE_WARP, raw ? "0" : "1");
    }
    bool ok = SDL_SetRelativeMouseMode(on ? SDL_TRUE : SDL_FALSE) == 0;
    int dx, dy;
    SDL_GetRelativeMouseState(&dx, &dy);  // drop what piled up
    return ok;
}

// Gives the movement since the previous read. SDL resets its totals on each read, so a second
// reader would take motion from the first.
void sdl_read_motion(int* dx, int* dy) {
    *dx = *dy = 0;
    if (!SDL_GetRelativeMouseMode()) return;
    SDL_GetRelativeMouseState(dx, dy);
}

// Copies at most size - 1 bytes and a terminator, cutting longer text. The early false returns
// leave the buffer untouched.
bool sdl_clipboard(char* buffer, int size) {
    if (size <= 0 || !SDL_HasClipboardText()) return false;
    char* text = SDL_GetClipboardText();
    if (!text) return false;
    SDL_strlcpy(buffer, text, static_cast<size_t>(size));
    SDL_free(text);
    // SDL hands back an empty string when it fails, so this test covers that case too.
    return buffer[0] != 0;
}

constexpr input_device sdl_input = {
    .capture = sdl_capture,
    .read_motion = sdl_read_motion,
    .clipboard = sdl_clipboard,
};

}  // namespace

// Returns 0 both for a scancode out of range and for one without a key.
int IN_MapScancode(int scancode) {
    if (scancode < 0 || scancode >= SDL_NUM_SCANCODES) return 0;
    return scancodes.keys[scancode];
}

// Returns a bit index, not a mask, or -1 for an unmapped button.
int IN_MouseButtonBit(int sdl_button) {
    switch (sdl_button) {
    case SDL_BUTTON_LEFT: return 0;
    case SDL_BUTTON_RIGHT: return 1;  // SDL numbers the middle button 2
    case SDL_BUTTON_MIDDLE: return 2;
    case SDL_BUTTON_X1: return 3;
    case SDL_BUTTON_X2: return 4;
    // SDL's X2 is button 5, so buttons 6 to 8 carry on as bits 5 to 7.
    default: return sdl_button >= 6 && sdl_button <= 8 ? sdl_button - 1 : -1;
    }
}

// A writable copy of the constant table, so its functions can be replaced at run time;
// IN_InstallSDL puts the SDL ones back.
input_device in_dev = sdl_input;

void IN_InstallSDL() { in_dev = sdl_input; }
