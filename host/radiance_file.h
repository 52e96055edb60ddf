// Radiance RGBE pictures (.hdr, .pic) for the stand-in host's bitmaps: a decoder that stops at
// the end of the data. Every scanline, run-length coded or flat, is read with its bounds
// checked against the declared width and the bytes left in the file, so a cut-short or damaged
// file fails in time proportional to its declared size instead of looping, and a declared size
// that the file cannot hold is refused before any pixel storage is allocated.
#pragma once

#include <cstdint>
#include <cstdio>

#include "host/decoded_bitmap.h"
#include "host/sdk/host_api.h"

namespace standin {

// The fewest bytes a scanline of width pixels can take: run-length coded (four planes of runs
// of at most 127) where the format allows it (8 to 32767 pixels), else flat (4 bytes a pixel).
uint64_t MinRadianceScanlineBytes(uint64_t width);

// Reads the picture from file, positioned at its start, whose size is fileBytes. The header is
// "#?RADIANCE" or "#?RGBE", lines up to an empty one with FORMAT=32-bit_rle_rgbe among them,
// then "-Y height +X width" (rows top to bottom). Samples are float RGB, mantissa x
// 2^(exponent - 136), 0 for a zero exponent. IMAGERESULT_OK; WRONGTYPE for another header,
// format or orientation; OUTOFMEMORY for a load past what DecodedBytes allows; FILESTRUCTURE for
// a size that is no positive int32 and for data that is missing, cut short or inconsistent with
// the declared size. On failure the bitmap is empty.
int32_t LoadRadianceFile(HostBitmap& bitmap, std::FILE* file, uint64_t fileBytes);

}  // namespace standin
