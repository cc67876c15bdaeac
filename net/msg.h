// Message buffers and the primitive wire encodings every message is built
// from. All multi-byte values are little-endian on the wire, whatever the host.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- protocol versions ----
constexpr int PROTOCOL_VERSION_DEFAULT = 34;   // spoken by server and client
constexpr int PROTOCOL_VERSION_ENHANCED = 35;  // client only, with a minor version
constexpr int PROTOCOL_MINOR_MIN = 1902;  // the minor versions protocol 35 may name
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

// Points an emptied record at `length` bytes of caller storage (every flag
// cleared, allowoverflow included).
void SZ_Init(sizebuf* buf, uint8_t* data, int length);
// Empties the buffer: nothing written, nothing read, overflowed cleared.
void SZ_Clear(sizebuf* buf);
// Space for `length` bytes at the end. Without allowoverflow a write that
// does not fit is fatal; with it the buffer is emptied and marked overflowed.
// A request larger than the whole buffer, or a negative one, is always
// fatal here.
void* SZ_GetSpace(sizebuf* buf, int length);
// Appends raw bytes. With allowoverflow, a block larger than the whole buffer
// counts as an overflow (buffer emptied, overflowed set, nothing copied).
void SZ_Write(sizebuf* buf, const void* data, int length);
// Appends text so that consecutive prints form one NUL-terminated string:
// when the buffer ends in a 0, the text starts on it. Overflows as SZ_Write.
void SZ_Print(sizebuf* buf, const char* text);

// True once a read went past the end of the message.
inline bool MSG_ReadPastEnd(const sizebuf* buf) { return buf->readcount > buf->cursize; }

// ---- quantisation: the exact values that travel ----
// Float to int toward zero. NaN and values outside the int32 range give
// INT32_MIN (what the x86 truncating conversion gives), never undefined
// behaviour.
int32_t MSG_Trunc(float value);
// What a coordinate (1/8 unit, 16 bits), an angle byte (256 steps a turn)
// and a 16-bit angle (65536 steps) travel as; the writers send these and
// the delta coders compare them.
inline int32_t MSG_CoordBits(float v) { return static_cast<int16_t>(static_cast<uint16_t>(MSG_Trunc(v * 8.0f))); }
inline int32_t MSG_AngleBits(float a) { return MSG_Trunc(a * 256.0f / 360.0f) & 0xFF; }
inline int32_t MSG_Angle16Bits(float a) { return MSG_Trunc(a * 65536.0f / 360.0f) & 0xFFFF; }

// ---- writing ----
// Each appends through SZ_GetSpace, so a write that does not fit follows the
// buffer's overflow rule.
void MSG_WriteByte(sizebuf* buf, int value);   // the low 8 bits; also the signed-char writer
void MSG_WriteShort(sizebuf* buf, int value);  // the low 16 bits
void MSG_WriteLong(sizebuf* buf, int32_t value);
void MSG_WriteFloat(sizebuf* buf, float value);  // the IEEE bits as a long
// The text and its terminator (SZ_Write's overflow rule); null writes a lone 0.
void MSG_WriteString(sizebuf* buf, const char* text);
void MSG_WriteCoord(sizebuf* buf, float value);  // a short of value * 8, truncated
void MSG_WritePos(sizebuf* buf, const float pos[3]);  // three coordinates
void MSG_WriteAngle(sizebuf* buf, float degrees);     // one byte (MSG_AngleBits)
void MSG_WriteAngle16(sizebuf* buf, float degrees);   // one short (MSG_Angle16Bits)
// The byte_dirs index nearest dir (largest positive dot product, 0 when
// none is positive); null writes 0.
void MSG_WriteDir(sizebuf* buf, const float* dir);

// ---- reading ----
// Every read advances readcount by the primitive's size, present or not;
// missing bytes give the past-end values (-1, -0.125, ...).
constexpr int MAX_MSG_STRING = 2048;

void MSG_BeginReading(sizebuf* buf);  // the read cursor back to the start
int MSG_ReadChar(sizebuf* buf);   // -128..127
int MSG_ReadByte(sizebuf* buf);   // 0..255
int MSG_ReadShort(sizebuf* buf);  // signed
int MSG_ReadLong(sizebuf* buf);
float MSG_ReadCoord(sizebuf* buf);  // a signed short / 8
void MSG_ReadPos(sizebuf* buf, float pos[3]);
float MSG_ReadAngle(sizebuf* buf);    // a signed byte * 360 / 256
float MSG_ReadAngle16(sizebuf* buf);  // a signed short * 360 / 65536
// The byte_dirs normal of the next byte; the zero vector for an index
// outside the table (a missing byte included).
void MSG_ReadDir(sizebuf* buf, float dir[3]);
// Copies `length` bytes; each missing byte is 0xFF.
void MSG_ReadData(sizebuf* buf, void* out, int length);
// Both return a static text (one area each) that the next call overwrites:
// at most 2047 characters, 0xFF shown as '.', always NUL-terminated.
char* MSG_ReadString(sizebuf* buf);
char* MSG_ReadStringLine(sizebuf* buf);  // also stops at (and consumes) a newline
