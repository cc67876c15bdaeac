// Level registration: before the first frame of a level is drawn, every
// model, picture, player skin and the sky the configstrings name is
// registered with the renderer at once (later changes are registered by the
// configstring parser as they come). The view itself, with its entity,
// light and particle lists, comes with the renderer.
#include <cstdio>
#include <cstdlib>

#include "client/client.h"

namespace {

// A progress line overwrites the previous one; a blank line clears it.
void progress(const char* text) { Com_Print("%.37s\r", text); }
void blank_line() { Com_Print("%37s\r", ""); }

}  // namespace

void CL_PrepRefresh() {
    if (!cl.configstrings[CS_MODELS + 1][0]) return;  // no world model yet

    Com_Print("Map: %s\r", cls.mapname);
    re.BeginRegistration(cls.mapname);
    blank_line();

    for (int i = 1; i < MAX_MODELS && cl.configstrings[CS_MODELS + i][0]; i++) {
        const char* name = cl.configstrings[CS_MODELS + i];
        if (name[0] != '*') progress(name);
        // "#name" lists a visible weapon model, not a model of the level.
        if (name[0] != '#') {
            cl.model_draw[i] = re.RegisterModel(name);
            cl.model_clip[i] = name[0] == '*' ? CM_InlineModel(name) : nullptr;
        }
        if (name[0] != '*') blank_line();
    }

    progress("images");
    for (int i = 1; i < MAX_IMAGES && cl.configstrings[CS_IMAGES + i][0]; i++)
        cl.image_precache[i] = re.FindPic(cl.configstrings[CS_IMAGES + i]);
    blank_line();

    for (int i = 0; i < MAX_CLIENTS; i++) {
        if (!cl.configstrings[CS_PLAYERSKINS + i][0]) continue;
        char line[32];
        snprintf(line, sizeof line, "client %i", i);
        progress(line);
        CL_ParseClientinfo(i);
        blank_line();
    }
    // The default player, drawn for missing skins and icons.
    CL_LoadClientinfo(&cl.baseclientinfo, "unnamed\\male/grunt");

    progress("sky");
    float rotate = static_cast<float>(atof(cl.configstrings[CS_SKYROTATE]));
    float axis[3] = {0, 0, 0};
    if (sscanf(cl.configstrings[CS_SKYAXIS], "%f %f %f", &axis[0], &axis[1], &axis[2]) != 3)
        axis[0] = axis[1] = axis[2] = 0;
    re.SetSky(cl.configstrings[CS_SKY], rotate, axis);
    blank_line();

    SCR_TouchPics();
    re.EndRegistration();

    cl.refresh_prepped = 1;
    cl.force_refdef = 1;
    cls.last_version_reply = 0;
    cls.maptime_start = 0;
}
