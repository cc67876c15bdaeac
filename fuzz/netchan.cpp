// Arbitrary datagrams through the channel and arbitrary text through the
// address parser (numeric only: the fuzzer never asks the name resolver).
//
// Input: one configuration byte (side, protocol, kport form), then packets,
// each a length byte and that many bytes. Every packet goes to
// Netchan_Process; after each the channel transmits, so the state a packet
// leaves behind is also used.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/core.h"
#include "net/msg.h"
#include "net/netadr.h"
#include "net/netchan.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    Com_InitCommandCore();
    NET_Init();
    Netchan_Init();
    return 0;
}

static void check_channel(const netchan& chan) {
    if (chan.reliable_length < 0 || chan.reliable_length > NETCHAN_RELIABLE_ENHANCED) abort();
    if (chan.message.cursize < 0 || chan.message.cursize > chan.message.maxsize) abort();
    if (chan.incoming_sequence > 0x7fffffffu) abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;

    // The address parser over the same bytes as text.
    char text[300];
    size_t text_length = size < sizeof text - 1 ? size : sizeof text - 1;
    memcpy(text, data, text_length);
    text[text_length] = 0;
    netadr parsed;
    if (NET_ParseAdr(text, &parsed, false)) {
        if (parsed.type != NA_LOOPBACK && parsed.type != NA_IP) abort();
        const char* back = NET_AdrToString(parsed);
        if (strlen(back) >= 32) abort();
    }

    uint8_t config = data[0];
    netsrc side = (config & 1) ? NS_SERVER : NS_CLIENT;
    int protocol = (config & 2) ? PROTOCOL_VERSION_ENHANCED : PROTOCOL_VERSION_DEFAULT;
    static const int kports[] = {0, 5, 255, 300};
    int kport = kports[(config >> 2) & 3];
    bool queue_reliable = config & 16;

    static netchan chan;
    netadr loop{};
    loop.type = NA_LOOPBACK;
    Netchan_Setup(side, &chan, loop, protocol, kport);

    static uint8_t storage[NETCHAN_PACKET_ENHANCED];
    static uint8_t drain_storage[LOOPBACK_PACKET_MAX];
    size_t at = 1;
    while (at < size) {
        size_t length = data[at++];
        if (length > size - at) length = size - at;
        // Exactly the received bytes in a buffer of exactly that size, so a
        // read past them is caught.
        uint8_t* packet = static_cast<uint8_t*>(malloc(length ? length : 1));
        memcpy(packet, data + at, length);
        at += length;
        sizebuf msg;
        SZ_Init(&msg, packet, static_cast<int>(length));
        msg.cursize = static_cast<int>(length);
        int accepted = Netchan_Process(&chan, &msg);
        if (accepted) {
            if (msg.readcount > msg.cursize) abort();
            // What an owner does next: read the rest of the message.
            while (msg.readcount < msg.cursize) MSG_ReadByte(&msg);
        }
        free(packet);
        check_channel(chan);

        if (queue_reliable && chan.message.cursize + 8 < chan.message.maxsize)
            SZ_Write(&chan.message, "reliable", 8);
        memcpy(storage, data, size < sizeof storage ? size : sizeof storage);
        Netchan_Transmit(&chan, static_cast<int>(length), storage);
        check_channel(chan);
        // Keep the loopback queue of the peer side empty.
        sizebuf drain;
        SZ_Init(&drain, drain_storage, sizeof drain_storage);
        netadr from;
        while (NET_GetPacket(side == NS_CLIENT ? NS_SERVER : NS_CLIENT, &from, &drain) == 1) {
        }
    }
    return 0;
}
