// Commands from players (chat, scores, weapons, gestures) and from the
// server operator ("sv ..."), and the two HUD programs: the status bar
// and the scoreboard layout.
#include "game/game.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Statistics: 0 health icon, 1 health, 2 ammo icon, 3 ammo, 4 weapon icon,
// 7 picked-up item icon, 8 its name (a configstring index), 14 frags.
// "if" blocks end at " endif" and do not nest.
const char status_bar_program[] =
    "yb -24 "
    "xv 0 hnum xv 50 pic 0 "
    "if 2 xv 100 anum xv 150 pic 2 endif "
    "if 4 xv 200 pic 4 endif "
    "if 7 xv 246 pic 7 xv 276 yb -16 stat_string 8 yb -24 endif "
    "xr -50 yt 2 num 3 14 "
    "xr -76 yt 4 picn i_frags ";

namespace {

constexpr size_t MAX_CHAT = 150;
constexpr int MAX_SCOREBOARD_ROWS = 16;

// The mismatch test comes before the end test, so when one string is shorter its terminator
// differs from the other's letter and neither is read past its end. Only A to Z are folded,
// whatever the locale.
bool Same_Ascii_Case_Insensitive(const char* a, const char* b) {
    for (;; a++, b++) {
        char ca = *a >= 'A' && *a <= 'Z' ? static_cast<char>(*a + 32) : *a;
        char cb = *b >= 'A' && *b <= 'Z' ? static_cast<char>(*b + 32) : *b;
        if (ca != cb) return false;
        if (!ca) return true;
    }
}

// Whole seconds from now until `until`, rounded up.
int Seconds_Until(uint32_t until, uint32_t now) { return static_cast<int>((until - now + 999) / 1000); }

// Chat flood control. A player may say flood_msgs lines at once and
// flood_msgs more every flood_persecond seconds (what was said drains at
// that rate); one line more is refused and silences them for
// flood_waitdelay seconds. Zero lines or zero seconds turns it off. A
// silenced player is told why at most once a second, so the answers cannot
// become a flood of their own.
bool Chat_Allowed(game_entity* ent) {
    game_client* cl = Ent_Client(ent);
    float lines = cvars.flood_msgs->value, seconds = cvars.flood_persecond->value;
    if (!(lines > 0) || !(seconds > 0)) return true;
    uint32_t now = level.time;
    if (cl->chat_time > now) {
        // Level time starts again on every level.
        cl->chat_spent = 0;
        cl->chat_silent_until = cl->chat_told_time = 0;
    } else {
        cl->chat_spent -= static_cast<float>(now - cl->chat_time) * lines / (seconds * 1000.0f);
        if (!(cl->chat_spent > 0)) cl->chat_spent = 0;
    }
    cl->chat_time = now;

    if (now < cl->chat_silent_until) {
        if (cl->chat_told_time == 0 || now - cl->chat_told_time >= 1000) {
            cl->chat_told_time = now;
            gi.cprintf(&ent->engine, PRINT_HIGH, "You can't talk for %d more seconds.\n",
                       Seconds_Until(cl->chat_silent_until, now));
        }
        return false;
    }
    if (cl->chat_spent + 1 <= lines) {
        cl->chat_spent += 1;
        return true;
    }
    float wait = cvars.flood_waitdelay->value;
    if (!(wait > 0)) {
        gi.cprintf(&ent->engine, PRINT_HIGH, "Flood protection: slow down.\n");
        return false;
    }
    if (wait > 3600) wait = 3600;  // an hour at most
    cl->chat_silent_until = now + static_cast<uint32_t>(wait * 1000.0f);
    cl->chat_spent = 0;
    cl->chat_told_time = now;
    gi.cprintf(&ent->engine, PRINT_HIGH, "Flood protection: You can't talk for %d seconds.\n",
               Seconds_Until(cl->chat_silent_until, now));
    return false;
}

void Say(game_entity* ent, bool team) {
    game_client* cl = Ent_Client(ent);
    if (gi.argc() < 2) return;
    if (!Chat_Allowed(ent)) return;
    char text[MAX_CHAT + 1];
    const char* args = gi.args();
    size_t length = std::strlen(args);
    // say "hello there" arrives with its quotes.
    if (length >= 2 && args[0] == '"' && args[length - 1] == '"') {
        args++;
        length -= 2;
    }
    if (length > MAX_CHAT) length = MAX_CHAT;
    std::memcpy(text, args, length);
    text[length] = 0;

    char line[MAX_NAME + MAX_CHAT + 8];
    if (team) std::snprintf(line, sizeof line, "(%s): %s", cl->netname, text);
    else std::snprintf(line, sizeof line, "%s: %s", cl->netname, text);
    if (cvars.dedicated->value != 0) gi.dprintf("%s\n", line);
    for (int i = 1; i <= game.maxclients; i++) {
        game_client* other = &game.clients[i - 1];
        if (!other->in_game) continue;
        if (team && std::strcmp(other->team, cl->team) != 0) continue;
        gi.cprintf(&game.entities[i].engine, PRINT_CHAT, "%s\n", line);
    }
}

// Compares only the first word after the command. Weapon_Select does the rest, including the
// message for a weapon without ammo.
void Use_Weapon(game_entity* ent) {
    const char* name = gi.argv(1);
    for (int32_t w = 0; w < WEAPON_COUNT; w++)
        if (Same_Ascii_Case_Insensitive(name, weapon_table[w].name)) return Weapon_Select(ent, w);
    gi.cprintf(&ent->engine, PRINT_HIGH, "Unknown weapon \"%s\"\n", name);
}

void Cycle_Weapon(game_entity* ent, int step) {
    game_client* cl = Ent_Client(ent);
    for (int i = 1; i < WEAPON_COUNT; i++) {
        // Adding WEAPON_COUNT * 2 keeps the left side of % from going negative: from weapon 0 with
        // step -1 it is (0 - 1 + 4) % 2 = 1. The loop starts at 1 and so never offers the current
        // weapon; if no other has ammo, nothing changes.
        int32_t w = (cl->weapon + step * i + WEAPON_COUNT * 2) % WEAPON_COUNT;
        if (cl->ammo[w] > 0) return Weapon_Select(ent, w);
    }
}

void List_Players(game_entity* ent) {
    for (int i = 0; i < game.maxclients; i++) {
        const game_client& cl = game.clients[i];
        // Tests connected rather than in_game, so players still entering the level are listed too.
        if (cl.connected) gi.cprintf(&ent->engine, PRINT_HIGH, "%3d %s\n", cl.frags, cl.netname);
    }
}

// Indexed by entity_kind, so the order must match the enum; a kind added there without a name here
// would leave a null pointer.
const char* const kind_names[KIND_COUNT] = {"free", "world", "player", "spawn_point", "door", "portal", "item", "rocket"};

}  // namespace

void Scoreboard_Send(game_entity* ent, int32_t reliable) {
    int order[MAX_CLIENTS];
    int count = 0;
    for (int i = 0; i < game.maxclients; i++) {
        if (!game.clients[i].in_game) continue;
        // Insertion by frags, highest first.
        int at = count++;
        // The strict comparison keeps equal scores in slot order: frags of 3, 5 and 5 in slots 0
        // to 2 give the order 1, 2, 0.
        while (at > 0 && game.clients[order[at - 1]].frags < game.clients[i].frags) {
            order[at] = order[at - 1];
            at--;
        }
        order[at] = i;
    }
    char text[1024];
    // The name goes inside quotes in the layout program, so one that fails Map_Name_Valid is
    // replaced by an empty string.
    int used = std::snprintf(text, sizeof text, "xv 0 yv 8 string2 \"%s\" ",
                             Map_Name_Valid(level.mapname) ? level.mapname : "");
    for (int row = 0; row < count && row < MAX_SCOREBOARD_ROWS; row++) {
        const game_client& cl = game.clients[order[row]];
        int ping = cl.engine.ping < 0 ? 0 : cl.engine.ping > 999 ? 999 : cl.engine.ping;
        int minutes = static_cast<int>((level.time - cl.enter_time) / 60000u);
        // Rows fill two columns from left to right: row 0 is at (0, 32), row 1 at (160, 32), row 2
        // at (0, 64). The client number sent is the slot, not the rank.
        int wrote = std::snprintf(text + used, sizeof text - static_cast<size_t>(used), "client %d %d %d %d %d %d ",
                                  (row & 1) ? 160 : 0, 32 + 32 * (row / 2), order[row], cl.frags, ping, minutes);
        // snprintf returns the length it needed, not what it wrote, so reaching the buffer size
        // means the row was cut. used then stays at the end of the last whole row.
        if (wrote < 0 || static_cast<size_t>(used + wrote) >= sizeof text) break;
        used += wrote;
    }
    text[used] = 0;  // a row that did not fit is left out whole
    gi.WriteByte(svc_layout);
    gi.WriteString(text);
    gi.unicast(&ent->engine, reliable);
}

// The order of the tests matters: chat, scores and the player list work for anyone connected,
// while the commands after the in_game test need a player in the level.
void Game_ClientCommand(edict* e) {
    game_entity* ent = Ent_From(e);
    game_client* cl = Ent_Client(ent);
    if (!cl || !cl->connected) return;
    const char* command = gi.argv(0);
    if (std::strcmp(command, "say") == 0) return Say(ent, false);
    if (std::strcmp(command, "say_team") == 0) return Say(ent, true);
    if (std::strcmp(command, "wave") == 0) {
        if (cl->in_game) Client_Gesture(ent, static_cast<int32_t>(std::strtol(gi.argv(1), nullptr, 10)));
        return;
    }
    if (std::strcmp(command, "score") == 0 || std::strcmp(command, "help") == 0) {
        cl->show_scores = !cl->show_scores;
        // The layout is sent when the board is switched on; switching it off only clears the flag.
        if (cl->show_scores) Scoreboard_Send(ent, 1);
        return;
    }
    if (std::strcmp(command, "putaway") == 0) {
        cl->show_scores = 0;
        return;
    }
    if (std::strcmp(command, "players") == 0) return List_Players(ent);
    if (!cl->in_game) return;
    if (std::strcmp(command, "kill") == 0) {
        // health + 1000 is fatal at any health. Naming the player as their own attacker costs them
        // a frag, and the null direction means no push.
        if (!cl->dead && !level.intermission) Combat_Damage(ent, ent, cl->health + 1000, nullptr, 0, MOD_SUICIDE);
        return;
    }
    if (std::strcmp(command, "use") == 0) return Use_Weapon(ent);
    if (std::strcmp(command, "weapnext") == 0) return Cycle_Weapon(ent, 1);
    if (std::strcmp(command, "weapprev") == 0) return Cycle_Weapon(ent, -1);
    gi.cprintf(e, PRINT_HIGH, "Unknown command \"%s\"\n", command);
}

void Game_ServerCommand() {
    const char* command = gi.argv(1);
    if (std::strcmp(command, "ents") == 0) {
        for (int i = 0; i < game_exports.num_edicts; i++) {
            const game_entity& ent = game.entities[i];
            if (!ent.engine.inuse) continue;
            // A kind outside the enum is listed as "free" instead of indexing past kind_names.
            int kind = ent.kind >= 0 && ent.kind < KIND_COUNT ? ent.kind : 0;
            gi.dprintf("%4d %-12s %7.1f %7.1f %7.1f\n", i, kind_names[kind], ent.engine.s.origin[0],
                       ent.engine.s.origin[1], ent.engine.s.origin[2]);
        }
        return;
    }
    if (std::strcmp(command, "scores") == 0) {
        for (int i = 0; i < game.maxclients; i++) {
            const game_client& cl = game.clients[i];
            if (cl.in_game) gi.dprintf("%3d %4d %5d %s\n", i, cl.frags, cl.engine.ping, cl.netname);
        }
        return;
    }
    if (std::strcmp(command, "error") == 0) {
        // Lets an operator (and the engine's tests) see how the server
        // recovers from an error raised inside the module.
        gi.error("%s", gi.argc() > 2 ? gi.argv(2) : "raised by sv error");
    }
    gi.dprintf("Unknown server command \"%s\"\n", command);
}
