// Weapons (a hitscan rifle and a rocket launcher), damage, death, frags and
// the deathmatch rules that end a level.
#include "game/game.h"

#include <cstring>

namespace {

constexpr int32_t RIFLE_DAMAGE = 25;
constexpr float RIFLE_RANGE = 8192;
constexpr int32_t ROCKET_DAMAGE = 100;
constexpr float ROCKET_SPEED = 650;
// Splash loses half a point per unit between the blast and the target's centre, so a player 100
// units away takes 120 - 50 = 70 points.
constexpr float ROCKET_SPLASH_DAMAGE = 120;
constexpr float ROCKET_SPLASH_RADIUS = 120;
// At 650 units per second this allows about 5200 units of flight, after which Rocket_Think removes
// the rocket without a blast.
constexpr uint32_t ROCKET_LIFETIME_MS = 8000;
constexpr uint32_t RESPAWN_DELAY_MS = 1000;

// The writes build up one message and multicast sends it, so nothing else may be written in
// between. The client decides from the type which fields follow: dir must be given for the types
// that carry a direction and be null for the others, or the rest of the message is misread.
void Write_Temp_Entity_Point(int32_t type, const float pos[3], const float* dir, multicast_kind to) {
    gi.WriteByte(svc_temp_entity);
    gi.WriteByte(type);
    gi.WritePosition(pos);
    if (dir) gi.WriteDir(dir);
    gi.multicast(pos, to);
}

// Filters what traces and box queries return: null, the world, doors, corpses and clients that
// have not entered the game all give null, so callers can pass the result straight to
// Combat_Damage.
game_entity* Live_Player(edict* e) {
    if (!e) return nullptr;
    game_entity* ent = Ent_From(e);
    game_client* cl = Ent_Client(ent);
    return cl && cl->in_game && !cl->dead ? ent : nullptr;
}

// Death without a killer and death by one's own hand share the first branch, which names the
// victim alone. In the second, a cause without its own text is reported as a shot.
void Obituary(game_client* victim, game_client* killer, int32_t mod) {
    if (!killer || killer == victim) {
        const char* how = mod == MOD_SUICIDE ? "gave up" : mod == MOD_ROCKET || mod == MOD_SPLASH ? "blew themself up"
                                                                                                  : "died";
        gi.bprintf(PRINT_MEDIUM, "%s %s\n", victim->netname, how);
        return;
    }
    const char* format = mod == MOD_ROCKET    ? "%s was hit by %s's rocket\n"
                         : mod == MOD_SPLASH  ? "%s was caught in %s's blast\n"
                         : mod == MOD_TELEFRAG ? "%s was telefragged by %s\n"
                                               : "%s was shot by %s\n";
    gi.bprintf(PRINT_MEDIUM, format, victim->netname, killer->netname);
}

void Player_Die(game_entity* target, game_entity* attacker, int32_t mod) {
    game_client* cl = Ent_Client(target);
    game_client* killer = attacker ? Ent_Client(attacker) : nullptr;
    // The owner of a rocket may have left while it flew. The death then counts as one without a
    // killer, and the victim loses a frag.
    if (killer && !killer->in_game) killer = nullptr;
    // Set before anything else, so that Live_Player and Combat_Damage ignore this player for the
    // rest of the same blast.
    cl->dead = 1;
    // The kill command takes health + 1000 points, which leaves -1000 here; it is stored as -99.
    if (cl->health < -99) cl->health = -99;
    cl->respawn_time = level.time + RESPAWN_DELAY_MS;
    if (!killer || killer == cl) cl->frags--;
    else killer->frags++;
    Obituary(cl, killer, mod);
    gi.sound(&target->engine, CHAN_VOICE, level.sound_death, 1, ATTN_NORM, 0);
    Player_Set_Animation(cl, ANIM_DEATH, 3, true);
    // The body stays where it fell but blocks nobody.
    target->engine.solid = SOLID_NOT;
    target->engine.s.modelindex2 = 0;
    // Linking again tells the engine about the changed solidity. The scoreboard comes last because
    // it must show the frags counted above.
    gi.linkentity(&target->engine);
    Scoreboard_Send(target, 1);
}

// Deals the direct hit first, then the splash, and frees the rocket at the end, so the caller must
// not touch it afterwards. A null attacker is allowed and simply earns nobody a frag.
void Rocket_Explode(game_entity* rocket, const trace& tr) {
    game_entity* attacker = rocket->engine.owner ? Ent_From(rocket->engine.owner) : nullptr;
    float dir[3];
    Vec_Copy(rocket->velocity, dir);
    // Must be unit length: it scales both the knockback and the 4 unit step back from the wall.
    Vec_Normalize(dir);
    game_entity* hit = Live_Player(tr.ent);
    if (hit) Combat_Damage(hit, attacker, ROCKET_DAMAGE, dir, ROCKET_DAMAGE, MOD_ROCKET);
    // A little short of the wall, so the blast is not inside it.
    float pos[3];
    Vec_MA(tr.endpos, -4, dir, pos);
    // The player hit directly is passed as the one to ignore, so 100 points are not followed by
    // splash from the same rocket.
    Combat_Radius_Damage(pos, attacker, hit, ROCKET_SPLASH_DAMAGE, ROCKET_SPLASH_RADIUS, MOD_SPLASH);
    bool water = (gi.pointcontents(pos) & MASK_WATER) != 0;
    Write_Temp_Entity_Point(water ? TE_ROCKET_EXPLOSION_WATER : TE_ROCKET_EXPLOSION, pos, nullptr, MULTICAST_PHS);
    Ent_Free(rocket);
}

void Fire_Rifle(game_entity* ent, const float start[3], const float forward[3], const float right[3],
                const float up[3]) {
    float end[3];
    Vec_MA(start, RIFLE_RANGE, forward, end);
    // The shot runs from the eye, not the gun, so it lands where the player looks. Passing the
    // shooter's own entity keeps the trace from stopping on them.
    trace tr = gi.trace(start, nullptr, nullptr, end, &ent->engine, MASK_SHOT);

    // The trail starts at the gun, a little right of and below the eye.
    float from[3];
    Vec_MA(start, 6, right, from);
    Vec_MA(from, -4, up, from);
    gi.WriteByte(svc_temp_entity);
    gi.WriteByte(TE_RAILTRAIL);
    gi.WritePosition(from);
    gi.WritePosition(tr.endpos);
    gi.multicast(start, MULTICAST_PHS);

    // A live player bleeds and is hurt; whatever else was struck shows a bullet mark. The sky, or
    // a fraction of 1 (nothing within range), leaves no mark.
    if (game_entity* hit = Live_Player(tr.ent)) {
        Write_Temp_Entity_Point(TE_BLOOD, tr.endpos, tr.plane.normal, MULTICAST_PVS);
        Combat_Damage(hit, ent, RIFLE_DAMAGE, forward, RIFLE_DAMAGE, MOD_RIFLE);
    } else if (tr.fraction < 1 && !(tr.surface && (tr.surface->flags & SURF_SKY))) {
        Write_Temp_Entity_Point(TE_GUNSHOT, tr.endpos, tr.plane.normal, MULTICAST_PVS);
    }
}

// Turns the entity reserved by Weapon_Fire into a flying rocket. It may already be exploded and
// freed on return, when something was closer than 8 units.
void Fire_Rocket(game_entity* ent, game_entity* rocket, const float eye[3], const float forward[3]) {
    rocket->kind = KIND_ROCKET;
    edict& r = rocket->engine;
    float start[3];
    Vec_MA(eye, 8, forward, start);
    // Not through a wall the player stands against.
    trace tr = gi.trace(eye, nullptr, nullptr, start, &ent->engine, MASK_SHOT);
    // Both origins start at the same point, so the client does not draw a streak from the map's
    // origin.
    Vec_Copy(tr.endpos, r.s.origin);
    Vec_Copy(tr.endpos, r.s.old_origin);
    // The entity comes cleared from Ent_Try_Spawn, so this sum starts from zero velocity.
    Vec_MA(rocket->velocity, ROCKET_SPEED, forward, rocket->velocity);
    float yaw = std::atan2(forward[1], forward[0]) * (180.0f / 3.14159265358979f);
    // Pitch is negative upwards: a forward of (0, 0, 1) gives -90, while (0, 1, 0) gives pitch 0
    // and yaw 90.
    float pitch = -std::atan2(forward[2], std::sqrt(forward[0] * forward[0] + forward[1] * forward[1])) *
                  (180.0f / 3.14159265358979f);
    Vec_Set(r.s.angles, pitch, yaw, 0);
    r.s.modelindex = level.model_rocket;
    r.s.effects = EF_ROCKET;
    // Rocket_Explode reads the owner back to credit the frag.
    r.owner = &ent->engine;
    r.solid = SOLID_BBOX;
    r.clipmask = MASK_SHOT;
    rocket->expire_time = level.time + ROCKET_LIFETIME_MS;
    gi.linkentity(&r);
    if (tr.fraction < 1 || tr.startsolid) Rocket_Explode(rocket, tr);
}

}  // namespace

// The range test comes before the ammo lookup because callers may pass an unchecked number.
// Switching does not touch next_fire_time, so it cannot shorten the wait after a shot.
void Weapon_Select(game_entity* ent, int32_t weapon) {
    game_client* cl = Ent_Client(ent);
    if (!cl || weapon < 0 || weapon >= WEAPON_COUNT || cl->dead) return;
    if (cl->ammo[weapon] <= 0) {
        gi.cprintf(&ent->engine, PRINT_HIGH, "No ammunition for the %s.\n", weapon_table[weapon].name);
        return;
    }
    cl->weapon = weapon;
    cl->engine.ps.gunindex = level.model_view[weapon];
}

void Weapon_Fire(game_entity* ent) {
    game_client* cl = Ent_Client(ent);
    if (!cl || cl->dead || level.time < cl->next_fire_time) return;
    int32_t w = cl->weapon;
    // An empty weapon clicks at most once a second and hands over to the lowest numbered weapon
    // that has ammo. No shot is fired in this call; with no ammo at all the weapon stays selected.
    if (cl->ammo[w] <= 0) {
        if (level.time >= cl->noammo_debounce) {
            gi.sound(&ent->engine, CHAN_ITEM, level.sound_noammo, 1, ATTN_NORM, 0);
            cl->noammo_debounce = level.time + 1000;
        }
        for (int32_t other = 0; other < WEAPON_COUNT; other++)
            if (cl->ammo[other] > 0) {
                Weapon_Select(ent, other);
                break;
            }
        return;
    }
    // Players firing must never end the level: with every entity slot taken
    // (many rockets in flight) the launcher does not fire and keeps its ammo.
    game_entity* rocket = nullptr;
    if (w == WEAPON_LAUNCHER && !(rocket = Ent_Try_Spawn())) return;
    cl->ammo[w]--;
    cl->next_fire_time = level.time + weapon_table[w].refire_ms;
    cl->gun_fire_frames = 4;
    Player_Set_Animation(cl, ANIM_ATTACK, 2, false);

    gi.WriteByte(svc_muzzleflash);
    gi.WriteShort(Ent_Number(ent));
    gi.WriteByte(weapon_table[w].muzzle_flash);
    gi.multicast(ent->engine.s.origin, MULTICAST_PVS);

    float eye[3], forward[3], right[3], up[3];
    Vec_Copy(ent->engine.s.origin, eye);
    eye[2] += cl->engine.ps.viewoffset[2];
    Angle_Vectors(cl->engine.ps.viewangles, forward, right, up);
    // rocket is null for everything but the launcher, so a weapon added to the table needs its own
    // branch here.
    if (w == WEAPON_RIFLE) Fire_Rifle(ent, eye, forward, right, up);
    else Fire_Rocket(ent, rocket, eye, forward);
}

void Rocket_Think(game_entity* rocket) {
    if (level.time >= rocket->expire_time) {
        Ent_Free(rocket);
        return;
    }
    edict& r = rocket->engine;
    float end[3];
    // One frame's step: 650 units per second for 100 ms is 65 units. The whole step is traced, so
    // a thin wall cannot be skipped.
    Vec_MA(r.s.origin, FRAME_MS / 1000.0f, rocket->velocity, end);
    trace tr = gi.trace(r.s.origin, r.mins, r.maxs, end, &r, MASK_SHOT);
    if (tr.fraction < 1 || tr.startsolid || tr.allsolid) {
        if (tr.surface && (tr.surface->flags & SURF_SKY)) Ent_Free(rocket);  // gone into the sky
        else Rocket_Explode(rocket, tr);
        return;
    }
    Vec_Copy(r.s.origin, r.s.old_origin);
    Vec_Copy(end, r.s.origin);
    gi.linkentity(&r);
}

// Damage and death go through here, and the first test drops non-players, the dead and hits during
// intermission. Callers therefore need not check for these themselves.
void Combat_Damage(game_entity* target, game_entity* attacker, int32_t damage, const float dir[3], int32_t knockback,
                   int32_t mod) {
    game_client* cl = Ent_Client(target);
    if (!cl || !cl->in_game || cl->dead || level.intermission || damage <= 0) return;
    if (knockback > 0 && dir) {
        // A push of 8 units per second per point, as for a body of 200.
        pmove_state& pm = cl->engine.ps.pmove;
        for (int i = 0; i < 3; i++) {
            // The stored velocity is in eighths of a unit. A rifle hit of 25 points adds 200 units
            // per second along dir, which is 1600 in stored form; Coord_To_Short clamps large sums
            // instead of wrapping.
            float v = pm.velocity[i] * 0.125f + dir[i] * static_cast<float>(knockback) * 8.0f;
            pm.velocity[i] = Coord_To_Short(v);
        }
    }
    cl->health -= damage;
    cl->damage_taken += damage;
    if (cl->health <= 0) {
        Player_Die(target, attacker, mod);
        return;
    }
    if (level.time >= cl->pain_debounce) {
        // The sound follows the health left after the hit: from 100, one rifle shot leaves 75 and
        // picks 3, the next leaves 50 and picks 2. The debounce limits sound and animation to one
        // per 700 ms, never the damage.
        int bucket = cl->health < 25 ? 0 : cl->health < 50 ? 1 : cl->health < 75 ? 2 : 3;
        gi.sound(&target->engine, CHAN_VOICE, level.sound_pain[bucket], 1, ATTN_NORM, 0);
        cl->pain_debounce = level.time + 700;
        Player_Set_Animation(cl, ANIM_PAIN, 2, false);
    }
}

void Combat_Radius_Damage(const float point[3], game_entity* attacker, game_entity* ignore, float damage,
                          float radius, int32_t mod) {
    float mins[3], maxs[3];
    for (int i = 0; i < 3; i++) {
        mins[i] = point[i] - radius;
        maxs[i] = point[i] + radius;
    }
    // Room for every entity: rockets and other solids in the box must not
    // crowd a player out of the list.
    edict* list[MAX_EDICTS];
    int count = gi.BoxEdicts(mins, maxs, list, MAX_EDICTS, AREA_SOLID);
    for (int i = 0; i < count && i < MAX_EDICTS; i++) {
        game_entity* player = Live_Player(list[i]);
        if (!player || player == ignore) continue;
        float centre[3], dir[3];
        for (int k = 0; k < 3; k++) {
            centre[k] = player->engine.s.origin[k] + 0.5f * (player->engine.mins[k] + player->engine.maxs[k]);
            dir[k] = centre[k] - point[k];
        }
        float points = damage - 0.5f * Vec_Length(dir);
        // The attacker takes half of their own splash: 70 points become 35.
        if (player == attacker) points *= 0.5f;
        if (points <= 0) continue;
        // Walls shield.
        trace tr = gi.trace(point, nullptr, nullptr, centre, nullptr, MASK_SOLID);
        if (tr.fraction < 1) continue;
        Vec_Normalize(dir);
        // The cast drops the fraction; less than one point becomes 0, which Combat_Damage ignores.
        Combat_Damage(player, attacker, static_cast<int32_t>(points), dir, static_cast<int32_t>(points), mod);
    }
}

void Game_Check_Rules() {
    // Without the intermission test a met limit would be announced again on later calls.
    if (level.intermission || cvars.deathmatch->value == 0) return;
    float fraglimit = cvars.fraglimit->value;
    if (fraglimit > 0) {
        for (int i = 0; i < game.maxclients; i++) {
            const game_client& cl = game.clients[i];
            if (cl.in_game && static_cast<float>(cl.frags) >= fraglimit) {
                gi.bprintf(PRINT_HIGH, "Fraglimit hit.\n");
                Player_Start_Intermission();
                return;
            }
        }
    }
    float timelimit = cvars.timelimit->value;
    // The limit is in minutes: 20 gives 1,200,000 ms. Doubles hold every 32-bit millisecond count
    // exactly, which a float does not.
    if (timelimit > 0 && static_cast<double>(level.time) >= static_cast<double>(timelimit) * 60000.0) {
        gi.bprintf(PRINT_HIGH, "Timelimit hit.\n");
        Player_Start_Intermission();
    }
}
