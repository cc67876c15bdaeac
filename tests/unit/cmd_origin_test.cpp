// Command origin: what remote text (server stufftext, demos, connectionless
// packets) may do, and that it stays remote when it runs later.
#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "tests/unit/cmd_test_support.h"

using namespace cmdtest;

namespace {

using words = std::vector<std::string>;

// Shared by the tests in this program and filled by record_forward, so a test that compares it has
// to clear it first.
std::vector<std::string> forwarded;
// Returning true claims the line, so the interpreter prints no unknown-command message for it.
bool record_forward(const char* line) {
    forwarded.push_back(line);
    return true;
}

// Passes no origin of its own, so the nested line must take the origin of the command that is
// running. Run from remote text, its "rec nested" is refused; run from local text, it is recorded.
void Runnow_f() { Cbuf_ExecuteText(WHEN_NOW, "rec nested"); }

// Registers one variable for each kind of protection, plus the unprotected "plain", so a refusal
// message tells which rule applied.
struct origin_fixture : testing::Test {
    temp_dir dir;
    void SetUp() override {
        start_program(dir);
        Cvar_Get("rcon_password", "secret", CV_PRIVATE);
        Cvar_Get("password", "pw", CV_PRIVATE | CV_USERINFO);
        Cvar_Get("gl_driver", "libGL", CV_LOCAL_ONLY | CV_ARCHIVE);
        Cvar_Get("fixed", "f", CV_NOSET);
        Cvar_Get("ro", "r", CV_READONLY);
        Cvar_Set("plain", "p");
        Cmd_AddCommand("safe", Rec_f);
        Cmd_AddCommand("runnow", Runnow_f);
        // "rec" is left off this list on purpose: any line that loses its remote origin on the way
        // would reach "rec" and show up as a recorded line. The others are allowed because the
        // tests send remote text through them.
        for (const char* name : {"safe", "runnow", "alias", "wait", "exec", "if", "set", "trigger"})
            Cmd_AllowRemote(name);
        recorded().clear();
    }
    // The hooks are global, so a client_forward set by one test would still receive lines in the
    // next.
    void TearDown() override { host = host_hooks{}; }
};

// One run of the buffer: the text, the origin it is added with, the complete console output, and
// the recorded commands, each as its words joined by '|' with the command name first.
struct origin_case {
    std::string text;
    cmd_origin origin;
    std::string printed;
    words lines;
};

// Every recorded line carries the origin it ran with; remote rows may only
// record remote lines.
void check(const origin_case* cases, size_t count) {
    // Rows share one program. Recorded lines are cleared between them, but variables and aliases
    // stay, so a later row may depend on an earlier one and the order matters.
    for (size_t i = 0; i < count; i++) {
        const origin_case& c = cases[i];
        recorded().clear();
        EXPECT_EQ(run(c.text, c.origin), c.printed) << c.text;
        EXPECT_EQ(recorded_words(), c.lines) << c.text;
        // Local rows are skipped here because they may rightly record remote lines, as when local
        // text invokes an alias that remote text defined.
        if (c.origin != ORIGIN_REMOTE) continue;
        for (const recorded_line& line : recorded()) {
            EXPECT_EQ(line.origin, ORIGIN_REMOTE) << c.text;
        }
    }
}

// For remote text a private variable expands to nothing: "a$rcon_password" becomes "a" and
// "${password}c" becomes "c", while "$plain" still gives "p". In the "runnow" rows the outer
// command is allowed, and it is the nested "rec" that decides the result.
TEST_F(origin_fixture, RemoteRunsOnlyAllowedCommandsAndSeesNoSecrets) {
    const origin_case cases[] = {
        {"rec x\n", ORIGIN_REMOTE, "Remote command \"rec\" refused.\n", {}},
        {"REC x\n", ORIGIN_REMOTE, "Remote command \"REC\" refused.\n", {}},
        {"cmdlist\n", ORIGIN_REMOTE, "Remote command \"cmdlist\" refused.\n", {}},
        {"rec x\n", ORIGIN_LOCAL, "", {"rec|x"}},
        {"safe a$rcon_password b ${password}c $plain\n", ORIGIN_REMOTE, "", {"safe|a|b|c|p"}},
        {"safe a$rcon_password b ${password}c $plain\n", ORIGIN_LOCAL, "", {"safe|asecret|b|pwc|p"}},
        {"runnow\n", ORIGIN_REMOTE, "Remote command \"rec\" refused.\n", {}},
        {"runnow\n", ORIGIN_LOCAL, "", {"rec|nested"}},
    };
    check(cases, std::size(cases));
}

// Covers both ways to change a variable, by its bare name and through "set". Setting gl_driver to
// the value it already has is refused too, so the check doesn't depend on the value changing.
TEST_F(origin_fixture, RemoteCannotSetProtectedVariables) {
    const origin_case cases[] = {
        {"gl_driver evil.so\n", ORIGIN_REMOTE, "gl_driver can only be changed locally.\n", {}},
        {"set gl_driver evil.so\n", ORIGIN_REMOTE, "gl_driver can only be changed locally.\n", {}},
        {"set gl_driver libGL\n", ORIGIN_REMOTE, "gl_driver can only be changed locally.\n", {}},
        {"fixed x\n", ORIGIN_REMOTE, "fixed is write protected.\n", {}},
        {"ro x\n", ORIGIN_REMOTE, "ro is read only.\n", {}},
        {"plain fromserver\n", ORIGIN_REMOTE, "", {}},
        // A secret cannot be replaced either (a server would reset it).
        {"set rcon_password mine\n", ORIGIN_REMOTE, "rcon_password can only be changed locally.\n", {}},
        {"password mine\n", ORIGIN_REMOTE, "password can only be changed locally.\n", {}},
    };
    check(cases, std::size(cases));
    // A refusal message alone would not prove that the old value survived, so the values are read
    // back.
    EXPECT_STREQ(Cvar_String("gl_driver"), "libGL");
    EXPECT_STREQ(Cvar_String("fixed"), "f");
    EXPECT_STREQ(Cvar_String("plain"), "fromserver");
    EXPECT_STREQ(Cvar_String("rcon_password"), "secret");
    EXPECT_STREQ(Cvar_String("password"), "pw");
    run("gl_driver mine.so\n");
    EXPECT_STREQ(Cvar_String("gl_driver"), "mine.so") << "local text still may";
}

TEST_F(origin_fixture, RemoteTextStaysRemoteWhenItRunsLater) {
    // One line that remote text may run and one that it may not: a single remote exec then shows
    // both that the script was loaded and that its lines kept the origin.
    dir.write("basekv/script.cfg", "rec fromfile\nsafe fromfile\n");
    // Defined by local text, one with a parameter and one without, so both forms are tried when
    // remote text invokes them.
    run("alias local_f \"rec $1\"\nalias local_plain \"rec plainalias\"\n");
    const origin_case cases[] = {
        // An alias defined by remote text runs as remote however it is invoked.
        {"alias ra \"rec inside;safe inside\"\n", ORIGIN_REMOTE, "", {}},
        {"ra\n", ORIGIN_LOCAL, "Remote command \"rec\" refused.\n", {"safe|inside"}},
        // A local alias invoked by remote text inserts remote text.
        {"local_f hi\n", ORIGIN_REMOTE, "Remote command \"rec\" refused.\n", {}},
        {"local_plain\n", ORIGIN_REMOTE, "Remote command \"rec\" refused.\n", {}},
        {"local_f hi\n", ORIGIN_LOCAL, "", {"rec|hi"}},
        // Redefining it locally makes it local again.
        {"alias ra \"rec mine\"\nra\n", ORIGIN_LOCAL, "", {"rec|mine"}},
        // A script run by remote text is remote.
        {"exec script\n", ORIGIN_REMOTE, "execing script.cfg\nRemote command \"rec\" refused.\n", {"safe|fromfile"}},
        {"exec script\n", ORIGIN_LOCAL, "execing script.cfg\n", {"rec|fromfile", "safe|fromfile"}},
        // `if` inserts its command with the line's origin.
        {"if 1 == 1 then rec yes\n", ORIGIN_REMOTE, "Remote command \"rec\" refused.\n", {}},
    };
    check(cases, std::size(cases));
}

TEST_F(origin_fixture, WaitKeepsTheOriginOfTheHeldText) {
    // The run stops at "wait" with "rec two;safe three" still queued as remote text. Its final
    // newline matters: without it the local text added below would join the last remote line.
    run("safe one;wait;rec two;safe three\n", ORIGIN_REMOTE);
    EXPECT_EQ(recorded_words(), (words{"safe|one"}));
    print_capture out;
    Cbuf_AddText("rec local\n");  // local text queued behind it
    Cbuf_Execute();
    EXPECT_EQ(without_markers(out.text()), "Remote command \"rec\" refused.\n");
    EXPECT_EQ(recorded_words(), (words{"safe|one", "safe|three", "rec|local"}));
    // Index 1 is "safe three" from the held text and index 2 is the local line queued after it.
    EXPECT_EQ(recorded()[1].origin, ORIGIN_REMOTE);
    EXPECT_EQ(recorded()[2].origin, ORIGIN_LOCAL);
}

TEST_F(origin_fixture, ALineWithAnyRemoteByteIsRemote) {
    print_capture out;
    // The two appends form the single line "rec mixed", whose second half is remote. The inserted
    // "rec front" has no newline but still runs as a line of its own, hence two refusals rather
    // than one.
    Cbuf_AddText("rec ");
    Cbuf_AddTextFrom("mixed\n", ORIGIN_REMOTE);
    Cbuf_InsertTextFrom("rec front", ORIGIN_REMOTE);
    Cbuf_Execute();
    EXPECT_EQ(without_markers(out.text()), "Remote command \"rec\" refused.\nRemote command \"rec\" refused.\n");
    EXPECT_TRUE(recorded().empty());
    Cmd_ExecuteLineFrom("rec direct", ORIGIN_REMOTE);
    EXPECT_TRUE(recorded().empty());
    EXPECT_EQ(Cmd_CurrentOrigin(), ORIGIN_LOCAL) << "the origin is restored after the line";
}

TEST_F(origin_fixture, RemoteTriggersFireAsRemote) {
    run("trigger \"rec trig;safe trig\" *boom*\n", ORIGIN_REMOTE);
    run("trigger \"rec localtrig\" *boom*\n");
    // This queues the commands of the matching triggers, and the run below executes them. The
    // trigger added last goes first, so "rec localtrig" is recorded ahead of "safe trig".
    Cmd_CheckTriggers("big boom");
    EXPECT_EQ(run(""), "Remote command \"rec\" refused.\n");
    EXPECT_EQ(recorded_words(), (words{"rec|localtrig", "safe|trig"}));
}

// Rows build on each other. "safe $payload" expands to "safe a;rec evil", which "if" puts back in
// the buffer, where it splits in two and the second half is refused. The quotes keep
// "$rcon_password" unexpanded inside leak, so it is looked up when the local line runs, and gives
// nothing.
TEST_F(origin_fixture, ValuesSetByRemoteTextTaintTheLinesThatUseThem) {
    const origin_case cases[] = {
        {"set payload \"a;rec evil\"\n", ORIGIN_REMOTE, "", {}},
        {"set leak \"$rcon_password\"\n", ORIGIN_REMOTE, "", {}},
        // The then-part holds a remotely set value: it runs as remote.
        {"if 1 == 1 then safe $payload\n", ORIGIN_LOCAL, "Remote command \"rec\" refused.\n", {"safe|a"}},
        // A remotely set value cannot pull a private value into a line.
        {"safe x$leak\n", ORIGIN_LOCAL, "", {"safe|x"}},
        {"safe x$rcon_password\n", ORIGIN_LOCAL, "", {"safe|xsecret"}},
        // Untainted lines queue local text as before.
        {"if 1 == 1 then rec ok\n", ORIGIN_LOCAL, "", {"rec|ok"}},
        // Once set locally, the value is no longer remote.
        {"set payload \"b;rec fine\"\nif 1 == 1 then safe $payload\n", ORIGIN_LOCAL, "", {"safe|b", "rec|fine"}},
    };
    check(cases, std::size(cases));
    // The line itself still runs with its own origin.
    recorded().clear();
    run("set t \"v\"\n", ORIGIN_REMOTE);
    // Remote text may not run "rec", so its being recorded shows that a tainted value does not
    // change the origin of the line that expands it.
    run("rec $t\n");
    EXPECT_EQ(recorded_words(), (words{"rec|v"}));
}

TEST_F(origin_fixture, ForwardedRemoteLinesCarryNoSecrets) {
    host.client_forward = record_forward;
    forwarded.clear();
    // "nosuch" is no command, so the line goes to the hook after expansion. Both private values
    // vanish and "!" is left; the local line below does send the value.
    run("nosuch say ${rcon_password}${password}!\n", ORIGIN_REMOTE);
    run("nosuch say $rcon_password\n");
    EXPECT_EQ(forwarded, (words{"nosuch say !", "nosuch say secret"}));
}

TEST_F(origin_fixture, RemotelyCreatedVariableRegisteredLocalOnlyStartsFromDefault) {
    // None of these names is registered yet, so "set" creates them. Who set the value decides what
    // a later local-only registration does: the remote s_lib falls back to its default, the local
    // s_mine is kept.
    run("set s_lib evil.so\nset s_other x\n", ORIGIN_REMOTE);
    run("set s_mine mine.so\n");
    EXPECT_STREQ(Cvar_Get("s_lib", "default.so", CV_LOCAL_ONLY)->string, "default.so");
    EXPECT_STREQ(Cvar_Get("s_other", "d", 0)->string, "x") << "only local-only registrations drop it";
    EXPECT_STREQ(Cvar_Get("s_mine", "default.so", CV_LOCAL_ONLY)->string, "mine.so");
}

TEST_F(origin_fixture, RemoteCannotMoveProtectedVariablesIntoInfoStrings) {
    Cvar_Get("secretkey", "k", CV_PRIVATE);
    // The trailing "u" asks for the userinfo flag. The first two values equal the current ones, so
    // the flag is the one thing these lines could change.
    run("set secretkey k u\nset gl_driver libGL u\nset fromremote v u\n", ORIGIN_REMOTE);
    EXPECT_FALSE(Cvar_Find("secretkey")->flags & CV_USERINFO);
    EXPECT_FALSE(Cvar_Find("gl_driver")->flags & CV_USERINFO);
    EXPECT_TRUE(Cvar_Find("fromremote")->flags & CV_USERINFO);
    EXPECT_EQ(std::string(Cvar_Userinfo()).find("secretkey"), std::string::npos);
    run("set secretkey k u\n");
    EXPECT_TRUE(Cvar_Find("secretkey")->flags & CV_USERINFO) << "the user may";
}

TEST_F(origin_fixture, PrivateValuesArePrintedMasked) {
    EXPECT_EQ(run("rcon_password\n"), "\"^5rcon_password^7\" is \"^5********^7\" default: \"^5********^7\"\n");
    std::string listed = run("cvarlist rcon*\n");
    // Finding the text at position 0 checks the start of the listing and leaves out the total
    // after the parenthesis, which depends on how many variables exist.
    EXPECT_EQ(listed.rfind("      rcon_password \"********\"\n1 cvars found (", 0), 0u) << listed;
    EXPECT_EQ(listed.find("secret"), std::string::npos);
    // An empty private value prints as empty, not as stars, so the output does show whether one is
    // set.
    Cvar_Get("emptysecret", "", CV_PRIVATE);
    EXPECT_EQ(run("emptysecret\n"), "\"^5emptysecret^7\" is \"^5^7\" default: \"^5^7\"\n");
}

}  // namespace
