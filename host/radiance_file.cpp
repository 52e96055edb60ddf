#include "host/radiance_file.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace standin {
namespace {

constexpr uint64_t kMinRunLengthWidth = 8;      // narrower scanlines are always flat
constexpr uint64_t kMaxRunLengthWidth = 32767;  // the width must fit the marker's 15 bits
constexpr uint64_t kMaxRun = 127;               // pixels of one run (count byte 128 + n)
constexpr size_t kMaxHeaderLine = 4096;         // longer header lines are cut when compared
constexpr int kExponentBias = 136;              // 128 + 8 mantissa bits
constexpr const char* kFormatLine = "FORMAT=32-bit_rle_rgbe";

// Bytes of the file through a buffer, never past the size known at the start.
class ByteReader {
  public:
    ByteReader(std::FILE* file, uint64_t size) : file_(file), left_(size) {}

    uint64_t Left() const { return left_ + (end_ - next_); }

    bool Get(uint8_t& byte) {
        if (next_ == end_ && !Refill()) return false;
        byte = *next_++;
        return true;
    }
    bool Read(uint8_t* out, size_t n) {
        while (n > 0) {
            if (next_ == end_ && !Refill()) return false;
            const size_t k = std::min(n, static_cast<size_t>(end_ - next_));
            std::memcpy(out, next_, k);
            next_ += k;
            out += k;
            n -= k;
        }
        return true;
    }
    // A header line without its newline; false at the end of the file.
    bool Line(std::string& line) {
        line.clear();
        for (uint8_t c = 0; Get(c);) {
            if (c == '\n') return true;
            if (line.size() < kMaxHeaderLine) line.push_back(static_cast<char>(c));
        }
        return false;
    }

  private:
    bool Refill() {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(sizeof buffer_, left_));
        if (want == 0) return false;
        const size_t n = std::fread(buffer_, 1, want, file_);
        if (n == 0) {
            left_ = 0;  // shorter than its size said, or unreadable
            return false;
        }
        left_ -= n;
        next_ = buffer_;
        end_ = buffer_ + n;
        return true;
    }

    std::FILE* file_;
    uint64_t left_;
    uint8_t buffer_[65536];
    const uint8_t* next_ = buffer_;
    const uint8_t* end_ = buffer_;
};

// "-Y <height> +X <width>" with single spaces as Radiance writes it (more spaces accepted):
// WRONGTYPE for another orientation, FILESTRUCTURE for a size that is no positive int32.
int32_t ParseResolution(const std::string& line, uint64_t& width, uint64_t& height) {
    size_t i = 0;
    const auto word = [&](const char* w) {
        while (i < line.size() && line[i] == ' ') ++i;
        if (line.compare(i, std::strlen(w), w) != 0) return false;
        i += std::strlen(w);
        return true;
    };
    const auto number = [&](uint64_t& out) {
        while (i < line.size() && line[i] == ' ') ++i;
        const size_t start = i;
        out = 0;
        while (i < line.size() && line[i] >= '0' && line[i] <= '9') {
            if (i - start == 10) return false;  // past any int32
            out = out * 10 + static_cast<uint64_t>(line[i] - '0');
            ++i;
        }
        return i > start && out > 0 && out <= INT32_MAX;
    };
    if (!word("-Y")) return IMAGERESULT_WRONGTYPE;
    if (!number(height)) return IMAGERESULT_FILESTRUCTURE;
    if (!word("+X")) return IMAGERESULT_WRONGTYPE;
    if (!number(width)) return IMAGERESULT_FILESTRUCTURE;
    while (i < line.size() && line[i] == ' ') ++i;
    return i == line.size() ? IMAGERESULT_OK : IMAGERESULT_FILESTRUCTURE;
}

// One run-length coded plane (k of R, G, B, E) of a scanline into scanline[4 x + k].
bool ReadPlane(ByteReader& in, uint8_t* scanline, uint64_t width, int k) {
    for (uint64_t x = 0; x < width;) {
        uint8_t count = 0;
        if (!in.Get(count)) return false;
        if (count > 128) {
            const uint64_t run = count - 128u;
            uint8_t value = 0;
            if (run > width - x || !in.Get(value)) return false;
            for (uint64_t end = x + run; x < end; ++x) scanline[4 * x + k] = value;
        } else {
            // A count of 0 would make no progress: a damaged file, not an empty run.
            if (count == 0 || count > width - x) return false;
            for (uint64_t end = x + count; x < end; ++x) {
                if (!in.Get(scanline[4 * x + k])) return false;
            }
        }
    }
    return true;
}

// One scanline as RGBE bytes: run-length coded when it starts with the marker 2, 2 and its
// width, else flat (the four bytes read so far are its first pixel).
bool ReadScanline(ByteReader& in, uint8_t* scanline, uint64_t width) {
    if (width < kMinRunLengthWidth || width > kMaxRunLengthWidth) {
        return in.Read(scanline, 4 * width);
    }
    if (!in.Read(scanline, 4)) return false;
    if (scanline[0] != 2 || scanline[1] != 2 || (scanline[2] & 0x80) != 0) {
        return in.Read(scanline + 4, 4 * (width - 1));
    }
    if ((uint64_t{scanline[2]} << 8 | scanline[3]) != width) return false;
    for (int k = 0; k < 4; ++k) {
        if (!ReadPlane(in, scanline, width, k)) return false;
    }
    return true;
}

}  // namespace

uint64_t MinRadianceScanlineBytes(uint64_t width) {
    if (width >= kMinRunLengthWidth && width <= kMaxRunLengthWidth) {
        return 4 + 4 * 2 * ((width + kMaxRun - 1) / kMaxRun);
    }
    return 4 * width;
}

int32_t LoadRadianceFile(HostBitmap& bitmap, std::FILE* file, uint64_t fileBytes) {
    bitmap = HostBitmap();
    ByteReader in(file, fileBytes);
    std::string line;
    const auto nextLine = [&] {
        if (!in.Line(line)) return false;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
    };
    if (!nextLine() || (line != "#?RADIANCE" && line != "#?RGBE")) return IMAGERESULT_WRONGTYPE;
    bool rgbe = false;
    for (;;) {
        if (!nextLine()) return IMAGERESULT_FILESTRUCTURE;
        if (line.empty()) break;
        if (line.rfind("FORMAT=", 0) == 0) rgbe = line == kFormatLine;
    }
    if (!rgbe) return IMAGERESULT_WRONGTYPE;
    uint64_t width = 0;
    uint64_t height = 0;
    if (!nextLine()) return IMAGERESULT_FILESTRUCTURE;
    const int32_t resolution = ParseResolution(line, width, height);
    if (resolution != IMAGERESULT_OK) return resolution;

    // Before anything is allocated: the load must be one this host affords and the file must
    // hold at least the smallest coding of every scanline.
    const uint64_t size = DecodedBytes(width, height, 3, sizeof(float), 0);
    if (size == 0) return IMAGERESULT_OUTOFMEMORY;
    if (in.Left() / MinRadianceScanlineBytes(width) < height) return IMAGERESULT_FILESTRUCTURE;

    HostBitmap decoded;
    decoded.width = static_cast<int32_t>(width);
    decoded.height = static_cast<int32_t>(height);
    decoded.channels = 3;
    decoded.sample = HostBitmap::Sample::kFloat;
    decoded.bytes.resize(size);
    std::vector<uint8_t> scanline(4 * width);
    uint8_t* out = decoded.bytes.data();
    for (uint64_t y = 0; y < height; ++y) {
        if (!ReadScanline(in, scanline.data(), width)) return IMAGERESULT_FILESTRUCTURE;
        for (uint64_t x = 0; x < width; ++x, out += sizeof(float[3])) {
            const uint8_t* p = &scanline[4 * x];
            float rgb[3] = {0.0f, 0.0f, 0.0f};
            if (p[3] != 0) {
                const float scale = std::ldexp(1.0f, p[3] - kExponentBias);
                rgb[0] = p[0] * scale;
                rgb[1] = p[1] * scale;
                rgb[2] = p[2] * scale;
            }
            std::memcpy(out, rgb, sizeof rgb);
        }
    }
    bitmap = std::move(decoded);
    return IMAGERESULT_OK;
}

}  // namespace standin
