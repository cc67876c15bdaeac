// The picture file formats: readers for PCX, WAL, TGA, JPEG (libjpeg) and PNG
// (libpng), and writers for TGA and JPEG. No GL here: every decoder is a pure
// function over a buffer in memory, so tests and fuzz targets run it without
// a display, and the Load* calls only add the file read through the
// filesystem.
//
// Every file is outside input (a server names the pictures a client loads,
// a download can bring any of them): every size, offset and run length is
// checked against the buffer and against the picture before it is used. A
// bad file prints the format's message and gives no pixels; a missing file
// prints nothing (the caller decides whether that matters). libpng's and
// libjpeg's errors end the decode inside the decoder and never leave it as a
// jump or an exception.
//
// Pixels come from the zone (tag TAG_R_IMAGES, palettes too); the caller frees
// them with Z_Free. Every output pointer may be null when not wanted; on any
// failure *pixels stays null.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- limits ----
constexpr int PCX_MAX_WIDTH = 640;    // xmax must stay below this
constexpr int PCX_MAX_HEIGHT = 480;   // ymax must stay below this
constexpr int TGA_MAX_SIZE = 2048;    // width and height at most this
// PNG and JPEG pictures larger than this in either direction are refused
// before anything is allocated: a small compressed file can claim a size whose
// pixels would not fit in memory.
constexpr int HICOLOUR_MAX_SIZE = 4096;
constexpr int WAL_HEADER_SIZE = 100;
constexpr int PCX_HEADER_SIZE = 128;

// ---- decoders over memory ----
// `name` is used in messages only.

// PCX, 8 bits per pixel, run-length encoded: *pixels gets width * height
// palette indices (top row first), *palette the 768-byte palette at the end
// of the file. True when it decoded.
bool PCX_Decode(const char* name, const uint8_t* data, size_t size, uint8_t** pixels, uint8_t** palette,
                int* width, int* height);

// What a WAL texture's header says, checked against the file.
struct wal_header {
    char name[33];        // the texture's own name, terminated
    int width, height;    // of mip level 0
    uint32_t offsets[4];  // file offsets of the four mip levels
    char animname[33];    // the next frame of an animation, terminated
    int32_t flags, contents, value;
};
// Reads a WAL header and checks that mip level 0 lies inside the file (the
// other levels are not used). On success *header is filled and *mip0 points at
// width * height indices inside `data`. Messages name the file `name`.
bool WAL_Decode(const char* name, const uint8_t* data, size_t size, wal_header* header, const uint8_t** mip0);

// TGA types 1, 2, 3, 9, 10 and 11: *pixels gets width * height RGBA texels
// (R first, top row first); *samples is 4 when the file stores alpha and some
// texel is not opaque, otherwise 3.
bool TGA_Decode(const char* name, const uint8_t* data, size_t size, uint8_t** pixels, int* width, int* height,
                int* samples);

// JPEG (a JFIF file): RGBA texels with alpha 255, samples 3.
bool JPG_Decode(const char* name, const uint8_t* data, size_t size, uint8_t** pixels, int* width, int* height,
                int* samples);

// PNG of any colour type and depth, converted to 8-bit RGBA; samples 4.
bool PNG_Decode(const char* name, const uint8_t* data, size_t size, uint8_t** pixels, int* width, int* height,
                int* samples);

// ---- loaders: the decoders over a file read through the filesystem ----
// A missing file gives false without a message.
bool LoadPCX(const char* name, uint8_t** pixels, uint8_t** palette, int* width, int* height);
bool LoadTGA(const char* name, uint8_t** pixels, int* width, int* height, int* samples);
bool LoadJPG(const char* name, uint8_t** pixels, int* width, int* height, int* samples);
bool LoadPNG(const char* name, uint8_t** pixels, int* width, int* height, int* samples);

// Whether the picture a file name names loads and decodes, as the image
// table would read it: by its extension (pcx, wal, tga, png, jpg), and for
// any other extension or none the first of <base>.png, .tga and .jpg that is
// there. Prints what the decoder prints for a damaged file. For the null
// renderer, so headless runs check every picture they register.
bool Image_FileDecodes(const char* name);

// ---- writers ----
// Fills the 18-byte header at the start of `buffer` (type 2, 24 bits,
// bottom-up) and swaps R and B of the width * height RGB triplets that follow
// it in place, so the buffer is a TGA file of 18 + 3 * width * height bytes.
void TGA_EncodeInPlace(uint8_t* buffer, int width, int height);
// TGA_EncodeInPlace, then writes the file `name` below the game directory
// (through the filesystem's write rules). False, with a message, when the
// file cannot be created.
bool WriteTGA(const char* name, uint8_t* buffer, int width, int height);

// Compresses width * height RGB triplets, bottom row first, to a baseline JFIF
// file in a zone block (*out, tag TAG_R_SCREENSHOT, *out_size bytes); quality
// is clamped to 1..100. False (and *out null) when libjpeg fails.
bool JPG_Encode(const uint8_t* rgb, int width, int height, int quality, uint8_t** out, size_t* out_size);
// JPG_Encode, then writes the file `name` below the game directory. False,
// with a message, when the file cannot be created.
bool WriteJPG(const char* name, const uint8_t* rgb, int width, int height, int quality);
