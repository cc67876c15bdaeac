// Saved games: the game file (players' health, weapons and frags, carried
// from level to level) and the level file (where each living player stood
// when the game was saved, and every entity above the player slots). Both
// are small line-oriented texts of our own, described in game/README.md.
// Readers check every value and read the whole file before changing
// anything, so a damaged file ends in a clear error and the game as it was.
//
// Index of this file:
//   writing
//   reading
//   saved records and entities
//   the game file
//   the level file
#include "game/game.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Turns the running game into two token texts and back. Writing goes through save_writer, which
// prints fields to a temporary file that Finish moves into place. Reading goes through
// save_reader, which loads the whole text, takes one checked token after another into local
// vectors, and lets the live state change after the closing "end" was seen. Game_ReadGame marks
// the restored clients and Game_ReadLevel gives a saved place to those marked clients, so the game
// file has to be read first. Game_ReadLevel also relies on the map name and model indexes that
// Game_SpawnEntities leaves in the level.
constexpr int GAME_FILE_VERSION = 1;
// 2: players' places (version 1 files put everyone back at a spawn point).
constexpr int LEVEL_FILE_VERSION = 2;
// Load compares the size with this before it allocates, so a huge file costs no memory. The value
// is 1048576 bytes.
constexpr long MAX_SAVE_FILE = 1 << 20;
// Applies to the numbers that Number reads, speeds and angles included, and not just to positions.
constexpr float MAX_SAVED_COORD = 65536;
// A player's place comes from the movement state's 1/8-unit shorts
// (-4096 .. 4095.875).
constexpr float MAX_PLAYER_COORD = 4096;
constexpr float MAX_VIEW_ANGLE = 360;
// A map's door waits at most as many seconds as a number in the entity text
// may hold (65536), so every wait a level can have reads back.
constexpr long long MAX_DOOR_WAIT_MS = 65536LL * 1000;

// Lets unique_ptr close the file, also when a function is left early. save_writer::Finish takes
// the handle out first, because it needs the result of fclose, which this deleter drops.
struct file_closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using file_handle = std::unique_ptr<std::FILE, file_closer>;

// ---- writing ----

// Writes to "<path>.tmp" and renames it over the path only when every byte
// was written, so a failed save never replaces a good one.
struct save_writer {
    // Both names are kept as strings of their own because Finish needs them after the
    // constructor's argument may be gone.
    std::string path, temporary;
    file_handle file;
    // Once false it stays false: later Line calls do nothing and Finish then deletes the temporary
    // file. Callers can therefore write a whole file without testing each call.
    bool ok = true;

    save_writer(const char* p) : path(p), temporary(std::string(p) + ".tmp") {
        file.reset(std::fopen(temporary.c_str(), "wb"));
        ok = file != nullptr;
    }
    // The format attribute lets the compiler check the arguments against the format. The numbers 2
    // and 3 count the hidden this pointer as argument 1.
    void Line(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        if (!ok) return;
        va_list args;
        va_start(args, format);
        if (std::vfprintf(file.get(), format, args) < 0) ok = false;
        va_end(args);
    }
    // Has to be called once at the end, since nothing else renames the temporary file. A file that
    // could not be opened returns false at once, with nothing to remove.
    bool Finish() {
        if (!file) return false;
        // Buffered text may reach the disk as late as fclose, so its result counts as a write
        // error too. release() hands over the handle so that the deleter does not close it a
        // second time.
        bool closed = std::fclose(file.release()) == 0;
        if (!ok || !closed || std::rename(temporary.c_str(), path.c_str()) != 0) {
            std::remove(temporary.c_str());
            return false;
        }
        return true;
    }
};

// Nine significant digits are enough for a float to read back as exactly the same value, so
// repeated saving and loading does not make positions drift. The leading blank separates the key
// from what was written before it.
void Write_Vector(save_writer& w, const char* key, const float v[3]) {
    w.Line(" %s %.9g %.9g %.9g", key, static_cast<double>(v[0]), static_cast<double>(v[1]),
           static_cast<double>(v[2]));
}

// Texts are written in quotes; the few that could hold a quote are written
// empty instead (none of the module's own texts can).
const char* Quotable(const char* text) { return std::strchr(text, '"') ? "" : text; }

// ---- reading ----

struct save_reader {
    // The operation and the path are kept just for the messages of Fail. They are plain pointers,
    // so both texts must outlive the reader.
    const char* operation;
    const char* path;
    std::vector<char> text;
    const char* cursor = nullptr;
    const char* end = nullptr;
    // One buffer shared by all reads: a pointer from Next or Peek_Next shows other text after the
    // following read. A caller that needs a word for longer has to copy it first.
    char token[MAX_INFO_TEXT] = {};

    save_reader(const char* op, const char* file) : operation(op), path(file) {}

    // Since this does not return, the checks in the readers need no way of passing an error
    // upwards, and code after a failed check can count on the value being good.
    [[noreturn]] void Fail(const char* what) {
        gi.error("%s: %s: %s", operation, path, what);
        std::abort();  // the error import never returns
    }

    void Load() {
        file_handle file(std::fopen(path, "rb"));
        if (!file) Fail("couldn't read the file");
        if (std::fseek(file.get(), 0, SEEK_END) != 0) Fail("couldn't read the file");
        long size = std::ftell(file.get());
        if (size < 0 || size > MAX_SAVE_FILE) Fail("the file is too large");
        std::rewind(file.get());
        // The extra byte stays zero and ends the text, while the end pointer set below excludes
        // it.
        text.resize(static_cast<size_t>(size) + 1, 0);
        if (size && std::fread(text.data(), 1, static_cast<size_t>(size), file.get()) != static_cast<size_t>(size))
            Fail("couldn't read the file");
        // Text_Token takes a zero byte for the end of the text. Without this check, whatever
        // follows such a byte would be dropped without a message.
        if (std::memchr(text.data(), 0, static_cast<size_t>(size))) Fail("the file holds a zero byte");
        cursor = text.data();
        end = text.data() + size;
    }

    // The next token, or null at the end of the file.
    const char* Peek_Next() {
        // Moves the cursor past the token it returns. Code that wants to look without consuming
        // must save the cursor and put it back, as Read_Entity_Fields does.
        token_status st = Text_Token(cursor, end, token, sizeof token);
        if (st == TOKEN_END) return nullptr;
        if (st == TOKEN_TOO_LONG) Fail("a value is too long");
        if (st == TOKEN_UNTERMINATED) Fail("a quote is not closed");
        return token;
    }
    const char* Next() {
        const char* t = Peek_Next();
        if (!t) Fail("the file ends too early");
        return t;
    }
    // Used for the fixed words of the format. They serve as checkpoints: a missing or extra value
    // is noticed at the next word rather than shifting all later fields.
    void Expect(const char* word) {
        if (std::strcmp(Next(), word) != 0) {
            char what[128];
            std::snprintf(what, sizeof what, "expected \"%s\"", word);
            Fail(what);
        }
    }
    long long Integer(long long min, long long max, const char* name) {
        const char* t = Next();
        char* stop = nullptr;
        long long v = std::strtoll(t, &stop, 10);
        // The whole token must be a number: "12x" stops at x and fails, and an empty quoted token
        // fails because nothing was converted. A number too long for long long is clamped by
        // strtoll to its largest or smallest value, which lies outside the ranges used here.
        if (stop == t || *stop || v < min || v > max) {
            char what[128];
            std::snprintf(what, sizeof what, "bad %s \"%.32s\"", name, t);
            Fail(what);
        }
        return v;
    }
    float Number(const char* name) {
        const char* t = Next();
        char* stop = nullptr;
        float v = std::strtof(t, &stop);
        // Written as a negated "in range" test so that "nan" fails as well, because a comparison
        // with NaN is false. "inf" fails on the limit.
        if (stop == t || *stop || !(v >= -MAX_SAVED_COORD && v <= MAX_SAVED_COORD)) {
            char what[128];
            std::snprintf(what, sizeof what, "bad %s \"%.32s\"", name, t);
            Fail(what);
        }
        return v;
    }
    void Vector(float out[3], const char* name) {
        for (int i = 0; i < 3; i++) out[i] = Number(name);
    }
    // Number first applies the general limit, then this one narrows it. With a limit of 4096 a
    // value of 5000 passes the first test and is refused by the second.
    void Bounded_Vector(float out[3], float limit, const char* name) {
        for (int i = 0; i < 3; i++) {
            const char* before = cursor;
            out[i] = Number(name);
            if (!(out[i] >= -limit && out[i] <= limit)) {
                // Steps back to the start of the value so that Next in the message reads it again
                // and the error quotes the text as it stands in the file.
                cursor = before;
                char what[128];
                std::snprintf(what, sizeof what, "bad %s \"%.32s\" (at most %.9g)", name, Next(),
                              static_cast<double>(limit));
                Fail(what);
            }
        }
    }
    // Must come before the other fields are read, because their meaning depends on the version.
    // The comparison is exact, so older files are refused as well as newer ones.
    void Check_Version(int expected) {
        long long version = Integer(0, 1 << 30, "version");
        if (version != expected) {
            char what[128];
            std::snprintf(what, sizeof what,
                          "written by another version of the game (file version %lld, this game reads %d)", version,
                          expected);
            Fail(what);
        }
    }
    void Text(char* out, size_t size, const char* name) {
        const char* t = Next();
        // The terminating zero needs a place too: a field of 64 bytes takes at most 63 characters.
        // A longer text is an error here instead of being cut short.
        if (std::strlen(t) >= size) {
            char what[128];
            std::snprintf(what, sizeof what, "%s is too long", name);
            Fail(what);
        }
        Text_Copy(out, size, t);
    }
};

// ---- saved records and entities ----

const char* const saved_kind_names[KIND_COUNT] = {"", "", "player", "spawn_point", "door", "portal", "item", "rocket"};

// KIND_FREE stands for "no such name", which Game_ReadLevel reports as an error. Kinds with an
// empty name are skipped, so an empty quoted word in the file cannot match one of them.
int32_t Kind_From_Name(const char* name) {
    for (int32_t k = 0; k < KIND_COUNT; k++)
        if (saved_kind_names[k][0] && std::strcmp(name, saved_kind_names[k]) == 0) return k;
    return KIND_FREE;
}

// Holds one client line until the whole file has been accepted. The slot is the index into
// game.clients, counted from 0.
struct saved_client {
    int32_t slot;
    int32_t health, ammo[WEAPON_COUNT], weapon, frags;
    char userinfo[MAX_INFO_TEXT];
};

// One entity of a level file: the module's record plus the owner's number,
// or for a player slot the place the player is put back at.
struct saved_entity {
    game_entity ent;
    // Kept as a number because a pointer means nothing in a file. 0 stands for no owner, and
    // Place_Entity turns the number back into a pointer.
    int32_t owner;
    player_place place;
    uint32_t player_keys;  // PLACE_* seen
};

constexpr uint32_t PLACE_ORIGIN = 1, PLACE_VELOCITY = 2, PLACE_VIEW = 4, PLACE_DUCKED = 8;
// The three bits add up to 7. The ducked bit (8) is left out, so a player line without that key is
// accepted and counts as standing, since the record starts zeroed.
constexpr uint32_t PLACE_REQUIRED = PLACE_ORIGIN | PLACE_VELOCITY | PLACE_VIEW;

[[noreturn]] void Fail_Key(save_reader& r, const char* key, const char* kind) {
    char what[128];
    std::snprintf(what, sizeof what, "unknown key \"%.32s\" for a %s", key, kind);
    r.Fail(what);
}

void Read_Player_Field(save_reader& r, saved_entity& s, const char* token) {
    // Comparing and reporting go on after the values have been read, when the token buffer already
    // holds a number such as the last coordinate.
    std::string name = token;  // the reader's token is reused by the values
    const char* key = name.c_str();
    player_place& p = s.place;
    uint32_t bit = 0;
    if (std::strcmp(key, "origin") == 0) {
        r.Bounded_Vector(p.origin, MAX_PLAYER_COORD, "player origin");
        bit = PLACE_ORIGIN;
    } else if (std::strcmp(key, "velocity") == 0) {
        r.Bounded_Vector(p.velocity, MAX_PLAYER_COORD, "player velocity");
        bit = PLACE_VELOCITY;
    } else if (std::strcmp(key, "view") == 0) {
        r.Bounded_Vector(p.viewangles, MAX_VIEW_ANGLE, "view angles");
        bit = PLACE_VIEW;
    } else if (std::strcmp(key, "ducked") == 0) {
        p.ducked = static_cast<int32_t>(r.Integer(0, 1, "ducked flag"));
        bit = PLACE_DUCKED;
    } else {
        Fail_Key(r, key, "player");
    }
    // The bits collect the keys seen for this player. A second "origin" finds its bit set and ends
    // the reading, whereas for other entities the last value of a repeated key wins.
    if (s.player_keys & bit) {
        char what[128];
        std::snprintf(what, sizeof what, "a player with \"%s\" twice", key);
        r.Fail(what);
    }
    s.player_keys |= bit;
}

// Reads key and value pairs in whatever order they come, up to the next "entity" or "end". The
// kind must already be set, because it decides whether the pairs describe a player's place or an
// entity's fields.
void Read_Entity_Fields(save_reader& r, saved_entity& s) {
    game_entity& e = s.ent;
    for (;;) {
        const char* before = r.cursor;
        const char* key = r.Next();
        if (std::strcmp(key, "entity") == 0 || std::strcmp(key, "end") == 0) {
            r.cursor = before;  // the caller reads it again
            return;
        }
        if (e.kind == KIND_PLAYER) {
            Read_Player_Field(r, s, key);
            continue;
        }
        // The copy is needed for the comparisons only; in the last branch no value has been read
        // yet, so key still points at the unknown word and can be reported.
        std::string k = key;
        if (k == "origin") r.Vector(e.engine.s.origin, "origin");
        else if (k == "angles") r.Vector(e.engine.s.angles, "angles");
        else if (k == "velocity") r.Vector(e.velocity, "velocity");
        else if (k == "closed") r.Vector(e.pos_closed, "closed position");
        else if (k == "open") r.Vector(e.pos_open, "open position");
        else if (k == "trigger_min") r.Vector(e.trigger_min, "trigger box");
        else if (k == "trigger_max") r.Vector(e.trigger_max, "trigger box");
        else if (k == "speed") e.speed = r.Number("speed");
        else if (k == "model") e.inline_model = static_cast<int32_t>(r.Integer(1, 1023, "model"));
        else if (k == "wait") e.wait_ms = static_cast<int32_t>(r.Integer(-1, MAX_DOOR_WAIT_MS, "wait"));
        else if (k == "state") e.door_state = static_cast<int32_t>(r.Integer(DOOR_CLOSED, DOOR_CLOSING, "door state"));
        else if (k == "think") e.next_think = static_cast<uint32_t>(r.Integer(0, UINT32_MAX, "think time"));
        else if (k == "expire") e.expire_time = static_cast<uint32_t>(r.Integer(0, UINT32_MAX, "expiry time"));
        else if (k == "portal") e.portal = static_cast<int32_t>(r.Integer(0, 1023, "portal"));
        else if (k == "item") e.item = static_cast<int32_t>(r.Integer(1, ITEM_COUNT - 1, "item"));
        else if (k == "hidden") e.hidden = static_cast<int32_t>(r.Integer(0, 1, "hidden flag"));
        else if (k == "deathmatch") e.deathmatch_spot = static_cast<int32_t>(r.Integer(0, 1, "deathmatch flag"));
        else if (k == "owner") s.owner = static_cast<int32_t>(r.Integer(0, game.maxclients, "owner"));
        else if (k == "targetname") r.Text(e.targetname, sizeof e.targetname, "targetname");
        else if (k == "target") r.Text(e.target, sizeof e.target, "target");
        else Fail_Key(r, key, saved_kind_names[e.kind]);
    }
}

// The records start zeroed, so a required key that was left out shows up here as 0. A door with
// speed 0, for example, would move by steps of no length and not reach its goal.
void Check_Entity(save_reader& r, const saved_entity& s) {
    const game_entity& e = s.ent;
    if (e.kind == KIND_DOOR && (e.inline_model == 0 || !(e.speed > 0)))
        r.Fail("a door without its model or speed");
    if (e.kind == KIND_ITEM && e.item == ITEM_NONE) r.Fail("an item without its type");
    if (e.kind == KIND_ROCKET && !e.expire_time) r.Fail("a rocket without its expiry time");
    if (e.kind == KIND_PLAYER && (s.player_keys & PLACE_REQUIRED) != PLACE_REQUIRED)
        r.Fail("a player without origin, velocity and view");
}

// Rebuilds what the file leaves out (flags, bounds, model and sound indexes) from the kind and the
// current level. Copying the whole record first overwrites the slot, so the engine fields have to
// be set after it.
void Place_Entity(const saved_entity& s) {
    game_entity* ent = &game.entities[s.ent.engine.s.number];
    *ent = s.ent;
    edict& e = ent->engine;
    e.inuse = 1;
    // Both origins start equal, so the entity does not appear to have travelled from a zero
    // position to its place.
    Vec_Copy(e.s.origin, e.s.old_origin);
    switch (ent->kind) {
    case KIND_SPAWN_POINT:
    case KIND_PORTAL: e.svflags = SVF_NOCLIENT; break;
    case KIND_DOOR:
        Door_Place(ent);
        // A door saved while moving gets its looping sound back, in line with what Door_Start sets
        // and arrival clears in Door_Think.
        e.s.sound = ent->door_state == DOOR_OPENING || ent->door_state == DOOR_CLOSING ? level.sound_door_move : 0;
        break;
    case KIND_ITEM: Item_Place(ent); break;
    case KIND_ROCKET:
        e.s.modelindex = level.model_rocket;
        e.s.effects = EF_ROCKET;
        // The saved owner is 0 or a player slot, and those slots are fixed, so the pointer can be
        // made before that player has entered the level.
        e.owner = s.owner ? &game.entities[s.owner].engine : nullptr;
        e.solid = SOLID_BBOX;
        e.clipmask = MASK_SHOT;
        gi.linkentity(&e);
        break;
    default: break;
    }
}

}  // namespace

// ---- the game file ----

void Game_WriteGame(const char* path, int32_t autosave) {
    save_writer w(path);
    w.Line("kvgame %d\n", GAME_FILE_VERSION);
    w.Line("autosave %d\n", autosave ? 1 : 0);
    w.Line("maxclients %d\n", game.maxclients);
    for (int i = 0; i < game.maxclients; i++) {
        // Client i belongs to entity i + 1, but this file uses the client index, so the first
        // player is "client 0".
        const game_client& cl = game.clients[i];
        if (!cl.connected) continue;
        w.Line("client %d health %d ammo", i, cl.health);
        // The amounts are written in the order of weapon_table and without names. A change to that
        // order or to WEAPON_COUNT alters the format, and the file version has to change with it.
        for (int a = 0; a < WEAPON_COUNT; a++) w.Line(" %d", cl.ammo[a]);
        w.Line(" weapon %d frags %d userinfo \"%s\"\n", cl.weapon, cl.frags, Quotable(cl.userinfo));
    }
    // This word tells a complete file from one cut off between two lines, since the readers insist
    // on it.
    w.Line("end\n");
    if (!w.Finish()) gi.dprintf("WriteGame: couldn't write %s\n", path);
}

void Game_ReadGame(const char* path) {
    save_reader r("ReadGame", path);
    r.Load();
    r.Expect("kvgame");
    r.Check_Version(GAME_FILE_VERSION);
    r.Expect("autosave");
    // The flag is checked and then dropped: no part of the restored state depends on it.
    r.Integer(0, 1, "autosave flag");
    r.Expect("maxclients");
    if (r.Integer(1, MAX_CLIENTS, "player count") != game.maxclients)
        r.Fail("saved with another number of player slots");

    // Collects the clients without touching game.clients, because an error may still turn up on
    // the last line.
    std::vector<saved_client> saved;
    std::vector<bool> seen(static_cast<size_t>(game.maxclients), false);
    for (;;) {
        const char* word = r.Next();
        if (std::strcmp(word, "end") == 0) break;
        if (std::strcmp(word, "client") != 0) r.Fail("expected \"client\" or \"end\"");
        saved_client c{};
        c.slot = static_cast<int32_t>(r.Integer(0, game.maxclients - 1, "player slot"));
        // Without this test two lines for one slot would both be accepted and the later one would
        // win.
        if (seen[static_cast<size_t>(c.slot)]) r.Fail("a player slot twice");
        seen[static_cast<size_t>(c.slot)] = true;
        r.Expect("health");
        c.health = static_cast<int32_t>(r.Integer(-999, 999, "health"));
        r.Expect("ammo");
        for (int a = 0; a < WEAPON_COUNT; a++)
            c.ammo[a] = static_cast<int32_t>(r.Integer(0, weapon_table[a].max_ammo, "ammunition"));
        r.Expect("weapon");
        c.weapon = static_cast<int32_t>(r.Integer(0, WEAPON_COUNT - 1, "weapon"));
        r.Expect("frags");
        // Any count the game can hold: the writer puts down whatever it has.
        c.frags = static_cast<int32_t>(r.Integer(INT32_MIN, INT32_MAX, "frags"));
        r.Expect("userinfo");
        r.Text(c.userinfo, sizeof c.userinfo, "userinfo");
        if (!Info_Valid(c.userinfo)) r.Fail("bad userinfo");
        saved.push_back(c);
    }
    if (r.Peek_Next()) r.Fail("text after \"end\"");

    // Everything read: now replace the players' state.
    for (int i = 0; i < game.maxclients; i++) game.clients[i] = game_client{};
    // Slots without a line in the file keep the fresh, empty client given to them just above, so
    // no health or frags from the running game are left over.
    for (const saved_client& c : saved) {
        game_client& cl = game.clients[c.slot];
        // Game_ReadLevel looks at this mark before it hands out a saved place.
        cl.restored = 1;
        cl.health = c.health;
        for (int a = 0; a < WEAPON_COUNT; a++) cl.ammo[a] = c.ammo[a];
        cl.weapon = c.weapon;
        cl.frags = c.frags;
        Text_Copy(cl.userinfo, sizeof cl.userinfo, c.userinfo);
        // The display name is not stored on its own: it is taken from the restored userinfo, so
        // the two agree.
        char name[MAX_KEY_TEXT];
        Info_Value(cl.userinfo, "name", name, sizeof name);
        Text_Copy(cl.netname, sizeof cl.netname, name);
    }
}

// ---- the level file ----

void Game_WriteLevel(const char* path) {
    save_writer w(path);
    w.Line("kvlevel %d\n", LEVEL_FILE_VERSION);
    w.Line("map \"%s\"\n", Quotable(level.mapname));
    // Think and expiry times are points on this clock, so the clock is saved with them. A door due
    // at 52000 in a level saved at 50000 still has 2000 ms to go after loading.
    w.Line("time %u\nframenum %u\n", level.time, level.framenum);
    // Living players in the game: a loaded game puts them back here. The
    // engine hides the players when it saves a level being left, so they
    // enter that level at a spawn point when they come back. Deathmatch
    // always starts players at spawn points.
    bool deathmatch = cvars.deathmatch && cvars.deathmatch->value != 0;
    for (int i = 1; i <= game.maxclients && !deathmatch; i++) {
        // Slot 0 is the world, so player entities start at 1 while their clients start at 0. With
        // maxclients 4 the players are entities 1 to 4 and the next loop starts at 5.
        const game_entity& e = game.entities[i];
        const game_client& cl = game.clients[i - 1];
        if (!e.engine.inuse || e.kind != KIND_PLAYER || !cl.in_game || cl.dead) continue;
        player_place place;
        Player_Current_Place(&cl, &place);
        w.Line("entity %d player", i);
        Write_Vector(w, "origin", place.origin);
        Write_Vector(w, "velocity", place.velocity);
        Write_Vector(w, "view", place.viewangles);
        w.Line(" ducked %d\n", place.ducked);
    }
    for (int i = game.maxclients + 1; i < game_exports.num_edicts; i++) {
        const game_entity& e = game.entities[i];
        // Slots that are free or of a kind without a place above the players are passed over. The
        // file therefore may have gaps in its numbers, which the reader allows.
        if (!e.engine.inuse || e.kind <= KIND_PLAYER || e.kind >= KIND_COUNT) continue;
        w.Line("entity %d %s", i, saved_kind_names[e.kind]);
        switch (e.kind) {
        case KIND_SPAWN_POINT:
            Write_Vector(w, "origin", e.engine.s.origin);
            Write_Vector(w, "angles", e.engine.s.angles);
            w.Line(" deathmatch %d targetname \"%s\"", e.deathmatch_spot ? 1 : 0, Quotable(e.targetname));
            break;
        case KIND_PORTAL: w.Line(" portal %d targetname \"%s\"", e.portal, Quotable(e.targetname)); break;
        case KIND_DOOR:
            w.Line(" model %d", e.inline_model);
            Write_Vector(w, "origin", e.engine.s.origin);
            Write_Vector(w, "closed", e.pos_closed);
            Write_Vector(w, "open", e.pos_open);
            Write_Vector(w, "trigger_min", e.trigger_min);
            Write_Vector(w, "trigger_max", e.trigger_max);
            w.Line(" speed %.9g wait %d state %d think %u portal %d target \"%s\" targetname \"%s\"",
                   static_cast<double>(e.speed), e.wait_ms, e.door_state, e.next_think, e.portal, Quotable(e.target),
                   Quotable(e.targetname));
            break;
        case KIND_ITEM:
            w.Line(" item %d", e.item);
            Write_Vector(w, "origin", e.engine.s.origin);
            // Both values are needed for a taken item: hidden with a think time comes back at that
            // time, hidden with 0 stays away.
            w.Line(" hidden %d think %u", e.hidden ? 1 : 0, e.next_think);
            break;
        case KIND_ROCKET: {
            Write_Vector(w, "origin", e.engine.s.origin);
            Write_Vector(w, "angles", e.engine.s.angles);
            Write_Vector(w, "velocity", e.velocity);
            int owner = 0;
            if (e.engine.owner) {
                // An owner outside the player slots is written as 0, because the reader accepts 0
                // to maxclients and nothing above.
                int n = Ent_Number(Ent_From(e.engine.owner));
                if (n >= 1 && n <= game.maxclients) owner = n;
            }
            w.Line(" owner %d expire %u", owner, e.expire_time);
            break;
        }
        default: break;
        }
        w.Line("\n");
    }
    w.Line("end\n");
    if (!w.Finish()) gi.dprintf("WriteLevel: couldn't write %s\n", path);
}

// Works on the level that Game_SpawnEntities has already built for the same map, and exchanges its
// entities for the saved ones.
void Game_ReadLevel(const char* path) {
    save_reader r("ReadLevel", path);
    r.Load();
    r.Expect("kvlevel");
    r.Check_Version(LEVEL_FILE_VERSION);
    r.Expect("map");
    char map[MAX_KEY_TEXT];
    r.Text(map, sizeof map, "map name");
    if (std::strcmp(map, level.mapname) != 0) r.Fail("saved on another map");
    r.Expect("time");
    uint32_t time = static_cast<uint32_t>(r.Integer(0, UINT32_MAX, "time"));
    r.Expect("framenum");
    uint32_t framenum = static_cast<uint32_t>(r.Integer(0, UINT32_MAX, "frame number"));

    std::vector<saved_entity> saved;
    std::vector<bool> seen(static_cast<size_t>(game.maxentities), false);
    for (;;) {
        const char* word = r.Next();
        if (std::strcmp(word, "end") == 0) break;
        if (std::strcmp(word, "entity") != 0) r.Fail("expected \"entity\" or \"end\"");
        saved_entity s{};
        // Number 0 is the world, which the file does not describe and the reader does not replace.
        // The upper limit keeps the number inside both the seen list and the entity array.
        int32_t number = static_cast<int32_t>(r.Integer(1, game.maxentities - 1, "entity number"));
        if (seen[static_cast<size_t>(number)]) r.Fail("an entity number twice");
        seen[static_cast<size_t>(number)] = true;
        s.ent.engine.s.number = number;
        s.ent.kind = Kind_From_Name(r.Next());
        if (s.ent.kind == KIND_FREE) r.Fail("unknown kind of entity");
        // Player slots hold players and nothing else.
        bool player_slot = number <= game.maxclients;
        // Both sides must agree. With maxclients 4, "entity 3 door" and "entity 9 player" are
        // refused alike.
        if (player_slot != (s.ent.kind == KIND_PLAYER)) {
            char what[128];
            std::snprintf(what, sizeof what, "bad entity number %d for a %s", number, saved_kind_names[s.ent.kind]);
            r.Fail(what);
        }
        Read_Entity_Fields(r, s);
        Check_Entity(r, s);
        saved.push_back(s);
    }
    if (r.Peek_Next()) r.Fail("text after \"end\"");

    // Everything read: now replace the level's entities.
    Ent_Free_Level();
    level.time = time;
    level.framenum = framenum;
    // num_edicts is one more than the highest used number: with 4 player slots and a highest
    // entity 37 it becomes 38, and with no entities at all 5. The loops over doors and portals
    // stop there, so a lower value would hide entities from them.
    int highest = game.maxclients;
    for (const saved_entity& s : saved) {
        if (s.ent.kind != KIND_PLAYER && s.ent.engine.s.number > highest) highest = s.ent.engine.s.number;
    }
    game_exports.num_edicts = highest + 1;
    for (const saved_entity& s : saved)
        if (s.ent.kind != KIND_PLAYER) Place_Entity(s);

    // Players come back where they were only with the rest of their saved
    // state (ReadGame); anyone else enters at a spawn point.
    for (int i = 0; i < game.maxclients; i++) game.clients[i].has_saved_place = 0;
    // Players are not placed as entities here. Their place is stored with the client, which was
    // cleared of older places just above.
    for (const saved_entity& s : saved) {
        if (s.ent.kind != KIND_PLAYER) continue;
        game_client& cl = game.clients[s.ent.engine.s.number - 1];
        if (!cl.restored) continue;
        cl.saved_place = s.place;
        cl.has_saved_place = 1;
    }
}
