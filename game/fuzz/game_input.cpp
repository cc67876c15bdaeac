// Fuzz target for the module's readers of outside input: the map's entity
// text, the saved game and level files, and what players send (user info,
// commands, movement). The first byte chooses the reader; the rest is the
// input. Every input must end normally or in the module's error import,
// never in a crash.
#include "game/game.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Thrown by the error import to leave the module from any depth, and caught in
// LLVMFuzzerTestOneInput, so a reported error counts as a normal end.
struct module_error {};

// What Alloc handed out and Free_Tags has not yet released.
std::vector<void*> blocks;
game_cvar variables[16];
int variable_count;
// Static and therefore zeroed: Trace points here, so code that reads surface flags finds none set,
// and no sky.
cm_surface surface;

void Print_Level(int32_t, const char*, ...) {}
void Print(const char*, ...) {}
void Print_To(edict*, int32_t, const char*, ...) {}
void Center(edict*, const char*, ...) {}
void Sound(edict*, int32_t, int32_t, float, float, float) {}
void Positioned(const float*, edict*, int32_t, int32_t, float, float, float) {}
void Configstring(int32_t, const char*) {}
void Error(const char*, ...) { throw module_error{}; }
int32_t Index(const char* name) { return name && name[0] ? 1 : 0; }
void Set_Model(edict* e, const char* name) {
    if (!e || !name) throw module_error{};
    e->s.modelindex = 1;
}
// An empty world: each trace reaches its end point. The entity is the world even though nothing
// was hit, so code that looks at ent has something to follow.
trace Trace(const float start[3], const float*, const float*, const float end[3], edict*, int32_t) {
    trace t{};
    t.fraction = 1;
    std::memcpy(t.endpos, end, sizeof t.endpos);
    (void)start;
    t.surface = &surface;
    t.ent = game_exports.edicts;
    return t;
}
int32_t Contents(const float*) { return 0; }
int32_t Visible(const float*, const float*) { return 1; }
void Portal(int32_t, int32_t) {}
int32_t Connected(int32_t, int32_t) { return 1; }
void Link(edict*) {}
// Reports no entities and leaves the caller's list unfilled, so the caller must go by the count.
int32_t Box(const float*, const float*, edict**, int32_t, int32_t) { return 0; }
void Move(pmove_context*) {}
void Multicast(const float*, int32_t) {}
void Unicast(edict*, int32_t) {}
void Write_Int(int32_t) {}
void Write_Float(float) {}
void Write_String(const char*) {}
void Write_Vector(const float*) {}
void* Alloc(int32_t size, int32_t) {
    void* p = std::calloc(static_cast<size_t>(size), 1);
    blocks.push_back(p);
    return p;
}
// Does nothing because blocks still holds the pointer; freeing it here would make Free_Tags free
// it a second time.
void Free(void*) {}
// Blocks are recorded without their tag, so only the game tag, which covers the module's whole
// life, may release them. Acting on another tag would take the game's own records away as well.
void Free_Tags(int32_t tag) {
    if (tag != GAME_TAG_GAME) return;
    for (void* p : blocks) std::free(p);
    blocks.clear();
}
// A known name comes back unchanged, so values registered before Init win over the module's
// defaults. The pointers are stored, not copied, so name and value must outlive the variable.
game_cvar* Variable(const char* name, const char* value, int32_t) {
    for (int i = 0; i < variable_count; i++)
        if (std::strcmp(variables[i].name, name) == 0) return &variables[i];
    game_cvar& v = variables[variable_count++];
    v.name = const_cast<char*>(name);
    v.string = const_cast<char*>(value);
    v.value = static_cast<float>(std::atof(value));
    return &v;
}
game_cvar* Set(const char* name, const char* value) { return Variable(name, value, 0); }
// The command being handled: its words and the text after the first.
std::vector<std::string> words;
std::string arguments;
int32_t Argc() { return static_cast<int32_t>(words.size()); }
const char* Argv(int32_t n) { return n >= 0 && static_cast<size_t>(n) < words.size() ? words[n].c_str() : ""; }
// Splits at spaces and control characters; the unsigned casts make bytes from 0x80 up part of a
// word. Quotes stay in place. "say  hi you" gives three words and the arguments "hi you".
void Tokenize(const std::string& line) {
    words.clear();
    arguments.clear();
    size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && static_cast<unsigned char>(line[at]) <= ' ') at++;
        if (at >= line.size()) break;
        // With one word stored, at stands on the start of the second, so the rest of the line is
        // kept with its inner spacing.
        if (words.size() == 1) arguments = line.substr(at);
        size_t start = at;
        while (at < line.size() && static_cast<unsigned char>(line[at]) > ' ') at++;
        words.push_back(line.substr(start, at - start));
    }
}

// Players: each line is user info (starting with a backslash) for the
// slot the line's first byte picks, a command, or with '#' a movement
// command made of the line's bytes; frames run in between.
void Play(game_export* ex, const std::string& input) {
    // Must not exceed the maxclients value set in Load, as each slot needs a client entity.
    constexpr int slots = 4;
    // Tracks which slots may be used, so that a slot without a successful connect gets no command,
    // movement or disconnect.
    bool connected[slots] = {};
    size_t at = 0;
    while (at < input.size()) {
        size_t stop = input.find('\n', at);
        if (stop == std::string::npos) stop = input.size();
        std::string line = input.substr(at, stop - at);
        at = stop + 1;
        if (line.empty()) {
            ex->RunFrame();
            continue;
        }
        // The byte 'A' is 65, and 65 % 4 picks slot 1, which is entity 2.
        int slot = static_cast<unsigned char>(line[0]) % slots;
        line.erase(0, 1);
        // The module's records are larger than edict, so the step is edict_size bytes, not array
        // indexing; the + 1 passes over the world.
        edict* e = reinterpret_cast<edict*>(reinterpret_cast<char*>(ex->edicts) + (slot + 1) * ex->edict_size);
        if (!line.empty() && line[0] == '\\') {
            // A writable copy of full size, because the module takes a char* and may edit the text
            // in place.
            char userinfo[MAX_INFO_TEXT] = {};
            std::snprintf(userinfo, sizeof userinfo, "%s", line.c_str());
            if (connected[slot]) {
                ex->ClientUserinfoChanged(e, userinfo);
            } else if (ex->ClientConnect(e, userinfo)) {
                connected[slot] = true;
                ex->ClientBegin(e);
            }
        } else if (!connected[slot]) {
            continue;
        } else if (line == "disconnect") {
            ex->ClientDisconnect(e);
            connected[slot] = false;
        } else if (!line.empty() && line[0] == '#') {
            usercmd cmd{};
            // A short line fills the first bytes and leaves the others zero; a long one is cut at
            // the size of the structure. The first character is the '#', hence + 1 and - 1.
            std::memcpy(&cmd, line.data() + 1, std::min(sizeof cmd, line.size() - 1));
            ex->ClientThink(e, &cmd);
        } else {
            Tokenize(line);
            ex->ClientCommand(e);
        }
    }
}
void Command(const char*) {}
void Graph(float, int32_t) {}

game_export* Load() {
    // Built once and shared by all inputs, as it holds nothing but function pointers.
    static game_import gi_table = [] {
        game_import t{};
        t.bprintf = Print_Level;
        t.dprintf = Print;
        t.cprintf = Print_To;
        t.centerprintf = Center;
        t.sound = Sound;
        t.positioned_sound = Positioned;
        t.configstring = Configstring;
        t.error = Error;
        t.modelindex = t.soundindex = t.imageindex = Index;
        t.setmodel = Set_Model;
        t.trace = Trace;
        t.pointcontents = Contents;
        t.inPVS = t.inPHS = Visible;
        t.SetAreaPortalState = Portal;
        t.AreasConnected = Connected;
        t.linkentity = t.unlinkentity = Link;
        t.BoxEdicts = Box;
        t.Pmove = Move;
        t.multicast = Multicast;
        t.unicast = Unicast;
        t.WriteChar = t.WriteByte = t.WriteShort = t.WriteLong = Write_Int;
        t.WriteFloat = t.WriteAngle = Write_Float;
        t.WriteString = Write_String;
        t.WritePosition = t.WriteDir = Write_Vector;
        t.TagMalloc = Alloc;
        t.TagFree = Free;
        t.FreeTags = Free_Tags;
        t.cvar = Variable;
        t.cvar_set = t.cvar_forceset = Set;
        t.argc = Argc;
        t.argv = Argv;
        t.args = [] { return arguments.c_str(); };
        t.AddCommandString = Command;
        t.DebugGraph = Graph;
        return t;
    }();
    // Forgets the previous input's variables, so that a result depends on the current input alone
    // and can be repeated.
    variable_count = 0;
    // Registered before Init, so the module finds these values when it asks for the same names.
    Variable("maxclients", "4", 0);
    Variable("deathmatch", "1", 0);
    game_export* ex = GetGameAPI(&gi_table);
    ex->Init();
    return ex;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    game_export* ex = Load();
    // The copy adds the terminator that the raw bytes lack and that c_str needs for the entity
    // text.
    std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
    try {
        // Gives the readers a running level with a world and a door, so a level file is read into
        // a module that has already spawned a map.
        ex->SpawnEntities("fuzz", "{ \"classname\" \"worldspawn\" } { \"classname\" \"func_door\" \"model\" \"*1\" }", "");
        // The remainder selects the reader: 0 is entity text, 1 a level file, 2 a game file, 3
        // players. A first byte of 7 therefore plays player lines.
        if (data[0] % 4 == 3) {
            // Player input gets a map of its own, with a spawn point to enter at and an item.
            ex->SpawnEntities("fuzz",
                              "{ \"classname\" \"worldspawn\" } { \"classname\" \"info_player_deathmatch\" } "
                              "{ \"classname\" \"item_health\" }",
                              "");
            Play(ex, input);
        } else if (data[0] % 4 == 0) {
            ex->SpawnEntities("fuzz", input.c_str(), "");
        } else {
            char path[64];
            // The process number keeps fuzzers running side by side from overwriting each other's
            // file.
            std::snprintf(path, sizeof path, "/tmp/fuzz_game_input_%d", static_cast<int>(getpid()));
            if (FILE* f = std::fopen(path, "wb")) {
                std::fwrite(input.data(), 1, input.size(), f);
                std::fclose(f);
                if (data[0] % 4 == 1) ex->ReadLevel(path);
                else ex->ReadGame(path);
            }
        }
    } catch (const module_error&) {
    }
    // Outside the try block, so the module is shut down after an error as well.
    ex->Shutdown();
    return 0;
}
