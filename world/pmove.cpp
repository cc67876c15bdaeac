// Player movement: one deterministic step of a player's movement state by
// one user command. The server (through the game module) and the client's
// prediction run the same code on the same 1/8-unit integers, so both reach
// the same result bit for bit; the world is reached only through the
// caller's trace and point-contents callbacks. Not reentrant.
//
// Index of this file:
//   constants and per-call state
//   helpers: the grid, touched entities, traces
//   sliding and stepping
//   friction, acceleration and currents
//   moving in water and in the air
//   ground, water, jumps, ladders and water jumps
//   spectators, the box and the dead
//   back to the grid, and the view angles
//   the step
#include <cmath>
#include <cstring>

#include "core/core.h"
#include "world/world.h"

namespace {

// ---- constants and per-call state ----

constexpr float pm_stopspeed = 100;
constexpr float pm_maxspeed = 300;
constexpr float pm_duckspeed = 100;
constexpr float pm_accelerate = 10;
constexpr float pm_wateraccelerate = 10;
constexpr float pm_friction = 6;
// Multiplied by the water level in friction(), so full submersion at level 3 slows three times as
// much as wading at level 1.
constexpr float pm_waterfriction = 1;
constexpr float pm_waterspeed = 400;

constexpr float STEPSIZE = 18;
// Two steps of the 1/8 grid, so an origin that rounding has left one step above the floor still
// finds it.
constexpr float GROUND_TEST = 0.25f;
constexpr float MIN_STEP_NORMAL = 0.7f;
constexpr float OVERCLIP = 1.01f;
constexpr float STOP_EPSILON = 0.1f;
constexpr int MAX_BUMPS = 4;
constexpr int MAX_CLIP_PLANES = 5;
constexpr float JUMP_SPEED = 270;
constexpr float LADDER_SPEED = 200;
constexpr float LADDER_SIDE_SPEED = 25;
constexpr float DEAD_FRICTION = 20;

constexpr int PITCH = 0, YAW = 1, ROLL = 2;

// Per-call working state, cleared at every call.
struct pm_locals {
    // Position and velocity in world units, worked on in floats; snap_position() writes them back
    // to pm->s in eighths.
    float origin[3];
    float velocity[3];
    float forward[3], right[3], up[3];
    float frametime;
    // The ground fields are filled by the downward trace in categorize_position(). They stay null
    // or zero when the player is rising too fast for that trace to run, so friction() tests the
    // pointer first.
    cm_surface* groundsurface;
    cm_plane groundplane;
    int groundcontents;
    // Fallback for snap_position(): the origin at entry, or the one initial_snap_position()
    // settled on.
    int16_t previous_origin[3];
    bool ladder;
};

// Set at the top of Pmove() and used by all the helpers; they point at the caller's objects, so
// results are written straight into the caller's context.
pmove_context* pm;
const pmove_params* pmp;
pm_locals pml;

// ---- helpers: the grid, touched entities, traces ----

// float to the 1/8 grid: truncation, with out-of-range values (and NaN)
// clamped before the conversion and the result wrapped to 16 bits
int16_t to_grid(float v) {
    int32_t i;
    if (!(v == v))
        i = 0;
    else if (v >= 2147483520.0f)
        i = INT32_MAX;
    else if (v <= -2147483648.0f)
        i = INT32_MIN;
    else
        i = int32_t(v);
    // Keeps the low 16 bits: 5000 units is 40000 eighths and comes out as -25536.
    return int16_t(i);
}

// Null is ignored, and once the list is full further entities are dropped. Duplicates are not
// filtered, so one entity can appear several times in a step.
void add_touch(edict* ent) {
    if (ent && pm->numtouch < MAX_TOUCH) pm->touchents[pm->numtouch++] = ent;
}

// Sweeps the box held in pm->mins and pm->maxs, so set_dimensions() must have run before the first
// trace of a step.
trace pm_trace(const float start[3], const float end[3]) { return pm->trace(start, pm->mins, pm->maxs, end); }

// ---- sliding and stepping ----

void clip_velocity(const float in[3], const float normal[3], float out[3], float overbounce) {
    // An overbounce of 1.01 removes slightly more than the part heading into the plane. Falling at
    // -50 onto a floor gives a backoff of -50.5 and leaves +0.5, just off the surface. The dot
    // product is finished before out is written, so in and out may be the same array.
    float backoff = DotProduct(in, normal) * overbounce;
    for (int i = 0; i < 3; i++) {
        out[i] = in[i] - normal[i] * backoff;
        // Removes the tiny remainders of clipping: -5 onto a floor would leave 0.05, which becomes
        // 0.
        if (out[i] > -STOP_EPSILON && out[i] < STOP_EPSILON) out[i] = 0;
    }
}

// Moves the box for one frametime, with at most MAX_BUMPS traces. After each contact the velocity
// is bent along the planes touched and the remaining time is spent in the new direction. Reads and
// updates pml.origin and pml.velocity.
void slide_move() {
    float primal_velocity[3];
    float planes[MAX_CLIP_PLANES][3];
    int numplanes = 0;
    float time_left = pml.frametime;
    VectorCopy(pml.velocity, primal_velocity);

    for (int bump = 0; bump < MAX_BUMPS; bump++) {
        float end[3];
        for (int i = 0; i < 3; i++) end[i] = pml.origin[i] + time_left * pml.velocity[i];
        trace tr = pm_trace(pml.origin, end);
        if (tr.allsolid) {
            // trapped in a solid: no vertical motion, and nothing else moves
            pml.velocity[2] = 0;
            return;
        }
        if (tr.fraction > 0) {
            VectorCopy(tr.endpos, pml.origin);
            // Having moved, the box has left the planes collected earlier. They pile up only while
            // it is stuck at one spot with fraction 0.
            numplanes = 0;
        }
        if (tr.fraction == 1) break;
        add_touch(tr.ent);
        // Only the unused time goes to the next bump: 0.1 s with a hit at fraction 0.25 leaves
        // 0.075 s.
        time_left -= time_left * tr.fraction;

        if (numplanes >= MAX_CLIP_PLANES) {
            VectorClear(pml.velocity);
            break;
        }
        VectorCopy(tr.plane.normal, planes[numplanes]);
        numplanes++;

        // a velocity parallel to every plane touched so far
        int i;
        // Each pass clips what the previous pass left, not the incoming velocity, and the first
        // result that does not head into another plane is taken. Running through all planes
        // without one leaves i equal to numplanes.
        for (i = 0; i < numplanes; i++) {
            clip_velocity(pml.velocity, planes[i], pml.velocity, OVERCLIP);
            int j;
            for (j = 0; j < numplanes; j++)
                if (j != i && DotProduct(pml.velocity, planes[j]) < 0) break;
            if (j == numplanes) break;
        }
        if (i == numplanes) {
            // along the crease of two planes, or stop in a corner
            if (numplanes != 2) {
                // A single plane always succeeds in the loop above, so this is reached with three
                // or more.
                VectorClear(pml.velocity);
                break;
            }
            float dir[3];
            // The cross product is not normalised. Its length is the sine of the angle between the
            // normals and enters twice, so normals 120 degrees apart leave 0.75 of the speed along
            // the crease.
            CrossProduct(planes[0], planes[1], dir);
            float d = DotProduct(dir, pml.velocity);
            VectorScale(dir, d, pml.velocity);
        }
        // never turn back against the original direction: that would
        // jitter in corners
        if (DotProduct(pml.velocity, primal_velocity) <= 0) {
            VectorClear(pml.velocity);
            break;
        }
    }
    // While a timed state runs, contacts change the position but not the velocity, so brushing the
    // ledge does not cancel the climb of a water jump.
    if (pm->s.pm_time) VectorCopy(primal_velocity, pml.velocity);
}

// Runs the slide twice from the same start, once as is and once raised by STEPSIZE, and keeps
// whichever got further horizontally. Both runs report touched entities, including those of the
// rejected one.
void step_slide_move() {
    float start_o[3], start_v[3], down_o[3], down_v[3];
    VectorCopy(pml.origin, start_o);
    VectorCopy(pml.velocity, start_v);

    slide_move();
    VectorCopy(pml.origin, down_o);
    VectorCopy(pml.velocity, down_v);

    float up[3];
    VectorCopy(start_o, up);
    up[2] += STEPSIZE;
    // A trace of zero length only asks whether the box fits there. On failure the result of the
    // first slide is already in pml and stands.
    trace tr = pm_trace(up, up);
    if (tr.allsolid) return;  // no room to step up

    // try the move again from the stepped-up position, then go back down
    VectorCopy(up, pml.origin);
    VectorCopy(start_v, pml.velocity);
    slide_move();

    float down[3];
    VectorCopy(pml.origin, down);
    // Goes down by the same height it was raised, so a move over level floor ends where it would
    // have without the step.
    down[2] -= STEPSIZE;
    tr = pm_trace(pml.origin, down);
    if (!tr.allsolid) VectorCopy(tr.endpos, pml.origin);

    float down_dist = (down_o[0] - start_o[0]) * (down_o[0] - start_o[0]) +
                      (down_o[1] - start_o[1]) * (down_o[1] - start_o[1]);
    float up_dist = (pml.origin[0] - start_o[0]) * (pml.origin[0] - start_o[0]) +
                    (pml.origin[1] - start_o[1]) * (pml.origin[1] - start_o[1]);
    // Squared horizontal distances are enough for the comparison, and a tie goes to the stepped
    // move. Landing on a slope too steep to stand on rejects the step, which keeps players from
    // climbing such slopes in 18-unit hops.
    if (down_dist > up_dist || tr.plane.normal[2] < MIN_STEP_NORMAL) {
        VectorCopy(down_o, pml.origin);
        VectorCopy(down_v, pml.velocity);
        return;
    }
    // Position and horizontal speed come from the stepped move, vertical speed from the plain one.
    pml.velocity[2] = down_v[2];
}

// ---- friction, acceleration and currents ----

void friction() {
    float* vel = pml.velocity;
    float speed = VectorLength(vel);
    // Vertical speed is left alone here, so a fall can still begin. The early return also keeps
    // the division by speed below away from zero.
    if (speed < 1) {
        vel[0] = vel[1] = 0;
        return;
    }
    float drop = 0;
    bool slick = pml.groundsurface && (pml.groundsurface->flags & SURF_SLICK);
    if ((pm->groundentity && pml.groundsurface && !slick) || pml.ladder) {
        // Below pm_stopspeed the loss is constant, so the player really stops instead of slowing
        // for ever. With 0.016 s, speed 50 loses 100 * 6 * 0.016 = 9.6, while speed 300 loses
        // 28.8.
        float control = speed < pm_stopspeed ? pm_stopspeed : speed;
        drop += control * pm_friction * pml.frametime;
    }
    if (pm->waterlevel && !pml.ladder) drop += speed * pm_waterfriction * float(pm->waterlevel) * pml.frametime;
    float newspeed = speed - drop;
    if (newspeed < 0) newspeed = 0;
    newspeed /= speed;
    VectorScale(vel, newspeed, vel);
}

void accelerate(const float wishdir[3], float wishspeed, float accel) {
    // Only the speed along wishdir counts, so that part never gets pushed past wishspeed while
    // sideways speed is untouched. With wishspeed 300, accel 10 and 0.016 s the gain is 48, but a
    // player already doing 280 in that direction gets just 20. wishdir must have unit length.
    float add = wishspeed - DotProduct(pml.velocity, wishdir);
    if (add <= 0) return;
    float amount = accel * pml.frametime * wishspeed;
    if (amount > add) amount = add;
    VectorMA(pml.velocity, amount, wishdir, pml.velocity);
}

void air_accelerate(const float wishdir[3], float wishspeed, float accel) {
    // The cap limits the target speed, not the rate of gain. Flying at 300 and pushing exactly
    // sideways, the player has 0 along wishdir and can gain 30 there, for a total of about 301.5.
    float capped = wishspeed > 30 ? 30 : wishspeed;
    float add = capped - DotProduct(pml.velocity, wishdir);
    if (add <= 0) return;
    // the same product, in the same order, as accelerate(): the rounding
    // must match on both sides of the connection
    float amount = accel * pml.frametime * wishspeed;
    if (amount > add) amount = add;
    VectorMA(pml.velocity, amount, wishdir, pml.velocity);
}

void current_direction(int contents, float v[3]) {
    // Opposite flags cancel out, and two at right angles give a vector of length 1.41, as the sum
    // is not normalised.
    VectorClear(v);
    if (contents & CONTENTS_CURRENT_0) v[0] += 1;
    if (contents & CONTENTS_CURRENT_90) v[1] += 1;
    if (contents & CONTENTS_CURRENT_180) v[0] -= 1;
    if (contents & CONTENTS_CURRENT_270) v[1] -= 1;
    if (contents & CONTENTS_CURRENT_UP) v[2] += 1;
    if (contents & CONTENTS_CURRENT_DOWN) v[2] -= 1;
}

void add_currents(float wishvel[3]) {
    // Above LADDER_SPEED in either direction, the ladder leaves the wish alone.
    if (pml.ladder && std::fabs(pml.velocity[2]) <= LADDER_SPEED) {
        // looking up or down while pressing forward climbs that way; the
        // view pitch is kept in 0..360, so it is read as -180..180 here
        float pitch = pm->viewangles[PITCH];
        if (pitch > 180) pitch -= 360;
        if (pitch <= -15 && pm->cmd.forwardmove > 0)
            wishvel[2] = LADDER_SPEED;
        else if (pitch >= 15 && pm->cmd.forwardmove > 0)
            wishvel[2] = -LADDER_SPEED;
        else if (pm->cmd.upmove > 0)
            wishvel[2] = LADDER_SPEED;
        else if (pm->cmd.upmove < 0)
            wishvel[2] = -LADDER_SPEED;
        else
            wishvel[2] = 0;
        for (int i = 0; i < 2; i++) {
            // Applied to the world x and y axes separately, so a diagonal wish can still reach
            // about 35.
            if (wishvel[i] < -LADDER_SIDE_SPEED) wishvel[i] = -LADDER_SIDE_SPEED;
            if (wishvel[i] > LADDER_SIDE_SPEED) wishvel[i] = LADDER_SIDE_SPEED;
        }
    }
    if (pm->watertype & MASK_CURRENT) {
        float v[3];
        current_direction(pm->watertype, v);
        float s = pm_waterspeed;
        // Someone wading with feet on the ground feels half the current, 200 instead of 400.
        if (pm->waterlevel == 1 && pm->groundentity) s /= 2;
        VectorMA(wishvel, s, v, wishvel);
    }
    if (pm->groundentity) {
        // conveyors
        float v[3];
        current_direction(pml.groundcontents, v);
        // Currents and conveyors go into the wish, not the velocity, so the caller's speed cap and
        // accelerate() still apply to them.
        VectorMA(wishvel, 100, v, wishvel);
    }
}

// ---- moving in water and in the air ----

void water_move() {
    float wishvel[3];
    // The forward vector still has its full pitch here, so looking down and pressing forward swims
    // down.
    for (int i = 0; i < 3; i++)
        wishvel[i] = pml.forward[i] * float(pm->cmd.forwardmove) + pml.right[i] * float(pm->cmd.sidemove);
    if (!pm->cmd.forwardmove && !pm->cmd.sidemove && !pm->cmd.upmove)
        wishvel[2] -= 60;  // drift towards the bottom
    else
        wishvel[2] += float(pm->cmd.upmove);
    add_currents(wishvel);

    float wishdir[3];
    float wishspeed = VectorNormalizeTo(wishvel, wishdir);
    if (wishspeed > pm_maxspeed) {
        VectorScale(wishvel, pm_maxspeed / wishspeed, wishvel);
        wishspeed = pm_maxspeed;
    }
    // Halved after the cap, so swimming under one's own power aims for at most 150.
    wishspeed *= 0.5f;
    accelerate(wishdir, wishspeed, pm_wateraccelerate);
    step_slide_move();
}

void air_move() {
    float wishvel[3];
    float fmove = float(pm->cmd.forwardmove), smove = float(pm->cmd.sidemove);
    // Pmove() has rebuilt these vectors with a third of the pitch, so looking steeply up or down
    // costs little speed: at 89 degrees forward still keeps about 0.87 of its horizontal length.
    for (int i = 0; i < 2; i++) wishvel[i] = pml.forward[i] * fmove + pml.right[i] * smove;
    wishvel[2] = 0;
    add_currents(wishvel);

    float wishdir[3];
    float wishspeed = VectorNormalizeTo(wishvel, wishdir);
    float maxspeed = (pm->s.pm_flags & PMF_DUCKED) ? pm_duckspeed : pm_maxspeed;
    if (wishspeed > maxspeed) {
        VectorScale(wishvel, maxspeed / wishspeed, wishvel);
        wishspeed = maxspeed;
    }
    float gravity = float(pm->s.gravity);

    if (pml.ladder) {
        accelerate(wishdir, wishspeed, pm_accelerate);
        if (!wishvel[2]) {
            // hold on: vertical speed runs down to zero without crossing it
            if (pml.velocity[2] > 0) {
                pml.velocity[2] -= gravity * pml.frametime;
                if (pml.velocity[2] < 0) pml.velocity[2] = 0;
            } else {
                pml.velocity[2] += gravity * pml.frametime;
                if (pml.velocity[2] > 0) pml.velocity[2] = 0;
            }
        }
        step_slide_move();
    } else if (pm->groundentity) {
        // Cleared before accelerate() so that leftover vertical speed does not enter its dot
        // product.
        pml.velocity[2] = 0;
        accelerate(wishdir, wishspeed, pm_accelerate);
        // Normal gravity is not applied on the ground, where it would only press the box into the
        // floor. With negative gravity the subtraction lifts the player.
        if (gravity > 0)
            pml.velocity[2] = 0;
        else
            pml.velocity[2] -= gravity * pml.frametime;
        if (!pml.velocity[0] && !pml.velocity[1]) return;
        step_slide_move();
    } else {
        // airaccelerate acts as a switch here: its value is not used, and the rate is
        // pm_accelerate. Without it the rate is 1, a tenth of that on the ground.
        if (pmp->airaccelerate)
            air_accelerate(wishdir, wishspeed, pm_accelerate);
        else
            accelerate(wishdir, wishspeed, 1);
        pml.velocity[2] -= gravity * pml.frametime;
        step_slide_move();
    }
}

// ---- ground, water, jumps, ladders and water jumps ----

void categorize_position() {
    // Moving up this fast counts as airborne even next to the floor; otherwise a fresh jump at 270
    // would be caught by the ground trace at the end of the same step.
    if (pml.velocity[2] > 180) {
        pm->s.pm_flags &= uint8_t(~PMF_ON_GROUND);
        pm->groundentity = nullptr;
    } else {
        float point[3] = {pml.origin[0], pml.origin[1], pml.origin[2] - GROUND_TEST};
        trace tr = pm_trace(pml.origin, point);
        pml.groundplane = tr.plane;
        pml.groundsurface = tr.surface;
        pml.groundcontents = tr.contents;
        // A steep plane does not count as ground unless the trace began inside a solid, where its
        // normal is no guide.
        if (!tr.ent || (tr.plane.normal[2] < MIN_STEP_NORMAL && !tr.startsolid)) {
            pm->groundentity = nullptr;
            pm->s.pm_flags &= uint8_t(~PMF_ON_GROUND);
        } else {
            pm->groundentity = tr.ent;
            // Touching ground ends a water jump at once, whatever time it had left.
            if (pm->s.pm_flags & PMF_TIME_WATERJUMP) {
                pm->s.pm_flags &= uint8_t(~PMF_ALL_TIMES);
                pm->s.pm_time = 0;
            }
            // Only the change from air to ground counts as a landing, so standing still does not
            // restart the pause.
            if (!(pm->s.pm_flags & PMF_ON_GROUND)) {
                pm->s.pm_flags |= PMF_ON_GROUND;
                if (pml.velocity[2] < -200 && !pmp->no_landing_pause) {
                    // just hit the ground hard: a short pause before moving on
                    pm->s.pm_flags |= PMF_TIME_LAND;
                    // Counted in units of 8 ms: 18 is about 144 ms and 25 is 200 ms.
                    pm->s.pm_time = pml.velocity[2] < -400 ? 25 : 18;
                }
            }
            add_touch(tr.ent);
        }
    }

    // water level, sampled at the feet, the waist and the eyes
    pm->waterlevel = 0;
    pm->watertype = 0;
    // Needs the box and viewheight from set_dimensions(). Standing, with mins -24 and viewheight
    // 22, sample2 is 46 and sample1 is 23, so the points lie at -23, -1 and +22 from the origin;
    // ducked they lie at -23, -13 and -2.
    float sample2 = pm->viewheight - pm->mins[2];
    float sample1 = sample2 / 2;
    float point[3] = {pml.origin[0], pml.origin[1], pml.origin[2] + pm->mins[2] + 1};
    int cont = pm->pointcontents(point);
    if (cont & MASK_LIQUID) {
        // The type comes from the feet alone; the higher samples only raise the level.
        pm->watertype = cont;
        pm->waterlevel = 1;
        point[2] = pml.origin[2] + pm->mins[2] + sample1;
        cont = pm->pointcontents(point);
        if (cont & MASK_LIQUID) {
            pm->waterlevel = 2;
            point[2] = pml.origin[2] + pm->mins[2] + sample2;
            cont = pm->pointcontents(point);
            if (cont & MASK_LIQUID) pm->waterlevel = 3;
        }
    }
}

void check_jump() {
    if (pm->s.pm_flags & PMF_TIME_LAND) return;  // hasn't been long enough since landing
    if (pm->cmd.upmove < 10) {
        pm->s.pm_flags &= uint8_t(~PMF_JUMP_HELD);
        return;
    }
    if (pm->s.pm_flags & PMF_JUMP_HELD) return;  // must release the key first
    if (pm->s.pm_type == PM_DEAD) return;
    if (pm->waterlevel >= 2) {
        // swimming up, not jumping
        pm->groundentity = nullptr;
        if (pml.velocity[2] <= -300) return;
        if (pm->watertype & CONTENTS_WATER)
            pml.velocity[2] = 100;
        else if (pm->watertype & CONTENTS_SLIME)
            pml.velocity[2] = 80;
        else
            pml.velocity[2] = 50;
        return;
    }
    if (!pm->groundentity) return;
    pm->s.pm_flags |= PMF_JUMP_HELD;
    // friction() and air_move() run after this and see the player as airborne, so the jump step
    // has no ground friction.
    pm->groundentity = nullptr;
    // Upward speed the player already has is kept, but a jump never starts slower than 270: +40
    // gives 310, while -50 gives 220 and is raised to 270.
    pml.velocity[2] += JUMP_SPEED;
    if (pml.velocity[2] < JUMP_SPEED) pml.velocity[2] = JUMP_SPEED;
}

void check_special_movement() {
    // pml is cleared on entry, so ladder stays false while a timer runs, and a water jump cannot
    // be started again halfway.
    if (pm->s.pm_time) return;
    pml.ladder = false;

    float flatforward[3] = {pml.forward[0], pml.forward[1], 0};
    VectorNormalize(flatforward);

    float spot[3];
    // Probes one unit ahead along the horizontal view direction, so the player has to face the
    // ladder.
    VectorAdd(pml.origin, flatforward, spot);
    trace tr = pm_trace(pml.origin, spot);
    if (tr.fraction < 1 && (tr.contents & CONTENTS_LADDER)) pml.ladder = true;

    // a water jump out onto a ledge just ahead
    if (pm->waterlevel != 2) return;
    VectorMA(pml.origin, 30, flatforward, spot);
    spot[2] += 4;
    // There must be a wall 30 units ahead at 4 above the origin, and nothing at all at 20 above;
    // even liquid there refuses the jump.
    if (!(pm->pointcontents(spot) & CONTENTS_SOLID)) return;
    spot[2] += 16;
    if (pm->pointcontents(spot)) return;
    VectorScale(flatforward, 50, pml.velocity);
    pml.velocity[2] = 350;
    pm->s.pm_flags |= PMF_TIME_WATERJUMP;
    // About two seconds in 8 ms units, as an upper bound. Usually the jump ends sooner, when
    // Pmove() sees the vertical speed turn negative or the player lands.
    pm->s.pm_time = 255;
}

// ---- spectators, the box and the dead ----

void fly_move() {
    pm->viewheight = 22;
    float speed = VectorLength(pml.velocity);
    if (speed < 1) {
        VectorClear(pml.velocity);
    } else {
        float control = speed < pm_stopspeed ? pm_stopspeed : speed;
        float drop = control * pm_friction * 1.5f * pml.frametime;
        float newspeed = speed - drop;
        if (newspeed < 0) newspeed = 0;
        newspeed /= speed;
        VectorScale(pml.velocity, newspeed, pml.velocity);
    }

    float fmove = float(pm->cmd.forwardmove), smove = float(pm->cmd.sidemove);
    VectorNormalize(pml.forward);
    VectorNormalize(pml.right);
    float wishvel[3];
    for (int i = 0; i < 3; i++) wishvel[i] = pml.forward[i] * fmove + pml.right[i] * smove;
    // Added along the world's vertical axis, whatever the view pitch.
    wishvel[2] += float(pm->cmd.upmove);

    float wishdir[3];
    float wishspeed = VectorNormalizeTo(wishvel, wishdir);
    if (wishspeed > pm_maxspeed) {
        VectorScale(wishvel, pm_maxspeed / wishspeed, wishvel);
        wishspeed = pm_maxspeed;
    }
    accelerate(wishdir, wishspeed, pm_accelerate);
    VectorMA(pml.origin, pml.frametime, pml.velocity, pml.origin);
}

// Chooses box and eye height for this step. It runs before categorize_position(), so the on-ground
// flag it reads is the one from the previous step: ducking can begin only if the player stood on
// something then.
void set_dimensions() {
    pm->mins[0] = pm->mins[1] = -16;
    pm->maxs[0] = pm->maxs[1] = 16;
    if (pm->s.pm_type == PM_GIB) {
        pm->mins[2] = 0;
        pm->maxs[2] = 16;
        pm->viewheight = 8;
        return;
    }
    pm->mins[2] = -24;
    if (pm->s.pm_type == PM_DEAD) {
        pm->s.pm_flags |= PMF_DUCKED;
    } else if (pm->cmd.upmove < 0 && (pm->s.pm_flags & PMF_ON_GROUND)) {
        pm->s.pm_flags |= PMF_DUCKED;
    } else if (pm->s.pm_flags & PMF_DUCKED) {
        // stand up if there is room
        pm->maxs[2] = 32;
        // maxs[2] was raised first because pm_trace() uses the current box, so this tests the
        // standing height. If it is blocked, the flag stays and the height goes back to 4 below.
        trace tr = pm_trace(pml.origin, pml.origin);
        if (!tr.allsolid) pm->s.pm_flags &= uint8_t(~PMF_DUCKED);
    }
    if (pm->s.pm_flags & PMF_DUCKED) {
        pm->maxs[2] = 4;
        pm->viewheight = -2;
    } else {
        pm->maxs[2] = 32;
        pm->viewheight = 22;
    }
}

void dead_move() {
    if (!pm->groundentity) return;
    // A fixed amount for each command, whatever its duration, on top of what friction() takes
    // later.
    float forward = VectorLength(pml.velocity) - DEAD_FRICTION;
    if (forward <= 0) {
        VectorClear(pml.velocity);
    } else {
        VectorNormalize(pml.velocity);
        VectorScale(pml.velocity, forward, pml.velocity);
    }
}

// ---- back to the grid, and the view angles ----

bool good_position() {
    if (pm->s.pm_type == PM_SPECTATOR) return true;
    float origin[3];
    // Tests the position as it will be read back from the grid, not the exact float position.
    for (int i = 0; i < 3; i++) origin[i] = float(pm->s.origin[i]) * 0.125f;
    trace tr = pm_trace(origin, origin);
    return !tr.allsolid;
}

// Back to the 1/8 grid; where the truncated position is blocked, try the
// neighbours away from zero, and as a last resort the position at entry.
void snap_position() {
    // Bit i moves axis i by one step. The plain position comes first, then z alone, x alone, y
    // alone, and then the combinations.
    static constexpr int jitterbits[8] = {0, 4, 1, 2, 3, 5, 6, 7};
    int sign[3];
    int16_t base[3];
    for (int i = 0; i < 3; i++) pm->s.velocity[i] = to_grid(pml.velocity[i] * 8);
    for (int i = 0; i < 3; i++) {
        // Truncation pulls towards zero, so the free spot is sought on the other side. 10.3
        // becomes 82 eighths, or 10.25, and the neighbour is 83; for -10.3 it is -83. An axis that
        // lies exactly on the grid gets 0 and is not moved.
        sign[i] = pml.origin[i] >= 0 ? 1 : -1;
        pm->s.origin[i] = to_grid(pml.origin[i] * 8);
        if (float(pm->s.origin[i]) * 0.125f == pml.origin[i]) sign[i] = 0;
        base[i] = pm->s.origin[i];
    }
    for (int bits : jitterbits) {
        for (int i = 0; i < 3; i++) pm->s.origin[i] = (bits & (1 << i)) ? int16_t(base[i] + sign[i]) : base[i];
        if (good_position()) return;
    }
    std::memcpy(pm->s.origin, pml.previous_origin, sizeof pm->s.origin);
}

// Searches the 27 grid points within one step of the given origin, beginning with the origin
// itself and varying x fastest. The first free one also becomes the float origin and the fallback
// position; if none is free, both keep their values from entry.
void initial_snap_position() {
    static constexpr int offset[3] = {0, -1, 1};
    int16_t base[3];
    std::memcpy(base, pm->s.origin, sizeof base);
    for (int z : offset) {
        pm->s.origin[2] = int16_t(base[2] + z);
        for (int y : offset) {
            pm->s.origin[1] = int16_t(base[1] + y);
            for (int x : offset) {
                pm->s.origin[0] = int16_t(base[0] + x);
                if (good_position()) {
                    for (int i = 0; i < 3; i++) pml.origin[i] = float(pm->s.origin[i]) * 0.125f;
                    std::memcpy(pml.previous_origin, pm->s.origin, sizeof pml.previous_origin);
                    return;
                }
            }
        }
    }
    Com_DPrint("Bad InitialSnapPosition\n");
}

float short_to_angle(int value) { return float(value) * (360.0f / 65536.0f); }

void clamp_angles() {
    if (pm->s.pm_flags & PMF_TIME_TELEPORT) {
        // After a teleport only yaw follows the player; pitch and roll are held level while the
        // flag is set.
        pm->viewangles[YAW] = short_to_angle(int(pm->cmd.angles[YAW]) + int(pm->s.delta_angles[YAW]));
        pm->viewangles[PITCH] = 0;
        pm->viewangles[ROLL] = 0;
    } else {
        for (int i = 0; i < 3; i++) {
            // Wrapping to 16 unsigned bits keeps the angle in 0..360: a sum of -8192 becomes
            // 57344, which is 315 degrees. The pitch limits below rely on that range, where 271
            // stands for -89.
            uint16_t wrapped = uint16_t(int(pm->cmd.angles[i]) + int(pm->s.delta_angles[i]));
            pm->viewangles[i] = short_to_angle(wrapped);
        }
        // no looking past straight up or down
        if (pm->viewangles[PITCH] > 89 && pm->viewangles[PITCH] < 180)
            pm->viewangles[PITCH] = 89;
        else if (pm->viewangles[PITCH] < 271 && pm->viewangles[PITCH] >= 180)
            pm->viewangles[PITCH] = 271;
    }
    AngleVectors(pm->viewangles, pml.forward, pml.right, pml.up);
}

}  // namespace

// ---- the step ----

void Pmove(pmove_context* pmove, const pmove_params* params) {
    pm = pmove;
    pmp = params;

    pm->numtouch = 0;
    VectorClear(pm->viewangles);
    pm->viewheight = 0;
    pm->groundentity = nullptr;
    pm->watertype = 0;
    pm->waterlevel = 0;
    pml = pm_locals{};

    for (int i = 0; i < 3; i++) {
        pml.origin[i] = float(pm->s.origin[i]) * 0.125f;
        pml.velocity[i] = float(pm->s.velocity[i]) * 0.125f;
    }
    // Must hold a valid fallback even when no initial snap is asked for.
    std::memcpy(pml.previous_origin, pm->s.origin, sizeof pml.previous_origin);
    pml.frametime = float(pm->cmd.msec) * 0.001f;

    clamp_angles();

    if (pm->s.pm_type == PM_SPECTATOR) {
        pml.frametime *= pmp->spectator_speed;
        fly_move();
        snap_position();
        return;
    }
    if (pm->s.pm_type >= PM_DEAD) {
        // This clears the caller's command itself, so the movement code below needs no further
        // checks for dead players' input.
        pm->cmd.forwardmove = 0;
        pm->cmd.sidemove = 0;
        pm->cmd.upmove = 0;
    }
    // The view angles are already updated here, but box, position and velocity stay as they were
    // passed in.
    if (pm->s.pm_type == PM_FREEZE) return;  // no movement at all

    set_dimensions();
    if (pm->snapinitial) initial_snap_position();
    categorize_position();
    if (pm->s.pm_type == PM_DEAD) dead_move();
    check_special_movement();

    if (pm->s.pm_time) {
        // Timers count in units of 8 ms, at least one per command so that very short commands
        // still run them down; 50 ms takes off 6.
        int msec = pm->cmd.msec >> 3;
        if (!msec) msec = 1;
        if (msec >= pm->s.pm_time) {
            pm->s.pm_flags &= uint8_t(~PMF_ALL_TIMES);
            pm->s.pm_time = 0;
        } else {
            pm->s.pm_time = uint8_t(pm->s.pm_time - msec);
        }
    }

    if (pm->s.pm_flags & PMF_TIME_TELEPORT) {
        // teleport pause: no movement this frame
    } else if (pm->s.pm_flags & PMF_TIME_WATERJUMP) {
        pml.velocity[2] -= float(pm->s.gravity) * pml.frametime;
        // Clearing pm_time before the move matters: slide_move() then stops restoring the velocity
        // after contacts.
        if (pml.velocity[2] < 0) {
            // the water jump has ended
            pm->s.pm_flags &= uint8_t(~PMF_ALL_TIMES);
            pm->s.pm_time = 0;
        }
        step_slide_move();
    } else {
        // The jump comes before friction so that leaving the ground already counts in this step.
        check_jump();
        friction();
        if (pm->waterlevel >= 2) {
            water_move();
        } else {
            float angles[3];
            VectorCopy(pm->viewangles, angles);
            // Has to come before the division: a pitch of 330 means -30 and should give -10, not
            // 110.
            if (angles[PITCH] > 180) angles[PITCH] -= 360;
            angles[PITCH] /= 3;
            AngleVectors(angles, pml.forward, pml.right, pml.up);
            air_move();
        }
    }

    // The move may have changed ground and water, so both are worked out again for the caller
    // before the position is rounded.
    categorize_position();
    snap_position();
}
