// Key bindings: the name table, the binding store and the commands over it.
#include "console/keys.h"

#include <cstring>

#include "console/console.h"
#include "core/core.h"

namespace {

// Held state by key number. Key_SetDown changes it together with keys_held, which must equal the
// number of true entries, so nothing else should write a single entry; Key_ClearStates and
// Key_Reset zero both at once.
bool key_down[256];
// Declared ahead because Key_Init calls it, while the tables it fills are defined further down
// with the event code.
void init_key_tables();
int keys_held;

struct key_name {
    const char* name;
    int number;
};

// In the order names are searched when converting.
constexpr key_name key_names[] = {
    {"TAB", K_TAB},
    {"ENTER", K_ENTER},
    {"ESCAPE", K_ESCAPE},
    {"SPACE", K_SPACE},
    {"BACKSPACE", K_BACKSPACE},
    {"UPARROW", K_UPARROW},
    {"DOWNARROW", K_DOWNARROW},
    {"LEFTARROW", K_LEFTARROW},
    {"RIGHTARROW", K_RIGHTARROW},
    {"ALT", K_ALT},
    {"CTRL", K_CTRL},
    {"SHIFT", K_SHIFT},
    {"CAPSLOCK", K_CAPSLOCK},
    {"F1", K_F1},
    {"F2", K_F1 + 1},
    {"F3", K_F1 + 2},
    {"F4", K_F1 + 3},
    {"F5", K_F1 + 4},
    {"F6", K_F1 + 5},
    {"F7", K_F1 + 6},
    {"F8", K_F1 + 7},
    {"F9", K_F1 + 8},
    {"F10", K_F1 + 9},
    {"F11", K_F1 + 10},
    {"F12", K_F12},
    {"INS", K_INS},
    {"DEL", K_DEL},
    {"PGDN", K_PGDN},
    {"PGUP", K_PGUP},
    {"HOME", K_HOME},
    {"END", K_END},
    {"MOUSE1", K_MOUSE1},
    {"MOUSE2", K_MOUSE1 + 1},
    {"MOUSE3", K_MOUSE1 + 2},
    {"MOUSE4", K_MOUSE1 + 3},
    {"MOUSE5", K_MOUSE1 + 4},
    {"MOUSE6", K_MOUSE1 + 5},
    {"MOUSE7", K_MOUSE1 + 6},
    {"MOUSE8", K_MOUSE8},
    {"KP_HOME", K_KP_HOME},
    {"KP_UPARROW", K_KP_UPARROW},
    {"KP_PGUP", K_KP_PGUP},
    {"KP_LEFTARROW", K_KP_LEFTARROW},
    {"KP_5", K_KP_5},
    {"KP_RIGHTARROW", K_KP_RIGHTARROW},
    {"KP_END", K_KP_END},
    {"KP_DOWNARROW", K_KP_DOWNARROW},
    {"KP_PGDN", K_KP_PGDN},
    {"KP_ENTER", K_KP_ENTER},
    {"KP_INS", K_KP_INS},
    {"KP_DEL", K_KP_DEL},
    {"KP_SLASH", K_KP_SLASH},
    {"KP_MINUS", K_KP_MINUS},
    {"KP_PLUS", K_KP_PLUS},
    {"MWHEELUP", K_MWHEELUP},
    {"MWHEELDOWN", K_MWHEELDOWN},
    {"PAUSE", K_PAUSE},
    {"SEMICOLON", K_SEMICOLON},
};

// Zone strings (tag Keybindings), or null for a key never bound.
char* bindings[MAX_KEYS];

// The result is 0..15, so two digits combine to at most 15 * 16 + 15 = 255 and the key number
// always fits the bindings array.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return 0;
}

void Bind_f() {
    int count = Cmd_ArgCount();
    if (count < 2) {
        Com_Print("bind <key> [command] : attach a command to a key\n");
        return;
    }
    // Any result other than -1 lies in 0..255, so it can index bindings without a further check.
    int key = Key_StringToKeynum(Cmd_Arg(1));
    if (key == -1) {
        Com_Print("\"%s\" isn't a valid key\n", Cmd_Arg(1));
        return;
    }
    if (count == 2) {
        // The pointer is null only for a key never bound. After `unbind` the key holds an empty
        // text, so it prints as = "".
        if (bindings[key])
            Com_Print("\"%s\" = \"%s\"\n", Cmd_Arg(1), bindings[key]);
        else
            Com_Print("\"%s\" is not bound\n", Cmd_Arg(1));
        return;
    }
    Key_SetBinding(key, Cmd_ArgsFrom(2));
}

void Unbind_f() {
    if (Cmd_ArgCount() != 2) {
        Com_Print("unbind <key> : remove commands from a key\n");
        return;
    }
    int key = Key_StringToKeynum(Cmd_Arg(1));
    if (key == -1) {
        Com_Print("\"%s\" isn't a valid key\n", Cmd_Arg(1));
        return;
    }
    Key_SetBinding(key, "");
}

void Unbindall_f() {
    // Null entries are skipped, so keys never bound stay null instead of each getting an empty
    // copy.
    for (int key = 0; key < MAX_KEYS; key++)
        if (bindings[key]) Key_SetBinding(key, "");
}

void Bindlist_f() {
    for (int key = 0; key < MAX_KEYS; key++)
        if (bindings[key] && bindings[key][0]) Com_Print("%s \"%s\"\n", Key_KeynumToString(key), bindings[key]);
}

}  // namespace

void Key_Init() {
    init_key_tables();
    Cmd_AddCommand("bind", Bind_f);
    Cmd_AddCommand("unbind", Unbind_f);
    Cmd_AddCommand("unbindall", Unbindall_f);
    Cmd_AddCommand("bindlist", Bindlist_f);
}

int Key_StringToKeynum(const char* text) {
    if (!text || !text[0]) return -1;
    // A character stands for itself, read as unsigned: a byte of 128 or
    // more names that key, never a negative one.
    if (!text[1]) return static_cast<unsigned char>(text[0]);
    // Single characters have returned already, so the table only sees longer text: "f2" matches F2
    // and gives 136.
    for (const key_name& k : key_names)
        if (!Com_StrCaseCmp(text, k.name)) return k.number;
    // This reads back what Key_KeynumToString writes for a key without a name: "0xb0" gives 11 *
    // 16 + 0 = 176.
    if (strlen(text) == 4 && text[0] == '0' && text[1] == 'x') return hex_digit(text[2]) * 16 + hex_digit(text[3]);
    return -1;
}

const char* Key_KeynumToString(int key) {
    if (key == -1) return "<KEY NOT FOUND>";
    if (key < 0 || key >= MAX_KEYS) return "<OUT OF RANGE>";
    static char text[8];
    // The double quote and the semicolon have meaning in command text, so they are not returned
    // bare: 59 becomes SEMICOLON from the table, and 34, which has no table name, becomes "0x22".
    if (key > 32 && key < 127 && key != '"' && key != ';') {
        text[0] = static_cast<char>(key);
        text[1] = 0;
        return text;
    }
    for (const key_name& k : key_names)
        if (k.number == key) return k.name;
    static const char digits[] = "0123456789abcdef";
    text[0] = '0';
    text[1] = 'x';
    // The high four bits come first, then the low four: 176 is 11 and 0, giving "0xb0". The range
    // check above keeps both indexes within the sixteen digits.
    text[2] = digits[key >> 4];
    text[3] = digits[key & 15];
    text[4] = 0;
    return text;
}

void Key_SetBinding(int key, const char* text) {
    if (key < 0 || key >= MAX_KEYS || !text) return;
    // The copy is made before the old text is freed, so text may point at the key's current
    // binding. The array owns the copy until the next call for this key.
    char* copy = Z_CopyString(text, TAG_KEYBINDINGS);
    if (bindings[key]) Z_Free(bindings[key]);
    bindings[key] = copy;
}

const char* Key_GetBinding(int key) {
    if (key < 0 || key >= MAX_KEYS) return nullptr;
    return bindings[key];
}

void Key_WriteBindings(FILE* file) {
    for (int key = 0; key < MAX_KEYS; key++) {
        const char* text = bindings[key];
        if (!text || !text[0]) continue;
        const char* name = Key_KeynumToString(key);
        // "bind \"" name "\" \"" text "\"" must stay one line the command
        // buffer accepts.
        size_t line_length = 6 + strlen(name) + 3 + strlen(text) + 1;
        // The length counts the quotes and spaces around both texts: F1 bound to +attack gives 6 +
        // 2 + 3 + 7 + 1 = 19. A binding that fails either test is skipped with a message, and the
        // remaining keys are still written.
        if (!Cmd_SafeConfigValue(text) || line_length >= MAX_CMD_LINE) {
            Com_Print("Key_WriteBindings: the binding of %s would not read back, not saved\n", name);
            continue;
        }
        fprintf(file, "bind \"%s\" \"%s\"\n", name, text);
    }
}

// ---------------------------------------------------------------------------
// The key state and key events

namespace {

struct key_state {
    bool console_key;  // handled by the console editor when the console has the keys
    bool menu_bound;   // the binding runs even while a menu has the keys
    int shifted;       // the key typed while SHIFT is held
};
key_state key_table[MAX_KEYS];
// Counts presses since the last release, so a value above 1 means the key is repeating while held.
int key_repeats[MAX_KEYS];
bool key_tables_ready;

void init_key_tables() {
    // Every key starts as its own shifted form; the steps below replace only those that differ, so
    // this loop has to run first.
    for (int k = 0; k < MAX_KEYS; k++) key_table[k] = {false, false, k};
    // This range covers the printable characters and also BACKSPACE, which is 127.
    for (int k = 32; k < 128; k++) key_table[k].console_key = true;
    constexpr int console_keys[] = {
        K_ENTER,     K_KP_ENTER, K_TAB,     K_LEFTARROW, K_KP_LEFTARROW, K_RIGHTARROW, K_KP_RIGHTARROW,
        K_UPARROW,   K_KP_UPARROW, K_DOWNARROW, K_KP_DOWNARROW, K_BACKSPACE, K_HOME, K_KP_HOME,
        K_END,       K_KP_END,   K_PGUP,    K_KP_PGUP,   K_PGDN,         K_KP_PGDN,    K_SHIFT,
        K_CTRL,      K_INS,      K_KP_INS,  K_DEL,       K_KP_DEL,       K_KP_SLASH,   K_KP_PLUS,
        K_KP_MINUS,  K_KP_5,     K_MWHEELUP, K_MWHEELDOWN,
    };
    for (int k : console_keys) key_table[k].console_key = true;
    // The backquote and the tilde open and close the console instead.
    key_table[int{'`'}].console_key = false;
    key_table[int{'~'}].console_key = false;
    key_table[K_ESCAPE].menu_bound = true;
    for (int k = K_F1; k <= K_F12; k++) key_table[k].menu_bound = true;
    for (int k = 'a'; k <= 'z'; k++) key_table[k].shifted = k - 'a' + 'A';
    constexpr int shifts[][2] = {
        {'1', '!'}, {'2', '@'}, {'3', '#'}, {'4', '$'}, {'5', '%'}, {'6', '^'}, {'7', '&'},
        {'8', '*'}, {'9', '('}, {'0', ')'}, {'-', '_'}, {'=', '+'}, {',', '<'}, {'.', '>'},
        {'/', '?'}, {';', ':'}, {'\'', '"'}, {'[', '{'}, {']', '}'}, {'`', '~'}, {'\\', '|'},
    };
    for (const auto& s : shifts) key_table[s[0]].shifted = s[1];
    key_tables_ready = true;
}

void bad_destination() { Com_Error(ERROR_FATAL, "Bad cls.key_dest"); }

// The handler a key goes to instead of its binding.
void handle_key(int key, int dest) {
    // SHIFT is applied only on the way to a handler. With SHIFT held, 'a' reaches an editor as
    // 'A', while a binding is still looked up under 'a'.
    if (Key_IsDown(K_SHIFT)) key = key_table[key].shifted;
    switch (dest) {
    case DEST_GAME:
    case DEST_CONSOLE: Key_Console(key); break;
    case DEST_MESSAGE: Key_Message(key); break;
    case DEST_MENU: con_client.menu_key(key, true); break;
    default: bad_destination();
    }
}

// Queues the release line of a "+" binding: "-name key time".
void queue_release(const char* binding, int key, unsigned time) {
    // Only a "+" binding has something to end; any other binding did all its work on the press.
    if (!binding || binding[0] != '+') return;
    char line[MAX_CMD_LINE];
    Com_FormatBuf(line, sizeof line, "-%s %i %u\n", binding + 1, key, time);
    Cbuf_AddText(line);
}

}  // namespace

void Key_Event(int key, bool down, unsigned time) {
    if (key < 0 || key >= MAX_KEYS) return;
    // An event may come before Key_Init, and with unfilled tables no key would reach the console
    // and every shifted form would be 0.
    if (!key_tables_ready) init_key_tables();
    // Read once, so the whole event is routed by the destination it arrived under, even if a
    // handler changes it on the way.
    int dest = *con_client.key_dest;

    if (down) {
        key_repeats[key]++;
        if (key_repeats[key] > 1) {
            bool repeats_anyway = key == K_BACKSPACE || key == K_PAUSE || key == K_PGUP || key == K_KP_PGUP ||
                                  key == K_PGDN || key == K_KP_PGDN;
            bool menu_arrow = dest == DEST_MENU && (key == K_UPARROW || key == K_DOWNARROW);
            // In the game and the menus a held key acts once, so a repeating "+" binding does not
            // queue its press line again. The editors get every repeat, which lets a held letter
            // or arrow keep working.
            if ((dest == DEST_GAME || dest == DEST_MENU) && !repeats_anyway && !menu_arrow) return;
        }
    } else {
        key_repeats[key] = 0;
    }

    // Returns before Key_SetDown, so these two keys are not recorded as held here, and no binding
    // of theirs is run.
    if (key == '`' || key == '~') {
        if (down) Con_ToggleConsole();
        return;
    }

    // ESCAPE is finished within this block for both press and release, so a binding on it is never
    // run from here.
    if (key == K_ESCAPE) {
        if (!down) {
            Key_SetDown(key, false);
            return;
        }
        Key_SetDown(key, true);
        // A showing layout takes the first ESCAPE; with it gone, the next one opens the main menu.
        if (dest == DEST_GAME && con_client.layout_showing()) {
            Cbuf_AddText("cmd putaway\n");
            return;
        }
        switch (dest) {
        case DEST_GAME:
        case DEST_CONSOLE: con_client.open_main_menu(); break;
        case DEST_MESSAGE: Key_Message(K_ESCAPE); break;
        case DEST_MENU: con_client.menu_key(K_ESCAPE, true); break;
        default: bad_destination();
        }
        return;
    }

    if (down) {
        Key_SetDown(key, true);
        // The handler wins over the binding in four cases: a menu is up and the key is not
        // menu_bound, the console has the keys and edits with this one, the chat input is open, or
        // no game is on and the key is a console key. So F1 runs its binding over a menu or the
        // console, but not during chat.
        bool to_handler = (dest == DEST_MENU && !key_table[key].menu_bound) ||
                          (dest == DEST_CONSOLE && key_table[key].console_key) || dest == DEST_MESSAGE ||
                          (dest == DEST_GAME && !con_client.in_game() && key_table[key].console_key);
        if (to_handler) {
            handle_key(key, dest);
            return;
        }
        // An unknown destination matches none of the cases above, so it is caught here before any
        // binding runs.
        if (dest < DEST_GAME || dest > DEST_MENU) bad_destination();
        const char* binding = bindings[key];
        if (!binding || !binding[0]) return;
        // The key number and time become arguments: 'w' (119) bound to +forward and pressed at
        // 5000 queues "+forward 119 5000".
        if (binding[0] == '+') {
            char line[MAX_CMD_LINE];
            Com_FormatBuf(line, sizeof line, "%s %i %u\n", binding, key, time);
            Cbuf_AddText(line);
        } else {
            // The binding is queued directly, without passing through a fixed line buffer, and the
            // newline then ends the command.
            Cbuf_AddText(binding);
            Cbuf_AddText("\n");
        }
        return;
    }

    Key_SetDown(key, false);
    // The only release the menus are told about; their other calls are all presses.
    if (key == K_MOUSE1 && dest == DEST_MENU) con_client.menu_key(key, false);
    // Done whatever the destination, so a button pressed in the game still ends if its key comes
    // up while a menu or the console has the keys.
    queue_release(bindings[key], key, time);
    int shifted = key_table[key].shifted;
    // The binding under the shifted character is released too: letting go of 'w' (119) also ends a
    // "+" binding on 'W' (87), with 119 still as the key in the line. The test avoids queuing the
    // same line twice for keys without a shifted form.
    if (shifted != key) queue_release(bindings[shifted], key, time);
}

int Key_Repeats(int key) { return key >= 0 && key < MAX_KEYS ? key_repeats[key] : 0; }

bool Key_IsDown(int key) { return key >= 0 && key < 256 && key_down[key]; }

int Key_AnyKeyDown() { return keys_held; }

void Key_SetDown(int key, bool down) {
    // A call that changes nothing is dropped, so repeated presses do not raise keys_held and a
    // stray release cannot make it negative.
    if (key < 0 || key >= 256 || key_down[key] == down) return;
    key_down[key] = down;
    keys_held += down ? 1 : -1;
}

void Key_ClearStates() {
    // Every held key is released as an event, so a held button ("+forward")
    // never stays on after the focus moved away.
    for (int key = 0; key < MAX_KEYS; key++)
        if (key_down[key]) Key_Event(key, false, 0);
    // The releases above do not cover everything: Key_Event returns early for the backquote and
    // tilde, and keys not marked as held may still have a repeat count.
    memset(key_down, 0, sizeof key_down);
    memset(key_repeats, 0, sizeof key_repeats);
    keys_held = 0;
}

void Key_Reset() {
    // The texts are zone blocks; the zone is emptied after this.
    for (char*& b : bindings) b = nullptr;
    // Cleared directly, with no release lines queued, unlike Key_ClearStates. The key table is
    // kept, since its contents are the same for every start.
    memset(key_down, 0, sizeof key_down);
    memset(key_repeats, 0, sizeof key_repeats);
    keys_held = 0;
}
