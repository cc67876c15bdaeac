// The 2D drawing of the OpenGL renderer: pictures, console characters and
// strings, tiled and filled rectangles, the darkened screen and raw 8-bit
// frames, all in the virtual 2D space R_BeginFrame sets up ((0, 0) at the top
// left).
//
// Text is the most frequent 2D drawing (a full console is some 12,000
// glyphs), so a string goes out as one batch of quads with one bind, and
// nothing here allocates.
#include <cmath>
#include <cstring>

#include "core/core.h"
#include "renderer/r_image.h"
#include "renderer/r_local.h"

// Immediate-mode quads drawn over the frame. A picture call resolves a name to a gl_image, sets
// the GL state with begin_pic, emits one quad and undoes the state with end_pic; text does the
// same with begin_text and end_text around one or two passes over the font in draw_chars. The
// calls rely on a common resting state and return to it: blending off, alpha test and texturing
// on, GL_REPLACE and white. Draw_InitLocal has to run before text appears, because the text calls
// return at once while draw_chars is null.
cvar_record* gl_fontshadow;

namespace {

// Colours of the text colour indices 0..7.
constexpr float text_colours[8][3] = {
    {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}, {0, 0, 1}, {0, 1, 1}, {1, 0, 1}, {1, 1, 1},
};

// The texture of Draw_StretchRaw, rebuilt for each frame it draws.
uint32_t raw_texels[256 * 256];

// The driver families on which pictures without alpha are drawn with alpha
// testing off.
bool alpha_test_off_family() { return (glConfig.renderer & (GL_RENDERER_MCD | GL_RENDERER_RENDITION)) != 0; }

// How a picture is drawn: blended, without alpha test, or in the default
// state. Returns the mode so the state can be restored.
enum pic_mode { pic_default, pic_blend, pic_no_alpha_test };

// Paletted texels are either clear or opaque, so the alpha test can cut them out, while RGBA alpha
// may be fractional and needs blending. A paletted picture at alpha 1 normally gives pic_default,
// at alpha 0.5 pic_blend. The returned mode must reach end_pic.
pic_mode begin_pic(const gl_image* image, float red, float green, float blue, float alpha) {
    bool rgba_with_alpha = (image->flags & IMAGE_HAS_ALPHA) && !(image->flags & IMAGE_PALETTED);
    if (alpha < 1 || rgba_with_alpha) {
        kgl.glDisable(GL_ALPHA_TEST);
        kgl.glEnable(GL_BLEND);
        GL_SetTexEnv(GL_MODULATE);
        kgl.glColor4f(red, green, blue, alpha);
        return pic_blend;
    }
    // GL_REPLACE would ignore the tint, so an opaque tinted picture needs GL_MODULATE too. The
    // mode doesn't record this, since end_pic resets the environment and the colour in any case.
    if (red != 1 || green != 1 || blue != 1) {
        GL_SetTexEnv(GL_MODULATE);
        kgl.glColor4f(red, green, blue, alpha);
    }
    if (alpha_test_off_family() && !(image->flags & IMAGE_HAS_ALPHA)) {
        kgl.glDisable(GL_ALPHA_TEST);
        return pic_no_alpha_test;
    }
    return pic_default;
}

// Blending switched off the alpha test as well, so pic_blend passes both conditions, while
// pic_no_alpha_test passes just the second.
void end_pic(pic_mode mode) {
    if (mode == pic_blend) kgl.glDisable(GL_BLEND);
    if (mode != pic_default) kgl.glEnable(GL_ALPHA_TEST);
    GL_SetTexEnv(GL_REPLACE);
    kgl.glColor4f(1, 1, 1, 1);
}

// The sl..sh and tl..th range picks out the picture's own part of its texture, which matters for
// small pictures that share the scrap. The size is in virtual pixels and need not match the
// texels.
void textured_quad(const gl_image* image, float x, float y, float w, float h) {
    GL_BindTexture(image->texnum);
    kgl.glBegin(GL_QUADS);
    kgl.glTexCoord2f(image->sl, image->tl);
    kgl.glVertex2f(x, y);
    kgl.glTexCoord2f(image->sh, image->tl);
    kgl.glVertex2f(x + w, y);
    kgl.glTexCoord2f(image->sh, image->th);
    kgl.glVertex2f(x + w, y + h);
    kgl.glTexCoord2f(image->sl, image->th);
    kgl.glVertex2f(x, y + h);
    kgl.glEnd();
}

gl_image* find_or_say(const char* name) {
    gl_image* image = Draw_FindPic(name);
    if (!image) Com_DPrint("Can't find pic: %s\n", name ? name : "");
    return image;
}

// One glyph's quad inside a glBegin(GL_QUADS) batch; the font's cells are
// 1/16 of the part of its texture the font occupies.
void glyph_quad(int x, int y, int code) {
    const gl_image* font = draw_chars;
    float cell_s = (font->sh - font->sl) / 16, cell_t = (font->th - font->tl) / 16;
    // The low four bits choose the column and the next four the row: code 65 is column 1, row 4,
    // so in a font filling its texture s = 1/16 and t = 4/16.
    float s = font->sl + (code & 15) * cell_s, t = font->tl + ((code >> 4) & 15) * cell_t;
    float fx = static_cast<float>(x), fy = static_cast<float>(y);
    kgl.glTexCoord2f(s, t);
    kgl.glVertex2f(fx, fy);
    kgl.glTexCoord2f(s + cell_s, t);
    kgl.glVertex2f(fx + 8, fy);
    kgl.glTexCoord2f(s + cell_s, t + cell_t);
    kgl.glVertex2f(fx + 8, fy + 8);
    kgl.glTexCoord2f(s, t + cell_t);
    kgl.glVertex2f(fx, fy + 8);
}

// Has to come before glBegin, because GL allows neither a bind nor an enable inside a batch.
// GL_MODULATE lets the current colour tint the glyphs and fade them by its alpha.
void begin_text() {
    kgl.glDisable(GL_ALPHA_TEST);
    kgl.glEnable(GL_BLEND);
    GL_SetTexEnv(GL_MODULATE);
    GL_BindTexture(draw_chars->texnum);
}

void end_text() {
    kgl.glDisable(GL_BLEND);
    kgl.glEnable(GL_ALPHA_TEST);
    GL_SetTexEnv(GL_REPLACE);
    kgl.glColor4f(1, 1, 1, 1);
}

void set_text_colour(int colour, float alpha) {
    const float* c = text_colours[colour & 7];
    kgl.glColor4f(c[0], c[1], c[2], alpha);
}

// Matches 32 and also 160, the same cell in the upper half of the font, so neither costs a quad.
bool is_space(int code) { return (code & 127) == 32; }

// The glyphs of a string (8 or 16 bits a character) in one batch, shifted by
// `offset`; with `colours` each character's bits 8..10 pick its colour.
template <typename Char>
void text_pass(int x, int y, const Char* text, int offset, bool high, bool colours, float alpha) {
    // No colour index is -1, so the first character always sets its colour, even index 0.
    int last_colour = -1;
    kgl.glBegin(GL_QUADS);
    // The loop header moves x, so a skipped space still takes up its 8 units.
    for (; *text; text++, x += 8) {
        int code = static_cast<int>(*text) & 0xFF;
        // Swaps the two halves of the font: 65 becomes 193, and 193 becomes 65.
        if (high) code = (code - 128) & 0xFF;
        if (colours) {
            int colour = (static_cast<int>(*text) >> 8) & 7;
            if (colour != last_colour) {
                // glColor is allowed inside a batch: the quads that follow
                // take the new colour.
                set_text_colour(colour, alpha);
                last_colour = colour;
            }
        }
        if (is_space(code)) continue;
        glyph_quad(x + offset, y + offset, code);
    }
    kgl.glEnd();
}

}  // namespace

void Draw_Register() { gl_fontshadow = Cvar_Get("gl_fontshadow", "0", CV_ARCHIVE); }

// The text calls test this pointer for null, so they go on drawing without a shadow after this.
void Draw_Unregister() { gl_fontshadow = nullptr; }

void Draw_InitLocal() {
    // The table must be up by now: GL_InitImageTable clears draw_chars and would lose a font
    // loaded earlier.
    draw_chars = GL_FindImage("pics/conchars.pcx", it_pic);
    if (!draw_chars) Com_Error(ERROR_FATAL, "Couldn't load conchars.pcx");
    // The glyphs are drawn texel for texel: no filtering between cells.
    GL_BindTexture(draw_chars->texnum);
    kgl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    kgl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
}

// Three forms of name: "/pics/a.pcx" loses its slash and keeps its own extension, "../players/a"
// becomes "players/a.pcx", and plain "a" becomes "pics/a.pcx". The buffer needs room for at least
// one byte.
void Draw_PicPath(const char* name, char* out, size_t size) {
    out[0] = 0;
    if (!name || !name[0]) return;
    int written;
    if (name[0] == '/' || name[0] == '\\')
        written = Com_FormatBuf(out, size, "%s", name + 1);
    else if (!strncmp(name, "../", 3))
        written = Com_FormatBuf(out, size, "%s.pcx", name + 3);
    else
        written = Com_FormatBuf(out, size, "pics/%s.pcx", name);
    // A cut-off path could name another file, so a result that doesn't fit turns into the empty
    // string, which Draw_FindPic takes as not found.
    if (written < 0 || static_cast<size_t>(written) >= size) out[0] = 0;
}

gl_image* Draw_FindPic(const char* name) {
    char path[MAX_QPATH];
    Draw_PicPath(name, path, sizeof path);
    if (!path[0]) return nullptr;
    return GL_FindImage(path, it_pic);
}

// Reports -1 for both when the picture can't be found. The size is the logical one, which for a
// replacement image can differ from that of its texels.
void Draw_GetPicSize(int* width, int* height, const char* name) {
    gl_image* image = Draw_FindPic(name);
    *width = image ? image->width : -1;
    *height = image ? image->height : -1;
}

void Draw_Pic(int x, int y, const char* name, float alpha) {
    gl_image* image = find_or_say(name);
    if (!image) return;
    pic_mode mode = begin_pic(image, 1, 1, 1, alpha);
    textured_quad(image, static_cast<float>(x), static_cast<float>(y), static_cast<float>(image->width),
                  static_cast<float>(image->height));
    end_pic(mode);
}

void Draw_StretchPic(int x, int y, int width, int height, const char* name, float alpha) {
    gl_image* image = find_or_say(name);
    if (!image) return;
    pic_mode mode = begin_pic(image, 1, 1, 1, alpha);
    textured_quad(image, static_cast<float>(x), static_cast<float>(y), static_cast<float>(width),
                  static_cast<float>(height));
    end_pic(mode);
}

void Draw_ScaledPic(int x, int y, float scale, const char* name, float red, float green, float blue, float alpha) {
    gl_image* image = find_or_say(name);
    if (!image) return;
    float w = static_cast<float>(image->width), h = static_cast<float>(image->height);
    float fx = static_cast<float>(x), fy = static_cast<float>(y);
    // The margin is rounded up to whole units and added on both sides, keeping the centre in
    // place: width 25 at scale 2 gives a margin of ceil(12.5) = 13 and a width of 51. Below 1 the
    // margin is negative: width 24 at 0.5 gives -6, so the picture moves in by 6 and is 12 wide.
    if (scale != 1) {
        // Enlarged about its centre.
        float ox = std::ceil((scale * w - w) / 2), oy = std::ceil((scale * h - h) / 2);
        fx -= ox;
        fy -= oy;
        w += 2 * ox;
        h += 2 * oy;
    }
    pic_mode mode = begin_pic(image, red, green, blue, alpha);
    textured_quad(image, fx, fy, w, h);
    end_pic(mode);
}

void Draw_Char(int x, int y, int code, int colour, float alpha) {
    code &= 0xFF;
    // Glyphs are 8 units high, so at y = -8 the bottom edge just touches the top of the screen and
    // nothing would show; at -7 one row still does.
    if (is_space(code) || y < -7 || !draw_chars) return;
    begin_text();
    // The shadow goes first, one unit right and down, so that the glyph covers it where they
    // overlap.
    if (gl_fontshadow && gl_fontshadow->integer) {
        kgl.glColor4f(0, 0, 0, alpha);
        kgl.glBegin(GL_QUADS);
        glyph_quad(x + 1, y + 1, code);
        kgl.glEnd();
    }
    set_text_colour(colour, alpha);
    kgl.glBegin(GL_QUADS);
    glyph_quad(x, y, code);
    kgl.glEnd();
    end_text();
}

void Draw_String(int x, int y, const char* text, int colour, float alpha, bool high) {
    if (!text || y < -7 || !draw_chars) return;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    begin_text();
    if (gl_fontshadow && gl_fontshadow->integer) {
        kgl.glColor4f(0, 0, 0, alpha);
        text_pass(x, y, bytes, 1, high, false, alpha);
    }
    set_text_colour(colour, alpha);
    text_pass(x, y, bytes, 0, high, false, alpha);
    end_text();
}

void Draw_ColoredString(int x, int y, const uint16_t* text, float alpha, bool coloured) {
    if (!text || y < -7 || !draw_chars) return;
    begin_text();
    if (gl_fontshadow && gl_fontshadow->integer) {
        kgl.glColor4f(0, 0, 0, alpha);
        // Colours stay off in this pass; otherwise the characters' own colour bits would replace
        // the black.
        text_pass(x, y, text, 1, false, false, alpha);
    }
    kgl.glColor4f(1, 1, 1, alpha);
    text_pass(x, y, text, 0, false, coloured, alpha);
    end_text();
}

void Draw_TileClear(int x, int y, int width, int height, const char* name) {
    gl_image* image = find_or_say(name);
    if (!image) return;
    pic_mode mode = begin_pic(image, 1, 1, 1, 1);
    GL_BindTexture(image->texnum);
    float x0 = static_cast<float>(x), y0 = static_cast<float>(y);
    float x1 = static_cast<float>(x + width), y1 = static_cast<float>(y + height);
    kgl.glBegin(GL_QUADS);
    // Coordinates come from the screen position, not the rectangle's corner, so neighbouring areas
    // join without a seam. One repeat spans 64 units: x = 32 to 160 runs from 0.5 to 2.5.
    kgl.glTexCoord2f(x0 / 64, y0 / 64);
    kgl.glVertex2f(x0, y0);
    kgl.glTexCoord2f(x1 / 64, y0 / 64);
    kgl.glVertex2f(x1, y0);
    kgl.glTexCoord2f(x1 / 64, y1 / 64);
    kgl.glVertex2f(x1, y1);
    kgl.glTexCoord2f(x0 / 64, y1 / 64);
    kgl.glVertex2f(x0, y1);
    kgl.glEnd();
    end_pic(mode);
}

void Draw_Fill(int x, int y, int width, int height, int index) {
    // The table packs red in the lowest byte, then green and blue. The entry's alpha is not used,
    // so index 255 fills opaquely as well.
    uint32_t c = d_8to24table[index & 255];
    kgl.glDisable(GL_TEXTURE_2D);
    kgl.glColor4f((c & 0xFF) / 255.0f, ((c >> 8) & 0xFF) / 255.0f, ((c >> 16) & 0xFF) / 255.0f, 1);
    float x0 = static_cast<float>(x), y0 = static_cast<float>(y);
    float x1 = static_cast<float>(x + width), y1 = static_cast<float>(y + height);
    kgl.glBegin(GL_QUADS);
    kgl.glVertex2f(x0, y0);
    kgl.glVertex2f(x1, y0);
    kgl.glVertex2f(x1, y1);
    kgl.glVertex2f(x0, y1);
    kgl.glEnd();
    kgl.glColor4f(1, 1, 1, 1);
    kgl.glEnable(GL_TEXTURE_2D);
}

void Draw_FadeScreen() {
    kgl.glEnable(GL_BLEND);
    kgl.glDisable(GL_TEXTURE_2D);
    kgl.glColor4f(0, 0, 0, 0.75f);
    float w = static_cast<float>(glState.virtual_width), h = static_cast<float>(glState.virtual_height);
    kgl.glBegin(GL_QUADS);
    kgl.glVertex2f(0, 0);
    kgl.glVertex2f(w, 0);
    kgl.glVertex2f(w, h);
    kgl.glVertex2f(0, h);
    kgl.glEnd();
    kgl.glColor4f(1, 1, 1, 1);
    kgl.glEnable(GL_TEXTURE_2D);
    kgl.glDisable(GL_BLEND);
}

void Draw_StretchRaw(int x, int y, int width, int height, int columns, int rows, const uint8_t* indices) {
    if (!indices || columns <= 0 || rows <= 0) return;
    float hscale;
    int texture_rows;
    if (rows <= 256) {
        hscale = 1;
        texture_rows = rows;
    } else {
        // Taller frames are thinned by skipping rows: 480 rows give a step of 1.875, so texture
        // row 255 reads source row 478.
        hscale = rows / 256.0f;
        texture_rows = 256;
    }
    for (int i = 0; i < texture_rows; i++) {
        int row = static_cast<int>(i * hscale);
        if (row >= rows) break;
        const uint8_t* source = indices + static_cast<size_t>(columns) * row;
        uint32_t* dest = raw_texels + i * 256;
        // 16.16 fixed point: the centre of each of the 256 texture columns.
        int64_t step = static_cast<int64_t>(columns) * 256;
        // With 320 columns the step is 81920 and the start 40960: texel 0 reads column 0 and texel
        // 255 column 319. Since columns * 65536 can exceed 32 bits, the sum is kept in 64.
        int64_t frac = static_cast<int64_t>(columns) * 128;
        for (int j = 0; j < 256; j++, frac += step) dest[j] = r_rawpalette[source[frac >> 16]];
    }
    GL_BindTexture(0);
    kgl.glTexImage2D(GL_TEXTURE_2D, 0, gl_tex_solid_format, 256, 256, 0, GL_RGBA, GL_UNSIGNED_BYTE, raw_texels);
    kgl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    kgl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    bool no_alpha_test = alpha_test_off_family();
    if (no_alpha_test) kgl.glDisable(GL_ALPHA_TEST);
    // The texture holds texture_rows rows of the image: the quad shows
    // exactly those (at most the whole texture).
    float t = texture_rows / 256.0f;
    float x0 = static_cast<float>(x), y0 = static_cast<float>(y);
    float x1 = static_cast<float>(x + width), y1 = static_cast<float>(y + height);
    kgl.glBegin(GL_QUADS);
    kgl.glTexCoord2f(0, 0);
    kgl.glVertex2f(x0, y0);
    kgl.glTexCoord2f(1, 0);
    kgl.glVertex2f(x1, y0);
    kgl.glTexCoord2f(1, t);
    kgl.glVertex2f(x1, y1);
    kgl.glTexCoord2f(0, t);
    kgl.glVertex2f(x0, y1);
    kgl.glEnd();
    if (no_alpha_test) kgl.glEnable(GL_ALPHA_TEST);
}
