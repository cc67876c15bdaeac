// Printing to clients, multicast and unicast routing, sounds, and sending
// what waits in each client's reliable stream.
#include <cstdarg>
#include <cstring>

#include "server/server.h"

void SV_DPrint(const char* format, ...) {
    if (!sv_developer || !sv_developer->integer) return;
    char text[MAX_PRINT_MSG];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    Com_Print("%s", text);
}

void SV_ClientPrintf(client_slot* cl, int level, const char* format, ...) {
    if (level < cl->messagelevel) return;
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    MSG_WriteByte(&cl->netchan.message, svc_print);
    MSG_WriteByte(&cl->netchan.message, level);
    MSG_WriteString(&cl->netchan.message, text);
}

void SV_BroadcastPrintf(int level, const char* format, ...) {
    char text[2048];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);

    // The operator of a dedicated server sees it too, in plain characters.
    if (Cvar_IntValue("dedicated")) {
        char copy[1024];
        size_t i = 0;
        for (; i < sizeof copy - 1 && text[i]; i++) copy[i] = static_cast<char>(text[i] & 127);
        copy[i] = 0;
        Com_Print("%s", copy);
    }

    if (!svs.clients) return;
    int maxclients = sv_maxclients->integer;
    for (int i = 0; i < maxclients; i++) {
        client_slot* cl = &svs.clients[i];
        if (cl->state != cs_spawned || level < cl->messagelevel) continue;
        MSG_WriteByte(&cl->netchan.message, svc_print);
        MSG_WriteByte(&cl->netchan.message, level);
        MSG_WriteString(&cl->netchan.message, text);
    }
}

void SV_BroadcastCommand(const char* format, ...) {
    if (!sv.state) return;
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    MSG_WriteByte(&sv.multicast, svc_stufftext);
    MSG_WriteString(&sv.multicast, text);
    SV_Multicast(nullptr, MULTICAST_ALL_R);
}

void SV_Multicast(const float origin[3], int to) {
    if (!origin) origin = vec3_origin;
    bool reliable = false;
    int leafnum = 0;
    int area1 = 0;
    if (to != MULTICAST_ALL && to != MULTICAST_ALL_R) {
        leafnum = CM_PointLeafnum(origin);
        area1 = CM_LeafArea(leafnum);
    }

    const uint8_t* mask = nullptr;
    switch (to) {
        case MULTICAST_ALL_R:
            reliable = true;
            [[fallthrough]];
        case MULTICAST_ALL:
            break;
        case MULTICAST_PHS_R:
            reliable = true;
            [[fallthrough]];
        case MULTICAST_PHS:
            mask = CM_ClusterPHS(CM_LeafCluster(leafnum));
            break;
        case MULTICAST_PVS_R:
            reliable = true;
            [[fallthrough]];
        case MULTICAST_PVS:
            mask = CM_ClusterPVS(CM_LeafCluster(leafnum));
            break;
        default:
            Com_Error(ERROR_FATAL, "SV_Multicast: bad to:%i", to);
    }

    int maxclients = svs.clients ? sv_maxclients->integer : 0;
    for (int j = 0; j < maxclients; j++) {
        client_slot* client = &svs.clients[j];
        if (client->state == cs_free || client->state == cs_zombie) continue;
        if (client->state != cs_spawned && !reliable) continue;
        if (mask) {
            int leaf = CM_PointLeafnum(client->edict->s.origin);
            int cluster = CM_LeafCluster(leaf);
            int area2 = CM_LeafArea(leaf);
            if (!CM_AreasConnected(area1, area2)) continue;
            if (cluster < 0) continue;  // outside every cluster
            if (!(mask[cluster >> 3] & (1 << (cluster & 7)))) continue;
        }
        if (reliable)
            SZ_Write(&client->netchan.message, sv.multicast.data, sv.multicast.cursize);
        else
            SZ_Write(&client->datagram, sv.multicast.data, sv.multicast.cursize);
    }
    SZ_Clear(&sv.multicast);
}

// Sound flags of svc_sound.
constexpr int SND_VOLUME = 0x01;
constexpr int SND_ATTENUATION = 0x02;
constexpr int SND_POS = 0x04;
constexpr int SND_ENT = 0x08;
constexpr int SND_OFFSET = 0x10;
constexpr float DEFAULT_SOUND_PACKET_VOLUME = 1.0f;
constexpr float DEFAULT_SOUND_PACKET_ATTENUATION = 1.0f;

void SV_StartSound(const float origin[3], edict* entity, int channel, int soundindex, float volume, float attenuation,
                   float timeofs) {
    if (!(volume >= 0 && volume <= 1.0f)) Com_Error(ERROR_FATAL, "SV_StartSound: volume = %f", volume);
    if (!(attenuation >= 0 && attenuation <= 4)) Com_Error(ERROR_FATAL, "SV_StartSound: attenuation = %f", attenuation);
    if (!(timeofs >= 0 && timeofs <= 0.255f)) Com_Error(ERROR_FATAL, "SV_StartSound: timeofs = %f", timeofs);

    int ent = SV_EdictNumber(entity);
    if (ent < 0) ent = 0;

    // Sounds that do not follow an entity travel with their position.
    bool use_phs = !(channel & CHAN_NO_PHS_ADD) && attenuation != ATTN_NONE;
    bool reliable = (channel & CHAN_RELIABLE) && !(channel & CHAN_NO_PHS_ADD);

    int sendchan = (ent << 3) | (channel & 7);
    int flags = 0;
    if (volume != DEFAULT_SOUND_PACKET_VOLUME) flags |= SND_VOLUME;
    if (attenuation != DEFAULT_SOUND_PACKET_ATTENUATION) flags |= SND_ATTENUATION;
    if ((entity->svflags & SVF_NOCLIENT) || entity->solid == SOLID_BSP || origin) flags |= SND_POS;
    flags |= SND_ENT;
    if (timeofs) flags |= SND_OFFSET;

    float origin_v[3];
    if (!origin) {
        origin = origin_v;
        if (entity->solid == SOLID_BSP) {
            for (int i = 0; i < 3; i++)
                origin_v[i] = entity->s.origin[i] + 0.5f * (entity->mins[i] + entity->maxs[i]);
        } else {
            memcpy(origin_v, entity->s.origin, sizeof origin_v);
        }
    }

    MSG_WriteByte(&sv.multicast, svc_sound);
    MSG_WriteByte(&sv.multicast, flags);
    MSG_WriteByte(&sv.multicast, soundindex);
    if (flags & SND_VOLUME) MSG_WriteByte(&sv.multicast, static_cast<int>(volume * 255));
    if (flags & SND_ATTENUATION) MSG_WriteByte(&sv.multicast, static_cast<int>(attenuation * 64));
    if (flags & SND_OFFSET) MSG_WriteByte(&sv.multicast, static_cast<int>(timeofs * 1000));
    if (flags & SND_ENT) MSG_WriteShort(&sv.multicast, sendchan);
    if (flags & SND_POS) MSG_WritePos(&sv.multicast, origin);

    if (use_phs)
        SV_Multicast(origin, reliable ? MULTICAST_PHS_R : MULTICAST_PHS);
    else
        SV_Multicast(origin, reliable ? MULTICAST_ALL_R : MULTICAST_ALL);
}

void SV_SendClientMessages() {
    if (!svs.clients) return;
    int maxclients = sv_maxclients->integer;
    for (int i = 0; i < maxclients; i++) {
        client_slot* c = &svs.clients[i];
        if (c->state < cs_connected) continue;
        // Only the reliable stream and keep-alives go from here; snapshots
        // for spawned clients are sent by the snapshot code.
        if (c->netchan.message.cursize || curtime - c->netchan.last_sent > 1000)
            Netchan_Transmit(&c->netchan, 0, nullptr);
    }
}
