// Every message reader and delta reader over arbitrary bytes, in both
// protocol forms. A bad entity number is a drop error (com_abort); nothing
// may read outside the message, whatever the bytes say.
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/common.h"
#include "net/delta.h"
#include "net/msg.h"

namespace {

// The message lives in storage of exactly its own size, so any read beyond
// it is caught by the address sanitizer.
struct message {
    std::vector<uint8_t> storage;
    sizebuf buf{};
    message(const uint8_t* data, size_t size) : storage(data, data + size) {
        SZ_Init(&buf, storage.data(), static_cast<int>(storage.size()));
        buf.cursize = static_cast<int>(storage.size());
    }
};

void Check(bool condition) {
    if (!condition) __builtin_trap();
}

void ReadPrimitives(const uint8_t* data, size_t size) {
    message m(data, size);
    float v[3];
    uint8_t raw[16];
    // The message itself chooses the next primitive, until it runs out.
    for (int step = 0; step < 4096 && !MSG_ReadPastEnd(&m.buf); step++) {
        switch (MSG_ReadByte(&m.buf) % 13) {
            case 0: MSG_ReadChar(&m.buf); break;
            case 1: MSG_ReadByte(&m.buf); break;
            case 2: MSG_ReadShort(&m.buf); break;
            case 3: MSG_ReadLong(&m.buf); break;
            case 4: MSG_ReadCoord(&m.buf); break;
            case 5: MSG_ReadAngle(&m.buf); break;
            case 6: MSG_ReadAngle16(&m.buf); break;
            case 7: MSG_ReadPos(&m.buf, v); break;
            case 8: MSG_ReadDir(&m.buf, v); break;
            case 9: MSG_ReadData(&m.buf, raw, MSG_ReadByte(&m.buf) & 15); break;
            case 10: Check(std::strlen(MSG_ReadString(&m.buf)) < MAX_MSG_STRING); break;
            case 11: Check(std::strlen(MSG_ReadStringLine(&m.buf)) < MAX_MSG_STRING); break;
            default: {
                // Strings must stay bounded and never show a newline here.
                const char* line = MSG_ReadStringLine(&m.buf);
                Check(std::strchr(line, '\n') == nullptr);
            }
        }
    }
}

void ReadEntities(const uint8_t* data, size_t size, net_protocol protocol) {
    message m(data, size);
    entity_state baseline{};
    baseline.number = 1;
    baseline.renderfx = RF_BEAM;
    baseline.origin[0] = 100;
    entity_state to{};
    try {
        for (int n = 0; n < 1024 && !MSG_ReadPastEnd(&m.buf); n++) {
            uint32_t bits = 0;
            int number = CL_ParseEntityBits(&m.buf, &bits);
            Check(number >= 0 && number < DELTA_MAX_ENTITIES);
            if (bits & U_REMOVE) continue;
            MSG_ParseDeltaEntity(&m.buf, (n & 1) ? &to : &baseline, &to, number, bits, protocol);
            Check(to.number == number);
        }
    } catch (const com_abort&) {
        // A bad entity number: the frame parser drops the connection.
    }
}

void ReadPlayerStates(const uint8_t* data, size_t size) {
    player_state from{}, to{};
    from.stats[3] = 7;
    {
        message m(data, size);
        unsigned flags = static_cast<unsigned>(MSG_ReadShort(&m.buf)) & 0xFFFF;
        MSG_ParseDeltaPlayerstate_Default(&m.buf, &from, &to, flags);
    }
    {
        message m(data, size);
        unsigned flags = static_cast<unsigned>(MSG_ReadShort(&m.buf)) & 0xFFFF;
        unsigned extraflags = static_cast<unsigned>(MSG_ReadByte(&m.buf)) & 0x7F;
        MSG_ParseDeltaPlayerstate_Enhanced(&m.buf, &from, &to, flags, extraflags);
        MSG_ParseDeltaPlayerstate_Enhanced(&m.buf, nullptr, &to, flags, extraflags);
    }
}

void ReadCommands(const uint8_t* data, size_t size) {
    message m(data, size);
    usercmd a{}, b{};
    for (int n = 0; n < 64 && !MSG_ReadPastEnd(&m.buf); n++) MSG_ReadDeltaUsercmd(&m.buf, (n & 1) ? &a : &b, (n & 1) ? &b : &a);
    // The checksum over whatever bytes came, at any sequence.
    uint32_t sequence = size >= 4 ? (data[0] | data[1] << 8 | data[2] << 16 | static_cast<uint32_t>(data[3]) << 24) : 0;
    MSG_CommandChecksum(data, static_cast<int>(size), static_cast<int32_t>(sequence & 0x7FFFFFFF));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) return 0;
    ReadPrimitives(data, size);
    ReadEntities(data, size, NET_PROTOCOL_DEFAULT);
    ReadEntities(data, size, net_protocol{PROTOCOL_VERSION_ENHANCED, PROTOCOL_MINOR_MAX});
    ReadPlayerStates(data, size);
    ReadCommands(data, size);
    return 0;
}
