// Input and user commands: the buttons that "+" and "-" commands hold with
// their key numbers and event times, how much of a command each was held,
// the command accumulated over the executed frames of one packet, the ring
// of finished commands, and the clc_move message of both protocols with the
// packet rate limit.
//
// Times: the key events' stamps and sys_frame_time are the one input clock
// (the platform stamps both); realtime is the client's frame clock.
#include <cmath>
#include <cstdlib>

#include <initializer_list>

#include "client/client.h"
#include "platform/sdl/input_sdl.h"

namespace {

// ---------------------------------------------------------------------------
// Buttons

constexpr int BUTTON_HELD = 0x1;
constexpr int BUTTON_WENT_DOWN = 0x2;
constexpr int BUTTON_WENT_UP = 0x4;

constexpr uint8_t CMD_BUTTON_ATTACK = 0x01;
constexpr uint8_t CMD_BUTTON_USE = 0x02;
constexpr uint8_t CMD_BUTTON_ANY = 0x80;

// The client's command opcodes (the server's clc_move and clc_userinfo).
constexpr int CLC_MOVE = 2;
constexpr int CLC_USERINFO = 3;

constexpr int MOVE_BUFFER = 128;  // a move is at most 55 bytes
constexpr int MOVE_LIMIT = 300;
constexpr int FRAME_MSEC_MAX = 200;
constexpr int MSEC_STALL = 250;  // a command claiming more is sent as 100 ms

struct kbutton {
    int32_t down[2];    // keys holding it; 0 free, -1 a key-less press (the console)
    uint32_t downtime;  // input-clock time it went down, or its time was last consumed
    uint32_t msec;      // held within the current command by presses already released
    int32_t state;      // BUTTON_HELD, BUTTON_WENT_DOWN, BUTTON_WENT_UP
};

kbutton in_klook, in_left, in_right, in_forward, in_back, in_lookup, in_lookdown, in_moveleft, in_moveright,
    in_strafe, in_speed, in_use, in_attack, in_up, in_down;
int in_impulse;

uint32_t last_finish_time;  // sys_frame_time when the previous command was finished
int32_t last_packet_time;   // realtime of the last packet the rate limit let through

// An argument as a number; empty or garbage reads 0, and out-of-range text
// saturates instead of overflowing.
long long arg_number(int index) { return strtoll(Cmd_Arg(index), nullptr, 10); }
int arg_key(int index) {
    long long v = arg_number(index);
    return static_cast<int>(v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : v);
}
uint32_t arg_time(int index) { return static_cast<uint32_t>(arg_number(index)); }

void key_down(kbutton* b) {
    int k = Cmd_ArgCount() > 1 && Cmd_Arg(1)[0] ? arg_key(1) : -1;
    if (k == b->down[0] || k == b->down[1]) return;  // key repeat
    if (!b->down[0]) {
        b->down[0] = k;
    } else if (!b->down[1]) {
        b->down[1] = k;
    } else {
        Com_Print("Three keys down for a button!\n");
        return;
    }
    if (b->state & BUTTON_HELD) return;  // already held by the other key

    uint32_t t = Cmd_ArgCount() > 2 ? arg_time(2) : 0;
    b->downtime = t ? t : sys_frame_time - 100;
    b->state |= BUTTON_HELD | BUTTON_WENT_DOWN;
}

void key_up(kbutton* b) {
    if (Cmd_ArgCount() < 2 || !Cmd_Arg(1)[0]) {
        // Typed in the console: let go at once, whoever held it.
        b->down[0] = b->down[1] = 0;
        b->state = BUTTON_WENT_UP;
        return;
    }
    int k = arg_key(1);
    if (b->down[0] == k)
        b->down[0] = 0;
    else if (b->down[1] == k)
        b->down[1] = 0;
    else
        return;  // a key that was not holding it
    if (b->down[0] || b->down[1]) return;  // still held by another key
    if (!(b->state & BUTTON_HELD)) return;

    uint32_t uptime = Cmd_ArgCount() > 2 ? arg_time(2) : 0;
    b->msec += uptime ? uptime - b->downtime : 10;
    b->state = (b->state & ~BUTTON_HELD) | BUTTON_WENT_UP;
}

// The share of the last `frame_msec` milliseconds the button was held
// (0..1); consumes that time and the press and release impulses.
float key_state(kbutton* b, uint32_t frame_msec) {
    b->state &= BUTTON_HELD;
    uint32_t t = b->msec;
    b->msec = 0;
    if (b->state) {
        t += sys_frame_time - b->downtime;
        b->downtime = sys_frame_time;
    }
    if (!frame_msec) return 0;
    float v = static_cast<float>(t) / static_cast<float>(frame_msec);
    return v < 0 ? 0 : v > 1 ? 1 : v;
}

bool held(const kbutton& b) { return b.state & BUTTON_HELD; }
float cvar_value(const cvar_record* v) { return v ? v->value : 0.0f; }
int cvar_int(const cvar_record* v) { return v ? v->integer : 0; }

void IN_UpDown() { key_down(&in_up); }
void IN_UpUp() { key_up(&in_up); }
void IN_DownDown() { key_down(&in_down); }
void IN_DownUp() { key_up(&in_down); }
void IN_LeftDown() { key_down(&in_left); }
void IN_LeftUp() { key_up(&in_left); }
void IN_RightDown() { key_down(&in_right); }
void IN_RightUp() { key_up(&in_right); }
void IN_ForwardDown() { key_down(&in_forward); }
void IN_ForwardUp() { key_up(&in_forward); }
void IN_BackDown() { key_down(&in_back); }
void IN_BackUp() { key_up(&in_back); }
void IN_LookupDown() { key_down(&in_lookup); }
void IN_LookupUp() { key_up(&in_lookup); }
void IN_LookdownDown() { key_down(&in_lookdown); }
void IN_LookdownUp() { key_up(&in_lookdown); }
void IN_MoveleftDown() { key_down(&in_moveleft); }
void IN_MoveleftUp() { key_up(&in_moveleft); }
void IN_MoverightDown() { key_down(&in_moveright); }
void IN_MoverightUp() { key_up(&in_moveright); }
void IN_SpeedDown() { key_down(&in_speed); }
void IN_SpeedUp() { key_up(&in_speed); }
void IN_StrafeDown() { key_down(&in_strafe); }
void IN_StrafeUp() { key_up(&in_strafe); }
void IN_KLookDown() { key_down(&in_klook); }
void IN_KLookUp() { key_up(&in_klook); }
void IN_AttackDown() {
    key_down(&in_attack);
    if (cvar_int(cl_instantpacket)) cl.sendPacketNow = 1;
}
void IN_AttackUp() { key_up(&in_attack); }
void IN_UseDown() {
    key_down(&in_use);
    if (cvar_int(cl_instantpacket)) cl.sendPacketNow = 1;
}
void IN_UseUp() { key_up(&in_use); }
void IN_Impulse() { in_impulse = arg_key(1); }

inline float short_to_angle(int16_t v) { return v * (360.0f / 65536.0f); }

void IN_CenterView() { cl.viewangles[0] = -short_to_angle(cl.frame.playerstate.pmove.delta_angles[0]); }

// ---------------------------------------------------------------------------
// The command being accumulated

// Doubles the movement when running: cl_run on and speed not held, or the
// other way round.
float run_scale() { return (held(in_speed) ? 1 : 0) != cvar_int(cl_run) ? 2.0f : 1.0f; }

// Keyboard turning and the movement preview of this executed frame. The held
// share is measured against this frame's own duration, so turning keeps its
// speed however many frames a packet spans.
void CL_AdjustAngles(int msec) {
    uint32_t frame_msec = msec > 0 ? static_cast<uint32_t>(msec) : 1;
    float speed = cls.frametime * (held(in_speed) ? cvar_value(cl_anglespeedkey) : 1.0f);
    float yawspeed = cvar_value(cl_yawspeed), pitchspeed = cvar_value(cl_pitchspeed);
    float sidespeed = cvar_value(cl_sidespeed), forwardspeed = cvar_value(cl_forwardspeed);
    float upspeed = cvar_value(cl_upspeed);

    cl.move[0] = cl.move[1] = cl.move[2] = 0;
    if (held(in_strafe)) {
        if (held(in_right)) cl.move[1] += sidespeed;
        if (held(in_left)) cl.move[1] -= sidespeed;
    } else {
        cl.viewangles[1] -= speed * yawspeed * key_state(&in_right, frame_msec);
        cl.viewangles[1] += speed * yawspeed * key_state(&in_left, frame_msec);
    }
    if (held(in_klook)) {
        cl.viewangles[0] -= speed * pitchspeed * key_state(&in_forward, frame_msec);
        cl.viewangles[0] += speed * pitchspeed * key_state(&in_back, frame_msec);
    } else {
        if (held(in_forward)) cl.move[0] += forwardspeed;
        if (held(in_back)) cl.move[0] -= forwardspeed;
    }
    cl.viewangles[0] -= speed * pitchspeed * key_state(&in_lookup, frame_msec);
    cl.viewangles[0] += speed * pitchspeed * key_state(&in_lookdown, frame_msec);

    if (held(in_moveright)) cl.move[1] += sidespeed;
    if (held(in_moveleft)) cl.move[1] -= sidespeed;
    if (held(in_up)) cl.move[2] += upspeed;
    if (held(in_down)) cl.move[2] -= upspeed;
    float scale = run_scale();
    for (float& m : cl.move) m *= scale;
}

void CL_ClampPitch() {
    float p = short_to_angle(cl.frame.playerstate.pmove.delta_angles[0]);
    if (p > 180) p -= 360;
    float& pitch = cl.viewangles[0];
    if (pitch + p < -360) pitch += 360;
    if (pitch + p > 360) pitch -= 360;
    if (pitch + p > 89) pitch = 89 - p;
    if (pitch + p < -89) pitch = -89 - p;
}

int16_t clamp_move(int64_t v) { return static_cast<int16_t>(v < -MOVE_LIMIT ? -MOVE_LIMIT : v > MOVE_LIMIT ? MOVE_LIMIT : v); }

// The keyboard's movement over the command, added to what the mouse gave.
void CL_BaseMove(usercmd* cmd, uint32_t frame_msec) {
    float sidespeed = cvar_value(cl_sidespeed), forwardspeed = cvar_value(cl_forwardspeed);
    float side = 0, forward = 0;
    if (held(in_strafe)) side += sidespeed * (key_state(&in_right, frame_msec) - key_state(&in_left, frame_msec));
    side += sidespeed * (key_state(&in_moveright, frame_msec) - key_state(&in_moveleft, frame_msec));
    float up = cvar_value(cl_upspeed) * (key_state(&in_up, frame_msec) - key_state(&in_down, frame_msec));
    if (!held(in_klook))
        forward += forwardspeed * (key_state(&in_forward, frame_msec) - key_state(&in_back, frame_msec));
    float scale = run_scale();
    cmd->forwardmove = clamp_move(int64_t{cmd->forwardmove} + MSG_Trunc(forward * scale));
    cmd->sidemove = clamp_move(int64_t{cmd->sidemove} + MSG_Trunc(side * scale));
    cmd->upmove = clamp_move(int64_t{cmd->upmove} + MSG_Trunc(up * scale));
}

// Finishes cl.cmd into the ring at the outgoing sequence.
void CL_CreateCmd() {
    uint32_t frame_msec = sys_frame_time - last_finish_time;
    if (frame_msec < 1) frame_msec = 1;
    if (frame_msec > FRAME_MSEC_MAX) frame_msec = FRAME_MSEC_MAX;

    usercmd* cmd = &cl.cmd;
    if (in_attack.state & (BUTTON_HELD | BUTTON_WENT_DOWN)) cmd->buttons |= CMD_BUTTON_ATTACK;
    in_attack.state &= ~BUTTON_WENT_DOWN;
    if (in_use.state & (BUTTON_HELD | BUTTON_WENT_DOWN)) cmd->buttons |= CMD_BUTTON_USE;
    in_use.state &= ~BUTTON_WENT_DOWN;
    if (Key_AnyKeyDown() && cls.key_dest == DEST_GAME) cmd->buttons |= CMD_BUTTON_ANY;

    if (cmd->msec > MSEC_STALL) cmd->msec = 100;
    CL_BaseMove(cmd, frame_msec);
    cmd->impulse = static_cast<uint8_t>(in_impulse);
    in_impulse = 0;
    cmd->lightlevel = static_cast<uint8_t>(MSG_Trunc(cvar_value(cl_lightlevel)));

    cl.cmds[cls.netchan.outgoing_sequence & CMD_MASK] = *cmd;
    last_finish_time = sys_frame_time;
    cl.cmd = usercmd{};
}

void transmit(int length, const uint8_t* data) {
    if (Netchan_Transmit(&cls.netchan, length, data) == -2)
        Com_Error(ERROR_DROP, "%s:Outgoing message overflow", NET_AdrToString(cls.netchan.remote_address));
}

}  // namespace

// ---------------------------------------------------------------------------
// The interface

void CL_InitInput() {
    Cmd_AddCommand("centerview", IN_CenterView);
    Cmd_AddCommand("+moveup", IN_UpDown);
    Cmd_AddCommand("-moveup", IN_UpUp);
    Cmd_AddCommand("+movedown", IN_DownDown);
    Cmd_AddCommand("-movedown", IN_DownUp);
    Cmd_AddCommand("+left", IN_LeftDown);
    Cmd_AddCommand("-left", IN_LeftUp);
    Cmd_AddCommand("+right", IN_RightDown);
    Cmd_AddCommand("-right", IN_RightUp);
    Cmd_AddCommand("+forward", IN_ForwardDown);
    Cmd_AddCommand("-forward", IN_ForwardUp);
    Cmd_AddCommand("+back", IN_BackDown);
    Cmd_AddCommand("-back", IN_BackUp);
    Cmd_AddCommand("+lookup", IN_LookupDown);
    Cmd_AddCommand("-lookup", IN_LookupUp);
    Cmd_AddCommand("+lookdown", IN_LookdownDown);
    Cmd_AddCommand("-lookdown", IN_LookdownUp);
    Cmd_AddCommand("+strafe", IN_StrafeDown);
    Cmd_AddCommand("-strafe", IN_StrafeUp);
    Cmd_AddCommand("+moveleft", IN_MoveleftDown);
    Cmd_AddCommand("-moveleft", IN_MoveleftUp);
    Cmd_AddCommand("+moveright", IN_MoverightDown);
    Cmd_AddCommand("-moveright", IN_MoverightUp);
    Cmd_AddCommand("+speed", IN_SpeedDown);
    Cmd_AddCommand("-speed", IN_SpeedUp);
    Cmd_AddCommand("+attack", IN_AttackDown);
    Cmd_AddCommand("-attack", IN_AttackUp);
    Cmd_AddCommand("+use", IN_UseDown);
    Cmd_AddCommand("-use", IN_UseUp);
    Cmd_AddCommand("impulse", IN_Impulse);
    Cmd_AddCommand("+klook", IN_KLookDown);
    Cmd_AddCommand("-klook", IN_KLookUp);
}

void CL_RefreshCmd(int msec) {
    CL_AdjustAngles(msec);
    IN_Move(&cl.cmd);
    CL_ClampPitch();
    // Only the low 16 bits of an angle travel: keep the yaw within one turn
    // so it never grows out of float precision.
    cl.viewangles[1] = std::fmod(cl.viewangles[1], 360.0f);
    if (cl.viewangles[1] < 0) cl.viewangles[1] += 360.0f;
    for (int i = 0; i < 3; i++) cl.cmd.angles[i] = static_cast<int16_t>(MSG_Angle16Bits(cl.viewangles[i]));
    // The duration saturates at 255, which finishing turns into 100 ms.
    int total = cl.cmd.msec + (msec > 0 ? msec : 0);
    cl.cmd.msec = static_cast<uint8_t>(total > 255 ? 255 : total);
}

void CL_SendCmd() {
    if (cls.state < ca_connected || cls.demoplayback) return;

    if (cls.state == ca_connected) {
        // Loading: keep the channel alive and deliver reliable data.
        if (cls.netchan.message.cursize || cls.netchan.got_reliable ||
            static_cast<uint32_t>(cls.realtime) - cls.netchan.last_sent > 100)
            transmit(0, nullptr);
        return;
    }

    uint32_t sequence = cls.netchan.outgoing_sequence;
    cl.cmd_time[sequence & CMD_MASK] = cls.realtime;
    CL_CreateCmd();

    if (userinfo_modified) {
        CL_FixUpGender();
        userinfo_modified = false;
        MSG_WriteByte(&cls.netchan.message, CLC_USERINFO);
        MSG_WriteString(&cls.netchan.message, Cvar_Userinfo());
    }

    uint8_t data[MOVE_BUFFER];
    sizebuf buf;
    SZ_Init(&buf, data, sizeof data);
    bool checksummed = cls.serverProtocol != PROTOCOL_VERSION_ENHANCED;
    net_protocol protocol = checksummed ? NET_PROTOCOL_DEFAULT
                                        : net_protocol{PROTOCOL_VERSION_ENHANCED, cls.protocolMinor};

    MSG_WriteByte(&buf, CLC_MOVE);
    int checksum_index = buf.cursize;
    if (checksummed) MSG_WriteByte(&buf, 0);

    // Ask for a full frame when deltas are off, the current frame is not
    // whole, or a demo recording waits for one.
    bool full = cvar_int(cl_nodelta) || !cl.frame.valid || cls.demowaiting;
    MSG_WriteLong(&buf, full ? -1 : cl.frame.serverframe);

    // The newest three commands, so one lost packet loses nothing.
    static const usercmd nullcmd{};
    const usercmd* oldest = &cl.cmds[(sequence - 2) & CMD_MASK];
    const usercmd* older = &cl.cmds[(sequence - 1) & CMD_MASK];
    const usercmd* newest = &cl.cmds[sequence & CMD_MASK];
    MSG_WriteDeltaUsercmd(&buf, &nullcmd, oldest, protocol);
    MSG_WriteDeltaUsercmd(&buf, oldest, older, protocol);
    MSG_WriteDeltaUsercmd(&buf, older, newest, protocol);

    if (checksummed)
        buf.data[checksum_index] = MSG_CommandChecksum(buf.data + checksum_index + 1, buf.cursize - checksum_index - 1,
                                                       static_cast<int32_t>(sequence & 0x7FFFFFFFu));
    cl.sendPacketNow = 0;

    // The packet rate limit (synchronous frames only): a skipped packet
    // leaves a gap in the sequence, and the next packet, which repeats the
    // two commands before it, carries this one.
    if (cvar_int(cl_maxpackets) && !cvar_int(cl_async)) {
        int maxfps = cvar_int(cl_maxfps);
        int lowest = maxfps / 3;
        if (cl_maxpackets->integer < lowest)
            Cvar_SetFloat("cl_maxpackets", static_cast<float>(lowest));
        else if (cl_maxpackets->integer > maxfps)
            Cvar_SetFloat("cl_maxpackets", static_cast<float>(maxfps));
        int rate = cl_maxpackets->integer;
        if (rate > 0) {
            if (last_packet_time > cls.realtime) last_packet_time = cls.realtime;
            if (!cls.netchan.message.cursize &&
                static_cast<int64_t>(cls.realtime) - last_packet_time < 1000 / rate) {
                cls.netchan.outgoing_sequence++;
                return;
            }
            last_packet_time = cls.realtime;
        }
    }

    transmit(buf.cursize, buf.data);
}

// Every button up, no impulse, no command finished yet (tests that start
// the client again in one process).
void CL_ResetInput() {
    for (kbutton* b : {&in_klook, &in_left, &in_right, &in_forward, &in_back, &in_lookup, &in_lookdown,
                       &in_moveleft, &in_moveright, &in_strafe, &in_speed, &in_use, &in_attack, &in_up, &in_down})
        *b = kbutton{};
    in_impulse = 0;
    last_finish_time = 0;
    last_packet_time = 0;
    IN_Reset();
}

// ---------------------------------------------------------------------------
// The mouse: capture, buttons, motion

namespace {

cvar_record *m_filter, *in_mouse, *m_xpfix, *m_autosens, *m_accel, *m_directinput, *v_centermove, *v_centerspeed;

bool in_initialised;
bool mouse_initialised;
bool mouse_active;
bool app_active = true;
bool mlooking;
int old_buttons;
int old_mouse_x, old_mouse_y;

void IN_StartupMouse() {
    if (!in_mouse || !in_mouse->integer) return;
    // The system's own mouse settings are never changed (m_xpfix): raw
    // motion has no acceleration, and a crash leaves nothing changed.
    mouse_initialised = true;
}

void IN_ActivateMouse() {
    if (!mouse_initialised) return;
    if (!in_mouse->integer) {
        mouse_active = false;
        return;
    }
    if (mouse_active) return;
    mouse_active = true;
    if (!in_dev.capture(true, m_directinput->integer != 0)) Com_DPrint("IN_ActivateMouse: the mouse was not captured\n");
}

void IN_DeactivateMouse() {
    if (!mouse_initialised || !mouse_active) return;
    mouse_active = false;
    in_dev.capture(false, false);
}

void IN_RestartMouse() {
    if (!in_initialised) return;
    IN_DeactivateMouse();
    mouse_initialised = false;
    IN_StartupMouse();
}

void MLookDown() { mlooking = true; }
void MLookUp() {
    mlooking = false;
    if (!cvar_int(freelook) && cvar_int(lookspring)) IN_CenterView();
}

// Switching to or from zero restarts the mouse; between two non-zero
// values it keeps running.
void restart_changed(cvar_record* var, const char* old_string) {
    if ((atoi(old_string ? old_string : "0") && var->integer) || !in_initialised) return;
    IN_RestartMouse();
}

void accel_changed(cvar_record* var, const char*) {
    if (var->value < 0)
        Cvar_ForceSet(var->name, "0");
    else if (var->value > 1)
        Cvar_ForceSet(var->name, "1");
}

// The vertical field of view for the horizontal one on the 2D screen.
float vertical_fov(float fov_x) {
    if (viddef.width <= 0 || viddef.height <= 0 || fov_x <= 0 || fov_x >= 180) return fov_x;
    float x = viddef.width / std::tan(fov_x / 360.0f * static_cast<float>(M_PI));
    return std::atan(viddef.height / x) * 360.0f / static_cast<float>(M_PI);
}

// The clipboard for the console's paste (a zone string), from the device.
char* clipboard_text() {
    static char text[4096];
    if (!in_dev.clipboard(text, sizeof text)) return nullptr;
    return Z_CopyString(text, TAG_SYS_CLIPBOARD);
}

}  // namespace

void IN_Init() {
    m_filter = Cvar_Get("m_filter", "0", 0);
    in_mouse = Cvar_Get("in_mouse", "1", 0);
    m_xpfix = Cvar_Get("m_xpfix", "0", CV_ARCHIVE);
    m_autosens = Cvar_Get("m_autosens", "0", 0);
    m_accel = Cvar_Get("m_accel", "0", 0);
    m_directinput = Cvar_Get("m_directinput", "0", 0);
    m_xpfix->changed = restart_changed;
    m_directinput->changed = restart_changed;
    m_accel->changed = accel_changed;
    accel_changed(m_accel, nullptr);
    v_centermove = Cvar_Get("v_centermove", "0.15", 0);
    v_centerspeed = Cvar_Get("v_centerspeed", "500", 0);
    Cmd_AddCommand("+mlook", MLookDown);
    Cmd_AddCommand("-mlook", MLookUp);
    Cmd_AddCommand("m_restart", IN_RestartMouse);
    IN_StartupMouse();
    in_initialised = true;
    host.clipboard_text = clipboard_text;
}

void IN_Shutdown() {
    IN_DeactivateMouse();
    mouse_initialised = false;
    if (host.clipboard_text == clipboard_text) host.clipboard_text = nullptr;
}

void IN_Reset() {
    IN_Shutdown();
    if (m_filter) {
        m_xpfix->changed = m_directinput->changed = m_accel->changed = nullptr;
        Cmd_RemoveCommand("+mlook");
        Cmd_RemoveCommand("-mlook");
        Cmd_RemoveCommand("m_restart");
    }
    m_filter = in_mouse = m_xpfix = m_autosens = m_accel = m_directinput = v_centermove = v_centerspeed = nullptr;
    in_initialised = mouse_initialised = mouse_active = mlooking = false;
    app_active = true;
    old_buttons = old_mouse_x = old_mouse_y = 0;
    IN_InstallSDL();
}

void IN_Activate(bool active) {
    app_active = active;
    if (!active) IN_DeactivateMouse();
}

bool IN_MouseCaptured() { return mouse_active; }

void IN_Frame() {
    if (!mouse_initialised) return;
    if (!app_active) {
        IN_DeactivateMouse();
        return;
    }
    if (cl.refresh_prepped && cls.key_dest != DEST_CONSOLE && cls.key_dest != DEST_MENU) {
        IN_ActivateMouse();
        return;
    }
    // A windowed program gives the mouse back while the console or the
    // menus are open, or while no level is shown.
    if (Cvar_IntValue("vid_fullscreen"))
        IN_ActivateMouse();
    else
        IN_DeactivateMouse();
}

void IN_MouseEvent(int button_bits, int count, unsigned time) {
    if (!mouse_initialised) return;
    for (int i = 0; i < count; i++) {
        bool now = button_bits & (1 << i), before = old_buttons & (1 << i);
        if (now && !before) Key_Event(K_MOUSE1 + i, true, time);
        if (!now && before) Key_Event(K_MOUSE1 + i, false, time);
    }
    old_buttons = button_bits;
}

void IN_Move(usercmd* cmd) {
    if (!mouse_active) return;
    int dx = 0, dy = 0;
    in_dev.read_motion(&dx, &dy);
    // The menus take the pointer (once they exist); the view stays.
    if (cls.key_dest == DEST_MENU) return;

    int mouse_x = dx, mouse_y = dy;
    if (m_filter->integer) {
        mouse_x = static_cast<int>((dx + old_mouse_x) * 0.5f);
        mouse_y = static_cast<int>((dy + old_mouse_y) * 0.5f);
    }
    old_mouse_x = dx;
    old_mouse_y = dy;

    float factor = cvar_value(sensitivity);
    if (m_accel->value != 0)
        factor += std::sqrt(static_cast<float>(dx * dx + dy * dy)) * m_accel->value;
    mouse_x = static_cast<int>(mouse_x * factor);
    mouse_y = static_cast<int>(mouse_y * factor);
    if (m_autosens->integer) {
        const float ninetieth = 1.0f / 90.0f;
        mouse_x = static_cast<int>(mouse_x * cl.refdef.fov_x * ninetieth);
        mouse_y = static_cast<int>(mouse_y * vertical_fov(cl.refdef.fov_x) * ninetieth);
    }

    bool strafe = held(in_strafe);
    if (strafe || (cvar_int(lookstrafe) && mlooking))
        cmd->sidemove = static_cast<int16_t>(cmd->sidemove + static_cast<int>(cvar_value(m_side) * mouse_x));
    else
        cl.viewangles[1] -= cvar_value(m_yaw) * mouse_x;
    if ((mlooking || cvar_int(freelook)) && !strafe)
        cl.viewangles[0] += cvar_value(m_pitch) * mouse_y;
    else
        cmd->forwardmove = static_cast<int16_t>(cmd->forwardmove - static_cast<int>(cvar_value(m_forward) * mouse_y));
}
