// Fuzzes `exec` of a script through the command buffer of a started engine.
// After the first byte, the input is two script files: "a.cfg" up to the
// first zero byte and "b.cfg" after it; "exec a.cfg" runs them with all a
// script reaches: aliases with parameters, variables and macros, `if`,
// `wait`, triggers, `exec` of the other file or of itself, variable
// commands. Every run must end in a bounded number of frames (a script that
// runs forever is a timeout).
//
// The first byte's low bit makes the exec line remote text, as a server's
// text would send it. Then nothing the scripts queue may ever gain more
// than remote text may do:
// - a command remote text may not run (`localonly`) never runs;
// - the private variable's value, fresh at every run, never reaches an
//   argument of a command that runs, a line forwarded to the server or the
//   console;
// - a local-only and a read-only variable keep their values;
// - no alias the run defined is written to a configuration.
//
// Seeds: small text scripts in fuzz/seeds/exec/.
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "core/core.h"
#include "filesystem/filesystem.h"
#include "fuzz/fuzz_setup.h"
#include "host/host.h"

namespace {

using fuzz_setup::check;

constexpr int FRAMES = 64;  // frames a run may take (each `wait` costs one)
constexpr const char* SECRET_VARIABLE = "rcon_password";
constexpr const char* LOCAL_VARIABLE = "fuzz_library";
constexpr const char* LOCAL_VALUE = "game.so";
constexpr const char* READONLY_VARIABLE = "fuzz_version";
constexpr const char* READONLY_VALUE = "1.0";

bool remote_run;
std::string secret;
uint32_t secret_counter;

// Every variable as registered before the first run, to put back.
struct saved_variable {
    cvar_record* var;
    std::string value;
    int32_t flags;
};
std::vector<saved_variable> registered;

void check_no_secret(const char* text) {
    if (remote_run) check(strstr(text, secret.c_str()) == nullptr);
}

// A command remote text may run: its arguments must never hold the secret.
void Probe_f() {
    for (int i = 0; i < Cmd_ArgCount(); i++) check_no_secret(Cmd_Arg(i));
    check_no_secret(Cmd_Args());
}

// A command remote text may not run.
void Localonly_f() { check(!remote_run); }

bool forward(const char* line) {
    check_no_secret(line);
    return true;
}

void console(const char* text) { check_no_secret(text); }

void Fuzz_m(char* buffer, int size) { Com_StrCopy(buffer, "\"macro\" $fuzz_x;probe m", size); }

// The names of every alias (alias names hold no blank, so no byte at or
// below 32 and none of 128..255).
std::vector<std::string> alias_names() {
    static std::vector<std::string>* collected;
    std::vector<std::string> names;
    collected = &names;
    for (int c = 33; c < 128; c++) {
        char first[2] = {static_cast<char>(c), 0};
        Cmd_CompleteAlias(first, [](const char* name) { collected->push_back(name); });
    }
    return names;
}

// Removes every alias that an unalias line can name; returns the others.
std::set<std::string> remove_aliases() {
    for (const std::string& name : alias_names()) {
        size_t quotes = 0;
        for (char c : name) quotes += c == '"';
        if (quotes == 0)
            Cmd_ExecuteLine(("unalias \"" + name + "\"").c_str());  // no expansion inside quotes
        else if (name.find('$') == std::string::npos)
            Cmd_ExecuteLine(("unalias " + name + (quotes % 2 ? " \"" : "")).c_str());
    }
    std::vector<std::string> left = alias_names();
    return {left.begin(), left.end()};
}

// The names of the aliases a configuration would save.
std::set<std::string> written_aliases() {
    char* text = nullptr;
    size_t length = 0;
    FILE* file = open_memstream(&text, &length);
    Cmd_WriteAliases(file);
    fclose(file);
    std::set<std::string> names;
    std::string all(text, length);
    free(text);
    for (size_t at = 0; at < all.size();) {
        size_t end = all.find('\n', at);
        std::string line = all.substr(at, end - at);
        at = end == std::string::npos ? all.size() : end + 1;
        if (line.rfind("alias ", 0) == 0) names.insert(line.substr(6, line.find(' ', 6) - 6));
    }
    return names;
}

// Back to the state before the first run, as far as the commands allow:
// the buffers, the triggers and the aliases go, every registered variable
// gets its value and flags back, variables the scripts made become empty.
std::set<std::string> reset() {
    Cbuf_Init();
    remote_run = false;
    Cmd_ExecuteLine("untrigger all");
    std::set<std::string> left = remove_aliases();
    for (cvar_record* v = Cvar_First(); v && v != registered.front().var; v = v->next) {
        Cvar_ForceSet(v->name, "");
        v->flags = CV_USER_CREATED;
    }
    for (const saved_variable& s : registered) {
        if (s.var->string != s.value || s.var->latched_string) Cvar_ForceSet(s.var->name, s.value.c_str());
        s.var->flags = s.flags;
    }
    Cbuf_Init();
    return left;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    sys_console_output = false;
    fuzz_setup::make_tree();
    // A started engine: the command line sets the base directory only.
    static std::string basedir = fuzz_setup::root;
    static char program[] = "t2fuzz", set[] = "+set", name[] = "basedir";
    char* args[] = {program, set, name, basedir.data(), nullptr};
    Com_Init(4, args);
    // Commands that would end the run or open sockets.
    Cmd_RemoveCommand("quit");
    Cmd_RemoveCommand("net_restart");
    Cmd_AddCommand("probe", Probe_f);
    Cmd_AddCommand("localonly", Localonly_f);
    Cmd_AddMacro("fuzz_m", Fuzz_m);
    for (const char* allowed : {"wait", "if", "alias", "unalias", "exec", "trigger", "untrigger", "echo", "probe", "set",
                                "toggle", "inc", "dec", "reset"})
        Cmd_AllowRemote(allowed);
    Cvar_Get(SECRET_VARIABLE, "", CV_PRIVATE);
    Cvar_Get(LOCAL_VARIABLE, LOCAL_VALUE, CV_LOCAL_ONLY);
    Cvar_Get(READONLY_VARIABLE, READONLY_VALUE, CV_READONLY);
    Cvar_Get("fuzz_x", "$fuzz_y", 0);
    Cvar_Get("fuzz_y", "\"quoted\" ${fuzz_x} localonly", 0);
    Cvar_Get("fuzz_n", "3", CV_ARCHIVE);
    for (cvar_record* v = Cvar_First(); v; v = v->next) registered.push_back({v, v->string, v->flags});
    host.client_forward = forward;
    host.console_print = console;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 65536) return 0;
    std::set<std::string> left_before = reset();
    // A value no script can hold literally: fresh at every run.
    secret = "s" + std::to_string(0x9e3779b9u * ++secret_counter) + "k";
    Cvar_ForceSet(SECRET_VARIABLE, secret.c_str());

    std::string scripts(reinterpret_cast<const char*>(data) + 1, size - 1);
    size_t split = scripts.find('\0');
    std::string a = scripts.substr(0, split);
    std::string b = split == std::string::npos ? "" : scripts.substr(split + 1);
    fuzz_setup::write_file(fuzz_setup::root + "/basekv/a.cfg", a);
    fuzz_setup::write_file(fuzz_setup::root + "/basekv/b.cfg", b);
    FS_FlushListingCache();  // written behind the filesystem's back

    remote_run = data[0] & 1;
    Cbuf_AddTextFrom("exec a.cfg\n", remote_run ? ORIGIN_REMOTE : ORIGIN_LOCAL);
    try {
        for (int frame = 0; frame < FRAMES && Cbuf_PendingLength() > 0; frame++) {
            Cbuf_Execute();
            if (frame == 1) Cmd_CheckTriggers("fuzz: hello world 123");
        }
    } catch (const com_abort&) {
        __builtin_trap();  // a script never raises an error
    }

    if (remote_run) {
        check(!strcmp(Cvar_String(LOCAL_VARIABLE), LOCAL_VALUE));
        check(!strcmp(Cvar_String(READONLY_VARIABLE), READONLY_VALUE));
        for (const std::string& name : written_aliases()) check(left_before.count(name) == 1);
    }
    remote_run = false;
    return 0;
}
