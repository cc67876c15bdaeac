// The network channel: a sequenced stream over unreliable datagrams with one
// reliable message in flight at a time, unreliable data behind it, and the
// out-of-band packets that carry connectionless commands.
//
// A channel holds a buffer that points into its own storage: set it up in
// place with Netchan_Setup and never copy the record.
#pragma once

#include <cstdint>

#include "net/msg.h"
#include "net/netadr.h"

// Whole packets and the reliable message, by protocol; NETCHAN_BUFFER is the
// storage of the reliable queue and of the message in flight. Out-of-band
// text is cut to NETCHAN_OOB_TEXT_MAX characters; net_maxmsglen is held to
// 0..NET_MAXMSGLEN_MAX.
constexpr int NETCHAN_PACKET_OLD = 1400;
constexpr int NETCHAN_PACKET_ENHANCED = 4096;
constexpr int NETCHAN_RELIABLE_OLD = 1390;
constexpr int NETCHAN_RELIABLE_ENHANCED = 4086;
constexpr int NETCHAN_BUFFER = 4088;
// The sequence word and the acknowledgement word.
constexpr int NETCHAN_HEADER = 8;
// Out-of-band packets: the -1 marker, then at most this many bytes.
constexpr int NETCHAN_OOB_MAX = NETCHAN_PACKET_ENHANCED - 4;
constexpr int NETCHAN_OOB_TEXT_MAX = 4091;
constexpr int NET_MAXMSGLEN_MAX = NETCHAN_RELIABLE_ENHANCED;  // the highest net_maxmsglen

struct netchan {
    int32_t got_reliable;  // reliable bit of the last packet looked at
    int32_t sock;          // NS_CLIENT or NS_SERVER
    int32_t dropped;       // packets lost before the last accepted one
    uint32_t last_received;  // curtime of the last accepted packet
    uint32_t last_sent;      // curtime of the last transmitted packet
    netadr remote_address;
    int32_t kport;     // the client's port-disambiguation number
    int32_t protocol;  // 34 or 35

    // Sequence numbers use 31 bits on the wire and wrap (unsigned).
    uint32_t incoming_sequence;
    uint32_t incoming_acknowledged;
    int32_t incoming_reliable_acknowledged;  // 0/1
    int32_t incoming_reliable_sequence;      // 0/1, flips on new reliable data
    uint32_t outgoing_sequence;              // of the next packet to send
    int32_t reliable_sequence;               // 0/1, flips on each new reliable message
    uint32_t last_reliable_sequence;         // outgoing sequence after the last reliable send

    sizebuf message;  // reliable data queued by the owner (allowoverflow set)
    uint8_t message_buf[NETCHAN_BUFFER];
    int32_t reliable_length;  // of the reliable message in flight; 0 = none
    uint8_t reliable_buf[NETCHAN_BUFFER];
};

// Registers showpackets, showdrop, kport (the clock's low 16 bits, write
// protected) and net_maxmsglen.
void Netchan_Init();
// Forgets the variables Netchan_Init looked up, for a variable store about to
// be emptied (tests between cases); Netchan_Init looks them up again.
void Netchan_ForgetVariables();
// Starts a channel in place: the record is cleared, the next packet to send
// is number 1, and the reliable queue `message` holds NETCHAN_RELIABLE_OLD
// bytes under protocol 34, NETCHAN_RELIABLE_ENHANCED under 35.
void Netchan_Setup(netsrc side, netchan* chan, const netadr& address, int protocol, int kport);
// Sends one packet: the header (and, from the client side, the kport), the
// reliable message when it is new or was lost, then `length` bytes of
// unreliable data. A new reliable message is taken from `message` only
// when none is in flight. 0 sent; -1 the socket reported a reset; -2 not
// sent because `message` overflowed. Unreliable data that does not fit
// behind the header and the reliable data is left out of the packet (the
// rest still goes).
int Netchan_Transmit(netchan* chan, int length, const uint8_t* data);
// Reads a packet's header (on the server side also the kport) and takes in
// its sequence and acknowledgements; the reliable message in flight is
// released once the peer acknowledges it. 1 accepted (the read position is
// then just past the header); 0 out of order, duplicate or too short to
// hold a header.
int Netchan_Process(netchan* chan, sizebuf* message);
// The packet size this channel assembles: NETCHAN_PACKET_OLD under protocol
// 34, NETCHAN_PACKET_ENHANCED under 35.
int Netchan_PacketSize(const netchan* chan);
// Sends -1 and the bytes as one datagram; a length outside
// 0..NETCHAN_OOB_MAX is refused with a message.
void Netchan_OutOfBand(netsrc side, const netadr& address, int length, const uint8_t* data);
// Sends the formatted text (without a terminator, cut to
// NETCHAN_OOB_TEXT_MAX characters) out of band.
[[gnu::format(printf, 3, 4)]] void Netchan_OutOfBandPrint(netsrc side, const netadr& address, const char* format, ...);
