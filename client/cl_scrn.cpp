// The screen: every displayed frame of the client. The 3D view, the border
// around a smaller view, the HUD the server describes with layout programs
// (the status bar and the layout of svc_layout), the crosshair, centre
// prints, the frame-rate, clock and map-time counters, the debug graph,
// the download meter, then the pause picture, the console and the loading
// plaque, all through the renderer's 2D operations in the virtual screen
// `viddef` holds.
//
// Layout programs, centre prints, the configstrings they name and the stats
// come from the server: every index a program uses is checked against the
// stat table, the configstrings, the picture table and the player table
// before it is used (a bad one is the drop error that names it), and a
// picture name from the server is used only when it is a plain name inside
// the pictures directory.
//
// Everything lives in fixed buffers: drawing a frame allocates nothing.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include "client/client.h"

namespace {

// The stats the HUD reads besides the health.
constexpr int STAT_AMMO = 3;
constexpr int STAT_ARMOR = 5;
constexpr int STAT_LAYOUTS = 13;  // bit 0: the layout, bit 1: the inventory
constexpr int STAT_FLASHES = 15;  // bits 0..2: health, armour, ammunition fields flash

cvar_record *scr_viewsize, *scr_conspeed, *scr_showturtle, *scr_showpause, *scr_centertime, *scr_printspeed,
    *scr_netgraph, *scr_timegraph, *scr_debuggraph, *scr_graphheight, *scr_graphscale, *scr_graphshift,
    *scr_drawall, *scr_conheight, *scr_draw2d, *crosshair, *ch_alpha, *ch_pulse, *ch_scale, *ch_red, *ch_green,
    *ch_blue, *ch_health, *ch_x, *ch_y, *cl_clock, *cl_clockx, *cl_clocky, *cl_clockformat, *cl_maptime,
    *cl_maptimex, *cl_maptimey, *cl_fps, *cl_fpsx, *cl_fpsy;

// Raised as the last step of SCR_Init. The frame, console and netgraph entry points return while
// it is false, because the variable pointers they read are still null then.
bool scr_initialized;
int scr_draw_loading;  // 0 none; 1 over the next screen; 2 alone on a cleared screen
// Both are fractions of the screen height: where the console's lower edge is now, and where
// SCR_RunConsole is moving it.
float scr_con_current, scr_conlines;

// Corners are inclusive, so a width is x2 - x1 + 1.
struct dirty_rect {
    int x1, x2, y1, y2;
};
// Inverted on purpose: the first point added replaces all four bounds, and a union with it leaves
// the other rectangle as it was.
constexpr dirty_rect empty_rect = {9999, -9999, 9999, -9999};
// The points gathered since the last rotation, and the two rectangles before that, newest first.
// SCR_TileClear clears the union, so what was drawn two passes ago is still wiped.
dirty_rect scr_dirty = empty_rect, scr_old_dirty[2] = {empty_rect, empty_rect};

// The centre print.
char centre_text[1024];
// Times on the cls.realtime clock, in milliseconds. With both at zero, as after SCR_Reset, fade
// gives 0 and nothing is drawn.
uint32_t centre_start, centre_end;
int centre_lines;

// The graph ring.
struct graph_column {
    // Kept raw: scale and shift are applied when the graph is drawn, so changing those variables
    // also redraws the old samples.
    float value;
    int colour;
};
graph_column graph[1024];
// Counts every sample written, not the slots in use; the low ten bits are the next slot. Wrapping
// past 32 bits does no harm because the ring size is a power of two.
uint32_t graph_count;

// The crosshair picture ("" none) and its size.
char crosshair_pic[8];
int crosshair_width, crosshair_height;

// The frame-rate counter.
uint32_t fps_frames, fps_last;
char fps_text[32];

// The sky set by `sky` (or the level).
char current_sky[64];

int W() { return viddef.width; }
int H() { return viddef.height; }

float hud_alpha() { return cl_hudalpha ? cl_hudalpha->value : 1; }

// The opacity of something shown until `end` that fades over its last
// min(span, 1000) milliseconds.
float fade(uint32_t now, uint32_t start, uint32_t end) {
    // The signed difference stays right when the millisecond clock wraps. With start 1000, end
    // 3500 and now 3200, 300 ms remain, the span is cut from 2500 to 1000, and the opacity is 0.3.
    int32_t remaining = static_cast<int32_t>(end - now);
    if (remaining <= 0) return 0;
    int32_t span = static_cast<int32_t>(end - start);
    if (span > 1000) span = 1000;
    // Here span is greater than remaining, which is above zero, so the division cannot be by zero.
    if (remaining < span) return static_cast<float>(remaining) / span;
    return 1;
}

// ---- clamps applied by the variables' change operations ----

void clamp_variable(cvar_record* var, float low, float high, const char* low_text, const char* high_text) {
    // Each bound is passed twice, as a number to compare and as the text to store, and the two
    // must agree.
    if (var->value < low) Cvar_ForceSet(var->name, low_text);
    else if (var->value > high) Cvar_ForceSet(var->name, high_text);
}
void viewsize_changed(cvar_record* var, const char*) { clamp_variable(var, 40, 100, "40", "100"); }
void conheight_changed(cvar_record* var, const char*) { clamp_variable(var, 0.1f, 1, "0.1", "1"); }

// ---- pictures from the server ----

// A picture name from a server is only a short name below pics/: never a
// path of its own ("/x", "\\x", "../x") and never a component "..".
bool server_pic_name_ok(const char* name) {
    if (!name[0] || name[0] == '/' || name[0] == '\\') return false;
    // Two dots are refused anywhere, even inside a name such as "a..b", and so is a colon. A
    // forward slash after the first character is allowed, so subdirectories work.
    if (strstr(name, "..") || strchr(name, ':') || strchr(name, '\\')) return false;
    return true;
}

void draw_server_pic(int x, int y, const char* name) {
    // A refused name just draws nothing, unlike a bad index in a layout program, which drops the
    // connection.
    if (!server_pic_name_ok(name)) return;
    re.DrawPic(x, y, name, hud_alpha());
}

}  // namespace

// ---------------------------------------------------------------------------
// The dirty rectangle and the border

void SCR_AddDirtyPoint(int x, int y) {
    // Four separate tests, not else-if pairs: the first point after empty_rect has to set both the
    // low and the high bound.
    if (x < scr_dirty.x1) scr_dirty.x1 = x;
    if (x > scr_dirty.x2) scr_dirty.x2 = x;
    if (y < scr_dirty.y1) scr_dirty.y1 = y;
    if (y > scr_dirty.y2) scr_dirty.y2 = y;
}

void SCR_DirtyScreen() {
    SCR_AddDirtyPoint(0, 0);
    SCR_AddDirtyPoint(W() - 1, H() - 1);
}

// Worked out again at the start of each drawn screen; the view, crosshair, net picture and graph
// are all placed from it.
screen_rect scr_vrect;

void SCR_CalcVrect() {
    // A percentage of the screen, which viewsize_changed holds within 40 to 100; the unsigned
    // arithmetic below counts on it not being negative.
    unsigned size = scr_viewsize ? static_cast<unsigned>(scr_viewsize->integer) : 100u;
    unsigned w = static_cast<unsigned>(W()), h = static_cast<unsigned>(H());
    // The width is rounded down to a multiple of 8 and the height to an even number. At 1366x768
    // and size 50, 683 becomes 680 and 384 stays, and centring puts the view at 343, 192.
    scr_vrect.width = static_cast<int>((w * size / 100) & ~7u);
    scr_vrect.height = static_cast<int>((h * size / 100) & ~1u);
    scr_vrect.x = static_cast<int>((w - static_cast<unsigned>(scr_vrect.width)) / 2);
    scr_vrect.y = static_cast<int>((h - static_cast<unsigned>(scr_vrect.height)) / 2);
}

// Fills the part of the touched area that lies outside the 3D view. The union of three rectangles
// is cut below the console, then taken apart into bands above, below, left and right of the view,
// each step shrinking the rest for the next one.
void SCR_TileClear() {
    if (scr_drawall && scr_drawall->integer) SCR_DirtyScreen();
    // Leaving here skips the rotation below, so the points gathered so far stay in scr_dirty for a
    // later call.
    if (scr_viewsize->integer == 100 || scr_con_current == 1) return;

    dirty_rect clear = scr_dirty;
    for (const dirty_rect& old : scr_old_dirty) {
        if (old.x1 < clear.x1) clear.x1 = old.x1;
        if (old.x2 > clear.x2) clear.x2 = old.x2;
        if (old.y1 < clear.y1) clear.y1 = old.y1;
        if (old.y2 > clear.y2) clear.y2 = old.y2;
    }
    // The older slot must be filled before the newer one is overwritten, and scr_dirty is emptied
    // last so the points of the coming drawing start afresh.
    scr_old_dirty[1] = scr_old_dirty[0];
    scr_old_dirty[0] = scr_dirty;
    scr_dirty = empty_rect;

    // Rows under the console are left out. With the console at 0.5 of 480 rows, clearing starts at
    // row 240 or lower.
    int console_bottom = static_cast<int>(scr_con_current * H());
    if (clear.y1 < console_bottom) clear.y1 = console_bottom;
    int top = clear.y1, bottom = clear.y2, left = clear.x1, right = clear.x2;
    // When nothing was touched the bounds are still inverted, 9999 against -9999, and the work
    // ends here.
    if (top >= bottom) return;
    const screen_rect& v = scr_vrect;
    if (top < v.y) {  // above the view
        // Last row of the band, inclusive. With the view at y 72 and rows 0 to 479 touched, it is
        // 71, giving a band of 72 rows; top then moves to 72.
        int last = bottom < v.y - 1 ? bottom : v.y - 1;
        re.DrawTileClear(left, top, right - left + 1, last - top + 1, "backtile");
        top = v.y;
    }
    if (bottom > v.y + v.height - 1) {  // below
        // First row past the view. For a view 336 high at y 72 that is 408, so rows 408 to 479 are
        // filled and bottom becomes 407, leaving just the view's own rows for the side bands.
        int first = top > v.y + v.height ? top : v.y + v.height;
        re.DrawTileClear(left, first, right - left + 1, bottom - first + 1, "backtile");
        bottom = v.y + v.height - 1;
    }
    // Nothing was touched beside the view's rows: no side bands.
    if (top > bottom) return;
    if (left < v.x) {  // left
        int last = right < v.x - 1 ? right : v.x - 1;
        re.DrawTileClear(left, top, last - left + 1, bottom - top + 1, "backtile");
        left = v.x;
    }
    if (right > v.x + v.width - 1) {  // right
        int first = left > v.x + v.width ? left : v.x + v.width;
        re.DrawTileClear(first, top, right - first + 1, bottom - top + 1, "backtile");
    }
}

// ---------------------------------------------------------------------------
// Centre prints

void SCR_CenterPrint(const char* text) {
    while (*text == '\n') text++;
    // Stripped in a copy first, so the comparison with centre_text below is between two texts
    // trimmed the same way.
    char clean[sizeof centre_text];
    Com_StrCopy(clean, text, sizeof clean);
    size_t length = strlen(clean);
    while (length > 1 && (clean[length - 1] == '\n' || clean[length - 1] == ' ')) clean[--length] = 0;
    // A text of nothing but newlines leaves the current centre print and its time alone.
    if (!length) return;

    // The time is renewed before the repeat test: a server sending the same text again keeps it on
    // screen without echoing it in the console each time.
    centre_start = static_cast<uint32_t>(cls.realtime);
    float seconds = scr_centertime ? scr_centertime->value : 2.5f;
    centre_end = centre_start + static_cast<uint32_t>(seconds * 1000);
    if (!strcmp(clean, centre_text)) return;

    memcpy(centre_text, clean, length + 1);
    centre_lines = 1;
    // Length in characters of the longest line, which sets the width of the bars.
    int longest = 0, run = 0;
    for (const char* p = centre_text; *p; p++) {
        if (*p == '\n') {
            centre_lines++;
            run = 0;
        } else if (++run > longest) {
            longest = run;
        }
    }

    // The echo in the console, between two bars.
    int width = W() / 8 - 2;
    if (longest < width) width = longest;
    if (width < 40) width = 40;
    if (width > 1023) width = 1023;
    // At the greatest width of 1023 the bar takes 1026 characters and the terminator, so it fits.
    char bar[1030];
    int n = 0;
    bar[n++] = '\n';
    bar[n++] = '\x1d';
    for (int i = 0; i < width - 2; i++) bar[n++] = '\x1e';
    bar[n++] = '\x1f';
    bar[n++] = '\n';
    bar[n++] = '\n';
    bar[n] = 0;
    Com_Print("%s", bar);
    // Lines longer than the bar are broken at its width. Padding and text together never exceed
    // width, at most 1023, so they fit in out with the newline and terminator.
    for (const char* line = centre_text; *line;) {
        int line_length = 0;
        while (line[line_length] && line[line_length] != '\n' && line_length < width) line_length++;
        char out[1100];
        int pad = (width - line_length) / 2;
        int k = 0;
        for (int i = 0; i < pad; i++) out[k++] = ' ';
        memcpy(out + k, line, static_cast<size_t>(line_length));
        k += line_length;
        out[k++] = '\n';
        out[k] = 0;
        Com_Print("%s", out);
        line += line_length;
        // A newline is skipped just where the line ended on one; after a break at the width the
        // next character is text and must be kept.
        if (*line == '\n') line++;
    }
    Com_Print("%s", bar);
    Con_ClearNotify();
}

namespace {

// The text is not erased when its time runs out: the opacity alone decides whether it shows, and a
// repeated print brings the same text back.
void draw_centre_string() {
    uint32_t now = static_cast<uint32_t>(cls.realtime);
    float alpha = fade(now, centre_start, centre_end);
    if (alpha <= 0) return;
    // Long messages start near the top to leave room; shorter ones start at 35% of the height, row
    // 168 of 480. The count is of newlines, so lines wrapped below do not add to it.
    int y = centre_lines > 4 ? 48 : static_cast<int>(H() * 0.35f);
    int limit = W() / 8 - 2;
    // With a limit of zero the loop below would take no characters and never move on.
    if (limit < 1) limit = 1;
    char line[1024];
    for (const char* p = centre_text; *p;) {
        int length = 0;
        while (p[length] && p[length] != '\n' && length < limit) length++;
        memcpy(line, p, static_cast<size_t>(length));
        line[length] = 0;
        // A line of 20 characters is 160 units wide, so on a 640 screen it starts at 240.
        int x = static_cast<int>((W() - 8 * length) * 0.5f);
        SCR_AddDirtyPoint(x, y);
        re.DrawString(x, y, line, 7, alpha, false);
        SCR_AddDirtyPoint(x + 8 * length, y + 8);
        y += 8;
        p += length;
        if (*p == '\n') p++;
    }
}

// ---------------------------------------------------------------------------
// Number fields, pictures and the crosshair

constexpr const char* digit_pics[2][11] = {
    {"num_0", "num_1", "num_2", "num_3", "num_4", "num_5", "num_6", "num_7", "num_8", "num_9", "num_minus"},
    {"anum_0", "anum_1", "anum_2", "anum_3", "anum_4", "anum_5", "anum_6", "anum_7", "anum_8", "anum_9",
     "anum_minus"},
};

}  // namespace

// Draws a number right-aligned in a field of width digits, each 16 units wide, after a margin of
// 2. Widths above 5 are cut to 5, and a width below 1 draws nothing.
void SCR_DrawField(int x, int y, int colour, int width, int value) {
    if (width < 1) return;
    if (width > 5) width = 5;
    SCR_AddDirtyPoint(x, y);
    SCR_AddDirtyPoint(x + 16 * width + 2, y + 23);
    char number[16];
    snprintf(number, sizeof number, "%i", value);
    int length = static_cast<int>(strlen(number));
    // A number too long for its field keeps its leading characters: 12345 in a field of 3 shows
    // 123.
    if (length > width) length = width;
    // Unused digit places go on the left. For 42 in a field of 3 at x 100, the digits land at 118
    // and 134.
    x += 2 + 16 * (width - length);
    for (int i = 0; i < length; i++, x += 16) {
        // Index 10 is the minus picture, the last of each set.
        int frame = number[i] == '-' ? 10 : number[i] - '0';
        re.DrawPic(x, y, digit_pics[colour & 1][frame], hud_alpha());
    }
}

// Looks up every digit picture and settles the crosshair's name and size. It has to run again when
// the crosshair variable changes, which draw_crosshair sees to.
void SCR_TouchPics() {
    for (const auto& set : digit_pics)
        for (const char* name : set) re.FindPic(name);
    if (crosshair && crosshair->integer) {
        // The variable is brought within 1 to 50 before its number is used, so the name has at
        // most four characters and fits crosshair_pic.
        if (crosshair->integer < 0) Cvar_ForceSet("crosshair", "1");
        if (crosshair->integer > 50) Cvar_ForceSet("crosshair", "50");
        snprintf(crosshair_pic, sizeof crosshair_pic, "ch%i", crosshair->integer);
        re.DrawGetPicSize(&crosshair_width, &crosshair_height, crosshair_pic);
        // A negative width is taken as no such picture; the emptied name makes draw_crosshair
        // return early.
        if (crosshair_width < 0) crosshair_pic[0] = 0;
    } else {
        crosshair_pic[0] = 0;
    }
}

void SCR_CrosshairColour(int health, float colour[3]) {
    // Dead is black. Otherwise red stays full, green climbs from 30 to 60 and blue from 66 to 99.
    // Health 45 gives green about 0.5 and no blue; health 83 gives full green and blue about 0.52.
    if (health <= 0) {
        colour[0] = colour[1] = colour[2] = 0;
        return;
    }
    colour[0] = 1;
    colour[1] = health > 60 ? 1 : health >= 30 ? (health - 30) * 0.033333335f : 0;
    colour[2] = health >= 100 ? 1 : health >= 66 ? (health - 66) * 0.030303031f : 0;
}

namespace {

void draw_crosshair() {
    if (crosshair->modified) {
        // Lowered before SCR_TouchPics, which may write the variable again while clamping it.
        crosshair->modified = 0;
        SCR_TouchPics();
    }
    if (!crosshair_pic[0]) return;
    float alpha = ch_alpha->value;
    if (ch_pulse->value) {
        double a = (static_cast<int>(cl.time * 0.005 * ch_pulse->value * 65536 / 360) & 0xFFFF) * 360.0 / 65536;
        // The sine swings the opacity between half of ch_alpha and the whole of it.
        alpha = static_cast<float>(0.75 * ch_alpha->value + 0.25 * ch_alpha->value * std::sin(a));
    }
    float colour[3] = {ch_red->value, ch_green->value, ch_blue->value};
    // Health colouring replaces the three colour variables altogether.
    if (ch_health->integer) SCR_CrosshairColour(cl.frame.playerstate.stats[STAT_HEALTH], colour);
    int x = scr_vrect.x + ch_x->integer + ((scr_vrect.width - crosshair_width) >> 1);
    int y = scr_vrect.y + ch_y->integer + ((scr_vrect.height - crosshair_height) >> 1);
    re.DrawScaledPic(x, y, ch_scale->value, crosshair_pic, colour[0], colour[1], colour[2], alpha);
}

// ---------------------------------------------------------------------------
// Layout programs

int checked_stat(const char* token, const char* block) {
    // The cast to unsigned below makes one test catch negative indexes too. The value returned is
    // also the server's, so a caller that uses it as an index must check it again, as pic and
    // stat_string do.
    int index = atoi(token);
    if (static_cast<unsigned>(index) >= MAX_STATS)
        Com_Error(ERROR_DROP, "Bad stats index %d in block '%s' whilst parsing layout string", index, block);
    return cl.frame.playerstate.stats[index];
}

int flash_colour(int value, int low) {
    // Above the low mark the colour is steadily 0. At or below it the colour changes every four
    // server frames: 0 for frames 8 to 11, 1 for 12 to 15.
    if (value > low) return 0;
    return (cl.frame.serverframe >> 2) & 1;
}

// Each line of the text centred in the 320 units from x.
void centred_lines(int x, int y, const char* text, bool high) {
    char line[1024];
    for (int row = 0; *text; row++) {
        int length = 0;
        while (text[length] && text[length] != '\n' && length < 1023) length++;
        memcpy(line, text, static_cast<size_t>(length));
        line[length] = 0;
        // Ten characters at x 160 start at 160 + (320 - 80) / 2 = 280. Past 40 characters the
        // start falls left of x.
        re.DrawString(x + (320 - 8 * length) / 2, y + 8 * row, line, 7, 1, high);
        text += length;
        if (*text == '\n') text++;
    }
}

// Reads its own arguments: x, y, client number, score and ping, then a time for the client form
// alone. The position goes back through the pointers, so later tokens of the program draw from
// this block's corner.
void client_block(const char** cursor, int* x, int* y, bool ctf) {
    *x = W() / 2 - 160 + atoi(Com_ParseToken(cursor));
    *y = H() / 2 - 120 + atoi(Com_ParseToken(cursor));
    SCR_AddDirtyPoint(*x, *y);
    SCR_AddDirtyPoint(*x + 159, *y + 31);
    int c = atoi(Com_ParseToken(cursor));
    if (static_cast<unsigned>(c) >= MAX_CLIENTS)
        Com_Error(ERROR_DROP, "Bad client index %d in block '%s' whilst parsing layout string", c,
                  ctf ? "ctf" : "client");
    const client_info* ci = &cl.clientinfo[c];
    int score = atoi(Com_ParseToken(cursor));
    int ping = atoi(Com_ParseToken(cursor));
    char text[64];
    if (ctf) {
        if (ping > 999) ping = 999;
        // The name is padded and cut to exactly 12 characters, and ping is capped at 999 above, so
        // the columns of successive rows line up.
        snprintf(text, sizeof text, "%3d %3d %-12.12s", score, ping, ci->name);
        re.DrawString(*x, *y, text, 7, 1, c == cl.playernum);
        return;
    }
    // Read after the ctf form has returned: that form has no time argument, and reading one would
    // swallow the next token of the program.
    int time = atoi(Com_ParseToken(cursor));
    re.DrawString(*x + 32, *y, ci->name, 7, 1, true);
    re.DrawString(*x + 32, *y + 8, "Score: ", 7, 1, false);
    snprintf(text, sizeof text, "%i", score);
    re.DrawString(*x + 88, *y + 8, text, 7, 1, true);
    snprintf(text, sizeof text, "Ping:  %i", ping);
    re.DrawString(*x + 32, *y + 16, text, 7, 1, false);
    snprintf(text, sizeof text, "Time:  %i", time);
    re.DrawString(*x + 32, *y + 24, text, 7, 1, false);
    // A client without an icon of its own gets the base client's; an empty name draws none.
    const char* icon = ci->icon ? ci->iconname : cl.baseclientinfo.iconname;
    if (icon[0]) re.DrawPic(*x, *y, icon, hud_alpha());
}

}  // namespace

// Runs a layout program as a stream of words. Position words move the x, y that later drawing
// words use, each word takes its arguments from the same cursor, and an unknown word is passed
// over. Nothing runs until refresh_prepped is set.
void SCR_ExecuteLayoutString(const char* text) {
    if (!cl.refresh_prepped || !text || !text[0]) return;
    int x = 0, y = 0;
    const char* cursor = text;
    while (cursor) {
        const char* token = Com_ParseToken(&cursor);
        // An empty token ends the program only together with a null cursor; with text remaining,
        // the loop goes on.
        if (!token[0] && !cursor) break;
        if (!strcmp(token, "xl")) {
            x = atoi(Com_ParseToken(&cursor));
        } else if (!strcmp(token, "xr")) {
            x = W() + atoi(Com_ParseToken(&cursor));
        } else if (!strcmp(token, "xv")) {
            // xv and yv measure from the corner of a 320x240 area centred on the screen, so at
            // 640x480 "xv 0 yv 0" is 160, 120. xr and yb count from the right and bottom edges and
            // usually take negative numbers.
            x = W() / 2 - 160 + atoi(Com_ParseToken(&cursor));
        } else if (!strcmp(token, "yt")) {
            y = atoi(Com_ParseToken(&cursor));
        } else if (!strcmp(token, "yb")) {
            y = H() + atoi(Com_ParseToken(&cursor));
        } else if (!strcmp(token, "yv")) {
            y = H() / 2 - 120 + atoi(Com_ParseToken(&cursor));
        } else if (!strcmp(token, "pic")) {
            // Two lookups: the argument picks a stat, and the stat's value picks the picture
            // configstring. Both come from the server, so both are range-checked.
            int value = checked_stat(Com_ParseToken(&cursor), "pic");
            if (static_cast<unsigned>(value) >= MAX_IMAGES)
                Com_Error(ERROR_DROP, "Bad picture index %d in block 'pic' whilst parsing layout string", value);
            const char* name = cl.configstrings[CS_IMAGES + value];
            if (name[0]) {
                SCR_AddDirtyPoint(x, y);
                // Status pictures are counted as 24 units square for the dirty rectangle, whatever
                // their real size.
                SCR_AddDirtyPoint(x + 23, y + 23);
                draw_server_pic(x, y, name);
            }
        } else if (!strcmp(token, "picn")) {
            SCR_AddDirtyPoint(x, y);
            SCR_AddDirtyPoint(x + 23, y + 23);
            draw_server_pic(x, y, Com_ParseToken(&cursor));
        } else if (!strcmp(token, "num")) {
            int width = atoi(Com_ParseToken(&cursor));
            int value = checked_stat(Com_ParseToken(&cursor), "num");
            SCR_DrawField(x, y, 0, width, value);
        } else if (!strcmp(token, "hnum")) {
            int value = cl.frame.playerstate.stats[STAT_HEALTH];
            // Above 25 the number is steadily colour 0, from 1 to 25 it flashes, and at zero or
            // below it stays colour 1.
            int colour = value > 25 ? 0 : value > 0 ? (cl.frame.serverframe >> 2) & 1 : 1;
            if (cl.frame.playerstate.stats[STAT_FLASHES] & 1) draw_server_pic(x, y, "field_3");
            SCR_DrawField(x, y, colour, 3, value);
        } else if (!strcmp(token, "anum")) {
            int value = cl.frame.playerstate.stats[STAT_AMMO];
            // A negative count hides the field, while zero is still drawn and flashes like other
            // counts up to 5.
            if (value < 0) continue;
            int colour = flash_colour(value, 5);
            if (cl.frame.playerstate.stats[STAT_FLASHES] & 4) draw_server_pic(x, y, "field_3");
            SCR_DrawField(x, y, colour, 3, value);
        } else if (!strcmp(token, "rnum")) {
            int value = cl.frame.playerstate.stats[STAT_ARMOR];
            // Armour of zero is hidden, unlike ammunition of zero.
            if (value < 1) continue;
            if (cl.frame.playerstate.stats[STAT_FLASHES] & 2) draw_server_pic(x, y, "field_3");
            SCR_DrawField(x, y, 0, 3, value);
        } else if (!strcmp(token, "stat_string")) {
            // The stat holds the number of a configstring, not a text; it may name any
            // configstring within the table.
            int index = checked_stat(Com_ParseToken(&cursor), "stat_string");
            if (static_cast<unsigned>(index) >= MAX_CONFIGSTRINGS)
                Com_Error(ERROR_DROP, "Bad stat_string index %d whilst parsing layout string", index);
            re.DrawString(x, y, cl.configstrings[index], 7, 1, false);
        } else if (!strcmp(token, "string")) {
            re.DrawString(x, y, Com_ParseToken(&cursor), 7, 1, false);
        } else if (!strcmp(token, "string2")) {
            re.DrawString(x, y, Com_ParseToken(&cursor), 7, 1, true);
        } else if (!strcmp(token, "cstring")) {
            centred_lines(x, y, Com_ParseToken(&cursor), false);
        } else if (!strcmp(token, "cstring2")) {
            centred_lines(x, y, Com_ParseToken(&cursor), true);
        } else if (!strcmp(token, "if")) {
            int value = checked_stat(Com_ParseToken(&cursor), "if");
            // When the condition holds, the body simply runs on, and its closing endif is later
            // passed over as an unknown word.
            if (value) continue;
            // A zero stat jumps to the first " endif" after it, so blocks do not nest, and the 6
            // added below is the length of that text with its leading space. Without an endif the
            // rest of the program is dropped.
            const char* endif = cursor ? strstr(cursor, " endif") : nullptr;
            if (!endif) break;
            cursor = endif + 6;
        } else if (!strcmp(token, "client")) {
            client_block(&cursor, &x, &y, false);
        } else if (!strcmp(token, "ctf")) {
            client_block(&cursor, &x, &y, true);
        }
    }
}

namespace {

// The status bar: configstrings CS_STATUSBAR up to CS_AIRACCEL, one text.
char status_bar[(CS_AIRACCEL - CS_STATUSBAR) * MAX_CONFIGSTRING_CHARS];

void draw_status_bar() {
    // A status bar longer than one configstring runs on into the following slots, so the whole
    // range is copied as a single text.
    memcpy(status_bar, cl.configstrings[CS_STATUSBAR], sizeof status_bar);
    // The slots may be full to the last byte, so the end is forced before the text is parsed.
    status_bar[sizeof status_bar - 1] = 0;
    SCR_ExecuteLayoutString(status_bar);
}

// ---------------------------------------------------------------------------
// Pause, net and loading pictures, counters, graphs, the download meter

void draw_pause() {
    if (!scr_showpause->integer || !cl_paused || !cl_paused->integer) return;
    int w, h;
    re.DrawGetPicSize(&w, &h, "pause");
    re.DrawPic((W() - w) / 2, H() / 2 + 8, "pause", 1);
}

void draw_net() {
    // The unsigned difference is the number of commands not yet acknowledged. The picture appears
    // at CMD_BACKUP - 1, one command before CL_PredictMovement stops predicting.
    if (cls.netchan.outgoing_sequence - cls.netchan.incoming_acknowledged < CMD_BACKUP - 1) return;
    re.DrawPic(scr_vrect.x + 64, scr_vrect.y, "net", hud_alpha());
}

void draw_loading_picture() {
    int w, h;
    re.DrawGetPicSize(&w, &h, "loading");
    re.DrawPic(static_cast<int>(static_cast<unsigned>(W() - w) / 2), static_cast<int>(static_cast<unsigned>(H() - h) / 2),
               "loading", 1);
}

void draw_loading() {
    if (!scr_draw_loading) return;
    // Cleared as it is drawn, so each request shows the picture once.
    scr_draw_loading = 0;
    draw_loading_picture();
}

// Where a counter goes: its variables when either is set, else its place.
void counter_place(const cvar_record* vx, const cvar_record* vy, int dx, int dy, int* x, int* y) {
    // Setting one variable is enough to leave the default place, and the other is then used as it
    // stands, even when it is 0.
    if (vx->integer || vy->integer) {
        *x = vx->integer;
        *y = vy->integer;
    } else {
        *x = dx;
        *y = dy;
    }
}

void draw_counters() {
    int x, y;
    if (cl_fps->integer) {
        fps_frames++;
        if (!(fps_frames & 63)) {
            // Measured over 64 frames; 0.015625 is 1/64. If 64 frames took 1024 ms, the average is
            // 16 ms and the text reads 62fps.
            uint32_t now = Sys_ClockMs();
            // 64 frames in the same millisecond keep the old text.
            if (now != fps_last)
                snprintf(fps_text, sizeof fps_text, "%ifps", static_cast<int>(1000 / ((now - fps_last) * 0.015625)));
            fps_last = now;
        }
        // Nothing is shown until the first 64 frames have been counted. The variable's own value
        // serves as the text colour.
        if (fps_frames >= 64) {
            counter_place(cl_fpsx, cl_fpsy, 5, H() - 20, &x, &y);
            re.DrawString(x, y, fps_text, cl_fps->integer, 1, false);
        }
    }
    if (cl_maptime->integer) {
        // One variable picks both clock and colour: up to 10 shows cl.time in that colour, above
        // 10 the time since maptime_start in the colour less 10, so 12 means colour 2.
        int m = cl_maptime->integer;
        int seconds = m <= 10 ? cl.time / 1000 : static_cast<int>((static_cast<uint32_t>(cl.time) - cls.maptime_start) / 1000);
        char text[32];
        // 125 seconds reads 2:05 and 3725 reads 1:02:05.
        if (seconds >= 3600)
            snprintf(text, sizeof text, "%i:%02i:%02i", seconds / 3600, seconds / 60 % 60, seconds % 60);
        else
            snprintf(text, sizeof text, "%i:%02i", seconds / 60, seconds % 60);
        counter_place(cl_maptimex, cl_maptimey, 77, H() - 10, &x, &y);
        re.DrawString(x, y, text, m <= 10 ? m : m - 10, 1, false);
    }
    if (cl_clock->integer) {
        char text[32];
        time_t now = time(nullptr);
        struct tm local;
        localtime_r(&now, &local);
        // A format whose result does not fit gives no text (strftime leaves
        // the buffer undefined then).
        if (!strftime(text, sizeof text, cl_clockformat->string, &local)) text[0] = 0;
        counter_place(cl_clockx, cl_clocky, 5, H() - 10, &x, &y);
        re.DrawString(x, y, text, cl_clock->integer, 1, false);
    }
}

void draw_debug_graph() {
    int height = scr_graphheight->integer;
    if (height < 1) height = 1;  // never a division by zero
    for (int a = 0; a < scr_vrect.width; a++) {
        // The newest sample is at the right edge and the walk goes back in time to the left. The
        // mask keeps the index in the ring even when the subtraction wraps, and a view wider than
        // 1024 columns repeats it.
        const graph_column& c = graph[(graph_count - 1 - static_cast<uint32_t>(a)) & 1023];
        float v = c.value * scr_graphscale->value + scr_graphshift->value;
        // Lifts a negative value to zero or above before the remainder is taken: with height 32,
        // -5 becomes 27 and -40 becomes 24.
        if (v < 0) v += height * (1 - static_cast<int>(v / height));
        // Values beyond the height wrap instead of being cut: 70 in a graph of 32 draws a bar of
        // 6.
        int h = static_cast<int>(v) % height;
        re.DrawFill(scr_vrect.x + scr_vrect.width - 1 - a, scr_vrect.y + scr_vrect.height - h, 1, h, c.colour);
    }
}

}  // namespace

int SCR_DownloadPercent() {
    // The clamp also bounds the meter, whose bar has 20 cells.
    int percent = cls.downloadpercent;
    return percent < 0 ? 0 : percent > 100 ? 100 : percent;
}

namespace {

// The file being fetched and how far it is: "name [=====     ] 45%" on the
// bottom line.
void draw_download_meter() {
    if (!cls.download && !cls.downloadname[0]) return;
    if (!cls.downloadname[0]) return;
    const char* name = cls.downloadname;
    for (const char* p = cls.downloadname; *p; p++)
        if (*p == '/') name = p + 1;
    int percent = SCR_DownloadPercent();
    char line[96];
    char bar[22];
    // 45 percent fills 9 of the 20 cells; the division rounds down, so the bar is full only at
    // 100.
    int filled = percent * 20 / 100;
    for (int i = 0; i < 20; i++) bar[i] = i < filled ? '=' : ' ';
    bar[20] = 0;
    // With the name cut to 40 characters the longest line is 68, well within the buffer.
    snprintf(line, sizeof line, "%.40s [%s] %i%%", name, bar, percent);
    re.DrawString(8, H() - 12, line, 7, 1, false);
}

void draw_hud() {
    if (!scr_draw2d->integer) return;
    // A crosshair just switched to 0 still needs one call, since that is where the old picture
    // name gets emptied.
    if (crosshair->integer || crosshair->modified) draw_crosshair();
    draw_status_bar();
    if (cl.frame.playerstate.stats[STAT_LAYOUTS] & 1) SCR_ExecuteLayoutString(cl.layout);
    draw_net();
    draw_centre_string();
    draw_counters();
}

// The 3D view: the client's view of the current frame handed to the
// renderer (the entity lists come with the view code).
render_view view_record;

void render_view_now() {
    // No view before the first valid frame of the level.
    if (!cl.frame.valid) return;
    CL_AddEntities();
    render_view& v = view_record;
    v = render_view{};
    v.x = scr_vrect.x;
    v.y = scr_vrect.y;
    v.width = scr_vrect.width;
    v.height = scr_vrect.height;
    v.fov_x = cl.refdef.fov_x;
    // The vertical angle follows from the horizontal one and the view's shape: 90 degrees at
    // 640x480 gives a tangent of 1 and about 73.7 degrees. When the tangent is not positive, fov_x
    // is copied, which avoids dividing by it.
    float x = static_cast<float>(std::tan(v.fov_x / 360.0 * M_PI));
    v.fov_y = x > 0 ? static_cast<float>(std::atan(v.height / (v.width / x)) * 360 / M_PI) : v.fov_x;
    for (int i = 0; i < 3; i++) {
        v.vieworg[i] = cl.refdef.vieworg[i];
        v.viewangles[i] = cl.refdef.viewangles[i];
    }
    for (int i = 0; i < 4; i++) v.blend[i] = cl.refdef.blend[i];
    v.time = cl.time * 0.001f;
    v.areabits = cl.frame.areabits;
    // Without the level's world model there is only the entities' view.
    if (!cl.model_draw[1]) v.rdflags |= RDF_NOWORLDMODEL;
    SCR_AddDirtyPoint(v.x, v.y);
    SCR_AddDirtyPoint(v.x + v.width - 1, v.y + v.height - 1);
    re.RenderFrame(&v);
}

void draw_console() {
    Con_CheckResize();
    // With no server yet there is nothing behind the console, so it takes the full height whatever
    // scr_con_current says.
    if (cls.state == ca_uninitialized || cls.state == ca_disconnected || cls.state == ca_connecting) {
        Con_DrawConsole(1.0f, false);
        return;
    }
    if (cls.state == ca_active && cl.refresh_prepped) {
        // During play the console slides over the view; fully raised, it gives way to the notify
        // lines, and only while keys go to the game or a message.
        if (scr_con_current)
            Con_DrawConsole(scr_con_current, true);
        else if (cls.key_dest == DEST_GAME || cls.key_dest == DEST_MESSAGE)
            Con_DrawNotify();
        return;
    }
    // Connected but not ready to draw the level: the screen is filled first because no finished
    // view lies beneath the half-height console.
    re.DrawFill(0, 0, W(), H(), 0);
    Con_DrawConsole(scr_conheight->value, false);
}

// Draws one complete screen and leaves EndFrame to the caller, because stereo calls this twice for
// a single displayed frame. Order matters: the border uses the view rectangle just computed, and
// each later layer covers the earlier ones.
void draw_screen(float separation) {
    re.BeginFrame(separation);
    if (scr_draw_loading == 2) {
        re.SetPalette(nullptr);
        scr_draw_loading = 0;
        int w, h;
        re.DrawGetPicSize(&w, &h, "loading");
        re.DrawPic(static_cast<int>((W() - w) * 0.5f), static_cast<int>((H() - h) * 0.5f), "loading", 1);
        return;
    }
    SCR_CalcVrect();
    SCR_TileClear();
    if (cls.state == ca_active) {
        render_view_now();
        // A 16 ms frame adds a sample of 4.8, before the graph is drawn so that it shows in this
        // same frame.
        if (scr_timegraph->integer) SCR_DebugGraph(cls.frametime * 300, 0);
        if (scr_debuggraph->integer || scr_timegraph->integer || scr_netgraph->integer) draw_debug_graph();
        draw_hud();
    }
    draw_pause();
    draw_console();
    draw_download_meter();
    draw_loading();
}

// ---------------------------------------------------------------------------
// Commands

void TimeRefresh_f() {
    if (cls.state != ca_active) return;
    uint32_t start = Sys_ClockMs();
    SCR_CalcVrect();
    // Both forms turn the view a full circle in 128 steps of 2.8125 degrees. With an argument all
    // views share one frame; without, each view has its own frame and the cost of EndFrame is
    // counted too.
    if (Cmd_ArgCount() == 2) {
        re.BeginFrame(0);
        for (int i = 0; i < 128; i++) {
            cl.refdef.viewangles[1] = i * 2.8125f;
            render_view_now();
        }
        re.EndFrame();
    } else {
        for (int i = 0; i < 128; i++) {
            cl.refdef.viewangles[1] = i * 2.8125f;
            re.BeginFrame(0);
            render_view_now();
            re.EndFrame();
        }
    }
    float seconds = (Sys_ClockMs() - start) * 0.001f;
    Com_Print("%f seconds (%f fps)\n", seconds, seconds > 0 ? 128 / seconds : 0.0f);
}

void Loading_f() { SCR_BeginLoadingPlaque(); }

void SizeUp_f() {
    // Steps of 10 that end on the limit: 85 goes to 95, and 95 goes to 100.
    if (scr_viewsize->value < 90)
        Cvar_SetFloat("viewsize", scr_viewsize->value + 10);
    else
        Cvar_Set("viewsize", "100");
}

void SizeDown_f() {
    if (scr_viewsize->value > 50)
        Cvar_SetFloat("viewsize", scr_viewsize->value - 10);
    else
        Cvar_Set("viewsize", "40");
}

void Sky_f() {
    if (Cmd_ArgCount() < 2) {
        Com_Print("Usage: sky <basename> <rotate> <axis x y z>\n");
        Com_Print("Current: %s Map default: %s\n", current_sky, cl.configstrings[CS_SKY]);
        return;
    }
    float rotate = Cmd_ArgCount() > 2 ? static_cast<float>(atof(Cmd_Arg(2))) : 0;
    float axis[3] = {0, 0, 1};
    // The axis is taken only when all three numbers are given; otherwise the sky turns about 0 0
    // 1.
    if (Cmd_ArgCount() == 6)
        for (int i = 0; i < 3; i++) axis[i] = static_cast<float>(atof(Cmd_Arg(3 + i)));
    Com_StrCopy(current_sky, Cmd_Arg(1), sizeof current_sky);
    re.SetSky(current_sky, rotate, axis);
}

void CenterPrint_f() {
    if (cls.state != ca_active) return;
    if (Cmd_ArgCount() < 2) {
        Com_Print("usage: %s <text>\n", Cmd_Arg(0));
        return;
    }
    SCR_CenterPrint(Cmd_ArgsFrom(1));
}

}  // namespace

// ---------------------------------------------------------------------------
// Start, the frame, the plaque

void SCR_Init() {
    scr_viewsize = Cvar_Get("viewsize", "100", CV_ARCHIVE);
    scr_viewsize->changed = viewsize_changed;
    // The variable may already hold a saved value, set before the change operation was attached,
    // so the clamp is run once by hand.
    viewsize_changed(scr_viewsize, nullptr);
    scr_conspeed = Cvar_Get("scr_conspeed", "3", 0);
    scr_showturtle = Cvar_Get("scr_showturtle", "0", 0);
    scr_showpause = Cvar_Get("scr_showpause", "1", 0);
    scr_centertime = Cvar_Get("scr_centertime", "2.5", 0);
    scr_printspeed = Cvar_Get("scr_printspeed", "8", 0);
    scr_netgraph = Cvar_Get("netgraph", "0", 0);
    scr_timegraph = Cvar_Get("timegraph", "0", 0);
    scr_debuggraph = Cvar_Get("debuggraph", "0", 0);
    scr_graphheight = Cvar_Get("graphheight", "32", 0);
    scr_graphscale = Cvar_Get("graphscale", "1", 0);
    scr_graphshift = Cvar_Get("graphshift", "0", 0);
    scr_drawall = Cvar_Get("scr_drawall", "0", 0);
    scr_conheight = Cvar_Get("scr_conheight", "0.5", CV_ARCHIVE);
    scr_conheight->changed = conheight_changed;
    conheight_changed(scr_conheight, nullptr);

    scr_draw2d = Cvar_Get("scr_draw2d", "1", 0);
    crosshair = Cvar_Get("crosshair", "0", CV_ARCHIVE);
    ch_alpha = Cvar_Get("ch_alpha", "1", CV_ARCHIVE);
    ch_pulse = Cvar_Get("ch_pulse", "0", CV_ARCHIVE);
    ch_scale = Cvar_Get("ch_scale", "1.5", CV_ARCHIVE);
    ch_red = Cvar_Get("ch_red", "0", CV_ARCHIVE);
    ch_green = Cvar_Get("ch_green", "1", CV_ARCHIVE);
    ch_blue = Cvar_Get("ch_blue", "0", CV_ARCHIVE);
    ch_health = Cvar_Get("ch_health", "0", 0);
    ch_x = Cvar_Get("ch_x", "0", 0);
    ch_y = Cvar_Get("ch_y", "0", 0);
    cl_clock = Cvar_Get("cl_clock", "5", CV_ARCHIVE);
    cl_clockx = Cvar_Get("cl_clockx", "0", 0);
    cl_clocky = Cvar_Get("cl_clocky", "0", 0);
    cl_clockformat = Cvar_Get("cl_clockformat", "%H:%M:%S", 0);
    cl_maptime = Cvar_Get("cl_maptime", "2", CV_ARCHIVE);
    cl_maptimex = Cvar_Get("cl_maptimex", "0", 0);
    cl_maptimey = Cvar_Get("cl_maptimey", "0", 0);
    cl_fps = Cvar_Get("cl_fps", "2", CV_ARCHIVE);
    cl_fpsx = Cvar_Get("cl_fpsx", "0", 0);
    cl_fpsy = Cvar_Get("cl_fpsy", "0", 0);

    Cmd_AddCommand("timerefresh", TimeRefresh_f);
    Cmd_AddCommand("loading", Loading_f);
    Cmd_AddCommand("sizeup", SizeUp_f);
    Cmd_AddCommand("sizedown", SizeDown_f);
    Cmd_AddCommand("sky", Sky_f);
    Cmd_AddCommand("centerprint", CenterPrint_f);
    scr_initialized = true;
}

void SCR_Reset() {
    if (scr_initialized)
        for (const char* name : {"timerefresh", "loading", "sizeup", "sizedown", "sky", "centerprint"})
            Cmd_RemoveCommand(name);
    // The variables outlive this reset, so the change operations must be detached while the
    // pointers are still at hand; the loop below clears them.
    if (scr_viewsize) scr_viewsize->changed = nullptr;
    if (scr_conheight) scr_conheight->changed = nullptr;
    for (cvar_record** var :
         {&scr_viewsize, &scr_conspeed, &scr_showturtle, &scr_showpause, &scr_centertime, &scr_printspeed,
          &scr_netgraph, &scr_timegraph, &scr_debuggraph, &scr_graphheight, &scr_graphscale, &scr_graphshift,
          &scr_drawall, &scr_conheight, &scr_draw2d, &crosshair, &ch_alpha, &ch_pulse, &ch_scale, &ch_red,
          &ch_green, &ch_blue, &ch_health, &ch_x, &ch_y, &cl_clock, &cl_clockx, &cl_clocky, &cl_clockformat,
          &cl_maptime, &cl_maptimex, &cl_maptimey, &cl_fps, &cl_fpsx, &cl_fpsy})
        *var = nullptr;
    scr_initialized = false;
    scr_draw_loading = 0;
    scr_con_current = scr_conlines = 0;
    scr_dirty = scr_old_dirty[0] = scr_old_dirty[1] = empty_rect;
    centre_text[0] = 0;
    centre_start = centre_end = 0;
    centre_lines = 0;
    graph_count = 0;
    crosshair_pic[0] = 0;
    fps_frames = fps_last = 0;
    fps_text[0] = 0;
    current_sky[0] = 0;
    scr_vrect = screen_rect{};
}

void SCR_UpdateScreen() {
    if (cls.disable_screen) {
        // While drawing is off, disable_screen holds the Sys_ClockMs time at which the plaque went
        // up. After two minutes it is cleared, and drawing resumes with the next call, since this
        // one returns anyway.
        if (Sys_ClockMs() - static_cast<uint32_t>(cls.disable_screen) > 120000) {
            cls.disable_screen = 0;
            Com_Print("Loading plaque timed out.\n");
        }
        return;
    }
    if (!scr_initialized) return;
    if (cl_stereo && cl_stereo->integer) {
        float separation = cl_stereo_separation ? cl_stereo_separation->value : 0;
        // The eyes sit half the separation to each side: a separation of 4 gives -2 and 2.
        draw_screen(-0.5f * separation);
        draw_screen(0.5f * separation);
    } else {
        draw_screen(0);
    }
    re.EndFrame();
}

void SCR_RunConsole() {
    if (!scr_initialized) return;
    scr_conlines = cls.key_dest == DEST_CONSOLE ? scr_conheight->value : 0;
    // The speed is in screen heights per second: 3 over a 16 ms frame moves the edge by 0.048, so
    // a half-height console opens in about 0.17 seconds.
    float step = scr_conspeed->value * cls.frametime;
    if (scr_con_current > scr_conlines) {
        scr_con_current -= step;
        // Landing exactly on the target stops the edge from swinging about it, and SCR_TileClear's
        // test for a console at exactly 1 depends on it.
        if (scr_con_current < scr_conlines) scr_con_current = scr_conlines;
    } else if (scr_con_current < scr_conlines) {
        scr_con_current += step;
        if (scr_con_current > scr_conlines) scr_con_current = scr_conlines;
    }
}

void SCR_BeginLoadingPlaque() {
    if (cls.state == ca_uninitialized) return;  // no client runs (a dedicated server)
    snd.StopAllSounds();
    cl.sound_prepped = 0;
    // In these cases sound has been stopped all the same, but the screen goes on being drawn.
    if (cls.disable_screen || (com_developer && com_developer->integer) || cls.state == ca_disconnected ||
        cls.key_dest == DEST_CONSOLE)
        return;
    // 2 (the plaque alone) belongs to cinematics, which the client does not
    // play yet.
    scr_draw_loading = 1;
    // Must come before disable_screen is set, as SCR_UpdateScreen draws nothing from then on. This
    // last frame, with the loading picture on it, is what stays visible.
    SCR_UpdateScreen();
    cls.disable_screen = static_cast<int32_t>(Sys_ClockMs());
    cls.disable_servercount = cl.servercount;
}

void SCR_EndLoadingPlaque() {
    cls.disable_screen = 0;
    Con_ClearNotify();
}

// Adds a sample to the ring, overwriting the oldest once 1024 have been written.
void SCR_DebugGraph(float value, int colour) {
    graph[graph_count & 1023] = {value, colour};
    graph_count++;
}

void CL_AddNetgraph() {
    // The other two graphs use the same ring, so network samples stay out while either is on.
    // scr_netgraph is not tested here: it decides only the drawing.
    if (!scr_initialized || scr_debuggraph->integer || scr_timegraph->integer) return;
    // The counts come from the peer's packet header: at most one ring's worth.
    int dropped = cls.netchan.dropped < 1024 ? cls.netchan.dropped : 1024;
    for (int i = 0; i < dropped; i++) SCR_DebugGraph(30, 64);
    int suppressed = cl.suppress_count < 1024 ? cl.suppress_count : 1024;
    for (int i = 0; i < suppressed; i++) SCR_DebugGraph(30, 223);
    // Time since the acknowledged command was made, in units of 30 ms: 150 ms gives a bar of 5,
    // and the cap of 30 is reached at 900 ms.
    int ping = (cls.realtime - cl.cmd_time[cls.netchan.incoming_acknowledged & CMD_MASK]) / 30;
    if (ping > 30) ping = 30;
    SCR_DebugGraph(static_cast<float>(ping), 208);
}

const screen_rect& SCR_ViewRect() { return scr_vrect; }
int SCR_LoadingStage() { return scr_draw_loading; }
const char* SCR_CentreText() { return centre_text; }
