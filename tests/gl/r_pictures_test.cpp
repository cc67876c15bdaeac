// Pictures on a real screen: the renderer started in this process on its own
// Xvfb server with Mesa's software driver (a real SDL window and GL context),
// pictures of every format loaded through the image table (file, reader,
// palette, upload), drawn as 2D quads with the frame's 2D set-up, and the
// frame read back with glReadPixels and compared with the pictures' own
// colours. Also what only a real driver can show: the sizes the textures
// really have, the scrap's pictures in their places, and the transparent
// palette index letting what lies under a picture show.
//
// The frames are written as PNG files below the build directory
// (tests/pictures/) for a person to look at; the formats frame is compared
// with the reference tests/pictures/formats.png and is the picture in
// docs/pictures-formats.png.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/core.h"
#include "filesystem/filesystem.h"
#include "platform/sdl/window_system.h"
#include "renderer/r_image.h"
#include "renderer/r_image_load.h"
#include "renderer/r_local.h"
#include "tests/support/archive_writer.h"
#include "tests/support/core_fixture.h"
#include "tests/support/image_files.h"
#include "tests/support/pictures.h"
#include "tests/support/xvfb.h"

namespace {

using namespace image_files;

// The clear colour of a frame, (1, 0.2, 0): what shows where nothing was drawn.
constexpr uint8_t clear_colour[3] = {255, 51, 0};

// A picture whose texels all come through exactly: each channel's mean
// difference at most 1, and at most 0.2% of the pixels more than 6 apart.
// (The scrap's coordinates lie a hundredth of a texel inside each picture,
// which moves a colour by a few units at most.)
constexpr picture_tolerance lossless = {1.0, 6, 0.002};
// A JPEG against the colours it was made from: the compression moves every
// colour a little and blurs the edges between squares of colour (the colour
// planes are stored at half size), one or two pixels on either side: each
// channel's mean difference at most 4, and at most 6% of the pixels more
// than 40 apart.
constexpr picture_tolerance lossy = {4.0, 40, 0.06};

// GL entry points the renderer has no use for, which tests ask the driver for.
using pixel_store_fn = void (*)(GLenum, GLint);
using tex_level_parameter_fn = void (*)(GLenum, GLint, GLenum, GLint*);

// A decoded picture: RGBA texels, top row first.
struct rgba_picture {
    int width = 0, height = 0;
    std::vector<uint8_t> rgba;
};

// What a picture drawn at 1:1 over `under` must show: each texel whose alpha
// passes the 2D alpha test (above 0.666) in its colour scaled by `scale`
// (clamped to 255), and `under` where the alpha test drops it. A texel whose
// alpha is within 1/255 of the test's reference may go either way (drivers
// round the reference to 8 bits, or do not): there the pixel `drawn` shows
// is taken when it is one of the two.
rgb_picture expected_over(const rgba_picture& picture, const rgb_picture& under, double scale,
                          const rgb_picture& drawn) {
    rgb_picture out = under;
    for (int y = 0; y < picture.height && y < out.height; y++)
        for (int x = 0; x < picture.width && x < out.width; x++) {
            const uint8_t* t = &picture.rgba[(static_cast<size_t>(y) * static_cast<size_t>(picture.width) +
                                              static_cast<size_t>(x)) * 4];
            uint8_t texel[3];
            for (int c = 0; c < 3; c++)
                texel[c] = static_cast<uint8_t>(std::min(255.0, static_cast<double>(t[c]) * scale));
            uint8_t* p = out.at(x, y);
            double alpha = t[3] / 255.0;
            if (std::abs(alpha - 0.666) < 1.0 / 255 && x < drawn.width && y < drawn.height) {
                const uint8_t* d = drawn.at(x, y);
                if (!memcmp(d, texel, 3) || !memcmp(d, p, 3)) {
                    memcpy(p, d, 3);
                    continue;
                }
            }
            if (alpha > 0.666) memcpy(p, texel, 3);
        }
    return out;
}

rgb_picture background(int width, int height) {
    return rgb_picture::filled(width, height, clear_colour[0], clear_colour[1], clear_colour[2]);
}

// 8-bit palette indices through a 768-byte palette; index 255 is transparent.
rgba_picture through_palette(const std::vector<uint8_t>& indices, int width, int height, const std::string& palette) {
    rgba_picture p{width, height, {}};
    for (uint8_t i : indices) {
        p.rgba.push_back(static_cast<uint8_t>(palette[i * 3u]));
        p.rgba.push_back(static_cast<uint8_t>(palette[i * 3u + 1]));
        p.rgba.push_back(static_cast<uint8_t>(palette[i * 3u + 2]));
        p.rgba.push_back(i == 255 ? 0 : 255);
    }
    return p;
}

// ---------------------------------------------------------------------------
// The generated pictures, 128 x 128 each. Each has parts that show a picture
// drawn flipped, turned, shifted or scaled: blocks of different colours, and
// (except the JPEG) a one-pixel diagonal from the top-left corner.

constexpr int generated_size = 128;

// 8 x 8 blocks of 16 x 16 palette indices: block row r, column c has index
// 32r + 4c + 2 (every hue of the palette in rows, brighter to the right), and
// the diagonal is index 15 (the palette's brightest grey).
std::vector<uint8_t> block_indices(int shift) {
    std::vector<uint8_t> out;
    for (int y = 0; y < generated_size; y++)
        for (int x = 0; x < generated_size; x++) {
            int index = (32 * (y / 16) + 4 * (((x / 16) + shift) % 8) + 2) % 255;
            out.push_back(static_cast<uint8_t>(x == y ? 15 : index));
        }
    return out;
}

// A TGA gradient: red grows to the right, green downwards, blue 96 all over,
// a white diagonal.
rgba_picture gradient_picture() {
    rgba_picture p{generated_size, generated_size, {}};
    for (int y = 0; y < generated_size; y++)
        for (int x = 0; x < generated_size; x++) {
            if (x == y)
                p.rgba.insert(p.rgba.end(), {255, 255, 255, 255});
            else
                p.rgba.insert(p.rgba.end(), {static_cast<uint8_t>(x * 2), static_cast<uint8_t>(y * 2), 96, 255});
        }
    return p;
}

// A PNG checker board of blue and yellow 16 x 16 squares with a transparent
// disc of radius 40 in the middle (alpha 0) and a black diagonal.
rgba_picture checker_with_hole() {
    rgba_picture p{generated_size, generated_size, {}};
    for (int y = 0; y < generated_size; y++)
        for (int x = 0; x < generated_size; x++) {
            int dx = x - 64, dy = y - 64;
            bool hole = dx * dx + dy * dy < 40 * 40;
            bool yellow = ((x / 16) + (y / 16)) % 2 != 0;
            if (hole)
                p.rgba.insert(p.rgba.end(), {0, 0, 0, 0});
            else if (x == y)
                p.rgba.insert(p.rgba.end(), {0, 0, 0, 255});
            else if (yellow)
                p.rgba.insert(p.rgba.end(), {240, 220, 40, 255});
            else
                p.rgba.insert(p.rgba.end(), {30, 60, 200, 255});
        }
    return p;
}

// JPEG source: flat 32 x 32 squares (whole blocks of the compression, so the
// colours survive it but for the edges between squares) in eight colours
// that change along rows and columns.
rgba_picture jpeg_blocks() {
    static const uint8_t colours[8][3] = {{200, 40, 40},  {40, 180, 60}, {50, 70, 210},  {230, 210, 60},
                                          {120, 40, 160}, {30, 170, 170}, {240, 240, 240}, {60, 60, 60}};
    rgba_picture p{generated_size, generated_size, {}};
    for (int y = 0; y < generated_size; y++)
        for (int x = 0; x < generated_size; x++) {
            const uint8_t* c = colours[((x / 32) + 3 * (y / 32)) % 8];
            p.rgba.insert(p.rgba.end(), {c[0], c[1], c[2], 255});
        }
    return p;
}

// An uncompressed 24-bit TGA, stored bottom row first as the format's
// default origin has it.
std::string tga_bottom_up(const rgba_picture& p) {
    std::string b = tga_header(2, p.width, p.height, 24);
    for (int y = p.height - 1; y >= 0; y--)
        for (int x = 0; x < p.width; x++) b += tga_texel(&p.rgba[(static_cast<size_t>(y) * p.width + x) * 4], 24);
    return b;
}

// A baseline JPEG through the engine's own writer (which takes rows bottom
// first).
std::string jpeg_of(const rgba_picture& p) {
    std::vector<uint8_t> rgb;
    for (int y = p.height - 1; y >= 0; y--)
        for (int x = 0; x < p.width; x++) {
            const uint8_t* t = &p.rgba[(static_cast<size_t>(y) * p.width + x) * 4];
            rgb.insert(rgb.end(), {t[0], t[1], t[2]});
        }
    uint8_t* out = nullptr;
    size_t size = 0;
    if (!JPG_Encode(rgb.data(), p.width, p.height, 95, &out, &size)) return "";
    std::string bytes(reinterpret_cast<char*>(out), size);
    Z_Free(out);
    return bytes;
}

// Keeps every library loaded so far in the process until it ends. The GL
// driver's modules are otherwise unloaded with the library at each shutdown,
// and what their own globals still held would count as leaked in the
// sanitizers' check at the end, with no module name left to tell it apart.
void keep_loaded_libraries() {
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void*) {
            if (info->dlpi_name && info->dlpi_name[0]) dlopen(info->dlpi_name, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
            return 0;
        },
        nullptr);
}

// ---------------------------------------------------------------------------
// The fixture: an X server, a game tree holding the sample data and the
// test's own pictures, and the renderer started on them.

const char* const window_title = T2_PRODUCT;

struct pictures_on_screen : testing::Test {
    xvfb_server x;
    game_tree tree;
    bool started = false;
    std::string palette;  // the game palette, from the sample data's pics/colormap.pcx
    pixel_store_fn gl_pixel_store = nullptr;
    tex_level_parameter_fn gl_tex_level_parameter = nullptr;

    void SetUp() override {
        if (find_program("Xvfb").empty()) GTEST_SKIP() << "Xvfb is not installed (scripts/install-deps.sh installs it)";
        ASSERT_TRUE(x.start()) << "Xvfb would not start";
        setenv("DISPLAY", x.name().c_str(), 1);
        setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
        setenv("GALLIUM_DRIVER", "llvmpipe", 1);
        setenv("LP_NUM_THREADS", "2", 1);
        unsetenv("WAYLAND_DISPLAY");
        unsetenv("SDL_VIDEODRIVER");
        t2_core_init_for_tests();
        Com_RegisterVariables();
        std::string pak = std::string(T2_BUILD_DIR) + "/basekv/pak0.pak";
        ASSERT_TRUE(std::filesystem::exists(pak)) << "the sample data is built with the tree: " << pak;
        std::filesystem::create_directories(tree.path("basekv"));
        std::filesystem::create_symlink(pak, tree.path("basekv/pak0.pak"));
    }
    void TearDown() override {
        if (started) {
            R_Shutdown();
            glw.shutdown_video();
        }
        t2_reset_for_tests();
    }

    // Starts the filesystem and the renderer in a 640 x 480 window whose
    // frames are cleared to the clear colour.
    void start() {
        tree.start();
        std::string colormap = tree.load("pics/colormap.pcx");
        ASSERT_GT(colormap.size(), 769u);
        ASSERT_EQ(colormap[colormap.size() - 769], '\x0C') << "the palette marker of pics/colormap.pcx";
        palette = colormap.substr(colormap.size() - 768);
        Cvar_Set("gl_clear", "1");
        started = true;
        ASSERT_TRUE(R_Init());
        keep_loaded_libraries();
        ASSERT_EQ(glState.window_width, 640);
        ASSERT_EQ(glState.window_height, 480);
        ASSERT_EQ(glState.virtual_width, 640) << "one 2D unit is one pixel";
        gl_pixel_store = reinterpret_cast<pixel_store_fn>(glw.library_symbol("glPixelStorei"));
        gl_tex_level_parameter = reinterpret_cast<tex_level_parameter_fn>(glw.library_symbol("glGetTexLevelParameteriv"));
        ASSERT_TRUE(gl_pixel_store && gl_tex_level_parameter);
    }

    // An image through the image table, as the game would ask for it.
    gl_image* find(const char* name, int type) {
        gl_image* image = GL_FindImage(name, type);
        EXPECT_NE(image, nullptr) << name;
        EXPECT_NE(image, r_notexture) << name;
        return image;
    }

    // Draws `image` as a quad of w x h at (x, y) in 2D units, over the
    // part of its texture the image occupies.
    void draw(const gl_image* image, int x, int y, int w, int h) {
        GL_BindTexture(image->texnum);
        float left = static_cast<float>(x), top = static_cast<float>(y);
        float right = static_cast<float>(x + w), bottom = static_cast<float>(y + h);
        kgl.glBegin(GL_QUADS);
        kgl.glTexCoord2f(image->sl, image->tl);
        kgl.glVertex2f(left, top);
        kgl.glTexCoord2f(image->sh, image->tl);
        kgl.glVertex2f(right, top);
        kgl.glTexCoord2f(image->sh, image->th);
        kgl.glVertex2f(right, bottom);
        kgl.glTexCoord2f(image->sl, image->th);
        kgl.glVertex2f(left, bottom);
        kgl.glEnd();
    }
    // An untextured rectangle of one colour.
    void fill(int x, int y, int w, int h, float r, float g, float b) {
        kgl.glDisable(GL_TEXTURE_2D);
        kgl.glDisable(GL_ALPHA_TEST);
        kgl.glColor4f(r, g, b, 1);
        kgl.glBegin(GL_QUADS);
        kgl.glVertex2f(static_cast<float>(x), static_cast<float>(y));
        kgl.glVertex2f(static_cast<float>(x + w), static_cast<float>(y));
        kgl.glVertex2f(static_cast<float>(x + w), static_cast<float>(y + h));
        kgl.glVertex2f(static_cast<float>(x), static_cast<float>(y + h));
        kgl.glEnd();
        kgl.glColor4f(1, 1, 1, 1);
        kgl.glEnable(GL_ALPHA_TEST);
        kgl.glEnable(GL_TEXTURE_2D);
    }

    // The w x h rectangle of the frame being drawn whose top-left pixel is
    // (x, y). GL counts rows from the bottom and pads each row it packs to
    // GL_PACK_ALIGNMENT (4 by default): rows are packed tight here and
    // turned top row first.
    rgb_picture read_back(int x, int y, int w, int h) {
        kgl.glFinish();
        gl_pixel_store(GL_PACK_ALIGNMENT, 1);
        std::vector<uint8_t> bottom_up(static_cast<size_t>(w) * static_cast<size_t>(h) * 3);
        kgl.glReadPixels(x, glState.window_height - y - h, w, h, GL_RGB, GL_UNSIGNED_BYTE, bottom_up.data());
        EXPECT_EQ(kgl.glGetError(), static_cast<GLenum>(GL_NO_ERROR));
        rgb_picture p = rgb_picture::filled(w, h, 0, 0, 0);
        for (int row = 0; row < h; row++)
            memcpy(p.at(0, row), &bottom_up[static_cast<size_t>(h - 1 - row) * static_cast<size_t>(w) * 3],
                   static_cast<size_t>(w) * 3);
        return p;
    }

    // What the X server shows of the game window after the frame was
    // swapped: the window's pixels as the server holds them.
    rgb_picture window_on_screen() {
        Window root = DefaultRootWindow(x.display), parent, *children = nullptr, found = 0;
        unsigned count = 0;
        XSync(x.display, False);
        if (XQueryTree(x.display, root, &root, &parent, &children, &count)) {
            for (unsigned i = 0; i < count; i++) {
                char* name = nullptr;
                if (XFetchName(x.display, children[i], &name) && name) {
                    if (!strcmp(name, window_title)) found = children[i];
                    XFree(name);
                }
            }
            if (children) XFree(children);
        }
        rgb_picture p;
        if (!found) return p;
        XImage* image = XGetImage(x.display, found, 0, 0, 640, 480, AllPlanes, ZPixmap);
        if (!image) return p;
        p = rgb_picture::filled(640, 480, 0, 0, 0);
        for (int row = 0; row < 480; row++)
            for (int col = 0; col < 640; col++) {
                unsigned long v = XGetPixel(image, col, row);
                uint8_t* to = p.at(col, row);
                to[0] = static_cast<uint8_t>(v >> 16), to[1] = static_cast<uint8_t>(v >> 8),
                to[2] = static_cast<uint8_t>(v);
            }
        XDestroyImage(image);
        return p;
    }

    // The size of a mip level of the texture `texnum` as the driver holds
    // it (0 x 0 for a level it does not have).
    std::pair<int, int> level_size(int texnum, int level) {
        GL_BindTexture(texnum);
        GLint w = -1, h = -1;
        gl_tex_level_parameter(GL_TEXTURE_2D, level, GL_TEXTURE_WIDTH, &w);
        gl_tex_level_parameter(GL_TEXTURE_2D, level, GL_TEXTURE_HEIGHT, &h);
        return {w, h};
    }
};

// Where a picture's frame is written for a person to look at.
std::string frame_path(const char* name) {
    std::string dir = std::string(T2_BUILD_DIR) + "/tests/pictures";
    std::filesystem::create_directories(dir);
    return dir + "/" + name + ".png";
}

// The RGBA texels the engine's own readers give for a file of the sample
// data (the colours a drawn picture must show); 8-bit files through the
// palette, and `scale` 1.
rgba_picture decoded(game_tree& tree, const std::string& name, const std::string& palette) {
    std::string bytes = tree.load(name.c_str());
    rgba_picture p;
    const uint8_t* data = reinterpret_cast<const uint8_t*>(bytes.data());
    std::string ext = name.substr(name.rfind('.') + 1);
    uint8_t* pixels = nullptr;
    int samples = 0;
    bool ok = false;
    if (ext == "wal") {
        wal_header header;
        const uint8_t* mip0 = nullptr;
        ok = WAL_Decode(name.c_str(), data, bytes.size(), &header, &mip0);
        if (ok) {
            std::vector<uint8_t> indices(mip0, mip0 + static_cast<size_t>(header.width) * header.height);
            return through_palette(indices, header.width, header.height, palette);
        }
    } else if (ext == "pcx") {
        ok = PCX_Decode(name.c_str(), data, bytes.size(), &pixels, nullptr, &p.width, &p.height);
        if (ok) {
            std::vector<uint8_t> indices(pixels, pixels + static_cast<size_t>(p.width) * p.height);
            Z_Free(pixels);
            return through_palette(indices, p.width, p.height, palette);
        }
    } else {
        auto reader = ext == "tga" ? TGA_Decode : ext == "png" ? PNG_Decode : JPG_Decode;
        ok = reader(name.c_str(), data, bytes.size(), &pixels, &p.width, &p.height, &samples);
        if (ok) {
            p.rgba.assign(pixels, pixels + static_cast<size_t>(p.width) * p.height * 4);
            Z_Free(pixels);
        }
    }
    EXPECT_TRUE(ok) << name;
    return p;
}

// ---------------------------------------------------------------------------
// The formats

// The frame must show, on the orange clear colour, three rows of four
// pictures, each at 1:1 in a cell of 160 x 160 pixels from (16, 16):
//   row 1, the test's own pictures: a PCX of coloured blocks (rows of hues,
//     brighter to the right) with a grey diagonal; a WAL of the same blocks
//     shifted by two columns and twice as bright (wall textures go through
//     the intensity table, 2 by default); a TGA gradient (dark blue at the top
//     left, red growing to the right, green downwards) with a white diagonal; a
//     PNG blue and yellow checker board with a black diagonal and a round
//     hole in the middle where the orange shows through;
//   row 2: a JPEG of 4 x 4 flat coloured squares, then the sample data's console
//     font (pics/conchars.pcx, its transparent background orange), a player
//     skin (players/male/grunt.pcx) and a metal plate (textures/e1/metal1.png);
//   row 3: the sample data's front sky side (env/kvskyft.tga, blue fading to
//     pale at the top), a 64 x 64 wall (textures/e1/wall1.wal, brightened),
//     a 32 x 32 picture of white stripes whose alpha fades (pics/shell.tga:
//     where the alpha test drops it, orange) and the 64 x 64 tile
//     behind the status bar (pics/backtile.pcx).
TEST_F(pictures_on_screen, EachFormatIsDrawnInItsColoursWhereItWasPlaced) {
    std::vector<uint8_t> pcx_indices = block_indices(0), wal_indices = block_indices(2);
    rgba_picture tga = gradient_picture(), png = checker_with_hole(), jpg = jpeg_blocks();
    tree.put("basekv/pics/t_blocks.pcx", pcx(generated_size, generated_size, pcx_indices));
    tree.put("basekv/textures/t/blocks.wal", wal("t/blocks", generated_size, generated_size, wal_indices));
    tree.put("basekv/pics/t_gradient.tga", tga_bottom_up(tga));
    tree.put("basekv/pics/t_checker.png", png_rgba(png.width, png.height, png.rgba));
    std::string jpeg = jpeg_of(jpg);
    ASSERT_FALSE(jpeg.empty());
    tree.put("basekv/pics/t_squares.jpg", jpeg);
    start();
    double intensity = Cvar_Value("intensity");
    ASSERT_EQ(intensity, 2) << "the default intensity of wall textures";

    struct row {
        const char* file;
        int type;
        rgba_picture want;  // the picture's own colours
        double scale;       // the light table it goes through
        picture_tolerance tolerance;
    };
    std::vector<row> rows = {
        {"pics/t_blocks.pcx", it_pic, through_palette(pcx_indices, 128, 128, palette), 1, lossless},
        {"textures/t/blocks.wal", it_wall, through_palette(wal_indices, 128, 128, palette), intensity, lossless},
        {"pics/t_gradient.tga", it_pic, tga, 1, lossless},
        {"pics/t_checker.png", it_pic, png, 1, lossless},
        {"pics/t_squares.jpg", it_pic, jpg, 1, lossy},
        {"pics/conchars.pcx", it_pic, decoded(tree, "pics/conchars.pcx", palette), 1, lossless},
        {"players/male/grunt.pcx", it_pic, decoded(tree, "players/male/grunt.pcx", palette), 1, lossless},
        {"textures/e1/metal1.png", it_pic, decoded(tree, "textures/e1/metal1.png", palette), 1, lossless},
        {"env/kvskyft.tga", it_pic, decoded(tree, "env/kvskyft.tga", palette), 1, lossless},
        {"textures/e1/wall1.wal", it_wall, decoded(tree, "textures/e1/wall1.wal", palette), intensity, lossless},
        {"pics/shell.tga", it_pic, decoded(tree, "pics/shell.tga", palette), 1, lossless},
        {"pics/backtile.pcx", it_pic, decoded(tree, "pics/backtile.pcx", palette), 1, lossless},
    };
    auto place = [](size_t i) { return std::pair<int, int>{16 + 160 * static_cast<int>(i % 4), 16 + 160 * static_cast<int>(i / 4)}; };

    std::vector<gl_image*> images;
    for (const row& r : rows) {
        gl_image* image = find(r.file, r.type);
        ASSERT_TRUE(image);
        EXPECT_EQ(image->width, r.want.width) << r.file;
        EXPECT_EQ(image->upload_width, r.want.width) << r.file << ": drawn 1:1, so it must not be resampled";
        EXPECT_EQ(image->upload_height, r.want.height) << r.file;
        EXPECT_FALSE(image->flags & IMAGE_IN_SCRAP) << r.file;
        images.push_back(image);
    }

    R_BeginFrame(0);
    for (size_t i = 0; i < rows.size(); i++) {
        auto [px, py] = place(i);
        draw(images[i], px, py, rows[i].want.width, rows[i].want.height);
    }
    rgb_picture frame = read_back(0, 0, 640, 480);
    std::string written = frame_path("formats");
    ASSERT_TRUE(write_png_file(written, frame));

    // Each picture at its place, with a pixel of clear colour around it.
    rgb_picture want_frame = background(640, 480);
    for (size_t i = 0; i < rows.size(); i++) {
        const row& r = rows[i];
        SCOPED_TRACE(r.file);
        auto [px, py] = place(i);
        rgb_picture want = background(r.want.width + 2, r.want.height + 2);
        paste(&want,
              expected_over(r.want, background(r.want.width, r.want.height), r.scale,
                            crop(frame, px, py, r.want.width, r.want.height)),
              1, 1);
        EXPECT_TRUE(pictures_match(crop(frame, px - 1, py - 1, want.width, want.height), want, r.tolerance));
        paste(&want_frame, want, px - 1, py - 1);
    }
    // Nothing anywhere else: the frame is the pictures on the clear colour
    // (the JPEG's differences are its own and stay inside the tolerance).
    EXPECT_TRUE(pictures_match(frame, want_frame, {1.0, 40, 0.01}));

    // The reference a person looked at; a changed frame is looked at before
    // it replaces the reference.
    rgb_picture reference;
    std::string error;
    ASSERT_TRUE(read_png_file(std::string(T2_SOURCE_DIR) + "/tests/pictures/formats.png", &reference, &error)) << error;
    EXPECT_TRUE(pictures_match(frame, reference, {0.5, 16, 0.002})) << "the frame is in " << written;

    // The swap puts the frame on the screen: the X server shows the window
    // with the same pixels.
    GLimp_EndFrame();
    rgb_picture shown;
    EXPECT_TRUE(wait_until(
        [&] {
            shown = window_on_screen();
            return compare_pictures(shown, frame, 0).share_beyond == 0 && shown.width == 640;
        },
        5000))
        << pictures_match(shown, frame, {0, 0, 0}).message();
}

// ---------------------------------------------------------------------------
// What only the driver knows

// The sizes the driver holds for the textures of pictures of 100 x 60 and
// 128 x 128 texels, asked of it level by level: walls and skins (mipmapped)
// go up to the next power of two, or down with gl_round_down, then halve
// gl_picmip times, with every level down to 1 x 1; 2D pictures go up to the
// next power of two whatever the two variables say, with one level. The
// variables are latched until a restart; they are forced here, as the
// restart would apply them.
TEST_F(pictures_on_screen, TexturesHaveTheSizesTheUploadRulesGive) {
    struct row {
        const char* why;
        const char* file;  // written by the test
        int type;
        int width, height;  // of the file
        const char* round_down;
        const char* picmip;
        int want_width, want_height;
        bool mipmapped;
    };
    const row rows[] = {
        {"a wall rounded up", "textures/t/up.wal", it_wall, 100, 60, "0", "0", 128, 64, true},
        {"a wall rounded down", "textures/t/down.wal", it_wall, 100, 60, "1", "0", 64, 32, true},
        {"a wall rounded down and halved", "textures/t/half.wal", it_wall, 100, 60, "1", "1", 32, 16, true},
        {"a wall rounded up and quartered", "textures/t/quarter.wal", it_wall, 100, 60, "0", "2", 32, 16, true},
        {"a wall of powers of two, halved", "textures/t/square.wal", it_wall, 128, 128, "1", "1", 64, 64, true},
        {"a high-colour wall rounded down", "textures/t/colour.tga", it_wall, 100, 60, "1", "0", 64, 32, true},
        {"a skin rounded down and halved", "models/t/skin.pcx", it_skin, 100, 60, "1", "1", 32, 16, true},
        {"a 2D picture is never rounded down nor halved", "pics/t_wide.pcx", it_pic, 100, 60, "1", "1", 128, 64,
         false},
        {"a high-colour 2D picture neither", "pics/t_wide2.tga", it_pic, 100, 60, "1", "2", 128, 64, false},
    };
    for (const row& r : rows) {
        std::string ext = strrchr(r.file, '.') + 1;
        std::vector<uint8_t> indices(static_cast<size_t>(r.width) * r.height, 40);
        std::string bytes;
        if (ext == "wal") {
            bytes = wal("t/x", r.width, r.height, indices);
        } else if (ext == "pcx") {
            bytes = pcx(r.width, r.height, indices);
        } else {
            rgba_picture p{r.width, r.height, std::vector<uint8_t>(static_cast<size_t>(r.width) * r.height * 4, 200)};
            bytes = tga_bottom_up(p);
        }
        tree.put(std::string("basekv/") + r.file, bytes);
    }
    start();

    for (const row& r : rows) {
        SCOPED_TRACE(r.why);
        Cvar_ForceSet("gl_round_down", r.round_down);
        Cvar_ForceSet("gl_picmip", r.picmip);
        gl_image* image = find(r.file, r.type);
        ASSERT_TRUE(image);
        EXPECT_EQ(image->width, r.width);
        EXPECT_EQ(image->upload_width, r.want_width);
        EXPECT_EQ(image->upload_height, r.want_height);
        EXPECT_EQ(level_size(image->texnum, 0), std::make_pair(r.want_width, r.want_height));
        int levels = 1;
        while (r.mipmapped && ((r.want_width >> levels) > 0 || (r.want_height >> levels) > 0)) levels++;
        for (int level = 1; level < levels; level++)
            EXPECT_EQ(level_size(image->texnum, level),
                      std::make_pair(std::max(1, r.want_width >> level), std::max(1, r.want_height >> level)))
                << "level " << level;
        EXPECT_EQ(level_size(image->texnum, levels), std::make_pair(0, 0)) << "no level past " << levels - 1;
    }
    EXPECT_EQ(kgl.glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

// Small 8-bit pictures share one texture, the scrap; each is drawn from its
// own part of it. The palette's last index is transparent wherever a picture
// has it, in the scrap and in a texture of its own.
//
// The frame must show, on the orange clear colour:
//   - at (101, 57) a 23 x 15 picture of coloured stripes with a transparent
//     cross through its middle (orange shows through), and at (300, 41) a
//     10 x 7 picture of two colours (top half grey, bottom half blue); both
//     from the scrap, the second from beside the first;
//   - a panel from (40, 200) to (600, 440), green on the left half and dark
//     blue on the right; on it, across the boundary at x = 320, the stripes
//     picture again at (310, 220), and at (288, 300) a 64 x 64 picture of its
//     own, a checker board of 8 x 8 squares, every second square transparent
//     (the panel shows through, green on the left, blue on the right), the
//     others red, tan, olive and teal in turn along each row.
TEST_F(pictures_on_screen, ScrapPicturesInTheirPlacesAndTheTransparentIndexShowsWhatIsUnder) {
    // The stripes: a palette hue per row, the cross of index 255.
    std::vector<uint8_t> stripes;
    for (int y = 0; y < 15; y++)
        for (int x = 0; x < 23; x++) stripes.push_back(static_cast<uint8_t>(x == 11 || y == 7 ? 255 : 16 * (y % 15) + 8 + x % 4));
    std::vector<uint8_t> two_colours;
    for (int y = 0; y < 7; y++)
        for (int x = 0; x < 10; x++) two_colours.push_back(static_cast<uint8_t>(y < 3 ? 12 : 200));
    std::vector<uint8_t> checker;
    for (int y = 0; y < 64; y++)
        for (int x = 0; x < 64; x++)
            checker.push_back(static_cast<uint8_t>(((x / 8) + (y / 8)) % 2 ? 255 : 16 * (4 + (x / 8) % 4) + 13));
    tree.put("basekv/pics/t_stripes.pcx", pcx(23, 15, stripes));
    tree.put("basekv/pics/t_two.pcx", pcx(10, 7, two_colours));
    tree.put("basekv/pics/t_checker.pcx", pcx(64, 64, checker));
    start();

    gl_image* a = find("pics/t_stripes.pcx", it_pic);
    gl_image* b = find("pics/t_two.pcx", it_pic);
    gl_image* c = find("pics/t_checker.pcx", it_pic);
    ASSERT_TRUE(a && b && c);
    EXPECT_TRUE(a->flags & IMAGE_IN_SCRAP);
    EXPECT_TRUE(b->flags & IMAGE_IN_SCRAP);
    EXPECT_EQ(a->texnum, TEXNUM_SCRAPS);
    EXPECT_EQ(b->texnum, TEXNUM_SCRAPS);
    EXPECT_GT(b->sl, a->sl) << "the second picture lies beside the first in the scrap";
    EXPECT_EQ(level_size(TEXNUM_SCRAPS, 0), std::make_pair(SCRAP_SIZE, SCRAP_SIZE));
    EXPECT_FALSE(c->flags & IMAGE_IN_SCRAP) << "64 texels wide is too wide for the scrap";
    EXPECT_TRUE(c->flags & IMAGE_HAS_ALPHA);

    // The frame as it must be, built alongside.
    constexpr uint8_t green[3] = {0, 153, 51}, blue[3] = {0, 51, 153};
    rgb_picture want = background(640, 480);
    paste(&want, rgb_picture::filled(280, 240, green[0], green[1], green[2]), 40, 200);
    paste(&want, rgb_picture::filled(280, 240, blue[0], blue[1], blue[2]), 320, 200);
    struct placed {
        const gl_image* image;
        rgba_picture picture;
        int x, y;
    };
    const placed drawn[] = {
        {a, through_palette(stripes, 23, 15, palette), 101, 57},
        {b, through_palette(two_colours, 10, 7, palette), 300, 41},
        {a, through_palette(stripes, 23, 15, palette), 310, 220},
        {c, through_palette(checker, 64, 64, palette), 288, 300},
    };

    R_BeginFrame(0);
    fill(40, 200, 280, 240, green[0] / 255.0f, green[1] / 255.0f, green[2] / 255.0f);
    fill(320, 200, 280, 240, blue[0] / 255.0f, blue[1] / 255.0f, blue[2] / 255.0f);
    for (const placed& p : drawn) draw(p.image, p.x, p.y, p.picture.width, p.picture.height);
    rgb_picture frame = read_back(0, 0, 640, 480);
    ASSERT_TRUE(write_png_file(frame_path("scrap"), frame));

    for (const placed& p : drawn) {
        SCOPED_TRACE(testing::Message() << p.image->name << " at " << p.x << ", " << p.y);
        // Read by itself: rows of an odd number of bytes, packed tight.
        int w = p.picture.width + 2, h = p.picture.height + 2;
        rgb_picture got = read_back(p.x - 1, p.y - 1, w, h);
        rgb_picture under = crop(want, p.x, p.y, p.picture.width, p.picture.height);
        rgb_picture expected = crop(want, p.x - 1, p.y - 1, w, h);
        paste(&expected, expected_over(p.picture, under, 1, crop(got, 1, 1, p.picture.width, p.picture.height)), 1, 1);
        EXPECT_TRUE(pictures_match(got, expected, lossless));
        EXPECT_TRUE(pictures_match(got, crop(frame, p.x - 1, p.y - 1, w, h), {0, 0, 0}))
            << "the same pixels as in the whole frame";
        paste(&want, expected, p.x - 1, p.y - 1);
    }
    EXPECT_TRUE(pictures_match(frame, want, lossless)) << "nothing drawn anywhere else";
}

}  // namespace
