// The client's variables and commands: change rules, the gender fix-up,
// skeldaconfig.cfg written and read back, forwarding to the server, what a
// server may run, the version reply and the `headless` switch.
#include <filesystem>
#include <fstream>

#include "console/keys.h"
#include "filesystem/filesystem.h"
#include "tests/support/image_files.h"
#include "tests/support/fake_gl.h"
#include "tests/unit/cl_fixture.h"

using namespace cl_test;

TEST(ClVariables, ChangeRulesTable) {
    program p;
    print_capture out;
    const struct {
        const char* name;
        const char* value;
        const char* stored;
    } rows[] = {
        {"cl_maxfps", "2", "5"},
        {"cl_maxfps", "4.9", "5"},
        {"cl_maxfps", "125", "125"},
        {"r_maxfps", "0", "5"},
        {"name", "abcdefghijklmnopqrst", "abcdefghijklmno"},
        {"name", "", "unnamed"},
        {"name", "fifteen_chars__", "fifteen_chars__"},
        {"cl_stereo_separation", "2", "1"},
        {"cl_stereo_separation", "-0.5", "0"},
        {"cl_stereo_separation", "0.7", "0.7"},
        {"cl_http_max_connections", "9", "4"},
        {"cl_http_max_connections", "0", "1"},
        {"cl_http_max_connections", "2", "2"},
        {"cl_protocol", "34", "34"},
        {"cl_protocol", "0", "0"},
        {"cl_protocol", "12", "35"},
    };
    for (const auto& row : rows) {
        Cvar_Set(row.name, row.value);
        EXPECT_STREQ(Cvar_String(row.name), row.stored) << row.name << " " << row.value;
    }
    // More than two HTTP connections is allowed, with a warning each time.
    out.clear();
    Cvar_Set("cl_http_max_connections", "3");
    EXPECT_EQ(count_of(out.text(), "WARNING: Changing the maximum connections higher than 2"), 1);
    Cvar_Set("cl_http_max_connections", "8");
    EXPECT_STREQ(Cvar_String("cl_http_max_connections"), "4");
    EXPECT_EQ(count_of(out.text(), "WARNING: Changing the maximum connections higher than 2"), 2);

    // While disconnected a protocol change forgets the protocol chosen.
    cls.serverProtocol = 35;
    Cvar_Set("cl_protocol", "34");
    EXPECT_EQ(cls.serverProtocol, 0);
}

// The rules also hold for values given before the client started.
TEST(ClVariables, ChangeRulesApplyToStartUpValues) {
    program p({"+set", "cl_maxfps", "1", "+set", "name", "a_name_of_twenty_chr"});
    EXPECT_STREQ(Cvar_String("cl_maxfps"), "5");
    EXPECT_STREQ(Cvar_String("name"), "a_name_of_twent");
}

// cl_gun tells a protocol-35 server (setting 0: 1 hides the view weapon);
// a protocol-34 server is told nothing.
TEST(ClVariables, GunSettingGoesToAProtocol35Server) {
    program p;
    pretend_connected(ca_active, loopback_address(), 35);
    cls.serverProtocol = 35;
    Cvar_Set("cl_gun", "0");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(cls.netchan.message.data), cls.netchan.message.cursize),
              std::string("\x05\x00\x00\x01\x00", 5));
    SZ_Clear(&cls.netchan.message);
    cls.serverProtocol = 34;
    Cvar_Set("cl_gun", "1");
    EXPECT_EQ(cls.netchan.message.cursize, 0);
}

TEST(ClUserinfo, GenderFollowsTheSkinUntilTheUserSetsIt) {
    program p;
    const struct {
        const char* skin;
        const char* gender;
    } rows[] = {
        {"male/grunt", "male"},     {"cyborg/oni911", "male"},   {"FEMALE/athena", "female"},
        {"crackhor/lotus", "female"}, {"alien/green", "none"},     {"noslash", "none"},
    };
    for (const auto& row : rows) {
        Cvar_Set("skin", row.skin);
        CL_FixUpGender();
        EXPECT_STREQ(Cvar_String("gender"), row.gender) << row.skin;
    }
    // The user's own choice stays; with gender_auto 0 nothing is touched.
    Cvar_Set("gender", "female");
    Cvar_Set("skin", "male/grunt");
    CL_FixUpGender();
    EXPECT_STREQ(Cvar_String("gender"), "female");
    CL_FixUpGender();
    EXPECT_STREQ(Cvar_String("gender"), "male") << "the next fix-up follows the skin again";
    Cvar_Set("gender_auto", "0");
    Cvar_Set("skin", "female/athena");
    CL_FixUpGender();
    EXPECT_STREQ(Cvar_String("gender"), "male");
}

TEST(ClUserinfo, TheListShowsNoPassword) {
    program p;
    Cvar_Set("password", "joinme");
    Cvar_Set("name", "tester");
    print_capture out;
    command("userinfo");
    EXPECT_NE(out.text().find("User info settings:\n"), std::string::npos);
    EXPECT_NE(out.text().find("name                tester\n"), std::string::npos) << out.text();
    EXPECT_NE(out.text().find("password            ********\n"), std::string::npos) << out.text();
    EXPECT_EQ(out.text().find("joinme"), std::string::npos);
    EXPECT_NE(std::string(Cvar_Userinfo()).find("\\password\\joinme"), std::string::npos) << "the server gets it";
}

// Every binding and every archived variable comes back from the file as it
// was: awkward keys ('$', '"', ';', bytes above 127) and awkward texts.
// The base directory is long, so a path cut to 63 characters would miss.
TEST(ClConfig, SkeldaconfigReadsBackToTheSameBindingsAndVariables) {
    temp_dir root;
    std::string base = root.path + "/a_rather_long_directory_name_for_the_base/of_the_game";
    std::filesystem::create_directories(base + "/basekv");
    program p({}, base);
    std::string binding[MAX_KEYS];
    for (int key = 0; key < MAX_KEYS; key++) {
        binding[key] = "echo key" + std::to_string(key) + "; say $name" + (key % 3 ? " +x" : "");
        Key_SetBinding(key, binding[key].c_str());
    }
    command("bind \"$\" \"echo dollar\"");
    binding['$'] = "echo dollar";
    command("bind SEMICOLON \"say a;b\"");
    binding[';'] = "say a;b";
    command("set name Rebound");
    command("set cl_run 0");
    command("set sensitivity 7.5");
    command("set adr3 \"127.0.0.9:27999\"");
    Cvar_Get("my_own", "", CV_ARCHIVE);
    Cvar_Set("my_own", "with $dollar and ;semicolon");
    command("cl_protocol 34");

    // A text with a double quote cannot be written back: left out with a
    // message, everything else still written.
    Key_SetBinding('q', "say \"quoted\"");
    print_capture out;
    CL_WriteConfiguration();
    EXPECT_NE(out.text().find("Key_WriteBindings: the binding of q would not read back"), std::string::npos);
    std::string written = file_bytes(base + "/basekv/skeldaconfig.cfg");
    ASSERT_EQ(written.rfind("// generated by Skelda, do not modify\n", 0), 0u) << written.substr(0, 80);

    command("unbindall");
    for (const char* reset : {"set name other", "set cl_run 1", "set sensitivity 3", "set adr3 x", "set my_own y",
                              "cl_protocol 35"})
        command(reset);
    for (int key = 0; key < MAX_KEYS; key++) EXPECT_STREQ(Key_GetBinding(key), "") << key;

    command("exec skeldaconfig.cfg");
    for (int key = 0; key < MAX_KEYS; key++) {
        if (key == 'q') continue;
        EXPECT_STREQ(Key_GetBinding(key), binding[key].c_str()) << "key " << key;
    }
    EXPECT_STREQ(Key_GetBinding('q'), "");
    EXPECT_STREQ(Cvar_String("name"), "Rebound");
    EXPECT_STREQ(Cvar_String("cl_run"), "0");
    EXPECT_STREQ(Cvar_String("sensitivity"), "7.5");
    EXPECT_STREQ(Cvar_String("adr3"), "127.0.0.9:27999");
    EXPECT_STREQ(Cvar_String("my_own"), "with $dollar and ;semicolon");
    EXPECT_STREQ(Cvar_String("cl_protocol"), "34");
}

// What a server set is not saved as the player's setting, nor are the
// aliases it defined; the player's own settings are.
TEST(ClConfig, WhatAServerSetIsNotSaved) {
    program p;
    command("set sensitivity 5");
    remote_command("cl_run 0");
    remote_command("alias serverstuff \"say x\"");
    EXPECT_STREQ(Cvar_String("cl_run"), "0") << "it holds for the session";
    print_capture out;
    CL_WriteConfiguration();
    std::string written = p.dir.read("basekv/skeldaconfig.cfg");
    EXPECT_NE(written.find("set sensitivity \"5\"\n"), std::string::npos) << written;
    EXPECT_EQ(written.find("set cl_run "), std::string::npos) << written;
    EXPECT_NE(out.text().find("\"cl_run\" was set by remote text, not saved"), std::string::npos);
    command("set cl_run 1");
    CL_WriteConfiguration();
    EXPECT_NE(p.dir.read("basekv/skeldaconfig.cfg").find("set cl_run \"1\"\n"), std::string::npos)
        << "set again by the player, it is saved";
}

TEST(ClConfig, CfgSaveWritesBindingsVariablesAndAliasesInsideTheGameDirectory) {
    program p;
    command("bind F5 \"say saved\"");
    command("alias greet \"say hi\"");
    Cvar_Get("my_setting", "", CV_ARCHIVE);
    command("set my_setting 42");
    print_capture out;
    command("cfg_save mine");
    EXPECT_NE(out.text().find("Config saved to file mine\n"), std::string::npos) << out.text();
    std::string text = p.dir.read("basekv/mine.cfg");
    size_t bindings = text.find("// *** BINDINGS ***\n"), variables = text.find("\n// *** VARIABLES ***\n"),
           aliases = text.find("\n// *** ALIASES ***\n");
    ASSERT_NE(bindings, std::string::npos);
    ASSERT_NE(variables, std::string::npos);
    ASSERT_NE(aliases, std::string::npos);
    EXPECT_LT(bindings, variables);
    EXPECT_LT(variables, aliases);
    size_t bind_line = text.find("bind \"F5\" \"say saved\"\n");
    ASSERT_NE(bind_line, std::string::npos) << text;
    EXPECT_LT(bind_line, variables);
    EXPECT_NE(text.find("set my_setting \"42\"", variables), std::string::npos) << text;
    EXPECT_NE(text.find("alias greet \"say hi\"", aliases), std::string::npos) << text;

    for (const char* bad : {"../escaped", "/tmp/t2_cfg_save_escape", "c:evil"}) {
        out.clear();
        command(std::string("cfg_save ") + bad);
        EXPECT_NE(out.text().find(std::string("Couldn't write ") + bad + ".\n"), std::string::npos) << bad;
    }
    EXPECT_FALSE(p.dir.exists("escaped.cfg"));
    EXPECT_FALSE(std::filesystem::exists("/tmp/t2_cfg_save_escape.cfg"));
    command("cfg_save");
    EXPECT_NE(out.text().find("Usage: cfg_save <filename>\n"), std::string::npos);
}

TEST(ClConfig, BindingCommandsAndKeyNames) {
    program p;
    print_capture out;
    const struct {
        const char* text;
        int key;
    } names[] = {{"a", 97}, {"A", 65}, {"mouse1", 200}, {"MWHEELUP", 245}, {"0x3b", 59}, {"0x3B", 48},
                 {"", -1},  {"nosuchkey", -1}, {"\xe9", 0xe9}};
    for (const auto& n : names) EXPECT_EQ(Key_StringToKeynum(n.text), n.key) << n.text;
    EXPECT_STREQ(Key_KeynumToString('"'), "0x22");
    EXPECT_STREQ(Key_KeynumToString(';'), "SEMICOLON");
    EXPECT_STREQ(Key_KeynumToString(-1), "<KEY NOT FOUND>");
    EXPECT_STREQ(Key_KeynumToString(256), "<OUT OF RANGE>");
    EXPECT_STREQ(Key_KeynumToString(-5), "<OUT OF RANGE>");
    EXPECT_STREQ(Key_KeynumToString(200), "MOUSE1");

    command("bind");
    EXPECT_NE(out.text().find("bind <key> [command] : attach a command to a key\n"), std::string::npos);
    command("bind nosuchkey x");
    EXPECT_NE(out.text().find("\"nosuchkey\" isn't a valid key\n"), std::string::npos);
    command("bind k");
    EXPECT_NE(out.text().find("\"k\" is not bound\n"), std::string::npos);
    command("bind k +attack");
    command("bind MOUSE2 say \"hello there\"");
    EXPECT_STREQ(Key_GetBinding(K_MOUSE1 + 1), "say hello there");
    command("unbind k");
    out.clear();
    command("bind k");
    EXPECT_NE(out.text().find("\"k\" = \"\"\n"), std::string::npos);
    command("bindlist");
    EXPECT_NE(out.text().find("MOUSE2 \"say hello there\"\n"), std::string::npos);
    EXPECT_EQ(out.text().find("k \""), std::string::npos);
    command("unbind");
    EXPECT_NE(out.text().find("unbind <key> : remove commands from a key\n"), std::string::npos);

    // A server cannot bind keys.
    remote_command("bind k kill");
    EXPECT_STREQ(Key_GetBinding('k'), "");
}

// Unknown commands go to the server once in the game; before that, and
// for "+"/"-" names, they are unknown.
TEST(ClCommands, ForwardingToTheServer) {
    program p;
    print_capture out;
    command("wave 2");
    EXPECT_NE(out.text().find("Unknown command \"wave\"\n"), std::string::npos);
    command("cmd hello");
    EXPECT_NE(out.text().find("Can't \"cmd\", not connected\n"), std::string::npos);

    pretend_connected(ca_connected, loopback_address());
    command("cmd configstrings 1 0");
    command("wave 2");  // still loading: not forwarded
    pretend_connected(ca_active, loopback_address());
    out.clear();
    command("wave 2");
    command("say \"hello world\"");
    command("somethingnew a b");
    command("+nothing");
    EXPECT_NE(out.text().find("Unknown command \"+nothing\"\n"), std::string::npos);
    std::string expected;
    for (const char* line : {"wave 2", "say \"hello world\"", "somethingnew a b"})
        expected += std::string(1, clc_stringcmd) + line + std::string(1, '\0');
    EXPECT_EQ(std::string(reinterpret_cast<char*>(cls.netchan.message.data), cls.netchan.message.cursize), expected);
}

// Remote text (stufftext, demos, command packets) runs what the handshake
// and level changes need, and nothing else of the client's.
TEST(ClCommands, WhatAServerMayRun) {
    program p;
    pretend_connected(ca_connected, loopback_address());
    print_capture out;
    remote_command("cmd configstrings 5 0");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(cls.netchan.message.data), cls.netchan.message.cursize),
              std::string("\x04" "configstrings 5 0\0", 19));
    for (const char* refused : {"quit", "cfg_save x", "connect 127.0.0.9", "serverstatus 127.0.0.9", "pingservers",
                                "rcon x", "pause", "userinfo", "unbindall"}) {
        out.clear();
        remote_command(refused);
        std::string name(refused, strcspn(refused, " "));
        EXPECT_NE(out.text().find("Remote command \"" + name + "\" refused."), std::string::npos) << refused;
    }
    EXPECT_EQ(cls.state, ca_connected);
    remote_command("changing");
    EXPECT_NE(out.text().find("\nChanging map...\n"), std::string::npos);
    remote_command("disconnect");
    EXPECT_EQ(cls.state, ca_disconnected);
}

// "!version" in chat: one reply within 1.5 seconds, none for a second
// request within 150 seconds, and one again after a level load.
TEST(ClCommands, VersionReplyOncePerWindow) {
    program p;
    pretend_connected(ca_active, loopback_address());
    Cvar_Set("cl_async", "0");
    // What went to the server reliably: the message in flight (never
    // acknowledged here) and what waits behind it.
    auto says = [] {
        std::string reliable(reinterpret_cast<char*>(cls.netchan.reliable_buf), cls.netchan.reliable_length);
        reliable.append(reinterpret_cast<char*>(cls.netchan.message.data), cls.netchan.message.cursize);
        return count_of(reliable, std::string("say \"") + CL_VersionBanner() + "\"");
    };
    CL_CheckVersionRequest("bob: !version please");
    run(1800);
    EXPECT_EQ(says(), 1);
    CL_CheckVersionRequest("al: !version");
    run(3000);
    EXPECT_EQ(says(), 1) << "within 150 seconds";
    cls.last_version_reply = 0;  // a level was loaded
    CL_CheckVersionRequest("al: !version");
    run(1800);
    EXPECT_EQ(says(), 2);
    CL_CheckVersionRequest("no request here");
    cls.last_version_reply = 0;
    run(1600);
    EXPECT_EQ(says(), 2);
    EXPECT_NE(std::string(CL_VersionBanner()).find("*****BelvoTarnex2 v0.11"), std::string::npos);
}

// `headless` comes from the command line alone.
TEST(ClHeadless, OnlyTheCommandLineSetsIt) {
    temp_dir dir;
    dir.write("basekv/autoexec.cfg", "set headless 0\n");
    program p({}, dir.path);
    EXPECT_STREQ(Cvar_String("headless"), "1");
    print_capture out;
    command("set headless 0");
    remote_command("set headless 0");
    EXPECT_STREQ(Cvar_String("headless"), "1");
    EXPECT_NE(out.text().find("headless is write protected"), std::string::npos) << out.text();
    EXPECT_TRUE(CL_Headless());
}

TEST(ClHeadless, ScriptsCannotTurnItOn) {
    temp_dir dir;
    dir.write("basekv/autoexec.cfg", "set headless 1\n");
    // The window's renderer loads the console font.
    dir.write("basekv/pics/conchars.pcx", image_files::pcx(128, 128, std::vector<uint8_t>(128 * 128, 15)));
    Sys_SetManualClock(1000);
    Host_InstallServer();
    Host_InstallClient();
    // Not headless, so the client opens its window: a fake one here.
    fake_window_install();
    std::string base = dir.path;
    char exe[] = "exe", set[] = "+set", basedir[] = "basedir";
    char* argv[] = {exe, set, basedir, base.data()};
    Com_Init(4, argv);
    EXPECT_STREQ(Cvar_String("headless"), "0");
    EXPECT_TRUE(fake_window_now().window) << "a client that is not headless has a window";
    VID_Shutdown();
    fake_window_uninstall();
}

// Cheat-protected variables may change before a connection, in a demo, in
// a single-player game and on a local server with cheats on; not on
// someone else's server.
TEST(ClVariables, CheatProtectionFollowsTheGame) {
    program p;
    print_capture out;
    Cvar_Set("timedemo", "1");
    EXPECT_STREQ(Cvar_String("timedemo"), "1") << "disconnected";
    Cvar_Set("timedemo", "0");

    pretend_connected(ca_active, loopback_address());
    cl.maxclients = 16;
    Cvar_Set("timedemo", "1");
    EXPECT_STREQ(Cvar_String("timedemo"), "0");
    EXPECT_NE(out.text().find("timedemo is cheat protected.\n"), std::string::npos);
    EXPECT_FALSE(CL_CheatsOK());

    cl.maxclients = 1;
    EXPECT_TRUE(CL_CheatsOK()) << "single player";
    cl.maxclients = 16;
    cl.attractloop = 1;
    EXPECT_TRUE(CL_CheatsOK()) << "a demo the server plays";
    cl.attractloop = 0;
    Com_SetServerState(2);
    Cvar_FullSet("cheats", "1", CV_SERVERINFO);
    EXPECT_TRUE(CL_CheatsOK()) << "a local game with cheats";
    Cvar_ForceSet("cheats", "0");
    EXPECT_FALSE(CL_CheatsOK());
    Com_SetServerState(4);
    EXPECT_TRUE(CL_CheatsOK()) << "a local demo";
    Com_SetServerState(0);
}

// A change of `game` while disconnected restarts the filesystem at once
// and runs the mod's autoexec.cfg; the local server's change of game
// directory does the same for a connected client and takes it back to
// connecting.
TEST(ClFilesystem, GameDirectoryChangesRestartTheFilesystem) {
    program p;
    p.dir.write("mymod/autoexec.cfg", "set mod_ran 1\n");
    p.dir.write("othermod/autoexec.cfg", "set other_ran 1\n");
    command("set game mymod");
    EXPECT_NE(std::string(FS_Gamedir()).find("/mymod"), std::string::npos) << FS_Gamedir();
    EXPECT_STREQ(Cvar_String("mod_ran"), "1");

    pretend_connected(ca_active, loopback_address());
    print_capture out;
    command("set game othermod");
    EXPECT_NE(out.text().find("game will be changed for next game.\n"), std::string::npos) << out.text();
    EXPECT_EQ(std::string(FS_Gamedir()).find("/othermod"), std::string::npos);
    CL_LocalGameDirChanged();
    EXPECT_EQ(cls.state, ca_connecting);
    EXPECT_NE(std::string(FS_Gamedir()).find("/othermod"), std::string::npos) << FS_Gamedir();
    EXPECT_STREQ(Cvar_String("other_ran"), "1");
}
