// The command buffer and interpreter: splitting, tokens, expansion, dispatch,
// aliases, `if`, `exec`, `wait`, triggers, listings, deferred start-up
// commands and the "+" program arguments.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "tests/unit/cmd_test_support.h"

using namespace cmdtest;

namespace {

using words = std::vector<std::string>;

// ---- tokenizing ----

struct token_case {
    // The line to split, the tokens expected from Cmd_Arg, and the text expected from Cmd_Args.
    // The last is the raw rest of the line after the command: quotes, comments and inner blanks
    // stay, outer blanks go.
    std::string text;
    words argv;
    std::string args;
};

// A quote or "//" counts at the start of a token but not inside one: "a//b" and a"b stay whole.
// Bytes such as \xe9 and \x01 separate tokens like blanks, a newline ends the line, and an open
// quote runs to the end.
TEST(Tokenize, QuotesCommentsBlanksAndLimits) {
    t2_core_init_for_tests();
    // One word more than the 80 tokens kept. Cmd_Args still returns the last word, w80: the
    // expected text skips "w0 " (3 characters) and drops the final blank, so its length is the
    // size less 4.
    std::string eighty_one;
    for (int i = 0; i < 81; i++) eighty_one += "w" + std::to_string(i) + " ";
    words eighty;
    for (int i = 0; i < 80; i++) eighty.push_back("w" + std::to_string(i));
    const token_case cases[] = {
        {"echo a b", {"echo", "a", "b"}, "a b"},
        {"  echo   \"a;b c\"  d  \t", {"echo", "a;b c", "d"}, "\"a;b c\"  d"},
        {"echo x // y z", {"echo", "x"}, "x // y z"},
        {"// all comment", {}, ""},
        {"echo a//b", {"echo", "a//b"}, "a//b"},
        {"echo \"open ended", {"echo", "open ended"}, "\"open ended"},
        {"echo a\"b c", {"echo", "a\"b", "c"}, "a\"b c"},
        {"echo \"\" x", {"echo", "", "x"}, "\"\" x"},
        {"echo a\xe9z\x01y", {"echo", "a", "z", "y"}, "a\xe9z\x01y"},
        {"echo first\nsecond", {"echo", "first"}, "first"},
        {"", {}, ""},
        {eighty_one, eighty, eighty_one.substr(3, eighty_one.size() - 4)},
    };
    for (const token_case& c : cases) {
        // Passing false leaves out variable and macro expansion, so these rows test the splitting
        // alone.
        Cmd_TokenizeString(c.text.c_str(), false);
        words got;
        for (int i = 0; i < Cmd_ArgCount(); i++) got.push_back(Cmd_Arg(i));
        EXPECT_EQ(got, c.argv) << c.text;
        EXPECT_EQ(std::string(Cmd_Args()), c.args) << c.text;
    }
    // The last row left 80 tokens, so index 80 is one past the end. An index out of range gives an
    // empty string, not null, so callers need no check.
    EXPECT_STREQ(Cmd_Arg(80), "");
    EXPECT_STREQ(Cmd_Arg(-1), "");
    Cmd_TokenizeString("alias f a  \"b c\" d", false);
    // Unlike Cmd_Args, this joins the tokens from that index with single blanks and loses the
    // quotes: a  "b c" d becomes a b c d.
    EXPECT_STREQ(Cmd_ArgsFrom(2), "a b c d");
    EXPECT_STREQ(Cmd_ArgsFrom(9), "");
}

TEST(Tokenize, LineOf1024CharactersIsDiscarded) {
    t2_core_init_for_tests();
    print_capture out;
    // "echo " is 5 characters, so 5 + 1018 = 1023 is the longest line accepted and one more
    // character is refused.
    std::string ok = "echo " + std::string(1018, 'x');  // 1023 characters
    Cmd_TokenizeString(ok.c_str(), false);
    // Two tokens are left here on purpose, so that the zero after the next call shows a discarded
    // line also clears the old tokens.
    EXPECT_EQ(Cmd_ArgCount(), 2);
    std::string too_long = ok + "y";
    Cmd_TokenizeString(too_long.c_str(), false);
    EXPECT_EQ(Cmd_ArgCount(), 0);
    EXPECT_NE(out.text().find("Cmd_TokenizeString: Line exceeded 1024 chars, discarded.\n"), std::string::npos);
    // With expansion on, the expander meets the long line before the splitter does, so the message
    // carries its name instead.
    Cmd_TokenizeString(too_long.c_str(), true);
    EXPECT_EQ(Cmd_ArgCount(), 0);
    EXPECT_NE(out.text().find("Cmd_MacroExpandString: Line exceeded 1024 chars, discarded.\n"), std::string::npos);
}

// ---- expansion ----

void Mac_m(char* buffer, int size) { Com_StrCopy(buffer, "M$v", size); }

// The message is the complete console output of the call, so an empty one also asserts that
// nothing was printed.
struct expand_case {
    std::string text;
    const char* expected;  // null: discarded
    std::string message;
};

TEST(Expand, VariablesMacrosBracesAndLimits) {
    t2_core_init_for_tests();
    Cvar_Set("v", "val");
    // Variable values are scanned again after they are put in, so this one would expand without
    // end if nothing counted the rounds. By the same rule $chain becomes $link and then "deep".
    Cvar_Set("selfref", "$selfref");
    Cvar_Set("chain", "$link");
    Cvar_Set("link", "deep");
    // One copy fits in a line, but two make 5 + 600 + 1 + 600 = 1206 characters. The limit
    // therefore has to hold for the expanded text, not just for the short input.
    Cvar_Set("big", std::string(600, 'b').c_str());
    Cvar_Set("empty", "");
    Cmd_AddMacro("mac", Mac_m);
    Cmd_AddMacro("empty", Mac_m);  // an empty variable gives way to the macro
    // A second "$" ends a name and is dropped, so "$v$x" gives "valx". Quoted text and an unclosed
    // "${" are left alone. A macro's output is not scanned again, so "M$v" stays as it is. Here
    // "$1" and "$2-" are ordinary names without a value, and both vanish along with the dash.
    const expand_case cases[] = {
        {"echo $v", "echo val", ""},
        {"echo \"$v\" $v", "echo \"$v\" val", ""},
        {"echo a $nosuch b", "echo a  b", ""},
        {"echo $v$x", "echo valx", ""},
        {"echo ${v}x ${$v}y", "echo valx valy", ""},
        {"echo ${v x", "echo ${v x", ""},
        {"echo $ v", "echo val", ""},
        {"echo $   ", "echo $   ", ""},
        {"echo $mac", "echo M$v", ""},
        {"echo $mac$z", "echo M$vz", ""},
        {"echo $empty", "echo M$v", ""},
        {"echo $chain", "echo deep", ""},
        {"echo $selfref", nullptr, "Macro expansion loop, discarded.\n"},
        {"echo \"open", nullptr, "Line has unmatched quote, discarded.\n"},
        {"echo $big $big", nullptr, "Expanded line exceeded 1024 chars, discarded.\n"},
        {"echo $1 $2-", "echo  ", ""},
    };
    for (const expand_case& c : cases) {
        // A new capture for each row keeps the message of one from showing up in the next.
        print_capture out;
        const char* got = Cmd_MacroExpandString(c.text.c_str());
        if (c.expected) {
            ASSERT_NE(got, nullptr) << c.text;
            EXPECT_STREQ(got, c.expected) << c.text;
        } else {
            EXPECT_EQ(got, nullptr) << c.text;
        }
        EXPECT_EQ(out.text(), c.message) << c.text;
    }
    // Nothing to replace: the input itself comes back.
    const char* plain = "echo plain";
    // Compares pointers, not text: with nothing to replace no copy is made, so the result lasts no
    // longer than the caller's string.
    EXPECT_EQ(Cmd_MacroExpandString(plain), plain);
}

TEST(Expand, TimeMacroClosedByDollarAndBraced) {
    temp_dir dir;
    start_program(dir);
    // The value depends on the clock, so its shape is matched: two digits, a dash, two digits,
    // then the literal x. The "$" that closes "$time$x" must not turn x into a variable.
    std::regex time_then_x("echo [0-9]{2}-[0-9]{2}x");
    for (const char* text : {"echo $time$x", "echo ${time}x", "echo ${$time}x"}) {
        const char* got = Cmd_MacroExpandString(text);
        ASSERT_NE(got, nullptr);
        EXPECT_TRUE(std::regex_match(got, time_then_x)) << text << " -> " << got;
    }
}

// ---- the buffer ----

struct buffer_case {
    // Text given to one run of the buffer, the commands it should record, and the complete console
    // output.
    std::string text;
    words lines;
    std::string message;
};

// A newline ends a line even inside quotes, so that row leaves two lines with one quote each and
// prints the message twice. "//" does not hide a semicolon: the buffer splits there first, and the
// comment is dropped later when the line is tokenized.
TEST(Buffer, SplitsLinesAtSemicolonsOutsideQuotesAndAtNewlines) {
    temp_dir dir;
    start_program(dir);
    // Longer than a line may be. The whole line has to go, up to its semicolon, while "rec after"
    // behind it still runs.
    std::string long_arg(1100, 'q');
    const buffer_case cases[] = {
        {"rec a;rec b", {"rec|a", "rec|b"}, ""},
        {"rec \"a;b\"", {"rec|a;b"}, ""},
        {"rec a\nrec b\n", {"rec|a", "rec|b"}, ""},
        {"rec \"a\nrec b\"", {}, "Line has unmatched quote, discarded.\nLine has unmatched quote, discarded.\n"},
        {"rec x // rec y; rec z", {"rec|x", "rec|z"}, ""},
        {"// rec y\nrec z", {"rec|z"}, ""},
        {"rec \"" + long_arg + "\"; rec after", {"rec|after"}, "Cbuf_Execute: Line exceeded 1024 chars, discarded.\n"},
    };
    for (const buffer_case& c : cases) {
        recorded().clear();
        std::string printed = run(c.text);
        EXPECT_EQ(recorded_words(), c.lines) << c.text;
        EXPECT_EQ(printed, c.message) << c.text;
        // Discarded lines must leave the buffer as well, or they would be met again in the next
        // run.
        EXPECT_EQ(Cbuf_PendingLength(), 0);
    }
}

TEST(Buffer, InsertGoesFirstAndOverflowDropsText) {
    temp_dir dir;
    start_program(dir);
    Cbuf_AddText("rec second\n");
    // The inserted text has no newline, yet it must not run together with the line already queued
    // behind it.
    Cbuf_InsertText("rec first");
    run("");
    EXPECT_EQ(recorded_words(), (words{"rec|first", "rec|second"}));

    print_capture out;
    // One copy fits and two do not. An append or insert that doesn't fit is dropped whole, so the
    // length below is still exactly 40000.
    std::string big(40000, 'x');
    Cbuf_AddText(big.c_str());
    Cbuf_AddText(big.c_str());
    EXPECT_NE(out.text().find("Cbuf_AddText: overflow\n"), std::string::npos);
    Cbuf_InsertText(big.c_str());
    EXPECT_NE(out.text().find("Cbuf_InsertText overflowed\n"), std::string::npos);
    EXPECT_EQ(Cbuf_PendingLength(), 40000);
    Cbuf_Init();
    EXPECT_EQ(Cbuf_PendingLength(), 0);
}

TEST(Buffer, ManyInsertsAndAppendsKeepOrder) {
    temp_dir dir;
    start_program(dir);
    // Interleaved inserts and appends that force the live text to move.
    std::string pad(900, ' ');
    words expected;
    for (int i = 0; i < 30; i++) {
        // With about 900 blanks each line stays under the 1024 limit, while the 60 lines together
        // come to over 54000 characters. Blanks at the end of a line make no token, so the
        // recorded words don't show them.
        Cbuf_AddText(("rec a" + std::to_string(i) + pad + "\n").c_str());
        Cbuf_InsertText(("rec i" + std::to_string(i) + pad).c_str());
    }
    // Each insert goes in front of the ones before it, so they come out last to first, i29 down to
    // i0. The appends follow in the order they were added.
    for (int i = 29; i >= 0; i--) expected.push_back("rec|i" + std::to_string(i));
    for (int i = 0; i < 30; i++) expected.push_back("rec|a" + std::to_string(i));
    run("");
    EXPECT_EQ(recorded_words(), expected);
}

TEST(Buffer, ExecuteTextByWhen) {
    temp_dir dir;
    start_program(dir);
    Cbuf_AddText("rec queued\n");
    // Runs inside the call, ahead of the queued text and without touching it, which is why "rec
    // now" is recorded before any run of the buffer.
    Cbuf_ExecuteText(WHEN_NOW, "rec now");
    EXPECT_EQ(recorded_words(), (words{"rec|now"}));
    Cbuf_ExecuteText(WHEN_APPEND, "rec appended\n");
    Cbuf_ExecuteText(WHEN_INSERT, "rec inserted");
    run("");
    EXPECT_EQ(recorded_words(), (words{"rec|now", "rec|inserted", "rec|queued", "rec|appended"}));
}

TEST(BufferDeathTest, BadWhenIsFatal) {
    // The statement runs in a child process, so the exit it causes ends that process and not the
    // test program.
    EXPECT_EXIT(
        {
            t2_core_init_for_tests();
            Cbuf_ExecuteText(7, "echo x");
        },
        testing::ExitedWithCode(1), "Cbuf_ExecuteText: bad exec_when");
}

// ---- dispatch ----

TEST(Dispatch, CommandShadowsAliasShadowsVariable) {
    temp_dir dir;
    start_program(dir);
    // The name is a variable and an alias at once here, and the alias wins. Adding a command with
    // the same name then hides both.
    run("set shadow varvalue\nalias shadow \"rec from_alias\"\nshadow\n");
    EXPECT_EQ(recorded_words(), (words{"rec|from_alias"}));
    recorded().clear();
    Cmd_AddCommand("shadow", Rec_f);
    run("shadow direct\n");
    EXPECT_EQ(recorded_words(), (words{"shadow|direct"}));
    Cmd_RemoveCommand("shadow");
    // With the command and the alias both gone, the word reaches the variable at last, and the
    // argument becomes its new value.
    run("unalias shadow\nshadow changed\n");
    EXPECT_STREQ(Cvar_String("shadow"), "changed");
}

std::vector<std::string> forwarded;
// What the forwarding hook returns. False means the line was not taken, and the interpreter then
// reports an unknown command.
bool forward_connected;
bool record_forward(const char* line) {
    forwarded.push_back(line);
    return forward_connected;
}
// Registration needs a real handler here, since a null one marks a command whose lines are
// forwarded.
void Noop_f() {}

TEST(Dispatch, UnknownCommandsAndNullHandlersForward) {
    temp_dir dir;
    start_program(dir);
    Cmd_AddCommand("servercmd", nullptr);
    Cvar_Set("who", "me");
    // No client linked: the unknown-command message.
    EXPECT_EQ(run("nosuch a b\n"), "Unknown command \"nosuch\"\n");
    host.client_forward = record_forward;
    forward_connected = false;
    // The hook is called and records the line even though it returns false, so "servercmd me" is
    // the first entry in the list below.
    EXPECT_EQ(run("servercmd $who\n"), "Unknown command \"servercmd\"\n");
    forward_connected = true;
    EXPECT_EQ(run("nosuch \"x y\" $who\n"), "");
    // The forwarded text is the expanded line with its quotes kept, not the tokens joined again:
    // $who has become "me" and "x y" is still quoted.
    EXPECT_EQ(forwarded, (words{"servercmd me", "nosuch \"x y\" me"}));
    // The hooks are global, so they are reset to keep later tests from forwarding their unknown
    // commands.
    host = host_hooks{};
}

TEST(Dispatch, RegistrationMessages) {
    temp_dir dir;
    start_program(dir);
    Cvar_Set("both", "1");
    print_capture out;
    // The clash with a variable is a warning and the command is added all the same. That is why
    // the second call prints two messages, one for the variable and one for the command.
    Cmd_AddCommand("both", Noop_f);
    Cmd_AddCommand("both", Noop_f);
    Cmd_RemoveCommand("neverthere");
    Cmd_AddMacro("time", Mac_m);
    EXPECT_EQ(out.text(),
              "Cmd_AddCommand: both already defined as a var\n"
              "Cmd_AddCommand: both already defined as a var\n"
              "Cmd_AddCommand: both already defined\n"
              "Cmd_RemoveCommand: \"neverthere\" not added\n"
              "Cmd_AddMacro: time already defined\n");
    // Command names ignore case, both when looked up and when removed.
    EXPECT_TRUE(Cmd_Exists("BOTH"));
    Cmd_RemoveCommand("Both");
    EXPECT_FALSE(Cmd_Exists("both"));
}

TEST(Dispatch, HashFoldsCaseAndReadsSignedBytes) {
    // With no characters h stays 0, and adding its shifted value changes nothing.
    EXPECT_EQ(Com_HashName(""), 0u);
    // Both spellings must hash alike, or a lookup that ignores case could search the wrong chain.
    // For "ab" the result is 3299 + 103 = 3402.
    EXPECT_EQ(Com_HashName("ab"), Com_HashName("AB"));
    // h = 'a' * 33 + 'b' = 3299, then h + (h >> 5)
    EXPECT_EQ(Com_HashName("ab"), 3299u + (3299u >> 5));
    // A byte above 127 counts as negative: h = 0xffffffff (-1), then + (h >> 5)
    EXPECT_EQ(Com_HashName("\xff"), 0xffffffffu + (0xffffffffu >> 5));
}

// ---- aliases ----

struct transcript_case {
    // Console text, the complete output it should print, and the commands it should record.
    std::string text;
    std::string printed;
    words lines;
};

// Rows run in one program with just the recorded commands cleared between them, so aliases,
// variables and triggers carry over and the order of the rows matters.
void check_transcripts(const transcript_case* cases, size_t count) {
    for (size_t i = 0; i < count; i++) {
        recorded().clear();
        EXPECT_EQ(run(cases[i].text), cases[i].printed) << cases[i].text;
        EXPECT_EQ(recorded_words(), cases[i].lines) << cases[i].text;
    }
}

// In an alias body "$1" is the first argument, "$2-" the second and all after it, and a missing
// one such as "$9" is empty: "f a b c" runs "rec a and b c". An unquoted body is joined from its
// tokens, so its runs of blanks shrink to one.
TEST(Alias, DefineShowRunAndRemove) {
    temp_dir dir;
    start_program(dir);
    // A name of 32 characters is already too long, both to define and to remove.
    std::string long_name(32, 'n');
    const transcript_case cases[] = {
        {"alias f \"rec $1 and $2-\"\nf a b c\n", "", {"rec|a|and|b|c"}},
        {"alias g \"rec ${1}x $9\"\ng one\n", "", {"rec|onex"}},
        {"alias two \"rec a;rec b\"\ntwo\n", "", {"rec|a", "rec|b"}},
        {"alias words rec  x   y\nwords\nalias words\n", "\"words\" = \"rec x y\"\n", {"rec|x|y"}},
        {"alias\n", "usage: alias <name> <command>\n", {}},
        {"alias nothere\n", "\"nothere\" is undefined\n", {}},
        {"alias " + long_name + " x\n", "Alias name is too long\n", {}},
        {"alias f \"rec redefined\"\nf\n", "", {"rec|redefined"}},
        {"unalias f\nf\n", "Alias \"f\" removed\nUnknown command \"f\"\n", {}},
        {"unalias f\n", "Cmd_Unalias_f: \"f\" not added\n", {}},
        {"unalias\n", "Usage: unalias <name>\n", {}},
        {"unalias " + long_name + "\n", "Alias name is too long\n", {}},
        // Outside parameter mode $1 is a variable named "1".
        {"set 1 one\nalias h rec $1\nh\n", "", {"rec|one"}},
        // A value that names a variable is expanded when it runs, not when defined.
        {"set later early\nalias k \"rec $later\"\nset later late\nk\n", "", {"rec|late"}},
    };
    check_transcripts(cases, std::size(cases));
}

TEST(Alias, SixteenChainedExpansionsStopAtTheLoopCount) {
    temp_dir dir;
    start_program(dir);
    // Builds a chain in which a0 records 0 and calls a1, a1 records 1 and calls a2, and so on up
    // to a15, which calls a16.
    for (int i = 0; i < 16; i++) {
        std::string line = "alias a" + std::to_string(i) + " \"rec " + std::to_string(i) + ";a" +
                           std::to_string(i + 1) + "\"\n";
        Cbuf_AddText(line.c_str());
    }
    run("alias a16 \"rec end\"\n");
    recorded().clear();
    std::string printed = run("a0\n");
    EXPECT_EQ(printed, "ALIAS_LOOP_COUNT\n");
    // Stops the test on a wrong size, because back() on an empty list is undefined. a0 to a14 are
    // the 15 expansions that run; a15 would be the sixteenth and is refused.
    ASSERT_EQ(recorded().size(), 15u);
    EXPECT_EQ(recorded_words().back(), "rec|14");
    // The count starts again with the next run of the buffer.
    recorded().clear();
    // Starting one link later, a1 to a15 run and a16 is refused. Again there are 15 lines, so
    // nothing was left over from the run before.
    EXPECT_EQ(run("a1\n"), "ALIAS_LOOP_COUNT\n");
    EXPECT_EQ(recorded().size(), 15u);
}

// ---- if ----

TEST(If, OperatorsThenElseAndMessages) {
    temp_dir dir;
    start_program(dir);
    // The variable lets a row check that operands are expanded before they are compared: "$ten ==
    // 10.0" is true as numbers, though the texts differ.
    run("set ten 10\n");
    // Two numbers compare by value, so 10 > 9 holds although "10" sorts before "9" as text.
    // Otherwise "==" and "isin" heed case while "eq" and "isini" ignore it. A lone "-" is no
    // number. "then" may be left out, and a quoted command goes back to the buffer, where its
    // semicolon splits it.
    const transcript_case cases[] = {
        {"if 10 > 9 then rec yes else rec no\n", "", {"rec|yes"}},
        {"if 9 > 10 then rec yes else rec no\n", "", {"rec|no"}},
        {"if $ten == 10.0 rec num\n", "", {"rec|num"}},
        {"if 10 == 10.0 then rec a b else rec c\n", "", {"rec|a|b"}},
        {"if abc == ABC rec same else rec differ\n", "", {"rec|differ"}},
        {"if abc eq ABC rec same\n", "", {"rec|same"}},
        {"if abc ne ABC rec x else rec y\n", "", {"rec|y"}},
        {"if abc != abd rec ne1\n", "", {"rec|ne1"}},
        {"if abc <> abc rec x ELSE rec ne2\n", "", {"rec|ne2"}},
        {"if -1.5 <= -1.5 rec le\n", "", {"rec|le"}},
        {"if 2 >= 3 rec x\n", "", {}},
        {"if 2 < 3 THEN rec lt\n", "", {"rec|lt"}},
        {"if a isin cat rec in\n", "", {"rec|in"}},
        {"if A isin cat rec x else rec notin\n", "", {"rec|notin"}},
        {"if A !isin cat rec notin2\n", "", {"rec|notin2"}},
        {"if a isini XAY rec hit\n", "", {"rec|hit"}},
        {"if q !isini XAY rec miss\n", "", {"rec|miss"}},
        {"if 1 == 2 rec x else\n", "", {}},
        {"if 1 == 1 \"rec one;rec two\"\n", "", {"rec|one", "rec|two"}},
        {"if abc < 5 rec x\n", "Can't use '<' with non-numeric expression(s)\n", {}},
        {"if - < 5 rec x\n", "Can't use '<' with non-numeric expression(s)\n", {}},
        {"if 1 ~ 1 rec x\n",
         "Unknown operator '~'\nValid are: ==, != or <>, <, <=, >, >=, isin, !isin, isini, !isini, eq, ne\n",
         {}},
        {"if 1 == 1\n", "Usage: if <expr> <op> <expr> then <command> [else <command>]\n", {}},
    };
    check_transcripts(cases, std::size(cases));
}

// ---- exec ----

TEST(Exec, LoadsScriptsBeforeTheRestOfTheBuffer) {
    temp_dir dir;
    start_program(dir);
    // The last line has no newline, yet it must not run together with the text that follows the
    // exec.
    dir.write("basekv/plain.cfg", "rec plain1\nrec plain2");
    dir.write("basekv/dotted.txt", "rec dotted");
    // An empty script is reported like a missing one. A name without a dot gets ".cfg" added, so
    // "exec empty" tries empty.cfg, and "exec dotted" does not find dotted.txt.
    dir.write("basekv/empty.cfg", "");
    dir.write("basekv/empty", "");
    // Checks the order of nested scripts: plain.cfg runs in full between n1 and n2, so a script's
    // text goes in front of the rest of its caller.
    dir.write("basekv/nested.cfg", "rec n1;exec plain;rec n2\n");
    const transcript_case cases[] = {
        {"exec plain\nrec after\n", "execing plain.cfg\n", {"rec|plain1", "rec|plain2", "rec|after"}},
        {"exec plain.cfg; rec after\n", "execing plain.cfg\n", {"rec|plain1", "rec|plain2", "rec|after"}},
        {"exec dotted.txt\n", "execing dotted.txt\n", {"rec|dotted"}},
        {"exec dotted\n", "couldn't exec dotted.cfg\n", {}},
        {"exec missing.txt\n", "couldn't exec missing.txt\n", {}},
        {"exec empty.cfg\n", "couldn't exec empty.cfg\n", {}},
        {"exec empty\n", "couldn't exec empty.cfg\n", {}},
        {"exec nested\n", "execing nested.cfg\nexecing plain.cfg\n", {"rec|n1", "rec|plain1", "rec|plain2", "rec|n2"}},
        {"exec\n", "exec <filename> : execute a script file\n", {}},
        {"exec a b\n", "exec <filename> : execute a script file\n", {}},
    };
    check_transcripts(cases, std::size(cases));
    EXPECT_EQ(Z_TagStats(TAG_FS_FILES).blocks, 0) << "every loaded script is released";
}

// A run of the buffer that never ends is cut off here, so that a missing
// limit fails the test instead of hanging it.
int passes;
// Emptying the buffer ends the run, since no text is left to execute. 10000 is far above the 100
// passes the test accepts, so the cut-off cannot pass for the real limit.
void Pass_f() {
    if (++passes == 10000) Cbuf_Init();
}

TEST(Exec, AScriptThatExecsItselfStopsAndTheRunGoesOn) {
    temp_dir dir;
    dir.write("basekv/self.cfg", "pass\nexec self\n");
    // A loop through two files, to show that the limit counts scripts and not just a file that
    // names itself. Only ping.cfg runs "pass", so it counts every second script.
    dir.write("basekv/ping.cfg", "pass\nexec pong\n");
    dir.write("basekv/pong.cfg", "exec ping\n");
    dir.write("basekv/plain.cfg", "rec plain\n");
    dir.write("basekv/tick.cfg", "pass\nwait\nexec tick\n");
    start_program(dir);
    Cmd_AddCommand("pass", Pass_f);
    for (const char* start : {"exec self\nrec after\n", "exec ping\nrec after\n"}) {
        passes = 0;
        recorded().clear();
        std::string out = run(start);
        // More than one pass shows that the script did call itself; fewer than 100 shows that the
        // limit stopped it and not the cut-off in Pass_f.
        EXPECT_GT(passes, 1) << start;
        EXPECT_LT(passes, 100) << start;
        EXPECT_NE(out.find(": more than 64 scripts in one run (a script that execs itself?)\n"), std::string::npos)
            << out;
        EXPECT_EQ(recorded_words(), (words{"rec|after"})) << "the rest of the buffer still runs";
        // The next run of the buffer execs again.
        recorded().clear();
        // A count kept from the run before would refuse this script, so it must start again at
        // zero with each run.
        EXPECT_EQ(run("exec plain\n"), "execing plain.cfg\n");
        EXPECT_EQ(recorded_words(), (words{"rec|plain"}));
    }

    // Waiting a frame first, a script runs itself once a frame for good.
    passes = 0;
    // This run makes the first pass and stops at "wait". Each empty run below then execs the
    // script once more, which gives 1 + 200 = 201 passes, well past 64 scripts in total but one in
    // each run.
    run("exec tick\n");
    for (int frame = 0; frame < 200; frame++) EXPECT_EQ(run(""), "execing tick.cfg\n");
    EXPECT_EQ(passes, 201);
    // The script is still waiting to run itself again, so the buffer has to be emptied by hand.
    Cbuf_Init();
    EXPECT_EQ(Z_TagStats(TAG_FS_FILES).blocks, 0);
}

// ---- wait ----

TEST(Wait, HoldsTheRestOfTheBufferForThatManyRuns) {
    temp_dir dir;
    start_program(dir);
    // The run that meets "wait 3" ends there. The next two runs execute nothing and the third goes
    // on with "rec b".
    run("rec a;wait 3;rec b\n");
    EXPECT_EQ(recorded_words(), (words{"rec|a"}));
    run("");
    run("");
    EXPECT_EQ(recorded_words(), (words{"rec|a"}));
    run("");
    EXPECT_EQ(recorded_words(), (words{"rec|a", "rec|b"}));

    recorded().clear();
    // Without a number, wait holds the text for one run.
    run("rec c;wait;rec d\n");
    EXPECT_EQ(recorded_words(), (words{"rec|c"}));
    run("");
    EXPECT_EQ(recorded_words(), (words{"rec|c", "rec|d"}));

    recorded().clear();
    // Zero and negative counts hold nothing, so both commands are recorded in this same run.
    run("wait 0;rec e;wait -4;rec f\n");
    EXPECT_EQ(recorded_words(), (words{"rec|e", "rec|f"}));
}

// ---- triggers ----

TEST(Trigger, AddListFireAndRemove) {
    temp_dir dir;
    start_program(dir);
    // Adding the same command and match twice keeps one trigger, and the listing shows the newest
    // first.
    const transcript_case setup[] = {
        {"trigger\n", "Usage: trigger <command> <match>\nNo current message triggers\n", {}},
        {"trigger say\n", "Usage: trigger <command> <match>\n", {}},
        {"trigger say hi\n", "match is too short\n", {}},
        {"trigger \"rec fired\" *hello*\n", "", {}},
        {"trigger \"rec fired\" *hello*\n", "", {}},  // the same trigger again: nothing
        {"trigger \"rec two\" *two words*\n", "", {}},
        {"trigger\n",
         "Usage: trigger <command> <match>\nCurrent message triggers:\n\"rec two\" = \"*two words*\"\n"
         "\"rec fired\" = \"*hello*\"\n",
         {}},
    };
    check_transcripts(setup, std::size(setup));

    recorded().clear();
    // Matching ignores case, and the commands are queued until the buffer runs. The first message
    // fires "rec fired", the second nothing, and the third both triggers, newest first.
    Cmd_CheckTriggers("say hello there");
    Cmd_CheckTriggers("nothing here");
    Cmd_CheckTriggers("HELLO and two words");
    run("");
    EXPECT_EQ(recorded_words(), (words{"rec|fired", "rec|two", "rec|fired"}));

    // The first row removes one of the two triggers, so "ALL" finds a single one left and the last
    // row finds none.
    const transcript_case removal[] = {
        {"untrigger \"rec fired\" *hello*\n", "Removed trigger \"rec fired\" = \"*hello*\"\n", {}},
        {"untrigger \"rec fired\" *hello*\n", "Cant find trigger \"rec fired\" = \"*hello*\".\n", {}},
        {"untrigger x\n", "Usage: untrigger <command> <match>\n", {}},
        {"untrigger ALL\n", "Removed all (1) triggers\n", {}},
        {"untrigger all\n", "No current message triggers\n", {}},
    };
    check_transcripts(removal, std::size(removal));
    // The removed triggers must also give back their memory, those taken by name as well as those
    // taken by "all".
    EXPECT_EQ(Z_TagStats(TAG_TRIGGERS).blocks, 0);
}

TEST(Trigger, MatchIsExpandedWhenAMessageArrives) {
    temp_dir dir;
    start_program(dir);
    // The quotes keep ${who} unexpanded in the stored match, so its value is read anew for each
    // message.
    run("set who bob\ntrigger \"rec seen\" \"*${who}*\"\n");
    Cmd_CheckTriggers("hi bob");
    run("set who ann\n");
    // The match is now "*ann*", so this message fires nothing. The two recorded lines come from
    // the first message and the last one.
    Cmd_CheckTriggers("hi bob");
    Cmd_CheckTriggers("hi ann");
    run("");
    EXPECT_EQ(recorded_words(), (words{"rec|seen", "rec|seen"}));
}

// ---- listings and completion ----

TEST(Listing, CommandsAndAliasesSortedAndFiltered) {
    temp_dir dir;
    start_program(dir);
    // Sorting goes by character code, so the capital in "Mid" puts it ahead of "alpha". Filters
    // ignore case, and one without a wildcard matches anywhere in the name: "et" finds "zeta".
    run("alias zeta \"rec z\"\nalias alpha \"rec a\"\nalias Mid x\n");
    EXPECT_EQ(run("aliaslist\n"), "Mid : \"x\"\nalpha : \"rec a\"\nzeta : \"rec z\"\n3 alias\n");
    EXPECT_EQ(run("aliaslist a*\n"), "alpha : \"rec a\"\n1 alias found (3 total alias)\n");
    EXPECT_EQ(run("aliaslist *ID\n"), "Mid : \"x\"\n1 alias found (3 total alias)\n");
    EXPECT_EQ(run("aliaslist et\n"), "zeta : \"rec z\"\n1 alias found (3 total alias)\n");
    EXPECT_EQ(run("aliaslist qqq\n"), "0 alias found (3 total alias)\n");
    run("unalias zeta;unalias alpha;unalias Mid\n");
    EXPECT_EQ(run("aliaslist\n"), "0 alias found (0 total alias)\n");

    std::string all = run("cmdlist\n");
    // Looks for two neighbouring lines instead of the whole list, which would change whenever a
    // command is added.
    EXPECT_NE(all.find("alias\naliaslist\n"), std::string::npos) << all;
    std::string counted = run("cmdlist un*\n");
    // unbind and unbindall: a program without keys passes binding lines over.
    EXPECT_NE(counted.find("unalias\nunbind\nunbindall\nuntrigger\n4 cmds found ("), std::string::npos) << counted;

    // A lambda without captures can use this list only if it is static, and a static list has to
    // be cleared by hand.
    static words completed;
    completed.clear();
    Cmd_CompleteCommand("UNT", [](const char* name) { completed.push_back(name); });
    // An empty prefix completes to nothing, so the single result below comes from "UNT", which
    // matches without regard to case.
    Cmd_CompleteCommand("", [](const char* name) { completed.push_back(name); });
    EXPECT_EQ(completed, (words{"untrigger"}));
    run("alias mine1 x;alias Mine2 y;alias other z\n");
    completed.clear();
    Cmd_CompleteAlias("mi", [](const char* name) { completed.push_back(name); });
    EXPECT_EQ(completed, (words{"Mine2", "mine1"}));
}

void Value7_m(char* buffer, int size) { Com_StrCopy(buffer, "seven", size); }

TEST(Listing, MacrosWithValues) {
    t2_core_init_for_tests();
    Cmd_AddMacro("first", Value7_m);
    Cmd_AddMacro("second", Mac_m);
    print_capture out;
    Cmd_ExecuteLine("macrolist");
    // Macros are listed newest first, with the value each one produces now. "M$v" is shown as
    // returned, without expanding $v.
    EXPECT_EQ(out.text(), "second         - \"M$v\"\nfirst          - \"seven\"\n2 macros\n");
    EXPECT_STREQ(Cmd_MacroValue("FIRST"), "seven");
    // An unknown macro gives an empty string, not null.
    EXPECT_STREQ(Cmd_MacroValue("none"), "");
}

// ---- start-up: deferred commands and program arguments ----

TEST(Startup, UnknownLinesAreDeferredUntilReplayed) {
    t2_core_init_for_tests();  // start-up has not finished
    // The line is held back as typed, with $x still in it. Neither the command nor the variable
    // exists yet, and after both are made the replay records "later|ex|one".
    Cmd_ExecuteLine("later $x one");
    Cmd_ExecuteLine("vid_restart");
    Cmd_ExecuteLine("snd_restart");
    // If this wait took effect, the single Cbuf_Execute after the replay would not reach the lines
    // expected below.
    Cbuf_AddText("wait 5\n");
    Cbuf_Execute();  // a wait during start-up does nothing
    Cbuf_AddTextToDefer("later two");
    Cmd_AddCommand("later", Rec_f);
    Cvar_Set("x", "ex");
    recorded().clear();
    // Queued before the replay but recorded last, because the replay puts the deferred text in
    // front of what is pending.
    Cbuf_AddText("later three\n");
    Cbuf_ReplayDefer();
    Cbuf_Execute();
    EXPECT_EQ(recorded_words(), (words{"later|ex|one", "later|two", "later|three"}));
    // The deferred text is gone after a replay.
    recorded().clear();
    Cbuf_ReplayDefer();
    Cbuf_Execute();
    EXPECT_TRUE(recorded().empty());
}

TEST(Startup, MoveToDeferHoldsPendingTextUntilReplay) {
    temp_dir dir;
    start_program(dir);
    Cbuf_AddText("rec one\nrec two\n");
    Cbuf_MoveToDefer();
    EXPECT_EQ(Cbuf_PendingLength(), 0);
    // Runs at once although two lines were queued earlier: moved text is out of the buffer and
    // stays out until it is replayed.
    run("rec now\n");
    Cbuf_ReplayDefer();
    run("");
    EXPECT_EQ(recorded_words(), (words{"rec|now", "rec|one", "rec|two"}));
}

// The program arguments with the program name first, the lines expected from each pass, and
// whether Cbuf_AddPlusArgs should report that it queued something.
struct plus_case {
    std::vector<std::string> argv;
    words set_lines;   // from the first Cbuf_AddSetArgs
    words plus_lines;  // from Cbuf_AddPlusArgs after the consuming pass
    bool queued;
};

TEST(Startup, SetTriplesAndPlusCommandsFromTheCommandLine) {
    t2_core_init_for_tests();
    // "set" is replaced by the recorder, so the queued lines can be compared instead of changing
    // variables.
    Cmd_RemoveCommand("set");
    Cmd_AddCommand("set", Rec_f);
    Cmd_AddCommand("map", Rec_f);
    Cmd_AddCommand("a", Rec_f);
    Cmd_AddCommand("b", Rec_f);
    // A plus inside an argument starts a new command: "+a+b" followed by "x" gives "a" and "b x".
    // Arguments before the first plus are skipped, and a "+set" without a value is still queued.
    // "+SET" is not taken by the set pass, so it is left for the plus pass.
    const plus_case cases[] = {
        {{"exe", "+set", "game", "mod", "+map", "kvdm1"}, {"set|game|mod"}, {"map|kvdm1"}, true},
        {{"exe", "+a+b", "x"}, {}, {"a", "b|x"}, true},
        {{"exe", "ignored", "+a", "1", "2"}, {}, {"a|1|2"}, true},
        {{"exe", "+set", "only"}, {"set|only"}, {}, false},
        {{"exe", "+SET", "x", "y"}, {}, {"SET|x|y"}, true},
        {{"exe"}, {}, {}, false},
    };
    for (const plus_case& c : cases) {
        std::vector<char*> argv;
        // The argument list needs writable strings and the case is const, so it is copied. The
        // pointers lead into this copy, which must not be resized while they are in use.
        std::vector<std::string> storage = c.argv;
        for (std::string& s : storage) argv.push_back(s.data());
        Com_InitArgs((int)argv.size(), argv.data());
        recorded().clear();
        // With false the arguments are left in place, and the second pass proves it by giving the
        // same lines again.
        Cbuf_AddSetArgs(false);
        Cbuf_Execute();
        EXPECT_EQ(recorded_words(), c.set_lines);
        recorded().clear();
        // Has to come before Cbuf_AddPlusArgs: arguments that were not blanked would be queued
        // there a second time as plus commands.
        Cbuf_AddSetArgs(true);  // queues them again and blanks them
        Cbuf_Execute();
        EXPECT_EQ(recorded_words(), c.set_lines);
        recorded().clear();
        EXPECT_EQ(Cbuf_AddPlusArgs(), c.queued);
        Cbuf_Execute();
        EXPECT_EQ(recorded_words(), c.plus_lines);
    }
}

}  // namespace
