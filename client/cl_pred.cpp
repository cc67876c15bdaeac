// Prediction: the player's own movement run ahead of the server from the
// commands it has not acknowledged yet, through the very movement code the
// server runs (world/pmove.cpp) against the same collision model and the
// solid entities of the current frame; and the prediction error, measured
// when a frame arrives and smoothed away in the view.
#include <cstdlib>
#include <cstring>

#include "client/client.h"

namespace {

constexpr int32_t SOLID_BRUSH_MODEL = 31;   // entity_state.solid of an inline model
constexpr int PREDICTION_TELEPORT = 640;    // 1/8 units: a larger miss is a teleport, not an error
constexpr int PREDICTION_TELEPORT_DEMO = 1280;
constexpr int STEP_MIN = 64;   // 1/8 units: steps from 8 ...
constexpr int STEP_MAX = 159;  // ... to 19.875 units up are smoothed in the view
constexpr int MOVE_LIMIT = 300;  // what a finished command may carry

inline float short_to_angle(int16_t v) { return v * (360.0f / 65536.0f); }
inline const entity_state* frame_entity(int i) {
    return &cl_parse_entities[(cl.frame.parse_entities + static_cast<uint32_t>(i)) & (MAX_PARSE_ENTITIES - 1)];
}
// The inline model of a brush entity, or null when the level has none by
// that number (not registered yet, or not a '*' model).
inline cm_model* brush_model(const entity_state* ent) {
    int index = ent->modelindex;
    return index >= 0 && index < MAX_MODELS ? cl.model_clip[index] : nullptr;
}
// What the trace reports as hit: never dereferenced by the movement, only
// compared with null.
inline edict* hit_marker(const void* what) { return reinterpret_cast<edict*>(const_cast<void*>(what)); }
const int world_marker = 0;

// Clips the move against every solid entity of the frame but the player's
// own, keeping the nearest hit.
// Whether the box lo..hi (around origin) can meet the move's swept bounds.
bool within_reach(const float origin[3], const float lo[3], const float hi[3], const float reach_lo[3],
                  const float reach_hi[3]) {
    for (int k = 0; k < 3; k++)
        if (origin[k] + lo[k] > reach_hi[k] || origin[k] + hi[k] < reach_lo[k]) return false;
    return true;
}

void clip_to_entities(const float start[3], const float mins[3], const float maxs[3], const float end[3],
                      trace* result) {
    static const float no_angles[3] = {0, 0, 0};
    // What the move can touch, a unit wider each way: an entity outside it
    // cannot change the trace, so it is not traced (the result is the same).
    float reach_lo[3], reach_hi[3];
    for (int k = 0; k < 3; k++) {
        reach_lo[k] = (start[k] < end[k] ? start[k] : end[k]) + mins[k] - 1;
        reach_hi[k] = (start[k] > end[k] ? start[k] : end[k]) + maxs[k] + 1;
    }
    for (int i = 0; i < cl.frame.num_entities; i++) {
        const entity_state* ent = frame_entity(i);
        if (!ent->solid) continue;
        if (ent->number == cl.playernum + 1) continue;

        int headnode;
        const float* angles;
        if (ent->solid == SOLID_BRUSH_MODEL) {
            const cm_model* model = brush_model(ent);
            if (!model) continue;
            angles = ent->angles;
            if (angles[0] || angles[1] || angles[2]) {
                float r = RadiusFromBounds(model->mins, model->maxs);
                const float lo[3] = {-r, -r, -r}, hi[3] = {r, r, r};
                if (!within_reach(ent->origin, lo, hi, reach_lo, reach_hi)) continue;
            } else if (!within_reach(ent->origin, model->mins, model->maxs, reach_lo, reach_hi)) {
                continue;
            }
            headnode = model->headnode;
        } else {
            // A box packed by the server: half-width, depth below and height
            // above the origin in steps of 8 units.
            float x = 8.0f * (ent->solid & 31);
            float down = 8.0f * ((ent->solid >> 5) & 31);
            float up = 8.0f * ((ent->solid >> 10) & 63) - 32.0f;
            float bmins[3] = {-x, -x, -down};
            float bmaxs[3] = {x, x, up};
            if (!within_reach(ent->origin, bmins, bmaxs, reach_lo, reach_hi)) continue;
            headnode = CM_HeadnodeForBox(bmins, bmaxs);
            angles = no_angles;
        }
        if (result->allsolid) return;

        trace t = CM_TransformedBoxTrace(start, end, mins, maxs, headnode, MASK_PLAYERSOLID, ent->origin, angles);
        if (t.allsolid || t.startsolid || t.fraction < result->fraction) {
            bool was_startsolid = result->startsolid != 0;
            t.ent = hit_marker(ent);
            *result = t;
            if (was_startsolid) result->startsolid = 1;
        }
    }
}

trace predict_trace(const float start[3], const float mins[3], const float maxs[3], const float end[3]) {
    trace t = CM_BoxTrace(start, end, mins, maxs, 0, MASK_PLAYERSOLID);
    if (t.fraction < 1.0f) t.ent = hit_marker(&world_marker);
    clip_to_entities(start, mins, maxs, end, &t);
    return t;
}

int32_t predict_pointcontents(const float point[3]) {
    int32_t contents = CM_PointContents(point, 0);
    for (int i = 0; i < cl.frame.num_entities; i++) {
        const entity_state* ent = frame_entity(i);
        if (ent->solid != SOLID_BRUSH_MODEL) continue;
        const cm_model* model = brush_model(ent);
        if (!model) continue;
        contents |= CM_TransformedPointContents(point, model->headnode, ent->origin, ent->angles);
    }
    return contents;
}

// The view follows the server's own position: prediction is off, or the
// collision model is not the level's.
void follow_server() {
    const player_state& ps = cl.frame.playerstate;
    for (int i = 0; i < 3; i++) {
        cl.predicted_angles[i] = cl.viewangles[i] + short_to_angle(ps.pmove.delta_angles[i]);
        cl.predicted_origin[i] = ps.pmove.origin[i] * 0.125f;
        cl.predicted_velocity[i] = ps.pmove.velocity[i] * 0.125f;
    }
    VectorClear(cl.prediction_error);
}

// The collision model loaded is the one the level names. Until the level's
// map is loaded (a first frame can arrive while it is still being fetched),
// tracing would run against the previous level.
bool level_map_loaded() { return strcmp(CM_MapName(), cl.configstrings[CS_MODELS + 1]) == 0; }

int16_t clamp_move(float v) {
    int32_t n = MSG_Trunc(v);
    return static_cast<int16_t>(n < -MOVE_LIMIT ? -MOVE_LIMIT : n > MOVE_LIMIT ? MOVE_LIMIT : n);
}

void store_origin(uint32_t sequence, const pmove_state& s) {
    int16_t* slot = cl.predicted_origins[sequence & CMD_MASK];
    for (int i = 0; i < 3; i++) slot[i] = s.origin[i];
}

}  // namespace

void CL_PredictMovement() {
    if (cls.state != ca_active) return;
    if (cl_paused && cl_paused->integer) return;

    const player_state& ps = cl.frame.playerstate;
    if (!cl_predict || !cl_predict->integer || (ps.pmove.pm_flags & PMF_NO_PREDICTION) || !level_map_loaded()) {
        follow_server();
        return;
    }

    uint32_t ack = cls.netchan.incoming_acknowledged;
    uint32_t current = cls.netchan.outgoing_sequence;
    if (current - ack >= static_cast<uint32_t>(CMD_BACKUP)) {
        if (cl_showmiss && cl_showmiss->integer) Com_Print("exceeded CMD_BACKUP\n");
        return;
    }

    pmove_context pm{};
    pm.trace = predict_trace;
    pm.pointcontents = predict_pointcontents;
    pm.s = ps.pmove;

    // The commands the server has not acknowledged, oldest first.
    for (uint32_t sequence = ack + 1; sequence != current; sequence++) {
        pm.cmd = cl.cmds[sequence & CMD_MASK];
        Pmove(&pm, &cl.movement_params);
        store_origin(sequence, pm.s);
    }

    // And the command still being accumulated, with the keys held now.
    uint32_t last = current - 1;
    if (cl.cmd.msec) {
        pm.cmd = cl.cmd;
        pm.cmd.forwardmove = clamp_move(cl.move[0]);
        pm.cmd.sidemove = clamp_move(cl.move[1]);
        pm.cmd.upmove = clamp_move(cl.move[2]);
        Pmove(&pm, &cl.movement_params);
        store_origin(current, pm.s);
        last = current;
    }

    // A step up on the ground is smoothed in the view; a step down is not.
    int step = pm.s.origin[2] - cl.predicted_origins[(last - 1) & CMD_MASK][2];
    if (static_cast<int32_t>(last) != cl.predicted_step_frame && step >= STEP_MIN && step <= STEP_MAX &&
        (pm.s.pm_flags & PMF_ON_GROUND)) {
        cl.predicted_step_frame = static_cast<int32_t>(last);
        cl.predicted_step = step * 0.125f;
        cl.predicted_step_time =
            static_cast<uint32_t>(cls.realtime) - static_cast<uint32_t>(MSG_Trunc(cls.frametime * 500));
    }

    for (int i = 0; i < 3; i++) {
        cl.predicted_origin[i] = pm.s.origin[i] * 0.125f;
        cl.predicted_velocity[i] = pm.s.velocity[i] * 0.125f;
        cl.predicted_angles[i] = pm.viewangles[i];
    }
}

void CL_CheckPredictionError() {
    if (!cl_predict || !cl_predict->integer) return;
    const pmove_state& pm = cl.frame.playerstate.pmove;
    if ((pm.pm_flags & PMF_NO_PREDICTION) || !level_map_loaded()) return;

    int16_t* predicted = cl.predicted_origins[cls.netchan.incoming_acknowledged & CMD_MASK];
    int delta[3];
    for (int i = 0; i < 3; i++) delta[i] = pm.origin[i] - predicted[i];

    int limit = cl.attractloop ? PREDICTION_TELEPORT_DEMO : PREDICTION_TELEPORT;
    if (std::abs(delta[0]) + std::abs(delta[1]) + std::abs(delta[2]) > limit) {
        VectorClear(cl.prediction_error);  // a teleport: nothing to smooth
        return;
    }
    if (cl_showmiss && cl_showmiss->integer && (delta[0] || delta[1] || delta[2]))
        Com_Print("prediction miss on %i: %i\n", cl.frame.serverframe, delta[0] + delta[1] + delta[2]);
    for (int i = 0; i < 3; i++) {
        predicted[i] = pm.origin[i];
        cl.prediction_error[i] = delta[i] * 0.125f;
    }
}
