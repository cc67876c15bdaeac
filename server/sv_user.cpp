// The client command stream: moves with their checksum, loss recovery and
// time budget, user-info updates, and the text commands of the level-entry
// handshake and of downloads over the game connection.
//
// Every field here comes from the client. A field out of range drops that
// client with a message; nothing in this file raises an error.
//
// Sections, in order:
//   Entering a level
//   Downloads
//   Text commands
//   Moves
#include <cstring>

#include "filesystem/filesystem.h"
#include "net/delta.h"
#include "server/server.h"

namespace {

constexpr int MAX_STRINGCMDS = 7;        // text commands run per packet
constexpr int HANDSHAKE_ROUND_BYTES = 700;  // configstrings and baselines go while the reliable message is smaller
constexpr int DOWNLOAD_CHUNK = 1024;
constexpr int MAX_DROPPED_REPLAY = 20;

client_slot* sv_current;  // the client whose packet is being parsed
edict* sv_player;

// A chunk that did not fit the reliable message yet goes with a later frame.
bool download_waiting[MAX_CLIENTS];

int slot_of(const client_slot* cl) { return static_cast<int>(cl - svs.clients); }

void drop_for(client_slot* cl, const char* why) {
    Com_Print("%s from %s, dropped\n", why, cl->name[0] ? cl->name : NET_AdrToString(cl->netchan.remote_address));
    SV_DropClient(cl);
}

// One reply of the level-entry handshake, assembled whole and then handed to
// the reliable stream: behind whatever the client's channel already holds,
// it waits its turn in the backlog instead of overflowing the channel.
struct handshake_reply {
    // A round of configstrings or baselines stops once past the round size;
    // the last item (a configstring slot or an entity delta) and the
    // stuffed command that follows still fit.
    static constexpr int BYTES = HANDSHAKE_ROUND_BYTES + 512;
    static_assert(BYTES <= NETCHAN_RELIABLE_OLD, "a reply must fit the smallest reliable message");
    uint8_t bytes[BYTES];
    sizebuf msg;
    handshake_reply() {
        SZ_Init(&msg, bytes, sizeof bytes);
        msg.allowoverflow = true;
    }
    void send(client_slot* cl) {
        if (msg.overflowed) {
            drop_for(cl, "handshake reply too long");
            return;
        }
        SV_WriteReliable(cl, msg.data, msg.cursize);
    }
};

}  // namespace



// ---------------------------------------------------------------------------
// Entering a level

static void SV_New_f() {
    client_slot* cl = sv_current;
    Com_DPrint("New() from %s\n", cl->name);
    if (cl->state != cs_connected) {
        Com_Print("New not valid -- already spawned\n");
        return;
    }

    // A server demo carries its own game state.
    if (sv.state == ss_demo) {
        SV_OpenDemoPlayback();
        return;
    }

    int playernum = (sv.state == ss_cinematic || sv.state == ss_pic) ? -1 : slot_of(cl);
    handshake_reply reply;
    sizebuf* msg = &reply.msg;
    MSG_WriteByte(msg, svc_serverdata);
    MSG_WriteLong(msg, PROTOCOL_VERSION_DEFAULT);
    MSG_WriteLong(msg, static_cast<int32_t>(svs.spawncount));
    MSG_WriteByte(msg, sv.attractloop);
    MSG_WriteString(msg, Cvar_String("gamedir"));
    MSG_WriteShort(msg, playernum);
    // The name's own slot: a text that runs on over the following slots (a
    // restored level file need not end it) would not fit the reply. The
    // configstrings that follow carry the whole text.
    const char* levelname = sv.configstrings[CS_NAME];
    SZ_Write(msg, levelname, static_cast<int>(strnlen(levelname, MAX_CONFIGSTRING_CHARS - 1)));
    MSG_WriteByte(msg, 0);

    if (sv.state == ss_game) {
        edict* ent = EDICT_NUM(playernum + 1);
        ent->s.number = playernum + 1;
        cl->edict = ent;
        memset(&cl->lastcmd, 0, sizeof cl->lastcmd);
        MSG_WriteByte(msg, svc_stufftext);
        MSG_WriteString(msg, Com_FormatTemp("cmd configstrings %i 0\n", static_cast<int>(svs.spawncount)));
    }
    reply.send(cl);
}

// The spawn count ties a handshake step to the level; a stale one restarts
// the handshake. Returns false when the step must not go on.
static bool handshake_step_valid(const char* what, const char* handler) {
    client_slot* cl = sv_current;
    if (cl->state != cs_connected) {
        Com_Print("%s not valid -- already spawned\n", what);
        return false;
    }
    if (SV_ParseInt(Cmd_Arg(1)) != static_cast<int>(svs.spawncount)) {
        Com_Print("%s from different level\n", handler);
        SV_New_f();
        return false;
    }
    return true;
}

static void SV_Configstrings_f() {
    client_slot* cl = sv_current;
    Com_DPrint("Configstrings() from %s\n", cl->name);
    if (!handshake_step_valid("configstrings", "SV_Configstrings_f")) return;

    int start = SV_ParseInt(Cmd_Arg(2));
    if (start < 0 || start > MAX_CONFIGSTRINGS) {
        drop_for(cl, Com_FormatTemp("SV_Configstrings_f: bad start index %i", start));
        return;
    }

    handshake_reply reply;
    sizebuf* msg = &reply.msg;
    while (msg->cursize < HANDSHAKE_ROUND_BYTES && start < MAX_CONFIGSTRINGS) {
        const char* text = sv.configstrings[start];
        if (text[0]) {
            // One slot's worth; a text that runs on is sent slot by slot.
            size_t length = strnlen(text, MAX_CONFIGSTRING_CHARS);
            MSG_WriteByte(msg, svc_configstring);
            MSG_WriteShort(msg, start);
            SZ_Write(msg, text, static_cast<int>(length));
            MSG_WriteByte(msg, 0);
        }
        start++;
    }

    MSG_WriteByte(msg, svc_stufftext);
    if (start == MAX_CONFIGSTRINGS)
        MSG_WriteString(msg, Com_FormatTemp("cmd baselines %i 0\n", static_cast<int>(svs.spawncount)));
    else
        MSG_WriteString(msg, Com_FormatTemp("cmd configstrings %i %i\n", static_cast<int>(svs.spawncount), start));
    reply.send(cl);
}

static void SV_Baselines_f() {
    client_slot* cl = sv_current;
    Com_DPrint("Baselines() from %s\n", cl->name);
    if (!handshake_step_valid("baselines", "SV_Baselines_f")) return;

    int start = SV_ParseInt(Cmd_Arg(2));
    if (start < 0 || start > MAX_EDICTS) {
        drop_for(cl, Com_FormatTemp("SV_Baselines_f: bad start index %i", start));
        return;
    }

    static const entity_state nullstate{};
    handshake_reply reply;
    sizebuf* msg = &reply.msg;
    while (msg->cursize < HANDSHAKE_ROUND_BYTES && start < MAX_EDICTS) {
        const entity_state* base = &sv.baselines[start];
        if (base->modelindex || base->sound || base->effects) {
            MSG_WriteByte(msg, svc_spawnbaseline);
            MSG_WriteDeltaEntity(&nullstate, base, msg, true, true);
        }
        start++;
    }

    MSG_WriteByte(msg, svc_stufftext);
    if (start == MAX_EDICTS)
        MSG_WriteString(msg, Com_FormatTemp("precache %i\n", static_cast<int>(svs.spawncount)));
    else
        MSG_WriteString(msg, Com_FormatTemp("cmd baselines %i %i\n", static_cast<int>(svs.spawncount), start));
    reply.send(cl);
}

static void SV_Begin_f() {
    client_slot* cl = sv_current;
    Com_DPrint("Begin() from %s\n", cl->name);
    if (SV_ParseInt(Cmd_Arg(1)) != static_cast<int>(svs.spawncount)) {
        Com_Print("SV_Begin_f from different level\n");
        SV_New_f();
        return;
    }
    // Only a client that is entering the level may begin it, once.
    if (cl->state != cs_connected) return;
    cl->state = cs_spawned;
    ge->ClientBegin(sv_player);
    Cbuf_ReplayDefer();
}

void SV_Nextserver() {
    if (sv.state == ss_game || (sv.state == ss_pic && !sv_coop->integer)) return;
    svs.spawncount++;  // no other client's request can repeat this one
    const char* next = Cvar_String("nextserver");
    if (next[0]) {
        Cbuf_AddText(next);
        Cbuf_AddText("\n");
    } else {
        Cbuf_AddText("killserver\n");
    }
    Cvar_Set("nextserver", "");
}

static void SV_Nextserver_f() {
    if (SV_ParseInt(Cmd_Arg(1)) != static_cast<int>(svs.spawncount)) {
        Com_DPrint("Nextserver() from wrong level, from %s\n", sv_current->name);
        return;
    }
    Com_DPrint("Nextserver() from %s\n", sv_current->name);
    SV_Nextserver();
}

static void SV_Disconnect_f() { SV_DropClient(sv_current); }

static void SV_ShowServerinfo_f() { Info_Print(Cvar_Serverinfo()); }

// ---------------------------------------------------------------------------
// Downloads

void SV_CloseDownload(client_slot* cl) {
    if (cl->download) FS_FreeFile(cl->download);
    cl->download = nullptr;
    cl->downloadsize = cl->downloadcount = 0;
    if (svs.clients && cl >= svs.clients && slot_of(cl) < MAX_CLIENTS) download_waiting[slot_of(cl)] = false;
}

// The kinds of file a client may fetch: data of the game, never code, a
// configuration or a script.
static bool download_kind_allowed(const char* name) {
    static constexpr const char* kinds[] = {".bsp", ".md2", ".md3", ".sp2", ".pcx", ".wal", ".tga",
                                            ".jpg", ".png", ".wav", ".pak", ".pkz", ".loc", ".filelist"};
    const char* ext = Com_FileExtension(name);
    for (const char* kind : kinds)
        if (!Com_StrCaseCmp(ext, kind)) return true;
    return false;
}

static bool starts_with_nocase(const char* text, const char* prefix) {
    return !Com_StrNCaseCmp(text, prefix, strlen(prefix));
}

// Why a requested name may not be served, or null when it may.
static const char* download_refusal(const char* name) {
    if (strstr(name, "..")) return "a \"..\" in the name";
    if (!sv_allow_download->integer) return "downloads are off";
    if (name[0] == '.' || name[0] == '/') return "a leading \".\" or \"/\"";
    if (!strchr(name, '/')) return "no directory in the name";
    // Lookups ignore case and take "\\" for "/": the gates below must see
    // the name the same way, so neither may be used to slip past them.
    if (strchr(name, '\\')) return "a backslash in the name";
    if (FS_CheckName(name)) return FS_CheckName(name);
    if (strstr(name, "//") || name[strlen(name) - 1] == '/') return "an empty path component";
    if (starts_with_nocase(name, "players/") && !sv_allow_download_players->integer) return "player downloads are off";
    if (starts_with_nocase(name, "models/") && !sv_allow_download_models->integer) return "model downloads are off";
    if (starts_with_nocase(name, "sound/") && !sv_allow_download_sounds->integer) return "sound downloads are off";
    if (starts_with_nocase(name, "maps/") && !sv_allow_download_maps->integer) return "map downloads are off";
    if (!download_kind_allowed(name)) return "not a kind of file that may be downloaded";
    return nullptr;
}

static void refuse_download(client_slot* cl) {
    uint8_t bytes[4];
    sizebuf msg;
    SZ_Init(&msg, bytes, sizeof bytes);
    MSG_WriteByte(&msg, svc_download);
    MSG_WriteShort(&msg, -1);
    MSG_WriteByte(&msg, 0);
    SV_WriteReliable(cl, msg.data, msg.cursize);
}

// Sends the next chunk if it fits behind what the reliable message holds;
// otherwise it waits for a later frame.
static void send_download_chunk(client_slot* cl) {
    if (!cl->download) return;
    int chunk = cl->downloadsize - cl->downloadcount;
    if (chunk > DOWNLOAD_CHUNK) chunk = DOWNLOAD_CHUNK;
    sizebuf* msg = &cl->netchan.message;
    if (msg->cursize + 4 + chunk > msg->maxsize) {
        download_waiting[slot_of(cl)] = true;
        return;
    }
    download_waiting[slot_of(cl)] = false;

    const uint8_t* data = cl->download + cl->downloadcount;
    cl->downloadcount += chunk;
    // 64-bit arithmetic: large files never wrap, and only the last chunk
    // says 100 (an empty file included).
    int64_t size = cl->downloadsize ? cl->downloadsize : 1;
    int percent = static_cast<int>(static_cast<int64_t>(cl->downloadcount) * 100 / size);
    if (cl->downloadcount == cl->downloadsize) percent = 100;

    MSG_WriteByte(msg, svc_download);
    MSG_WriteShort(msg, chunk);
    MSG_WriteByte(msg, percent);
    SZ_Write(msg, data, chunk);

    if (cl->downloadcount == cl->downloadsize) SV_CloseDownload(cl);
}

void SV_ContinueDownload(client_slot* cl) {
    if (cl->download && download_waiting[slot_of(cl)]) send_download_chunk(cl);
}

static void SV_BeginDownload_f() {
    client_slot* cl = sv_current;
    const char* name = Cmd_Arg(1);
    int offset = Cmd_ArgCount() > 2 ? SV_ParseInt(Cmd_Arg(2)) : 0;
    if (offset < 0) {
        drop_for(cl, Com_FormatTemp("SV_BeginDownload_f: bad offset %i", offset));
        return;
    }

    if (const char* why = download_refusal(name)) {
        Com_DPrint("Refusing download of %s to %s: %s\n", name, cl->name, why);
        refuse_download(cl);
        return;
    }

    SV_CloseDownload(cl);
    void* data = nullptr;
    // The name is the client's: a link out of the game directories is refused.
    int size = FS_LoadFile(name, &data, FS_OUTSIDE_NAME);
    // A map inside a pack is part of the game data every client has.
    bool map_in_pack = size >= 0 && starts_with_nocase(name, "maps/") && FS_FileFromPack();
    if (size < 0 || map_in_pack) {
        if (data) FS_FreeFile(data);
        Com_DPrint("Couldn't download %s to %s\n", name, cl->name);
        refuse_download(cl);
        return;
    }

    cl->download = static_cast<uint8_t*>(data);
    cl->downloadsize = size;
    cl->downloadcount = offset > size ? size : offset;
    send_download_chunk(cl);
    Com_DPrint("Downloading %s to %s\n", name, cl->name);
}

static void SV_NextDownload_f() { send_download_chunk(sv_current); }

// ---------------------------------------------------------------------------
// Text commands

namespace {

struct user_command {
    const char* name;
    void (*handler)();
};

constexpr user_command user_commands[] = {
    {"new", SV_New_f},
    {"configstrings", SV_Configstrings_f},
    {"baselines", SV_Baselines_f},
    {"begin", SV_Begin_f},
    {"nextserver", SV_Nextserver_f},
    {"disconnect", SV_Disconnect_f},
    {"info", SV_ShowServerinfo_f},
    {"download", SV_BeginDownload_f},
    {"nextdl", SV_NextDownload_f},
};

}  // namespace

void SV_ExecuteUserCommand(const char* text) {
    // Client text is never expanded: `$name` stays as it stands.
    Cmd_TokenizeString(text, false);
    const char* command = Cmd_Arg(0);
    for (const user_command& c : user_commands) {
        if (!strcmp(command, c.name)) {
            c.handler();
            return;
        }
    }
    if (sv.state == ss_game && ge) ge->ClientCommand(sv_player);
}

// ---------------------------------------------------------------------------
// Moves

// With sv_enforcetime set, a move runs only when the client's time budget
// (paid each frame, sv_main.cpp) covers it: a move that does not fit is
// skipped whole and costs nothing, so a client that sends too much is held
// to the server's clock instead of being pushed further and further back.
// Without it the budget is left alone and every move runs.
static void SV_ClientThink(client_slot* cl, usercmd* cmd) {
    if (sv_enforcetime->integer) {
        if (cmd->msec > cl->command_msec) {
            Com_DPrint("commandMsec underflow from %s\n", cl->name);
            return;
        }
        cl->command_msec -= cmd->msec;
    }
    ge->ClientThink(cl->edict, cmd);
}

// Returns false when the rest of the packet is to be ignored.
static bool SV_ParseMove(client_slot* cl, sizebuf* msg) {
    int checksum_index = msg->readcount;
    int checksum = MSG_ReadByte(msg);
    int lastframe = MSG_ReadLong(msg);
    if (lastframe != cl->lastframe) {
        cl->lastframe = lastframe;
        if (lastframe > 0)
            cl->frame_latency[lastframe & (LATENCY_COUNTS - 1)] =
                svs.realtime - cl->frames[lastframe & UPDATE_MASK].senttime;
    }

    static const usercmd nullcmd{};
    usercmd oldest, oldcmd, newcmd;
    MSG_ReadDeltaUsercmd(msg, &nullcmd, &oldest);
    MSG_ReadDeltaUsercmd(msg, &oldest, &oldcmd);
    MSG_ReadDeltaUsercmd(msg, &oldcmd, &newcmd);
    if (MSG_ReadPastEnd(msg)) {
        Com_Print("SV_ReadClientMessage: badread\n");
        SV_DropClient(cl);
        return false;
    }

    if (cl->state != cs_spawned) {
        cl->lastframe = -1;
        return true;
    }

    uint32_t sequence = cl->netchan.incoming_sequence & 0x7fffffffu;
    int computed = MSG_CommandChecksum(msg->data + checksum_index + 1, msg->readcount - checksum_index - 1,
                                       static_cast<int32_t>(sequence));
    if ((computed & 0xff) != checksum) {
        Com_DPrint("Failed command checksum for %s (%d != %d)/%d\n", cl->name, computed, checksum,
                   static_cast<int>(sequence));
        return false;
    }

    if (!sv_paused->integer) {
        // Recover the movement of lost packets from the older commands.
        int dropped = cl->netchan.dropped;
        if (dropped < MAX_DROPPED_REPLAY) {
            while (dropped > 2) {
                usercmd replay = cl->lastcmd;
                SV_ClientThink(cl, &replay);
                dropped--;
            }
            if (dropped > 1) SV_ClientThink(cl, &oldest);
            if (dropped > 0) SV_ClientThink(cl, &oldcmd);
        }
        SV_ClientThink(cl, &newcmd);
    }
    cl->lastcmd = newcmd;
    return true;
}

void SV_ReadClientMessage(client_slot* cl, sizebuf* msg) {
    sv_current = cl;
    sv_player = cl->edict;
    bool move_seen = false;
    int stringcmds = 0;

    for (;;) {
        if (MSG_ReadPastEnd(msg)) {
            Com_Print("SV_ReadClientMessage: badread\n");
            SV_DropClient(cl);
            return;
        }
        int c = MSG_ReadByte(msg);
        if (c == -1) return;

        switch (c) {
            case clc_nop:
                break;

            case clc_userinfo: {
                const char* text = MSG_ReadString(msg);
                if (MSG_ReadPastEnd(msg)) continue;  // reported at the top
                Com_StrCopy(cl->userinfo, text, sizeof cl->userinfo);
                // The address is the server's to say, on every update.
                if (!SV_SetUserinfoAddress(cl->userinfo, cl->netchan.remote_address)) {
                    drop_for(cl, "SV_ReadClientMessage: userinfo too long");
                    return;
                }
                SV_UserinfoChanged(cl);
                break;
            }

            case clc_move:
                // One move per packet: a second one ends the packet.
                if (move_seen) return;
                move_seen = true;
                if (!SV_ParseMove(cl, msg)) return;
                break;

            case clc_stringcmd: {
                char text[MAX_MSG_STRING];
                Com_StrCopy(text, MSG_ReadString(msg), sizeof text);
                if (MSG_ReadPastEnd(msg)) continue;
                if (++stringcmds <= MAX_STRINGCMDS) SV_ExecuteUserCommand(text);
                if (cl->state == cs_zombie) return;
                break;
            }

            default:
                Com_Print("SV_ReadClientMessage: unknown command char\n");
                SV_DropClient(cl);
                return;
        }
    }
}
