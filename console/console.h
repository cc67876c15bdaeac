// The console: the program's text window. Every printed line lands in its
// scroll-back buffer of coloured character cells; it is drawn as a drop-down
// over the game (or full screen when no game is on), and it has an input line
// with history, clipboard paste, scroll-back search and completion of
// commands, aliases, variables and player names. It also owns the one-line
// chat input (`messagemode`, `messagemode2`) that sends `say` and `say_team`,
// the commands `toggleconsole`, `togglechat`, `clear` and `condump`, and the
// console variables.
//
// The console sits below the client: what it needs to know of the client
// (where keys go, whether a game is on, the clock, player names, a download
// in progress, the menus) comes through the table `con_client`, which the
// client fills at start-up; every entry has a safe default, so the console
// runs and is tested alone. Text the console stores or echoes comes partly
// from outside (server prints, player names, the clipboard); it never
// reaches the terminal or the log with control bytes in it, and chat text
// cannot break out of the quoted `say` argument.
#pragma once

#include <cstdint>

#include "console/keys.h"

// ---- sizes ----
constexpr int CON_TEXTSIZE = 65536;  // cells in the scroll-back buffer
constexpr int CON_NOTIFY_TIMES = 8;  // recent lines that carry a notify time
constexpr int CON_BLANK_CELL = (7 << 8) | ' ';
constexpr int EDIT_LINES = 32;       // history ring of each line editor
constexpr int EDIT_LINE_SIZE = 256;  // bytes of one editor line (255 characters)
constexpr int CON_MAX_CANDIDATES = 1024;
constexpr int CON_MAX_LINE_WIDTH = 2048;  // a wider screen keeps lines of this width (32 lines at least)

// The scroll-back buffer. A cell holds the character in its low 8 bits
// (bit 7 selects the alternate character set) and the colour 0..7 in bits
// 8 to 10. Line n is stored at row n modulo totallines.
struct console_record {
    bool initialized;
    uint16_t text[CON_TEXTSIZE];
    int current;         // the line being written (grows without limit)
    int x;               // column of the next character
    int display;         // the newest line shown at the bottom of the view
    int linewidth;       // characters per line
    int totallines;      // lines the buffer holds
    bool carriage_return;  // a "\r" was printed: the next text overwrites the line
    int vislines;        // the console's height in pixels at the last draw
    unsigned times[CON_NOTIFY_TIMES];  // realtime a recent line began; 0: not a notify line
    bool skip_notify;    // new lines get no notify time
};
extern console_record con;

// One line editor (the console input and the chat input each have one):
// a ring of lines, the one being edited and the history.
struct line_editor {
    char lines[EDIT_LINES][EDIT_LINE_SIZE];
    int edit_line;     // the line being edited
    int history_line;  // the line recalled last
    int cursor;        // 0..255
};
extern line_editor con_input;
extern line_editor chat_input;
extern bool chat_team;   // the chat input sends say_team
extern bool key_insert;  // insert mode (the default) or overwrite mode, shared

// What the console asks of the client (filled by the client; the defaults
// describe a program with no client: disconnected, clock 0, no players).
struct console_client_hooks {
    // Where key events go (the client's cls.key_dest); never null.
    int32_t* key_dest;
    // A game is on (connected and the level shown).
    bool (*in_game)();
    // Not connected to any server.
    bool (*disconnected)();
    // The client's millisecond clock of the frame (realtime).
    unsigned (*realtime)();
    // The 2D screen's width and height in pixels (0 when unknown).
    int (*video_width)();
    int (*video_height)();
    // The name of player slot `slot` (0..255), or null or "" for an empty slot.
    const char* (*player_name)(int slot);
    // A single-player game: one client, a local server, no demo playing.
    bool (*single_player)();
    // Ends the loading plaque.
    void (*end_loading_plaque)();
    // Draws the screen at once (typed commands show their output while
    // disconnected, when no frame may come for a while).
    void (*update_screen)();
    // The menus: closing them (the console then returns to the game,
    // releases the held keys and clears a set `paused`), opening the main
    // menu, and their key handler.
    void (*close_menu)();
    void (*open_main_menu)();
    void (*menu_key)(int key, bool down);
    // The player's layout (scores, inventory) is showing: ESCAPE puts it away.
    bool (*layout_showing)();
    // A download in progress: its name, percentage and bytes so far; false
    // when there is none.
    bool (*download_progress)(const char** name, int* percent, int* bytes);
};
extern console_client_hooks con_client;

// ---- start, stop ----
// Sets up the buffer for the current video width, prints "Console
// initialized.", registers the variables (con_notifytime, con_notifylines,
// con_notifyfade, con_scrlines, con_mwheel, con_cmdcomplete, con_alpha) and
// the commands (toggleconsole, togglechat, messagemode, messagemode2, clear,
// condump) and starts taking printed text.
void Con_Init();
// Forgets everything (text, history, hooks, variables), for tests and a
// program that starts the engine again in one process.
void Con_Reset();

// ---- text ----
// Appends printed text, honouring the print markers of core/common.h and
// "^0".."^7" colour codes; does nothing before Con_Init.
void Con_Print(const char* text);
// Starts a new line (the view follows when it was at the bottom).
void Con_Linefeed();
// Adapts the buffer to the current video width, keeping the newest lines.
void Con_CheckResize();
// Fills the buffer with blank cells (`clear`, Ctrl+L).
void Con_ClearText();
// No line is shown as a notify line any more.
void Con_ClearNotify();
// While set, new lines get no notify time.
void Con_SkipNotify(bool skip);
// The stored line `line` (a running line number): linewidth cells.
const uint16_t* Con_Line(int line);
// The oldest line still stored.
int Con_OldestLine();

// ---- drawing ----
// Draws the console over the top `fraction` of the screen through the
// renderer's 2D calls; see-through with con_alpha when asked.
void Con_DrawConsole(float fraction, bool see_through);
// Draws the recent lines still within con_notifytime at the top of the
// screen (fading over con_notifyfade), at most con_notifylines of them,
// and the chat line while it is being typed.
void Con_DrawNotify();
// The text of the download bar for a file `name` at `percent` (clamped to
// 0..100) with `bytes` received, for a console of `linewidth` characters,
// into out (at most size - 1 characters). Returns the length.
int Con_DownloadBar(const char* name, int percent, int bytes, int linewidth, char* out, int size);

// ---- keys ----
// A key for the console input (Key_Event calls it).
void Key_Console(int key);
// A key for the chat input.
void Key_Message(int key);
// Opens or closes the console (`toggleconsole`, the backquote key).
void Con_ToggleConsole();
// The text the chat line sends for `text`: say "text" (say_team with
// `team`), a double quote inside turned into a single quote so the text stays
// one argument. Returns the length written into out.
int Con_ChatCommand(const char* text, bool team, char* out, int size);
// TAB: completes the console input line (also for tests).
void Con_CompleteCommandLine();
