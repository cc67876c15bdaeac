// Delta compression of the three records that cross the network many times a
// second (entity_state, player_state, usercmd): each travels as its changes
// against an earlier copy both sides hold. A null "from" always stands for
// the all-zero record.
#pragma once

#include <cstdint>

#include "net/msg.h"
#include "core/records.h"

constexpr int DELTA_MAX_ENTITIES = 1024;  // entity numbers are 0..1023

// ---- entity bits: 32 bits, sent as one to four bytes ----
constexpr uint32_t U_ORIGIN1 = 0x00000001;
constexpr uint32_t U_ORIGIN2 = 0x00000002;
constexpr uint32_t U_ANGLE2 = 0x00000004;
constexpr uint32_t U_ANGLE3 = 0x00000008;
constexpr uint32_t U_FRAME8 = 0x00000010;
constexpr uint32_t U_EVENT = 0x00000020;
constexpr uint32_t U_REMOVE = 0x00000040;
constexpr uint32_t U_MOREBITS1 = 0x00000080;
constexpr uint32_t U_NUMBER16 = 0x00000100;
constexpr uint32_t U_ORIGIN3 = 0x00000200;
constexpr uint32_t U_ANGLE1 = 0x00000400;
constexpr uint32_t U_MODEL = 0x00000800;
constexpr uint32_t U_RENDERFX8 = 0x00001000;
constexpr uint32_t U_EFFECTS8 = 0x00004000;
constexpr uint32_t U_MOREBITS2 = 0x00008000;
constexpr uint32_t U_SKIN8 = 0x00010000;
constexpr uint32_t U_FRAME16 = 0x00020000;
constexpr uint32_t U_RENDERFX16 = 0x00040000;
constexpr uint32_t U_EFFECTS16 = 0x00080000;
constexpr uint32_t U_MODEL2 = 0x00100000;
constexpr uint32_t U_MODEL3 = 0x00200000;
constexpr uint32_t U_MODEL4 = 0x00400000;
constexpr uint32_t U_MOREBITS3 = 0x00800000;
constexpr uint32_t U_OLDORIGIN = 0x01000000;
constexpr uint32_t U_SKIN16 = 0x02000000;
constexpr uint32_t U_SOUND = 0x04000000;
constexpr uint32_t U_SOLID = 0x08000000;

// ---- player-state flags: 16 bits, sent as a short ----
constexpr unsigned PS_M_TYPE = 0x0001;
constexpr unsigned PS_M_ORIGIN = 0x0002;
constexpr unsigned PS_M_VELOCITY = 0x0004;
constexpr unsigned PS_M_TIME = 0x0008;
constexpr unsigned PS_M_FLAGS = 0x0010;
constexpr unsigned PS_M_GRAVITY = 0x0020;
constexpr unsigned PS_M_DELTA_ANGLES = 0x0040;
constexpr unsigned PS_VIEWOFFSET = 0x0080;
constexpr unsigned PS_VIEWANGLES = 0x0100;
constexpr unsigned PS_KICKANGLES = 0x0200;
constexpr unsigned PS_BLEND = 0x0400;
constexpr unsigned PS_FOV = 0x0800;
constexpr unsigned PS_WEAPONINDEX = 0x1000;
constexpr unsigned PS_WEAPONFRAME = 0x2000;
constexpr unsigned PS_RDFLAGS = 0x4000;
constexpr unsigned PS_EXTRA16 = 0x8000;  // protocol 35: two bytes the reader skips

// ---- extra player-state flags of protocol 35 (assembled by the frame parser) ----
constexpr unsigned EPS_GUNOFFSET = 0x01;
constexpr unsigned EPS_GUNANGLES = 0x02;
constexpr unsigned EPS_PMOVE_VELOCITY2 = 0x04;
constexpr unsigned EPS_PMOVE_ORIGIN2 = 0x08;
constexpr unsigned EPS_VIEWANGLE2 = 0x10;
constexpr unsigned EPS_STATS = 0x20;

// ---- user-command bits: one byte ----
constexpr unsigned CM_ANGLE1 = 0x01;
constexpr unsigned CM_ANGLE2 = 0x02;
constexpr unsigned CM_ANGLE3 = 0x04;
constexpr unsigned CM_FORWARD = 0x08;
constexpr unsigned CM_SIDE = 0x10;
constexpr unsigned CM_UP = 0x20;
constexpr unsigned CM_BUTTONS = 0x40;
constexpr unsigned CM_IMPULSE = 0x80;

// Flags that the extended command form ORs into the buttons byte: each
// marks a field sent as one byte (value divided by 5, 64 or 256).
constexpr unsigned BUTTON_MASK = 0x83;  // the buttons a client defines: attack 0x01, use 0x02, any 0x80
constexpr unsigned BUTTON_FORWARD_BYTE = 0x04;
constexpr unsigned BUTTON_SIDE_BYTE = 0x08;
constexpr unsigned BUTTON_UP_BYTE = 0x10;
constexpr unsigned BUTTON_ANGLE1_BYTE = 0x20;
constexpr unsigned BUTTON_ANGLE2_BYTE = 0x40;

// ---- entities ----
// Writes the changes from `from` to `to`; a null `to` writes the removal of
// `from`. `force` writes the header even when nothing changed; `newentity`
// also sends a changed old_origin (a beam's is always sent, and an event
// whenever there is one). Nothing is written for an unchanged entity without
// `force`. Drop errors: both null, or to->number outside 1..1023.
void MSG_WriteDeltaEntity(const entity_state* from, const entity_state* to, sizebuf* msg, bool force, bool newentity);
// Reads the bits header and the entity number (drop error when >= 1024).
int CL_ParseEntityBits(sizebuf* msg, uint32_t* bits);
// Applies a delta whose header was read by CL_ParseEntityBits: `to` starts
// as `from` (the zero record for null; to may be from) with old_origin set
// to the previous origin (under protocol 35 a beam's end point, or one the
// delta carries, is kept), takes the number and no event, then reads the
// fields the bits name. A null `to` is a drop error.
void MSG_ParseDeltaEntity(sizebuf* msg, const entity_state* from, entity_state* to, int number, uint32_t bits,
                          net_protocol protocol);

// ---- player states ----
// Protocol 34: the flags short, the body and the stats (a bit mask long,
// then a short per changed stat). A null `to` is a drop error.
void MSG_WriteDeltaPlayerstate_Default(const player_state* from, const player_state* to, sizebuf* msg);
// The readers get the flags (and, under 35, the extra flags) already read;
// `to` starts as `from` (the zero record for null; to may be from) and takes
// the fields the flags name. Under 35 the stats come only with EPS_STATS.
// A null `to` is a drop error.
void MSG_ParseDeltaPlayerstate_Default(sizebuf* msg, const player_state* from, player_state* to, unsigned flags);
void MSG_ParseDeltaPlayerstate_Enhanced(sizebuf* msg, const player_state* from, player_state* to, unsigned flags,
                                        unsigned extraflags);

// ---- user commands ----
// The extended form (protocol 35 from minor 1904, when the buttons changed)
// packs some fields into single bytes; every other case is the standard form.
// The bits byte and the changed fields, then msec and lightlevel always.
void MSG_WriteDeltaUsercmd(sizebuf* msg, const usercmd* from, const usercmd* to, net_protocol protocol);
// Standard form only (the server speaks protocol 34). `to` starts as `from`
// (the zero record for null; to may be from); a missing bits byte reads as
// every bit set.
void MSG_ReadDeltaUsercmd(sizebuf* msg, const usercmd* from, usercmd* to);

// ---- move checksum (protocol 34) ----
constexpr int CHECKSUM_TABLE_SIZE = 1024;
constexpr int CHECKSUM_MAX_COVERED = 60;  // bytes of the command that are covered
// The fixed bytes mixed into every move checksum.
extern const uint8_t msg_checksum_table[CHECKSUM_TABLE_SIZE];
// Where the four table bytes for a sequence start: sequence mod 1021.
int MSG_ChecksumTableIndex(int32_t sequence);
// Covers at most the first 60 bytes, then four table bytes chosen by the
// sequence; a negative sequence is fatal. The low byte of the CRC_Block of
// those bytes, exclusive-or their byte sum.
uint8_t MSG_CommandChecksum(const uint8_t* bytes, int length, int32_t sequence);
