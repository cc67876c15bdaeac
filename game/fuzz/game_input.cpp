// Fuzz target for the module's readers of outside input: the map's entity
// text and the saved game and level files. The first byte chooses the
// reader; the rest is the input. Every input must end normally or in the
// module's error import, never in a crash.
#include "game/game.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

struct module_error {};

std::vector<void*> blocks;
game_cvar variables[16];
int variable_count;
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
void Free(void*) {}
void Free_Tags(int32_t tag) {
    if (tag != GAME_TAG_GAME) return;
    for (void* p : blocks) std::free(p);
    blocks.clear();
}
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
int32_t Argc() { return 0; }
const char* Argv(int32_t) { return ""; }
void Command(const char*) {}
void Graph(float, int32_t) {}

game_export* Load() {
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
        t.args = [] { return ""; };
        t.AddCommandString = Command;
        t.DebugGraph = Graph;
        return t;
    }();
    variable_count = 0;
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
    std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
    try {
        ex->SpawnEntities("fuzz", "{ \"classname\" \"worldspawn\" } { \"classname\" \"func_door\" \"model\" \"*1\" }", "");
        if (data[0] % 3 == 0) {
            ex->SpawnEntities("fuzz", input.c_str(), "");
        } else {
            char path[64];
            std::snprintf(path, sizeof path, "/tmp/fuzz_game_input_%d", static_cast<int>(getpid()));
            if (FILE* f = std::fopen(path, "wb")) {
                std::fwrite(input.data(), 1, input.size(), f);
                std::fclose(f);
                if (data[0] % 3 == 1) ex->ReadLevel(path);
                else ex->ReadGame(path);
            }
        }
    } catch (const module_error&) {
    }
    ex->Shutdown();
    return 0;
}
