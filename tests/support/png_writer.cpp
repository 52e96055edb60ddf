/*
 * Builds a PNG entirely in memory. Each row gets filter byte 0, and the rows are wrapped in a zlib
 * stream of stored deflate blocks with an Adler-32 trailer. That stream goes in an IDAT chunk
 * between IHDR and IEND, each chunk closed by its CRC-32, and the file is written in one go.
 * TestOutputDirectory resolves and creates the folder named by HELIO_TEST_OUTPUT_DIR.
 */
#include "tests/support/png_writer.h"

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace helio::testing {
namespace {

constexpr size_t kMaxStoredBlock = 65535;  // bytes of one uncompressed deflate block

const std::array<uint32_t, 256>& CrcTable() {
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            // This is the reflected CRC-32 polynomial that PNG uses, precomputed for each byte
            // value.
            for (int k = 0; k < 8; ++k) c = (c & 1u) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[n] = c;
        }
        return t;
    }();
    return table;
}

uint32_t Crc(const std::vector<uint8_t>& bytes, size_t begin) {
    uint32_t c = 0xFFFFFFFFu;
    // The CRC runs from begin to the end of the vector, so a caller picks where it starts.
    for (size_t i = begin; i < bytes.size(); ++i) c = CrcTable()[(c ^ bytes[i]) & 0xFFu] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

void PutBigEndian(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v >> 24));
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

// type is sized for a four-letter literal plus its terminator; only the four letters are written.
void PutChunk(std::vector<uint8_t>& file, const char type[5], const std::vector<uint8_t>& data) {
    PutBigEndian(file, static_cast<uint32_t>(data.size()));
    const size_t typeStart = file.size();
    file.insert(file.end(), type, type + 4);
    file.insert(file.end(), data.begin(), data.end());
    // PNG's chunk CRC covers the type and data but not the length, which is why it starts at
    // typeStart.
    PutBigEndian(file, Crc(file, typeStart));
}

// A zlib stream of stored (uncompressed) deflate blocks.
std::vector<uint8_t> StoredZlib(const std::vector<uint8_t>& raw) {
    // This is a zlib header for deflate with no preset dictionary. Read as one big-endian value it
    // is a multiple of 31, as the header check requires.
    std::vector<uint8_t> z = {0x78, 0x01};
    size_t pos = 0;
    // The do-while loop means empty input still produces one final, empty block.
    do {
        // A stored block holds at most 65535 bytes. For example, 70000 bytes become blocks of
        // 65535 and 4465, and only the second is marked final.
        const size_t n = raw.size() - pos < kMaxStoredBlock ? raw.size() - pos : kMaxStoredBlock;
        const bool last = pos + n == raw.size();
        // The block header byte carries the final bit with block type 00, stored.
        z.push_back(last ? 1 : 0);
        z.push_back(static_cast<uint8_t>(n));
        z.push_back(static_cast<uint8_t>(n >> 8));
        // LEN and its ones' complement NLEN are written little-endian, as deflate specifies.
        z.push_back(static_cast<uint8_t>(~n));
        z.push_back(static_cast<uint8_t>(~n >> 8));
        z.insert(z.end(), raw.begin() + static_cast<std::ptrdiff_t>(pos),
                 raw.begin() + static_cast<std::ptrdiff_t>(pos + n));
        pos += n;
    } while (pos < raw.size());
    // Adler-32 is taken over the uncompressed data modulo 65521 and appended big-endian as (b <<
    // 16) | a.
    uint32_t a = 1, b = 0;
    for (uint8_t byte : raw) {
        a = (a + byte) % 65521u;
        b = (b + a) % 65521u;
    }
    PutBigEndian(z, (b << 16) | a);
    return z;
}

}  // namespace

bool WritePng(const std::string& path, int width, int height, int channels,
              const std::vector<uint8_t>& pixels) {
    if (width <= 0 || height <= 0 || (channels != 1 && channels != 3)) return false;
    const size_t rowBytes = static_cast<size_t>(width) * channels;
    // For example, a 4x2 RGB image needs 4*3*2 = 24 bytes.
    if (pixels.size() != rowBytes * height) return false;

    std::vector<uint8_t> raw;
    // Each row takes width*channels bytes plus one filter byte.
    raw.reserve((rowBytes + 1) * height);
    for (int y = 0; y < height; ++y) {
        raw.push_back(0);  // filter type: none
        const auto row = pixels.begin() + static_cast<std::ptrdiff_t>(rowBytes * y);
        raw.insert(raw.end(), row, row + static_cast<std::ptrdiff_t>(rowBytes));
    }

    std::vector<uint8_t> file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<uint8_t> header;
    PutBigEndian(header, static_cast<uint32_t>(width));
    PutBigEndian(header, static_cast<uint32_t>(height));
    header.push_back(8);                      // bits per channel
    header.push_back(channels == 1 ? 0 : 2);  // grey or RGB
    header.insert(header.end(), {0, 0, 0});   // deflate, adaptive filtering, no interlace
    PutChunk(file, "IHDR", header);
    PutChunk(file, "IDAT", StoredZlib(raw));
    PutChunk(file, "IEND", {});

    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(file.data()),
              static_cast<std::streamsize>(file.size()));
    // Any open or write failure leaves the stream failed, which returns false.
    return static_cast<bool>(out);
}

std::string TestOutputDirectory() {
    const char* dir = std::getenv("HELIO_TEST_OUTPUT_DIR");
    // An unset or empty variable means no output folder.
    if (!dir || !*dir) return {};
    std::error_code ec;
    // create_directories also succeeds when the folder already exists; only a real error gives an
    // empty result.
    std::filesystem::create_directories(dir, ec);
    if (ec) return {};
    return dir;
}

}  // namespace helio::testing
