// Decoded images of the stand-in host: PNG through libpng, JPEG through libjpeg, TIFF through
// libtiff and Radiance HDR through radiance_file.h, each recognised by its signature before a
// decoder sees the bytes; every other file is of a type the host does not read. The decoded
// record and its cost are decoded_bitmap.h's.
#pragma once

#include <cstdint>
#include <string>

#include "host/decoded_bitmap.h"
#include "host/sdk/host_api.h"

namespace standin {

// IMAGERESULT_OK, or NOTEXISTING (no such file), WRONGTYPE (no signature of a format the host
// reads, or a kind of it that the host does not take: a CMYK, 12-bit or lossless JPEG, a
// Radiance XYZE picture, a TIFF of signed integers, of floats in other colours than grey and
// RGB, or of a kind libtiff's RGBA reader refuses), OUTOFMEMORY
// (a declared size whose load costs more than DecodedBytes allows, refused before the pixels
// are allocated, or an allocation that failed), FILEERROR (not a file, or unreadable),
// FILESTRUCTURE (damaged, or holding less data than its header declares: a size the file
// cannot hold is refused before the pixels are allocated, and a decoder that runs out of data,
// meets data it cannot decode or warns that it lost pixels fails the load). On failure the
// bitmap is left empty.
//
// TIFF samples keep their precision: 16-bit integers as 16-bit, 32-bit integers as value /
// (2^32 - 1) and 16, 32 and 64-bit floats as float, grey or RGB with or without alpha, in
// strips or tiles, contiguous or in planes. Every other TIFF of unsigned integers (samples of
// up to 8 bits; palette, CMYK, YCbCr also JPEG-coded, CIE L*a*b*, white as zero) is read
// through libtiff's RGBA reader, as 8-bit RGBA.
int32_t LoadBitmapFromFile(HostBitmap& bitmap, const std::string& path);

// count pixels of row y from column x as RGB floats; false when outside the image.
bool ReadBitmapRowRgbFloat(const HostBitmap& bitmap, int32_t x, int32_t y, int32_t count,
                           float* out);

}  // namespace standin
