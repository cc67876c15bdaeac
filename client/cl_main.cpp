// The client frame and the connection.
#include "client/client.h"

client_static cls;
client_state cl;
centity cl_entities[MAX_EDICTS];
entity_state cl_parse_entities[MAX_PARSE_ENTITIES];

cvar_record *adr_vars[9], *cl_stereo_separation, *cl_stereo, *cl_blend, *cl_lights, *cl_particles,
    *cl_show_entities, *cl_gun, *cl_gun_x, *cl_gun_y, *cl_gun_z, *cl_footsteps, *cl_noskins, *cl_predict, *r_maxfps,
    *cl_maxfps, *cl_async, *cl_upspeed, *cl_forwardspeed, *cl_sidespeed, *cl_yawspeed, *cl_pitchspeed,
    *cl_anglespeedkey, *cl_run, *freelook, *lookspring, *lookstrafe, *sensitivity, *m_pitch, *m_yaw, *m_forward,
    *m_side, *cl_shownet, *cl_showmiss, *cl_showclamp, *cl_timeout, *cl_paused, *cl_timedemo, *cl_rcon_password,
    *cl_rcon_address, *cl_lightlevel, *info_password, *info_spectator, *cl_name, *cl_skin, *cl_rate, *cl_msg,
    *cl_hand, *cl_fov, *cl_gender, *cl_gender_auto, *cl_vwep, *cl_hudalpha, *cl_gunalpha, *cl_protocol,
    *cl_instantpacket, *cl_http_proxy, *cl_http_filelists, *cl_http_downloads, *cl_http_max_connections,
    *cl_avidemoformat, *cl_forceavidemo, *cl_nodelta, *cl_maxpackets;

void CL_RegisterVariables() {
    static const char* const adr_names[9] = {"adr0", "adr1", "adr2", "adr3", "adr4",
                                             "adr5", "adr6", "adr7", "adr8"};
    for (int i = 0; i < 9; i++) adr_vars[i] = Cvar_Get(adr_names[i], "", CV_ARCHIVE);
    cl_stereo_separation = Cvar_Get("cl_stereo_separation", "0.4", CV_ARCHIVE);
    cl_stereo = Cvar_Get("cl_stereo", "0", 0);
    cl_blend = Cvar_Get("cl_blend", "1", 0);
    cl_lights = Cvar_Get("cl_lights", "1", 0);
    cl_particles = Cvar_Get("cl_particles", "0", 0);
    cl_show_entities = Cvar_Get("cl_entities", "1", 0);
    cl_gun = Cvar_Get("cl_gun", "1", 0);
    cl_gun_x = Cvar_Get("cl_gun_x", "0", 0);
    cl_gun_y = Cvar_Get("cl_gun_y", "0", 0);
    cl_gun_z = Cvar_Get("cl_gun_z", "0", 0);
    cl_footsteps = Cvar_Get("cl_footsteps", "1", 0);
    cl_noskins = Cvar_Get("cl_noskins", "0", 0);
    cl_predict = Cvar_Get("cl_predict", "1", 0);
    r_maxfps = Cvar_Get("r_maxfps", "1000", 0);
    cl_maxfps = Cvar_Get("cl_maxfps", "90", 0);
    cl_async = Cvar_Get("cl_async", "1", CV_ARCHIVE);
    cl_upspeed = Cvar_Get("cl_upspeed", "200", 0);
    cl_forwardspeed = Cvar_Get("cl_forwardspeed", "200", 0);
    cl_sidespeed = Cvar_Get("cl_sidespeed", "200", 0);
    cl_yawspeed = Cvar_Get("cl_yawspeed", "140", 0);
    cl_pitchspeed = Cvar_Get("cl_pitchspeed", "150", 0);
    cl_anglespeedkey = Cvar_Get("cl_anglespeedkey", "1.5", 0);
    cl_run = Cvar_Get("cl_run", "1", CV_ARCHIVE);
    freelook = Cvar_Get("freelook", "1", CV_ARCHIVE);
    lookspring = Cvar_Get("lookspring", "0", CV_ARCHIVE);
    lookstrafe = Cvar_Get("lookstrafe", "0", CV_ARCHIVE);
    sensitivity = Cvar_Get("sensitivity", "3", CV_ARCHIVE);
    m_pitch = Cvar_Get("m_pitch", "0.022", CV_ARCHIVE);
    m_yaw = Cvar_Get("m_yaw", "0.022", 0);
    m_forward = Cvar_Get("m_forward", "1", 0);
    m_side = Cvar_Get("m_side", "1", 0);
    cl_shownet = Cvar_Get("cl_shownet", "0", 0);
    cl_showmiss = Cvar_Get("cl_showmiss", "0", 0);
    cl_showclamp = Cvar_Get("showclamp", "0", 0);
    cl_timeout = Cvar_Get("cl_timeout", "120", 0);
    cl_paused = Cvar_Get("paused", "0", CV_CHEAT);
    cl_timedemo = Cvar_Get("timedemo", "0", CV_CHEAT);
    // Secrets: never printed in full, never expanded by remote text.
    cl_rcon_password = Cvar_Get("rcon_password", "", CV_PRIVATE);
    cl_rcon_address = Cvar_Get("rcon_address", "", 0);
    cl_lightlevel = Cvar_Get("r_lightlevel", "0", 0);
    info_password = Cvar_Get("password", "", CV_USERINFO | CV_PRIVATE);
    info_spectator = Cvar_Get("spectator", "0", CV_USERINFO);
    cl_name = Cvar_Get("name", "unnamed", CV_ARCHIVE | CV_USERINFO);
    cl_skin = Cvar_Get("skin", "male/grunt", CV_ARCHIVE | CV_USERINFO);
    cl_rate = Cvar_Get("rate", "10000", CV_ARCHIVE | CV_USERINFO);
    cl_msg = Cvar_Get("msg", "1", CV_ARCHIVE | CV_USERINFO);
    cl_hand = Cvar_Get("hand", "0", CV_ARCHIVE | CV_USERINFO);
    cl_fov = Cvar_Get("fov", "90", CV_ARCHIVE | CV_USERINFO);
    cl_gender = Cvar_Get("gender", "male", CV_ARCHIVE | CV_USERINFO);
    cl_gender_auto = Cvar_Get("gender_auto", "1", CV_ARCHIVE);
    cl_vwep = Cvar_Get("cl_vwep", "1", CV_ARCHIVE);
    cl_hudalpha = Cvar_Get("cl_hudalpha", "1", CV_ARCHIVE);
    cl_gunalpha = Cvar_Get("cl_gunalpha", "1", 0);
    cl_protocol = Cvar_Get("cl_protocol", "35", CV_ARCHIVE);
    cl_instantpacket = Cvar_Get("cl_instantpacket", "1", 0);
    cl_http_proxy = Cvar_Get("cl_http_proxy", "", 0);
    cl_http_filelists = Cvar_Get("cl_http_filelists", "1", 0);
    cl_http_downloads = Cvar_Get("cl_http_downloads", "1", 0);
    cl_http_max_connections = Cvar_Get("cl_http_max_connections", "2", 0);
    // cl_avidemo is the core's (com_avidemo): every frame reads it, also on a
    // dedicated server, so the core registers it.
    cl_avidemoformat = Cvar_Get("cl_avidemoformat", "0", 0);
    cl_forceavidemo = Cvar_Get("cl_forceavidemo", "0", 0);
    // The input code's own two.
    cl_nodelta = Cvar_Get("cl_nodelta", "0", 0);
    cl_maxpackets = Cvar_Get("cl_maxpackets", "0", 0);
}
