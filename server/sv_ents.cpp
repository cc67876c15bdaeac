// Snapshot building: which entities each client may see (its area, a "fat"
// PVS around its eye, the PHS for beams, a distance cut for sound-only
// entities), kept in the per-client frame ring over one shared entity ring,
// and written as a delta against the frame the client last acknowledged.
//
// A snapshot that does not fit the room the packet has left is cut after the
// last entity that fits; the frame record is then rewritten to hold exactly
// what the client will have, so later deltas stay true.
#include <cstring>

#include "net/delta.h"
#include "server/server.h"

namespace {

constexpr int DELTA_WINDOW = 13;      // frames a delta base may be old
constexpr int FAT_PVS_LEAFS = 64;
constexpr float FAT_PVS_RADIUS = 8;
constexpr float SOUND_ONLY_RANGE = 400;
// The most one entity delta can take (header, number and every field),
// and the end marker of the entity list.
constexpr int MAX_ENTITY_DELTA = 64;
constexpr int ENTITY_LIST_END = 2;
// Frame header (at most 32 area bytes), the largest player-state delta and
// the entity list's opcode and end: less room than this sends no snapshot.
constexpr int MIN_SNAPSHOT_ROOM = 43 + 160 + 1 + ENTITY_LIST_END;

uint8_t fatpvs[MAX_VIS_ROW];
uint8_t clientphs[MAX_VIS_ROW];
entity_state merged[MAX_EDICTS];  // a cut snapshot's entities, rebuilt

bool bit_set(const uint8_t* row, int bit) { return bit >= 0 && (row[bit >> 3] & (1 << (bit & 7))); }

entity_state* ring_state(uint64_t running_index) {
    return &svs.client_entities[running_index % svs.num_client_entities];
}

}  // namespace

// ---------------------------------------------------------------------------
// Visibility

// The union of the PVS rows of every leaf within 8 units of the origin, so a
// client standing on a cluster border sees both sides.
static void SV_FatPVS(const float origin[3]) {
    float mins[3], maxs[3];
    for (int i = 0; i < 3; i++) {
        mins[i] = origin[i] - FAT_PVS_RADIUS;
        maxs[i] = origin[i] + FAT_PVS_RADIUS;
    }
    int leafs[FAT_PVS_LEAFS];
    int count = CM_BoxLeafnums(mins, maxs, leafs, FAT_PVS_LEAFS, nullptr);
    if (count < 1) Com_Error(ERROR_FATAL, "SV_FatPVS: count < 1");

    int longs = (CM_NumClusters() + 31) >> 5;
    size_t row_bytes = static_cast<size_t>(longs) * 4;
    if (row_bytes > sizeof fatpvs) row_bytes = sizeof fatpvs;

    for (int i = 0; i < count; i++) leafs[i] = CM_LeafCluster(leafs[i]);
    memcpy(fatpvs, CM_ClusterPVS(leafs[0]), row_bytes);
    for (int i = 1; i < count; i++) {
        int j = 0;
        while (j < i && leafs[i] != leafs[j]) j++;
        if (j != i) continue;  // that cluster is in already
        const uint8_t* row = CM_ClusterPVS(leafs[i]);
        for (size_t k = 0; k < row_bytes; k++) fatpvs[k] |= row[k];
    }
}

static bool entity_visible(const edict* ent, int clientarea, const float eye[3]) {
    if (!CM_AreasConnected(clientarea, ent->areanum)) {
        if (!ent->areanum2 || !CM_AreasConnected(clientarea, ent->areanum2)) return false;
    }

    if (ent->s.renderfx & RF_BEAM) {
        // A beam is seen wherever it can be heard.
        if (ent->num_clusters == -1) return CM_HeadnodeVisible(ent->headnode, clientphs) != 0;
        return ent->num_clusters > 0 && bit_set(clientphs, ent->clusternums[0]);
    }

    if (ent->num_clusters == -1) {
        if (!CM_HeadnodeVisible(ent->headnode, fatpvs)) return false;
    } else {
        int count = ent->num_clusters < MAX_ENT_CLUSTERS ? ent->num_clusters : MAX_ENT_CLUSTERS;
        int i = 0;
        while (i < count && !bit_set(fatpvs, ent->clusternums[i])) i++;
        if (i == count) return false;
    }

    // Something only heard is not sent from far away.
    if (!ent->s.modelindex) {
        float delta[3];
        VectorSubtract(eye, ent->s.origin, delta);
        if (VectorLength(delta) > SOUND_ONLY_RANGE) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Building

void SV_BuildClientFrame(client_slot* cl) {
    edict* clent = cl->edict;
    if (!clent || !clent->client) return;  // not in the game yet

    client_frame* frame = &cl->frames[sv.framenum & UPDATE_MASK];
    frame->senttime = svs.realtime;

    const player_state& ps = clent->client->ps;
    float eye[3];
    for (int i = 0; i < 3; i++) eye[i] = ps.pmove.origin[i] * 0.125f + ps.viewoffset[i];

    int leafnum = CM_PointLeafnum(eye);
    int clientarea = CM_LeafArea(leafnum);
    int clientcluster = CM_LeafCluster(leafnum);

    frame->areabytes = CM_WriteAreaBits(frame->areabits, clientarea);
    frame->ps = ps;

    SV_FatPVS(eye);
    int phs_bytes = (CM_NumClusters() + 7) >> 3;
    if (phs_bytes > MAX_VIS_ROW) phs_bytes = MAX_VIS_ROW;
    memcpy(clientphs, CM_ClusterPHS(clientcluster), static_cast<size_t>(phs_bytes));

    frame->num_entities = 0;
    frame->first_entity = svs.next_client_entities;

    int count = SV_NumEdicts();
    for (int e = 1; e < count; e++) {
        edict* ent = EDICT_NUM(e);
        if (ent->svflags & SVF_NOCLIENT) continue;
        if (!ent->s.modelindex && !ent->s.effects && !ent->s.sound && !ent->s.event) continue;
        if (ent != clent && !entity_visible(ent, clientarea, eye)) continue;

        if (ent->s.number != e) {
            Com_DPrint("FIXING ENT->S.NUMBER!!!\n");
            ent->s.number = e;
        }
        entity_state* state = ring_state(svs.next_client_entities);
        *state = ent->s;
        // The client does not predict against its own missiles.
        if (ent->owner == clent) state->solid = 0;
        svs.next_client_entities++;
        frame->num_entities++;
    }
}

// ---------------------------------------------------------------------------
// Writing

// The frame the client acknowledged, when a delta against it is sound: newer
// than 13 frames ago, older than this one, and with its entities still in
// the ring.
static client_frame* delta_base(client_slot* cl, int32_t* base_number) {
    *base_number = -1;
    int64_t acked = cl->lastframe;
    int64_t current = sv.framenum;
    if (acked <= 0 || acked >= current || current - acked >= DELTA_WINDOW) return nullptr;
    client_frame* base = &cl->frames[acked & UPDATE_MASK];
    if (svs.next_client_entities - base->first_entity > svs.num_client_entities) return nullptr;
    *base_number = static_cast<int32_t>(acked);
    return base;
}

// Writes the entity list; returns false when it was cut for room.
static bool SV_EmitPacketEntities(const client_frame* from, client_frame* to, sizebuf* msg) {
    MSG_WriteByte(msg, svc_packetentities);

    int from_count = from ? from->num_entities : 0;
    int maxclients = sv_maxclients->integer;
    int newindex = 0, oldindex = 0;
    bool cut = false;
    while (newindex < to->num_entities || oldindex < from_count) {
        if (msg->maxsize - msg->cursize < MAX_ENTITY_DELTA + ENTITY_LIST_END) {
            cut = true;
            break;
        }
        const entity_state* newent = newindex < to->num_entities ? ring_state(to->first_entity + newindex) : nullptr;
        const entity_state* oldent = oldindex < from_count ? ring_state(from->first_entity + oldindex) : nullptr;
        int newnum = newent ? newent->number : 9999;
        int oldnum = oldent ? oldent->number : 9999;

        if (newnum == oldnum) {
            // Unchanged entities cost nothing.
            MSG_WriteDeltaEntity(oldent, newent, msg, false, newent->number <= maxclients);
            oldindex++;
            newindex++;
        } else if (newnum < oldnum) {
            MSG_WriteDeltaEntity(&sv.baselines[newnum], newent, msg, true, true);
            newindex++;
        } else {
            MSG_WriteDeltaEntity(oldent, nullptr, msg, true, false);
            oldindex++;
        }
    }
    MSG_WriteShort(msg, 0);

    if (cut) {
        // The client keeps the base's entities we did not reach unchanged:
        // record exactly that, in number order, as this frame's list.
        int n = 0;
        for (int i = 0; i < newindex; i++) merged[n++] = *ring_state(to->first_entity + i);
        for (int i = oldindex; i < from_count && n < MAX_EDICTS; i++) merged[n++] = *ring_state(from->first_entity + i);
        to->first_entity = svs.next_client_entities;
        for (int i = 0; i < n; i++) *ring_state(to->first_entity + i) = merged[i];
        svs.next_client_entities = to->first_entity + static_cast<uint64_t>(n);
        to->num_entities = n;
    }
    return !cut;
}

bool SV_WriteFrameToClient(client_slot* cl, sizebuf* msg) {
    client_frame* frame = &cl->frames[sv.framenum & UPDATE_MASK];
    if (msg->maxsize - msg->cursize < MIN_SNAPSHOT_ROOM) return false;  // the reliable data fills the packet

    int32_t base_number;
    client_frame* base = delta_base(cl, &base_number);

    MSG_WriteByte(msg, svc_frame);
    MSG_WriteLong(msg, static_cast<int32_t>(sv.framenum));
    MSG_WriteLong(msg, base_number);
    MSG_WriteByte(msg, cl->suppress_count);
    int areabytes = frame->areabytes < 0 ? 0 : frame->areabytes > MAX_AREA_BYTES ? MAX_AREA_BYTES : frame->areabytes;
    MSG_WriteByte(msg, areabytes);
    SZ_Write(msg, frame->areabits, areabytes);

    MSG_WriteByte(msg, svc_playerinfo);
    MSG_WriteDeltaPlayerstate_Default(base ? &base->ps : nullptr, &frame->ps, msg);
    if (msg->overflowed) {
        SZ_Clear(msg);
        return false;
    }
    cl->suppress_count = 0;

    if (!SV_EmitPacketEntities(base, frame, msg))
        Com_DPrint("Snapshot %u for %s cut to %i entities\n", sv.framenum, cl->name, frame->num_entities);
    return true;
}
