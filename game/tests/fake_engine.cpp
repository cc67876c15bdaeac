/*
 * Plays the server engine for the game's tests: the functions in the import table record what the
 * game asks for and answer from a simple world with a floor at z 0, one wall and the linked
 * entities' boxes. They reach the running test through the global fake, which SetUp sets before
 * the game is loaded and TearDown clears after its shutdown. Start loads a game and a map, after
 * which Join, Think, Client_Command and Frames drive it through its exports. Written bytes gather
 * in pending until a multicast or unicast turns them into one message. Tests then read the
 * recorded messages, prints, sounds and traces.
 */
#include "game/tests/fake_engine.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The import table holds plain function pointers with no room for an object, so they find the
// test's engine here. It is null between tests, when none of them may be called.
fake_engine* fake = nullptr;

// Tests count on these positions: deathmatch spots at x 0 and 512, single player starts at -256
// and -512. The door needs inline model 1, which SetUp provides. The items lie 1500 out and 200 to
// the side, away from the line where players walk and shoot.
const char* const test_map_entities = R"({
"classname" "worldspawn"
"message" "Test Hall"
"sky" "kvsky"
}
{
"classname" "info_player_deathmatch"
"origin" "0 0 24"
"angle" "90"
}
{
"classname" "info_player_deathmatch"
"origin" "512 0 24"
"angle" "180"
}
{
"classname" "info_player_start"
"origin" "-256 0 24"
"targetname" "west"
}
{
"classname" "info_player_start"
"origin" "-512 0 24"
}
{
"classname" "func_door"
"model" "*1"
"angle" "-1"
"speed" "100"
"wait" "2"
"target" "p1"
}
{
"classname" "func_areaportal"
"targetname" "p1"
"style" "1"
}
{
"classname" "light"
"origin" "0 0 200"
"light" "300"
}
{
"classname" "item_health"
"origin" "1500 200 40"
}
{
"classname" "item_ammo"
"origin" "-1500 200 40"
}
)";

namespace {

// Text beyond 4095 characters is cut off.
std::string Format(const char* format, va_list args) {
    char text[4096];
    std::vsnprintf(text, sizeof text, format, args);
    return text;
}

void F_bprintf(int32_t level, const char* format, ...) {
    va_list a;
    va_start(a, format);
    fake->broadcasts.emplace_back(level, Format(format, a));
    va_end(a);
}
void F_dprintf(const char* format, ...) {
    va_list a;
    va_start(a, format);
    fake->console.push_back(Format(format, a));
    va_end(a);
}
// The number is the index in the entity array: 0 for the world, slot plus one for a player, -1 for
// no entity.
int Number_Of(edict* e) { return e ? static_cast<int>(Ent_From(e) - game.entities) : -1; }
void F_cprintf(edict* e, int32_t level, const char* format, ...) {
    va_list a;
    va_start(a, format);
    fake->client_prints.push_back({Number_Of(e), level, Format(format, a)});
    va_end(a);
}
void F_centerprintf(edict* e, const char* format, ...) {
    va_list a;
    va_start(a, format);
    // Level -1 tells a centre print from the ordinary ones in the same list.
    fake->client_prints.push_back({Number_Of(e), -1, Format(format, a)});
    va_end(a);
}
void F_sound(edict* e, int32_t channel, int32_t index, float volume, float attenuation, float timeofs) {
    // The engine ends the program on these; a test must never see them.
    EXPECT_TRUE(volume >= 0 && volume <= 1 && attenuation >= 0 && attenuation <= 4 && timeofs >= 0 && timeofs <= 0.255f);
    fake->sounds_played.push_back({Number_Of(e), channel, index});
}
void F_positioned_sound(const float*, edict* e, int32_t channel, int32_t index, float v, float a, float t) {
    // The position is dropped, so tests see such a sound as if it came from the entity.
    F_sound(e, channel, index, v, a, t);
}
void F_configstring(int32_t index, const char* text) {
    if (index < 0 || index >= MAX_CONFIGSTRINGS) throw fake_error{"configstring: bad index"};
    fake->configstrings[static_cast<size_t>(index)] = text ? text : "";
}
// The game relies on this call not returning. Throwing unwinds through the game's code to the
// test, which can catch the text.
[[noreturn]] void F_error(const char* format, ...) {
    va_list a;
    va_start(a, format);
    std::string text = Format(format, a);
    va_end(a);
    throw fake_error{text};
}
int32_t F_modelindex(const char* name) { return fake->Index(fake->models, name); }
int32_t F_soundindex(const char* name) { return fake->Index(fake->sounds, name); }
int32_t F_imageindex(const char* name) { return fake->Index(fake->images, name); }

void F_linkentity(edict* e) {
    for (int i = 0; i < 3; i++) {
        // The box is one unit wider on each side than the entity, so that box queries also find
        // things that merely touch. A player at x 512 covers 495 to 529.
        e->absmin[i] = e->s.origin[i] + e->mins[i] - 1;
        e->absmax[i] = e->s.origin[i] + e->maxs[i] + 1;
        e->size[i] = e->maxs[i] - e->mins[i];
    }
    // Only the first link sets the old origin; later moves leave it alone.
    if (e->linkcount == 0) std::memcpy(e->s.old_origin, e->s.origin, sizeof e->s.origin);
    e->linkcount++;
    fake->linked.insert(e);
    // Linking again takes a new stamp, which moves the entity to the end of the order used by
    // F_BoxEdicts.
    fake->link_stamp[e] = ++fake->link_clock;
}
void F_unlinkentity(edict* e) { fake->linked.erase(e); }

void F_setmodel(edict* e, const char* name) {
    if (!e || !name) throw fake_error{"PF_setmodel: NULL"};
    e->s.modelindex = F_modelindex(name);
    // A name such as "*1" picks an inline model, which also gives the entity its size and links
    // it. Other models set only the index and leave the bounds as they are.
    if (name[0] == '*') {
        auto found = fake->inline_models.find(std::atoi(name + 1));
        if (found == fake->inline_models.end()) throw fake_error{"CM_InlineModel: bad number"};
        for (int i = 0; i < 3; i++) {
            e->mins[i] = found->second.first[static_cast<size_t>(i)];
            e->maxs[i] = found->second.second[static_cast<size_t>(i)];
        }
        F_linkentity(e);
    }
}

// A box moving from start to end against an axis-aligned box; fraction of
// the first contact or 1.
bool Box_Hit(const float start[3], const float end[3], const float tmins[3], const float tmaxs[3], const float bmin[3],
             const float bmax[3], float& fraction, float normal[3], bool& startsolid) {
    // Growing the still box by the size of the moving one lets the rest treat the mover as a
    // point. A player 16 wide on each side meets a wall at 40 when the origin is at 24.
    float lo[3], hi[3];
    for (int i = 0; i < 3; i++) {
        lo[i] = bmin[i] - tmaxs[i];
        hi[i] = bmax[i] - tmins[i];
    }
    bool inside = true;
    // The comparisons are strict, so touching is not being inside. A player standing on the floor
    // has an origin of 24 against a grown top of 24 and can still move.
    for (int i = 0; i < 3; i++) inside = inside && start[i] > lo[i] && start[i] < hi[i];
    if (inside) {
        startsolid = true;
        fraction = 0;
        return true;
    }
    // The path is cut down axis by axis: enter becomes the latest entry and leave the earliest
    // exit. A value of -1 means that no axis has been entered yet.
    float enter = -1, leave = 1;
    int axis = -1;
    float sign = 0;
    for (int i = 0; i < 3; i++) {
        float d = end[i] - start[i];
        if (d == 0) {
            // Without movement on this axis the point stays beside the box for good or between its
            // sides for good; the division below would be by zero.
            if (start[i] <= lo[i] || start[i] >= hi[i]) return false;
            continue;
        }
        float t1 = (lo[i] - start[i]) / d, t2 = (hi[i] - start[i]) / d;
        float s = -1;
        // When moving towards lower values the far side is met first, so the times change places
        // and the normal points the other way.
        if (t1 > t2) {
            std::swap(t1, t2);
            s = 1;
        }
        if (t1 > enter) {
            enter = t1;
            axis = i;
            sign = s;
        }
        leave = std::min(leave, t2);
    }
    // An entry before the start, after the exit or beyond the end is a miss. Walking from 20 to 35
    // towards the wall at 40 enters at (24 - 20) / 15, about 0.27, and so stops at 24.
    if (enter < 0 || enter > leave || enter > 1 || axis < 0) return false;
    fraction = enter;
    normal[0] = normal[1] = normal[2] = 0;
    normal[axis] = sign;
    return true;
}

// Finds the nearest contact among floor, wall and linked entities. A trace that hits nothing has
// fraction 1 and still names the world as its entity, so callers must look at the fraction first.
trace F_trace(const float start[3], const float mins_in[3], const float maxs_in[3], const float end[3], edict* passent,
              int32_t mask) {
    fake->traces.emplace_back(passent, mask);
    const float zero[3] = {0, 0, 0};
    const float* mins = mins_in ? mins_in : zero;
    const float* maxs = maxs_in ? maxs_in : zero;
    trace best{};
    best.fraction = 1;
    best.ent = &game.entities[0].engine;
    best.surface = &fake->world_surface;
    float normal[3];
    auto consider = [&](const float bmin[3], const float bmax[3], edict* owner, int32_t contents) {
        float f = 1;
        bool startsolid = false;
        if (!Box_Hit(start, end, mins, maxs, bmin, bmax, f, normal, startsolid)) return;
        // On equal fractions the earlier candidate stays, and floor and wall are tried before
        // entities. Starting inside something counts as a hit whatever was found before.
        if (f < best.fraction || startsolid) {
            best.fraction = f;
            best.startsolid = best.startsolid || startsolid;
            std::memcpy(best.plane.normal, normal, sizeof normal);
            best.contents = contents;
            best.ent = owner;
        }
    };
    const float floor_min[3] = {-100000, -100000, -100000}, floor_max[3] = {100000, 100000, 0};
    const float wall_min[3] = {fake->wall_x, -100000, -100000}, wall_max[3] = {100000, 100000, 100000};
    if (mask & CONTENTS_SOLID) {
        consider(floor_min, floor_max, &game.entities[0].engine, CONTENTS_SOLID);
        consider(wall_min, wall_max, &game.entities[0].engine, CONTENTS_SOLID);
    }
    for (edict* e : fake->linked) {
        if (e == passent || e->solid == SOLID_NOT || e->solid == SOLID_TRIGGER) continue;
        // A rocket and its shooter pass through each other, or it would hit the player it starts
        // from.
        if (passent && (e->owner == passent || passent->owner == e)) continue;
        // Only brush models count as solid; players and other boxes are seen just by masks that
        // include monsters.
        int32_t contents = e->solid == SOLID_BSP ? CONTENTS_SOLID : CONTENTS_MONSTER;
        if (!(mask & contents)) continue;
        float bmin[3], bmax[3];
        for (int i = 0; i < 3; i++) {
            // The exact bounds are used here, not absmin and absmax, whose extra unit would stop
            // moves short of contact.
            bmin[i] = e->s.origin[i] + e->mins[i];
            bmax[i] = e->s.origin[i] + e->maxs[i];
        }
        consider(bmin, bmax, e, contents);
    }
    if (best.startsolid) best.fraction = 0;
    for (int i = 0; i < 3; i++) best.endpos[i] = start[i] + best.fraction * (end[i] - start[i]);
    return best;
}

// Knows only the floor and the wall, not entities. A point exactly on either surface is still
// open.
int32_t F_pointcontents(const float p[3]) { return p[2] < 0 || p[0] > fake->wall_x ? CONTENTS_SOLID : 0; }
int32_t F_inPVS(const float*, const float*) { return 1; }
void F_SetAreaPortalState(int32_t portal, int32_t open) { fake->portal_changes.emplace_back(portal, open); }
int32_t F_AreasConnected(int32_t, int32_t) { return 1; }

int32_t F_BoxEdicts(const float mins[3], const float maxs[3], edict** list, int32_t maxcount, int32_t areatype) {
    std::vector<std::pair<uint64_t, edict*>> found;
    for (int n = 0; n < game_exports.num_edicts; n++) {
        edict* e = &game.entities[n].engine;
        if (!fake->linked.count(e) || e->solid == SOLID_NOT) continue;
        bool trigger = e->solid == SOLID_TRIGGER;
        // A query asks either for triggers or for the other solid entities, never for both.
        if ((areatype == AREA_TRIGGERS) != trigger) continue;
        bool overlap = true;
        // Boxes that share just an edge overlap, unlike in Box_Hit.
        for (int i = 0; i < 3; i++) overlap = overlap && e->absmin[i] <= maxs[i] && e->absmax[i] >= mins[i];
        if (overlap) found.emplace_back(fake->link_stamp[e], e);
    }
    // Stamps are unique, so the order is the order of linking and does not depend on addresses.
    std::sort(found.begin(), found.end());
    int32_t count = 0;
    for (const auto& [stamp, e] : found) {
        // When the list is full the entities linked last are left out, without a sign to the
        // caller. The test with a crowd around a player rests on this.
        if (count == maxcount) break;
        list[count++] = e;
    }
    return count;
}

// Movement: walks along the view yaw by forwardmove units per second,
// stopped by the trace callback, and finds the ground below.
void F_Pmove(pmove_context* pm) {
    // The copy is taken before anything changes, so tests see exactly what the game passed in.
    fake->pmoves.push_back(*pm);
    float origin[3], angles[3];
    for (int i = 0; i < 3; i++) {
        origin[i] = pm->s.origin[i] * 0.125f;
        // The sum is cut to 16 bits, so angles wrap around the circle instead of overflowing.
        angles[i] = Short_To_Angle(static_cast<int16_t>(pm->cmd.angles[i] + pm->s.delta_angles[i]));
    }
    Vec_Set(pm->mins, -16, -16, -24);
    Vec_Set(pm->maxs, 16, 16, 32);
    pm->viewheight = 22;
    std::memcpy(pm->viewangles, angles, sizeof angles);
    // Players who are dead or frozen do not walk, but the ground below them is still looked up.
    if (pm->s.pm_type == PM_NORMAL && pm->cmd.forwardmove) {
        float forward[3];
        Angle_Vectors(angles, forward, nullptr, nullptr);
        // Dropping the vertical part without lengthening the rest makes a step shorter when the
        // player looks up or down.
        forward[2] = 0;
        // For 200 units per second and 50 ms the step is 10 units.
        float step = pm->cmd.forwardmove * pm->cmd.msec * 0.001f;
        float end[3];
        Vec_MA(origin, step, forward, end);
        trace tr = pm->trace(origin, pm->mins, pm->maxs, end);
        std::memcpy(origin, tr.endpos, sizeof origin);
    }
    // A player standing at 24 touches the floor at once with fraction 0, which is below 1 and so
    // counts as ground. More than a quarter unit up, there is none.
    float below[3] = {origin[0], origin[1], origin[2] - 0.25f};
    trace ground = pm->trace(origin, pm->mins, pm->maxs, below);
    pm->groundentity = ground.fraction < 1 ? ground.ent : nullptr;
    // The position goes back in 1/8 units, so it may be slightly off after each step. Velocity is
    // neither used nor changed, which leaves a push from the game visible to tests.
    for (int i = 0; i < 3; i++) pm->s.origin[i] = Coord_To_Short(origin[i]);
    // The pause after a teleport ends with the first movement, so tests can walk right after a
    // spawn.
    pm->s.pm_flags = static_cast<uint8_t>(pm->s.pm_flags & ~PMF_TIME_TELEPORT);
    pm->s.pm_time = 0;
}

void F_multicast(const float origin[3], int32_t kind) {
    // A multicast has no receiver, hence target -1; a unicast has a target but kind -1.
    fake_message m{fake->pending, kind, {origin[0], origin[1], origin[2]}, -1, 0};
    fake->messages.push_back(m);
    fake->pending.clear();
}
void F_unicast(edict* e, int32_t reliable) {
    if (!e) return;
    fake->messages.push_back({fake->pending, -1, {0, 0, 0}, Number_Of(e), reliable});
    fake->pending.clear();
}
// Only the low 8 bits are kept, so -1 is stored as 255. Chars are written through this function as
// well.
void F_WriteByte(int32_t v) { fake->pending.push_back(static_cast<uint8_t>(v)); }
void F_WriteShort(int32_t v) {
    // The low byte goes first here, and longs are built from two shorts in the same order.
    F_WriteByte(v & 0xFF);
    F_WriteByte((v >> 8) & 0xFF);
}
void F_WriteLong(int32_t v) {
    F_WriteShort(v & 0xFFFF);
    F_WriteShort((v >> 16) & 0xFFFF);
}
void F_WriteFloat(float f) {
    int32_t v;
    // The bits of the float are sent unchanged, not its value as a whole number.
    std::memcpy(&v, &f, 4);
    F_WriteLong(v);
}
void F_WriteString(const char* s) {
    for (; *s; s++) F_WriteByte(static_cast<unsigned char>(*s));
    F_WriteByte(0);
}
void F_WritePosition(const float p[3]) {
    // Positions are sent in 1/8 units with the rest cut off: 46 becomes 368, and 0.3 becomes 2,
    // which reads back as 0.25.
    for (int i = 0; i < 3; i++) F_WriteShort(static_cast<int32_t>(p[i] * 8));
}
// The direction itself is not kept; the one byte holds its place in the message.
void F_WriteDir(const float*) { F_WriteByte(0); }
// A full circle is 256 steps: 90 degrees give 64, and -90 wraps to 192.
void F_WriteAngle(float a) { F_WriteByte(static_cast<int32_t>(a * 256 / 360) & 255); }

void* F_TagMalloc(int32_t size, int32_t tag) {
    // The game gets zeroed memory. The block is listed under its tag so that TearDown can tell
    // what was never freed.
    void* block = std::calloc(static_cast<size_t>(size), 1);
    fake->blocks[tag].push_back(block);
    return block;
}
void F_TagFree(void* block) {
    for (auto& [tag, list] : fake->blocks) {
        auto found = std::find(list.begin(), list.end(), block);
        // A block is freed only if it is still listed, so freeing it a second time fails the test
        // instead of damaging the heap.
        if (found != list.end()) {
            std::free(block);
            list.erase(found);
            return;
        }
    }
    ADD_FAILURE() << "TagFree of a block that was not allocated";
}
void F_FreeTags(int32_t tag) {
    // The entity array goes with the game tag; like the engine's next world
    // clear, forget what was linked from it.
    if (tag == GAME_TAG_GAME) fake->linked.clear();
    for (void* block : fake->blocks[tag]) std::free(block);
    fake->blocks[tag].clear();
}

// The game may keep the returned pointer: each cvar has its own allocation that does not move when
// others are added. Without force an existing value wins over the given one, which is how a test's
// setting survives the game's default.
game_cvar* Get_Cvar(const char* name, const char* value, bool force) {
    auto& slot = fake->cvars[name];
    if (!slot) {
        slot = std::make_unique<fake_cvar>();
        slot->name = name;
        slot->value = value;
    } else if (force) {
        slot->value = value;
    }
    slot->view.name = slot->name.data();
    // Assigning a new value can move the text, so the pointer is renewed on each call.
    slot->view.string = slot->value.data();
    // Text that is not a number counts as 0.
    slot->view.value = static_cast<float>(std::atof(slot->value.c_str()));
    slot->view.modified = 1;
    return &slot->view;
}
game_cvar* F_cvar(const char* name, const char* value, int32_t) { return Get_Cvar(name, value, false); }
game_cvar* F_cvar_set(const char* name, const char* value) { return Get_Cvar(name, value, true); }
int32_t F_argc() { return static_cast<int32_t>(fake->argv.size()); }
const char* F_argv(int32_t n) {
    static const std::string empty;
    // An index out of range gives an empty string, never null, so callers can compare the result
    // directly.
    return n >= 0 && static_cast<size_t>(n) < fake->argv.size() ? fake->argv[static_cast<size_t>(n)].c_str()
                                                                 : empty.c_str();
}
const char* F_args() { return fake->args.c_str(); }
// Commands are only collected and never run, so a map change asked for by the game does not
// happen.
void F_AddCommandString(const char* text) { fake->commands.emplace_back(text); }
void F_DebugGraph(float, int32_t) {}

}  // namespace

void fake_engine::Set_Cvar(const std::string& name, const std::string& value) { Get_Cvar(name.c_str(), value.c_str(), true); }

void fake_engine::Command(const std::vector<std::string>& words) {
    argv = words;
    args.clear();
    // The arguments leave out the command word. Quotes inside the words stay, so the game sees
    // them as a player typed them.
    for (size_t i = 1; i < words.size(); i++) args += (i > 1 ? " " : "") + words[i];
}

int fake_engine::Index(std::vector<std::string>& table, const char* name) {
    if (!name || !name[0]) return 0;
    // Index 0 means no model, sound or picture, so the search starts at 1. The table must already
    // hold an entry at 0, or the first name would get that number.
    for (size_t i = 1; i < table.size(); i++)
        if (table[i] == name) return static_cast<int>(i);
    if (table.size() >= 256) throw fake_error{"*Index: overflow"};
    table.emplace_back(name);
    return static_cast<int>(table.size() - 1);
}

game_import Fake_Import_Table() {
    // Entries that are not set below stay null. Some share a function, such as the two visibility
    // checks and the two ways to set a cvar.
    game_import gi_table{};
    gi_table.bprintf = F_bprintf;
    gi_table.dprintf = F_dprintf;
    gi_table.cprintf = F_cprintf;
    gi_table.centerprintf = F_centerprintf;
    gi_table.sound = F_sound;
    gi_table.positioned_sound = F_positioned_sound;
    gi_table.configstring = F_configstring;
    gi_table.error = F_error;
    gi_table.modelindex = F_modelindex;
    gi_table.soundindex = F_soundindex;
    gi_table.imageindex = F_imageindex;
    gi_table.setmodel = F_setmodel;
    gi_table.trace = F_trace;
    gi_table.pointcontents = F_pointcontents;
    gi_table.inPVS = F_inPVS;
    gi_table.inPHS = F_inPVS;
    gi_table.SetAreaPortalState = F_SetAreaPortalState;
    gi_table.AreasConnected = F_AreasConnected;
    gi_table.linkentity = F_linkentity;
    gi_table.unlinkentity = F_unlinkentity;
    gi_table.BoxEdicts = F_BoxEdicts;
    gi_table.Pmove = F_Pmove;
    gi_table.multicast = F_multicast;
    gi_table.unicast = F_unicast;
    gi_table.WriteChar = F_WriteByte;
    gi_table.WriteByte = F_WriteByte;
    gi_table.WriteShort = F_WriteShort;
    gi_table.WriteLong = F_WriteLong;
    gi_table.WriteFloat = F_WriteFloat;
    gi_table.WriteString = F_WriteString;
    gi_table.WritePosition = F_WritePosition;
    gi_table.WriteDir = F_WriteDir;
    gi_table.WriteAngle = F_WriteAngle;
    gi_table.TagMalloc = F_TagMalloc;
    gi_table.TagFree = F_TagFree;
    gi_table.FreeTags = F_FreeTags;
    gi_table.cvar = F_cvar;
    gi_table.cvar_set = F_cvar_set;
    gi_table.cvar_forceset = F_cvar_set;
    gi_table.argc = F_argc;
    gi_table.argv = F_argv;
    gi_table.args = F_args;
    gi_table.AddCommandString = F_AddCommandString;
    gi_table.DebugGraph = F_DebugGraph;
    return gi_table;
}

// ---- fixture ----

void game_fixture::SetUp() {
    fake = &engine;
    // The door's model is 16 thick, 128 wide and 128 high, with its near face at x 1000.
    engine.inline_models[1] = {{1000, -64, 0}, {1016, 64, 128}};
    import = Fake_Import_Table();
}

void game_fixture::TearDown() {
    // Shutdown still calls into the engine to free its memory, so fake is cleared only afterwards.
    // Tests that shut the game down themselves set exports to null.
    if (exports) exports->Shutdown();
    for (auto& [tag, list] : engine.blocks) EXPECT_TRUE(list.empty()) << "blocks of tag " << tag << " left";
    fake = nullptr;
}

void game_fixture::Start(int maxclients, bool deathmatch, const char* entities, const char* mapname,
                         const char* spawnpoint) {
    // The cvars are set before Init, so the game finds them in place when it first asks.
    engine.Set_Cvar("maxclients", std::to_string(maxclients));
    engine.Set_Cvar("deathmatch", deathmatch ? "1" : "0");
    exports = GetGameAPI(&import);
    ASSERT_EQ(exports->apiversion, GAME_API_VERSION);
    exports->Init();
    exports->SpawnEntities(mapname, entities, spawnpoint);
    // Two frames pass before anyone joins, so tests begin in a level that is already running.
    exports->RunFrame();
    exports->RunFrame();
}

void game_fixture::Join(int slot, const char* name, const char* skin) {
    char userinfo[MAX_INFO_TEXT];
    std::snprintf(userinfo, sizeof userinfo, "\\name\\%s\\skin\\%s", name, skin);
    // A player has to be accepted by ClientConnect before ClientBegin may put them in the level.
    ASSERT_TRUE(exports->ClientConnect(Player(slot), userinfo)) << userinfo;
    exports->ClientBegin(Player(slot));
}

void game_fixture::Think(int slot, float yaw_degrees, uint8_t buttons, int16_t forward, float pitch_degrees,
                         uint8_t msec) {
    usercmd cmd{};
    cmd.msec = msec;
    cmd.buttons = buttons;
    cmd.forwardmove = forward;
    // Angles that, with the spawn's delta, look along the wanted yaw.
    const pmove_state& pm = Client(slot)->engine.ps.pmove;
    // The movement adds the delta back, so it is taken off here. With a spawn facing 180 and a
    // wanted yaw of 0, the command says -180. The delta is read anew on each call because a
    // respawn changes it.
    cmd.angles[1] = static_cast<int16_t>(Angle_To_Short(yaw_degrees) - pm.delta_angles[1]);
    cmd.angles[0] = static_cast<int16_t>(Angle_To_Short(pitch_degrees) - pm.delta_angles[0]);
    exports->ClientThink(Player(slot), &cmd);
}

void game_fixture::Teleport(int slot, float x, float y, float z) {
    edict* e = Player(slot);
    // The place is kept twice: the entity's origin is what others see and hit, while the next
    // movement starts from the one in 1/8 units. Setting just one would bring the player back or
    // leave them behind. Linking then updates the box used by queries.
    Vec_Set(e->s.origin, x, y, z);
    pmove_state& pm = Client(slot)->engine.ps.pmove;
    pm.origin[0] = Coord_To_Short(x);
    pm.origin[1] = Coord_To_Short(y);
    pm.origin[2] = Coord_To_Short(z);
    import.linkentity(e);
}

float game_fixture::Yaw_To(int from, int to) {
    const float* a = Player(from)->s.origin;
    const float* b = Player(to)->s.origin;
    // Height is ignored. From x 0 to x 512 the yaw is 0, and the other way it is 180.
    return std::atan2(b[1] - a[1], b[0] - a[0]) * 180.0f / 3.14159265f;
}

void game_fixture::Client_Command(int slot, const std::vector<std::string>& words) {
    // The words must be in place first, since the game fetches them with argc, argv and args
    // during the call.
    engine.Command(words);
    exports->ClientCommand(Player(slot));
}

void game_fixture::Frames(int n) {
    for (int i = 0; i < n; i++) exports->RunFrame();
}

std::vector<fake_message> game_fixture::Temp_Entities(int type) const {
    // Returns copies in the order of sending, taken from what has come since messages was last
    // cleared.
    std::vector<fake_message> found;
    for (const fake_message& m : engine.messages)
        if (m.bytes.size() >= 2 && m.bytes[0] == svc_temp_entity && m.bytes[1] == type) found.push_back(m);
    return found;
}

size_t game_fixture::Count_Prints_Containing(const std::string& text) const {
    size_t n = 0;
    // Looks only at broadcasts, not at prints to one client or to the console. A line counts once
    // however often it holds the text.
    for (const auto& b : engine.broadcasts) n += b.second.find(text) != std::string::npos;
    return n;
}
