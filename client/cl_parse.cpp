// Server message parsing: every command a server (or a demo) sends on an
// established connection, in both protocols (34, and 35 with the minor
// versions 1902 to 1904). Frames go to the entity code (cl_ents.cpp) and
// file-transfer blocks to the download code (cl_download.cpp); everything
// else is handled here: the game state (server data, configstrings,
// baselines, player information), texts, sounds and the compressed container.
//
// Everything read here is outside input. Each record is read whole and
// checked before anything is changed: a record cut off by the end of the
// message, an index or number outside its table, or a compressed container
// whose sizes do not add up is a drop error. Text from the server runs as
// remote text (core/cmd.h): only the commands CL_AllowRemoteCommands names,
// no private variable expanded or set, no library or path variable set.
//
// Index of this file
//   Helpers                 the cut-off rule, the protocol in use, numbers and names
//   The message loop        CL_ParseServerMessage, cl_shownet
//   Texts                   prints ("taunt"), stuffed text, centre prints, layout, inventory
//   Effects payloads        muzzle flashes and temporary entities, read and checked
//   Server data             CL_ParseServerData, the protocol-35 tails and the fall-backs
//   Configstrings           CL_ParseConfigString: the room of each index, the effects
//   Baselines and sounds    CL_ParseBaseline, CL_ParseStartSoundPacket
//   Compressed container    CL_ParseZPacket
//   Player information      CL_ParseClientinfo, CL_LoadClientinfo
//   Registration            CL_RegisterSounds
//   Remote commands         CL_AllowRemoteCommands
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "client/client.h"
#include "filesystem/filesystem.h"

// ===========================================================================
// Helpers
// ===========================================================================

namespace {

constexpr int ZPACKET_MAX_COMPRESSED = 4096;  // no received message is larger
constexpr int ZPACKET_MAX_INFLATED = 65536;
// How many compressed containers may be open inside each other. A peer never
// puts one container inside another, and each open level holds a 64 KB
// buffer, so one level is all there is: a container inside a container is
// refused.
constexpr int ZPACKET_MAX_DEPTH = 1;

// The cl_shownet names of opcodes 0..22; the others show as "BAD CMD".
const char* const svc_names[] = {
    "svc_bad",          "svc_muzzleflash",    "svc_muzzleflash2", "svc_temp_entity",  "svc_layout",
    "svc_inventory",    "svc_nop",            "svc_disconnect",   "svc_reconnect",    "svc_sound",
    "svc_print",        "svc_stufftext",      "svc_serverdata",   "svc_configstring", "svc_spawnbaseline",
    "svc_centerprint",  "svc_download",       "svc_playerinfo",   "svc_packetentities",
    "svc_deltapacketentities", "svc_frame",   "svc_zpacket",      "svc_zdownload",
};

// The visible-weapon model names the view code collects from "#" model
// configstrings; the first is always "weapon.md2". Until the view code keeps
// the list, the player loader knows only that first entry.
const char* const vwep_names[] = {"weapon.md2"};

// Raises the drop error of a record that the end of the message cut off.
// Called once a record is read and before any of it is used.
void need_whole(const sizebuf* msg, const char* who) {
    if (MSG_ReadPastEnd(msg)) Com_Error(ERROR_DROP, "%s: read past end of message", who);
}

// The encoding the current game state uses: the enhanced forms only for
// protocol 35 (a server demo of any other protocol reads as 34).
net_protocol parse_protocol() {
    if (cls.serverProtocol == PROTOCOL_VERSION_ENHANCED) return {PROTOCOL_VERSION_ENHANCED, cls.protocolMinor};
    return NET_PROTOCOL_DEFAULT;
}

// A demo plays: one the server plays (attractloop, from the demo's own server
// data) or one the client plays itself. Either way the text in it is a
// file's, not a live server's.
bool playing_demo() { return cl.attractloop || cls.demoplayback; }

// The leading number of a configstring, held within low..high (no overflow
// for long digit runs).
int clamped_number(const char* text, long low, long high) {
    long value = strtol(text, nullptr, 10);
    if (value < low) value = low;
    if (value > high) value = high;
    return static_cast<int>(value);
}

// Configstring `index` as the start of a text that may run on into the
// following slots (the table is one block of 2080 x 64 bytes).
char* configstring_at(int index) {
    return reinterpret_cast<char*>(cl.configstrings) + static_cast<size_t>(index) * MAX_CONFIGSTRING_CHARS;
}

// Whether a configstring may run on into the following slots: the level
// name and the general strings to the end of the table, the status bar
// program to the end of its last slot.
bool configstring_runs_on(int index) {
    return index == CS_NAME || index >= CS_GENERAL || (index >= CS_STATUSBAR && index < CS_AIRACCEL);
}

// The bytes a configstring may fill, terminator included.
size_t configstring_room(int index) {
    if (index == CS_NAME || index >= CS_GENERAL)
        return static_cast<size_t>(MAX_CONFIGSTRINGS - index) * MAX_CONFIGSTRING_CHARS;
    if (index >= CS_STATUSBAR && index < CS_AIRACCEL)
        return static_cast<size_t>(CS_AIRACCEL - index) * MAX_CONFIGSTRING_CHARS;
    return MAX_CONFIGSTRING_CHARS;
}

bool parse_message(sizebuf* msg);
bool parse_zpacket(sizebuf* msg);

}  // namespace

// ===========================================================================
// Texts
// ===========================================================================

namespace {

void parse_print(sizebuf* msg) {
    int level = MSG_ReadByte(msg);
    const char* text = MSG_ReadString(msg);
    need_whole(msg, "svc_print");
    // A text that mentions "taunt" anywhere is dropped without trace.
    if (strstr(text, "taunt")) return;
    (void)level;  // the chat filters (levels, speakers, the chat sound) take it from here once they exist
    Com_Print("%s", text);
}

// Whether stuffed text from a demo may run: the level-change texts and one
// `play` command. A single command only: "play x;exec y" or "play x\nbind
// ..." would run more than the sound.
bool demo_may_run(const char* text) {
    if (!Com_StrCaseCmp(text, "precache\n") || !Com_StrCaseCmp(text, "changing\n") ||
        !Com_StrCaseCmp(text, "reconnect\n"))
        return true;
    if (Com_StrNCaseCmp(text, "play ", 5) != 0) return false;
    const char* end = text + strlen(text);
    if (end[-1] == '\n') end--;
    for (const char* p = text; p < end; p++)
        if (*p == ';' || *p == '\n' || *p == '\r') return false;
    return true;
}

void parse_stufftext(sizebuf* msg) {
    const char* text = MSG_ReadString(msg);
    need_whole(msg, "svc_stufftext");
    if (Com_StrFindNoCase(text, "loc_save") || Com_StrFindNoCase(text, "cfg_save")) {
        Com_DPrint("ignored stufftext: %s\n", text);
        return;
    }
    if (playing_demo() && !demo_may_run(text)) {
        Com_DPrint("WARNING: Demo tried to execute command '%s', ignored.\n", text);
        return;
    }
    Com_DPrint("stufftext: %s\n", text);
    // Remote text: the command interpreter runs only the allowed commands for
    // it, expands no private variable and lets it set no protected one, also
    // when it runs later (aliases, scripts, triggers it defines).
    CL_AllowRemoteCommands();
    Cbuf_AddTextFrom(text, ORIGIN_REMOTE);
}

void parse_centerprint(sizebuf* msg) {
    const char* text = MSG_ReadString(msg);
    need_whole(msg, "svc_centerprint");
    SCR_CenterPrint(text);
    // The clean copy: 7-bit characters, no control characters.
    char clean[MAX_LAYOUT_CHARS];
    size_t length = 0;
    for (const char* p = text; *p && length < sizeof clean - 1; p++) {
        char c = static_cast<char>(*p & 0x7f);
        if (c >= 32) clean[length++] = c;
    }
    clean[length] = 0;
    if (!strcmp(clean, "ACTION!")) cls.maptime_start = static_cast<uint32_t>(cl.time);
    if (!playing_demo()) Cmd_CheckTriggers(clean);
}

void parse_layout(sizebuf* msg) {
    const char* text = MSG_ReadString(msg);
    need_whole(msg, "svc_layout");
    Com_StrCopy(cl.layout, text, sizeof cl.layout);
}

void parse_inventory(sizebuf* msg) {
    int32_t values[MAX_ITEMS];
    for (int32_t& value : values) value = MSG_ReadShort(msg);
    need_whole(msg, "svc_inventory");
    memcpy(cl.inventory, values, sizeof cl.inventory);
}

void parse_setting(sizebuf* msg) {
    MSG_ReadLong(msg);  // the setting number
    MSG_ReadLong(msg);  // its value: the client keeps no server settings
    need_whole(msg, "svc_setting");
}

void parse_reconnect() {
    Com_Print("Server disconnected, reconnecting\n");
    if (cls.download) {
        fclose(cls.download);
        cls.download = nullptr;
    }
    // The temporary name too: a stale one would let the next server's
    // unrequested block reopen (and truncate) the old file.
    cls.downloadname[0] = 0;
    cls.downloadtempname[0] = 0;
    cls.failed_download = 0;
    cls.state = ca_connecting;
    cls.connect_time = -99999;  // ask for a challenge at once
}

}  // namespace

// ===========================================================================
// Effects payloads
// ===========================================================================
//
// Muzzle flashes and temporary entities belong to the effects code; until it
// exists their payloads are read and checked here, so the commands behind
// them parse and a bad one is refused as it will be then.

namespace {

enum tent_payload : uint8_t {
    TE_NONE,            // not a type: a drop error
    TE_POS_DIR,         // pos, dir
    TE_POS,             // pos
    TE_TWO_POS,         // start pos, end pos (or pos and a direction sent as a pos)
    TE_COUNT_POS_DIR,   // byte count, pos, dir, byte colour
    TE_ENT_TWO_POS,     // short entity, start pos, end pos
    TE_ENT_THREE_POS,   // short entity, start pos, end pos, offset pos
    TE_TWO_ENT_TWO_POS, // short entity, short destination entity, start pos, end pos
    TE_POS_ENT,         // pos, short entity
    TE_TWO_POS_COLOUR,  // start pos, end pos, byte colour
    TE_STEAM,           // short id, then by id (below)
    TE_ID_POS,          // short id, pos
};


constexpr int TENT_TYPES = 56;  // types 0..55; 31 and 32 are not types

struct tent_kind_table {
    tent_payload kind[TENT_TYPES];
};

constexpr tent_kind_table make_tent_kinds() {
    tent_kind_table t{};
    for (int type : {0, 1, 2, 4, 9, 12, 13, 14, 26, 30, 42, 43, 44, 46, 55}) t.kind[type] = TE_POS_DIR;
    for (int type : {5, 6, 7, 8, 17, 18, 20, 21, 22, 28, 35, 45, 47, 48, 49, 51, 52, 53, 54}) t.kind[type] = TE_POS;
    for (int type : {3, 11, 23, 27, 34, 41}) t.kind[type] = TE_TWO_POS;
    for (int type : {10, 15, 25, 29}) t.kind[type] = TE_COUNT_POS_DIR;
    for (int type : {16, 19, 38, 39}) t.kind[type] = TE_ENT_TWO_POS;
    t.kind[24] = TE_ENT_THREE_POS;
    t.kind[33] = TE_TWO_ENT_TWO_POS;
    t.kind[36] = TE_POS_ENT;
    t.kind[37] = TE_TWO_POS_COLOUR;
    t.kind[40] = TE_STEAM;
    t.kind[50] = TE_ID_POS;
    return t;
}

constexpr tent_kind_table tent_kinds = make_tent_kinds();

void read_temp_entity(sizebuf* msg) {
    int type = MSG_ReadByte(msg);
    tent_payload kind = type >= 0 && type < TENT_TYPES ? tent_kinds.kind[type] : TE_NONE;
    if (kind == TE_NONE) Com_Error(ERROR_DROP, "CL_ParseTEnt: bad type");
    float pos[3], dir[3];
    switch (kind) {
    case TE_POS_DIR:
        MSG_ReadPos(msg, pos);
        MSG_ReadDir(msg, dir);
        break;
    case TE_POS:
        MSG_ReadPos(msg, pos);
        break;
    case TE_TWO_POS:
        MSG_ReadPos(msg, pos);
        MSG_ReadPos(msg, pos);
        break;
    case TE_COUNT_POS_DIR:
        MSG_ReadByte(msg);
        MSG_ReadPos(msg, pos);
        MSG_ReadDir(msg, dir);
        MSG_ReadByte(msg);
        break;
    case TE_ENT_TWO_POS:
    case TE_ENT_THREE_POS:
        MSG_ReadShort(msg);
        MSG_ReadPos(msg, pos);
        MSG_ReadPos(msg, pos);
        if (kind == TE_ENT_THREE_POS) MSG_ReadPos(msg, pos);
        break;
    case TE_TWO_ENT_TWO_POS:
        MSG_ReadShort(msg);
        MSG_ReadShort(msg);
        MSG_ReadPos(msg, pos);
        MSG_ReadPos(msg, pos);
        break;
    case TE_POS_ENT:
        MSG_ReadPos(msg, pos);
        MSG_ReadShort(msg);
        break;
    case TE_TWO_POS_COLOUR:
        MSG_ReadPos(msg, pos);
        MSG_ReadPos(msg, pos);
        MSG_ReadByte(msg);
        break;
    case TE_STEAM: {
        // A steam puff (id -1) or a timed steam source, which adds its duration.
        int id = MSG_ReadShort(msg);
        MSG_ReadByte(msg);  // count
        MSG_ReadPos(msg, pos);
        MSG_ReadDir(msg, dir);
        MSG_ReadByte(msg);   // colour
        MSG_ReadShort(msg);  // magnitude
        if (id != -1) MSG_ReadLong(msg);
        break;
    }
    case TE_ID_POS:
        MSG_ReadShort(msg);
        MSG_ReadPos(msg, pos);
        break;
    case TE_NONE:
        break;
    }
    need_whole(msg, "CL_ParseTEnt");
}

// svc_muzzleflash and svc_muzzleflash2: short entity, byte weapon or flash
// number.
void read_muzzleflash(sizebuf* msg, const char* who) {
    int entity = MSG_ReadShort(msg);
    if (entity < 1 || entity >= MAX_EDICTS) Com_Error(ERROR_DROP, "%s: bad entity", who);
    MSG_ReadByte(msg);
    need_whole(msg, who);
}

}  // namespace

// ===========================================================================
// The message loop
// ===========================================================================

namespace {

// cl_shownet 4 and more: the bytes of the record that began at `start`, in
// hex, 32 to a line, each line led by the record's offset. Tests compare
// what two clients received with it.
void show_record_bytes(const sizebuf* msg, int start) {
    constexpr int PER_LINE = 32;
    int end = msg->readcount < msg->cursize ? msg->readcount : msg->cursize;
    for (int at = start; at < end; at += PER_LINE) {
        char line[3 * PER_LINE + 1];
        int used = 0;
        for (int i = at; i < end && i < at + PER_LINE; i++, used += 3)
            snprintf(line + used, sizeof line - static_cast<size_t>(used), " %02x", msg->data[i]);
        line[used] = 0;
        Com_Print("%3i=%s\n", start, line);
    }
}

// Parses the commands of one message. False when the rest of it (and of any
// message around it) must not be parsed: the client fell back to protocol
// 34, was told to reconnect, or lost the connection to text run from the
// command buffer.
bool parse_message(sizebuf* msg) {
    int shownet = cl_shownet ? cl_shownet->integer : 0;
    if (shownet == 1)
        Com_Print("%i ", msg->cursize);
    else if (shownet >= 2)
        Com_Print("------------------\n");

    for (;;) {
        if (msg->readcount > msg->cursize)
            Com_Error(ERROR_DROP, "CL_ParseServerMessage: Bad server message (%d>%d)", msg->readcount,
                      msg->cursize);
        int offset = msg->readcount;
        int command = MSG_ReadByte(msg);
        if (command == -1) {
            if (shownet >= 2) Com_Print("%3i:%s\n", offset, "END OF MESSAGE");
            return true;
        }
        int op = command & 0x1f;
        int extrabits = command >> 5;  // only svc_frame uses them (protocol 35)
        if (shownet >= 2) {
            if (op < static_cast<int>(std::size(svc_names)))
                Com_Print("%3i:%s\n", offset, svc_names[op]);
            else
                Com_Print("%3i:BAD CMD %i\n", offset, op);
        }

        switch (op) {
        case svc_muzzleflash: read_muzzleflash(msg, "CL_ParseMuzzleFlash"); break;
        case svc_muzzleflash2: read_muzzleflash(msg, "CL_ParseMuzzleFlash2"); break;
        case svc_temp_entity: read_temp_entity(msg); break;
        case svc_layout: parse_layout(msg); break;
        case svc_inventory: parse_inventory(msg); break;
        case svc_nop: break;
        case svc_disconnect: Com_Error(ERROR_DISCONNECT, "Server disconnected\n");
        case svc_reconnect:
            parse_reconnect();
            return false;  // what follows belongs to the connection that ended
        case svc_sound: CL_ParseStartSoundPacket(msg); break;
        case svc_print: parse_print(msg); break;
        case svc_stufftext: parse_stufftext(msg); break;
        case svc_serverdata:
            // Stuffed commands such as `changing` run before the new game
            // state. If they ended the connection (disconnect, connect), the
            // rest of the message belongs to none.
            Cbuf_Execute();
            if (cls.state < ca_connected) return false;
            if (!CL_ParseServerData(msg)) return false;
            break;
        case svc_configstring: CL_ParseConfigString(msg); break;
        case svc_spawnbaseline: CL_ParseBaseline(msg); break;
        case svc_centerprint: parse_centerprint(msg); break;
        case svc_download: CL_ParseDownload(msg, false); break;
        case svc_playerinfo:
        case svc_packetentities:
        case svc_deltapacketentities: Com_Error(ERROR_DROP, "Out of place frame data");
        case svc_frame: CL_ParseFrame(msg, extrabits); break;
        case svc_zpacket:
            if (!parse_zpacket(msg)) return false;
            break;
        case svc_zdownload: CL_ParseDownload(msg, true); break;
        case svc_ignored: break;
        case svc_setting: parse_setting(msg); break;
        default:
            Com_Error(ERROR_DROP, "CL_ParseServerMessage: Unknown command byte %d (0x%.2x)", op, op);
        }
        if (shownet >= 4) show_record_bytes(msg, offset);
    }
}

}  // namespace

void CL_ParseServerMessage(sizebuf* msg) { parse_message(msg); }

// ===========================================================================
// Server data
// ===========================================================================

namespace {

// The server data of a protocol-35 server this client cannot use: start
// again with protocol 34 (the reconnect logic keeps the protocol chosen).
void fall_back_to_default_protocol() {
    CL_Disconnect();
    cls.serverProtocol = PROTOCOL_VERSION_DEFAULT;
    CL_Reconnect_f();
}

}  // namespace

int CL_ParseServerData(sizebuf* msg) {
    Com_DPrint("Serverdata packet received.\n");
    CL_ClearState();
    cls.state = ca_connected;

    // The whole record first: nothing is used before it is all there.
    int protocol = MSG_ReadLong(msg);
    int servercount = MSG_ReadLong(msg);
    int attractloop = MSG_ReadByte(msg);
    char gamedir[MAX_QPATH];
    Com_StrCopy(gamedir, MSG_ReadString(msg), sizeof gamedir);
    int playernum = MSG_ReadShort(msg);
    char levelname[MAX_QPATH];
    Com_StrCopy(levelname, MSG_ReadString(msg), sizeof levelname);
    // Protocol 35: the "enhanced" byte, the minor version, and from 1903 a
    // byte that is dropped and the no-landing-pause switch.
    int enhanced = 0, minor = 0, no_landing_pause = 0;
    if (protocol == PROTOCOL_VERSION_ENHANCED) {
        enhanced = MSG_ReadByte(msg);
        if (!enhanced) {
            minor = MSG_ReadShort(msg);
            if (minor >= 1903) {
                MSG_ReadByte(msg);
                no_landing_pause = MSG_ReadByte(msg);
            }
        }
    }
    need_whole(msg, "CL_ParseServerData");

    cl.servercount = servercount;
    cl.attractloop = attractloop;
    // A server demo of any protocol plays; a live server speaks 34 or 35.
    if (!cl.attractloop && protocol != PROTOCOL_VERSION_DEFAULT && protocol != PROTOCOL_VERSION_ENHANCED)
        Com_Error(ERROR_DROP, "Server is using unknown protocol %d.", protocol);
    // The channel was set up for the protocol of the connect (its header,
    // its sizes, the frame encoding): a live server cannot switch under it.
    int channel_protocol = cls.netchan.protocol;
    if (!playing_demo() &&
        (channel_protocol == PROTOCOL_VERSION_DEFAULT || channel_protocol == PROTOCOL_VERSION_ENHANCED) &&
        protocol != channel_protocol)
        Com_Error(ERROR_DROP, "Server is using protocol %d on a protocol %d connection.", protocol,
                  channel_protocol);
    cls.serverProtocol = protocol;

    // The game directory follows the server's, unless the server is ours.
    // The filesystem takes only a plain directory name (else the base game).
    Com_StrCopy(cl.gamedir, gamedir, sizeof cl.gamedir);
    if (!Com_GetServerState()) {
        Cvar_Set("game", cl.gamedir);
        if (FS_GamePending()) CL_RestartFilesystem(true);
    }

    cl.movement_params.airaccelerate = 0;
    cl.movement_params.no_landing_pause = 0;
    cl.movement_params.spectator_speed = 1.0f;
    cls.protocolMinor = 0;

    if (protocol == PROTOCOL_VERSION_ENHANCED) {
        if (enhanced) {
            // A demo cannot reconnect to anything: it ends instead.
            if (playing_demo()) Com_Error(ERROR_DROP, "'Enhanced' Parlon demos are not supported.");
            Com_Print("'Enhanced' Parlon servers are not supported, falling back to protocol 34.\n");
            fall_back_to_default_protocol();
            return 0;
        }
        if (minor < PROTOCOL_MINOR_MIN) {
            if (!playing_demo()) {
                Com_Print("Server uses OLDER minor Parlon protocol version than minimum supported (%i < %i), falling "
                          "back to protocol 34.\n",
                          minor, PROTOCOL_MINOR_MIN);
                fall_back_to_default_protocol();
                return 0;
            }
            Com_Print("This demo was recorded with an earlier version of the Parlon protocol. It may not play back "
                      "properly.\n");
        } else if (minor > PROTOCOL_MINOR_MAX) {
            if (playing_demo())
                Com_Print("This demo was recorded with a later version of the Parlon protocol. It may not play back "
                          "properly.\n");
            else
                Com_Print("Server uses NEWER minor Parlon protocol version (%i > %i), some features will be "
                          "unavailable.\n",
                          minor, PROTOCOL_MINOR_MAX);
        }
        cl.movement_params.no_landing_pause = no_landing_pause != 0;
        cls.protocolMinor = minor;
        cl.movement_params.spectator_speed = 2.0f;
    }

    if (playernum == -1) {
        // The server plays the cinematic the level name names; the
        // cinematic player takes it from here once it exists.
        cl.playernum = -1;
    } else {
        Com_Print("\n\n\x1d"
                  "\x1e\x1e\x1e\x1e\x1e\x1e\x1e\x1e\x1e\x1e\x1e\x1e\x1e\x1e\x1e\x1e\x1e\x1e"
                  "\x1e\x1e\x1e\x1e\x1e\x1e\x1e\x1e\x1e\x1e\x1e\x1e\x1e\x1e\x1e\x1e\x1e"
                  "\x1f\n\n");
        Com_Print("%c%s\n", 2, levelname);
        cl.refresh_prepped = 0;
        // Taken as unsigned: every number outside 0..255 (but -1) is 255.
        cl.playernum = static_cast<unsigned>(playernum) >= static_cast<unsigned>(MAX_CLIENTS) ? MAX_CLIENTS - 1
                                                                                               : playernum;
    }
    return 1;
}

// ===========================================================================
// Configstrings
// ===========================================================================

namespace {

// The short map name from the world model's configstring: "maps/<name>.bsp".
// The name reaches demo names, location files and the `mapname` macro, so
// one that is not a plain game-relative name clears it instead.
void set_mapname(const char* text) {
    size_t length = strlen(text);
    if (length <= 9) return;
    char name[MAX_QPATH];
    Com_StrCopy(name, text + 5, length - 9 + 1 < sizeof name ? length - 9 + 1 : sizeof name);
    bool framed = !Com_StrNCaseCmp(text, "maps/", 5) && !Com_StrCaseCmp(text + length - 4, ".bsp");
    if (!framed || FS_CheckName(name) || strchr(name, '\\')) {
        Com_DPrint("Ignored world model name %s\n", text);
        cls.mapname[0] = 0;
        return;
    }
    Com_StrCopy(cls.mapname, name, sizeof cls.mapname);
}

// What a new value of configstring `index` changes; `old` is its previous
// first slot.
void configstring_changed(int index, const char* old) {
    const char* text = configstring_at(index);
    if (index == CS_AIRACCEL) {
        cl.movement_params.airaccelerate = clamped_number(text, INT32_MIN, INT32_MAX) != 0;
    } else if (index >= CS_LIGHTS && index < CS_LIGHTS + MAX_LIGHTSTYLES) {
        // The view code reads the light styles from the table.
    } else if (index == CS_MAXCLIENTS) {
        cl.maxclients = clamped_number(text, 0, MAX_CLIENTS);
    } else if (index >= CS_MODELS && index < CS_MODELS + MAX_MODELS) {
        int i = index - CS_MODELS;
        if (index == CS_MODELS + 1) set_mapname(text);
        if (!cl.refresh_prepped) return;
        // "#name" is a visible-weapon model name, not a model of its own.
        if (text[0] == '#') {
            cl.model_draw[i] = nullptr;
            cl.model_clip[i] = nullptr;
            return;
        }
        cl.model_draw[i] = re.RegisterModel(text);
        cl.model_clip[i] = text[0] == '*' ? CM_InlineModel(text) : nullptr;
    } else if (index >= CS_SOUNDS && index < CS_SOUNDS + MAX_SOUNDS) {
        if (cl.refresh_prepped) cl.sound_precache[index - CS_SOUNDS] = snd.RegisterSound(text);
    } else if (index >= CS_IMAGES && index < CS_IMAGES + MAX_IMAGES) {
        if (cl.refresh_prepped) cl.image_precache[index - CS_IMAGES] = re.FindPic(text);
    } else if (index >= CS_PLAYERSKINS && index < CS_PLAYERSKINS + MAX_CLIENTS) {
        if (cl.refresh_prepped && strcmp(old, text) != 0) CL_ParseClientinfo(index - CS_PLAYERSKINS);
    }
}

}  // namespace

void CL_ParseConfigString(sizebuf* msg) {
    int index = MSG_ReadShort(msg);
    if (index < 0 || index >= MAX_CONFIGSTRINGS) Com_Error(ERROR_DROP, "configstring > MAX_CONFIGSTRINGS");
    const char* text = MSG_ReadString(msg);
    need_whole(msg, "CL_ParseConfigString");

    char old[MAX_CONFIGSTRING_CHARS];
    Com_StrCopy(old, configstring_at(index), sizeof old);
    size_t room = configstring_room(index);
    size_t length = strlen(text);
    if (!configstring_runs_on(index) && length >= MAX_CONFIGSTRING_CHARS)
        Com_Print("WARNING: Configstring %d of length %d exceeds MAX_QPATH.\n", index, static_cast<int>(length));
    Com_StrCopy(configstring_at(index), text, room);
    configstring_changed(index, old);
}

// ===========================================================================
// Baselines and sounds
// ===========================================================================

void CL_ParseBaseline(sizebuf* msg) {
    uint32_t bits = 0;
    int number = CL_ParseEntityBits(msg, &bits);  // a number outside 0..1023 is its drop error
    entity_state state;
    MSG_ParseDeltaEntity(msg, nullptr, &state, number, bits, parse_protocol());
    need_whole(msg, "CL_ParseBaseline");
    cl_entities[number].baseline = state;
}

void CL_ParseStartSoundPacket(sizebuf* msg) {
    int flags = MSG_ReadByte(msg);
    int index = MSG_ReadByte(msg);
    if (index == -1) Com_Error(ERROR_DROP, "CL_ParseStartSoundPacket: read past end of message");
    float volume = flags & 0x01 ? static_cast<float>(MSG_ReadByte(msg)) / 255.0f : 1.0f;
    float attenuation = flags & 0x02 ? static_cast<float>(MSG_ReadByte(msg)) / 64.0f : 1.0f;
    float timeofs = flags & 0x10 ? static_cast<float>(MSG_ReadByte(msg)) / 1000.0f : 0.0f;
    int entity = 0, channel = 0;
    if (flags & 0x08) {
        // Unsigned: the word's top bits are entity bits, never a sign.
        int word = MSG_ReadShort(msg) & 0xffff;
        entity = word >> 3;
        channel = word & 7;
    }
    float origin[3];
    bool positioned = flags & 0x04;
    if (positioned) MSG_ReadPos(msg, origin);
    need_whole(msg, "CL_ParseStartSoundPacket");
    if (entity >= MAX_EDICTS) Com_Error(ERROR_DROP, "CL_ParseStartSoundPacket: ent = %i", entity);

    sound_handle* sound = cl.sound_precache[index];
    if (!sound) return;
    snd.StartSound(positioned ? origin : nullptr, entity, channel, sound, volume, attenuation, timeofs);
}

// ===========================================================================
// Compressed container
// ===========================================================================

namespace {

uint8_t zpacket_buffers[ZPACKET_MAX_DEPTH][ZPACKET_MAX_INFLATED];
int zpacket_depth;

// Counts an open container for as long as its inner message is parsed,
// also when a drop error leaves it.
struct zpacket_level {
    zpacket_level() { zpacket_depth++; }
    ~zpacket_level() { zpacket_depth--; }
    zpacket_level(const zpacket_level&) = delete;
    zpacket_level& operator=(const zpacket_level&) = delete;
};

bool parse_zpacket(sizebuf* msg) {
    int compressed = MSG_ReadShort(msg) & 0xffff;
    int uncompressed = MSG_ReadShort(msg) & 0xffff;
    need_whole(msg, "CL_ParseZPacket");
    if (uncompressed <= 0) Com_Error(ERROR_DROP, "CL_ParseZPacket: uncompressed_len <= 0");
    if (compressed <= 0) Com_Error(ERROR_DROP, "CL_ParseZPacket: compressed_len <= 0");
    if (compressed > ZPACKET_MAX_COMPRESSED)
        Com_Error(ERROR_DROP, "CL_ParseZPacket: compressed_len %d > %d", compressed, ZPACKET_MAX_COMPRESSED);
    int valid = msg->cursize < msg->maxsize ? msg->cursize : msg->maxsize;
    int left = valid - msg->readcount;
    if (compressed > left)
        Com_Error(ERROR_DROP, "CL_ParseZPacket: compressed_len %d, but %d bytes left", compressed, left);
    if (zpacket_depth >= ZPACKET_MAX_DEPTH) Com_Error(ERROR_DROP, "CL_ParseZPacket: compressed packet inside another");

    zpacket_level level;
    uint8_t* inflated = zpacket_buffers[zpacket_depth - 1];
    int used = 0;
    int produced =
        Com_Inflate(msg->data + msg->readcount, compressed, inflated, ZPACKET_MAX_INFLATED, -15, &used);
    // Both sizes must be the stream's own: no bytes after its end, no
    // output other than announced.
    if (used != compressed)
        Com_Error(ERROR_DROP, "CL_ParseZPacket: compressed_len %d, but the stream ends after %d", compressed,
                  used);
    if (produced != uncompressed)
        Com_Error(ERROR_DROP, "CL_ParseZPacket: uncompressed_len %d, but the stream holds %d", uncompressed,
                  produced);
    msg->readcount += compressed;

    sizebuf inner;
    SZ_Init(&inner, inflated, ZPACKET_MAX_INFLATED);
    inner.cursize = produced;
    bool go_on = parse_message(&inner);
    Com_DPrint("Got a ZPacket, %d->%d\n", uncompressed + 4, compressed);
    return go_on;
}

}  // namespace

void CL_ParseZPacket(sizebuf* msg) { parse_zpacket(msg); }

// ===========================================================================
// Player information
// ===========================================================================

namespace {

// Whether a model or skin name from a configstring may stand in a path below
// players/<model>/: a plain name, no separator, no ".." and no leading '.'.
bool plain_player_name(const char* name) {
    if (!name[0] || name[0] == '.' || strstr(name, "..")) return false;
    for (const char* p = name; *p; p++)
        if (*p == '/' || *p == '\\' || *p == ':') return false;
    return true;
}

// "players/<model>/<file>" as a model; none when the path does not fit (a
// cut path would name another file).
render_model* player_model(const char* model, const char* file) {
    char path[MAX_QPATH];
    if (Com_FormatBuf(path, sizeof path, "players/%s/%s", model, file) >= static_cast<int>(sizeof path))
        return nullptr;
    return re.RegisterModel(path);
}

// "players/<model>/<skin>.pcx" as a skin; none when the path does not fit.
render_image* player_skin(const char* model, const char* skin) {
    char path[MAX_QPATH];
    if (Com_FormatBuf(path, sizeof path, "players/%s/%s.pcx", model, skin) >= static_cast<int>(sizeof path))
        return nullptr;
    return re.RegisterSkin(path);
}

}  // namespace

void CL_LoadClientinfo(client_info* ci, const char* text) {
    *ci = client_info{};
    Com_StrCopy(ci->cinfo, text, sizeof ci->cinfo);
    Com_StrCopy(ci->name, text, sizeof ci->name);

    // "name\model/skin": the name ends at the first '\\'.
    const char* part = "";
    bool bad = false;
    if (const char* slash = strchr(text, '\\')) {
        if (slash - text < MAX_QPATH - 1) {
            ci->name[slash - text] = 0;
            part = slash + 1;
        } else {
            bad = true;
        }
    }
    for (const char* p = part; *p; p++)
        if (static_cast<unsigned char>(*p) < 33) bad = true;

    char model[MAX_QPATH] = "male", skin[MAX_QPATH] = "grunt";
    bool defaults = (cl_noskins && cl_noskins->integer) || !part[0] || bad;
    if (!defaults) {
        if (const char* separator = strpbrk(part, "/\\")) {
            size_t length = static_cast<size_t>(separator - part);
            Com_StrCopy(model, part, length + 1 < sizeof model ? length + 1 : sizeof model);
            Com_StrCopy(skin, separator + 1, sizeof skin);
        }
        // The names become paths: one that would leave players/<model>/ is bad.
        if (!plain_player_name(model) || !plain_player_name(skin)) defaults = true;
    }

    if (defaults) {
        Com_StrCopy(model, "male", sizeof model);
        Com_StrCopy(skin, "grunt", sizeof skin);
        ci->model = re.RegisterModel("players/male/tris.md2");
        ci->skin = re.RegisterSkin("players/male/grunt.pcx");
        ci->weaponmodel[0] = re.RegisterModel("players/male/weapon.md2");
    } else {
        ci->model = player_model(model, "tris.md2");
        if (!ci->model) {
            Com_StrCopy(model, "male", sizeof model);
            ci->model = player_model(model, "tris.md2");
        }
        ci->skin = player_skin(model, skin);
        if (!ci->skin && Com_StrCaseCmp(model, "male") != 0) {
            // The skin may exist for the default model.
            Com_StrCopy(model, "male", sizeof model);
            ci->model = player_model(model, "tris.md2");
            ci->skin = player_skin(model, skin);
        }
        if (!ci->skin) ci->skin = player_skin(model, "grunt");

        int weapons = cl_vwep && !cl_vwep->integer ? 1 : static_cast<int>(std::size(vwep_names));
        for (int i = 0; i < weapons; i++) {
            ci->weaponmodel[i] = player_model(model, vwep_names[i]);
            if (!ci->weaponmodel[i] && !strcmp(model, "cyborg")) ci->weaponmodel[i] = player_model("male", vwep_names[i]);
        }
    }

    if (Com_FormatBuf(ci->iconname, sizeof ci->iconname, "/players/%s/%s_i.pcx", model, skin) >=
        static_cast<int>(sizeof ci->iconname))
        ci->iconname[0] = 0;  // a cut name would be another picture
    ci->icon = ci->iconname[0] ? re.FindPic(ci->iconname) : nullptr;

    // Any of the four missing: the defaults of the entity code draw the player.
    if (!ci->skin || !ci->icon || !ci->model || !ci->weaponmodel[0]) {
        ci->skin = nullptr;
        ci->icon = nullptr;
        ci->model = nullptr;
        ci->weaponmodel[0] = nullptr;
    }
}

void CL_ParseClientinfo(int player) {
    if (player < 0 || player >= MAX_CLIENTS) return;
    CL_LoadClientinfo(&cl.clientinfo[player], configstring_at(CS_PLAYERSKINS + player));
}

// ===========================================================================
// Registration
// ===========================================================================

void CL_RegisterSounds() {
    snd.BeginRegistration();
    // The temporary-entity sounds come first once the effects code registers them.
    for (int i = 1; i < MAX_SOUNDS; i++) {
        const char* name = configstring_at(CS_SOUNDS + i);
        if (!name[0]) break;
        cl.sound_precache[i] = snd.RegisterSound(name);
        Sys_PumpMessages();
    }
    snd.EndRegistration();
}

// ===========================================================================
// Remote commands
// ===========================================================================

// What stuffed text and demos may run. Left out on purpose: `connect` (the
// user info, `password` included, would go to any address a server names),
// `rcon` (it sends `rcon_password`), `bind`, `record`, `download`, `cfg_save`
// and every other command that writes a file, keeps a binding or reaches
// another host. Variables are set by name or `set` under the variable rules
// for remote text; lines naming no command go to the server.
const char* const cl_remote_commands[] = {
    "cmd", "precache", "changing", "reconnect", "disconnect", "play", "echo",
    "wait", "if", "alias", "set", "exec", "trigger", "untrigger",
};
const int cl_remote_command_count = static_cast<int>(std::size(cl_remote_commands));

void CL_AllowRemoteCommands() {
    for (const char* name : cl_remote_commands) Cmd_AllowRemote(name);
}

void CL_ResetParse() { zpacket_depth = 0; }
