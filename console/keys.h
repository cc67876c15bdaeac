// Key bindings: the 256 key numbers, their names, and the command text bound
// to each. Scripts bind keys with `bind`, `unbind` and `unbindall`, list
// them with `bindlist`, and the configuration writer saves them with
// Key_WriteBindings so they read back as they were.
//
// Key events (Key_Event) arrive here from the input devices and go, by
// destination, to the console or chat editor (console/console.h), the menus,
// or the bound command text.
#pragma once

#include <cstdint>
#include <cstdio>

constexpr int MAX_KEYS = 256;

// ---- named key numbers (printable characters are their ASCII codes,
// letters in lower case) ----
enum key_number : int {
    K_TAB = 9,
    K_ENTER = 13,
    K_ESCAPE = 27,
    K_SPACE = 32,
    K_SEMICOLON = 59,
    K_BACKSPACE = 127,
    K_UPARROW = 128,
    K_DOWNARROW = 129,
    K_LEFTARROW = 130,
    K_RIGHTARROW = 131,
    K_ALT = 132,
    K_CTRL = 133,
    K_SHIFT = 134,
    K_F1 = 135,  // F1 to F12 are 135 to 146
    K_F12 = 146,
    K_INS = 147,
    K_DEL = 148,
    K_PGDN = 149,
    K_PGUP = 150,
    K_HOME = 151,
    K_END = 152,
    K_KP_HOME = 160,
    K_KP_UPARROW = 161,
    K_KP_PGUP = 162,
    K_KP_LEFTARROW = 163,
    K_KP_5 = 164,
    K_KP_RIGHTARROW = 165,
    K_KP_END = 166,
    K_KP_DOWNARROW = 167,
    K_KP_PGDN = 168,
    K_KP_ENTER = 169,
    K_KP_INS = 170,
    K_KP_DEL = 171,
    K_KP_SLASH = 172,
    K_KP_MINUS = 173,
    K_KP_PLUS = 174,
    K_CAPSLOCK = 175,
    K_MOUSE1 = 200,  // MOUSE1 to MOUSE8 are 200 to 207
    K_MOUSE8 = 207,
    K_MWHEELDOWN = 244,
    K_MWHEELUP = 245,
    K_PAUSE = 255,
};

// ---- where key events go (the client's cls.key_dest) ----
enum key_destination : int32_t { DEST_GAME = 0, DEST_CONSOLE = 1, DEST_MESSAGE = 2, DEST_MENU = 3 };

// ---- the key state (held keys); key events set it ----
// Whether the key is held (false for numbers outside 0..255).
bool Key_IsDown(int key);
// How many keys are held.
int Key_AnyKeyDown();
// Records a key going down or up (key events call it; numbers outside
// 0..255 are ignored). A key already down counts once.
void Key_SetDown(int key, bool down);
// Releases every held key with a release event of time 0 (its "-" line
// queued), then clears every key's state (the focus moved, a menu closed).
void Key_ClearStates();
// One press (down) or release of a key at `time` (the engine's millisecond
// clock): repeats filtered by destination, the backquote and tilde toggle
// the console, ESCAPE goes to the menus or the chat input, a key for the
// console, chat or menus goes to its handler (SHIFT applied there), any
// other runs its binding; a "+" binding queues "+name key time" on the
// press and "-name key time" on the release. Numbers outside 0..255 are
// ignored.
void Key_Event(int key, bool down, unsigned time);
// Presses of the key since its last release (1 on the first press).
int Key_Repeats(int key);
// Forgets every binding and releases every key, before the zone is emptied
// (tests that start the program again in one process).
void Key_Reset();

// Registers bind, unbind, unbindall and bindlist (local text only: a server
// cannot bind keys). Runs before any configuration script.
void Key_Init();

// A key number from text: -1 for null or empty text; a single character
// gives its code (read as unsigned, so "A" is 65 and a byte of 128 or more
// is itself); a table name without regard to case; "0x" and two lower-case
// hexadecimal digits (any other character counts as 0); otherwise -1.
int Key_StringToKeynum(const char* text);
// The name of a key: "<KEY NOT FOUND>" for -1, "<OUT OF RANGE>" for any
// other number outside 0..255, a printable character from 33 to 126 other
// than '"' and ';' as itself, a table name, otherwise "0x" and two
// lower-case hexadecimal digits. One static buffer that the next call may
// overwrite.
const char* Key_KeynumToString(int key);

// Replaces the binding of a key (0..255) with a copy of text; other numbers
// and null text are ignored. An empty text leaves the key unbound.
void Key_SetBinding(int key, const char* text);
// The binding of a key, or null when it has none (or the number is out of
// range). Unbinding stores an empty text.
const char* Key_GetBinding(int key);

// Writes "bind <key> \"<text>\"\n" for every key with a non-empty binding,
// in key order, so that executing the file restores them: the key name is
// quoted (a bare "$" would start an expansion), and a binding that could
// not read back as written (a double quote or a newline in it) is left out
// with a message.
void Key_WriteBindings(FILE* file);
