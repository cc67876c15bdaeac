// Message buffers and the primitive wire encodings every message is built
// from. All multi-byte values are little-endian on the wire, whatever the host.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- protocol versions ----
constexpr int PROTOCOL_VERSION_DEFAULT = 34;   // spoken by server and client
constexpr int PROTOCOL_VERSION_ENHANCED = 35;  // client only, with a minor version
constexpr int PROTOCOL_MINOR_MIN = 1902;
constexpr int PROTOCOL_MINOR_MAX = 1904;
constexpr int PROTOCOL_MINOR_USERCMD_EXTENDED = 1904;  // denser move commands from here on

// What one connection speaks. Passed explicitly to everything whose bytes
// depend on it, so both forms can be used side by side in one process.
struct net_protocol {
    int version;  // 34 or 35
    int minor;    // 1902..1904 under 35; 0 under 34
};
constexpr net_protocol NET_PROTOCOL_DEFAULT{PROTOCOL_VERSION_DEFAULT, 0};

// ---- the buffer ----
// A bounded buffer over caller-owned storage, with a write end (cursize) and
// a read cursor (readcount). Nothing here frees `data`.
struct sizebuf {
    int32_t allowoverflow;  // a write that does not fit empties the buffer instead of a fatal error
    int32_t overflowed;     // set when that happened; cleared only by SZ_Init and SZ_Clear
    uint8_t* data;
    int32_t maxsize;
    int32_t cursize;    // bytes written, or valid bytes of a message being read
    int32_t readcount;  // may run past cursize: "read past end of message"
};

void SZ_Init(sizebuf* buf, uint8_t* data, int length);
void SZ_Clear(sizebuf* buf);
// Space for `length` bytes at the end. Without allowoverflow a write that
// does not fit is fatal; with it the buffer is emptied and marked overflowed.
// A request larger than the whole buffer is always fatal here.
void* SZ_GetSpace(sizebuf* buf, int length);
// Appends raw bytes. With allowoverflow, a block larger than the whole buffer
// counts as an overflow (buffer emptied, overflowed set, nothing copied).
void SZ_Write(sizebuf* buf, const void* data, int length);
// Appends text so that consecutive prints form one NUL-terminated string.
void SZ_Print(sizebuf* buf, const char* text);

// True once a read went past the end of the message.
inline bool MSG_ReadPastEnd(const sizebuf* buf) { return buf->readcount > buf->cursize; }

// ---- quantisation: the exact values that travel ----
// Float to int toward zero. NaN and values outside the int32 range give
// INT32_MIN (what the x86 truncating conversion gives), never undefined
// behaviour.
int32_t MSG_Trunc(float value);
inline int32_t MSG_CoordBits(float v) { return static_cast<int16_t>(static_cast<uint16_t>(MSG_Trunc(v * 8.0f))); }
inline int32_t MSG_AngleBits(float a) { return MSG_Trunc(a * 256.0f / 360.0f) & 0xFF; }
inline int32_t MSG_Angle16Bits(float a) { return MSG_Trunc(a * 65536.0f / 360.0f) & 0xFFFF; }

// ---- writing ----
void MSG_WriteByte(sizebuf* buf, int value);  // also the signed-char writer
void MSG_WriteShort(sizebuf* buf, int value);
void MSG_WriteLong(sizebuf* buf, int32_t value);
void MSG_WriteFloat(sizebuf* buf, float value);
void MSG_WriteString(sizebuf* buf, const char* text);  // null writes a lone 0
void MSG_WriteCoord(sizebuf* buf, float value);
void MSG_WritePos(sizebuf* buf, const float pos[3]);
void MSG_WriteAngle(sizebuf* buf, float degrees);
void MSG_WriteAngle16(sizebuf* buf, float degrees);
void MSG_WriteDir(sizebuf* buf, const float* dir);  // null writes 0

// ---- reading ----
// Every read advances readcount by the primitive's size, present or not;
// missing bytes give the past-end values (-1, -0.125, ...).
constexpr int MAX_MSG_STRING = 2048;

void MSG_BeginReading(sizebuf* buf);
int MSG_ReadChar(sizebuf* buf);
int MSG_ReadByte(sizebuf* buf);
int MSG_ReadShort(sizebuf* buf);
int MSG_ReadLong(sizebuf* buf);
float MSG_ReadCoord(sizebuf* buf);
void MSG_ReadPos(sizebuf* buf, float pos[3]);
float MSG_ReadAngle(sizebuf* buf);
float MSG_ReadAngle16(sizebuf* buf);
void MSG_ReadDir(sizebuf* buf, float dir[3]);
// Copies `length` bytes; each missing byte is 0xFF.
void MSG_ReadData(sizebuf* buf, void* out, int length);
// Both return a static text (one area each) that the next call overwrites:
// at most 2047 characters, 0xFF shown as '.', always NUL-terminated.
char* MSG_ReadString(sizebuf* buf);
char* MSG_ReadStringLine(sizebuf* buf);  // also stops at (and consumes) a newline
