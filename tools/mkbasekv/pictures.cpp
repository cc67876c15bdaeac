// Every 2D picture of the data set: the console font, HUD digits and icons,
// crosshairs, the loading/pause/network plaques, console background, menu
// titles and items, the sky box, and the small effect images. Pictures are
// drawn in palette indices; high-colour twins use the same drawings.
#include "mkbasekv.h"

#include <cmath>
#include <string>

namespace {

constexpr double PI = 3.14159265358979323846;

// PCX_Encode calls KV_Fatal for an odd width or a size above 640 x 480, so each picture handed to
// this helper needs an even width. Drawing functions whose width depends on text round it up
// themselves.
void Add_Pcx(kv_output& out, const std::string& name, const kv_picture& p) { KV_AddFile(out, name, PCX_Encode(p)); }

// Tests each pixel's centre (x + 0.5, y + 0.5) against the radius, so a whole-number centre lies
// between pixels and the shape comes out symmetrical. With centre 8,8 and radius 1.6, offsets
// 0.5,0.5 and 1.5,0.5 pass (0.71 and 1.58) but 1.5,1.5 fails (2.12), which leaves a 4 x 4 block
// without its corners.
void Disc(kv_picture& p, double cx, double cy, double r, uint8_t c) {
    // int() drops the fraction, so the box is widened by one pixel on each side and the distance
    // test decides what is drawn.
    for (int y = int(cy - r) - 1; y <= int(cy + r) + 1; y++)
        for (int x = int(cx - r) - 1; x <= int(cx + r) + 1; x++) {
            double dx = x + 0.5 - cx, dy = y + 0.5 - cy;
            if (dx * dx + dy * dy <= r * r) Pic_Set(p, x, y, c);
        }
}

// Works like Disc but keeps only the band from r - thickness to r, both ends included. The
// thickness is measured inwards, so radius 6 with thickness 1.6 covers distances 4.4 to 6 and the
// outer size does not change with the thickness.
void Ring(kv_picture& p, double cx, double cy, double r, double thickness, uint8_t c) {
    for (int y = int(cy - r) - 1; y <= int(cy + r) + 1; y++)
        for (int x = int(cx - r) - 1; x <= int(cx + r) + 1; x++) {
            double dx = x + 0.5 - cx, dy = y + 0.5 - cy, d = std::sqrt(dx * dx + dy * dy);
            if (d <= r && d >= r - thickness) Pic_Set(p, x, y, c);
        }
}

// A one-pixel dark outline around every drawn pixel, so thin shapes stay
// visible on bright walls.
void Outline(kv_picture& p, uint8_t c) {
    // Neighbours are looked up in this untouched copy. Reading p itself would count outline pixels
    // just written as drawn ones, and the outline would spread right and down across the picture.
    kv_picture src = p;
    for (int y = 0; y < p.height; y++)
        for (int x = 0; x < p.width; x++) {
            if (Pic_Get(src, x, y) != PAL_TRANSPARENT) continue;
            bool near = false;
            // Diagonal neighbours count too, so corners are closed. On the border this asks
            // Pic_Get for coordinates such as -1 or p.width, and it has to answer PAL_TRANSPARENT
            // there or the picture would gain a dark frame.
            for (int dy = -1; dy <= 1 && !near; dy++)
                for (int dx = -1; dx <= 1; dx++)
                    if (Pic_Get(src, x + dx, y + dy) != PAL_TRANSPARENT) near = true;
            if (near) Pic_Set(p, x, y, c);
        }
}

// ---- HUD digits ----

// Seven segments a..g as rectangles on a 16 x 24 cell.
struct segment {
    int x, y, w, h;
};
// The rectangles stay within columns 1 to 14 and rows 1 to 22, so a digit keeps a transparent
// pixel on each side and neighbouring 16-pixel cells do not touch. The table is indexed by letter,
// so the order a to g must stay.
constexpr segment segments[7] = {
    {3, 1, 10, 3},   // a top
    {12, 3, 3, 9},   // b top right
    {12, 12, 3, 9},  // c bottom right
    {3, 20, 10, 3},  // d bottom
    {1, 12, 3, 9},   // e bottom left
    {1, 3, 3, 9},    // f top left
    {3, 10, 10, 3},  // g middle
};
// Entries 0 to 9 are the digits and entry 10 is the minus sign. Some rectangles overlap by a few
// pixels, for example a and b at 12,3, and there the later letter in the string is painted on top.
constexpr const char* digit_segments[11] = {"abcdef", "bc", "abged", "abgcd", "fgbc", "afgcd",
                                            "afgedc", "abc", "abcdefg", "abcdfg", "g"};

// The index must be 0 to 10, as it is not checked. Index 1 reads "bc", which becomes rectangles 1
// and 2: columns 12 to 14, rows 3 to 11 and then 12 to 20, one unbroken bar.
kv_picture Digit(int index, int ramp) {
    kv_picture p = Pic_New(16, 24, PAL_TRANSPARENT);
    for (const char* s = digit_segments[index]; *s; s++) {
        const segment& g = segments[*s - 'a'];
        Pic_Bevel(p, g.x, g.y, g.w, g.h, ramp, 11);
    }
    return p;
}

// ---- plaques with text ----

kv_picture Text_Plaque(std::string_view text, int scale, int ramp, uint8_t ink, int pad) {
    int w = Pic_TextWidth(text, scale) + 2 * pad;
    // Rounds an odd width up to even for PCX_Encode. The text starts at pad, so the extra column
    // goes to the right margin.
    w += w & 1;
    int h = 8 * scale + 2 * pad;
    kv_picture p = Pic_New(w, h, 0);
    Pic_Bevel(p, 0, 0, w, h, ramp, 5);
    Pic_Frame(p, 2, 2, w - 4, h - 4, Pal_Shade(ramp, 2));
    Pic_Text(p, pad, pad, text, scale, ink, true);
    return p;
}

// Menu titles and items: text on a transparent ground with a dark shadow.
kv_picture Menu_Text(std::string_view text, uint8_t ink, bool underline) {
    // The text starts at column 2, so the other 6 of the 8 extra columns lie to its right and
    // leave room for the shadow.
    int w = Pic_TextWidth(text, 2) + 8;
    w += w & 1;
    kv_picture p = Pic_New(w, underline ? 28 : 22, PAL_TRANSPARENT);
    Pic_Text(p, 2, 2, text, 2, ink, true);
    // The line takes rows 22 and 23 and its shadow row 24, one pixel further right, which is why
    // only the 28-row variant can hold it.
    if (underline) {
        Pic_Fill(p, 2, 22, w - 4, 2, Pal_Shade(RAMP_AMBER, 11));
        Pic_Fill(p, 3, 24, w - 4, 1, 0);
    }
    return p;
}

// ---- crosshairs ----

kv_picture Crosshair(int number) {
    // Ten shapes in five sizes: the last digit of number - 1 picks the shape and the tens pick the
    // size. Number 23 gives 22, so kind 2 and size 16 + 8 * 2 = 32.
    int kind = (number - 1) % 10, size = 16 + 8 * ((number - 1) / 10);
    kv_picture p = Pic_New(size, size, PAL_TRANSPARENT);
    const uint8_t ink = Pal_Shade(RAMP_GREY, 15);
    // The size is even, so the exact middle lies between pixels c - 1 and c. Strokes are therefore
    // two pixels wide and start at c - 1. Shapes also stay off the outermost pixels to leave room
    // for the outline.
    const int c = size / 2, arm = size / 2 - 2;
    switch (kind) {
        case 0:  // cross
            Pic_Fill(p, c - 1, 1, 2, size - 2, ink);
            Pic_Fill(p, 1, c - 1, size - 2, 2, ink);
            break;
        case 1:  // dot
            // Dividing by 16.0 keeps the fraction, so the radius grows by half a pixel per size,
            // from 3 at size 16 to 5 at size 48.
            Disc(p, c, c, 2.0 + size / 16.0, ink);
            break;
        case 2:  // angle: a chevron below the centre
            // Two staircases of 2 x 2 blocks start together at the centre and move one pixel
            // outwards for each row down. Blocks overlap by a row, so the line has no gaps.
            for (int i = 0; i < arm; i++) {
                Pic_Fill(p, c - 1 - i, c + i, 2, 2, ink);
                Pic_Fill(p, c - 1 + i, c + i, 2, 2, ink);
            }
            break;
        case 3:  // circle
            Ring(p, c, c, arm, 1.6, ink);
            break;
        case 4:  // cross with an open centre
            // Each arm is c - 4 pixels long. The upper one ends at row c - 4 and the lower one
            // starts at c + 3, so the opening is six pixels at each size.
            Pic_Fill(p, c - 1, 1, 2, arm - 2, ink);
            Pic_Fill(p, c - 1, c + 3, 2, arm - 2, ink);
            Pic_Fill(p, 1, c - 1, arm - 2, 2, ink);
            Pic_Fill(p, c + 3, c - 1, arm - 2, 2, ink);
            break;
        case 5:  // diagonal cross
            for (int i = 1; i < size - 2; i++) {
                Pic_Fill(p, i, i, 2, 1, ink);
                // Mirror image of the stroke above: the pair i, i + 1 reflects to size - 2 - i,
                // size - 1 - i.
                Pic_Fill(p, size - 2 - i, i, 2, 1, ink);
            }
            break;
        case 6:  // corner brackets
            // Bit 0 of s selects the right side and bit 1 the bottom. Each bracket fills a 4 x 4
            // corner square, and the + 2 moves its two-pixel bar to the outer edge on those sides.
            // For s = 3 at size 16 the square starts at 11,11 and the bars lie on columns and rows
            // 13 and 14.
            for (int s = 0; s < 4; s++) {
                int x = (s & 1) ? size - 5 : 1, y = (s & 2) ? size - 5 : 1;
                Pic_Fill(p, x, (s & 2) ? y + 2 : y, 4, 2, ink);
                Pic_Fill(p, (s & 1) ? x + 2 : x, y, 2, 4, ink);
            }
            break;
        case 7:  // dot in a circle
            Ring(p, c, c, arm, 1.2, ink);
            Disc(p, c, c, 1.6, ink);
            break;
        case 8:  // open-topped cross
            Pic_Fill(p, c - 1, c + 2, 2, arm - 2, ink);
            Pic_Fill(p, 1, c - 1, size - 2, 2, ink);
            break;
        default:  // three dots
            Disc(p, c, c - arm / 2.0, 1.6, ink);
            Disc(p, c - arm / 2.0, c + arm / 3.0, 1.6, ink);
            Disc(p, c + arm / 2.0, c + arm / 3.0, 1.6, ink);
            break;
    }
    // Must come last, since it outlines whatever has been drawn so far.
    Outline(p, 0);
    return p;
}

// ---- item icons (24 x 24) ----

kv_picture Icon(int kind) {
    kv_picture p = Pic_New(24, 24, PAL_TRANSPARENT);
    switch (kind) {
        case 0:  // health: a white box with a red cross
            Pic_Bevel(p, 1, 1, 22, 22, RAMP_GREY, 11);
            Pic_Fill(p, 9, 4, 6, 16, Pal_Shade(RAMP_BRIGHT, 0));
            Pic_Fill(p, 4, 9, 16, 6, Pal_Shade(RAMP_BRIGHT, 0));
            break;
        case 1:  // armour: a shield
            for (int y = 2; y < 22; y++) {
                // Multiplying before dividing keeps the taper gradual in whole numbers. The half
                // width is 9 down to row 12 and reaches 9 - 81 / 10 = 1 at row 21, so the tip is
                // still two pixels wide.
                int half = y < 12 ? 9 : 9 - (y - 12) * 9 / 10;
                Pic_Fill(p, 12 - half, y, 2 * half, 1, Pal_Shade(RAMP_GREEN, y < 4 ? 13 : 9));
            }
            Pic_Fill(p, 11, 4, 2, 14, Pal_Shade(RAMP_GREEN, 14));
            break;
        case 2:  // bullets: three brass rounds
            for (int i = 0; i < 3; i++) {
                int x = 4 + i * 6;
                Pic_Fill(p, x, 8, 4, 13, Pal_Shade(RAMP_AMBER, 11));
                Pic_Fill(p, x, 8, 1, 13, Pal_Shade(RAMP_AMBER, 14));
                // Drawn after the case so that the lower half of the round tip covers the case's
                // top rows.
                Disc(p, x + 2, 8, 2, Pal_Shade(RAMP_BROWN, 10));
            }
            break;
        case 3:  // rockets
            Pic_Fill(p, 9, 6, 6, 14, Pal_Shade(RAMP_STEEL, 10));
            Pic_Fill(p, 9, 6, 2, 14, Pal_Shade(RAMP_STEEL, 14));
            // The nose cone: widths 2, 3, 4 and 5 on rows 2 to 5, ending just above the body at
            // row 6.
            for (int i = 0; i < 4; i++) Pic_Fill(p, 11 - i / 2, 2 + i, 2 + i, 1, Pal_Shade(RAMP_RUST, 12));
            Pic_Fill(p, 6, 17, 12, 3, Pal_Shade(RAMP_RUST, 9));
            break;
        case 4:  // rifle
            Pic_Fill(p, 1, 10, 22, 3, Pal_Shade(RAMP_STEEL, 11));
            Pic_Fill(p, 1, 10, 22, 1, Pal_Shade(RAMP_STEEL, 14));
            Pic_Fill(p, 4, 13, 4, 7, Pal_Shade(RAMP_BROWN, 9));
            Pic_Fill(p, 12, 13, 3, 4, Pal_Shade(RAMP_GREY, 6));
            break;
        case 5:  // launcher
            Pic_Bevel(p, 2, 7, 20, 9, RAMP_OLIVE, 9);
            Disc(p, 20, 11.5, 3.5, Pal_Shade(RAMP_GREY, 2));
            Pic_Fill(p, 6, 16, 4, 6, Pal_Shade(RAMP_BROWN, 8));
            break;
        default:  // frags: a star
            for (int y = 0; y < 24; y++)
                for (int x = 0; x < 24; x++) {
                    double dx = x + 0.5 - 12, dy = y + 0.5 - 12;
                    double a = std::atan2(dy, dx), r = std::sqrt(dx * dx + dy * dy);
                    // The limit runs from 5 between the points to 10.5 at the tips, inside the
                    // half width of 12. The absolute value of a cosine at 2.5 times the angle
                    // peaks five times per turn, and it also makes both ends of the atan2 range
                    // agree, so no seam shows on the left. The cube narrows the points.
                    double limit = 5 + 5.5 * std::pow(std::fabs(std::cos(2.5 * a + PI / 2)), 3.0);
                    if (r < limit) Pic_Set(p, x, y, Pal_Shade(RAMP_AMBER, r < 4 ? 15 : 12));
                }
            break;
    }
    Outline(p, 0);
    return p;
}

// ---- larger pictures ----

kv_picture Conback() {
    kv_picture p = Pic_New(320, 240, 0);
    // A constant seed, so the dither pattern does not depend on when the tool is run.
    kv_rng rng{0xC0BAC4u};
    // The shade steps up every 48 rows, and the random 0 to 47 lets some pixels step early. On row
    // 40 the sum is 200 plus the draw, so draws of 40 to 47 give shade 2 and the rest shade 1.
    // Rows from 231 down can reach shade 6.
    for (int y = 0; y < 240; y++)
        for (int x = 0; x < 320; x++) {
            // Five shades, dithered into each other so no bands show.
            int shade = 1 + int((uint32_t(y) * 5 + Rng_Next(rng) % 48) / 240);
            Pic_Set(p, x, y, Pal_Shade(RAMP_SLATE, shade));
        }
    // The bar and both text lines go on after the noise, which writes every pixel and would wipe
    // them out.
    Pic_Fill(p, 0, 236, 320, 4, Pal_Shade(RAMP_AMBER, 10));
    Pic_Text(p, 320 - Pic_TextWidth("tarnex2", 3) - 12, 196, "tarnex2", 3, Pal_Shade(RAMP_SLATE, 12), true);
    Pic_Text(p, 320 - Pic_TextWidth("basekv 0.11", 1) - 12, 224, "basekv 0.11", 1, Pal_Shade(RAMP_SLATE, 10), false);
    return p;
}

kv_picture Backtile() {
    kv_picture p = Pic_New(64, 64, 0);
    // Odd rows are shifted by half a brick, giving x = -16, 16 and 48. Starting at col -1 supplies
    // the brick cut by the left edge, whose other half is cut by the right edge, so copies of the
    // tile join up. This relies on Pic_Bevel to drop pixels outside the picture.
    for (int row = 0; row < 4; row++)
        for (int col = -1; col < 2; col++) {
            int x = col * 32 + (row & 1) * 16;
            Pic_Bevel(p, x, row * 16, 32, 16, RAMP_SLATE, 4);
        }
    return p;
}

kv_picture Inventory() {
    kv_picture p = Pic_New(256, 192, 0);
    Pic_Bevel(p, 0, 0, 256, 192, RAMP_SLATE, 4);
    Pic_Fill(p, 4, 4, 248, 184, Pal_Shade(RAMP_SLATE, 2));
    Pic_Fill(p, 4, 4, 248, 14, Pal_Shade(RAMP_SLATE, 6));
    Pic_Text(p, (256 - Pic_TextWidth("INVENTORY", 1)) / 2, 7, "INVENTORY", 1, FONT_HIGHLIGHT, true);
    return p;
}

kv_picture Net_Icon() {
    kv_picture p = Pic_New(32, 32, PAL_TRANSPARENT);
    Pic_Bevel(p, 0, 0, 32, 32, RAMP_GREY, 6);
    Pic_Text(p, 4, 4, "NET", 1, Pal_Shade(RAMP_GREY, 15), true);
    // A cable with a break in it.
    Pic_Fill(p, 3, 21, 10, 3, Pal_Shade(RAMP_AMBER, 12));
    Pic_Fill(p, 19, 21, 10, 3, Pal_Shade(RAMP_AMBER, 12));
    // Two crossing diagonals fill columns 12 to 19 and rows 16 to 23, bridging the gap between the
    // cable ends at columns 12 and 19.
    for (int i = 0; i < 8; i++) {
        Pic_Set(p, 12 + i, 16 + i, Pal_Shade(RAMP_BRIGHT, 0));
        Pic_Set(p, 19 - i, 16 + i, Pal_Shade(RAMP_BRIGHT, 0));
    }
    return p;
}

kv_picture Pointer() {
    static constexpr const char* rows[16] = {
        "#...............", "##..............", "#o#.............", "#oo#............",
        "#ooo#...........", "#oooo#..........", "#ooooo#.........", "#oooooo#........",
        "#ooooooo#.......", "#oooo#####......", "#oo#oo#.........", "#o#.#oo#........",
        "##..#oo#........", "#....#oo#.......", ".....#oo#.......", "......##........",
    };
    kv_picture p = Pic_New(16, 16, PAL_TRANSPARENT);
    // The characters act as a mask: '#' becomes palette index 0, 'o' light grey, and dots leave
    // the pixel transparent.
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 16; x++) {
            char c = rows[y][x];
            if (c == '#') Pic_Set(p, x, y, 0);
            if (c == 'o') Pic_Set(p, x, y, Pal_Shade(RAMP_GREY, 15));
        }
    return p;
}

// One frame of the spinning menu cursor: three blades turned by frame / 15.
kv_picture Spinner(int frame) {
    kv_picture p = Pic_New(24, 24, PAL_TRANSPARENT);
    // Each frame turns 24 degrees, so the step from frame 14 back to frame 0 is as large as the
    // others and the loop runs without a jump.
    double turn = 2 * PI * frame / 15.0;
    for (int y = 0; y < 24; y++)
        for (int x = 0; x < 24; x++) {
            double dx = x + 0.5 - 12, dy = y + 0.5 - 12, r = std::sqrt(dx * dx + dy * dy);
            if (r > 11) continue;
            // Folds the angle into one blade's third of a turn. fmod keeps the sign of its input,
            // and atan2 minus turn can fall to nearly -3 * PI, so 8 * PI is added to keep it
            // positive. That is exactly 12 blade spacings and does not move the blades.
            double a = std::fmod(std::atan2(dy, dx) - turn + 8 * PI, 2 * PI / 3);
            // The hub is solid. Outside it the first 0.9 radians of each third are drawn, fading
            // from the leading edge and outwards; the shade stays between 6 and 14, inside the
            // ramp.
            if (r < 3) Pic_Set(p, x, y, Pal_Shade(RAMP_AMBER, 15));
            else if (a < 0.9) Pic_Set(p, x, y, Pal_Shade(RAMP_AMBER, int(15 - a * 6 - r / 4)));
        }
    return p;
}

kv_picture Plaque() {
    constexpr std::string_view word = "TARNEX2";
    kv_picture p = Pic_New(32, 164, 0);
    Pic_Bevel(p, 0, 0, 32, 164, RAMP_RUST, 7);
    Pic_Frame(p, 3, 3, 26, 158, Pal_Shade(RAMP_RUST, 3));
    // One letter every 22 pixels: the seventh starts at row 8 + 6 * 22 = 140 and ends at 155,
    // inside the frame. An eighth letter would need a taller picture.
    for (size_t i = 0; i < word.size(); i++)
        Pic_Text(p, 8, 8 + int(i) * 22, word.substr(i, 1), 2, Pal_Shade(RAMP_SAND, 14), true);
    return p;
}

kv_picture Logo() {
    kv_picture p = Pic_New(32, 32, PAL_TRANSPARENT);
    Disc(p, 16, 16, 15, Pal_Shade(RAMP_STEEL, 6));
    // Same radius as the disc and drawn after it, so it recolours the outer two pixels as a rim.
    Ring(p, 16, 16, 15, 2, Pal_Shade(RAMP_STEEL, 12));
    Pic_Text(p, 8, 12, "kv", 1, Pal_Shade(RAMP_AMBER, 15), true);
    return p;
}

kv_picture Quit_Box() {
    kv_picture p = Pic_New(272, 72, 0);
    Pic_Bevel(p, 0, 0, 272, 72, RAMP_SLATE, 5);
    Pic_Frame(p, 3, 3, 266, 66, Pal_Shade(RAMP_SLATE, 2));
    // The width is measured on a second copy of the wording, so change both strings together or
    // the line moves off centre.
    Pic_Text(p, (272 - Pic_TextWidth("Quit tarnex2?", 2)) / 2, 14, "Quit tarnex2?", 2, Pal_Shade(RAMP_GREY, 15), true);
    Pic_Text(p, (272 - Pic_TextWidth("press Y or N", 1)) / 2, 46, "press Y or N", 1, FONT_HIGHLIGHT, true);
    return p;
}

// ---- high-colour pictures ----

// Sky box side: a gradient from the horizon (row 127 of a side) up to deep
// blue, continuous across the four sides; "up" adds clouds, "dn" is ground.
std::vector<uint8_t> Sky_Side(int side) {
    const int n = 128;
    std::vector<uint8_t> rgba(size_t(n) * n * 4);
    kv_rng rng{0x5EED0u + uint32_t(side)};
    // 128 pixels at 8 per cell make 16 cells, which need 17 grid points each way: at x = 127, ix
    // is 15 and ix + 1 reads column 16. The values are used only for side 4.
    std::vector<float> noise(size_t(17 * 17));
    for (float& v : noise) v = Rng_Float(rng);
    for (int y = 0; y < n; y++)
        for (int x = 0; x < n; x++) {
            double r, g, b;
            if (side == 5) {  // dn
                r = 50, g = 44, b = 38;
            } else if (side == 4) {  // up: cloudy zenith
                double fx = x / 8.0, fy = y / 8.0;
                int ix = int(fx), iy = int(fy);
                double tx = fx - ix, ty = fy - iy;
                auto at = [&](int i, int j) { return noise[size_t(j * 17 + i)]; };
                // Blends the four surrounding grid values by their distance, so cells meet without
                // visible edges.
                double c = at(ix, iy) * (1 - tx) * (1 - ty) + at(ix + 1, iy) * tx * (1 - ty) +
                           at(ix, iy + 1) * (1 - tx) * ty + at(ix + 1, iy + 1) * tx * ty;
                // Noise up to 0.55 is clear sky and the rest is stretched to 0..1. A value of
                // 0.775 gives 0.5, a colour of about 130, 150, 195.
                c = c > 0.55 ? (c - 0.55) / 0.45 : 0.0;
                r = 40 + 180 * c, g = 70 + 160 * c, b = 150 + 90 * c;
            } else {
                // The colour depends on the row alone, which is what makes the four sides meet. At
                // t = 0 it is 40, 70, 150, the same as clear sky in "up", so the top edges match
                // wherever no cloud touches them.
                double t = double(y) / (n - 1);  // 0 top .. 1 horizon
                r = 40 + 170 * t * t, g = 70 + 130 * t * t, b = 150 + 60 * t;
            }
            uint8_t* px = &rgba[(size_t(y) * n + size_t(x)) * 4];
            px[0] = uint8_t(r);
            px[1] = uint8_t(g);
            px[2] = uint8_t(b);
            px[3] = 255;
        }
    return rgba;
}

std::vector<uint8_t> Caustic() {
    const int n = 64;
    std::vector<uint8_t> rgba(size_t(n) * n * 4);
    for (int y = 0; y < n; y++)
        for (int x = 0; x < n; x++) {
            // u and v make one full turn over 64 pixels and are used only with whole multiples
            // inside sines, so opposite edges fit together when the image is repeated.
            double u = 2 * PI * x / n, v = 2 * PI * y / n;
            double w = std::sin(u * 2 + std::sin(v * 3)) + std::sin(v * 2 + std::sin(u * 3));
            // Bright lines appear where the two waves cancel. c is 1 at w = 0 and reaches 0 once w
            // is 2/3 or more from zero, where the pixel is fully transparent.
            double c = std::max(0.0, 1.0 - std::fabs(w) * 1.5);
            uint8_t* px = &rgba[(size_t(y) * n + size_t(x)) * 4];
            px[0] = uint8_t(120 + 135 * c);
            px[1] = uint8_t(160 + 95 * c);
            px[2] = 255;
            px[3] = uint8_t(255 * c);
        }
    return rgba;
}

std::vector<uint8_t> Shell() {
    const int n = 32;
    std::vector<uint8_t> rgba(size_t(n) * n * 4);
    kv_rng rng{0x5E11u};
    for (size_t i = 0; i < size_t(n) * n; i++) {
        int x = int(i % n), y = int(i / n);
        // Diagonal stripes with a period of 16, which divides 32, so they continue across the
        // edges of repeated copies. The noise then makes up a fifth of the value.
        double c = 0.5 + 0.5 * std::sin(2 * PI * (x + y) / 16.0);
        c = c * 0.8 + 0.2 * Rng_Float(rng);
        rgba[i * 4 + 0] = uint8_t(200 + 55 * c);
        rgba[i * 4 + 1] = uint8_t(200 + 55 * c);
        rgba[i * 4 + 2] = uint8_t(200 + 55 * c);
        rgba[i * 4 + 3] = uint8_t(80 + 150 * c);
    }
    return rgba;
}

std::vector<uint8_t> Bullethole() {
    const int n = 16;
    std::vector<uint8_t> rgba(size_t(n) * n * 4);
    for (int y = 0; y < n; y++)
        for (int x = 0; x < n; x++) {
            double dx = x + 0.5 - 8, dy = y + 0.5 - 8, r = std::sqrt(dx * dx + dy * dy);
            // Opaque up to radius 3, then a straight fade to nothing at 7. At radius 5 the factor
            // is (7 - 5) / 4 = 0.5, an alpha of 127.
            double a = r < 3 ? 1.0 : r < 7 ? (7 - r) / 4 : 0.0;
            uint8_t* px = &rgba[(size_t(y) * n + size_t(x)) * 4];
            px[0] = px[1] = px[2] = uint8_t(r < 3 ? 10 : 40);
            px[3] = uint8_t(255 * a);
        }
    return rgba;
}

}  // namespace

// Each picture is drawn, encoded and added to out in one pass. pause, conback and logo are kept in
// variables because they are encoded a second time in another format further down.
void Pictures_Generate(kv_output& out) {
    Add_Pcx(out, "pics/conchars.pcx", Font_Conchars());

    // Status bar numbers: colour 0 and colour 1.
    for (int i = 0; i < 11; i++) {
        std::string suffix = i < 10 ? std::to_string(i) : "minus";
        Add_Pcx(out, "pics/num_" + suffix + ".pcx", Digit(i, RAMP_SAND));
        Add_Pcx(out, "pics/anum_" + suffix + ".pcx", Digit(i, RAMP_RUST));
    }
    // 52 is three 16-pixel digit cells plus two pixels at either side, and 24 is the height of a
    // digit.
    kv_picture field = Pic_New(52, 24, 0);
    Pic_Bevel(field, 0, 0, 52, 24, RAMP_RUST, 4);
    Pic_Frame(field, 2, 2, 48, 20, Pal_Shade(RAMP_RUST, 8));
    Add_Pcx(out, "pics/field_3.pcx", field);
    for (int n = 1; n <= 50; n++) Add_Pcx(out, "pics/ch" + std::to_string(n) + ".pcx", Crosshair(n));

    static constexpr const char* icons[] = {"i_health", "i_armor", "a_bullets", "a_rockets",
                                            "w_rifle",  "w_launcher", "i_frags"};
    for (int i = 0; i < 7; i++) Add_Pcx(out, std::string("pics/") + icons[i] + ".pcx", Icon(i));

    Add_Pcx(out, "pics/inventory.pcx", Inventory());
    Add_Pcx(out, "pics/net.pcx", Net_Icon());
    Add_Pcx(out, "pics/loading.pcx", Text_Plaque("LOADING", 2, RAMP_SLATE, Pal_Shade(RAMP_GREY, 15), 12));
    kv_picture pause = Text_Plaque("PAUSED", 2, RAMP_SLATE, FONT_HIGHLIGHT, 10);
    Add_Pcx(out, "pics/pause.pcx", pause);
    Add_Pcx(out, "pics/backtile.pcx", Backtile());
    kv_picture conback = Conback();
    Add_Pcx(out, "pics/conback.pcx", conback);

    // Menus.
    Add_Pcx(out, "pics/cursor.pcx", Pointer());
    for (int f = 0; f < 15; f++) Add_Pcx(out, "pics/m_cursor" + std::to_string(f) + ".pcx", Spinner(f));
    static constexpr const char* main_items[][2] = {
        {"game", "GAME"}, {"multiplayer", "MULTIPLAYER"}, {"options", "OPTIONS"}, {"video", "VIDEO"}, {"quit", "QUIT"}};
    // Both variants use the same text and differ only in ink, so they have the same size and
    // nothing shifts when one replaces the other.
    for (const auto& item : main_items) {
        std::string base = std::string("pics/m_main_") + item[0];
        Add_Pcx(out, base + ".pcx", Menu_Text(item[1], Pal_Shade(RAMP_GREY, 11), false));
        Add_Pcx(out, base + "_sel.pcx", Menu_Text(item[1], FONT_HIGHLIGHT, false));
    }
    Add_Pcx(out, "pics/m_main_plaque.pcx", Plaque());
    kv_picture logo = Logo();
    Add_Pcx(out, "pics/m_main_logo.pcx", logo);
    static constexpr const char* banners[][2] = {
        {"game", "GAME"},           {"load_game", "LOAD GAME"}, {"save_game", "SAVE GAME"},
        {"multiplayer", "MULTIPLAYER"}, {"addressbook", "ADDRESS BOOK"}, {"options", "OPTIONS"},
        {"video", "VIDEO"}};
    for (const auto& b : banners)
        Add_Pcx(out, std::string("pics/m_banner_") + b[0] + ".pcx", Menu_Text(b[1], Pal_Shade(RAMP_SAND, 14), true));
    Add_Pcx(out, "pics/quit.pcx", Quit_Box());

    // High-colour twins of three pictures (same base names), one per format,
    // and the effect images that exist only in high colour.
    KV_AddFile(out, "pics/conback.jpg", JPEG_Encode(conback.width, conback.height, Pic_ToRGBA(conback), 90));
    KV_AddFile(out, "pics/m_main_logo.png", PNG_Encode(logo.width, logo.height, Pic_ToRGBA(logo)));
    KV_AddFile(out, "pics/pause.tga", TGA_Encode(pause.width, pause.height, Pic_ToRGBA(pause), true, true));
    // The sizes here repeat the constant n inside Caustic, Shell and Bullethole, which return bare
    // RGBA bytes without dimensions. Change both places together.
    KV_AddFile(out, "pics/caustic.png", PNG_Encode(64, 64, Caustic()));
    KV_AddFile(out, "pics/shell.tga", TGA_Encode(32, 32, Shell(), false, true));
    KV_AddFile(out, "pics/bullethole.png", PNG_Encode(16, 16, Bullethole()));

    // The order is fixed by Sky_Side, which treats index 4 as "up" and 5 as "dn".
    static constexpr const char* sky_sides[6] = {"rt", "bk", "lf", "ft", "up", "dn"};
    for (int s = 0; s < 6; s++)
        KV_AddFile(out, std::string("env/kvsky") + sky_sides[s] + ".tga", TGA_Encode(128, 128, Sky_Side(s), s >= 4, false));
}
