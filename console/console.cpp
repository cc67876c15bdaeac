// The console: the scroll-back buffer, the two line editors (console input
// and chat), completion, the console commands and variables, and drawing.
//
// Index of this file:
//   State and defaults
//   Printing into the buffer
//   Resizing and clearing
//   The line editor
//   Completion
//   Console keys
//   Chat input
//   Toggling
//   Dump
//   Drawing
//   Start and reset
#include "console/console.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "core/core.h"
#include "filesystem/filesystem.h"
#include "renderer/renderer.h"

// ---------------------------------------------------------------------------
// State and defaults

console_record con;
line_editor con_input;
line_editor chat_input;
bool chat_team;
bool key_insert = true;

namespace {

int32_t default_key_dest;
bool no() { return false; }
bool yes() { return true; }
unsigned clock_zero() { return 0; }
int zero() { return 0; }
const char* no_player(int) { return nullptr; }
void nothing() {}
void no_menu_key(int, bool) {}
bool no_download(const char**, int*, int*) { return false; }

constexpr console_client_hooks default_hooks = {
    .key_dest = &default_key_dest,
    .in_game = no,
    .disconnected = yes,
    .realtime = clock_zero,
    .video_width = zero,
    .video_height = zero,
    .player_name = no_player,
    .single_player = no,
    .end_loading_plaque = nothing,
    .update_screen = nothing,
    .close_menu = nothing,
    .open_main_menu = nothing,
    .menu_key = no_menu_key,
    .layout_showing = no,
    .download_progress = no_download,
};

cvar_record *con_notifytime, *con_notifylines, *con_notifyfade, *con_scrlines, *con_mwheel, *con_cmdcomplete,
    *con_alpha;

int scroll_lines() { return con_scrlines && con_scrlines->integer > 0 ? con_scrlines->integer : 1; }

}  // namespace

console_client_hooks con_client = default_hooks;

// ---------------------------------------------------------------------------
// Printing into the buffer

const uint16_t* Con_Line(int line) {
    int row = ((line % con.totallines) + con.totallines) % con.totallines;
    return &con.text[row * con.linewidth];
}

int Con_OldestLine() { return std::max(0, con.current - con.totallines + 1); }

void Con_Linefeed() {
    con.x = 0;
    if (con.display == con.current) con.display++;
    con.current++;
    uint16_t* row = &con.text[(con.current % con.totallines) * con.linewidth];
    std::fill(row, row + con.linewidth, static_cast<uint16_t>(CON_BLANK_CELL));
    con.times[con.current & (CON_NOTIFY_TIMES - 1)] = con.skip_notify ? 0 : con_client.realtime();
}

void Con_Print(const char* text) {
    if (!con.initialized || !text) return;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    int mask = 0;
    bool colour_codes = false;
    int colour = 7;
    if (*p == 1 || *p == 2) {
        mask = 128;
        p++;
    } else if (*p == MARK_COLOURS) {
        colour_codes = true;
        p++;
    } else if (*p == MARK_LINE_COLOUR) {
        p++;
        if (p[0] == '^' && p[1] >= '0' && p[1] <= '7') {
            colour = p[1] - '0';
            p += 2;
        }
    }
    const unsigned char* start = p;
    while (*p) {
        if (colour_codes && p[0] == '^' && p[1] >= '0' && p[1] <= '7') {
            colour = p[1] - '0';
            p += 2;
            continue;
        }
        unsigned char c = *p;
        if (con.x == 0) {
            if (con.carriage_return) {
                con.current--;
                con.carriage_return = false;
            }
            Con_Linefeed();
        } else if (p == start || p[-1] <= 32) {
            // Word wrap, decided at the start of each word: a word that fits
            // a whole line but not the rest of this one moves to the next
            // line; a longer word stays and is split at the line's end.
            int length = 0;
            while (length < con.linewidth && p[length] > 32) length++;
            if (length != con.linewidth && con.x + length > con.linewidth) Con_Linefeed();
        }
        p++;
        if (c == '\n') {
            colour = 7;
            con.x = 0;
        } else if (c == '\r') {
            colour = 7;
            con.x = 0;
            con.carriage_return = true;
        } else {
            // The column is always inside the line: the wrap above and the
            // resize (which starts a fresh line) keep it there.
            int row = con.current % con.totallines;
            con.text[row * con.linewidth + con.x] = static_cast<uint16_t>((colour << 8) | (c | mask));
            con.x++;
            if (con.x >= con.linewidth) con.x = 0;
        }
    }
}

// ---------------------------------------------------------------------------
// Resizing and clearing

void Con_CheckResize() {
    int video_width = con_client.video_width();
    // The effective width comes first: without a usable video width it is
    // the fall-back 38, which must compare equal to a buffer already at 38
    // (otherwise every check without a window would clear the text).
    int width = video_width > 23 ? std::min(video_width / 8 - 2, CON_MAX_LINE_WIDTH) : 38;
    if (width == con.linewidth) return;
    int lines = video_width > 23 ? CON_TEXTSIZE / width : 1724;
    if (con.linewidth <= 0 || con.totallines <= 0) {
        con.linewidth = width;
        con.totallines = lines;
        std::fill(std::begin(con.text), std::end(con.text), static_cast<uint16_t>(CON_BLANK_CELL));
    } else {
        static uint16_t old[CON_TEXTSIZE];
        memcpy(old, con.text, sizeof old);
        int old_width = con.linewidth, old_lines = con.totallines;
        int keep_lines = std::min(old_lines, lines), keep_width = std::min(old_width, width);
        std::fill(std::begin(con.text), std::end(con.text), static_cast<uint16_t>(CON_BLANK_CELL));
        for (int i = 0; i < keep_lines; i++) {
            int from = ((con.current - i) % old_lines + old_lines) % old_lines;
            int to = lines - 1 - i;
            memcpy(&con.text[to * width], &old[from * old_width], keep_width * sizeof(uint16_t));
        }
        con.linewidth = width;
        con.totallines = lines;
    }
    con.current = con.totallines - 1;
    con.display = con.current;
    // The next text starts on a new line: a column of the old width may lie
    // beyond the new line's end.
    con.x = 0;
    con.carriage_return = false;
}

void Con_ClearText() {
    std::fill(std::begin(con.text), std::end(con.text), static_cast<uint16_t>(CON_BLANK_CELL));
}

void Con_ClearNotify() { std::fill(std::begin(con.times), std::end(con.times), 0u); }

void Con_SkipNotify(bool skip) { con.skip_notify = skip; }

// ---------------------------------------------------------------------------
// The line editor

namespace {

bool ctrl_down() { return Key_IsDown(K_CTRL); }
bool shift_down() { return Key_IsDown(K_SHIFT); }

char* edit_text(line_editor& e) { return e.lines[e.edit_line]; }

void clear_edit_line(line_editor& e) {
    e.lines[e.edit_line][0] = 0;
    e.cursor = 0;
    e.history_line = e.edit_line;
}

// Types one character by the insert rule.
void type_char(line_editor& e, int c) {
    char* line = edit_text(e);
    int length = static_cast<int>(strlen(line));
    if (e.cursor >= EDIT_LINE_SIZE - 1) return;
    if (key_insert) {
        if (length >= EDIT_LINE_SIZE - 1) return;
        memmove(line + e.cursor + 1, line + e.cursor, length - e.cursor + 1);
        line[e.cursor] = static_cast<char>(c);
    } else {
        line[e.cursor] = static_cast<char>(c);
        if (e.cursor == length) line[e.cursor + 1] = 0;
    }
    e.cursor++;
}

// Finishes the edit line: into the history unless it repeats the previous
// line; a fresh edit line.
void commit_edit_line(line_editor& e) {
    int previous = (e.edit_line + EDIT_LINES - 1) % EDIT_LINES;
    if (strcmp(e.lines[e.edit_line], e.lines[previous]) != 0) e.edit_line = (e.edit_line + 1) % EDIT_LINES;
    clear_edit_line(e);
}

// The keypad keys that type their characters in both inputs; 0 otherwise.
int keypad_char(int key) {
    switch (key) {
    case K_KP_HOME: return '7';
    case K_KP_UPARROW: return '8';
    case K_KP_PGUP: return '9';
    case K_KP_LEFTARROW: return '4';
    case K_KP_5: return '5';
    case K_KP_RIGHTARROW: return '6';
    case K_KP_END: return '1';
    case K_KP_DOWNARROW: return '2';
    case K_KP_PGDN: return '3';
    case K_KP_INS: return '0';
    case K_KP_DEL: return '.';
    case K_KP_SLASH: return '/';
    case K_KP_MINUS: return '-';
    case K_KP_PLUS: return '+';
    default: return 0;
    }
}

void edit_key(line_editor& e, int key) {
    char* line = edit_text(e);
    int length = static_cast<int>(strlen(line));
    bool ctrl = ctrl_down();
    if ((key == 'v' && ctrl) || ((key == K_INS || key == K_KP_INS) && shift_down())) {
        if (char* clip = Sys_GetClipboardText()) {
            for (char* p = clip; *p; p++) {
                unsigned char c = static_cast<unsigned char>(*p);
                if (c == '\n' || c == '\r') c = ' ';
                // Only printable text is typed, as from the keyboard.
                if (c >= 32 && c < 127) type_char(e, c);
            }
            Z_Free(clip);
        }
        return;
    }
    if (key == K_LEFTARROW || (key == 'h' && ctrl)) {
        if (e.cursor > 0) e.cursor--;
        return;
    }
    if (key == K_RIGHTARROW) {
        if (e.cursor < length) e.cursor++;
        return;
    }
    if (key == K_UPARROW || (key == 'p' && ctrl)) {
        int old = e.history_line;
        do {
            e.history_line = (e.history_line + EDIT_LINES - 1) % EDIT_LINES;
        } while (e.history_line != e.edit_line && !e.lines[e.history_line][0]);
        if (e.history_line == e.edit_line) {
            e.history_line = old;
            return;
        }
        Com_StrCopy(line, e.lines[e.history_line], EDIT_LINE_SIZE);
        e.cursor = static_cast<int>(strlen(line));
        return;
    }
    if (key == K_DOWNARROW || (key == 'n' && ctrl)) {
        if (e.history_line == e.edit_line) return;
        do {
            e.history_line = (e.history_line + 1) % EDIT_LINES;
        } while (e.history_line != e.edit_line && !e.lines[e.history_line][0]);
        line[0] = 0;
        if (e.history_line != e.edit_line) Com_StrCopy(line, e.lines[e.history_line], EDIT_LINE_SIZE);
        e.cursor = static_cast<int>(strlen(line));
        return;
    }
    if (key == K_END) {
        e.cursor = length;
        return;
    }
    if (key == K_HOME) {
        e.cursor = 0;
        return;
    }
    if (key == K_BACKSPACE) {
        if (e.cursor > 0) {
            memmove(line + e.cursor - 1, line + e.cursor, length - e.cursor + 1);
            e.cursor--;
        }
        return;
    }
    if (key == K_DEL) {
        if (e.cursor < length) memmove(line + e.cursor, line + e.cursor + 1, length - e.cursor);
        return;
    }
    if (key == K_INS) {
        key_insert = !key_insert;
        return;
    }
    if (key >= 32 && key <= 127 && key != K_BACKSPACE) type_char(e, key);
}

}  // namespace

// ---------------------------------------------------------------------------
// Completion

namespace {

struct candidate {
    const char* name;
    const char* value;  // null for commands and aliases
};
candidate candidates[CON_MAX_CANDIDATES];
int candidate_count;
char common_prefix[128];
char completed_word[EDIT_LINE_SIZE];  // the word being completed

void add_candidate(const char* name, const char* value) {
    if (candidate_count >= CON_MAX_CANDIDATES) return;
    candidates[candidate_count++] = {name, value};
    int style = con_cmdcomplete ? con_cmdcomplete->integer : 2;
    if (candidate_count == 1 || (style < 2 && !Com_StrCaseCmp(name, completed_word))) {
        // Bounded: a variable made by `set` may have a very long name.
        Com_StrCopy(common_prefix, name, sizeof common_prefix);
        return;
    }
    if (style >= 2) {
        int i = 0;
        while (common_prefix[i] && name[i] && Com_StrNCaseCmp(&common_prefix[i], &name[i], 1) == 0) i++;
        common_prefix[i] = 0;
    }
}
void add_command(const char* name) { add_candidate(name, nullptr); }
void add_variable(const char* name, const char* value) { add_candidate(name, value); }

// Player names go into a command line: the characters that end a quoted
// argument, start a new command or expand a variable become '_'.
void safe_name(const char* name, char* out, size_t size) {
    Com_StrCopy(out, name, size);
    for (char* p = out; *p; p++)
        if (*p == ';' || *p == '"' || *p == '$' || static_cast<unsigned char>(*p) < 32) *p = '_';
}

// Ctrl+TAB in a game: the end of the line completed as a player name.
bool complete_player_name(char* line) {
    int length = static_cast<int>(strlen(line));
    int start = std::max(0, length - 15);
    for (; start < length; start++) {
        if (start > 0 && line[start - 1] != ' ') continue;
        const char* word = line + start;
        size_t word_length = strlen(word);
        for (int slot = 0; slot < 256; slot++) {
            const char* name = con_client.player_name(slot);
            if (!name || !name[0] || Com_StrNCaseCmp(name, word, word_length)) continue;
            char clean[64];
            safe_name(name, clean, sizeof clean);
            line[start] = 0;
            char result[EDIT_LINE_SIZE];
            Com_FormatBuf(result, sizeof result, "%s%s", line, clean);
            Com_StrCopy(line, result, EDIT_LINE_SIZE);
            return true;
        }
    }
    return false;
}

}  // namespace

void Con_CompleteCommandLine() {
    char* line = edit_text(con_input);
    const char* text = line;
    if (*text == '/' || *text == '\\') text++;
    if (!*text) return;
    candidate_count = 0;
    common_prefix[0] = 0;

    if (ctrl_down() && con_client.in_game()) {
        char work[EDIT_LINE_SIZE];
        Com_StrCopy(work, text, sizeof work);
        if (complete_player_name(work)) {
            Com_StrCopy(line, work, EDIT_LINE_SIZE);
            con_input.cursor = static_cast<int>(strlen(line));
        }
        return;
    }

    char kept[16] = "";
    const char* word = text;
    enum { ALL, VARIABLES, ALIASES } kind = ALL;
    if (!Com_StrNCaseCmp(text, "set ", 4) || !Com_StrNCaseCmp(text, "reset ", 6)) {
        kind = VARIABLES;
    } else if (!Com_StrNCaseCmp(text, "alias ", 6) || !Com_StrNCaseCmp(text, "unalias ", 8)) {
        kind = ALIASES;
    }
    if (kind != ALL) {
        size_t prefix = strchr(text, ' ') - text + 1;
        memcpy(kept, text, prefix);
        kept[prefix] = 0;
        word = text + prefix;
    }
    Com_StrCopy(completed_word, word, sizeof completed_word);
    if (kind == ALL) Cmd_CompleteCommand(completed_word, add_command);
    if (kind != VARIABLES) Cmd_CompleteAlias(completed_word, add_command);
    if (kind != ALIASES) Cvar_Complete(completed_word, add_variable);
    if (candidate_count == 0) return;

    int style = con_cmdcomplete ? con_cmdcomplete->integer : 2;
    char result[EDIT_LINE_SIZE];
    Com_FormatBuf(result, sizeof result, "%s%s", kept[0] ? kept : "/", common_prefix);
    if (candidate_count == 1 || style < 2) {
        size_t n = strlen(result);
        if (n + 1 < sizeof result) {
            result[n] = ' ';
            result[n + 1] = 0;
        }
    }
    Com_StrCopy(line, result, EDIT_LINE_SIZE);
    con_input.cursor = static_cast<int>(strlen(line));
    if (candidate_count > 1 && style >= 1) {
        Com_Print("]%s\n", line);
        std::sort(candidates, candidates + candidate_count,
                  [](const candidate& a, const candidate& b) { return strcmp(a.name, b.name) < 0; });
        for (int i = 0; i < candidate_count; i++) {
            if (style == 3 && candidates[i].value)
                Com_Print("   %s = %s\n", candidates[i].name, candidates[i].value);
            else
                Com_Print("   %s\n", candidates[i].name);
        }
    }
}

// ---------------------------------------------------------------------------
// Console keys

namespace {

// The echo of a typed line, with the value of a password hidden (the echo
// reaches the terminal and the log).
void echo_typed_line(const char* line) {
    const char* p = line;
    while (*p == ' ') p++;
    size_t first = strcspn(p, " ");
    bool secret = (first == 13 && !Com_StrNCaseCmp(p, "rcon_password", 13)) ||
                  (first == 8 && !Com_StrNCaseCmp(p, "password", 8));
    const char* value = p + first;
    if (!secret && ((first == 3 && !Com_StrNCaseCmp(p, "set", 3)) || (first == 4 && !Com_StrNCaseCmp(p, "seta", 4)))) {
        const char* name = value;
        while (*name == ' ') name++;
        size_t name_length = strcspn(name, " ");
        char lowered[EDIT_LINE_SIZE];
        for (size_t i = 0; i < name_length && i + 1 < sizeof lowered; i++)
            lowered[i] = static_cast<char>(name[i] >= 'A' && name[i] <= 'Z' ? name[i] + 32 : name[i]);
        lowered[std::min(name_length, sizeof lowered - 1)] = 0;
        if (strstr(lowered, "password")) {
            secret = true;
            value = name + name_length;
        }
    }
    while (*value == ' ') value++;
    if (secret && *value)
        Com_Print("]%.*s********\n", static_cast<int>(value - line), line);
    else
        Com_Print("]%s\n", line);
}

bool cell_is_blank(uint16_t cell) { return cell == CON_BLANK_CELL; }

bool line_contains(int line, const char* text) {
    const uint16_t* cells = Con_Line(line);
    size_t n = strlen(text);
    for (int start = 0; start + static_cast<int>(n) <= con.linewidth; start++) {
        size_t i = 0;
        for (; i < n; i++) {
            int c = cells[start + i] & 0x7f;
            int t = static_cast<unsigned char>(text[i]);
            if (c >= 'A' && c <= 'Z') c += 32;
            if (t >= 'A' && t <= 'Z') t += 32;
            if (c != t) break;
        }
        if (i == n) return true;
    }
    return false;
}

}  // namespace

void Key_Console(int key) {
    char* line = edit_text(con_input);
    bool ctrl = ctrl_down();
    if (key == K_TAB) {
        Con_CompleteCommandLine();
        return;
    }
    if (key == K_ENTER || key == K_KP_ENTER) {
        const char* command = line;
        if (*command == '/' || *command == '\\') command++;
        Cbuf_AddText(command);
        Cbuf_AddText("\n");
        echo_typed_line(line);
        commit_edit_line(con_input);
        if (con_client.disconnected()) con_client.update_screen();
        return;
    }
    if (key == 'l' && ctrl) {
        Con_ClearText();
        return;
    }
    bool wheel = con_mwheel && con_mwheel->integer;
    if (key == K_PGDN || key == K_KP_PGDN || (key == K_MWHEELDOWN && wheel)) {
        con.display = std::min(con.display + scroll_lines(), con.current);
        return;
    }
    if (key == K_PGUP || key == K_KP_PGUP || (key == K_MWHEELUP && wheel)) {
        con.display = std::max(con.display - scroll_lines(), Con_OldestLine());
        return;
    }
    if (key == K_HOME && (ctrl || !line[0])) {
        int rows = (con.vislines - 30) / 8;
        for (int l = Con_OldestLine(); l <= con.current; l++) {
            const uint16_t* cells = Con_Line(l);
            if (std::all_of(cells, cells + con.linewidth, cell_is_blank)) continue;
            if (l < con.display - rows + 5 && l + rows - 5 < con.current) con.display = l + rows - 5;
            break;
        }
        return;
    }
    if ((key == K_UPARROW || key == K_DOWNARROW) && ctrl && line[0] && line[0] != ' ') {
        int step = key == K_UPARROW ? -1 : 1;
        for (int l = con.display + step; l >= Con_OldestLine() && l <= con.current; l += step) {
            if (line_contains(l, line)) {
                con.display = l;
                break;
            }
        }
        return;
    }
    if ((key == K_END || key == K_KP_END) && (ctrl || !line[0])) {
        con.display = con.current;
        return;
    }
    if (int c = keypad_char(key)) {
        type_char(con_input, c);
        return;
    }
    edit_key(con_input, key);
}

// ---------------------------------------------------------------------------
// Chat input

int Con_ChatCommand(const char* text, bool team, char* out, int size) {
    int n = Com_FormatBuf(out, size, "%s \"", team ? "say_team" : "say");
    for (const char* p = text; *p && n + 3 < size; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"') c = '\'';
        if (c < 32) c = ' ';
        out[n++] = static_cast<char>(c);
    }
    out[n++] = '"';
    out[n++] = '\n';
    out[n] = 0;
    return n;
}

void Key_Message(int key) {
    char* line = edit_text(chat_input);
    if (key == K_ENTER || key == K_KP_ENTER) {
        if (line[0]) {
            char command[EDIT_LINE_SIZE + 16];
            Con_ChatCommand(line, chat_team, command, sizeof command);
            Cbuf_AddText(command);
            commit_edit_line(chat_input);
        }
        *con_client.key_dest = DEST_GAME;
        return;
    }
    if (key == K_ESCAPE) {
        clear_edit_line(chat_input);
        *con_client.key_dest = DEST_GAME;
        return;
    }
    if (int c = keypad_char(key)) {
        type_char(chat_input, c);
        return;
    }
    edit_key(chat_input, key);
}

// ---------------------------------------------------------------------------
// Toggling

namespace {

// Closes any menu: back to the game, every held key released, a set
// `paused` cleared.
void close_menu() {
    con_client.close_menu();
    *con_client.key_dest = DEST_GAME;
    Key_ClearStates();
    if (Cvar_IntValue("paused")) Cvar_Set("paused", "0");
}

}  // namespace

void Con_ToggleConsole() {
    con_client.end_loading_plaque();
    if (con_client.disconnected()) {
        // Nothing else to show: the console stays.
        *con_client.key_dest = DEST_CONSOLE;
        return;
    }
    bool was_console = *con_client.key_dest == DEST_CONSOLE;
    clear_edit_line(con_input);
    close_menu();
    if (!was_console) {
        *con_client.key_dest = DEST_CONSOLE;
        if (con_client.single_player() && !Cvar_IntValue("paused")) Cvar_Set("paused", "1");
    }
}

namespace {

void ToggleChat_f() {
    clear_edit_line(con_input);
    if (*con_client.key_dest != DEST_CONSOLE) {
        *con_client.key_dest = DEST_CONSOLE;
    } else if (con_client.in_game()) {
        close_menu();
    }
}

void open_chat(bool team) {
    if (!con_client.in_game()) return;
    chat_team = team;
    *con_client.key_dest = DEST_MESSAGE;
}
void MessageMode_f() { open_chat(false); }
void MessageMode2_f() { open_chat(true); }

void Clear_f() { Con_ClearText(); }

// ---------------------------------------------------------------------------
// Dump

void Dump_f() {
    if (Cmd_ArgCount() != 2) {
        Com_Print("usage: %s <filename>\n", Cmd_Arg(0));
        return;
    }
    const char* name = Cmd_Arg(1);
    if (strstr(name, "..") || strchr(name, '/') || strchr(name, '\\')) {
        Com_Print("Con_Dump_f: Illegal filename.\n");
        return;
    }
    char file_name[MAX_OSPATH];
    char path[MAX_OSPATH];
    // A name too long for the path is refused whole: cutting it could
    // change the file's extension.
    if (Com_FormatBuf(file_name, sizeof file_name, "%s.txt", name) >= static_cast<int>(sizeof file_name) ||
        Com_FormatBuf(path, sizeof path, "%s/%s", FS_Gamedir(), file_name) >= static_cast<int>(sizeof path)) {
        Com_Print("Con_Dump_f: Illegal filename.\n");
        return;
    }
    FILE* file = FS_OpenWriteStdio(file_name, "wb");
    if (!file) {
        Com_Print("Con_Dump_f: Couldn't open %s for writing.\n", path);
        return;
    }
    int first = Con_OldestLine();
    for (; first <= con.current; first++) {
        const uint16_t* cells = Con_Line(first);
        if (!std::all_of(cells, cells + con.linewidth, [](uint16_t c) { return (c & 0xff) == ' '; })) break;
    }
    char text[1024];
    for (int l = first; l <= con.current; l++) {
        const uint16_t* cells = Con_Line(l);
        int n = 0;
        for (int i = 0; i < con.linewidth && n < static_cast<int>(sizeof text) - 1; i++) {
            char c = static_cast<char>(cells[i] & 0x7f);
            // The dump is plain text: control characters become blanks.
            if (c < 32 || c == 127) c = ' ';
            text[n++] = c;
        }
        while (n > 0 && text[n - 1] == ' ') n--;
        text[n++] = '\n';
        fwrite(text, 1, n, file);
    }
    fclose(file);
    Com_Print("Dumped console text to %s.\n", path);
}

void notifylines_changed(cvar_record* var, const char*) {
    if (var->integer < 0)
        Cvar_ForceSet(var->name, "0");
    else if (var->integer > 8)
        Cvar_ForceSet(var->name, "8");
}

void scrlines_changed(cvar_record* var, const char*) {
    if (var->integer <= 0) Cvar_ForceSet(var->name, "1");
}

}  // namespace

// ---------------------------------------------------------------------------
// Drawing

int Con_DownloadBar(const char* name, int percent, int bytes, int linewidth, char* out, int size) {
    percent = std::clamp(percent, 0, 100);
    const char* slash = strrchr(name, '/');
    const char* base = slash ? slash + 1 : name;
    int third = linewidth / 3;
    int name_length = static_cast<int>(strlen(base));
    int run;
    char shown[256];
    if (name_length > third) {
        run = linewidth - 7 * linewidth / 40 - third - 11;
        Com_FormatBuf(shown, sizeof shown, "%.*s...", std::min(third, 250), base);
    } else {
        run = linewidth - 7 * linewidth / 40 - name_length - 20;
        Com_StrCopy(shown, base, sizeof shown);
    }
    int n = Com_FormatBuf(out, size, "%s: ", shown);
    n = std::min(n, size - 1);
    run = std::max(run, 1);
    int mark = run * percent / 100;
    if (mark >= run) mark = run - 1;
    auto put = [&](char c) {
        if (n < size - 1) out[n++] = c;
    };
    put(static_cast<char>(128));
    for (int i = 0; i < run; i++) put(static_cast<char>(i == mark ? 131 : 129));
    put(static_cast<char>(130));
    out[n] = 0;
    char tail[64];
    Com_FormatBuf(tail, sizeof tail, " %02d%% (%.02f KB)", percent, bytes / 1024.0);
    for (const char* p = tail; *p; p++) put(*p);
    out[n] = 0;
    return n;
}

namespace {

// Draws one stored line with its colours, in one call: the row of cells
// is handed over as it is (trailing blanks left out), so nothing is
// formatted per frame.
void draw_cells(int x, int y, const uint16_t* cells, int count, float alpha, bool coloured) {
    static uint16_t row[CON_MAX_LINE_WIDTH + 1];
    while (count > 0 && (cells[count - 1] & 0xff) == ' ') count--;
    if (count == 0) return;
    memcpy(row, cells, count * sizeof(uint16_t));
    row[count] = 0;
    re.DrawColoredString(x, y, row, alpha, coloured);
}

// The chat line being typed, scrolled so that the cursor stays in view,
// with its blinking cursor.
void draw_chat_line(int y) {
    const char* prompt = chat_team ? "say_team:" : "say:";
    int x = chat_team ? 88 : 48;
    re.DrawString(8, y, prompt, 7, 1.0f, false);
    const char* text = edit_text(chat_input);
    int length = static_cast<int>(strlen(text));
    int room = con.linewidth - x / 8;
    int start = 0, cursor_column = chat_input.cursor;
    if (chat_input.cursor >= room + 2) {
        start = chat_input.cursor - room - 1;
        cursor_column = room + 1;
    }
    char shown[EDIT_LINE_SIZE];
    Com_StrCopy(shown, text + std::min(start, length), sizeof shown);
    if (room + 2 >= 0 && room + 2 < static_cast<int>(sizeof shown)) shown[room + 2] = 0;
    re.DrawString(x, y, shown, 7, 1.0f, false);
    if (con_client.realtime() & 256) {
        if (chat_input.cursor >= length || !key_insert)
            re.DrawChar(x + cursor_column * 8, y, 11, 7, 1.0f);
        else
            re.DrawChar(x + cursor_column * 8, y + 4, '_', 7, 1.0f);
    }
}

}  // namespace

void Con_DrawConsole(float fraction, bool see_through) {
    int width = con_client.video_width(), height = con_client.video_height();
    int lines = std::min(static_cast<int>(height * fraction), height);
    if (lines < 1) return;

    float alpha = see_through && con_alpha ? con_alpha->value : 1.0f;
    re.DrawStretchPic(0, lines - height, width, height, "conback", alpha);

    char version[64];
    int length = Com_FormatBuf(version, sizeof version, "%s v%s", T2_PRODUCT, T2_VERSION_NUMBER);
    re.DrawString(width - 4 - length * 8, lines - 12, version, 7, 1.0f, false);

    con.vislines = lines;
    int rows = (lines - 22) / 8;
    int y = lines - 30;
    if (con.display != con.current) {
        for (int x = 0; x < con.linewidth; x += 4) re.DrawChar((x + 1) * 8, y, '^', 7, 1.0f);
        y -= 8;
        rows--;
    }
    for (int l = con.display; rows > 0 && l >= Con_OldestLine() && l >= 0; l--, rows--, y -= 8)
        draw_cells(8, y, Con_Line(l), con.linewidth, 1.0f, true);

    const char* name;
    int percent, bytes;
    if (con_client.download_progress(&name, &percent, &bytes)) {
        char bar[1200];
        Con_DownloadBar(name, percent, bytes, con.linewidth, bar, sizeof bar);
        re.DrawString(8, lines - 12, bar, 7, 1.0f, false);
    }

    int dest = *con_client.key_dest;
    if (dest == DEST_MENU || (dest != DEST_CONSOLE && con_client.in_game())) return;
    int input_y = lines - 22;
    re.DrawChar(8, input_y, ']', 7, 1.0f);
    const char* text = edit_text(con_input);
    // The line scrolls sideways so that the cursor stays in view.
    int visible = std::max(1, con.linewidth - 2);
    int first = std::max(0, con_input.cursor - visible + 1);
    char shown[EDIT_LINE_SIZE];
    Com_StrCopy(shown, text + std::min<int>(first, static_cast<int>(strlen(text))), sizeof shown);
    if (static_cast<int>(strlen(shown)) > visible) shown[visible] = 0;
    re.DrawString(16, input_y, shown, 7, 1.0f, false);
    if (con_client.realtime() & 256) {
        int cx = 16 + (con_input.cursor - first) * 8;
        bool at_end = con_input.cursor >= static_cast<int>(strlen(text));
        if (at_end || !key_insert)
            re.DrawChar(cx, input_y, 11, 7, 1.0f);
        else
            re.DrawChar(cx, input_y + 4, '_', 7, 1.0f);
    }
}

void Con_DrawNotify() {
    if (!con.initialized) return;
    unsigned now = con_client.realtime();
    int lines = con_notifylines ? con_notifylines->integer : 4;
    int life = con_notifytime ? static_cast<int>(con_notifytime->value * 1000) : 3000;
    int fade = con_notifyfade ? static_cast<int>(con_notifyfade->value * 1000) : 0;
    cvar_record* textcolors = Cvar_Get("cl_textcolors", nullptr, 0);
    bool coloured = !textcolors || textcolors->integer;
    int y = 0;
    for (int i = std::max(0, con.current - lines + 1); i <= con.current; i++) {
        unsigned time = con.times[i & (CON_NOTIFY_TIMES - 1)];
        if (time == 0 || now - time > static_cast<unsigned>(life)) continue;
        float alpha = 1.0f;
        if (fade) {
            int remaining = static_cast<int>(time + life - now);
            int span = std::min(fade, life);
            alpha = remaining <= 0 ? 0.0f : remaining < span ? static_cast<float>(remaining) / span : 1.0f;
        }
        if (alpha <= 0) continue;
        draw_cells(8, y, Con_Line(i), con.linewidth, alpha, coloured);
        y += 8;
    }
    if (*con_client.key_dest == DEST_MESSAGE) draw_chat_line(y);
}

// ---------------------------------------------------------------------------
// Start and reset

void Con_Init() {
    con.linewidth = -1;
    con.totallines = 0;
    Con_CheckResize();
    con.initialized = true;
    Com_Print("Console initialized.\n");

    con_notifytime = Cvar_Get("con_notifytime", "3", 0);
    con_notifylines = Cvar_Get("con_notifylines", "4", CV_ARCHIVE);
    con_notifyfade = Cvar_Get("con_notifyfade", "0", CV_ARCHIVE);
    con_scrlines = Cvar_Get("con_scrlines", "2", CV_ARCHIVE);
    con_mwheel = Cvar_Get("con_mwheel", "1", 0);
    con_cmdcomplete = Cvar_Get("con_cmdcomplete", "2", 0);
    con_alpha = Cvar_Get("con_alpha", "0.6", CV_ARCHIVE);
    con_notifylines->changed = notifylines_changed;
    con_scrlines->changed = scrlines_changed;
    notifylines_changed(con_notifylines, nullptr);
    scrlines_changed(con_scrlines, nullptr);

    Cmd_AddCommand("toggleconsole", Con_ToggleConsole);
    Cmd_AddCommand("togglechat", ToggleChat_f);
    Cmd_AddCommand("messagemode", MessageMode_f);
    Cmd_AddCommand("messagemode2", MessageMode2_f);
    Cmd_AddCommand("clear", Clear_f);
    Cmd_AddCommand("condump", Dump_f);
}

void Con_Reset() {
    if (con_notifylines) {
        con_notifylines->changed = nullptr;
        con_scrlines->changed = nullptr;
    }
    con_notifytime = con_notifylines = con_notifyfade = con_scrlines = con_mwheel = con_cmdcomplete = con_alpha =
        nullptr;
    memset(&con, 0, sizeof con);
    memset(&con_input, 0, sizeof con_input);
    memset(&chat_input, 0, sizeof chat_input);
    chat_team = false;
    key_insert = true;
    candidate_count = 0;
    default_key_dest = 0;
    con_client = default_hooks;
}
