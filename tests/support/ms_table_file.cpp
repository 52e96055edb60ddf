/*
 * Saves and loads the multiple-scattering table as a binary file. The file holds a magic tag, a
 * three-word header (key, entry count, entry checksum) and the raw entries. Writes go to a
 * per-process temporary file that is then renamed into place. Reads reject any file whose size,
 * key, count or checksum differs. WriteSharedMsTable builds the table and writes it under the
 * shared path. LoadSharedMsTable reads that file into a process-wide pointer, which SharedMsTable
 * then returns.
 */
#include "tests/support/ms_table_file.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "tests/support/build_id.h"
#include "tests/support/byte_hash.h"
#include "tests/support/png_writer.h"
#include "tests/support/thread_pool.h"

namespace helio::testing {
namespace {

// File layout, native byte order: magic, key, entry count, checksum of the entries, then the
// entries' x, y, z doubles in table order.
constexpr char kTableMagic[8] = {'H', 'E', 'L', 'I', 'O', 'M', 'S', '1'};
constexpr size_t kEntryCount = static_cast<size_t>(MsTable::kRows) * MsTable::kColumns;
// The header is 8 magic bytes plus three 64-bit words: 32 bytes.
constexpr size_t kHeaderBytes = sizeof(kTableMagic) + 3 * sizeof(uint64_t);
constexpr size_t kPayloadBytes = kEntryCount * sizeof(Vec3);
static_assert(sizeof(Vec3) == 3 * sizeof(double), "entries are written as three doubles");

template <typename T>
void Append(std::vector<unsigned char>& bytes, const T& value) {
    const auto* p = reinterpret_cast<const unsigned char*>(&value);
    bytes.insert(bytes.end(), p, p + sizeof(T));
}

// The key hashes the build id, the haze bytes, the table's dimensions and the entry size. Any
// rebuild or change of shape therefore makes older files fail the check.
uint64_t FileKey(double haze) {
    std::vector<unsigned char> bytes = ProgramBuildId();
    Append(bytes, haze);
    Append(bytes, MsTable::kRows);
    Append(bytes, MsTable::kColumns);
    Append(bytes, sizeof(Vec3));
    return Fnv1a64(bytes.data(), bytes.size());
}

// Function-local static holding the table: LoadSharedMsTable sets it and SharedMsTable reads it.
std::shared_ptr<const MsTable>& Shared() {
    static std::shared_ptr<const MsTable> table;
    return table;
}

}  // namespace

bool WriteMsTableFile(const std::string& path, double haze, const MsTable& table) {
    if (table.entries.size() != kEntryCount) return false;
    // The checksum covers the raw entry bytes in memory order, matching what ReadMsTableFile
    // recomputes.
    const uint64_t header[3] = {FileKey(haze), kEntryCount,
                                Fnv1a64(table.entries.data(), kPayloadBytes)};
    // The process id suffix keeps concurrent writers of the same path from sharing one temporary
    // file.
    const std::string part = path + ".part" + std::to_string(::getpid());
    {
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        out.write(kTableMagic, sizeof(kTableMagic));
        out.write(reinterpret_cast<const char*>(header), sizeof(header));
        out.write(reinterpret_cast<const char*>(table.entries.data()),
                  static_cast<std::streamsize>(kPayloadBytes));
        // A failed write leaves the stream in a failed state, so the flush result reports any
        // earlier write error too.
        if (!out.flush()) {
            std::remove(part.c_str());
            return false;
        }
    }
    std::error_code ec;
    // The rename replaces any existing file at path in one step.
    std::filesystem::rename(part, path, ec);
    if (ec) std::remove(part.c_str());
    return !ec;
}

std::shared_ptr<const MsTable> ReadMsTableFile(const std::string& path, double haze) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return nullptr;
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in),
                                  std::istreambuf_iterator<char>()};
    // The exact size check rejects short and long files before any field is read.
    if (bytes.size() != kHeaderBytes + kPayloadBytes) return nullptr;
    if (std::memcmp(bytes.data(), kTableMagic, sizeof(kTableMagic)) != 0) return nullptr;
    uint64_t header[3];
    std::memcpy(header, bytes.data() + sizeof(kTableMagic), sizeof(header));
    if (header[0] != FileKey(haze) || header[1] != kEntryCount) return nullptr;
    auto table = std::make_shared<MsTable>();
    table->entries.resize(kEntryCount);
    std::memcpy(table->entries.data(), bytes.data() + kHeaderBytes, kPayloadBytes);
    // The checksum is recomputed on the copied entries, so a changed entry rejects the whole file.
    if (Fnv1a64(table->entries.data(), kPayloadBytes) != header[2]) return nullptr;
    return table;
}

std::string SharedMsTablePath(const std::string& program) {
    const std::string dir = TestOutputDirectory();
    // Without a build id there is no key to match, so there is no path.
    if (dir.empty() || ProgramBuildId().empty()) return {};
    return dir + "/" + std::filesystem::path(program).filename().string() + ".ms-table";
}

std::shared_ptr<const MsTable> SharedMsTable() {
    return Shared();
}

int WriteSharedMsTable(const std::string& program) {
    const std::string path = SharedMsTablePath(program);
    MsTable table;
    BuildMsTable(table, kSharedMsTableHaze, ThreadPool::Shared().AsParallelFor());
    // The table is built even when there is no path; a failed write is only reported, and the
    // function still returns 0.
    if (path.empty() || !WriteMsTableFile(path, kSharedMsTableHaze, table)) {
        std::fprintf(stderr, "no shared table written (%s); each test process builds its own\n",
                     path.empty() ? "no output folder or build id" : path.c_str());
    }
    return 0;
}

std::shared_ptr<const MsTable> LoadSharedMsTable(const std::string& program) {
    const std::string path = SharedMsTablePath(program);
    // Each call replaces the shared pointer. It becomes null when there is no path or the file
    // fails any check.
    Shared() = path.empty() ? nullptr : ReadMsTableFile(path, kSharedMsTableHaze);
    return Shared();
}

}  // namespace helio::testing
