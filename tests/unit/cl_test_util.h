// Shared helpers of the client frame, prediction and input tests (and the
// client frame benchmarks): a fresh client on the command core, and writers
// of svc_frame in both protocols built on the net/ writers, with the merge
// of the entity lists the server uses. No GoogleTest here, so benchmarks can
// use it too.
#pragma once

#include <cstring>
#include <map>
#include <vector>

#include "client/client.h"
#include "core/core.h"
#include "net/delta.h"
#include "net/msg.h"
#include "net/netadr.h"
#include "net/netchan.h"

namespace cl_test {

// The core services, the network's variables and the client's variables,
// once until the reset after the case; then a client with nothing in it, state `state`.
inline void fresh_client(int state = ca_connected, int protocol = PROTOCOL_VERSION_DEFAULT, int minor = 0) {
    // Once until the reset after the case (the input commands are there).
    if (!Cmd_Exists("+forward")) {
        Com_InitCommandCore();
        Com_RegisterVariables();
        Netchan_Init();
        CL_RegisterVariables();
        CL_InitInput();
        R_InstallNull();
    }
    S_InstallNull();
    static const client_state zero_cl{};
    cl = zero_cl;
    cl.maxclients = MAX_CLIENTS;
    std::memset(cl_entities, 0, sizeof cl_entities);
    std::memset(cl_parse_entities, 0, sizeof cl_parse_entities);
    netadr server{};
    server.type = NA_LOOPBACK;
    Netchan_Setup(NS_CLIENT, &cls.netchan, server, protocol, 7);
    cls.state = state;
    cls.serverProtocol = protocol;
    cls.protocolMinor = protocol == PROTOCOL_VERSION_ENHANCED ? minor : 0;
    cls.key_dest = DEST_GAME;
    cls.demoplayback = cls.demorecording = cls.demowaiting = 0;
    cls.disable_servercount = -1;
    userinfo_modified = false;
    // Nothing left over in the server's loopback queue.
    uint8_t data[NETCHAN_PACKET_ENHANCED];
    sizebuf drain;
    SZ_Init(&drain, data, sizeof data);
    netadr from{};
    while (NET_GetPacket(NS_SERVER, &from, &drain) && from.type == NA_LOOPBACK) {
    }
}

// ---- frames ----

using entity_list = std::vector<entity_state>;  // in entity-number order

// What a server sends for one frame.
struct frame_spec {
    int32_t serverframe = 1;
    int32_t deltaframe = -1;  // 0 or less: none
    int suppress = 0;
    std::vector<uint8_t> areabits{0xFF};
    const player_state* from_ps = nullptr;  // the delta frame's player state
    player_state ps{};
    const entity_list* from_ents = nullptr;  // the delta frame's entities
    entity_list ents;
    const entity_state* baselines = nullptr;  // by entity number; null: all zero
};

// The entity list as the server writes it: unchanged entities cost nothing,
// new ones come from their baseline, gone ones are removed.
inline void write_packet_entities(sizebuf* msg, const frame_spec& f) {
    static const entity_state zero{};
    size_t oldi = 0, newi = 0;
    size_t oldn = f.from_ents ? f.from_ents->size() : 0;
    while (newi < f.ents.size() || oldi < oldn) {
        const entity_state* newent = newi < f.ents.size() ? &f.ents[newi] : nullptr;
        const entity_state* oldent = oldi < oldn ? &(*f.from_ents)[oldi] : nullptr;
        int newnum = newent ? newent->number : 9999;
        int oldnum = oldent ? oldent->number : 9999;
        if (newnum == oldnum) {
            MSG_WriteDeltaEntity(oldent, newent, msg, false, false);
            oldi++, newi++;
        } else if (newnum < oldnum) {
            MSG_WriteDeltaEntity(f.baselines ? &f.baselines[newnum] : &zero, newent, msg, true, true);
            newi++;
        } else {
            MSG_WriteDeltaEntity(oldent, nullptr, msg, true, false);
            oldi++;
        }
    }
    MSG_WriteShort(msg, 0);
}

// svc_frame of protocol 34, after the command byte.
inline void write_frame34(sizebuf* msg, const frame_spec& f) {
    MSG_WriteLong(msg, f.serverframe);
    MSG_WriteLong(msg, f.deltaframe);
    MSG_WriteByte(msg, f.suppress);
    MSG_WriteByte(msg, static_cast<int>(f.areabits.size()));
    SZ_Write(msg, f.areabits.data(), static_cast<int>(f.areabits.size()));
    MSG_WriteByte(msg, svc_playerinfo);
    MSG_WriteDeltaPlayerstate_Default(f.from_ps, &f.ps, msg);
    MSG_WriteByte(msg, svc_packetentities);
    write_packet_entities(msg, f);
}

// The protocol-35 player state: the fields the tests use, each sent when it
// changed (pm_type, origin and velocity with their third parts as extra
// bits, pm_flags, gravity, delta angles, view offset, view angles, gun
// offset and angles, fov, stats). Returns the extra flags the frame header
// must carry.
inline unsigned write_playerstate35(sizebuf* msg, const player_state* from, const player_state& to) {
    static const player_state zero{};
    if (!from) from = &zero;
    const pmove_state &pm = to.pmove, &opm = from->pmove;
    unsigned flags = 0, extra = 0;
    if (pm.pm_type != opm.pm_type) flags |= PS_M_TYPE;
    if (pm.origin[0] != opm.origin[0] || pm.origin[1] != opm.origin[1]) flags |= PS_M_ORIGIN;
    if (pm.origin[2] != opm.origin[2]) extra |= EPS_PMOVE_ORIGIN2;
    if (pm.velocity[0] != opm.velocity[0] || pm.velocity[1] != opm.velocity[1]) flags |= PS_M_VELOCITY;
    if (pm.velocity[2] != opm.velocity[2]) extra |= EPS_PMOVE_VELOCITY2;
    if (pm.pm_flags != opm.pm_flags) flags |= PS_M_FLAGS;
    if (pm.gravity != opm.gravity) flags |= PS_M_GRAVITY;
    if (std::memcmp(pm.delta_angles, opm.delta_angles, sizeof pm.delta_angles)) flags |= PS_M_DELTA_ANGLES;
    for (int i = 0; i < 3; i++)
        if (MSG_Trunc(to.viewoffset[i] * 4) != MSG_Trunc(from->viewoffset[i] * 4)) flags |= PS_VIEWOFFSET;
    if (MSG_Angle16Bits(to.viewangles[0]) != MSG_Angle16Bits(from->viewangles[0]) ||
        MSG_Angle16Bits(to.viewangles[1]) != MSG_Angle16Bits(from->viewangles[1]))
        flags |= PS_VIEWANGLES;
    if (MSG_Angle16Bits(to.viewangles[2]) != MSG_Angle16Bits(from->viewangles[2])) extra |= EPS_VIEWANGLE2;
    for (int i = 0; i < 3; i++) {
        if (MSG_Trunc(to.gunoffset[i] * 4) != MSG_Trunc(from->gunoffset[i] * 4)) extra |= EPS_GUNOFFSET;
        if (MSG_Trunc(to.gunangles[i] * 4) != MSG_Trunc(from->gunangles[i] * 4)) extra |= EPS_GUNANGLES;
    }
    if (MSG_Trunc(to.fov) != MSG_Trunc(from->fov)) flags |= PS_FOV;
    if (std::memcmp(to.stats, from->stats, sizeof to.stats)) extra |= EPS_STATS;

    auto chars = [msg](const float v[3]) {
        for (int i = 0; i < 3; i++) MSG_WriteByte(msg, MSG_Trunc(v[i] * 4));
    };
    MSG_WriteShort(msg, static_cast<int>(flags));
    if (flags & PS_M_TYPE) MSG_WriteByte(msg, pm.pm_type);
    if (flags & PS_M_ORIGIN) MSG_WriteShort(msg, pm.origin[0]), MSG_WriteShort(msg, pm.origin[1]);
    if (extra & EPS_PMOVE_ORIGIN2) MSG_WriteShort(msg, pm.origin[2]);
    if (flags & PS_M_VELOCITY) MSG_WriteShort(msg, pm.velocity[0]), MSG_WriteShort(msg, pm.velocity[1]);
    if (extra & EPS_PMOVE_VELOCITY2) MSG_WriteShort(msg, pm.velocity[2]);
    if (flags & PS_M_FLAGS) MSG_WriteByte(msg, pm.pm_flags);
    if (flags & PS_M_GRAVITY) MSG_WriteShort(msg, pm.gravity);
    if (flags & PS_M_DELTA_ANGLES)
        for (int16_t v : pm.delta_angles) MSG_WriteShort(msg, v);
    if (flags & PS_VIEWOFFSET) chars(to.viewoffset);
    if (flags & PS_VIEWANGLES) MSG_WriteAngle16(msg, to.viewangles[0]), MSG_WriteAngle16(msg, to.viewangles[1]);
    if (extra & EPS_VIEWANGLE2) MSG_WriteAngle16(msg, to.viewangles[2]);
    if (extra & EPS_GUNOFFSET) chars(to.gunoffset);
    if (extra & EPS_GUNANGLES) chars(to.gunangles);
    if (flags & PS_FOV) MSG_WriteByte(msg, MSG_Trunc(to.fov));
    if (extra & EPS_STATS) {
        uint32_t bits = 0;
        for (int i = 0; i < MAX_STATS; i++)
            if (to.stats[i] != from->stats[i]) bits |= 1u << i;
        MSG_WriteLong(msg, static_cast<int32_t>(bits));
        for (int i = 0; i < MAX_STATS; i++)
            if (bits & (1u << i)) MSG_WriteShort(msg, to.stats[i]);
    }
    return extra;
}

// svc_frame of protocol 35, after the command byte; returns the extra bits
// the command byte carries (its top three bits, shifted down).
inline int write_frame35(sizebuf* msg, const frame_spec& f) {
    uint32_t offset = f.deltaframe <= 0 ? 31u : static_cast<uint32_t>(f.serverframe - f.deltaframe);
    MSG_WriteLong(msg, static_cast<int32_t>((static_cast<uint32_t>(f.serverframe) & 0x07FFFFFF) | (offset << 27)));
    int packed_at = msg->cursize;
    MSG_WriteByte(msg, 0);
    MSG_WriteByte(msg, static_cast<int>(f.areabits.size()));
    SZ_Write(msg, f.areabits.data(), static_cast<int>(f.areabits.size()));
    unsigned extra = write_playerstate35(msg, f.from_ps, f.ps);
    msg->data[packed_at] = static_cast<uint8_t>((f.suppress & 0x0F) | ((extra & 0x0F) << 4));
    write_packet_entities(msg, f);
    return static_cast<int>(extra >> 4) & 0x07;
}

// A message buffer with its own storage, read from the start.
struct message {
    uint8_t data[16384];
    sizebuf buf;
    message() { SZ_Init(&buf, data, sizeof data); }
    void rewind() { MSG_BeginReading(&buf); }
};

}  // namespace cl_test
