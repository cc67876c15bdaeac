// Console variables: the setter's decisions, registration, numbers, the
// commands over variables, listings and the info strings.
#include <gtest/gtest.h>

#include <climits>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "tests/unit/cmd_test_support.h"

using namespace cmdtest;

namespace {

// Checks console variables at three levels: the setter Cvar_Assign, registration with Cvar_Get,
// and the commands and listings that reach the same variables from text. Most tests are tables: a
// row sets up state, makes one call and names the value, message and flags that must follow. A
// variable's changed pointer is set to count_change, which leaves its findings in the two globals
// here. The server state, restart mask, group kind and cheat permission are shared by the whole
// process, so tests that alter them set them back.
int changes;
std::string last_old;
// Copies the old text, so that it can be compared after the setter has returned and the old string
// may be gone.
void count_change(cvar_record*, const char* old_string) {
    changes++;
    last_old = old_string;
}

// ---- the setter ----

#define LONG_63 "a123456789b123456789c123456789d123456789e123456789f123456789abc"
#define LONG_64 LONG_63 "d"
#define TOO_LONG_MESSAGE "Keys and values must be < 64 characters (attempted to set key '%s')\n"
// sizeof counts the closing zero, so this pins the two texts at 63 and 64 characters, one on each
// side of the limit.
static_assert(sizeof(LONG_63) == 64 && sizeof(LONG_64) == 65);

// One row per decision, for a variable that starts out holding "old". The fields up to value
// describe the state and the call, the rest what must be true afterwards.
struct assign_case {
    unsigned flags;
    bool server_running;
    bool cheats_allowed;
    // Kinds covered by this mask are held back without a message.
    unsigned restart_mask;
    const char* latched_before;  // pending value set up first (null: none)
    // A forced value skips latching and the protections, but not the check for info strings.
    bool force;
    const char* value;
    // results
    const char* string;
    // Null means that no value may be pending afterwards.
    const char* latched;
    std::string message;  // "%s" stands for the variable's name
    bool changed_called;
};

// Starts each search at the beginning again, so the name itself must not contain "%s" or the loop
// would not end.
std::string with_name(std::string text, const std::string& name) {
    for (size_t at; (at = text.find("%s")) != std::string::npos;) text.replace(at, 2, name);
    return text;
}

TEST(CvarAssign, DecisionTable) {
    t2_core_init_for_tests();
    constexpr unsigned R = CV_LATCH_RESTART;
    // Setting the current value drops a pending one, while setting the pending value again changes
    // nothing. CV_LATCH_GAME waits only while a server runs. CV_LATCH_RESTART waits in all its
    // rows here, and the kind picks the message. Forced values go in at once, silently and without
    // the change operation. Text that would break an info string is refused even when forced.
    const assign_case cases[] = {
        {0, false, true, 0, nullptr, false, "new", "new", nullptr, "", true},
        {0, false, true, 0, nullptr, false, "old", "old", nullptr, "", false},
        {CV_LATCH_GAME, true, true, 0, "pending", false, "old", "old", nullptr, "", false},
        {CV_LATCH_GAME, true, true, 0, "pending", false, "pending", "old", "pending", "", false},
        {CV_LATCH_GAME, true, true, 0, nullptr, false, "new", "old", "new", "%s will be changed for next game.\n", false},
        {CV_LATCH_GAME, false, true, 0, nullptr, false, "new", "new", nullptr, "", true},
        {CV_LATCH_GAME, true, true, 0, "pending", true, "new", "new", nullptr, "", false},
        {R | CV_KIND_VIDEO, false, true, 0, nullptr, false, "new", "old", "new", "%s will be changed upon vid_restart.\n",
         false},
        {R | CV_KIND_SOUND, false, true, 0, nullptr, false, "new", "old", "new",
         "%s will be changed upon snd_restart.\n", false},
        {R, false, true, 0, nullptr, false, "new", "old", "new",
         "%s will be changed upon restarting desired subsystem.\n", false},
        {R | CV_KIND_INPUT, false, true, 0, nullptr, false, "new", "old", "new",
         "%s will be changed upon restarting input subsystem.\n", false},
        {R | CV_KIND_NETWORK, false, true, 0x2000, nullptr, false, "new", "old", "new",
         "%s will be changed upon restarting network subsystem.\n", false},
        {R | CV_KIND_FILESYSTEM, false, true, 0, nullptr, false, "new", "old", "new",
         "%s will be changed upon restarting filesystem.\n", false},
        {R | 0x7000, false, true, 0, nullptr, false, "new", "old", "new", "%s will be changed upon restarting unknown.\n",
         false},
        // The restart mask is a bit test on the kind field: 0x3000 also holds back 0x2000.
        {R | CV_KIND_SOUND, false, true, 0x3000, nullptr, false, "new", "old", "new", "", false},
        {R | CV_KIND_VIDEO, false, true, 0x3000, nullptr, false, "new", "old", "new", "", false},
        {R | CV_KIND_INPUT, false, true, 0x3000, nullptr, false, "new", "old", "new",
         "%s will be changed upon restarting input subsystem.\n", false},
        {R | CV_KIND_VIDEO, false, true, 0, "pending", false, "old", "old", nullptr, "", false},
        {CV_READONLY, false, true, 0, nullptr, false, "new", "old", nullptr, "%s is read only.\n", false},
        {CV_READONLY, false, true, 0, nullptr, true, "new", "new", nullptr, "", false},
        {CV_NOSET, false, true, 0, nullptr, false, "new", "old", nullptr, "%s is write protected.\n", false},
        {CV_NOSET, false, true, 0, nullptr, true, "new", "new", nullptr, "", false},
        {CV_CHEAT, false, false, 0, nullptr, false, "new", "old", nullptr, "%s is cheat protected.\n", false},
        {CV_CHEAT, false, true, 0, nullptr, false, "new", "new", nullptr, "", true},
        {CV_CHEAT, false, false, 0, nullptr, true, "new", "new", nullptr, "", false},
        {CV_USERINFO, false, true, 0, nullptr, false, "a\\b", "old", nullptr, "Invalid info cvar value.\n", false},
        {CV_SERVERINFO, false, true, 0, nullptr, true, "a;b", "old", nullptr, "Invalid info cvar value.\n", false},
        {CV_USERINFO, false, true, 0, nullptr, true, "a\"b", "old", nullptr, "Invalid info cvar value.\n", false},
        // Bytes that the info setter would turn into a backslash, ';' or '"'.
        {CV_USERINFO, false, true, 0, nullptr, false, "a\xdc" "b", "old", nullptr, "Invalid info cvar value.\n", false},
        {CV_USERINFO, false, true, 0, nullptr, false, "\xbb", "old", nullptr, "Invalid info cvar value.\n", false},
        {CV_USERINFO, false, true, 0, nullptr, false, "fine", "fine", nullptr, "", true},
        // Values the info strings could not hold are refused when set, with
        // the info string's own message, forced or not.
        {CV_SERVERINFO, false, true, 0, nullptr, false, LONG_64, "old", nullptr, TOO_LONG_MESSAGE, false},
        {CV_USERINFO, false, true, 0, nullptr, true, LONG_64, "old", nullptr, TOO_LONG_MESSAGE, false},
        {CV_SERVERINFO, false, true, 0, nullptr, false, LONG_63, LONG_63, nullptr, "", true},
        {0, false, true, 0, nullptr, false, LONG_64, LONG_64, nullptr, "", true},  // not an info variable
        {0, false, true, 0, nullptr, false, nullptr, "old", nullptr, "", false},
    };
    int index = 0;
    for (const assign_case& c : cases) {
        // A variable of its own for each row, such as "assign0", keeps pending values and flags of
        // earlier rows out.
        std::string name = "assign" + std::to_string(index++);
        cvar_record* var = Cvar_Get(name.c_str(), "old", c.flags);
        ASSERT_NE(var, nullptr);
        // Set after registration, so creating the variable is not counted as a change.
        var->changed = count_change;
        if (c.latched_before) {
            // The pending value has to be latched, not refused or applied: this needs a running
            // server, no mask and cheats allowed, whatever the row itself asks for.
            Com_SetServerState(1);
            Cvar_SetRestartMask(0);
            cvar_cheats_allowed = true;
            // Swallows the message of the preparing call; it ends with this block, before the
            // capture that is compared begins.
            print_capture quiet;
            Cvar_Assign(var, c.latched_before, false);
            // Stops the test if nothing is pending, as the row would then prove nothing.
            ASSERT_STREQ(var->latched_string, c.latched_before) << name;
        }
        // The row's own conditions come after the preparation, which used other ones.
        Com_SetServerState(c.server_running ? 1 : 0);
        cvar_cheats_allowed = c.cheats_allowed;
        Cvar_SetRestartMask(c.restart_mask);
        // Registration and the preparing call may have touched these marks, so they are cleared
        // right before the call under test.
        changes = 0;
        var->modified = 0;
        userinfo_modified = false;
        print_capture out;
        Cvar_Assign(var, c.value, c.force);
        // A std::string must not be built from a null pointer, and one row passes a null value.
        std::string row = name + " value " + (c.value ? c.value : "(default)");
        EXPECT_STREQ(var->string, c.string) << row;
        if (c.latched)
            EXPECT_STREQ(var->latched_string, c.latched) << row;
        else
            EXPECT_EQ(var->latched_string, nullptr) << row;
        EXPECT_EQ(out.text(), with_name(c.message, name)) << row;
        EXPECT_EQ(changes, c.changed_called ? 1 : 0) << row;
        // Derived from the expected text: a value that merely became pending counts as unchanged.
        bool value_changed = std::string(c.string) != "old";
        EXPECT_EQ(var->modified, value_changed ? 1 : 0) << row;
        // The flag may rise only when the value of a user-info variable really changed, forced or
        // not.
        EXPECT_EQ(userinfo_modified, value_changed && (c.flags & CV_USERINFO)) << row;
        // last_old keeps the text of an earlier row when the operation was not called, so it is
        // compared only after a call.
        if (c.changed_called) {
            EXPECT_EQ(last_old, "old") << row;
        }
    }
    Com_SetServerState(0);
    Cvar_SetRestartMask(0);
    cvar_cheats_allowed = true;
}

TEST(CvarAssign, ChangeOperationMaySetTheVariableAgain) {
    t2_core_init_for_tests();
    cvar_record* var = Cvar_Get("limited", "1", 0);
    // The inner Cvar_Set runs this operation again, now with 400, which is not above 400, so the
    // recursion ends there.
    var->changed = [](cvar_record* v, const char*) {
        if (v->value > 400) Cvar_Set(v->name, "400");
    };
    Cvar_Set("limited", "1000");
    // The inner value must win: the outer call may not write its own 1000 over it afterwards.
    EXPECT_STREQ(var->string, "400");
    EXPECT_EQ(var->integer, 400);
}

// At namespace scope, so that the lambdas below can use them without capturing anything.
int filesystem_restarts;
bool client_connected;

TEST(CvarAssign, GameRestartsTheFilesystemWhileDisconnected) {
    t2_core_init_for_tests();
    cvar_client.connected = [] { return client_connected; };
    cvar_client.restart_filesystem = [] {
        filesystem_restarts++;
        // The restart re-runs autoexec.cfg under the restart mask, which holds
        // a further change back silently.
        Cvar_SetRestartMask(0x3000);
        Cvar_Set("game", "fromautoexec");
        Cvar_SetRestartMask(0);
    };
    cvar_record* game = Cvar_Get("game", "", CV_SERVERINFO | CV_LATCH_RESTART | CV_KIND_FILESYSTEM);
    print_capture out;
    client_connected = false;
    // While disconnected the new value is applied at once and the restart hook runs inside this
    // call.
    Cvar_Set("game", "mod");
    EXPECT_STREQ(game->string, "mod");
    // The hook itself sets "game" again; a count of 1 shows that this did not start a second
    // restart.
    EXPECT_EQ(filesystem_restarts, 1);
    // The inner value waits as pending and does not replace "mod", and the mask kept it from
    // printing a message.
    EXPECT_STREQ(game->latched_string, "fromautoexec");
    EXPECT_EQ(out.text(), "");

    Cvar_Set("game", "mod") ;  // the current value: the pending one is dropped
    EXPECT_EQ(game->latched_string, nullptr);
    client_connected = true;
    // While connected the value only becomes pending, with a message of its own for this variable.
    Cvar_Set("game", "other");
    EXPECT_STREQ(game->string, "mod");
    EXPECT_STREQ(game->latched_string, "other");
    EXPECT_EQ(out.text(), "game will be changed for next game.\n");
    EXPECT_EQ(filesystem_restarts, 1);
    // The hooks are global, so the default ones are put back for later tests.
    cvar_client = cvar_client_hooks{};
}

TEST(CvarAssign, LatchedValuesApplyOnRegistrationOrByMask) {
    t2_core_init_for_tests();
    cvar_record* video = Cvar_Get("r_mode", "3", CV_LATCH_RESTART | CV_KIND_VIDEO | CV_ARCHIVE);
    cvar_record* game_latch = Cvar_Get("maxclients", "1", CV_LATCH_GAME | CV_SERVERINFO);
    // maxclients is latched only while a server runs; r_mode would wait without one.
    Com_SetServerState(1);
    print_capture out;
    Cvar_Set("r_mode", "5");
    Cvar_Set("maxclients", "8");
    EXPECT_STREQ(video->string, "3");
    EXPECT_STREQ(game_latch->string, "1");
    // Cleared here so that the check below sees the mark set by applying the pending value.
    video->modified = 0;
    // Registering again applies the pending "5"; the default "3" passed here does not replace it.
    Cvar_Get("r_mode", "3", CV_LATCH_RESTART | CV_KIND_VIDEO);  // the subsystem restarts
    EXPECT_STREQ(video->string, "5");
    EXPECT_EQ(video->integer, 5);
    EXPECT_EQ(video->modified, 1);
    EXPECT_EQ(video->latched_string, nullptr);
    // The other way: applies what is pending on variables with the given latch flag, without
    // registering them again.
    Cvar_ApplyLatched(CV_LATCH_GAME);
    EXPECT_STREQ(game_latch->string, "8");
    EXPECT_EQ(game_latch->latched_string, nullptr);
    Com_SetServerState(0);
}

// ---- registration ----

TEST(CvarGet, UserCreatedVariablesAdoptTheRegistration) {
    temp_dir dir;
    start_program(dir);
    // Both variables exist from the command text before any code registers them, which the "?" in
    // the listing shows.
    run("set early mine\nset early_ro mine\n");
    std::string listed = run("cvarlist early*\n");
    // rfind with position 0 tests whether the text starts with this. The rest of the summary has a
    // total that is not fixed here.
    EXPECT_EQ(listed.rfind("    ? early \"mine\"\n    ? early_ro \"mine\"\n2 cvars found (", 0), 0u) << listed;

    cvar_record* early = Cvar_Get("early", "code", CV_ARCHIVE);
    EXPECT_STREQ(early->string, "mine") << "the user's value stays";
    EXPECT_STREQ(early->default_string, "code");
    EXPECT_FALSE(early->flags & CV_USER_CREATED);
    EXPECT_EQ(run("early\n"), "\"^5early^7\" is \"^5mine^7\" default: \"^5code^7\"\n");
    // A read-only variable does not keep the user's value: the registered one replaces it.
    EXPECT_EQ(Cvar_Get("early_ro", "fixed", CV_READONLY)->string, std::string("fixed"));
    listed = run("cvarlist early*\n");
    EXPECT_EQ(listed.rfind(" A    early \"mine\"\n    R early_ro \"fixed\"\n", 0), 0u) << listed;
    // `set` of an existing variable does not make it user-created again.
    run("set early again\n");
    EXPECT_FALSE(early->flags & CV_USER_CREATED);
    // Registering a name again returns the same record, so pointers held by other code stay good.
    EXPECT_EQ(Cvar_Get("early", "other", 0), early);
    EXPECT_STREQ(early->default_string, "code") << "only a user-created variable takes a new default";
}

// A value that went in before the variable joined the info strings (the
// command line's "+set hostname ...", `set` without flags) must fit them
// when it joins: an over-long one gives way to the registration's default,
// and `set ... s` refuses it.
TEST(CvarGet, ValuesJoiningTheInfoStringsMustFitThem) {
    temp_dir dir;
    start_program(dir);
    // Without flags `set` has no length limit, so both go in; one is 64 characters long and the
    // other 63, the most an info string takes.
    run("set early_long " LONG_64 "\nset early_fits " LONG_63 "\n");
    print_capture out;
    EXPECT_STREQ(Cvar_Get("early_long", "noname", CV_SERVERINFO)->string, "noname");
    EXPECT_STREQ(Cvar_Get("early_fits", "noname", CV_SERVERINFO)->string, LONG_63);
    // One message in all: the 63-character value joins without complaint.
    EXPECT_EQ(out.text(), with_name(TOO_LONG_MESSAGE, "early_long"));
    EXPECT_NE(std::string(Cvar_Serverinfo()).find("\\early_fits\\" LONG_63), std::string::npos);
    EXPECT_EQ(run("set plain " LONG_64 "\n"), "");
    // With the extra x the value has 65 characters, and the "s" asks for it to join the server
    // info.
    EXPECT_EQ(run("set plain " LONG_64 "x s\n"), with_name(TOO_LONG_MESSAGE, "plain"));
    // The refused command changed neither the value nor the flags.
    EXPECT_STREQ(Cvar_Find("plain")->string, LONG_64);
    EXPECT_FALSE(Cvar_Find("plain")->flags & CV_SERVERINFO);
    out.clear();
    // There is no shorter value to fall back to, so no variable is made and the caller gets null.
    EXPECT_EQ(Cvar_Get("new_long", LONG_64, CV_USERINFO), nullptr) << "a default that cannot fit is refused";
    EXPECT_EQ(out.text(), with_name(TOO_LONG_MESSAGE, "new_long"));
}

struct kind_case {
    unsigned existing;  // flags of the first registration
    unsigned again;     // flags of the second
    unsigned kind;      // resulting kind
};

TEST(CvarGet, KindMergeAndGroupKind) {
    t2_core_init_for_tests();
    // A later kind replaces an earlier one, with two exceptions: CV_KIND_WEAK applies only where
    // no kind was set, and a registration without a kind leaves the old one.
    const kind_case cases[] = {
        {CV_KIND_VIDEO, CV_KIND_WEAK, CV_KIND_VIDEO},
        {0, CV_KIND_WEAK, CV_KIND_WEAK},
        {CV_KIND_VIDEO, CV_KIND_SOUND, CV_KIND_SOUND},
        {CV_KIND_VIDEO, CV_KIND_VIDEO, CV_KIND_VIDEO},
        {CV_KIND_SOUND, 0, CV_KIND_SOUND},
        {0, CV_KIND_FILESYSTEM, CV_KIND_FILESYSTEM},
    };
    int index = 0;
    for (const kind_case& c : cases) {
        std::string name = "kind" + std::to_string(index++);
        Cvar_Get(name.c_str(), "1", c.existing);
        cvar_record* var = Cvar_Get(name.c_str(), "1", c.again);
        EXPECT_EQ(var->flags & CV_KIND_MASK, (int)c.kind) << name;
    }
    // While a group kind is set, variables registered without a kind take it. CV_ARCHIVE is passed
    // along to show that other flags are ignored.
    Cvar_SetGroupKind(CV_KIND_VIDEO | CV_ARCHIVE);
    cvar_record* grouped = Cvar_Get("r_grouped", "1", 0);
    // Must be reset, or variables registered later would take the kind too.
    Cvar_SetGroupKind(0);
    EXPECT_EQ((unsigned)grouped->flags, CV_KIND_VIDEO) << "only the kind bits of the group apply";
    Cvar_Get("s_later", "1", CV_USER_CREATED);
    Cvar_SetGroupKind(CV_KIND_SOUND);
    cvar_record* adopted = Cvar_Get("s_later", "1", 0);
    Cvar_SetGroupKind(0);
    // Comparing all flags also shows that adopting the variable removed CV_USER_CREATED.
    EXPECT_EQ((unsigned)adopted->flags, CV_KIND_SOUND);
}

TEST(CvarGet, RefusedInfoNamesAndValuesAndMissingDefaults) {
    t2_core_init_for_tests();
    print_capture out;
    EXPECT_EQ(Cvar_Get("bad\\name", "x", CV_USERINFO), nullptr);
    EXPECT_EQ(Cvar_Get("bad;name", "x", CV_SERVERINFO), nullptr);
    EXPECT_EQ(Cvar_Get("badvalue", "a\"b", CV_SERVERINFO), nullptr);
    // 0xa2 is '"' with bit 7 set (0x22 + 0x80), and is refused like the plain quote.
    EXPECT_EQ(Cvar_Get("badvalue", "a\xa2", CV_USERINFO), nullptr);
    // A null default means "look up only": for an unknown name it returns null and prints nothing,
    // so five calls give four messages.
    EXPECT_EQ(Cvar_Get("missing", nullptr, 0), nullptr);
    EXPECT_EQ(out.text(),
              "Cvar_Get: Invalid info cvar name.\nCvar_Get: Invalid info cvar name.\n"
              "Cvar_Get: Invalid info cvar value.\nCvar_Get: Invalid info cvar value.\n");
    // A refused registration leaves no half-made variable behind.
    EXPECT_EQ(Cvar_Find("badvalue"), nullptr);
    EXPECT_EQ(Cvar_Get("bad;name", "x", 0)->flags, 0) << "a plain variable may have any name";
    // A missing variable reads as 0 or as an empty string, so callers need no check for null.
    EXPECT_EQ(Cvar_Value("nosuch"), 0.0f);
    EXPECT_EQ(Cvar_IntValue("nosuch"), 0);
    EXPECT_STREQ(Cvar_String("nosuch"), "");
    // Names are found without regard to case.
    EXPECT_EQ(Cvar_Find("BAD;NAME"), Cvar_Find("bad;name"));
}

TEST(CvarGetDeathTest, NullNameIsFatal) {
    // The call ends the process, so the statement runs in a child, which has to start the core
    // itself.
    EXPECT_EXIT(
        {
            t2_core_init_for_tests();
            Cvar_Get(nullptr, "x", 0);
        },
        testing::ExitedWithCode(1), "Cvar_Get: NULL variable name");
}

// ---- numbers ----

struct number_case {
    const char* text;
    float value;
    // Rounded to the nearest whole number and held within the range of int.
    int integer;
};

TEST(CvarNumbers, FloatAndRoundedInteger) {
    t2_core_init_for_tests();
    // Halves round away from zero: 2.5 gives 3 and -1.5 gives -2. Text is read as far as it is a
    // number, so "12abc" is 12 and "abc" is 0. 2147483647 has no exact float and becomes
    // 2147483648, one too many for an int, so the integer stops at INT_MAX.
    const number_case cases[] = {
        {"-1.5", -1.5f, -2},      {"1.5", 1.5f, 2},         {"0.49", 0.49f, 0},   {"-0.49", -0.49f, 0},
        {"2.5", 2.5f, 3},         {"7", 7.0f, 7},           {"12abc", 12.0f, 12}, {"abc", 0.0f, 0},
        {"", 0.0f, 0},            {"1e20", 1e20f, INT_MAX}, {"-1e20", -1e20f, INT_MIN},
        {"2147483647", 2147483648.0f, INT_MAX},
    };
    for (const number_case& c : cases) {
        cvar_record* var = Cvar_ForceSet("number", c.text);
        EXPECT_EQ(var->value, c.value) << c.text;
        EXPECT_EQ(var->integer, c.integer) << c.text;
    }
    for (const char* odd : {"nan", "inf", "-inf", "1e999"}) {
        cvar_record* var = Cvar_ForceSet("number", odd);
        // Accepts any of the three results, because the point is that the conversion stays
        // defined; just "nan" has a fixed answer, checked below.
        EXPECT_TRUE(var->integer == 0 || var->integer == INT_MAX || var->integer == INT_MIN) << odd;
    }
    EXPECT_EQ(Cvar_ForceSet("number", "nan")->integer, 0);

    // Whole numbers are written without decimals, others in short form, and large ones with an
    // exponent.
    const std::pair<float, const char*> floats[] = {{3.0f, "3"}, {2.5f, "2.5"}, {-0.25f, "-0.25"}, {1e10f, "1e+10"},
                                                    {-7.0f, "-7"}};
    for (const auto& [number, text] : floats) EXPECT_STREQ(Cvar_SetFloat("number", number)->string, text) << text;
}

// ---- commands ----

struct command_case {
    // May hold several commands, each ended by a line break; their output is compared as one text.
    std::string text;
    std::string printed;
    // Null when the row checks the output alone.
    const char* variable;
    const char* value;
};

// Runs the rows in order on shared variables, so a row can build on the value the last one left.
// Moving or removing a row can break those after it.
void check_commands(const command_case* cases, size_t count) {
    for (size_t i = 0; i < count; i++) {
        const command_case& c = cases[i];
        EXPECT_EQ(run(c.text), c.printed) << c.text;
        if (c.variable) {
            EXPECT_STREQ(Cvar_String(c.variable), c.value) << c.text;
        }
    }
}

TEST(CvarCommands, SetToggleIncDecReset) {
    temp_dir dir;
    start_program(dir);
    Cvar_Get("rv", "dflt", 0);
    // The rows for n form a chain: 2, 3, 4.5, 3.5, 3, and then 13, since subtracting -10 adds.
    // toggle without options swaps 0 and 1 and refuses other values. With options it takes the one
    // after the current value, wraps from the last to the first, and starts at the first if the
    // value is not among them.
    const command_case cases[] = {
        {"set\n", "usage: set <variable> <value> [u / s]\n", nullptr, nullptr},
        {"set a b c d\n", "usage: set <variable> <value> [u / s]\n", nullptr, nullptr},
        {"set fl v x\n", "flags can only be 'u' or 's'\n", nullptr, nullptr},
        {"set tg 0\ntoggle tg\n", "", "tg", "1"},
        {"toggle tg\n", "", "tg", "0"},
        {"set tg 2\ntoggle tg\n", "\"tg\" is \"2\", can't toggle\n", "tg", "2"},
        {"set tg a\ntoggle tg a b c\n", "", "tg", "b"},
        {"toggle tg a b c\n", "", "tg", "c"},
        {"toggle tg a b c\n", "", "tg", "a"},
        {"set tg zz\ntoggle tg a b c\n", "", "tg", "a"},
        {"toggle tg only\n", "", "tg", "only"},
        {"toggle\n", "Usage: toggle <cvar> [option1 option2 option3 ...]\n", nullptr, nullptr},
        {"toggle nosuch\n", "Cvar nosuch does not exist.\n", nullptr, nullptr},
        {"set n 2\ninc n\n", "", "n", "3"},
        {"inc n 1.5\n", "", "n", "4.5"},
        {"dec n\n", "", "n", "3.5"},
        {"DEC n 0.5\n", "", "n", "3"},
        {"dec n -10\n", "", "n", "13"},
        {"inc n x\n", "\"x\" is not numeric\n", "n", "13"},
        {"set s abc\ninc s\n", "\"s\" is \"abc\", can't increment\n", "s", "abc"},
        {"inc\n", "Usage: inc <cvar> [value]\n", nullptr, nullptr},
        {"dec nosuch\n", "Unknown cvar 'nosuch'\n", nullptr, nullptr},
        {"rv changed\nreset rv\n", "", "rv", "dflt"},
        {"reset\n", "Usage: reset <cvar>\n", nullptr, nullptr},
        {"reset nosuch\n", "Cvar nosuch does not exist.\n", nullptr, nullptr},
        {"random rv 1 x\n", "\"x\" is not numeric\n", "rv", "dflt"},
        {"random rv y 1\n", "\"y\" is not numeric\n", "rv", "dflt"},
        {"random rv 1\n", "Usage: random <cvar> <from> <to>\n", nullptr, nullptr},
        {"random nosuch 1 2\n", "Unknown cvar 'nosuch'\n", nullptr, nullptr},
        {"random rv 4 4\n", "", "rv", "4"},
    };
    check_commands(cases, std::size(cases));
    // The bad flag refused the whole command, so the variable was not even created.
    EXPECT_EQ(Cvar_Find("fl"), nullptr);
}

TEST(CvarCommands, ProtectionsApplyToEveryCommand) {
    temp_dir dir;
    start_program(dir);
    Cvar_Get("prot", "5", CV_NOSET);
    Cvar_Get("chv", "1", CV_CHEAT);
    // Set after registration and before the table; without it the two rows for chv would succeed.
    cvar_cheats_allowed = false;
    const command_case cases[] = {
        {"set prot 6\n", "prot is write protected.\n", "prot", "5"},
        {"toggle prot 5 6\n", "prot is write protected.\n", "prot", "5"},
        {"inc prot\n", "prot is write protected.\n", "prot", "5"},
        {"random prot 1 2\n", "prot is write protected.\n", "prot", "5"},
        {"prot 7\n", "prot is write protected.\n", "prot", "5"},
        {"set chv 0\n", "chv is cheat protected.\n", "chv", "1"},
        {"toggle chv\n", "chv is cheat protected.\n", "chv", "1"},
    };
    check_commands(cases, std::size(cases));
    // Forcing gets past the cheat protection, which gives Cvar_ResetCheats something to put back
    // to the default.
    Cvar_ForceSet("chv", "9");
    Cvar_ResetCheats();
    EXPECT_STREQ(Cvar_String("chv"), "1");
    cvar_cheats_allowed = true;
    Cvar_ForceSet("chv", "9");
    Cvar_ResetCheats();
    EXPECT_STREQ(Cvar_String("chv"), "9") << "nothing to reset while cheats are allowed";
}

TEST(CvarCommands, RandomReachesBothEndsAndStaysInside) {
    t2_core_init_for_tests();
    Cvar_Get("pick", "0", 0);
    // A fixed seed makes the same draws on each run, so the test cannot fail by chance.
    Com_SeedRandom(12345);
    std::set<int> seen;
    // With so many draws a rare result just outside the range, such as 2, would very likely turn
    // up in the set.
    for (int i = 0; i < 200000; i++) {
        Cmd_ExecuteLine("random pick 0 1");
        seen.insert(Cvar_IntValue("pick"));
    }
    EXPECT_EQ(seen, (std::set<int>{0, 1}));
    seen.clear();
    for (int i = 0; i < 2000; i++) {
        // The bounds are given the wrong way round and must still work as -5 to 5.
        Cmd_ExecuteLine("random pick 5 -5");
        seen.insert(Cvar_IntValue("pick"));
    }
    EXPECT_GE(*seen.begin(), -5);
    EXPECT_LE(*seen.rbegin(), 5);
    // There are 11 whole numbers from -5 to 5; more than 5 of them shows that the draws spread
    // out.
    EXPECT_GT(seen.size(), 5u);
}

TEST(CvarCommands, ShowingAVariable) {
    temp_dir dir;
    start_program(dir);
    Cvar_Get("shown", "d", CV_LATCH_GAME);
    // With a server running the new value of a CV_LATCH_GAME variable stays pending, which gives
    // the "latched:" line below.
    Com_SetServerState(1);
    run("shown x\n");
    Com_SetServerState(0);
    run("set made v\n");
    EXPECT_EQ(run("shown\n"), "\"^5shown^7\" is \"^5d^7\" default: \"^5d^7\"\nlatched: \"^5x^7\"\n");
    // A variable made by `set` has no default from code, so none is shown.
    EXPECT_EQ(run("made\n"), "\"^5made^7\" is \"^5v^7\"\n");
    // Naming a variable takes the first word as its value and ignores the others.
    EXPECT_EQ(run("made w extra\n"), "");
    EXPECT_STREQ(Cvar_String("made"), "w");
}

TEST(CvarCommands, ListingFlagColumnAndSummaries) {
    temp_dir dir;
    start_program(dir);
    // Carries one flag for each of the five columns: C, A, U, S and R. The last column also shows
    // N, L or "?", and l_noset, which has both a latch and CV_NOSET, shows N.
    Cvar_Get("l_all", "1", CV_CHEAT | CV_ARCHIVE | CV_USERINFO | CV_SERVERINFO | CV_READONLY);
    Cvar_Get("l_noset", "2", CV_NOSET | CV_LATCH_GAME);
    Cvar_Get("l_latch", "3", CV_LATCH_RESTART);
    Cvar_Get("l_plain", "4", 0);
    run("set l_user 5\n");
    std::string all = run("cvarlist\n");
    // Finds the start of the last line: searching from size - 2 passes over the final line break.
    // The total is read from the output because the program registers variables of its own.
    int total = std::stoi(all.substr(all.rfind('\n', all.size() - 2) + 1));
    EXPECT_EQ(all.substr(all.rfind('\n', all.size() - 2) + 1), std::to_string(total) + " cvars\n");
    // The word "found" belongs to a filtered listing only.
    EXPECT_EQ(all.find("found"), std::string::npos);
    EXPECT_EQ(run("cvarlist l_*\n"),
              "CAUSR l_all \"1\"\n    L l_latch \"3\"\n    N l_noset \"2\"\n      l_plain \"4\"\n    ? l_user \"5\"\n"
              "5 cvars found (" + std::to_string(total) + " total cvars)\n");
    // A case-sensitive substring lists too; a wildcard fit ignores case.
    EXPECT_EQ(run("cvarlist _plai\n"), "      l_plain \"4\"\n1 cvars found (" + std::to_string(total) + " total cvars)\n");
    EXPECT_EQ(run("cvarlist L_PL*\n"), "      l_plain \"4\"\n1 cvars found (" + std::to_string(total) + " total cvars)\n");
    // Without a wildcard the pattern is a plain substring and its case counts.
    EXPECT_EQ(run("cvarlist _PLAI\n"), "0 cvars found (" + std::to_string(total) + " total cvars)\n");
}

// ---- set with flags, full set, completion, info strings ----

TEST(CvarInfo, UserinfoAndServerinfoStrings) {
    t2_core_init_for_tests();
    userinfo_modified = false;
    Cvar_Get("name", "player", CV_USERINFO | CV_ARCHIVE);
    Cvar_Get("skin", "male/grunt", CV_USERINFO);
    Cvar_Get("empty_u", "", CV_USERINFO);
    Cvar_Get("hostname", "box", CV_SERVERINFO);
    Cvar_Get("plainvar", "x", 0);
    EXPECT_TRUE(userinfo_modified);
    // The newest variable comes first, and empty_u is left out because its value is empty.
    EXPECT_STREQ(Cvar_Userinfo(), "\\skin\\male/grunt\\name\\player");
    EXPECT_STREQ(Cvar_Serverinfo(), "\\hostname\\box");

    userinfo_modified = false;
    // The "u" creates the variable as user info, which changes the string and raises the flag.
    Cmd_ExecuteLine("set rate 25000 u");
    EXPECT_TRUE(userinfo_modified);
    EXPECT_STREQ(Cvar_Userinfo(), "\\rate\\25000\\skin\\male/grunt\\name\\player");
    EXPECT_TRUE(Cvar_Find("rate")->flags & CV_USER_CREATED);
    // `set ... s` on an existing user-info variable moves it.
    userinfo_modified = false;
    Cmd_ExecuteLine("set skin female/athena s");
    // The flag must rise although the variable leaves the user info, because that string got
    // shorter.
    EXPECT_TRUE(userinfo_modified);
    EXPECT_STREQ(Cvar_Userinfo(), "\\rate\\25000\\name\\player");
    EXPECT_STREQ(Cvar_Serverinfo(), "\\hostname\\box\\skin\\female/athena");
    // Outside `set` the full set is forced and keeps the other flags.
    Cvar_Get("fs", "a", CV_NOSET | CV_USERINFO);
    // Goes in despite CV_NOSET, and swaps the info flag while CV_NOSET stays.
    Cvar_FullSet("fs", "b", CV_SERVERINFO);
    EXPECT_STREQ(Cvar_String("fs"), "b");
    EXPECT_EQ((unsigned)Cvar_Find("fs")->flags, CV_NOSET | CV_SERVERINFO);
    EXPECT_FALSE(Cvar_FullSet("created", "c", CV_USERINFO)->flags & CV_USER_CREATED);
}

TEST(CvarInfo, ValidInfoTextAndCompletion) {
    t2_core_init_for_tests();
    // Bit 7 is ignored in the test for forbidden characters: 0xdc, 0xbb and 0xa2 are backslash,
    // ';' and '"' plus 0x80. 0xe9 is 'i' plus 0x80 and may stay.
    const std::pair<const char*, bool> texts[] = {
        {"plain text", true}, {"a\\b", false}, {"a;b", false},   {"a\"b", false},
        {"\xdc", false},      {"\xbb", false}, {"\xa2", false},  {"caf\xe9", true},
    };
    for (const auto& [text, valid] : texts) EXPECT_EQ(Cvar_ValidInfoText(text), valid) << text;

    Cvar_Get("cl_one", "1", 0);
    Cvar_Get("CL_two", "2", CV_PRIVATE);
    Cvar_Get("other", "3", 0);
    // Static, so that the lambdas can add to it without a capture.
    static std::vector<std::string> completed;
    Cvar_Complete("cl_", [](const char* name, const char* value) { completed.push_back(std::string(name) + "=" + value); });
    // An empty prefix must match nothing, or every variable's name would be added to the list.
    Cvar_Complete("", [](const char* name, const char*) { completed.push_back(name); });
    // The prefix ignores case, and the value of a CV_PRIVATE variable is handed on as stars.
    EXPECT_EQ(completed, (std::vector<std::string>{"CL_two=********", "cl_one=1"}));
}

}  // namespace
