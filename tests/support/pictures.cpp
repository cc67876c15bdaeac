/*
 * Builds, cuts, compares, and loads or saves RGB pictures held as one tightly packed byte array,
 * three bytes to a pixel. The comparison gathers raw figures in one pass, and the assertion on top
 * of it checks the sizes first, then holds those figures against a tolerance and words the result.
 * The PNG functions hand libpng pointers straight into that array, so the array must keep its size
 * while libpng runs. libpng's errors come back as a long jump to a point set in each function,
 * which frees libpng's structures and returns false.
 */
#include "tests/support/pictures.h"

#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

rgb_picture rgb_picture::filled(int width, int height, uint8_t r, uint8_t g, uint8_t b) {
    rgb_picture p;
    p.width = width;
    p.height = height;
    p.rgb.reserve(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
    for (int i = 0; i < width * height; i++) p.rgb.insert(p.rgb.end(), {r, g, b});
    return p;
}

// Starts from a black picture and copies only the pixels that exist in the source. The rectangle
// may therefore hang over any edge, or miss the picture altogether, and the result still measures
// w by h.
rgb_picture crop(const rgb_picture& picture, int x, int y, int w, int h) {
    rgb_picture out = rgb_picture::filled(w, h, 0, 0, 0);
    for (int row = 0; row < h; row++)
        for (int col = 0; col < w; col++) {
            int sx = x + col, sy = y + row;
            if (sx < 0 || sy < 0 || sx >= picture.width || sy >= picture.height) continue;
            const uint8_t* from = picture.at(sx, sy);
            uint8_t* to = out.at(col, row);
            to[0] = from[0], to[1] = from[1], to[2] = from[2];
        }
    return out;
}

void paste(rgb_picture* picture, const rgb_picture& part, int x, int y) {
    for (int row = 0; row < part.height; row++)
        for (int col = 0; col < part.width; col++) {
            int dx = x + col, dy = y + row;
            if (dx < 0 || dy < 0 || dx >= picture->width || dy >= picture->height) continue;
            const uint8_t* from = part.at(col, row);
            uint8_t* to = picture->at(dx, dy);
            to[0] = from[0], to[1] = from[1], to[2] = from[2];
        }
}

// Returns the untouched defaults when the sizes differ or there are no pixels. Those zeros look
// like a perfect match, so a caller has to compare the sizes itself, as pictures_match does.
picture_difference compare_pictures(const rgb_picture& got, const rgb_picture& want, int threshold) {
    picture_difference d;
    size_t pixels = static_cast<size_t>(want.width) * static_cast<size_t>(want.height);
    if (pixels == 0 || got.width != want.width || got.height != want.height) return d;
    double sums[3] = {0, 0, 0};
    size_t beyond = 0;
    for (size_t p = 0; p < pixels; p++) {
        bool differs = false;
        for (int c = 0; c < 3; c++) {
            int diff = std::abs(got.rgb[p * 3 + c] - want.rgb[p * 3 + c]);
            sums[c] += diff;
            if (diff > d.largest) d.largest = diff;
            // Strictly greater: with a threshold of 8, a difference of 8 still passes and 9
            // counts. A pixel counts once, however many of its channels are beyond.
            if (diff > threshold) differs = true;
        }
        if (!differs) continue;
        if (beyond++ == 0) {
            // Turns the pixel's index back into a position: index 25 in a picture 10 wide is x 5,
            // y 2.
            d.first_x = static_cast<int>(p % static_cast<size_t>(want.width));
            d.first_y = static_cast<int>(p / static_cast<size_t>(want.width));
        }
    }
    for (int c = 0; c < 3; c++) d.mean[c] = sums[c] / static_cast<double>(pixels);
    d.share_beyond = static_cast<double>(beyond) / static_cast<double>(pixels);
    return d;
}

testing::AssertionResult pictures_match(const rgb_picture& got, const rgb_picture& want,
                                        const picture_tolerance& tolerance) {
    if (got.width != want.width || got.height != want.height || want.rgb.empty())
        return testing::AssertionFailure() << "the pictures differ in size: " << got.width << "x" << got.height
                                           << " against " << want.width << "x" << want.height;
    picture_difference d = compare_pictures(got, want, tolerance.threshold);
    bool ok = d.share_beyond <= tolerance.share;
    // Each channel is held to the limit separately, so a shift in one colour cannot hide behind
    // two channels that agree.
    for (double m : d.mean) ok = ok && m <= tolerance.mean;
    std::ostringstream text;
    text << "mean difference R " << d.mean[0] << " G " << d.mean[1] << " B " << d.mean[2] << " (at most "
         << tolerance.mean << "); " << d.share_beyond * 100 << "% of the pixels beyond " << tolerance.threshold
         << " (at most " << tolerance.share * 100 << "%); largest difference " << d.largest;
    // Stays -1 when no pixel was beyond the threshold; the mean alone can still fail the match,
    // and then there is no pixel to show.
    if (d.first_x >= 0) {
        const uint8_t* g = got.at(d.first_x, d.first_y);
        const uint8_t* w = want.at(d.first_x, d.first_y);
        text << "; first at (" << d.first_x << ", " << d.first_y << "): got " << int(g[0]) << "," << int(g[1]) << ","
             << int(g[2]) << " wanted " << int(w[0]) << "," << int(w[1]) << "," << int(w[2]);
    }
    return (ok ? testing::AssertionSuccess() : testing::AssertionFailure()) << text.str();
}

namespace {

// A FILE* closed when it goes out of scope.
struct file_handle {
    FILE* f;
    ~file_handle() {
        if (f) fclose(f);
    }
};

// libpng requires that an error handler does not return. The text is copied into the caller's
// string before the jump, because it may not outlive the call.
void record_png_error(png_structp png, png_const_charp message) {
    *static_cast<std::string*>(png_get_error_ptr(png)) = message;
    png_longjmp(png, 1);
}
void ignore_png_warning(png_structp, png_const_charp) {}

}  // namespace

bool write_png_file(const std::string& path, const rgb_picture& picture) {
    // Everything with a destructor is made before the jump point: libpng
    // reports errors by jumping back to it.
    file_handle file{fopen(path.c_str(), "wb")};
    if (!file.f) return false;
    std::vector<png_bytep> rows;
    // libpng's row type is not const, hence the cast; writing only reads the rows.
    for (int y = 0; y < picture.height; y++) rows.push_back(const_cast<png_bytep>(picture.at(0, y)));
    std::string error;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &error, record_png_error, ignore_png_warning);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    // Reached a second time, with a nonzero value, when any libpng call below fails.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, file.f);
    png_set_IHDR(png, info, static_cast<png_uint_32>(picture.width), static_cast<png_uint_32>(picture.height), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    // Flushing brings out write errors still hidden in the stdio buffer, such as a full disk,
    // which closing the file in the destructor would not report.
    return fflush(file.f) == 0;
}

bool read_png_file(const std::string& path, rgb_picture* picture, std::string* error) {
    file_handle file{fopen(path.c_str(), "rb")};
    if (!file.f) {
        *error = "cannot open " + path;
        return false;
    }
    rgb_picture out;
    std::vector<png_bytep> rows;
    std::string message;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &message, record_png_error, ignore_png_warning);
    if (!png) {
        *error = "libpng would not start";
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        *error = path + ": " + message;
        return false;
    }
    png_init_io(png, file.f);
    png_read_info(png, info);
    // Every colour type and depth becomes 8-bit RGB.
    png_set_expand(png);
    png_set_strip_16(png);
    // The expansion above turns transparency data into an alpha channel, so alpha is dropped as
    // well to leave three channels.
    png_set_strip_alpha(png);
    png_set_gray_to_rgb(png);
    png_set_interlace_handling(png);
    // From here on the info describes the converted rows, so the check below tests the result of
    // the conversions and not the file's own format.
    png_read_update_info(png, info);
    out.width = static_cast<int>(png_get_image_width(png, info));
    out.height = static_cast<int>(png_get_image_height(png, info));
    if (png_get_rowbytes(png, info) != static_cast<size_t>(out.width) * 3 || out.width > 16384 || out.height > 16384) {
        png_destroy_read_struct(&png, &info, nullptr);
        *error = path + ": not a picture this reader takes";
        return false;
    }
    // Sized once, before the row pointers are taken; a later resize could move the bytes and leave
    // the pointers dangling.
    out.rgb.resize(static_cast<size_t>(out.width) * static_cast<size_t>(out.height) * 3);
    for (int y = 0; y < out.height; y++) rows.push_back(out.at(0, y));
    png_read_image(png, rows.data());
    // Reads on to the end of the file, so damage after the pixel data fails the read too. The
    // caller's picture is replaced only after this.
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    *picture = std::move(out);
    return true;
}
