// The client's records and the operations its files share: the connection
// (cl_main.cpp), the server message parser (cl_parse.cpp), entity frames and
// interpolation (cl_ents.cpp), prediction (cl_pred.cpp), input and user
// commands (cl_input.cpp), precache and downloads over the game connection
// (cl_download.cpp). The host reaches the client only through the `host`
// table (core/common.h), which host/host_client.cpp fills.
//
// Everything a server (or a demo) sends is outside input: every index,
// count, length and number read from a message is checked before use, and a
// bad one is a drop error or an ignored message, never an out-of-bounds access
// or a fatal exit.
#pragma once

#include <cstdint>
#include <cstdio>

#include "console/console.h"
#include "console/keys.h"
#include "core/core.h"
#include "net/delta.h"
#include "net/msg.h"
#include "net/netchan.h"
#include "renderer/renderer.h"
#include "sound/sound.h"
#include "world/world.h"

// ---- sizes ----
constexpr int CL_UPDATE_BACKUP = 16;  // frames kept; a frame number indexes the ring modulo 16
constexpr int CL_UPDATE_MASK = CL_UPDATE_BACKUP - 1;
constexpr int MAX_PARSE_ENTITIES = 1024;  // parsed entity states; modulo 1024
constexpr int CMD_BACKUP = 64;            // user commands; modulo 64
constexpr int CMD_MASK = CMD_BACKUP - 1;
constexpr int MAX_CLIENTWEAPONMODELS = 20;
constexpr int MAX_LAYOUT_CHARS = 1024;
constexpr int CL_NET_MESSAGE_BYTES = 4096;  // the receive buffer
constexpr int CL_DEFAULT_PORT = 27910;      // a server address without a port

// ---- the server message opcodes protocol 35 adds to those of core/records.h ----
enum svc_op_enhanced : int32_t {
    svc_zpacket = 21,    // a compressed container of further commands
    svc_zdownload = 22,  // a compressed block of a file transfer
    svc_ignored = 23,    // nothing
    svc_setting = 24,    // a server setting (long number, long value), read and dropped
};

// ---- client states (cls.state); comparisons between states are numeric ----
enum connection_state : int32_t {
    ca_uninitialized = 0,  // before CL_InitLocal, or a dedicated server
    ca_disconnected = 1,   // not connected: console or menus
    ca_connecting = 2,     // sending getchallenge and connect
    ca_connected = 3,      // channel up, loading the game state
    ca_active = 4,         // the first valid frame arrived
};

// Where key events go (cls.key_dest): key_destination of console/keys.h.

// ---- records ----

// One snapshot of the server (cl.frame is the current one; cl.frames the
// last 16).
struct client_frame_record {
    int32_t valid;        // complete: its delta base was present and recent
    int32_t serverframe;  // frame number
    int32_t deltaframe;   // frame it is a delta from; 0 or below: none
    uint8_t areabits[MAX_MAP_AREAS / 8];
    player_state playerstate;
    int32_t num_entities;
    uint32_t parse_entities;  // running index of its first state in cl_parse_entities
};

// What the client knows of one entity number.
struct centity {
    entity_state baseline;  // delta base for an entity entering view
    entity_state current;   // state in the latest frame
    entity_state prev;      // state in the previous frame, for interpolation
    int32_t serverframe;    // last frame it was in; -99 forces no interpolation
    int32_t trailcount;     // trail particle budget; 1024 on entering view
    float lerp_origin[3];   // origin drawn last time
    int32_t fly_stoptime;
};

// One player slot's model, skin and icon, from its configstring.
struct client_info {
    char name[MAX_QPATH];   // the configstring up to the first '\\'
    char cinfo[MAX_QPATH];  // the whole configstring
    render_image* skin;
    render_image* icon;
    char iconname[MAX_QPATH];
    render_model* model;
    render_model* weaponmodel[MAX_CLIENTWEAPONMODELS];
};

// What the view code hands the renderer and sound; the part the client
// core fills (the full view is built by the view code).
struct client_view {
    float vieworg[3];
    float viewangles[3];
    float fov_x;
    float blend[4];
};

// Lives for the whole run; never cleared between servers.
struct client_static {
    int32_t state;     // connection_state
    int32_t key_dest;  // key_destination
    int32_t realtime;  // ms: the clock's last reading at the start of each executed frame
    float frametime;   // seconds covered by this executed frame, at most 0.2
    int32_t disable_screen;       // 0, or when the loading plaque went up
    int32_t disable_servercount;  // server count of the plaque; -1: none up
    char servername[128];         // the server being connected to, as typed (no prefix)
    char lastservername[128];     // the server of the last connect, for reconnect
    int32_t connect_time;         // realtime of the last connection packet; -99999 sends at once
    int32_t kport;                // port-disambiguation number
    ::netchan netchan;            // the channel to the server; netchan.message carries client commands
    int32_t serverProtocol;       // 0 (not chosen), 34 or 35; kept across reconnects to one address
    int32_t protocolMinor;        // 0 for protocol 34, else the server's minor version
    int32_t challenge;
    FILE* download;               // the open temporary file of a game-connection download
    char downloadname[128];       // the file being fetched, relative to the game directory
    char downloadtempname[128];   // the same with ".tmp" for its extension
    int32_t downloadpercent;
    int32_t downloadposition;     // bytes received by an HTTP transfer
    int32_t failed_download;      // the server refused the last file
    int32_t demorecording, demowaiting, demoplayback;
    char mapname[64];             // short map name, from the world model configstring
    int32_t last_version_reply;
    int32_t pending_version_reply;
    char downloadServer[512];     // base URL for HTTP downloads
    char downloadReferer[32];     // "tarnex2://" and the server address
    uint32_t maptime_start;       // cl.time of the last "ACTION!" centre print (the HUD's map clock)
};

// Everything about the current server; zeroed as a whole by CL_ClearState.
struct client_state {
    int32_t timeoutcount;    // consecutive frames past the timeout
    int32_t refresh_prepped; // the level's models and images are registered
    int32_t sound_prepped;
    int32_t force_refdef;
    int32_t sendPacketNow;   // force the next executed frame to be a packet frame

    // ---- frames (cl_ents.cpp) ----
    client_frame_record frame;  // the current frame
    client_frame_record frames[CL_UPDATE_BACKUP];
    uint32_t parse_entities;    // entity states ever stored in cl_parse_entities
    int32_t suppress_count;     // packets the server suppressed for rate
    int32_t time;               // ms of client time
    int32_t servertime;         // frame.serverframe * 100
    float lerpfrac;             // 0..1 between the previous and the current frame

    // ---- input and prediction (cl_input.cpp, cl_pred.cpp) ----
    usercmd cmds[CMD_BACKUP];       // finished commands by outgoing sequence
    int32_t cmd_time[CMD_BACKUP];   // realtime each was sent
    usercmd cmd;                    // the command being accumulated
    float move[3];                  // keyboard movement preview: forward, side, up
    int16_t predicted_origins[CMD_BACKUP][3];  // 1/8 units
    float predicted_origin[3];
    float predicted_angles[3];
    float predicted_velocity[3];
    float prediction_error[3];
    float predicted_step;
    uint32_t predicted_step_time;
    int32_t predicted_step_frame;
    float viewangles[3];  // from input

    // ---- the view (filled by the view code; read by sound) ----
    client_view refdef;
    float v_forward[3], v_right[3], v_up[3];

    // ---- the game state (cl_parse.cpp) ----
    int32_t servercount;
    int32_t attractloop;  // the server plays a demo
    int32_t playernum;    // 0..255
    int32_t maxclients;   // 256 after clearing, then its configstring
    char gamedir[MAX_QPATH];
    pmove_params movement_params;
    char layout[MAX_LAYOUT_CHARS];
    int32_t inventory[MAX_ITEMS];
    char configstrings[MAX_CONFIGSTRINGS][MAX_CONFIGSTRING_CHARS];
    render_model* model_draw[MAX_MODELS];
    cm_model* model_clip[MAX_MODELS];
    sound_handle* sound_precache[MAX_SOUNDS];
    render_image* image_precache[MAX_IMAGES];
    client_info clientinfo[MAX_CLIENTS];
    client_info baseclientinfo;
};

extern client_static cls;
extern client_state cl;
extern centity cl_entities[MAX_EDICTS];
extern entity_state cl_parse_entities[MAX_PARSE_ENTITIES];
// The receive buffer every packet (and every demo message) is read into.
extern sizebuf net_message;

// ---- the client's variables (registered once by CL_InitLocal and the
// initialisers it calls; every client file reads them here) ----
extern cvar_record *adr_vars[9], *cl_stereo_separation, *cl_stereo, *cl_blend, *cl_lights, *cl_particles,
    *cl_show_entities, *cl_gun, *cl_gun_x, *cl_gun_y, *cl_gun_z, *cl_footsteps, *cl_noskins, *cl_predict, *r_maxfps,
    *cl_maxfps, *cl_async, *cl_upspeed, *cl_forwardspeed, *cl_sidespeed, *cl_yawspeed, *cl_pitchspeed,
    *cl_anglespeedkey, *cl_run, *freelook, *lookspring, *lookstrafe, *sensitivity, *m_pitch, *m_yaw, *m_forward,
    *m_side, *cl_shownet, *cl_showmiss, *cl_showclamp, *cl_timeout, *cl_paused, *cl_timedemo, *cl_rcon_password,
    *cl_rcon_address, *cl_lightlevel, *info_password, *info_spectator, *cl_name, *cl_skin, *cl_rate, *cl_msg,
    *cl_hand, *cl_fov, *cl_gender, *cl_gender_auto, *cl_vwep, *cl_hudalpha, *cl_gunalpha, *cl_protocol,
    *cl_instantpacket, *cl_http_proxy, *cl_http_filelists, *cl_http_downloads, *cl_http_max_connections,
    *cl_avidemoformat, *cl_forceavidemo, *cl_nodelta, *cl_maxpackets;

// Registers the client's variables, in the order of the client's table
// (CL_InitLocal calls it first).
void CL_RegisterVariables();

// ---- returning to the state the process starts in ----
// Every client file forgets what it holds: the records, the variable
// pointers, the buttons, the request ring, the download walk, the bindings,
// and the renderer and sound go back to the null ones. For tests that start
// the program again in one process; run before the core shuts down.
void CL_Reset();
void CL_ResetInput();
void CL_ResetQueries();
void CL_ResetParse();
void CL_ForgetDownloadVariables();

// ---- cl_main.cpp: frame, connection, commands ----
// Start-up after the server's (nothing on a dedicated server).
void CL_Init();
// The client frame: frame pacing, packets, commands, prediction, screen, sound.
void CL_Frame(int msec);
// Writes the configuration and shuts down; runs once.
void CL_Shutdown();
// The error path's drop: disconnect, end the loading plaque, forget the protocol.
void CL_Drop();
// Whether cheat-protected variables may change now.
bool CL_CheatsOK();
// Restarts the filesystem (and the renderer and sound around it); runs the
// game directory's autoexec.cfg when asked.
void CL_RestartFilesystem(bool exec_autoexec);
// Registers the client's variables, commands and macros.
void CL_InitLocal();
// Sends "disconnect" three times, clears the state; state ca_disconnected.
void CL_Disconnect();
// Zeroes cl and the entity table; maxclients 256; empties the reliable message.
void CL_ClearState();
// Takes a pending request (status, browser, rcon) into the ring.
void CL_AddRequest(const netadr& adr, int type);
// Sends the connect packet for `protocol` (34 or 35).
void CL_SendConnectPacket(int protocol);
// Sets `gender` from `skin` while gender_auto is on and the user left it.
void CL_FixUpGender();
// Forwards the current command line to the server (unknown commands); false
// when there is no connection to forward to.
bool Cmd_ForwardToServer();
// Reads every packet waiting for the client.
void CL_ReadPackets();
// One connectionless packet (challenge, client_connect, print, info, cmd).
void CL_ConnectionlessPacket(const netadr& from, sizebuf* msg);
// Every packet frame while connecting: the challenge request, or the
// connect to a local server.
void CL_CheckForResend();
// Writes "skeldaconfig.cfg" (bindings and archived variables).
void CL_WriteConfiguration();
// The reconnect logic (command and protocol fall-back).
void CL_Reconnect_f();
// A chat line that passed the chat filters: when it asks for "!version",
// the version banner is said after a short random delay (at most once
// every 150 seconds).
void CL_CheckVersionRequest(const char* text);
// The local server is about to change the game directory: the client goes
// back to connecting and restarts its filesystem.
void CL_LocalGameDirChanged();

// ---- cl_main.cpp: running without a window ----
// `headless`: 1 runs the whole client with the null renderer and the null
// sound output and no input device, reading console commands from standard
// input; 2 does the same but starts the sound system as `s_initsound` says
// (tests of the real output, with SDL's disk audio driver for one). Only the
// command line sets it ("+set headless 1").
extern cvar_record* cl_headless;
// Registers `headless` from the command line's "+set headless <value>" (the
// last one), write protected, so no script and no server can set it; runs
// before the "+set" arguments.
void CL_InitHeadless();
// Whether the client runs without a window: `headless` is set.
bool CL_Headless();

// ---- cl_vid.cpp: the window and the renderer's restarts ----
// The virtual 2D screen the renderer announced (VID_NewWindow).
struct viddef_record {
    int width, height;
};
extern viddef_record viddef;
// Starts the video glue of a client with a window: the video variables and
// commands (vid_restart, vid_front, vid_minimize), then the OpenGL renderer
// in its window. Without a display it is a fatal error that says so.
void VID_Init();
// Restarts the renderer when vid_restart (or a change of gl_mode or
// vid_fullscreen) asked for it; once a frame.
void VID_CheckChanges();
// Shuts the renderer and the window system down; harmless when not started.
void VID_Shutdown();
// VID_Shutdown, and forgets the variables and commands (tests between cases).
void VID_Reset();
// Whether VID_Init ran: the client has a window system.
bool VID_Running();
// The window's activation changed (focus, minimising).
void VID_AppActivate(bool minimized, bool active);
// Moves the window to vid_xpos, vid_ypos when either changed.
void VID_UpdateWindowPosition();
// The renderer made a window (or gl_scale changed): the 2D screen size.
void VID_NewWindow(int width, int height);
// The frame's part: window events, typed console lines, a pending restart,
// and the frame's drawing.
void VID_Frame();

// ---- cl_scrn.cpp: the screen ----
// Raises the plaque: the loading picture is drawn once, then nothing is
// drawn until it ends (not while disconnected, not with `developer` set,
// not with the console open, not twice).
void SCR_BeginLoadingPlaque();
// Ends the plaque and clears the notify lines.
void SCR_EndLoadingPlaque();
// A rectangle of the virtual screen.
struct screen_rect {
    int x, y, width, height;
};
// Registers the screen's variables and commands (CL_InitLocal); forgets them
// and the screen's state (tests).
void SCR_Init();
void SCR_Reset();
// Draws one displayed frame (two with cl_stereo) and presents it; nothing
// while the loading plaque is up (which times out after 120 s) or before
// SCR_Init.
void SCR_UpdateScreen();
// Slides the console towards its height (once an executed frame).
void SCR_RunConsole();
// Starts a centre print (leading newlines, trailing blanks and newlines
// cut; the same text again only renews its time) and echoes it.
void SCR_CenterPrint(const char* text);
// Runs a layout program of the server: its drawing commands, with every
// stat, configstring, picture and client index checked (a bad one is a drop
// error naming it). Nothing before the level is registered.
void SCR_ExecuteLayoutString(const char* text);
// A number field of `width` (1..5) big digits of colour set 0 or 1.
void SCR_DrawField(int x, int y, int colour, int width, int value);
// Registers the number pictures and the crosshair (keeping `crosshair` in
// 1..50).
void SCR_TouchPics();
// The crosshair's colour for a health value (ch_health).
void SCR_CrosshairColour(int health, float colour[3]);
// Widen the rectangle that the 2D drawing touched this frame.
void SCR_AddDirtyPoint(int x, int y);
void SCR_DirtyScreen();
// The 3D view's rectangle from viewsize (recomputed every drawn frame).
void SCR_CalcVrect();
const screen_rect& SCR_ViewRect();
// Refills the border around a smaller view where 2D drawing was.
void SCR_TileClear();
// Adds one column to the debug graph.
void SCR_DebugGraph(float value, int colour);
// Adds the network points of one accepted packet to the graph.
void CL_AddNetgraph();
// The download's progress for the meter, kept within 0..100.
int SCR_DownloadPercent();
// For tests: the loading picture state (0, 1, 2) and the centre text.
int SCR_LoadingStage();
const char* SCR_CentreText();

// ---- from the console (console/): what the screen asks of it ----
// Resizes the console's lines to the screen width.
void Con_CheckResize();
// Draws the console over `fraction` of the screen height; see-through over
// a game.
void Con_DrawConsole(float fraction, bool see_through);
// Draws the notify lines (and the chat line being typed).
void Con_DrawNotify();
// Forgets the notify lines' times.
void Con_ClearNotify();

// ---- cl_parse.cpp: server messages ----
// Parses every command of one message (a packet, a demo message, the inner
// message of a compressed container).
void CL_ParseServerMessage(sizebuf* msg);
// 0 when the client fell back to protocol 34 and the message must not be
// parsed further.
int CL_ParseServerData(sizebuf* msg);
void CL_ParseConfigString(sizebuf* msg);
void CL_ParseBaseline(sizebuf* msg);
void CL_ParseStartSoundPacket(sizebuf* msg);
void CL_ParseZPacket(sizebuf* msg);
// Loads cl.clientinfo[player] from its configstring.
void CL_ParseClientinfo(int player);
// The loader behind it (also for cl.baseclientinfo).
void CL_LoadClientinfo(client_info* ci, const char* text);
// Registers the level's sounds.
void CL_RegisterSounds();
// Names the commands that text from a server or a demo may run (every other
// command with a handler is refused for it). Safe to call more than once;
// the parser calls it before it first queues such text.
void CL_AllowRemoteCommands();
// Those commands, in the order docs/protocol.md lists them.
extern const char* const cl_remote_commands[];
extern const int cl_remote_command_count;

// ---- cl_ents.cpp: frames and entities ----
// Parses svc_frame (with the command byte's extra bits under protocol 35).
void CL_ParseFrame(sizebuf* msg, int extrabits);
// Computes lerpfrac and the view, and adds the entities to the view.
void CL_AddEntities();
// Where an entity is (for sound).
void CL_GetEntityOrigin(int entity, float origin[3]);

// ---- cl_sound.cpp: what the sound system asks of the client ----
// Fills snd_client with the client's answers (CL_Init, before the sound
// system starts).
void CL_InstallSoundHooks();

// ---- cl_console.cpp: what the console asks of the client ----
// Fills con_client (console/console.h) with the client's answers; CL_Init
// calls it before the console starts.
void CL_InstallConsoleHooks();

// ---- cl_pred.cpp: prediction ----
// Runs the unacknowledged commands through the shared player movement.
void CL_PredictMovement();
// At the end of each valid frame: the prediction error to smooth away.
void CL_CheckPredictionError();

// ---- cl_input.cpp: buttons and user commands ----
// Registers the +/- button commands, impulse, centerview, cl_nodelta, cl_maxpackets.
void CL_InitInput();
// Accumulates msec and angles into the pending command (every executed frame).
void CL_RefreshCmd(int msec);
// Finishes and sends the pending command (packet frames).
void CL_SendCmd();

// ---- cl_input.cpp: the mouse ----
// Registers the mouse variables (m_filter, in_mouse, m_xpfix, m_autosens,
// m_accel kept within 0..1, m_directinput: raw motion instead of warping the
// cursor, v_centermove, v_centerspeed) and +mlook, -mlook, m_restart, and
// starts the mouse unless in_mouse is 0; the console's paste reads the
// device's clipboard from then on.
void IN_Init();
// Releases the mouse and stops it (and the clipboard).
void IN_Shutdown();
// IN_Shutdown and forgets the variables and commands; the SDL device again.
void IN_Reset();
// The window gained or lost the focus; losing it releases the mouse at once.
void IN_Activate(bool active);
// Decides whether the mouse is captured now: by focus, by where keys go, by
// whether a level is shown and by fullscreen (every 100 ms).
void IN_Frame();
// Whether the mouse is captured.
bool IN_MouseCaptured();
// The mouse buttons' bits (bit i is MOUSE1 + i) at `time`: key events for
// the bits that changed among the first `count`.
void IN_MouseEvent(int button_bits, int count, unsigned time);
// Reads the mouse's motion and turns it into view angles or movement in
// `cmd` (filter, acceleration, sensitivity, field-of-view scaling, strafe
// and mouse-look rules).
void IN_Move(usercmd* cmd);

// ---- level registration (the view code) ----
// Registers the level's models, pictures, player skins and the sky with the
// renderer; sets cl.refresh_prepped.
void CL_PrepRefresh();

// ---- cl_download.cpp: precache and downloads over the game connection ----
// Registers the commands precache and download (server text may run
// precache) and reads the allow_download variables.
void CL_InitDownloads();
// Ends what the walk and a game-connection transfer hold: an open ".tmp" is
// closed and kept (never renamed), the transfer's names and the last examined
// name are forgotten, the model file of the skins pass is freed, the walk
// stops. CL_Disconnect and svc_reconnect call it.
void CL_ResetDownloads();
// Continues the precache walk; returns once a transfer is under way.
void CL_RequestNextDownload();
// 1 when the walk may go on (present, examined, refused or queued); 0 when a
// transfer over the game connection was started.
int CL_CheckOrDownloadFile(const char* name);
// svc_download (compressed false) and svc_zdownload (true).
void CL_ParseDownload(sizebuf* msg, bool compressed);
// Why a name from a server or a script may not be downloaded, or null: the
// path policy and the kinds of files a download may never bring.
const char* CL_CheckDownloadName(const char* name);
// Starts the precache walk again from its first file (when one is under
// way): HTTP gave up, and what is still missing comes over the connection.
void CL_RestartPrecacheWalk();

// ---- cl_http.cpp: HTTP downloads ----
// Starts the transfer library and prints its version ("... initialized.");
// registers cl_http_timeout (seconds a transfer may stall).
void CL_InitHTTPDownloads();
// Ends every transfer and the queue, then takes `url` (from the connect
// reply) as the base of the file URLs; HTTP stays off for a URL that is not
// http or https.
void CL_SetHTTPServer(const char* url);
// Queues a file (game-relative, checked as a download name) for HTTP: 1 when
// it is (or already was) queued, 0 when HTTP is off, cancelled, disabled by
// cl_http_downloads or the name is refused. The first file also queues the
// game directory's file list, a map its own list.
int CL_QueueHTTPDownload(const char* path);
// Files queued or in transfer (0 when HTTP is off).
int CL_PendingHTTPDownloads();
// Drives the transfers: starts queued ones (cl_http_max_connections at once,
// a pack alone), moves data, finishes the ones that ended. Client frame.
void CL_RunHTTPDownloads();
// Stops HTTP for this connection: nothing new starts, running transfers end
// at their next progress report, and the walk starts again.
void CL_CancelHTTPDownloads();
// Ends every transfer (temporary files deleted) and the multi handle; `full`
// (once, at shut-down) also ends the library.
void CL_HTTP_Cleanup(bool full);
// CL_HTTP_Cleanup and an empty queue, as a fresh process has (CL_Reset).
void CL_ResetHTTPDownloads();
// A path made fit for a URL: letters, digits and ;/?:@&=+$,[]-_.!~*'()
// kept, every other byte "%xx" (lower-case), then every "./" removed. False
// (out "") when it does not fit `size`.
bool CL_EscapeHTTPPath(const char* path, char* out, size_t size);
