// Entity frames: parsing svc_frame in both protocols into the frame ring and
// the parsed-entity ring, the delta base and its checks, per-entity history
// for interpolation, entity events, the interpolation fraction, the view
// origin and angles, and where an entity is for sound.
//
// Index of this file:
//   1. rings and small helpers
//   2. packet entities (the merge of the base list and the delta list)
//   3. entity events and entering the game
//   4. the frame: header, delta base, player state
//   5. interpolation and the view
//   6. entity origins for sound
//
// Every number a frame carries comes from outside: frame numbers index the
// ring through unsigned masks, entity numbers must rise within a list, and a
// message that ends inside a record is a drop error. A frame whose delta
// base is missing, stale, or itself incomplete is stored but stays invalid:
// it is never drawn and never acknowledged, so the next command asks for a
// full frame.
#include <cmath>
#include <cstdlib>

#include "client/client.h"

namespace {

// ---------------------------------------------------------------------------
// 1. rings and small helpers

constexpr int CL_PARSE_ENTITIES_MASK = MAX_PARSE_ENTITIES - 1;
// A delta base whose states were written more than this many states ago may
// have been overwritten in the ring by now.
constexpr uint32_t CL_PARSE_ENTITIES_WINDOW = MAX_PARSE_ENTITIES - 128;
constexpr int CL_NOT_IN_VIEW = -99;  // centity.serverframe: never interpolate from the old state
constexpr int CL_LERP_LIMIT = 512;   // units an entity may move between frames and still be interpolated
constexpr int CL_VIEW_LERP_LIMIT = 256 * 8;  // 1/8 units the player may move between frames: more is a teleport
constexpr int PROTOCOL_OLD_DEMO = 26;        // old recordings: no suppress-count byte
constexpr uint32_t FRAME_NUMBER_MASK = 0x07FFFFFF;  // protocol 35: the frame word's low 27 bits
constexpr uint32_t FRAME_NO_DELTA = 31;             // protocol 35: the offset that means "no delta base"
constexpr int SERVER_STATE_DEMO = 4;                // the local server plays a demo (the server's ss_demo)

// Entity events.
constexpr int EV_ITEM_RESPAWN = 1;
constexpr int EV_FOOTSTEP = 2;
constexpr int EV_FALLSHORT = 3;
constexpr int EV_FALL = 4;
constexpr int EV_FALLFAR = 5;
constexpr int EV_PLAYER_TELEPORT = 6;
constexpr int EV_OTHER_TELEPORT = 7;

constexpr int32_t RF_FRAMELERP = 0x40;  // old_origin is where the frame interpolates from
constexpr int32_t SOLID_BRUSH_MODEL = 31;  // entity_state.solid of an inline model

inline client_frame_record* frame_slot(int32_t serverframe) {
    return &cl.frames[static_cast<uint32_t>(serverframe) & CL_UPDATE_MASK];
}
inline entity_state* parse_slot(uint32_t index) { return &cl_parse_entities[index & CL_PARSE_ENTITIES_MASK]; }
// The frame number before n, without signed overflow.
inline int32_t frame_before(int32_t n) { return static_cast<int32_t>(static_cast<uint32_t>(n) - 1u); }
// a - b for running millisecond counts that may wrap.
inline int32_t time_diff(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
inline net_protocol server_protocol() {
    if (cls.serverProtocol == PROTOCOL_VERSION_ENHANCED) return {PROTOCOL_VERSION_ENHANCED, cls.protocolMinor};
    return NET_PROTOCOL_DEFAULT;
}
inline bool shownet(int level) { return cl_shownet && cl_shownet->integer >= level; }
inline bool developer() { return com_developer && com_developer->integer; }

// ---------------------------------------------------------------------------
// 2. packet entities

// Stores the next state of the new frame: the delta from `old` (null: from
// nothing), then the entity's history.
void CL_DeltaEntity(sizebuf* msg, client_frame_record* frame, int newnum, const entity_state* old, uint32_t bits) {
    centity* ent = &cl_entities[newnum];
    entity_state* state = parse_slot(cl.parse_entities);
    cl.parse_entities++;
    frame->num_entities++;
    MSG_ParseDeltaEntity(msg, old, state, newnum, bits, server_protocol());

    // A new model, a jump or a teleport: no interpolation from the old state.
    bool was_in_previous = ent->serverframe == frame_before(frame->serverframe);
    const entity_state& cur = ent->current;
    bool jumped = std::abs(static_cast<int>(state->origin[0] - cur.origin[0])) > CL_LERP_LIMIT ||
                  std::abs(static_cast<int>(state->origin[1] - cur.origin[1])) > CL_LERP_LIMIT ||
                  std::abs(static_cast<int>(state->origin[2] - cur.origin[2])) > CL_LERP_LIMIT;
    if (jumped || state->modelindex != cur.modelindex || state->modelindex2 != cur.modelindex2 ||
        state->modelindex3 != cur.modelindex3 || state->modelindex4 != cur.modelindex4 ||
        state->event == EV_PLAYER_TELEPORT || state->event == EV_OTHER_TELEPORT)
        ent->serverframe = CL_NOT_IN_VIEW;

    if (ent->serverframe != frame_before(frame->serverframe)) {
        // Not in the previous frame (or forced out of it): interpolation and
        // trails start from where the server says the entity came from, but
        // an entity that jumped or teleported is simply where it is now (its
        // old origin is still the far-away previous one).
        ent->trailcount = 1024;
        ent->prev = *state;
        const float* start =
            state->event == EV_OTHER_TELEPORT || (jumped && was_in_previous) ? state->origin : state->old_origin;
        VectorCopy(start, ent->prev.origin);
        VectorCopy(start, ent->lerp_origin);
    } else {
        ent->prev = ent->current;
    }
    ent->current = *state;
    ent->serverframe = frame->serverframe;
}

// Merges the base frame's entity list (null: none) with the delta list of
// the message into the new frame. Both lists are in entity-number order, so
// this is one pass.
void CL_ParsePacketEntities(sizebuf* msg, const client_frame_record* oldframe, client_frame_record* newframe) {
    newframe->parse_entities = cl.parse_entities;
    newframe->num_entities = 0;

    constexpr int EXHAUSTED = 99999;
    int oldindex = 0;
    const entity_state* oldstate = nullptr;
    int oldnum = EXHAUSTED;
    auto next_old = [&] {
        if (!oldframe || oldindex >= oldframe->num_entities) {
            oldnum = EXHAUSTED;
            return;
        }
        oldstate = parse_slot(oldframe->parse_entities + static_cast<uint32_t>(oldindex));
        oldnum = oldstate->number;
        oldindex++;
    };
    next_old();

    int lastnum = 0;
    for (;;) {
        uint32_t bits = 0;
        int newnum = CL_ParseEntityBits(msg, &bits);
        if (MSG_ReadPastEnd(msg)) Com_Error(ERROR_DROP, "CL_ParsePacketEntities: end of message");
        if (!newnum) break;
        // Numbers rise through a list; a repeated or falling number would let
        // one frame cycle the ring over its own states.
        if (newnum <= lastnum) Com_Error(ERROR_DROP, "CL_ParsePacketEntities: bad entity order");
        lastnum = newnum;

        while (oldnum < newnum) {
            if (shownet(3)) Com_Print("   unchanged: %i\n", oldnum);
            CL_DeltaEntity(msg, newframe, oldnum, oldstate, 0);
            next_old();
        }

        if (bits & U_REMOVE) {
            if (shownet(3)) Com_Print("   remove: %i\n", newnum);
            // Only an entity of the base can be removed; a removal of one the
            // base does not hold changes nothing (and keeps the next one).
            if (oldnum == newnum)
                next_old();
            else
                Com_DPrint("U_REMOVE: oldnum != newnum\n");
            continue;
        }

        if (oldnum == newnum) {
            if (shownet(3)) Com_Print("   delta: %i\n", newnum);
            CL_DeltaEntity(msg, newframe, newnum, oldstate, bits);
            next_old();
        } else {  // oldnum > newnum: the entity enters view
            if (shownet(3)) Com_Print("   baseline: %i\n", newnum);
            CL_DeltaEntity(msg, newframe, newnum, &cl_entities[newnum].baseline, bits);
        }
    }

    // Whatever the base still holds stays as it was.
    while (oldnum != EXHAUSTED) {
        if (shownet(3)) Com_Print("   unchanged: %i\n", oldnum);
        CL_DeltaEntity(msg, newframe, oldnum, oldstate, 0);
        next_old();
    }
}

// ---------------------------------------------------------------------------
// 3. entity events and entering the game

void start_event_sound(int entity, int channel, const char* name, float attenuation) {
    sound_handle* sound = snd.RegisterSound(name);
    if (sound) snd.StartSound(nullptr, entity, channel, sound, 1.0f, attenuation, 0.0f);
}

void CL_EntityEvent(const entity_state* ent) {
    static const char* const footsteps[4] = {"player/step1.wav", "player/step2.wav", "player/step3.wav",
                                             "player/step4.wav"};
    switch (ent->event) {
        case EV_ITEM_RESPAWN:  // the respawn particles belong to the particle effects
            start_event_sound(ent->number, CHAN_WEAPON, "items/respawn1.wav", ATTN_IDLE);
            break;
        case EV_FOOTSTEP:
            if (cl_footsteps && cl_footsteps->integer)
                start_event_sound(ent->number, CHAN_BODY, footsteps[Com_Random() & 3], ATTN_NORM);
            break;
        case EV_FALLSHORT:
            start_event_sound(ent->number, CHAN_AUTO, "player/land1.wav", ATTN_NORM);
            break;
        case EV_FALL:
            start_event_sound(ent->number, CHAN_AUTO, "*fall2.wav", ATTN_NORM);
            break;
        case EV_FALLFAR:
            start_event_sound(ent->number, CHAN_AUTO, "*fall1.wav", ATTN_NORM);
            break;
        case EV_PLAYER_TELEPORT:  // the teleport particles belong to the particle effects
            start_event_sound(ent->number, CHAN_WEAPON, "misc/tele1.wav", ATTN_IDLE);
            break;
        default:
            break;
    }
}

void CL_FireEntityEvents(const client_frame_record* frame) {
    for (int i = 0; i < frame->num_entities; i++) {
        const entity_state* s = parse_slot(frame->parse_entities + static_cast<uint32_t>(i));
        if (s->event) CL_EntityEvent(s);
    }
}

// The first valid frame of a connection: the game is on.
void CL_EnterGame() {
    cls.state = ca_active;
    cl.force_refdef = 1;
    const pmove_state& pm = cl.frame.playerstate.pmove;
    for (int i = 0; i < 3; i++) {
        cl.predicted_origin[i] = pm.origin[i] * 0.125f;
        cl.predicted_angles[i] = cl.frame.playerstate.viewangles[i];
    }
    // What was accumulated while loading (time, mouse movement) is not a
    // move of this game.
    cl.cmd = usercmd{};
    // The plaque of an earlier server goes once this level is prepared.
    if (cls.disable_servercount != cl.servercount && cl.refresh_prepped) cls.disable_screen = 0;
    if (!cl.attractloop) Cmd_CheckTriggers("#cl_enterlevel");
    cl.sound_prepped = 1;
}

}  // namespace

// ---------------------------------------------------------------------------
// 4. the frame: header, delta base, player state

void CL_ParseFrame(sizebuf* msg, int extrabits) {
    cl.frame = client_frame_record{};
    unsigned psextra = 0;

    if (cls.serverProtocol == PROTOCOL_VERSION_ENHANCED) {
        uint32_t word = static_cast<uint32_t>(MSG_ReadLong(msg));
        uint32_t offset = word >> 27;
        cl.frame.serverframe = static_cast<int32_t>(word & FRAME_NUMBER_MASK);
        cl.frame.deltaframe = offset == FRAME_NO_DELTA ? -1 : cl.frame.serverframe - static_cast<int32_t>(offset);
        int packed = MSG_ReadByte(msg) & 0xFF;
        cl.suppress_count = packed & 0x0F;
        psextra = static_cast<unsigned>(packed >> 4) | ((static_cast<unsigned>(extrabits) & 0x07) << 4);
    } else {
        cl.frame.serverframe = MSG_ReadLong(msg);
        cl.frame.deltaframe = MSG_ReadLong(msg);
        if (cls.serverProtocol != PROTOCOL_OLD_DEMO) cl.suppress_count = MSG_ReadByte(msg);
    }
    cl.servertime = static_cast<int32_t>(static_cast<uint32_t>(cl.frame.serverframe) * 100u);
    if (shownet(3)) Com_Print("   frame:%i  delta:%i\n", cl.frame.serverframe, cl.frame.deltaframe);

    // The delta base. Its entities and player state are the base even when
    // the frame ends up invalid, so the message is read to its end either way.
    const client_frame_record* old = nullptr;
    if (cl.frame.deltaframe <= 0) {
        cl.frame.valid = 1;
        cls.demowaiting = 0;  // a waiting demo recording may start on a full frame
    } else {
        old = frame_slot(cl.frame.deltaframe);
        if (cl.frame.deltaframe == cl.frame.serverframe) Com_DPrint("Delta from current frame (should not happen).\n");
        bool base_valid = old->valid != 0;
        if (!base_valid) Com_Print("Delta from invalid frame (not supposed to happen!).\n");
        if (old->serverframe != cl.frame.deltaframe) {
            Com_DPrint("Delta frame too old.\n");
        } else if (cl.parse_entities - old->parse_entities > CL_PARSE_ENTITIES_WINDOW) {
            Com_DPrint("Delta parse_entities too old.\n");
        } else if (base_valid) {
            // A base that was itself incomplete cannot make this one whole.
            cl.frame.valid = 1;
        }
    }

    // Keep the client clock within the last server frame.
    if (time_diff(cl.time, cl.servertime) > 0)
        cl.time = cl.servertime;
    else if (time_diff(cl.time, cl.servertime) < -100)
        cl.time = time_diff(cl.servertime, 100);

    int areabytes = MSG_ReadByte(msg);
    if (MSG_ReadPastEnd(msg)) Com_Error(ERROR_DROP, "CL_ParseFrame: read past end of message");
    if (areabytes > static_cast<int>(sizeof cl.frame.areabits))
        Com_Error(ERROR_DROP, "CL_ParseFrame: invalid areabits length");
    if (msg->readcount + areabytes > msg->cursize) Com_Error(ERROR_DROP, "CL_ParseFrame: read past end of message");
    MSG_ReadData(msg, cl.frame.areabits, areabytes);

    const player_state* oldps = old ? &old->playerstate : nullptr;
    if (cls.serverProtocol == PROTOCOL_VERSION_ENHANCED) {
        unsigned flags = static_cast<unsigned>(MSG_ReadShort(msg)) & 0xFFFF;
        MSG_ParseDeltaPlayerstate_Enhanced(msg, oldps, &cl.frame.playerstate, flags, psextra);
    } else {
        int cmd = MSG_ReadByte(msg);
        if (cmd != svc_playerinfo) Com_Error(ERROR_DROP, "CL_ParseFrame: 0x%.2x not playerinfo", cmd & 0xFF);
        if (shownet(2)) Com_Print("%3i:%s\n", msg->readcount - 1, "svc_playerinfo");
        unsigned flags = static_cast<unsigned>(MSG_ReadShort(msg)) & 0xFFFF;
        MSG_ParseDeltaPlayerstate_Default(msg, oldps, &cl.frame.playerstate, flags);
    }
    if (MSG_ReadPastEnd(msg)) Com_Error(ERROR_DROP, "CL_ParseFrame: read past end of message");

    if (cls.serverProtocol != PROTOCOL_VERSION_ENHANCED) {
        int cmd = MSG_ReadByte(msg);
        if (cmd != svc_packetentities)
            Com_Error(ERROR_DROP, "CL_ParseFrame: 0x%.2x not packetentities", cmd & 0xFF);
        if (shownet(2)) Com_Print("%3i:%s\n", msg->readcount - 1, "svc_packetentities");
    }
    CL_ParsePacketEntities(msg, old, &cl.frame);

    *frame_slot(cl.frame.serverframe) = cl.frame;

    if (!cl.frame.valid) return;
    if (cls.state < ca_active) CL_EnterGame();
    CL_FireEntityEvents(&cl.frame);
    CL_CheckPredictionError();
}

// ---------------------------------------------------------------------------
// 5. interpolation and the view

namespace {

bool demo_plays() { return cls.demoplayback || Com_GetServerState() == SERVER_STATE_DEMO; }

void CL_CalcViewValues() {
    const player_state* ps = &cl.frame.playerstate;
    const client_frame_record* oldframe = frame_slot(frame_before(cl.frame.serverframe));
    if (oldframe->serverframe != frame_before(cl.frame.serverframe) || !oldframe->valid) oldframe = &cl.frame;
    const player_state* ops = &oldframe->playerstate;
    for (int i = 0; i < 3; i++)
        if (std::abs(ops->pmove.origin[i] - ps->pmove.origin[i]) > CL_VIEW_LERP_LIMIT) ops = ps;  // a teleport

    float lerp = cl.lerpfrac;
    bool live = !demo_plays();
    if (live && cl_predict && cl_predict->integer && !(ps->pmove.pm_flags & PMF_NO_PREDICTION)) {
        float backlerp = 1.0f - lerp;
        for (int i = 0; i < 3; i++)
            cl.refdef.vieworg[i] = cl.predicted_origin[i] + ops->viewoffset[i] +
                                   lerp * (ps->viewoffset[i] - ops->viewoffset[i]) -
                                   backlerp * cl.prediction_error[i];
        // A step up is climbed over 100 ms rather than at once.
        uint32_t since_step = static_cast<uint32_t>(cls.realtime) - cl.predicted_step_time;
        if (since_step < 100) cl.refdef.vieworg[2] -= cl.predicted_step * (100 - since_step) * 0.01f;
    } else {
        for (int i = 0; i < 3; i++) {
            float from = ops->pmove.origin[i] * 0.125f + ops->viewoffset[i];
            float to = ps->pmove.origin[i] * 0.125f + ps->viewoffset[i];
            cl.refdef.vieworg[i] = from + lerp * (to - from);
        }
    }

    if (!live) {
        // While SHIFT is held the mouse looks around a demo freely.
        if (Key_IsDown(K_SHIFT)) {
            VectorCopy(cl.predicted_angles, cl.refdef.viewangles);
        } else {
            for (int i = 0; i < 3; i++) cl.refdef.viewangles[i] = LerpAngle(ops->viewangles[i], ps->viewangles[i], lerp);
        }
    } else if (ps->pmove.pm_type < PM_DEAD) {
        VectorCopy(cl.predicted_angles, cl.refdef.viewangles);
    } else if (ops->pmove.pm_type > PM_SPECTATOR || cls.serverProtocol != PROTOCOL_VERSION_ENHANCED) {
        for (int i = 0; i < 3; i++) cl.refdef.viewangles[i] = LerpAngle(ops->viewangles[i], ps->viewangles[i], lerp);
    } else {
        for (int i = 0; i < 3; i++)
            cl.refdef.viewangles[i] = LerpAngle(cl.predicted_angles[i], ps->viewangles[i], lerp);
    }
    for (int i = 0; i < 3; i++) cl.refdef.viewangles[i] += LerpAngle(ops->kick_angles[i], ps->kick_angles[i], lerp);

    AngleVectors(cl.refdef.viewangles, cl.v_forward, cl.v_right, cl.v_up);
    cl.refdef.fov_x = ops->fov + lerp * (ps->fov - ops->fov);
    for (int i = 0; i < 4; i++) cl.refdef.blend[i] = ps->blend[i];
}

}  // namespace

void CL_AddEntities() {
    if (cls.state != ca_active) return;  // no frame to show yet

    int32_t ahead = time_diff(cl.time, cl.servertime);
    if (ahead > 0) {
        if (cl_showclamp && cl_showclamp->integer) Com_Print("high clamp %i\n", ahead);
        cl.time = cl.servertime;
        cl.lerpfrac = 1.0f;
    } else if (ahead < -100) {
        if (cl_showclamp && cl_showclamp->integer) Com_Print("low clamp %i\n", -100 - ahead);
        cl.time = time_diff(cl.servertime, 100);
        cl.lerpfrac = 0.0f;
    } else {
        cl.lerpfrac = 1.0f + ahead * 0.01f;
    }
    if (cl_timedemo && cl_timedemo->integer) cl.lerpfrac = 1.0f;

    CL_CalcViewValues();
    // The render entities, the view weapon, effects, lights and light styles
    // are added to the view by the view code once it exists.
}

// ---------------------------------------------------------------------------
// 6. entity origins for sound

void CL_GetEntityOrigin(int entity, float origin[3]) {
    if (entity < 0 || entity >= MAX_EDICTS) Com_Error(ERROR_DROP, "CL_GetEntityOrigin: ent = %i", entity);
    if (entity == cl.playernum + 1) {
        VectorCopy(cl.refdef.vieworg, origin);
        return;
    }
    const centity* ent = &cl_entities[entity];
    const float* from = (ent->current.renderfx & (RF_FRAMELERP | RF_BEAM)) ? ent->current.old_origin : ent->prev.origin;
    for (int i = 0; i < 3; i++) origin[i] = from[i] + cl.lerpfrac * (ent->current.origin[i] - from[i]);

    // A brush model's origin is usually zero: the sound comes from its middle.
    if (ent->current.solid == SOLID_BRUSH_MODEL) {
        int index = ent->current.modelindex;
        const cm_model* model = index >= 0 && index < MAX_MODELS ? cl.model_clip[index] : nullptr;
        if (model)
            for (int i = 0; i < 3; i++) origin[i] += 0.5f * (model->mins[i] + model->maxs[i]);
    }
}
