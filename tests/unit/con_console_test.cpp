// The console: printing into the cells (markers, colours, wrapping, "\r"),
// resizing, notify times, the line editor, completion, chat, toggling,
// condump and drawing through a recording renderer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/console.h"
#include "core/core.h"
#include "renderer/renderer.h"
#include "tests/support/core_fixture.h"
#include "tests/unit/cmd_test_support.h"

namespace {

// Drives the console through its own calls and compares stored cells, edit lines, printed text and
// recorded draw calls with expected values. The globals below are what the console sees of the
// screen, the clock and the game: SetUp resets them and points con_client at hooks that read them,
// so a test changes a global and then calls Con_CheckResize, a print or a draw to see the effect.
// Keys go in through Key_Console or Key_Message, and commands through Cbuf_ExecuteText. Drawing
// tests also replace the functions in re and look the calls up in draws. The download bar and
// condump tests run without the fixture.
int test_width = 640;
int test_height = 480;
unsigned test_clock = 0;
bool test_in_game = false;
bool test_disconnected = true;
std::vector<std::string> test_players;

int width_hook() { return test_width; }
int height_hook() { return test_height; }
unsigned clock_hook() { return test_clock; }
bool in_game_hook() { return test_in_game; }
bool disconnected_hook() { return test_disconnected; }
// Expects a slot of 0 or more and gives null for a slot past the list. The text belongs to
// test_players, so the pointer is good only until that vector changes.
const char* player_hook(int slot) {
    return slot < static_cast<int>(test_players.size()) ? test_players[slot].c_str() : nullptr;
}

// The console started on a 640-pixel screen (78 columns).
struct ConsoleTest : testing::Test {
    // The hooks must be in place before Con_Init so that the console starts at the width set here:
    // 640 / 8 - 2 = 78 columns.
    void SetUp() override {
        test_width = 640;
        test_height = 480;
        test_clock = 0;
        test_in_game = false;
        test_disconnected = true;
        test_players.clear();
        t2_core_init_for_tests();
        Key_Init();
        con_client.video_width = width_hook;
        con_client.video_height = height_hook;
        con_client.realtime = clock_hook;
        con_client.in_game = in_game_hook;
        con_client.disconnected = disconnected_hook;
        con_client.player_name = player_hook;
        Con_Init();
        // Tests compare the recorded words exactly, so words left by an earlier test would make
        // them fail.
        cmdtest::recorded().clear();
    }
    // Key state outlives a test; a modifier left held would change what the next test's keys do.
    void TearDown() override { Key_SetDown(K_CTRL, false), Key_SetDown(K_SHIFT, false); }
};

// The text of a stored line (7 bits, trailing blanks removed).
std::string line_text(int line) {
    const uint16_t* cells = Con_Line(line);
    std::string text;
    // The mask drops the colour bits and also bit 7, so alternate and plain text compare equal
    // here.
    for (int i = 0; i < con.linewidth; i++) text += static_cast<char>(cells[i] & 0x7f);
    // For a blank line find_last_not_of returns npos, and npos + 1 wraps to 0, so the whole text
    // is erased and "" is returned.
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
}

// The colour of each character of a line as digits.
std::string line_colours(int line, int count) {
    const uint16_t* cells = Con_Line(line);
    std::string colours;
    // Bits 8 to 10 of a cell hold the colour: 0x0261 is an 'a' in colour 2 and gives the digit
    // '2'.
    for (int i = 0; i < count; i++) colours += static_cast<char>('0' + ((cells[i] >> 8) & 7));
    return colours;
}

// Looks up con_input.edit_line anew at each call, so it follows the editor when Enter or the
// history keys have been used.
std::string edit_line() { return con_input.lines[con_input.edit_line]; }

// The cast keeps bytes above 127 positive where char is signed, as a key code must not be
// negative. Enter is not pressed, so the text stays in the line.
void type(const char* text) {
    for (const char* p = text; *p; p++) Key_Console(static_cast<unsigned char>(*p));
}

TEST_F(ConsoleTest, MarkersAndColourCodesSetTheCells) {
    ASSERT_EQ(con.linewidth, 78);
    // Leading bytes 1 and 2 set bit 7 on the cells, 3 turns on colour codes through the text, and
    // 4 accepts one code at the start. In "a^1bc^2d" the codes take no cells: a keeps 7, b and c
    // get 1, d gets 2. Literals such as "\x01" "alt" are split because the 'a' would otherwise be
    // read as a further hex digit.
    const struct {
        const char* text;
        const char* line;     // the line the text leaves
        const char* colours;  // colour of its first characters
        bool alternate;       // bit 7 on its characters
    } cases[] = {
        {"plain\n", "plain", "77777", false},
        {"\x01" "alt\n", "alt", "777", true},
        {"\x02" "alt\n", "alt", "777", true},
        {"\x03" "a^1bc^2d\n", "abcd", "7112", false},
        {"\x03^3x ^8y\n", "x ^8y", "33333", false},  // ^8 is no colour code
        {"\x04^2abc ^3d\n", "abc ^3d", "2222222", false},  // one leading code only
        {"x^1y\n", "x^1y", "7777", false},  // without a marker codes are text
    };
    for (const auto& c : cases) {
        Con_Print(c.text);
        // A trailing "\n" does not move con.current yet: it still names the line just finished,
        // and the next print opens a new one.
        int line = con.current;
        EXPECT_EQ(line_text(line), c.line) << c.text;
        EXPECT_EQ(line_colours(line, static_cast<int>(strlen(c.colours))), c.colours) << c.text;
        // Looks at the first cell alone as a sample for bit 7.
        EXPECT_EQ((Con_Line(line)[0] & 0x80) != 0, c.alternate) << c.text;
    }
    // A line break resets the colour to white.
    Con_Print("\x03^1red\nwhite\n");
    // One call printed two lines, so the red one is just above the newest.
    EXPECT_EQ(line_colours(con.current - 1, 3), "111");
    EXPECT_EQ(line_colours(con.current, 5), "77777");
}

TEST_F(ConsoleTest, WordsWrapAndOverlongWordsSplit) {
    // 70 letters and a blank use 71 columns; the 11 letters of "wordwrapped" would reach 82 of 78,
    // so the whole word moves down.
    std::string first(70, 'a');
    Con_Print((first + " wordwrapped\n").c_str());
    EXPECT_EQ(line_text(con.current - 1), first);
    EXPECT_EQ(line_text(con.current), "wordwrapped");

    // A word longer than the line cannot be saved by wrapping, so it starts where it stands: "x "
    // takes 2 columns, 76 letters fill the line and the other 24 go to the next.
    std::string longword(100, 'b');
    Con_Print(("x " + longword + "\n").c_str());
    EXPECT_EQ(line_text(con.current - 1), "x " + std::string(76, 'b'));
    EXPECT_EQ(line_text(con.current), std::string(24, 'b'));
    // After a split the next short word wraps as usual.
    Con_Print((std::string(77, 'c') + " dd\n").c_str());
    // 77 letters and the blank fill all 78 columns, which leaves "dd" a line of its own.
    EXPECT_EQ(line_text(con.current), "dd");
}

TEST_F(ConsoleTest, CarriageReturnOverwritesTheLine) {
    Con_Print("before\n");
    int line = con.current;
    Con_Print("loading 10%\r");
    Con_Print("loading 90%\r");
    Con_Print("done\n");
    // Three prints used up a single new line, because "\r" sends the next print back to the same
    // one.
    EXPECT_EQ(con.current, line + 1);
    // Equality with "done" shows that the old text is cleared first; writing over "loading 90%"
    // alone would leave "ing 90%" behind it.
    EXPECT_EQ(line_text(con.current), "done");
    EXPECT_EQ(line_text(line), "before");
}

TEST_F(ConsoleTest, NotifyTimesFollowTheClockAndTheSkipFlag) {
    test_clock = 1234;
    Con_Print("seen\n");
    // con.times is a ring of 8 entries, indexed by the low three bits of the line number.
    EXPECT_EQ(con.times[con.current & 7], 1234u);
    Con_SkipNotify(true);
    test_clock = 2000;
    Con_Print("hidden\n");
    // A line printed under the skip flag gets time 0, which the notify drawing takes as no time at
    // all.
    EXPECT_EQ(con.times[con.current & 7], 0u);
    Con_SkipNotify(false);
    Con_Print("again\n");
    EXPECT_EQ(con.times[con.current & 7], 2000u);
    Con_ClearNotify();
    for (unsigned t : con.times) EXPECT_EQ(t, 0u);
}

TEST_F(ConsoleTest, ResizeKeepsTheNewestLinesCut) {
    // Lines times columns stays just inside a buffer of fixed size: 840 * 78 = 65520 cells here,
    // and 1724 * 38 = 65512 after the resize. Narrower lines therefore mean more of them.
    ASSERT_EQ(con.totallines, 840);
    for (int i = 0; i < 2000; i++) Con_Print(("line " + std::to_string(i) + " " + std::string(60, 'z') + "\n").c_str());
    test_width = 320;
    Con_CheckResize();
    EXPECT_EQ(con.linewidth, 38);
    EXPECT_EQ(con.totallines, 1724);
    // The kept text is moved to the end of the buffer, so the newest line has the last index, 1724
    // - 1.
    EXPECT_EQ(con.current, 1723);
    EXPECT_EQ(con.display, con.current);
    EXPECT_EQ(line_text(con.current), ("line 1999 " + std::string(28, 'z')));
    // The 640-pixel buffer held 840 lines: all of them are kept, the rest is blank.
    EXPECT_EQ(line_text(con.current - 839), ("line 1160 " + std::string(28, 'z')));
    // The line before the oldest kept one must be blank, not a leftover of the old layout.
    EXPECT_EQ(line_text(con.current - 840), "");
    // Back to a wider screen: the lines keep their 38 characters.
    test_width = 640;
    Con_CheckResize();
    EXPECT_EQ(line_text(con.current), ("line 1999 " + std::string(28, 'z')));
    EXPECT_EQ(line_text(con.current - 839), ("line 1160 " + std::string(28, 'z')));
}

TEST_F(ConsoleTest, NoVideoWidthTwiceKeepsTheText) {
    // A width of 0 would give a negative column count, so the console falls back to 38 columns,
    // the same as for 320 pixels.
    test_width = 0;
    Con_CheckResize();
    EXPECT_EQ(con.linewidth, 38);
    Con_Print("kept\n");
    // The fallback must be compared with the width already in use; taking 0 for a change on each
    // call would lay the buffer out again for nothing.
    Con_CheckResize();
    EXPECT_EQ(line_text(con.current), "kept");
}

TEST_F(ConsoleTest, ResizeWithAPartialLineStartsAFreshLine) {
    test_width = 1920;
    Con_CheckResize();
    ASSERT_EQ(con.linewidth, 238);
    // Without "\n" the print position stays at column 200, far outside the 38 columns that follow.
    Con_Print(std::string(200, 'p').c_str());
    test_width = 320;
    Con_CheckResize();
    // A word as long as the line is not wrapped: it must still start at a
    // column inside the new line (the buffer is checked by the sanitizers).
    Con_Print((std::string(40, 'q') + "\n").c_str());
    // 40 letters fill the 38 columns from column 0 and spill two, so the old position 200 was
    // dropped by the resize.
    EXPECT_EQ(line_text(con.current - 1), std::string(38, 'q'));
    EXPECT_EQ(line_text(con.current), "qq");
}

TEST_F(ConsoleTest, LineEditorKeys) {
    // Each row gives the keys pressed on an empty line and the text and cursor they must leave. In
    // the overwrite row x, y and z replace a, b and c, and w extends the line, which puts the
    // cursor at 4; the second K_INS turns insert mode back on. Keypad keys type the character
    // printed on them, so K_KP_HOME gives 7.
    const struct {
        const char* what;
        std::vector<int> keys;
        const char* line;
        int cursor;
    } cases[] = {
        {"typing", {'a', 'b', 'c'}, "abc", 3},
        {"insert in the middle", {'a', 'c', K_LEFTARROW, 'b'}, "abc", 2},
        {"backspace", {'a', 'b', 'c', K_LEFTARROW, K_BACKSPACE}, "ac", 1},
        {"delete", {'a', 'b', 'c', K_HOME, K_DEL}, "bc", 0},
        {"right stops at the end", {'a', K_RIGHTARROW, K_RIGHTARROW}, "a", 1},
        {"left stops at 0", {'a', K_LEFTARROW, K_LEFTARROW}, "a", 0},
        {"overwrite", {'a', 'b', 'c', K_HOME, K_INS, 'x', 'y', 'z', 'w', K_INS}, "xyzw", 4},
        {"keypad types", {K_KP_HOME, K_KP_PLUS, K_KP_DEL, K_KP_SLASH, K_KP_INS}, "7+./0", 5},
        {"end then type", {'a', 'b', K_HOME, K_END, 'c'}, "abc", 3},
    };
    for (const auto& c : cases) {
        con_input.lines[con_input.edit_line][0] = 0;
        con_input.cursor = 0;
        // key_insert is a global that K_INS flips, so a row must not depend on how the last one
        // left it.
        key_insert = true;
        for (int k : c.keys) Key_Console(k);
        EXPECT_EQ(edit_line(), c.line) << c.what;
        EXPECT_EQ(con_input.cursor, c.cursor) << c.what;
    }
}

TEST_F(ConsoleTest, LineLimitInInsertAndOverwriteMode) {
    // 255 characters is the most the edit line takes; the next key in insert mode is dropped and
    // leaves the cursor where it was.
    std::string full(255, 'x');
    type(full.c_str());
    EXPECT_EQ(edit_line().size(), 255u);
    Key_Console(K_HOME);
    Key_Console('y');  // insert mode: a full line takes no more
    EXPECT_EQ(edit_line(), full);
    EXPECT_EQ(con_input.cursor, 0);

    con_input.lines[con_input.edit_line][0] = 0;
    con_input.cursor = 0;
    type("ab");
    Key_Console(K_INS);
    // The cursor goes from 2 to 1, so c replaces b, and d and e are appended: "acde".
    Key_Console(K_LEFTARROW);
    type("cde");  // overwriting past the end extends the line
    EXPECT_EQ(edit_line(), "acde");
    // Switches back to insert mode, since the flag is shared with other tests.
    Key_Console(K_INS);
}

TEST_F(ConsoleTest, EnterRunsTheLineAndHistoryKeepsItOnce) {
    Cmd_AddCommand("rec", cmdtest::Rec_f);
    print_capture printed;
    type("/rec one");
    Key_Console(K_ENTER);
    type("rec one");
    Key_Console(K_ENTER);
    type("rec two");
    Key_Console(K_ENTER);
    // Runs the lines that Enter put in the command buffer; the recorder is looked at after this.
    Cbuf_Execute();
    // The leading slash is not part of the command: "/rec one" and "rec one" record the same
    // words.
    EXPECT_EQ(cmdtest::recorded_words(), (std::vector<std::string>{"rec|one", "rec|one", "rec|two"}));
    // The echo shows the line as typed, slash included, behind the "]" prompt.
    EXPECT_NE(printed.text().find("]/rec one\n"), std::string::npos);
    EXPECT_EQ(edit_line(), "");

    // "/rec one" and "rec one" differ, "rec one" twice is kept once.
    Key_Console(K_UPARROW);
    // Up walks from the newest entry to the oldest.
    EXPECT_EQ(edit_line(), "rec two");
    Key_Console(K_UPARROW);
    EXPECT_EQ(edit_line(), "rec one");
    Key_Console(K_UPARROW);
    EXPECT_EQ(edit_line(), "/rec one");
    Key_Console(K_UPARROW);  // the oldest: stays
    EXPECT_EQ(edit_line(), "/rec one");
    Key_Console(K_DOWNARROW);
    EXPECT_EQ(edit_line(), "rec one");
    // Two more steps down from "rec one": first to "rec two", then past the newest entry to the
    // line being edited.
    Key_Console(K_DOWNARROW);
    Key_Console(K_DOWNARROW);  // back at the edit line: empty
    EXPECT_EQ(edit_line(), "");
    EXPECT_EQ(con_input.cursor, 0);
}

TEST_F(ConsoleTest, TypedPasswordsAreNotEchoed) {
    // The password is masked whether it follows the variable's name directly or a set command, in
    // any case of letters. "hunter2" has 7 characters and the echo 8 stars, so the mask does not
    // follow its length. A name with no value after it has nothing to hide.
    const struct {
        const char* typed;
        const char* echo;
    } cases[] = {
        {"rcon_password hunter2", "]rcon_password ********\n"},
        {"set sv_password hunter2", "]set sv_password ********\n"},
        {"SET Password hunter2", "]SET Password ********\n"},
        {"set name hunter2", "]set name hunter2\n"},
        {"rcon_password", "]rcon_password\n"},
    };
    for (const auto& c : cases) {
        print_capture printed;
        type(c.typed);
        Key_Console(K_ENTER);
        // Compares just the start of the output, because running the line may print more after the
        // echo.
        EXPECT_EQ(printed.text().substr(0, strlen(c.echo)), c.echo);
        // Searches the whole output, so a password printed after the echo would fail too; the "set
        // name" row is the one where the word must appear.
        EXPECT_EQ(printed.text().find("hunter2") == std::string::npos, strstr(c.echo, "hunter2") == nullptr);
    }
}

TEST_F(ConsoleTest, ScrollingHomeEndAndCtrlL) {
    // 100 lines fit easily in the 840 of the buffer, so "row 0" is still there for the Home key.
    for (int i = 0; i < 100; i++) Con_Print(("row " + std::to_string(i) + "\n").c_str());
    int newest = con.current;
    Cvar_Set("con_scrlines", "0");  // below 1 becomes 1
    EXPECT_STREQ(Cvar_String("con_scrlines"), "1");
    Cvar_Set("con_scrlines", "5");
    Key_Console(K_PGUP);
    EXPECT_EQ(con.display, newest - 5);
    Key_Console(K_MWHEELUP);
    EXPECT_EQ(con.display, newest - 10);
    Key_Console(K_PGDN);
    Key_Console(K_PGDN);
    // Two steps of 5 went up, so the third step down has nowhere to go and must stop at the newest
    // line.
    Key_Console(K_PGDN);
    EXPECT_EQ(con.display, newest);  // not beyond the newest
    // With con_mwheel at 0 the wheel no longer scrolls.
    Cvar_Set("con_mwheel", "0");
    Key_Console(K_MWHEELUP);
    EXPECT_EQ(con.display, newest);

    con.vislines = 240;  // 26 rows
    Key_Console(K_HOME);  // empty line: to the oldest text
    // con.display is the bottom line of the view. (240 - 30) / 8 gives 26 rows, so Home leaves the
    // first text 26 - 5 = 21 lines above the bottom.
    int oldest_text = con.display - (240 - 30) / 8 + 5;
    EXPECT_EQ(line_text(oldest_text), "row 0");
    Key_Console(K_END);
    EXPECT_EQ(con.display, newest);

    // Ctrl+Up searches older lines for the typed text.
    type("ROW 4");
    Key_SetDown(K_CTRL, true);
    Key_Console(K_UPARROW);
    // The search ignores case and starts from the newest line, so "ROW 4" finds "row 49" before
    // "row 48"; Ctrl+Down goes back the other way.
    EXPECT_EQ(line_text(con.display), "row 49");
    Key_Console(K_UPARROW);
    EXPECT_EQ(line_text(con.display), "row 48");
    Key_Console(K_DOWNARROW);
    EXPECT_EQ(line_text(con.display), "row 49");
    // Ctrl is still held, so this clears the stored text. The typed line is not touched, as the
    // last check of this test shows.
    Key_Console('l');
    Key_SetDown(K_CTRL, false);
    EXPECT_EQ(line_text(newest), "");
    Key_Console('l');  // without Ctrl it is typed
    EXPECT_EQ(edit_line(), "ROW 4l");
}

// Makes a new zone copy under the clipboard tag at each call, so the paste code never gets a
// pointer to a literal.
char* paste_text() { return Z_CopyString("one\ntwo\x1b[2J", TAG_SYS_CLIPBOARD); }

TEST_F(ConsoleTest, PasteTurnsLineBreaksIntoBlanksAndDropsControls) {
    host.clipboard_text = paste_text;
    Key_SetDown(K_CTRL, true);
    Key_Console('v');
    Key_SetDown(K_CTRL, false);
    // The line break became a blank and the escape byte was dropped; the "[2J" after it is
    // ordinary text and stays.
    EXPECT_EQ(edit_line(), "one two[2J");
    // host outlives the test, so the function is taken out again.
    host.clipboard_text = nullptr;
}

// Completion needs a registered name and never runs the command, so the body is empty.
void CompleteTarget_f() {}

TEST_F(ConsoleTest, CompletionStyles) {
    Cmd_AddCommand("zqxcmd", CompleteTarget_f);
    Cvar_Get("zqxvar_alpha", "1", 0);
    Cvar_Get("zqxvar_beta", "two", 0);
    Cbuf_ExecuteText(0, "alias zqxalias echo hi\n");
    // Styles 0 and 1 fill in the last match, and 1 also lists them all; 2 completes the common
    // part and lists, and 3 adds the values. A single match gets a trailing blank and no list. The
    // first word gains a "/", while arguments do not. After "set" the candidates are variables,
    // after "alias" they are aliases. Matching ignores case but inserts the registered spelling,
    // so "/ZQXC" becomes "/zqxcmd ".
    const struct {
        const char* style;
        const char* typed;
        const char* line;
        const char* listed;  // null: nothing printed
    } cases[] = {
        {"2", "zqxv", "/zqxvar_", "]/zqxvar_\n   zqxvar_alpha\n   zqxvar_beta\n"},
        {"3", "zqxv", "/zqxvar_", "]/zqxvar_\n   zqxvar_alpha = 1\n   zqxvar_beta = two\n"},
        {"1", "zqxv", "/zqxvar_beta ", "]/zqxvar_beta \n   zqxvar_alpha\n   zqxvar_beta\n"},
        {"0", "zqxv", "/zqxvar_beta ", nullptr},
        {"2", "zqxvar_a", "/zqxvar_alpha ", nullptr},
        {"2", "zqx", "/zqx", "]/zqx\n   zqxalias\n   zqxcmd\n   zqxvar_alpha\n   zqxvar_beta\n"},
        {"2", "set zqx", "set zqxvar_", "]set zqxvar_\n   zqxvar_alpha\n   zqxvar_beta\n"},
        {"2", "alias zq", "alias zqxalias ", nullptr},
        {"2", "/ZQXC", "/zqxcmd ", nullptr},
        {"2", "nothingmatches", "nothingmatches", nullptr},
    };
    for (const auto& c : cases) {
        Cvar_Set("con_cmdcomplete", c.style);
        con_input.lines[con_input.edit_line][0] = 0;
        con_input.cursor = 0;
        type(c.typed);
        // Starts after the typing, so that it holds just what Tab prints.
        print_capture printed;
        Key_Console(K_TAB);
        EXPECT_EQ(edit_line(), c.line) << c.style << " " << c.typed;
        EXPECT_EQ(con_input.cursor, static_cast<int>(strlen(c.line)));
        EXPECT_EQ(printed.text(), c.listed ? c.listed : "") << c.style << " " << c.typed;
    }
}

TEST_F(ConsoleTest, PlayerNamesCompleteWithCtrlAndLoseCommandCharacters) {
    test_in_game = true;
    // The empty name in slot 0 must not count as a match. In the last name ';', '$' and '"' each
    // become '_', because the completed text is run as a command line later.
    test_players = {"", "Alice", "Bad;quit$x\"y"};
    const struct {
        const char* typed;
        const char* line;
    } cases[] = {
        {"say hi ali", "say hi Alice"},
        {"tell bad", "tell Bad_quit_x_y"},
        {"say zz", "say zz"},  // no player: unchanged
    };
    for (const auto& c : cases) {
        con_input.lines[con_input.edit_line][0] = 0;
        con_input.cursor = 0;
        type(c.typed);
        // Ctrl with Tab asks for player names instead of commands and variables; the last word
        // typed is what gets completed.
        Key_SetDown(K_CTRL, true);
        Key_Console(K_TAB);
        Key_SetDown(K_CTRL, false);
        EXPECT_EQ(edit_line(), c.line);
    }
}

TEST_F(ConsoleTest, ChatSendsSayAndCannotBreakOutOfTheQuotes) {
    Cmd_AddCommand("say", cmdtest::Rec_f);
    Cmd_AddCommand("say_team", cmdtest::Rec_f);
    // With "quit" as a recorder, text escaping from the quotes would show up as an extra recorded
    // command.
    Cmd_AddCommand("quit", cmdtest::Rec_f);
    test_in_game = true;
    Cbuf_ExecuteText(0, "messagemode2\n");
    EXPECT_EQ(*con_client.key_dest, DEST_MESSAGE);
    // Types go";quit;"$x, where the quotes would end the argument and the semicolons would start
    // new commands.
    for (const char* p = "go\";quit;\"$x"; *p; p++) Key_Message(*p);
    Key_Message(K_ENTER);
    EXPECT_EQ(*con_client.key_dest, DEST_GAME);
    Cbuf_ExecuteText(0, "messagemode\n");
    Key_Message('h');
    Key_Message(K_KP_INS);
    Key_Message(K_ENTER);
    Cbuf_Execute();
    // Double quotes became single ones, so the text stayed one argument, and $x was not expanded.
    // messagemode2 sends say_team, messagemode sends say, and keypad Ins typed the 0.
    EXPECT_EQ(cmdtest::recorded_words(), (std::vector<std::string>{"say_team|go';quit;'$x", "say|h0"}));

    Cbuf_ExecuteText(0, "messagemode\n");
    Key_Message('z');
    // Escape returns to the game and throws the typed text away.
    Key_Message(K_ESCAPE);
    EXPECT_EQ(*con_client.key_dest, DEST_GAME);
    EXPECT_STREQ(chat_input.lines[chat_input.edit_line], "");
    Key_Message(K_ENTER);  // an empty line sends nothing
    Cbuf_Execute();
    EXPECT_EQ(cmdtest::recorded().size(), 2u);

    test_in_game = false;
    Cbuf_ExecuteText(0, "messagemode\n");  // only in a game
    EXPECT_EQ(*con_client.key_dest, DEST_GAME);
}

// Installed by ToggleConsole alone, where opening the console has to pause the game.
bool single_player_hook() { return true; }

TEST_F(ConsoleTest, ToggleConsole) {
    // Registers the variable first, so the later checks read a real value and not the 0 of a
    // missing one.
    Cvar_Get("paused", "0", 0);
    // Disconnected: the console stays.
    Cbuf_ExecuteText(0, "toggleconsole\n");
    EXPECT_EQ(*con_client.key_dest, DEST_CONSOLE);
    Cbuf_ExecuteText(0, "toggleconsole\n");
    EXPECT_EQ(*con_client.key_dest, DEST_CONSOLE);

    test_disconnected = false;
    test_in_game = true;
    con_client.single_player = single_player_hook;
    // Leaves a line unfinished to show that toggling empties it.
    type("half typed");
    Cbuf_ExecuteText(0, "toggleconsole\n");
    EXPECT_EQ(*con_client.key_dest, DEST_GAME);
    EXPECT_EQ(edit_line(), "");
    Cbuf_ExecuteText(0, "toggleconsole\n");
    EXPECT_EQ(*con_client.key_dest, DEST_CONSOLE);
    EXPECT_EQ(Cvar_IntValue("paused"), 1);  // a single-player game pauses
    Cbuf_ExecuteText(0, "toggleconsole\n");
    EXPECT_EQ(*con_client.key_dest, DEST_GAME);
    // Closing the console lifts the pause that opening it set.
    EXPECT_EQ(Cvar_IntValue("paused"), 0);

    // togglechat uses the same key destination as the full console, and a second call goes back to
    // the game.
    Cbuf_ExecuteText(0, "togglechat\n");
    EXPECT_EQ(*con_client.key_dest, DEST_CONSOLE);
    Cbuf_ExecuteText(0, "togglechat\n");
    EXPECT_EQ(*con_client.key_dest, DEST_GAME);
}

TEST_F(ConsoleTest, NotifyLinesVariableIsKeptWithinItsRange) {
    // The range is 0 to 8; con.times has 8 entries, so no more lines than that could have a time.
    const struct {
        const char* set;
        const char* kept;
    } cases[] = {{"-3", "0"}, {"9", "8"}, {"5", "5"}};
    for (const auto& c : cases) {
        Cvar_Set("con_notifylines", c.set);
        EXPECT_STREQ(Cvar_String("con_notifylines"), c.kept);
    }
}

TEST(ConsoleDownloadBar, ClampsThePercentageAndCutsLongNames) {
    char bar[512];
    // 78 columns: run = 78 - 7 * 78 / 40 - 7 - 20 = 38 for "maps/dm1.bsp".
    int n = Con_DownloadBar("maps/dm1.bsp", 50, 2048, 78, bar, sizeof bar);
    // Built from the returned length, which must match the bar exactly.
    std::string text(bar, n);
    // Bytes 0x80 and 0x82 are the ends, 0x81 the track and 0x83 the mark. At 50 percent of a run
    // of 38 the mark has 19 cells before it and 18 after it.
    std::string run = std::string(19, '\x81') + '\x83' + std::string(18, '\x81');
    EXPECT_EQ(text, "dm1.bsp: \x80" + run + "\x82 50% (2.00 KB)");
    // A server's percentage of 255 stays on the bar.
    n = Con_DownloadBar("dm1.bsp", 255, 0, 78, bar, sizeof bar);
    text.assign(bar, n);
    // The percentage is held at 100, so the mark stands in the last cell, right before the end
    // piece.
    EXPECT_EQ(text.find('\x83'), text.find('\x82') - 1);
    EXPECT_NE(text.find(" 100% "), std::string::npos);
    // A name over a third of the line is cut and marked.
    n = Con_DownloadBar("textures/averyveryverylongtexturename.wal", 0, 0, 78, bar, sizeof bar);
    text.assign(bar, n);
    // A third of the line (26) and the mark; run = 78 - 13 - 26 - 11 = 28.
    EXPECT_EQ(text.substr(0, 32), "averyveryverylongtexturena...: \x80");
    // The first 32 characters are 26 of the name, "...", ": " and the left end. At 0 percent the
    // mark comes first, then 27 track cells and the right end: 29 characters in all.
    EXPECT_EQ(text.substr(32, 29), '\x83' + std::string(27, '\x81') + '\x82');
}

// ---- drawing through a recording renderer ----

struct draw_call {
    // Kind 'w' is also used, for a row of console cells recorded by rec_cells.
    char kind;  // 'c' char, 's' string, 'p' picture
    int x, y;
    std::string text;
    // Pictures are recorded with 0 and rows drawn without colours with -1, so the latter cannot be
    // mistaken for colour 0.
    int colour;
    float alpha;
};
std::vector<draw_call> draws;
// Stores the code as a one-character string, so tests compare text[0] with codes such as 11.
void rec_char(int x, int y, int code, int colour, float alpha) {
    draws.push_back({'c', x, y, std::string(1, static_cast<char>(code)), colour, alpha});
}
void rec_string(int x, int y, const char* text, int colour, float alpha, bool) {
    draws.push_back({'s', x, y, text, colour, alpha});
}
void rec_pic(int x, int y, int, int, const char* name, float alpha) { draws.push_back({'p', x, y, name, 0, alpha}); }
// A row of cells: its characters as text, the colour of its first one.
void rec_cells(int x, int y, const uint16_t* text, float alpha, bool coloured) {
    std::string chars;
    // The cells end with a 0 cell. Masking with 0xff removes the colour but keeps bit 7, so
    // alternate text would not compare equal to plain text.
    for (const uint16_t* p = text; *p; p++) chars += static_cast<char>(*p & 0xff);
    draws.push_back({'w', x, y, chars, coloured ? (text[0] >> 8) & 7 : -1, alpha});
}

// Draws through the recording renderer while it lives.
struct recording_renderer {
    // Copied before the constructor body replaces any function, since members are initialised
    // first.
    renderer_ops saved = re;
    recording_renderer() {
        re.DrawChar = rec_char;
        re.DrawString = rec_string;
        re.DrawStretchPic = rec_pic;
        re.DrawColoredString = rec_cells;
        draws.clear();
    }
    // Runs also when a failed ASSERT leaves the test early, so later tests get the old functions
    // back.
    ~recording_renderer() { re = saved; }
};

// Gives the first call of that kind at exactly that position, or null. The pointer points into
// draws, so it must not be used after another draw or a clear.
const draw_call* find_draw(char kind, int x, int y) {
    for (const draw_call& d : draws)
        if (d.kind == kind && d.x == x && d.y == y) return &d;
    return nullptr;
}

TEST_F(ConsoleTest, DrawingRowsMarkersAndTheInputLine) {
    recording_renderer recording;
    // 40 rows are more than the 26 that fit in half a screen, so the view is full.
    for (int i = 0; i < 40; i++) Con_Print(("\x03^2" "row " + std::to_string(i) + "\n").c_str());
    type("abc");
    *con_client.key_dest = DEST_CONSOLE;
    test_clock = 256;  // the cursor shows
    draws.clear();
    Con_DrawConsole(0.5f, true);
    ASSERT_FALSE(draws.empty());
    EXPECT_EQ(draws[0].kind, 'p');
    EXPECT_EQ(draws[0].text, "conback");
    // Half of 480 pixels is shown, so the background starts 240 pixels above the top and slides
    // down with the console.
    EXPECT_EQ(draws[0].y, 240 - 480);
    // The second argument selects the see-through background; the later call with false must draw
    // it with alpha 1.
    EXPECT_FLOAT_EQ(draws[0].alpha, 0.6f);
    EXPECT_EQ(con.vislines, 240);
    const draw_call* newest = find_draw('w', 8, 240 - 30);
    ASSERT_NE(newest, nullptr);
    EXPECT_EQ(newest->text, "row 39");  // trailing blanks are not drawn
    EXPECT_EQ(newest->colour, 2);
    const draw_call* above = find_draw('w', 8, 240 - 38);
    ASSERT_NE(above, nullptr);
    EXPECT_EQ(above->text, "row 38");
    const draw_call* input = find_draw('s', 16, 240 - 22);
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(input->text, "abc");
    // The typed text starts at x 16, and three characters of 8 pixels put the cursor at x 40.
    const draw_call* cursor = find_draw('c', 16 + 3 * 8, 240 - 22);
    ASSERT_NE(cursor, nullptr);
    EXPECT_EQ(cursor->text[0], 11);  // the block at the end of the line

    // Scrolled back: the bottom row shows markers, the text starts higher.
    Key_Console(K_PGUP);
    draws.clear();
    Con_DrawConsole(0.5f, false);
    EXPECT_FLOAT_EQ(draws[0].alpha, 1.0f);
    const draw_call* marker = find_draw('c', 8, 240 - 30);
    ASSERT_NE(marker, nullptr);
    EXPECT_EQ(marker->text, "^");
    // The markers repeat 32 pixels, or four columns, apart: x 8 and then x 40.
    EXPECT_NE(find_draw('c', 40, 240 - 30), nullptr);
    const draw_call* shown = find_draw('w', 8, 240 - 38);
    ASSERT_NE(shown, nullptr);
    // The marker row takes the place of the lowest text row, so the line scrolled to appears one
    // row up.
    EXPECT_EQ(shown->text, "row 37");
    // (240 - 22) / 8 = 27 rows: the marker row and 26 lines, the oldest at y = 2.
    EXPECT_NE(find_draw('w', 8, 240 - 38 - 25 * 8), nullptr);
    // One row more would start at y = 202 - 208 = -6, above the screen.
    EXPECT_EQ(find_draw('w', 8, 240 - 38 - 26 * 8), nullptr);

    // In a game with the keys elsewhere there is no input line.
    test_in_game = true;
    *con_client.key_dest = DEST_GAME;
    draws.clear();
    Con_DrawConsole(0.5f, false);
    EXPECT_EQ(find_draw('s', 16, 240 - 22), nullptr);
}

TEST_F(ConsoleTest, NotifyLinesByAgeCountAndFade) {
    recording_renderer recording;
    Cvar_Set("con_notifylines", "2");
    Cvar_Set("con_notifytime", "3");
    // The times that follow are 1000 for "old", 5000 for "one" and 6000 for "two" and "three"; a
    // line is shown for 3000 ms.
    test_clock = 1000;
    Con_Print("old\n");
    test_clock = 5000;
    Con_Print("one\n");
    test_clock = 6000;
    Con_Print("\x03^3two\n");
    Con_Print("three\n");
    Con_SkipNotify(true);
    Con_Print("skipped\n");
    Con_SkipNotify(false);
    test_clock = 6500;
    Con_DrawNotify();
    // Two lines at most: "three" and the skipped line, which has no time.
    ASSERT_EQ(draws.size(), 1u);
    EXPECT_EQ(draws[0].text, "three");
    EXPECT_EQ(draws[0].y, 0);

    Cvar_Set("con_notifylines", "8");
    Cvar_Set("con_notifyfade", "1");
    draws.clear();
    test_clock = 8500;  // "one" is out of its 3 s, the 6000 lines have 500 ms left of 1000 of fading
    Con_DrawNotify();
    // At 8500 "one" is 3500 ms old and gone, while "two" and "three" are 2500 ms old.
    ASSERT_EQ(draws.size(), 2u);
    EXPECT_EQ(draws[0].text, "two");
    EXPECT_EQ(draws[0].colour, 3);
    EXPECT_FLOAT_EQ(draws[0].alpha, 0.5f);
    EXPECT_EQ(draws[1].y, 8);

    // The chat line being typed follows the notify lines.
    draws.clear();
    // 0x2100 is 8448 ms, so "two" and "three" are 2448 ms old and still take y 0 and 8, which puts
    // the chat line at y 16.
    test_clock = 0x2100;  // bit 8 set: the cursor shows
    *con_client.key_dest = DEST_MESSAGE;
    // Set by hand because no messagemode2 command is run here; it decides which prompt is drawn.
    chat_team = true;
    Key_Message('h');
    Key_Message('i');
    Con_DrawNotify();
    EXPECT_NE(find_draw('s', 8, 16), nullptr);
    // The prompt starts at x 8 and covers ten columns of 8 pixels, so the text follows at x 88 and
    // the cursor two characters after that.
    const draw_call* text = find_draw('s', 88, 16);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->text, "hi");
    const draw_call* cursor = find_draw('c', 88 + 16, 16);
    ASSERT_NE(cursor, nullptr);
    EXPECT_EQ(cursor->text[0], 11);
}

TEST_F(ConsoleTest, AHugeScreenKeepsLinesOfAtMost2048Characters) {
    test_width = 100000;
    Con_CheckResize();
    // 100000 / 8 - 2 would be 12498 columns, so the limit is what counts.
    EXPECT_EQ(con.linewidth, CON_MAX_LINE_WIDTH);
    EXPECT_EQ(con.totallines, CON_TEXTSIZE / CON_MAX_LINE_WIDTH);
    // Longer than the limit, so the word splits after 2048 characters and the other 952 go to the
    // next line.
    Con_Print((std::string(3000, 'w') + "\n").c_str());
    recording_renderer recording;
    test_height = 4000;
    Con_DrawConsole(1.0f, false);
    EXPECT_NE(find_draw('w', 8, 4000 - 30), nullptr);
}

TEST(ConsoleDump, WritesBelowTheGameDirectoryAndRefusesOtherNames) {
    temp_dir dir;
    cmdtest::start_program(dir);
    // Another test of the same process may have started the console already; in that case its
    // buffer is used as it is.
    if (!con.initialized) Con_Init();
    // The trailing blanks are there to be removed: the dump must have no line that ends in a
    // blank.
    Con_Print("first line   \n");
    Con_Print("\x01" "alternate\n");
    print_capture printed;
    Cbuf_ExecuteText(0, "condump out\n");
    EXPECT_NE(printed.text().find("Dumped console text to "), std::string::npos) << printed.text();
    std::string dumped = dir.read("basekv/out.txt");
    // The second line was stored with bit 7 set and must come out as plain letters.
    EXPECT_NE(dumped.find("first line\nalternate\n"), std::string::npos) << dumped;
    EXPECT_EQ(dumped.find(" \n"), std::string::npos);
    EXPECT_NE(dumped[0], '\n');  // blank lines before the text are skipped

    // Both kinds of slash are refused, and so are two dots in a row anywhere in the name, as
    // "x..y" shows.
    const char* refused[] = {"condump a/b", "condump ../up", "condump a\\b", "condump x..y"};
    for (const char* line : refused) {
        printed.clear();
        Cbuf_ExecuteText(0, (std::string(line) + "\n").c_str());
        EXPECT_EQ(printed.text(), "Con_Dump_f: Illegal filename.\n") << line;
    }
    printed.clear();
    // A name of 120 characters is too long and gets the same message as a forbidden one.
    Cbuf_ExecuteText(0, ("condump " + std::string(120, 'n') + "\n").c_str());
    EXPECT_EQ(printed.text(), "Con_Dump_f: Illegal filename.\n");
    printed.clear();
    Cbuf_ExecuteText(0, "condump\n");
    EXPECT_EQ(printed.text(), "usage: condump <filename>\n");
}

}  // namespace
