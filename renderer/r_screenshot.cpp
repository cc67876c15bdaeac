// Screenshots: the window read back from GL and written below the game
// directory's "scrnshot" directory as TGA, JPEG or PNG.
//
// The window is read with a pack alignment of 1, so a row is exactly 3 bytes
// a pixel whatever the width (the default alignment of 4 pads each row of a
// width not divisible by 4 and would write past a buffer sized without it).
//
// A screenshot never replaces a file: a name given on the command line must
// be plain (letters, digits, '_' and '-'), and an existing file of that name
// is reported and kept.
#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/core.h"
#include "filesystem/filesystem.h"
#include "renderer/r_image_load.h"
#include "renderer/r_local.h"

cvar_record* gl_screenshot_quality;
char r_screenshot_map[MAX_QPATH];

namespace {

constexpr int MAX_SHOT_NAME = 64;

// A zone block freed when the scope ends.
struct zone_owned {
    void* block;
    ~zone_owned() {
        if (block) Z_Free(block);
    }
};

struct png_memory {
    uint8_t* data;
    size_t size, capacity;
    bool failed;
};

void png_memory_write(png_structp png, png_bytep bytes, png_size_t length) {
    auto* out = static_cast<png_memory*>(png_get_io_ptr(png));
    if (out->failed) return;
    if (out->size + length > out->capacity) {
        size_t capacity = out->capacity * 2 + length;
        auto* grown = static_cast<uint8_t*>(Z_TagMalloc(capacity, TAG_R_SCREENSHOT));
        if (out->data) {
            memcpy(grown, out->data, out->size);
            Z_Free(out->data);
        }
        out->data = grown;
        out->capacity = capacity;
    }
    memcpy(out->data + out->size, bytes, length);
    out->size += length;
}

void png_memory_flush(png_structp) {}

void png_error_jump(png_structp png, png_const_charp message) {
    Com_Print("PNG_Encode: %s\n", message);
    png_longjmp(png, 1);
}

void png_warning_ignore(png_structp, png_const_charp) {}

// The libpng part, in C style: nothing here has a destructor, so the jump
// out of an error leaves nothing behind but what png_destroy_write_struct
// frees. `rows` points at each row, top first.
bool png_write_rows(png_memory* out, png_bytep* rows, int width, int height) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, png_error_jump, png_warning_ignore);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, out, png_memory_write, png_memory_flush);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8, PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, rows);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

bool plain_name(const char* name) {
    size_t length = strlen(name);
    if (length == 0 || length > MAX_SHOT_NAME) return false;
    for (size_t i = 0; i < length; i++) {
        char c = name[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// The map's name as a file-name suffix: every character that is not plain
// becomes '_' (the name comes from a server).
void map_suffix(char* out, size_t size) {
    out[0] = 0;
    if (!r_screenshot_map[0]) return;
    const char* base = r_screenshot_map;
    for (const char* p = base; *p; p++)
        if (*p == '/' || *p == '\\') base = p + 1;
    char clean[MAX_QPATH];
    size_t n = 0;
    for (; base[n] && n < sizeof clean - 1 && n < 32; n++) {
        char c = base[n];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        clean[n] = ok ? c : '_';
    }
    clean[n] = 0;
    Com_FormatBuf(out, size, "_%s", clean);
}

enum shot_format { shot_tga, shot_jpg, shot_png };

void screenshot(shot_format format) {
    const char* extension = format == shot_jpg ? "jpg" : format == shot_png ? "png" : "tga";
    char name[MAX_QPATH];
    char path[MAX_QPATH];
    if (Cmd_ArgCount() > 1) {
        const char* asked = Cmd_Arg(1);
        if (!plain_name(asked)) {
            Com_Print("GL_ScreenShot_f: bad file name\n");
            return;
        }
        Com_FormatBuf(name, sizeof name, "%s.%s", asked, extension);
        Com_FormatBuf(path, sizeof path, "scrnshot/%s", name);
        if (FS_LooseFileInGamedir(path)) {
            Com_Print("GL_ScreenShot_f: %s already exists\n", name);
            return;
        }
    } else {
        char suffix[40];
        map_suffix(suffix, sizeof suffix);
        char stamp[32];
        time_t now = time(nullptr);
        struct tm local;
        localtime_r(&now, &local);
        strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M", &local);
        int i = 0;
        for (; i < 100; i++) {
            Com_FormatBuf(name, sizeof name, "%s%s-%02i.%s", stamp, suffix, i, extension);
            Com_FormatBuf(path, sizeof path, "scrnshot/%s", name);
            if (!FS_LooseFileInGamedir(path)) break;
        }
        if (i == 100) {
            Com_Print("GL_ScreenShot_f: Couldn't create a file\n");
            return;
        }
    }

    int width = glState.window_width, height = glState.window_height;
    if (width <= 0 || height <= 0) return;
    size_t row_bytes = static_cast<size_t>(width) * 3;
    size_t header = format == shot_tga ? 18 : 0;
    zone_owned buffer{Z_TagMalloc(header + row_bytes * height, TAG_R_SCREENSHOT)};
    auto* pixels = static_cast<uint8_t*>(buffer.block);
    R_ReadPixelsRGB(pixels + header);

    bool ok = false;
    if (format == shot_tga) {
        ok = WriteTGA(path, pixels, width, height);
    } else if (format == shot_jpg) {
        ok = WriteJPG(path, pixels, width, height, gl_screenshot_quality ? gl_screenshot_quality->integer : 85);
    } else {
        ok = WritePNG(path, pixels, width, height);
    }
    if (ok) Com_Print("Wrote %s\n", name);
}

void ScreenShot_f() {
    const char* command = Cmd_Arg(0);
    if (!Com_StrCaseCmp(command, "screenshotjpg"))
        screenshot(shot_jpg);
    else if (!Com_StrCaseCmp(command, "screenshotpng"))
        screenshot(shot_png);
    else
        screenshot(shot_tga);
}

}  // namespace

void R_ReadPixelsRGB(uint8_t* buffer) {
    if (!buffer) return;
    kgl.glPixelStorei(GL_PACK_ALIGNMENT, 1);
    kgl.glReadPixels(0, 0, glState.window_width, glState.window_height, GL_RGB, GL_UNSIGNED_BYTE, buffer);
}

bool PNG_Encode(const uint8_t* rgb, int width, int height, uint8_t** out, size_t* out_size) {
    *out = nullptr;
    *out_size = 0;
    if (width <= 0 || height <= 0) return false;
    zone_owned rows_block{Z_TagMalloc(sizeof(png_bytep) * static_cast<size_t>(height), TAG_R_SCREENSHOT)};
    auto* rows = static_cast<png_bytep*>(rows_block.block);
    size_t row_bytes = static_cast<size_t>(width) * 3;
    // The buffer is bottom row first; a PNG is top row first.
    for (int y = 0; y < height; y++) rows[y] = const_cast<png_bytep>(rgb + row_bytes * (height - 1 - y));
    png_memory memory{nullptr, 0, 0, false};
    bool ok = png_write_rows(&memory, rows, width, height);
    if (!ok) {
        if (memory.data) Z_Free(memory.data);
        return false;
    }
    *out = memory.data;
    *out_size = memory.size;
    return true;
}

bool WritePNG(const char* name, const uint8_t* rgb, int width, int height) {
    uint8_t* data;
    size_t size;
    if (!PNG_Encode(rgb, width, height, &data, &size)) return false;
    zone_owned owned{data};
    FILE* f = FS_OpenWriteStdio(name, "wb");
    if (!f) {
        Com_Print("WritePNG: Couldn't create a file: %s\n", name);
        return false;
    }
    bool ok = fwrite(data, 1, size, f) == size;
    ok = fclose(f) == 0 && ok;
    return ok;
}

void R_RegisterScreenshots() {
    gl_screenshot_quality = Cvar_Get("gl_screenshot_quality", "85", CV_ARCHIVE);
    Cmd_AddCommand("screenshot", ScreenShot_f);
    Cmd_AddCommand("screenshotjpg", ScreenShot_f);
    Cmd_AddCommand("screenshotpng", ScreenShot_f);
}

void R_UnregisterScreenshots() {
    Cmd_RemoveCommand("screenshot");
    Cmd_RemoveCommand("screenshotjpg");
    Cmd_RemoveCommand("screenshotpng");
    gl_screenshot_quality = nullptr;
}
