// The alias and variable writers: what they write reads back exactly through
// `exec`, awkward text included, and what could not read back is left out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/unit/cmd_test_support.h"

using namespace cmdtest;

namespace {

// A row names an alias in one test and an archived variable in another. The "t_" prefix is
// required: our_lines keeps a line by looking for " t_".
struct awkward {
    const char* name;
    std::string value;
};

// The order of the rows counts: both writers are expected to put the newest definition first, so
// the tests walk this list backwards to build the expected text. No value holds a double quote or
// a newline; those cannot be written and have their own tests.
std::vector<awkward> awkward_values() {
    return {
        {"t_semicolon", "echo a;echo b"},
        {"t_params", "say $1 and $2-"},
        {"t_dollar", "${x}$y $"},
        {"t_backslash", "c:\\path\\to\\x\\"},
        {"t_comment", "// not a comment"},
        {"t_empty", ""},
        {"t_blanks", "  lead and trail  "},
        {"t_bytes", "tab\there \xe9\xff high\r"},
        {"t_long", std::string(1000, 'L')},
    };
}

// The basekv directory must exist before the call, since fopen does not create directories. The
// file is closed before it is read back so that buffered output has reached it.
std::string write_config(const temp_dir& dir, const char* name) {
    std::string path = dir.path + "/basekv/" + name;
    FILE* file = fopen(path.c_str(), "w");
    EXPECT_NE(file, nullptr);
    Cmd_WriteAliases(file);
    Cvar_WriteArchived(file);
    fclose(file);
    return dir.read(std::string("basekv/") + name);
}

// Lines keep their newline, and a tail without one is dropped. Sorting lets two dumps be compared
// when just the order differs.
std::vector<std::string> sorted_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    for (char c : text) {
        line += c;
        if (c == '\n') lines.push_back(line), line.clear();
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

// The lines of text that mention one of our names.
std::string our_lines(const std::string& text) {
    std::string out, line;
    for (char c : text) {
        line += c;
        if (c != '\n') continue;
        if (line.find(" t_") != std::string::npos) out += line;
        line.clear();
    }
    return out;
}

TEST(ConfigWriters, AliasesReadBackExactly) {
    temp_dir dir;
    start_program(dir);
    dir.write("basekv/.keep", "");
    // Defined the way the console would: each value quoted on one line.
    for (const awkward& a : awkward_values()) {
        // Skips t_long, whose value is 1000 characters; it is defined below from two words
        // instead.
        if (a.value.size() > 900) continue;
        std::string line = std::string("alias ") + a.name + " \"" + a.value + "\"";
        Cmd_ExecuteLine(line.c_str());
    }
    // A value longer than one quoted line allows, made of two words.
    std::string half(500, 'h');
    Cmd_ExecuteLine(("alias t_long " + half + " " + half).c_str());
    std::string written = write_config(dir, "aliases.cfg");

    // t_long was defined last, so it is expected first. Its words are joined with one space,
    // giving 500 + 1 + 500 = 1001 characters.
    std::string expected;
    expected += "alias t_long \"" + half + " " + half + "\"\n";
    std::vector<awkward> values = awkward_values();
    for (auto it = values.rbegin(); it != values.rend(); ++it)
        if (it->value.size() <= 900) expected += std::string("alias ") + it->name + " \"" + it->value + "\"\n";
    EXPECT_EQ(our_lines(written), expected);

    // Removing the aliases first proves that what the second write finds came from the file. It
    // happens before the capture starts, so the removal messages stay out of the text checked
    // below.
    for (const awkward& a : values) Cmd_ExecuteLine((std::string("unalias ") + a.name).c_str());
    print_capture out;
    Cbuf_AddText("exec aliases.cfg\n");
    Cbuf_Execute();
    EXPECT_EQ(out.text(), "execing aliases.cfg\n");
    // Reading back newest-first lines makes the oldest the newest, so the
    // second write holds the same lines in the opposite order.
    EXPECT_EQ(sorted_lines(write_config(dir, "again.cfg")), sorted_lines(written));
    // The parameters of a read-back alias still work.
    recorded().clear();
    Cmd_ExecuteLine("alias t_run \"rec $1 $2-\"");
    write_config(dir, "run.cfg");
    Cmd_ExecuteLine("unalias t_run");
    Cbuf_AddText("exec run.cfg\nt_run a b c\n");
    Cbuf_Execute();
    ASSERT_EQ(recorded().size(), 1u);
    EXPECT_EQ(recorded()[0].argv, (std::vector<std::string>{"rec", "a", "b", "c"}));
}

TEST(ConfigWriters, AliasesThatCannotReadBackAreLeftOut) {
    temp_dir dir;
    start_program(dir);
    dir.write("basekv/.keep", "");
    // Both quotes sit inside an unquoted word and so become part of the value. There are two
    // because a line with an unmatched quote is discarded.
    Cmd_ExecuteLine("alias t_quote a\"b\"");
    Cmd_ExecuteLine("alias \"t_sp ace\" x");
    Cmd_ExecuteLine("alias \"t_semi;x\" x");
    Cmd_ExecuteLine("alias \"t_$d\" x");
    Cmd_ExecuteLine("alias \"\" x");
    Cmd_ExecuteLine("alias t_nl \"a\nb\"");
    // The value is 506 + 1 + 507 = 1014 characters, and "alias L " adds 8 for 1022. The two quotes
    // a written line needs make 1024, one more than a line may hold.
    std::string part(506, 'p'), rest(507, 'r');
    Cmd_ExecuteLine(("alias L " + part + " " + rest).c_str());  // 1022 characters: fits as typed, not quoted
    Cmd_ExecuteLineFrom("alias t_remote \"echo hi\"", ORIGIN_REMOTE);  // alias is not allowed remotely: refused
    Cmd_AllowRemote("alias");
    Cmd_ExecuteLineFrom("alias t_remote \"echo hi\"", ORIGIN_REMOTE);
    Cmd_ExecuteLine("alias t_ok fine");
    print_capture out;
    std::string written = write_config(dir, "skipped.cfg");
    EXPECT_EQ(our_lines(written), "alias t_ok \"fine\"\n");
    // Neither the empty name nor L would pass the " t_" filter above, so for them the printed
    // message is the evidence that they were left out.
    for (const char* name : {"t_quote", "t_sp ace", "t_semi;x", "t_$d", "", "t_nl", "L"})
        EXPECT_NE(out.text().find(std::string("Cmd_WriteAliases: \"") + name + "\" would not read back, not saved\n"),
                  std::string::npos)
            << name;
    EXPECT_NE(out.text().find("Cmd_WriteAliases: \"t_remote\" was defined by remote text, not saved\n"),
              std::string::npos);
}

TEST(ConfigWriters, VariablesReadBackExactly) {
    temp_dir dir;
    start_program(dir);
    dir.write("basekv/.keep", "");
    std::vector<awkward> values = awkward_values();
    for (const awkward& a : values) {
        Cvar_Get(a.name, "default", CV_ARCHIVE);
        Cvar_ForceSet(a.name, a.value.c_str());
    }
    // A latched variable keeps its current string while the new one waits, and the writer must
    // save the waiting one. Created after the table's rows, it is expected first in the file;
    // t_unarchived is newer still but lacks CV_ARCHIVE and must not appear.
    cvar_record* latched = Cvar_Get("t_latched", "old", CV_ARCHIVE | CV_LATCH_RESTART | CV_KIND_VIDEO);
    Cvar_Set("t_latched", "new");
    ASSERT_STREQ(latched->latched_string, "new");
    Cvar_Get("t_unarchived", "x", 0);

    std::string written = our_lines(write_config(dir, "vars.cfg"));
    std::string expected = "set t_latched \"new\"\n";
    for (auto it = values.rbegin(); it != values.rend(); ++it)
        expected += std::string("set ") + it->name + " \"" + it->value + "\"\n";
    EXPECT_EQ(written, expected);

    for (const awkward& a : values) Cvar_ForceSet(a.name, "default");
    Cvar_ForceSet("t_latched", "old");
    Cbuf_AddText("exec vars.cfg\n");
    Cbuf_Execute();
    for (const awkward& a : values) EXPECT_EQ(std::string(Cvar_String(a.name)), a.value) << a.name;
    EXPECT_STREQ(latched->string, "old");
    EXPECT_STREQ(latched->latched_string, "new") << "the pending value is pending again";
    // No sorting is needed here: exec changes the existing variables in place, so the second file
    // has the same order as the first.
    EXPECT_EQ(our_lines(write_config(dir, "again.cfg")), written);
}

TEST(ConfigWriters, VariablesThatCannotReadBackAreLeftOut) {
    temp_dir dir;
    start_program(dir);
    dir.write("basekv/.keep", "");
    Cvar_Get("t_quote", "a\"b", CV_ARCHIVE);
    Cvar_Get("t_newline", "a\nb", CV_ARCHIVE);
    // The written line would take 15 characters up to the opening quote, 1020 for the value and 1
    // for the closing quote: 1036, past the 1023 that fit.
    Cvar_Get("t_toolong", std::string(1020, 'x').c_str(), CV_ARCHIVE);
    Cvar_Get("t_bad name", "x", CV_ARCHIVE);
    Cvar_Get("t_fine", "ok", CV_ARCHIVE);
    print_capture out;
    std::string written = our_lines(write_config(dir, "skipped.cfg"));
    EXPECT_EQ(written, "set t_fine \"ok\"\n");
    for (const char* name : {"t_quote", "t_newline", "t_toolong", "t_bad name"})
        EXPECT_NE(out.text().find(std::string("Cvar_WriteArchived: \"") + name + "\" would not read back, not saved\n"),
                  std::string::npos)
            << name;
}

}  // namespace
