// The keyboard and the mouse on SDL2, as the client's input code sees them:
// SDL's key scan codes mapped to the engine's key numbers (the numbers of
// console/keys.h, by US keyboard position, so bindings follow the key's
// place and not the layout's letter), SDL's mouse buttons mapped to the
// button bits, and the mouse device: capture (SDL's relative mode, the
// cursor hidden and confined) and the relative motion read since the last
// read.
//
// The key, button and wheel events themselves arrive through the window's
// event sink (window_system.h). Everything goes through the table `in_dev`,
// so a test can put a recording device in its place; this header has no SDL
// type in it.
#pragma once

// The engine key number for an SDL scan code (SDL_Scancode as an int), or 0
// for a key the engine has no number for.
int IN_MapScancode(int scancode);
// The button bit (0..7: left, right, middle, the two side buttons, then
// further buttons) for an SDL mouse button number, or -1.
int IN_MouseButtonBit(int sdl_button);

struct input_device {
    // Captures (true) or releases the mouse. `raw` reads unaccelerated
    // device motion; otherwise the cursor is warped back to the window's
    // centre and the offset read. Motion that piled up before is dropped.
    // False when the system refused.
    bool (*capture)(bool on, bool raw);
    // The motion since the last read (0, 0 while released).
    void (*read_motion)(int* dx, int* dy);
    // Copies the system clipboard's text into `buffer` (at most size - 1
    // bytes, cut there); false when it holds no text.
    bool (*clipboard)(char* buffer, int size);
};

// The input device in use (the SDL one by default).
extern input_device in_dev;
// Fills `in_dev` with the SDL implementation.
void IN_InstallSDL();
