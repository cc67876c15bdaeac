// Sending: prints to clients, multicast and unicast routing, sounds, the
// server-demo playback stream, rate control, and the once-a-frame send of
// every client's reliable stream, snapshot and unreliable events.
//
// Nothing here may stop the server: a snapshot that does not fit the packet
// is cut to what fits (sv_ents.cpp), unreliable events that do not fit are
// left out, text (prints) that does not fit a client's backlog is left out
// for that client, and a client whose reliable stream overflowed is dropped
// alone.
//
// Sections, in order:
//   The reliable stream
//   Printing
//   Multicast and sounds
//   Server demo playback
//   Rate control and the snapshot datagram
#include <cstdarg>
#include <cstring>

#include "filesystem/filesystem.h"
#include "server/server.h"

void SV_DPrint(const char* format, ...) {
    if (!com_developer || !com_developer->integer) return;
    char text[MAX_PRINT_MSG];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    Com_Print("%s", text);
}

namespace {

constexpr int KEEPALIVE_MSEC = 1000;
constexpr uint8_t SND_VOLUME = 0x01;
constexpr uint8_t SND_ATTENUATION = 0x02;
constexpr uint8_t SND_POS = 0x04;
constexpr uint8_t SND_ENT = 0x08;
constexpr uint8_t SND_OFFSET = 0x10;
constexpr float DEFAULT_SOUND_VOLUME = 1.0f;
constexpr float DEFAULT_SOUND_ATTENUATION = 1.0f;

int client_count() { return svs.clients ? sv_maxclients->integer : 0; }

// The server demo being played to the clients (ss_demo).
int demo_handle;
uint8_t demo_message[MAX_MSGLEN];
int demo_length;

// Text may fill only this much of a client's backlog, so that the game
// state (configstrings, commands, the module's own messages) always finds
// room behind a flood of chat.
constexpr int TEXT_BACKLOG_BYTES = RELIABLE_BACKLOG_BYTES / 2;
constexpr unsigned TEXT_NOTE_MSEC = 5000;  // at most one note this often
// Marks a text message in its backlog length (lengths stay below 4096).
constexpr int BACKLOG_TEXT_FLAG = 0x8000;
static_assert(NETCHAN_BUFFER < BACKLOG_TEXT_FLAG);

// Text left out since the last note on the console, per client slot.
int text_left_out[MAX_CLIENTS];
int text_left_out_total;
unsigned last_text_note;
bool text_noted;

// Whether the message holds nothing but prints and centre prints, each whole:
// text the client can do without.
bool is_text_only(const uint8_t* data, int length) {
    int at = 0;
    while (at < length) {
        if (data[at] == svc_print)
            at += 2;  // the op and the print level
        else if (data[at] == svc_centerprint)
            at += 1;
        else
            return false;
        if (at >= length) return false;
        const void* end = memchr(data + at, 0, static_cast<size_t>(length - at));
        if (!end) return false;
        at = static_cast<int>(static_cast<const uint8_t*>(end) - data) + 1;
    }
    return length > 0;
}

void count_text_left_out(const client_slot* cl) {
    int slot = static_cast<int>(cl - svs.clients);
    if (slot >= 0 && slot < MAX_CLIENTS) text_left_out[slot]++;
    text_left_out_total++;
}

// One line on the console for the text left out since the last one, at
// most every few seconds however much was left out.
void note_text_left_out() {
    if (!text_left_out_total) return;
    if (text_noted && curtime - last_text_note < TEXT_NOTE_MSEC) return;
    int clients = 0;
    char names[160] = "";
    int count = client_count();
    for (int i = 0; i < count && i < MAX_CLIENTS; i++) {
        if (!text_left_out[i]) continue;
        clients++;
        const char* name = svs.clients[i].name[0] ? svs.clients[i].name : "(gone)";
        if (clients <= 4) {
            if (clients > 1) Com_StrCat(names, ", ", sizeof names);
            Com_StrCat(names, name, sizeof names);
        }
        text_left_out[i] = 0;
    }
    if (clients > 4) Com_StrCat(names, Com_FormatTemp(" and %i more", clients - 4), sizeof names);
    Com_Print("%i text messages left out for %i client%s whose reliable backlog was full: %s\n", text_left_out_total,
              clients, clients == 1 ? "" : "s", names);
    text_left_out_total = 0;
    last_text_note = curtime;
    text_noted = true;
}

}  // namespace

// ---------------------------------------------------------------------------
// The reliable stream
//
// A client's channel holds one packet's worth of reliable data while the
// previous block waits for its acknowledgement. Several players entering at
// once (a level change, a busy server) send every client more than that in
// one frame; the rest waits here, whole messages in order, instead of
// overflowing the stream and dropping the client.
//
// Text is different: anyone can make the module print to everybody (chat),
// faster than any client can take it. Text that finds the backlog past its
// share is left out for that client and counted, never a reason to drop it.

// Whether a message fits behind what the channel's buffer holds. Text takes
// at most half an empty buffer's room unless it comes first, so a flood of
// chat leaves the snapshot of every packet room to go.
static bool fits_channel(const sizebuf& message, int length, bool text) {
    int room = text && message.cursize > 0 ? message.maxsize / 2 : message.maxsize;
    return message.cursize + length <= room;
}

void SV_WriteReliable(client_slot* cl, const uint8_t* data, int length) {
    sizebuf& message = cl->netchan.message;
    if (length <= 0 || message.overflowed) return;
    bool text = is_text_only(data, length);
    if (cl->backlog_length == 0 && fits_channel(message, length, text)) {
        SZ_Write(&message, data, length);
        return;
    }
    int room = text ? TEXT_BACKLOG_BYTES : RELIABLE_BACKLOG_BYTES;
    if (length > message.maxsize || cl->backlog_length + 2 + length > room) {
        if (text)
            count_text_left_out(cl);
        else
            message.overflowed = true;
        return;
    }
    uint8_t* at = cl->reliable_backlog + cl->backlog_length;
    int header = length | (text ? BACKLOG_TEXT_FLAG : 0);
    at[0] = static_cast<uint8_t>(header & 0xff);
    at[1] = static_cast<uint8_t>(header >> 8);
    memcpy(at + 2, data, static_cast<size_t>(length));
    cl->backlog_length += 2 + length;
}

void SV_FlushReliableBacklog(client_slot* cl) {
    sizebuf& message = cl->netchan.message;
    int used = 0;
    while (used < cl->backlog_length && !message.overflowed) {
        const uint8_t* at = cl->reliable_backlog + used;
        int header = at[0] | at[1] << 8;
        int length = header & ~BACKLOG_TEXT_FLAG;
        if (!fits_channel(message, length, header & BACKLOG_TEXT_FLAG)) break;
        SZ_Write(&message, at + 2, length);
        used += 2 + length;
    }
    if (used == 0) return;
    cl->backlog_length -= used;
    memmove(cl->reliable_backlog, cl->reliable_backlog + used, static_cast<size_t>(cl->backlog_length));
}

// svc_print, the level and the text, as one reliable message.
static void write_print(client_slot* cl, int level, const char* text) {
    uint8_t bytes[4 + 2048];
    sizebuf msg;
    SZ_Init(&msg, bytes, sizeof bytes);
    msg.allowoverflow = true;
    MSG_WriteByte(&msg, svc_print);
    MSG_WriteByte(&msg, level);
    MSG_WriteString(&msg, text);
    if (!msg.overflowed) SV_WriteReliable(cl, msg.data, msg.cursize);
}

// ---------------------------------------------------------------------------
// Printing

void SV_ClientPrintf(client_slot* cl, int level, const char* format, ...) {
    if (level < cl->messagelevel) return;
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    write_print(cl, level, text);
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

    int count = client_count();
    for (int i = 0; i < count; i++) {
        client_slot* cl = &svs.clients[i];
        if (cl->state != cs_spawned || level < cl->messagelevel) continue;
        write_print(cl, level, text);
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

// ---------------------------------------------------------------------------
// Multicast and sounds

void SV_Multicast(const float origin[3], int to) {
    if (!origin) origin = vec3_origin;
    bool reliable = false;
    int area1 = 0;
    if (to != MULTICAST_ALL && to != MULTICAST_ALL_R) area1 = CM_LeafArea(CM_PointLeafnum(origin));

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
            mask = CM_ClusterPHS(CM_LeafCluster(CM_PointLeafnum(origin)));
            break;
        case MULTICAST_PVS_R:
            reliable = true;
            [[fallthrough]];
        case MULTICAST_PVS:
            mask = CM_ClusterPVS(CM_LeafCluster(CM_PointLeafnum(origin)));
            break;
        default:
            SZ_Clear(&sv.multicast);
            Com_Error(ERROR_DROP, "SV_Multicast: bad to:%i", to);
    }
    SV_DemoMulticast(sv.multicast.data, sv.multicast.cursize);

    int count = client_count();
    for (int i = 0; i < count; i++) {
        client_slot* cl = &svs.clients[i];
        if (cl->state == cs_free || cl->state == cs_zombie) continue;
        if (cl->state != cs_spawned && !reliable) continue;
        if (mask) {
            if (!cl->edict) continue;
            int leafnum = CM_PointLeafnum(cl->edict->s.origin);
            int cluster = CM_LeafCluster(leafnum);
            int area2 = CM_LeafArea(leafnum);
            if (!CM_AreasConnected(area1, area2)) continue;
            if (cluster < 0 || !(mask[cluster >> 3] & (1 << (cluster & 7)))) continue;
        }
        if (reliable)
            SV_WriteReliable(cl, sv.multicast.data, sv.multicast.cursize);
        else
            SZ_Write(&cl->datagram, sv.multicast.data, sv.multicast.cursize);
    }
    SZ_Clear(&sv.multicast);
}

void SV_StartSound(const float origin[3], edict* entity, int channel, int soundindex, float volume, float attenuation,
                   float timeofs) {
    // Written so that NaN fails too.
    if (!(volume >= 0 && volume <= 1.0f)) Com_Error(ERROR_FATAL, "SV_StartSound: volume = %f", volume);
    if (!(attenuation >= 0 && attenuation <= 4)) Com_Error(ERROR_FATAL, "SV_StartSound: attenuation = %f", attenuation);
    if (!(timeofs >= 0 && timeofs <= 0.255f)) Com_Error(ERROR_FATAL, "SV_StartSound: timeofs = %f", timeofs);
    if (!entity) return;

    int ent = SV_EdictNumber(entity);
    if (ent < 0) ent = 0;
    bool use_phs = !(channel & CHAN_NO_PHS_ADD) && attenuation != ATTN_NONE;
    bool reliable = (channel & CHAN_RELIABLE) && !(channel & CHAN_NO_PHS_ADD);
    int sendchan = (ent << 3) | (channel & 7);

    uint8_t flags = SND_ENT;
    if (volume != DEFAULT_SOUND_VOLUME) flags |= SND_VOLUME;
    if (attenuation != DEFAULT_SOUND_ATTENUATION) flags |= SND_ATTENUATION;
    if ((entity->svflags & SVF_NOCLIENT) || entity->solid == SOLID_BSP || origin) flags |= SND_POS;
    if (timeofs != 0) flags |= SND_OFFSET;

    float origin_v[3];
    if (!origin) {
        // A brush model sounds from the centre of its bounds.
        if (entity->solid == SOLID_BSP) {
            for (int i = 0; i < 3; i++)
                origin_v[i] = entity->s.origin[i] + 0.5f * (entity->mins[i] + entity->maxs[i]);
        } else {
            VectorCopy(entity->s.origin, origin_v);
        }
        origin = origin_v;
    }

    MSG_WriteByte(&sv.multicast, svc_sound);
    MSG_WriteByte(&sv.multicast, flags);
    MSG_WriteByte(&sv.multicast, soundindex);
    if (flags & SND_VOLUME) MSG_WriteByte(&sv.multicast, MSG_Trunc(volume * 255));
    if (flags & SND_ATTENUATION) {
        // 4 x 64 is 256, which a byte would carry as 0: "no attenuation".
        int32_t bits = MSG_Trunc(attenuation * 64);
        MSG_WriteByte(&sv.multicast, bits > 255 ? 255 : bits);
    }
    if (flags & SND_OFFSET) MSG_WriteByte(&sv.multicast, MSG_Trunc(timeofs * 1000));
    if (flags & SND_ENT) MSG_WriteShort(&sv.multicast, sendchan);
    if (flags & SND_POS) MSG_WritePos(&sv.multicast, origin);

    if (use_phs)
        SV_Multicast(origin, reliable ? MULTICAST_PHS_R : MULTICAST_PHS);
    else
        SV_Multicast(origin, reliable ? MULTICAST_ALL_R : MULTICAST_ALL);
}

// ---------------------------------------------------------------------------
// Server demo playback

void SV_CloseDemoPlayback() {
    if (demo_handle) FS_FCloseFile(demo_handle);
    demo_handle = 0;
}

void SV_OpenDemoPlayback() {
    SV_CloseDemoPlayback();  // a second "new" must not leak the first handle
    char name[MAX_OSPATH];
    Com_FormatBuf(name, sizeof name, "demos/%s", sv.name);
    if (FS_FOpenFile(name, &demo_handle, FS_MODE_READ) < 0 || !demo_handle) {
        demo_handle = 0;
        Com_Error(ERROR_DROP, "Couldn't open %s\n", name);
    }
}

static void SV_DemoCompleted() {
    SV_CloseDemoPlayback();
    SV_Nextserver();
}

// Reads the next message of the demo into demo_message (empty while paused
// or at the end).
static void SV_ReadDemoMessage() {
    demo_length = 0;
    if (sv.state != ss_demo || !demo_handle) return;
    if (sv_paused->integer) return;

    uint8_t length_bytes[4];
    if (FS_Read(length_bytes, 4, demo_handle) != 4) {
        SV_DemoCompleted();
        return;
    }
    int32_t length = static_cast<int32_t>(static_cast<uint32_t>(length_bytes[0]) |
                                          static_cast<uint32_t>(length_bytes[1]) << 8 |
                                          static_cast<uint32_t>(length_bytes[2]) << 16 |
                                          static_cast<uint32_t>(length_bytes[3]) << 24);
    if (length == -1) {
        SV_DemoCompleted();
        return;
    }
    if (length < 0) {
        SV_CloseDemoPlayback();
        Com_Error(ERROR_DROP, "SV_SendClientMessages: msglen < 0");
    }
    if (length > MAX_MSGLEN) {
        SV_CloseDemoPlayback();
        Com_Error(ERROR_DROP, "SV_SendClientMessages: msglen > MAX_MSGLEN");
    }
    if (FS_Read(demo_message, length, demo_handle) != length) {
        SV_DemoCompleted();
        return;
    }
    demo_length = length;
}

// ---------------------------------------------------------------------------
// Rate control and the snapshot datagram

static bool SV_RateDrop(client_slot* cl) {
    if (cl->netchan.remote_address.type == NA_LOOPBACK) return false;
    int64_t total = 0;
    for (int i = 0; i < RATE_MESSAGES; i++) total += cl->message_size[i];
    if (total > cl->rate) {
        cl->suppress_count++;
        cl->message_size[sv.framenum % RATE_MESSAGES] = 0;
        return true;
    }
    return false;
}

// How many reliable bytes the channel's next transmit carries: a new
// message when none is in flight, or the one in flight when it was lost.
// Mirrors the decision Netchan_Transmit makes.
static int reliable_bytes_in_next_packet(const netchan* chan) {
    if (chan->reliable_length == 0) return chan->message.cursize;
    bool lost = chan->incoming_acknowledged > chan->last_reliable_sequence &&
                chan->incoming_reliable_acknowledged != chan->reliable_sequence;
    return lost ? chan->reliable_length : 0;
}

static void SV_SendClientDatagram(client_slot* cl) {
    SV_BuildClientFrame(cl);

    // The snapshot gets what the packet has left after the header and the
    // reliable data, so the packet always goes whole.
    int room = Netchan_PacketSize(&cl->netchan) - NETCHAN_HEADER - reliable_bytes_in_next_packet(&cl->netchan);
    if (room < 0) room = 0;
    if (room > MAX_MSGLEN) room = MAX_MSGLEN;

    uint8_t buffer[MAX_MSGLEN];
    sizebuf msg;
    SZ_Init(&msg, buffer, room);
    msg.allowoverflow = 1;

    SV_WriteFrameToClient(cl, &msg);

    if (cl->datagram.overflowed) {
        Com_Print("WARNING: datagram overflowed for %s\n", cl->name);
    } else if (cl->datagram.cursize > msg.maxsize - msg.cursize) {
        // Events are unreliable: this frame goes without them.
        Com_DPrint("WARNING: datagram of %i bytes left out for %s\n", cl->datagram.cursize, cl->name);
    } else if (cl->datagram.cursize) {
        SZ_Write(&msg, cl->datagram.data, cl->datagram.cursize);
    }
    SZ_Clear(&cl->datagram);

    if (msg.overflowed) {
        Com_Print("WARNING: msg overflowed for %s\n", cl->name);
        SZ_Clear(&msg);
    }

    Netchan_Transmit(&cl->netchan, msg.cursize, msg.data);
    cl->message_size[sv.framenum % RATE_MESSAGES] = msg.cursize;
}

void SV_SendClientMessages() {
    SV_ReadDemoMessage();
    note_text_left_out();

    int count = client_count();
    for (int i = 0; i < count; i++) {
        client_slot* cl = &svs.clients[i];
        if (cl->state == cs_free) continue;

        // An overflowed reliable stream cannot be trusted: drop that client
        // (the disconnect still goes out, the slot is a zombie).
        SV_FlushReliableBacklog(cl);
        if (cl->netchan.message.overflowed) {
            SZ_Clear(&cl->netchan.message);
            cl->backlog_length = 0;
            SZ_Clear(&cl->datagram);
            SV_BroadcastPrintf(PRINT_HIGH, "%s overflowed\n", cl->name);
            SV_DropClient(cl);
        }

        SV_ContinueDownload(cl);

        if (sv.state == ss_cinematic || sv.state == ss_demo || sv.state == ss_pic) {
            Netchan_Transmit(&cl->netchan, demo_length, demo_message);
        } else if (cl->state == cs_spawned) {
            if (SV_RateDrop(cl)) continue;
            SV_SendClientDatagram(cl);
        } else if (cl->netchan.message.cursize || curtime - cl->netchan.last_sent > KEEPALIVE_MSEC) {
            Netchan_Transmit(&cl->netchan, 0, nullptr);
        }
    }
}
