// Players: joining (ClientConnect, ClientUserinfoChanged, ClientBegin),
// leaving, moving through the engine's movement, animation and the per-frame
// player state the HUD reads.
//
// Index of this file:
//   constants and helpers: traces, skins, names, fov
//   spawn points and telefrags
//   configstrings, muzzle flashes and animation
//   helpers the other files use
//   joining and leaving
//   entering the level and the intermission
//   commands, the end of a frame and gestures
#include "game/game.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// ---- constants and helpers: traces, skins, names, fov ----

constexpr uint32_t AUTO_RESPAWN_MS = 5000;      // and are put back in the game after this
constexpr uint8_t TELEPORT_PAUSE = 14;          // 8 ms units of no movement after a spawn

// Gestures asked for with "wave <n>". The sample player model has no frames
// of its own for them, so they borrow its groups; a model with gesture
// frames would list them here.
constexpr frame_range gesture_animations[GESTURE_COUNT] = {ANIM_PAIN, ANIM_JUMP, ANIM_ATTACK, ANIM_JUMP, ANIM_STAND};

const char* const default_skin = "male/grunt";

// The player whose movement is being worked out: the trace callback of the
// movement record takes no user data.
game_entity* moving_player = nullptr;

trace Player_Trace(const float start[3], const float mins[3], const float maxs[3], const float end[3]) {
    // The same mask the client's prediction uses, so both agree.
    return gi.trace(start, mins, maxs, end, &moving_player->engine, MASK_PLAYERSOLID);
}

bool Skin_Part_Valid(const char* part, size_t length) {
    if (length == 0 || length > 24) return false;
    for (size_t i = 0; i < length; i++) {
        char c = part[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// "model/skin" with plain names only: clients build file names from it.
// It shares a configstring with the name ("name\\model/skin"): a longer
// text would run on into the next player's configstring.
constexpr size_t MAX_SKIN_TEXT = MAX_CONFIGSTRING_CHARS - MAX_NAME - 1;
bool Skin_Valid(const char* skin) {
    if (std::strlen(skin) > MAX_SKIN_TEXT) return false;
    const char* slash = std::strchr(skin, '/');
    if (!slash) return false;
    return Skin_Part_Valid(skin, static_cast<size_t>(slash - skin)) && Skin_Part_Valid(slash + 1, std::strlen(slash + 1));
}

void Clean_Name(char* out, size_t size, const char* in) {
    // Control bytes would colour or break the lines other players see. A
    // high-bit byte can mask down to a backslash, which would end the name
    // early in the skin configstring ("name\\model/skin") every client reads.
    size_t n = 0;
    for (const char* p = in; *p && n + 1 < size; p++) {
        unsigned char c = static_cast<unsigned char>(*p) & 0x7F;
        if (c >= 32 && c != 127 && c != '\\') out[n++] = static_cast<char>(c);
    }
    out[n] = 0;
    if (n == 0) Text_Copy(out, size, "player");
}

int32_t Fov_From_Userinfo(const char* userinfo) {
    char value[MAX_KEY_TEXT];
    if (!Info_Value(userinfo, "fov", value, sizeof value) || !value[0]) return 90;
    long fov = std::strtol(value, nullptr, 10);
    if (fov < 1) return 90;
    return fov > 160 ? 160 : static_cast<int32_t>(fov);
}

// ---- spawn points and telefrags ----

game_entity* Select_Spawn_Point() {
    game_entity* spots[MAX_EDICTS];
    int count = 0;
    bool deathmatch = cvars.deathmatch->value != 0;
    for (int pass = 0; pass < 2 && count == 0; pass++) {
        // Deathmatch prefers deathmatch spots, a single game start spots;
        // either falls back to the other kind.
        bool want_dm = deathmatch ? pass == 0 : pass == 1;
        for (int i = game.maxclients + 1; i < game_exports.num_edicts; i++) {
            game_entity* e = &game.entities[i];
            if (!e->engine.inuse || e->kind != KIND_SPAWN_POINT || (e->deathmatch_spot != 0) != want_dm) continue;
            if (!deathmatch && level.spawnpoint[0]) {
                if (std::strcmp(e->targetname, level.spawnpoint) != 0) continue;
            }
            spots[count++] = e;
        }
        if (!deathmatch && level.spawnpoint[0] && count == 0 && pass == 1) {
            gi.dprintf("No spawn point named \"%s\"\n", level.spawnpoint);
            level.spawnpoint[0] = 0;
            pass = -1;  // search again without the name
        }
    }
    if (count == 0) return nullptr;
    if (!deathmatch) return spots[0];

    // A random spot away from every living player, if there is one.
    game_entity* free_spots[MAX_EDICTS];
    int free_count = 0;
    for (int s = 0; s < count; s++) {
        bool occupied = false;
        for (int i = 1; i <= game.maxclients && !occupied; i++) {
            game_entity* p = &game.entities[i];
            if (!p->engine.inuse || !game.clients[i - 1].in_game || game.clients[i - 1].dead) continue;
            float d[3];
            for (int k = 0; k < 3; k++) d[k] = p->engine.s.origin[k] - spots[s]->engine.s.origin[k];
            occupied = Vec_Length(d) < 80;
        }
        if (!occupied) free_spots[free_count++] = spots[s];
    }
    if (free_count) return free_spots[Game_Random() % static_cast<uint32_t>(free_count)];
    return spots[Game_Random() % static_cast<uint32_t>(count)];
}

void Telefrag_At(game_entity* player) {
    float mins[3], maxs[3];
    for (int i = 0; i < 3; i++) {
        mins[i] = player->engine.s.origin[i] + player->engine.mins[i];
        maxs[i] = player->engine.s.origin[i] + player->engine.maxs[i];
    }
    // Room for every entity: rockets in the box must not crowd a player out.
    edict* list[MAX_EDICTS];
    int count = gi.BoxEdicts(mins, maxs, list, MAX_EDICTS, AREA_SOLID);
    for (int i = 0; i < count && i < MAX_EDICTS; i++) {
        game_entity* other = Ent_From(list[i]);
        game_client* ocl = Ent_Client(other);
        if (other == player || !ocl || !ocl->in_game || ocl->dead) continue;
        float up[3] = {0, 0, 1};
        Combat_Damage(other, player, 100000, up, 0, MOD_TELEFRAG);
    }
}

// ---- configstrings, muzzle flashes and animation ----

// "name\\model/skin" for every client. The engine clears the configstrings
// at each level, so players entering the next level set it again.
void Player_Skin_Configstring(game_entity* ent) {
    game_client* cl = Ent_Client(ent);
    char skin_text[MAX_NAME + MAX_SKIN + 2];
    std::snprintf(skin_text, sizeof skin_text, "%s\\%s", cl->netname, cl->skin);
    gi.configstring(CS_PLAYERSKINS + Ent_Number(ent) - 1, skin_text);
}

void Muzzle_Flash(game_entity* ent, int32_t kind) {
    gi.WriteByte(svc_muzzleflash);
    gi.WriteShort(Ent_Number(ent));
    gi.WriteByte(kind);
    gi.multicast(ent->engine.s.origin, MULTICAST_PVS);
}

void Player_Advance_Animation(game_entity* ent, game_client* cl) {
    if (cl->dead) {
        // Death plays once and holds.
    } else if (cl->anim_priority == 0) {
        float xy_speed = std::sqrt(cl->engine.ps.pmove.velocity[0] * cl->engine.ps.pmove.velocity[0] +
                                   cl->engine.ps.pmove.velocity[1] * cl->engine.ps.pmove.velocity[1]) * 0.125f;
        frame_range wanted = !cl->groundentity ? ANIM_JUMP : xy_speed > 30 ? ANIM_RUN : ANIM_STAND;
        if (wanted.first != cl->anim.first) Player_Set_Animation(cl, wanted, 0, false);
    }
    if (++cl->anim_frame >= cl->anim.count) {
        if (cl->anim_hold) {
            cl->anim_frame = cl->anim.count - 1;
        } else if (cl->anim_priority > 0) {
            cl->anim_priority = 0;
            Player_Set_Animation(cl, ANIM_STAND, 0, false);
        } else {
            cl->anim_frame = 0;
        }
    }
    ent->engine.s.frame = cl->anim.first + cl->anim_frame;
}

}  // namespace

// ---- helpers the other files use ----

void Angle_Vectors(const float angles[3], float forward[3], float right[3], float up[3]) {
    constexpr float to_radians = 3.14159265358979f / 180.0f;
    float sy = std::sin(angles[1] * to_radians), cy = std::cos(angles[1] * to_radians);
    float sp = std::sin(angles[0] * to_radians), cp = std::cos(angles[0] * to_radians);
    float sr = std::sin(angles[2] * to_radians), cr = std::cos(angles[2] * to_radians);
    if (forward) Vec_Set(forward, cp * cy, cp * sy, -sp);
    if (right) Vec_Set(right, -sr * sp * cy + cr * sy, -sr * sp * sy - cr * cy, -sr * cp);
    if (up) Vec_Set(up, cr * sp * cy + sr * sy, cr * sp * sy - sr * cy, cr * cp);
}

void Client_Reset_Persistent(game_client* cl) {
    cl->health = 100;
    for (int w = 0; w < WEAPON_COUNT; w++) cl->ammo[w] = weapon_table[w].start_ammo;
    cl->weapon = WEAPON_RIFLE;
}

void Player_Set_Animation(game_client* cl, frame_range anim, int32_t priority, bool hold) {
    if (priority < cl->anim_priority) return;
    cl->anim = anim;
    cl->anim_frame = 0;
    cl->anim_priority = priority;
    cl->anim_hold = hold;
}

// ---- joining and leaving ----

int32_t Game_ClientConnect(edict* e, char* userinfo) {
    game_entity* ent = Ent_From(e);
    game_client* cl = Ent_Client(ent);
    if (!cl) return 0;
    if (!Info_Valid(userinfo)) {
        Text_Copy(userinfo, MAX_INFO_TEXT, "\\rejmsg\\Your user info is malformed.");
        return 0;
    }
    const char* required = cvars.password->string;
    if (required[0] && std::strcmp(required, "none") != 0) {
        char given[MAX_KEY_TEXT];
        Info_Value(userinfo, "password", given, sizeof given);
        if (!Text_Equal_Constant_Time(given, required)) {
            // User info too full to take the reason gives it up: the player
            // is told why either way.
            const char* why = "Password required or incorrect.";
            if (!Info_Set(userinfo, MAX_INFO_TEXT, "rejmsg", why)) {
                userinfo[0] = 0;
                Info_Set(userinfo, MAX_INFO_TEXT, "rejmsg", why);
            }
            return 0;
        }
    }
    // A player who is new to this game starts afresh; one whose state came
    // from a saved game keeps it.
    if (!cl->restored) {
        *cl = game_client{};
        Client_Reset_Persistent(cl);
    }
    cl->connected = 1;
    Game_ClientUserinfoChanged(e, userinfo);
    if (game.maxclients > 1) gi.dprintf("%s connected\n", cl->netname);
    return 1;
}

void Game_ClientUserinfoChanged(edict* e, char* userinfo) {
    game_entity* ent = Ent_From(e);
    game_client* cl = Ent_Client(ent);
    if (!cl) return;
    if (!Info_Valid(userinfo)) Text_Copy(userinfo, MAX_INFO_TEXT, "\\name\\badinfo\\skin\\male/grunt");

    char value[MAX_KEY_TEXT];
    Info_Value(userinfo, "name", value, sizeof value);
    Clean_Name(cl->netname, sizeof cl->netname, value);

    Info_Value(userinfo, "skin", value, sizeof value);
    Text_Copy(cl->skin, sizeof cl->skin, Skin_Valid(value) ? value : default_skin);
    Text_Copy(cl->team, sizeof cl->team, cl->skin);
    if (char* slash = std::strchr(cl->team, '/')) *slash = 0;

    cl->engine.ps.fov = static_cast<float>(Fov_From_Userinfo(userinfo));
    Player_Skin_Configstring(ent);

    // The module's copy never holds the password: it is written to saved games.
    Text_Copy(cl->userinfo, sizeof cl->userinfo, userinfo);
    Info_Remove(cl->userinfo, "password");
}

void Game_ClientBegin(edict* e) {
    game_entity* ent = Ent_From(e);
    game_client* cl = Ent_Client(ent);
    if (!cl) return;
    bool deathmatch = cvars.deathmatch->value != 0;
    // Deathmatch starts every level afresh; a single game carries health and
    // weapons on to the next level.
    if (deathmatch || cl->health <= 0) Client_Reset_Persistent(cl);
    if (deathmatch) cl->frags = 0;
    // A loaded game puts its players back where they were, once.
    bool back_to_saved_place = cl->has_saved_place && !deathmatch && cl->health > 0;
    cl->has_saved_place = 0;
    cl->restored = 0;
    cl->connected = 1;
    cl->in_game = 1;
    cl->dead = 0;
    cl->show_scores = 0;
    cl->enter_time = level.time;
    // Level time starts again on every level: stamps from the last one would
    // hold the pickup display and silence pain for as long as it lasted.
    cl->pickup_until = 0;
    cl->pickup_item = 0;
    cl->pain_debounce = 0;
    cl->noammo_debounce = 0;
    cl->respawn_time = 0;
    Player_Skin_Configstring(ent);
    if (back_to_saved_place)
        Player_Restore(ent, cl->saved_place);
    else
        Player_Spawn(ent);
    if (level.intermission) {
        cl->show_scores = 1;
        cl->engine.ps.pmove.pm_type = PM_FREEZE;
    }
    gi.bprintf(PRINT_HIGH, "%s entered the game\n", cl->netname);
    Muzzle_Flash(ent, MZ_LOGIN);
}

void Game_ClientDisconnect(edict* e) {
    game_entity* ent = Ent_From(e);
    game_client* cl = Ent_Client(ent);
    if (!cl) return;
    if (cl->in_game) {
        gi.bprintf(PRINT_HIGH, "%s disconnected\n", cl->netname);
        Muzzle_Flash(ent, MZ_LOGOUT);
    }
    gi.unlinkentity(&ent->engine);
    ent->engine.s.modelindex = ent->engine.s.modelindex2 = 0;
    ent->engine.s.effects = 0;
    ent->engine.s.sound = 0;
    ent->engine.solid = SOLID_NOT;
    ent->engine.inuse = 0;
    ent->kind = KIND_FREE;
    // Rockets still in flight forget who fired them: the next player in this
    // slot must not be credited with their kills.
    for (int i = game.maxclients + 1; i < game_exports.num_edicts; i++)
        if (game.entities[i].engine.owner == &ent->engine) game.entities[i].engine.owner = nullptr;
    cl->connected = 0;
    cl->in_game = 0;
    cl->restored = 0;
    gi.configstring(CS_PLAYERSKINS + Ent_Number(ent) - 1, "");
}

// ---- entering the level and the intermission ----

// Puts a player into the level at a place, standing still and looking along
// the given angles whatever the client's own angles are.
static void Player_Enter(game_entity* ent, const float origin[3], const float angles[3]) {
    game_client* cl = Ent_Client(ent);
    int playernum = Ent_Number(ent) - 1;

    cl->dead = 0;
    cl->damage_taken = 0;
    cl->damage_alpha = 0;
    cl->next_fire_time = 0;
    cl->gun_fire_frames = 0;
    cl->anim_priority = 0;
    Player_Set_Animation(cl, ANIM_STAND, 0, false);

    edict& en = ent->engine;
    ent->kind = KIND_PLAYER;
    en.inuse = 1;
    en.s.modelindex = 255;  // drawn from the player's skin configstring
    en.s.modelindex2 = 255;  // with the weapon of that model
    en.s.skinnum = playernum;
    en.s.frame = 0;
    en.s.effects = 0;
    en.s.event = 0;
    en.solid = SOLID_BBOX;
    en.clipmask = MASK_PLAYERSOLID;
    en.svflags = 0;
    en.owner = nullptr;
    Vec_Set(en.mins, -16, -16, -24);
    Vec_Set(en.maxs, 16, 16, 32);
    Vec_Copy(origin, en.s.origin);
    Vec_Copy(origin, en.s.old_origin);
    Vec_Set(en.s.angles, 0, angles[1], 0);
    Vec_Set(ent->velocity, 0, 0, 0);

    player_state& ps = cl->engine.ps;
    float fov = ps.fov > 0 ? ps.fov : 90;
    ps = player_state{};
    ps.fov = fov;
    ps.pmove.pm_type = PM_NORMAL;
    ps.pmove.gravity = static_cast<int16_t>(cvars.gravity->value > 32767 ? 32767 : cvars.gravity->value < -32768 ? -32768 : cvars.gravity->value);
    for (int i = 0; i < 3; i++) {
        ps.pmove.origin[i] = Coord_To_Short(origin[i]);
        ps.pmove.delta_angles[i] =
            static_cast<int16_t>(static_cast<uint16_t>(Angle_To_Short(angles[i]) - cl->cmd_angles[i]));
        // Within a turn: a map may give a spawn point's angles beyond one,
        // and a level saved before the first move writes these.
        ps.viewangles[i] = std::fmod(angles[i], 360.0f);
    }
    ps.viewoffset[2] = 22;
    ps.gunindex = level.model_view[cl->weapon];
}

// The movement state has changed behind Pmove's back: the first move after
// this searches a free spot near the new one.
static void Player_Link(game_entity* ent) {
    game_client* cl = Ent_Client(ent);
    cl->old_pmove = cl->engine.ps.pmove;
    cl->old_pmove.pm_type = -1;
    gi.linkentity(&ent->engine);
    Telefrag_At(ent);
}

void Player_Spawn(game_entity* ent) {
    game_entity* spot = Select_Spawn_Point();
    float origin[3] = {0, 0, 0}, angles[3] = {0, 0, 0};
    if (spot) {
        Vec_Copy(spot->engine.s.origin, origin);
        Vec_Copy(spot->engine.s.angles, angles);
        origin[2] += 1;
    } else {
        gi.dprintf("%s: the map has no spawn point\n", level.mapname);
    }
    Player_Enter(ent, origin, angles);
    game_client* cl = Ent_Client(ent);
    ent->engine.s.event = EV_PLAYER_TELEPORT;
    cl->engine.ps.pmove.pm_flags = PMF_TIME_TELEPORT;
    cl->engine.ps.pmove.pm_time = TELEPORT_PAUSE;
    Player_Link(ent);
}

void Player_Restore(game_entity* ent, const player_place& place) {
    Player_Enter(ent, place.origin, place.viewangles);
    game_client* cl = Ent_Client(ent);
    player_state& ps = cl->engine.ps;
    for (int i = 0; i < 3; i++) {
        ps.pmove.velocity[i] = Coord_To_Short(place.velocity[i]);
        ent->velocity[i] = ps.pmove.velocity[i] * 0.125f;
    }
    // The body leans with the view, as in play.
    float pitch = place.viewangles[0] > 180 ? place.viewangles[0] - 360 : place.viewangles[0];
    Vec_Set(ent->engine.s.angles, pitch / 3, place.viewangles[1], 0);
    if (place.ducked) {
        // Saved crouching under something: standing up here could be stuck.
        ps.pmove.pm_flags = PMF_DUCKED;
        ent->engine.maxs[2] = 4;
        ps.viewoffset[2] = -2;
    }
    Player_Link(ent);
}

void Player_Current_Place(const game_client* cl, player_place* out) {
    const pmove_state& pm = cl->engine.ps.pmove;
    for (int i = 0; i < 3; i++) {
        out->origin[i] = pm.origin[i] * 0.125f;
        out->velocity[i] = pm.velocity[i] * 0.125f;
        out->viewangles[i] = cl->engine.ps.viewangles[i];
    }
    out->ducked = (pm.pm_flags & PMF_DUCKED) ? 1 : 0;
}

void Player_Start_Intermission() {
    level.intermission = 1;
    level.intermission_time = level.time;
    for (int i = 1; i <= game.maxclients; i++) {
        game_entity* ent = &game.entities[i];
        game_client* cl = &game.clients[i - 1];
        if (!ent->engine.inuse || !cl->in_game) continue;
        cl->show_scores = 1;
        cl->engine.ps.pmove.pm_type = PM_FREEZE;
        Scoreboard_Send(ent, 1);
    }
}

// ---- commands, the end of a frame and gestures ----

void Game_ClientThink(edict* e, usercmd* cmd) {
    game_entity* ent = Ent_From(e);
    game_client* cl = Ent_Client(ent);
    if (!cl || !cl->in_game || !cmd) return;
    for (int i = 0; i < 3; i++) cl->cmd_angles[i] = cmd->angles[i];
    cl->old_buttons = cl->buttons;
    cl->buttons = cmd->buttons;
    if (level.intermission) {
        cl->engine.ps.pmove.pm_type = PM_FREEZE;
        return;
    }

    player_state& ps = cl->engine.ps;
    ps.pmove.pm_type = cl->dead ? PM_DEAD : PM_NORMAL;
    float gravity = cvars.gravity->value;
    ps.pmove.gravity = static_cast<int16_t>(gravity > 32767 ? 32767 : gravity < -32768 ? -32768 : gravity);

    pmove_context pm{};
    pm.s = ps.pmove;
    pm.cmd = *cmd;
    pm.snapinitial = std::memcmp(&cl->old_pmove, &pm.s, sizeof pm.s) != 0;
    pm.trace = Player_Trace;
    pm.pointcontents = gi.pointcontents;
    moving_player = ent;
    gi.Pmove(&pm);
    moving_player = nullptr;

    bool was_on_ground = cl->groundentity != nullptr;
    ps.pmove = pm.s;
    cl->old_pmove = pm.s;
    for (int i = 0; i < 3; i++) {
        e->s.origin[i] = pm.s.origin[i] * 0.125f;
        ent->velocity[i] = pm.s.velocity[i] * 0.125f;
    }
    Vec_Copy(pm.mins, e->mins);
    Vec_Copy(pm.maxs, e->maxs);
    ps.viewoffset[2] = pm.viewheight;
    cl->groundentity = pm.groundentity;
    cl->waterlevel = pm.waterlevel;
    if (!cl->dead) {
        Vec_Copy(pm.viewangles, ps.viewangles);
        float pitch = pm.viewangles[0] > 180 ? pm.viewangles[0] - 360 : pm.viewangles[0];
        Vec_Set(e->s.angles, pitch / 3, pm.viewangles[1], 0);
    }
    if (was_on_ground && !cl->groundentity && pm.cmd.upmove >= 10 && pm.waterlevel == 0 && !cl->dead) {
        gi.sound(e, CHAN_VOICE, level.sound_jump, 1, ATTN_NORM, 0);
        Player_Set_Animation(cl, ANIM_JUMP, 0, false);
    }
    gi.linkentity(e);

    if (!cl->dead) {
        // Items are triggers: take what the player now touches.
        edict* touched[64];
        int count = gi.BoxEdicts(e->absmin, e->absmax, touched, 64, AREA_TRIGGERS);
        for (int i = 0; i < count && i < 64; i++) {
            game_entity* other = Ent_From(touched[i]);
            if (other->engine.inuse && other->kind == KIND_ITEM) Item_Touch(other, ent);
        }
    }

    bool fire_pressed = (cl->buttons & BUTTON_ATTACK) && !(cl->old_buttons & BUTTON_ATTACK);
    if (cl->dead) {
        if (fire_pressed && level.time >= cl->respawn_time) {
            Client_Reset_Persistent(cl);
            Player_Spawn(ent);
        }
        return;
    }
    if (cmd->impulse >= 1 && cmd->impulse <= WEAPON_COUNT) Weapon_Select(ent, cmd->impulse - 1);
    if (cl->buttons & BUTTON_ATTACK) Weapon_Fire(ent);
}

void Client_EndFrame(game_entity* ent) {
    game_client* cl = Ent_Client(ent);
    player_state& ps = cl->engine.ps;

    if (cl->dead && cvars.deathmatch->value != 0 && level.time >= cl->respawn_time + AUTO_RESPAWN_MS &&
        !level.intermission) {
        Client_Reset_Persistent(cl);
        Player_Spawn(ent);
    }

    auto stat = [](int32_t v) { return static_cast<int16_t>(v > 32767 ? 32767 : v < -32768 ? -32768 : v); };
    ps.stats[STAT_HEALTH_ICON] = stat(level.image_health);
    ps.stats[STAT_HEALTH] = stat(cl->health);
    ps.stats[STAT_AMMO_ICON] = stat(level.image_ammo[cl->weapon]);
    ps.stats[STAT_AMMO] = stat(cl->ammo[cl->weapon]);
    ps.stats[STAT_WEAPON_ICON] = stat(level.image_weapon[cl->weapon]);
    bool pickup = level.time < cl->pickup_until && cl->pickup_item > 0 && cl->pickup_item < ITEM_COUNT;
    ps.stats[STAT_PICKUP_ICON] = stat(pickup ? level.image_item[cl->pickup_item] : 0);
    ps.stats[STAT_PICKUP_STRING] = stat(pickup ? CS_ITEMS + cl->pickup_item : 0);
    bool layout = cl->show_scores || cl->dead || level.intermission;
    ps.stats[STAT_LAYOUTS] = stat(layout ? 1 : 0);
    ps.stats[STAT_FRAGS] = stat(cl->frags);
    ps.stats[STAT_FLASHES] = stat(cl->damage_taken ? 1 : 0);

    // A red flash that fades after damage.
    if (cl->damage_taken) {
        cl->damage_alpha += static_cast<float>(cl->damage_taken) * 0.01f;
        if (cl->damage_alpha > 0.6f) cl->damage_alpha = 0.6f;
    }
    ps.blend[0] = 1;
    ps.blend[1] = ps.blend[2] = 0;
    ps.blend[3] = cl->damage_alpha;
    cl->damage_alpha = cl->damage_alpha > 0.1f ? cl->damage_alpha - 0.1f : 0;
    cl->damage_taken = 0;

    if (layout && level.framenum % 10 == 0) Scoreboard_Send(ent, 0);

    Player_Advance_Animation(ent, cl);
    if (cl->dead) {
        ps.gunindex = 0;
    } else {
        ps.gunindex = level.model_view[cl->weapon];
        if (cl->gun_fire_frames > 0) {
            ps.gunframe = 4 + (4 - cl->gun_fire_frames);
            cl->gun_fire_frames--;
        } else {
            ps.gunframe = static_cast<int32_t>(level.framenum % 4);
        }
    }

    float xy_speed = std::sqrt(ent->velocity[0] * ent->velocity[0] + ent->velocity[1] * ent->velocity[1]);
    if (!cl->dead && cl->groundentity && xy_speed > 225 && level.framenum % 3 == 0 && ent->engine.s.event == 0)
        ent->engine.s.event = EV_FOOTSTEP;
}

void Client_Gesture(game_entity* ent, int32_t gesture) {
    game_client* cl = Ent_Client(ent);
    if (!cl) return;
    cl->wave_count++;
    // Only standing, idle, living players gesture; the request is dropped
    // otherwise, so the client's regular "wave" costs nothing.
    if (cl->dead || !cl->groundentity || cl->anim_priority > 0 || (cl->engine.ps.pmove.pm_flags & PMF_DUCKED)) return;
    if (gesture < 0 || gesture >= GESTURE_COUNT) gesture = 0;
    Player_Set_Animation(cl, gesture_animations[gesture], 1, false);
}
