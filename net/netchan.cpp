// The network channel.
//
// Every packet carries its sequence number and the acknowledgement of the
// last packet received; bit 31 of each word carries the reliable flags. A
// reliable message stays in flight (and is resent) until the peer's
// acknowledgement carries the matching reliable bit; new reliable text waits
// in `message` meanwhile, so reliable messages arrive once and in order.
#include "net/netchan.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/core.h"

namespace {

constexpr uint32_t SEQUENCE_MASK = 0x7fffffffu;
constexpr uint32_t FLAG_BIT = 0x80000000u;

cvar_record* showpackets;
cvar_record* showdrop;

bool is_set(const cvar_record* var) { return var && var->integer; }

bool is_enhanced(int protocol) { return protocol == PROTOCOL_VERSION_ENHANCED; }

void clamp_maxmsglen(cvar_record* var, const char*) {
    if (var->integer < 0)
        Cvar_ForceSet(var->name, "0");
    else if (var->integer > NET_MAXMSGLEN_MAX)
        Cvar_SetFloat(var->name, NET_MAXMSGLEN_MAX);
}

// The kport bytes a client writes after the two words, and a server skips.
void write_kport(sizebuf* packet, const netchan* chan) {
    if (!is_enhanced(chan->protocol)) {
        MSG_WriteShort(packet, chan->kport);
    } else if (chan->kport & 0xff) {
        MSG_WriteByte(packet, chan->kport & 0xff);
    }
}

void skip_kport(sizebuf* message, const netchan* chan) {
    if (!is_enhanced(chan->protocol) || chan->kport > 255)
        MSG_ReadShort(message);
    else if (chan->kport)
        MSG_ReadByte(message);
}

}  // namespace

void Netchan_Init() {
    showpackets = Cvar_Get("showpackets", "0", 0);
    showdrop = Cvar_Get("showdrop", "0", 0);
    char clock_text[16];
    snprintf(clock_text, sizeof clock_text, "%u", Sys_ClockMs() & 0xffffu);
    Cvar_Get("kport", clock_text, CV_NOSET);
    cvar_record* maxmsglen = Cvar_Get("net_maxmsglen", "1390", 0);
    maxmsglen->changed = clamp_maxmsglen;
    clamp_maxmsglen(maxmsglen, nullptr);
}

void Netchan_ForgetVariables() { showpackets = showdrop = nullptr; }

void Netchan_Setup(netsrc side, netchan* chan, const netadr& address, int protocol, int kport) {
    memset(chan, 0, sizeof *chan);
    chan->sock = side;
    chan->remote_address = address;
    chan->protocol = protocol;
    chan->kport = kport;
    SZ_Init(&chan->message, chan->message_buf, is_enhanced(protocol) ? NETCHAN_RELIABLE_ENHANCED : NETCHAN_RELIABLE_OLD);
    chan->message.allowoverflow = 1;
    chan->last_received = curtime;
    chan->incoming_sequence = 0;
    chan->outgoing_sequence = 1;
}

int Netchan_PacketSize(const netchan* chan) {
    return is_enhanced(chan->protocol) ? NETCHAN_PACKET_ENHANCED : NETCHAN_PACKET_OLD;
}

int Netchan_Transmit(netchan* chan, int length, const uint8_t* data) {
    if (chan->message.overflowed || chan->message.cursize >= NETCHAN_PACKET_ENHANCED) {
        Com_Print("%s:Outgoing message overflow\n", NET_AdrToString(chan->remote_address));
        return -2;
    }
    if (length < 0 || (length > 0 && !data)) length = 0;

    // Resend when the peer has acknowledged a packet sent after the reliable
    // one without flipping its reliable bit: the reliable message was lost.
    bool reliable_lost = chan->incoming_acknowledged > chan->last_reliable_sequence &&
                         chan->incoming_reliable_acknowledged != chan->reliable_sequence;
    bool send_reliable = reliable_lost || (chan->reliable_length == 0 && chan->message.cursize > 0);

    if (chan->reliable_length == 0 && chan->message.cursize > 0) {
        memcpy(chan->reliable_buf, chan->message.data, static_cast<size_t>(chan->message.cursize));
        chan->reliable_length = chan->message.cursize;
        SZ_Clear(&chan->message);
        chan->reliable_sequence ^= 1;
    }

    uint8_t packet_buf[NETCHAN_PACKET_ENHANCED];
    sizebuf packet;
    SZ_Init(&packet, packet_buf, Netchan_PacketSize(chan));

    uint32_t word1 = (chan->outgoing_sequence & SEQUENCE_MASK) | (send_reliable ? FLAG_BIT : 0);
    uint32_t word2 = (chan->incoming_sequence & SEQUENCE_MASK) | (chan->incoming_reliable_sequence ? FLAG_BIT : 0);
    MSG_WriteLong(&packet, static_cast<int32_t>(word1));
    MSG_WriteLong(&packet, static_cast<int32_t>(word2));
    uint32_t sequence_sent = chan->outgoing_sequence;
    chan->outgoing_sequence++;
    chan->last_sent = curtime;

    if (chan->sock == NS_CLIENT) write_kport(&packet, chan);

    if (send_reliable) {
        if (chan->reliable_length == 0)
            Com_DPrint("Netchan_Transmit: send_reliable with empty buffer to %s!\n",
                       NET_AdrToString(chan->remote_address));
        SZ_Write(&packet, chan->reliable_buf, chan->reliable_length);
        chan->last_reliable_sequence = chan->outgoing_sequence;
    }

    // Unreliable data may be lost by definition: when it does not fit behind
    // the reliable part the packet goes without it, so one crowded frame
    // costs that frame and never the connection.
    if (packet.maxsize - packet.cursize < length)
        Com_DPrint("Netchan_Transmit: dumped unreliable (reliable %d + unreliable %d > %d) to %s\n",
                   packet.cursize, length, packet.maxsize, NET_AdrToString(chan->remote_address));
    else if (length > 0)
        SZ_Write(&packet, data, length);

    if (NET_SendPacket(static_cast<netsrc>(chan->sock), packet.cursize, packet.data, chan->remote_address) == -1)
        return -1;

    if (is_set(showpackets)) {
        if (send_reliable)
            Com_Print("send %4i : s=%u reliable=%i ack=%u rack=%i\n", packet.cursize, sequence_sent,
                      chan->reliable_sequence, chan->incoming_sequence, chan->incoming_reliable_sequence);
        else
            Com_Print("send %4i : s=%u ack=%u rack=%i\n", packet.cursize, sequence_sent, chan->incoming_sequence,
                      chan->incoming_reliable_sequence);
    }
    return 0;
}

int Netchan_Process(netchan* chan, sizebuf* message) {
    MSG_BeginReading(message);
    uint32_t sequence = static_cast<uint32_t>(MSG_ReadLong(message));
    uint32_t acknowledged = static_cast<uint32_t>(MSG_ReadLong(message));
    if (chan->sock == NS_SERVER) skip_kport(message, chan);

    // A packet too short for its header would read the words as -1, jump the
    // sequence to its maximum and lock the channel: refuse it untouched.
    if (message->readcount > message->cursize) {
        if (is_set(showdrop))
            Com_Print("%s:Runt packet of %i bytes\n", NET_AdrToString(chan->remote_address), message->cursize);
        return 0;
    }

    chan->got_reliable = (sequence & FLAG_BIT) ? 1 : 0;
    int reliable_ack = (acknowledged & FLAG_BIT) ? 1 : 0;
    sequence &= SEQUENCE_MASK;
    acknowledged &= SEQUENCE_MASK;

    if (is_set(showpackets)) {
        if (chan->got_reliable)
            Com_Print("recv %4i : s=%u reliable=%i ack=%u rack=%i\n", message->cursize, sequence,
                      chan->incoming_reliable_sequence ^ 1, acknowledged, reliable_ack);
        else
            Com_Print("recv %4i : s=%u ack=%u rack=%i\n", message->cursize, sequence, acknowledged, reliable_ack);
    }

    if (sequence <= chan->incoming_sequence) {
        if (is_set(showdrop))
            Com_Print("%s:Out of order packet %u at %u\n", NET_AdrToString(chan->remote_address), sequence,
                      chan->incoming_sequence);
        return 0;
    }

    chan->dropped = static_cast<int32_t>(sequence - (chan->incoming_sequence + 1));
    if (chan->dropped > 0 && is_set(showdrop))
        Com_Print("%s:Dropped %i packets at %u\n", NET_AdrToString(chan->remote_address), chan->dropped, sequence);

    // The peer's reliable bit matches ours: it has the message in flight.
    if (reliable_ack == chan->reliable_sequence) chan->reliable_length = 0;

    chan->incoming_sequence = sequence;
    chan->incoming_acknowledged = acknowledged;
    chan->incoming_reliable_acknowledged = reliable_ack;
    if (chan->got_reliable) chan->incoming_reliable_sequence ^= 1;

    chan->last_received = curtime;
    return 1;
}

void Netchan_OutOfBand(netsrc side, const netadr& address, int length, const uint8_t* data) {
    if (length < 0 || length > NETCHAN_OOB_MAX) {
        Com_Print("Netchan_OutOfBand: %i bytes to %s refused\n", length, NET_AdrToString(address));
        return;
    }
    uint8_t packet_buf[NETCHAN_PACKET_ENHANCED];
    sizebuf packet;
    SZ_Init(&packet, packet_buf, sizeof packet_buf);
    MSG_WriteLong(&packet, -1);
    if (length > 0) SZ_Write(&packet, data, length);
    NET_SendPacket(side, packet.cursize, packet.data, address);
}

void Netchan_OutOfBandPrint(netsrc side, const netadr& address, const char* format, ...) {
    char text[NETCHAN_OOB_TEXT_MAX + 1];
    va_list args;
    va_start(args, format);
    int written = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (written < 0) return;
    int length = written > NETCHAN_OOB_TEXT_MAX ? NETCHAN_OOB_TEXT_MAX : written;
    Netchan_OutOfBand(side, address, length, reinterpret_cast<const uint8_t*>(text));
}
