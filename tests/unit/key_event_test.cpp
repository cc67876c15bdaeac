// Key events: repeats by destination, "+" and "-" lines with the key and its
// time, the console toggle keys, ESCAPE, SHIFT for handlers only, releasing
// held keys, and the menus' keys.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/console.h"
#include "core/core.h"
#include "tests/support/core_fixture.h"
#include "tests/unit/cmd_test_support.h"

namespace {

// The hooks below read these flags at each call, so a test can change the client's state between
// two key events.
bool test_in_game;
bool test_disconnected;
bool test_layout;
// Every key the menus receive, in order, as its number and "down" or "up".
std::vector<std::string> menu_keys;
int main_menu_opened;

bool in_game_hook() { return test_in_game; }
bool disconnected_hook() { return test_disconnected; }
bool layout_hook() { return test_layout; }
void menu_key_hook(int key, bool down) { menu_keys.push_back(std::to_string(key) + (down ? " down" : " up")); }
// Only counts: the destination stays as it was, so the tests set it themselves.
void main_menu_hook() { main_menu_opened++; }

// Starts each test in a running game with no scores showing and an empty record. The hooks point
// at the flags above, which are reset first.
struct KeyEventTest : testing::Test {
    void SetUp() override {
        test_in_game = true;
        test_disconnected = false;
        test_layout = false;
        menu_keys.clear();
        main_menu_opened = 0;
        t2_core_init_for_tests();
        Key_Init();
        con_client.in_game = in_game_hook;
        con_client.disconnected = disconnected_hook;
        con_client.layout_showing = layout_hook;
        con_client.menu_key = menu_key_hook;
        con_client.open_main_menu = main_menu_hook;
        Con_Init();
        // All these names share one recorder, which notes the command's own name with its
        // arguments; this is how the tests see which bound lines ran. "cmd" is there for the line
        // that ESCAPE sends.
        for (const char* name : {"+attack", "-attack", "+forward", "-forward", "rec", "cmd"})
            Cmd_AddCommand(name, cmdtest::Rec_f);
        cmdtest::recorded().clear();
    }
};

// Key events only queue their lines. This runs them and empties the record, so each check sees
// just what came since the last call.
std::vector<std::string> run_buffer() {
    Cbuf_Execute();
    std::vector<std::string> words = cmdtest::recorded_words();
    cmdtest::recorded().clear();
    return words;
}

using lines = std::vector<std::string>;

// The release line is made from the binding by turning "+" into "-". Both lines carry the key's
// number (200 is K_MOUSE1) and the time of their own event.
TEST_F(KeyEventTest, PlusBindingsCarryTheKeyAndTheTime) {
    Key_SetBinding(K_MOUSE1, "+attack");
    Key_Event(K_MOUSE1, true, 1234);
    Key_Event(K_MOUSE1, false, 1250);
    EXPECT_EQ(run_buffer(), (lines{"+attack|200|1234", "-attack|200|1250"}));
    EXPECT_FALSE(Key_IsDown(K_MOUSE1));
}

// A press without a release in between is a repeat. In a game it runs the binding again only for
// some keys, such as K_PGUP and K_BACKSPACE.
TEST_F(KeyEventTest, RepeatsByDestination) {
    Key_SetBinding('x', "rec x");
    Key_SetBinding(K_PGUP, "rec pgup");
    Key_SetBinding(K_BACKSPACE, "rec bs");
    const struct {
        int dest;
        int key;
        lines queued;  // after three presses
    } cases[] = {
        {DEST_GAME, 'x', {"rec|x"}},  // held: runs once
        {DEST_GAME, K_PGUP, {"rec|pgup", "rec|pgup", "rec|pgup"}},
        {DEST_GAME, K_BACKSPACE, {"rec|bs", "rec|bs", "rec|bs"}},
    };
    for (const auto& c : cases) {
        *con_client.key_dest = c.dest;
        for (int i = 0; i < 3; i++) Key_Event(c.key, true, 10 + i);
        // The presses that ran nothing are counted too, so 'x' stands at 3 although its binding
        // ran once.
        EXPECT_EQ(Key_Repeats(c.key), 3);
        Key_Event(c.key, false, 20);
        EXPECT_EQ(Key_Repeats(c.key), 0);
        EXPECT_EQ(run_buffer(), c.queued) << c.key;
    }

    // In the console every key repeats.
    *con_client.key_dest = DEST_CONSOLE;
    for (int i = 0; i < 3; i++) Key_Event('x', true, 0);
    EXPECT_STREQ(con_input.lines[con_input.edit_line], "xxx");

    // In the menus only the arrows (and the keys that always repeat) do.
    *con_client.key_dest = DEST_MENU;
    // 129 is K_DOWNARROW, which arrives three times; 109 is 'm', which arrives once.
    for (int i = 0; i < 3; i++) Key_Event(K_DOWNARROW, true, 0);
    for (int i = 0; i < 3; i++) Key_Event('m', true, 0);
    EXPECT_EQ(menu_keys, (lines{"129 down", "129 down", "129 down", "109 down"}));
}

// Bindings go by the plain key, so '1' with SHIFT does not run the line of '!'. The console gets
// the shifted character, and SHIFT counts at the moment of each press: 'b' comes after its release
// and stays small.
TEST_F(KeyEventTest, ShiftAppliesToHandlersOnly) {
    Key_SetBinding('1', "rec one");
    Key_SetBinding('!', "rec bang");
    Key_Event(K_SHIFT, true, 0);
    Key_Event('1', true, 0);  // in a game: the binding of 1
    EXPECT_EQ(run_buffer(), (lines{"rec|one"}));
    Key_Event('1', false, 0);

    *con_client.key_dest = DEST_CONSOLE;
    Key_Event('1', true, 0);
    Key_Event('a', true, 0);
    Key_Event(K_SHIFT, false, 0);
    Key_Event('b', true, 0);
    EXPECT_STREQ(con_input.lines[con_input.edit_line], "!Ab");
    EXPECT_EQ(run_buffer(), lines{});
}

// A release sends the "-" line for the shifted key's binding whether or not that binding's press
// ever ran. Here only "rec w" ran, yet "-forward" follows with 119, the number of 'w'.
TEST_F(KeyEventTest, ReleasingAShiftedKeyReleasesItsShiftedButton) {
    // Pressed with SHIFT down, SHIFT let go first: the button of the shifted
    // key is released too (with this key's number).
    Key_SetBinding('W', "+forward");
    Key_SetBinding('w', "rec w");
    Key_Event('w', true, 5);
    Key_Event('w', false, 9);
    EXPECT_EQ(run_buffer(), (lines{"rec|w", "-forward|119|9"}));
}

TEST_F(KeyEventTest, TheBackquoteTogglesTheConsoleFromAnywhere) {
    // A binding on the toggle key must never run; the empty buffer at the end shows it.
    Key_SetBinding('`', "rec never");
    const int from[] = {DEST_GAME, DEST_MESSAGE, DEST_MENU};
    for (int dest : from) {
        *con_client.key_dest = dest;
        Key_Event('`', true, 0);
        EXPECT_EQ(*con_client.key_dest, DEST_CONSOLE) << dest;
        // Only the press toggles; if the release did too, the console would close again at once.
        Key_Event('`', false, 0);
        EXPECT_EQ(*con_client.key_dest, DEST_CONSOLE) << dest;
    }
    // The shifted character toggles as well, and from the console it leads back to the game.
    Key_Event('~', true, 0);  // and back
    EXPECT_EQ(*con_client.key_dest, DEST_GAME);
    EXPECT_EQ(run_buffer(), lines{});
}

// The scores come first: while they show, ESCAPE sends "cmd putaway" and opens no menu. Otherwise
// it opens the main menu from the game and from the console, leaves chat, and is passed on to an
// open menu.
TEST_F(KeyEventTest, EscapeByDestination) {
    Key_SetBinding(K_ESCAPE, "rec never");
    test_layout = true;
    Key_Event(K_ESCAPE, true, 0);  // scores showing: put them away
    EXPECT_EQ(run_buffer(), (lines{"cmd|putaway"}));
    EXPECT_EQ(main_menu_opened, 0);
    Key_Event(K_ESCAPE, false, 0);

    test_layout = false;
    Key_Event(K_ESCAPE, true, 0);
    Key_Event(K_ESCAPE, false, 0);
    EXPECT_EQ(main_menu_opened, 1);
    *con_client.key_dest = DEST_CONSOLE;
    Key_Event(K_ESCAPE, true, 0);
    Key_Event(K_ESCAPE, false, 0);
    EXPECT_EQ(main_menu_opened, 2);

    *con_client.key_dest = DEST_MESSAGE;
    // Puts a character into the chat line, so that the empty line below shows that ESCAPE threw
    // the text away.
    Key_Message('h');
    Key_Event(K_ESCAPE, true, 0);
    Key_Event(K_ESCAPE, false, 0);
    EXPECT_EQ(*con_client.key_dest, DEST_GAME);
    EXPECT_STREQ(chat_input.lines[chat_input.edit_line], "");

    *con_client.key_dest = DEST_MENU;
    Key_Event(K_ESCAPE, true, 0);
    Key_Event(K_ESCAPE, false, 0);
    // The menu gets the press only, not the release.
    EXPECT_EQ(menu_keys, (lines{"27 down"}));
    EXPECT_EQ(run_buffer(), lines{});
}

// The press is at time 7 and the release at 8, which tells the two lines apart. With the menu
// open, the press of K_MOUSE1 goes to the menu alone, but its release also sends "-attack", so a
// button held when the menu opened does not stick.
TEST_F(KeyEventTest, HandlersAndBindingsByDestination) {
    Key_SetBinding('a', "rec a");
    Key_SetBinding(K_F1, "rec f1");
    Key_SetBinding(K_MOUSE1, "+attack");
    const struct {
        const char* what;
        int dest;
        bool in_game;
        int key;
        lines queued;
        const char* typed;  // the console's edit line afterwards
        lines menu;
    } cases[] = {
        {"game: binding", DEST_GAME, true, 'a', {"rec|a"}, "", {}},
        {"full-screen console types", DEST_GAME, false, 'a', {}, "a", {}},
        {"console types", DEST_CONSOLE, true, 'a', {}, "a", {}},
        {"console: mouse button binding", DEST_CONSOLE, true, K_MOUSE1, {"+attack|200|7", "-attack|200|8"}, "", {}},
        {"menu: key to the menu", DEST_MENU, true, 'a', {}, "", {"97 down"}},
        {"menu: F1 stays bound", DEST_MENU, true, K_F1, {"rec|f1"}, "", {}},
        {"menu: MOUSE1 release too", DEST_MENU, true, K_MOUSE1, {"-attack|200|8"}, "", {"200 down", "200 up"}},
    };
    for (const auto& c : cases) {
        *con_client.key_dest = c.dest;
        test_in_game = c.in_game;
        // The rows share one edit line, so both its text and its cursor go back to the start.
        con_input.lines[con_input.edit_line][0] = 0;
        con_input.cursor = 0;
        menu_keys.clear();
        Key_Event(c.key, true, 7);
        Key_Event(c.key, false, 8);
        EXPECT_EQ(run_buffer(), c.queued) << c.what;
        EXPECT_STREQ(con_input.lines[con_input.edit_line], c.typed) << c.what;
        EXPECT_EQ(menu_keys, c.menu) << c.what;
    }
}

// The releases come in order of key number, 119 before 200, not in order of pressing. 'x' has no
// "+" binding and so sends nothing, and time 0 marks a release that no real event caused.
TEST_F(KeyEventTest, ClearStatesReleasesHeldButtonsWithTimeZero) {
    Key_SetBinding(K_MOUSE1, "+attack");
    Key_SetBinding('w', "+forward");
    Key_SetBinding('x', "rec x");
    Key_Event(K_MOUSE1, true, 100);
    Key_Event('w', true, 101);
    Key_Event('x', true, 102);
    EXPECT_EQ(Key_AnyKeyDown(), 3);
    Key_ClearStates();
    EXPECT_EQ(Key_AnyKeyDown(), 0);
    EXPECT_FALSE(Key_IsDown('w'));
    EXPECT_EQ(Key_Repeats('w'), 0);
    EXPECT_EQ(run_buffer(), (lines{"+attack|200|100", "+forward|119|101", "rec|x", "-forward|119|0", "-attack|200|0"}));
}

// Valid numbers are 0 to 255. Asking for the state of a bad number has to work as well and gives
// false.
TEST_F(KeyEventTest, KeyNumbersOutsideTheTableAreIgnored) {
    const int bad[] = {-1, -200, 256, 1000};
    for (int key : bad) {
        Key_Event(key, true, 0);
        Key_Event(key, false, 0);
        EXPECT_FALSE(Key_IsDown(key));
    }
    EXPECT_EQ(Key_AnyKeyDown(), 0);
}

TEST_F(KeyEventTest, ABadDestinationIsFatal) {
    *con_client.key_dest = 7;
    // The death test runs the call in a child process, so the fatal error does not end the test
    // program; the message has to appear in the child's error output.
    EXPECT_DEATH(Key_Event('a', true, 0), "Bad cls.key_dest");
}

}  // namespace
