// RGB pictures for the tests that look at frames: reading and writing PNG
// files (through libpng), cutting a rectangle out, and comparing two pictures
// by the two figures every picture test states as its tolerance: the mean
// difference of each channel, and the share of pixels that differ by more
// than a threshold in some channel.
//
// Reference pictures live in tests/pictures/. A reference is only replaced
// on purpose, after a person has looked at the new picture.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

struct rgb_picture {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;  // width * height triplets, top row first

    // A picture of one colour.
    static rgb_picture filled(int width, int height, uint8_t r, uint8_t g, uint8_t b);
    uint8_t* at(int x, int y) { return &rgb[(static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 3]; }
    const uint8_t* at(int x, int y) const {
        return &rgb[(static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 3];
    }
};

// The w x h rectangle of `picture` whose top-left pixel is (x, y); the part
// outside the picture is black.
rgb_picture crop(const rgb_picture& picture, int x, int y, int w, int h);
// Copies `part` into `picture` with its top-left pixel at (x, y); what falls
// outside is left out.
void paste(rgb_picture* picture, const rgb_picture& part, int x, int y);

// How two pictures of the same size differ.
struct picture_difference {
    double mean[3] = {0, 0, 0};  // mean absolute difference of R, G and B
    double share_beyond = 0;     // share (0..1) of pixels beyond the threshold in some channel
    int largest = 0;             // the largest difference of any channel
    int first_x = -1, first_y = -1;  // the first pixel beyond the threshold (reading order), or -1
};
// Compares two pictures of the same size; `threshold` is the difference a
// channel may have before its pixel counts as different.
picture_difference compare_pictures(const rgb_picture& got, const rgb_picture& want, int threshold);

// What a test allows: each channel's mean difference at most `mean`, and at
// most `share` of the pixels beyond `threshold`.
struct picture_tolerance {
    double mean;
    int threshold;
    double share;
};
// Success when the pictures have the same size and differ within the
// tolerance; otherwise a message with the figures and the first pixel that
// differs (both colours).
testing::AssertionResult pictures_match(const rgb_picture& got, const rgb_picture& want,
                                        const picture_tolerance& tolerance);

// Writes an 8-bit RGB PNG; false when the file cannot be written.
bool write_png_file(const std::string& path, const rgb_picture& picture);
// Reads a PNG of any colour type as 8-bit RGB (alpha dropped); false, with
// libpng's or the system's reason in *error, when it cannot.
bool read_png_file(const std::string& path, rgb_picture* picture, std::string* error);
