#include "tests/support/run_memo.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "tests/support/build_id.h"
#include "tests/support/byte_hash.h"

namespace helio::testing {
namespace {

// File layout, native byte order: magic, the key's length and bytes (the program's build id,
// the kind, the inputs, the result's length), the checksum of the result, the result.
constexpr char kMemoMagic[8] = {'H', 'E', 'L', 'I', 'O', 'M', 'E', 'M'};

std::atomic<int> gMemoOff{0};
std::atomic<uint64_t> gPartFiles{0};

// A checksum of a result eight bytes at a time (a sky-view table is 6 MB): FNV-1a over words,
// with the high half folded down so that every input bit reaches the low bits.
uint64_t Checksum(const void* data, size_t bytes) {
    constexpr uint64_t kPrime = 1099511628211ull;
    const auto* p = static_cast<const unsigned char*>(data);
    uint64_t h = 14695981039346656037ull;
    size_t i = 0;
    for (; i + sizeof(uint64_t) <= bytes; i += sizeof(uint64_t)) {
        uint64_t word;
        std::memcpy(&word, p + i, sizeof word);
        h = (h ^ word) * kPrime;
        h ^= h >> 32;
    }
    for (; i < bytes; ++i) h = (h ^ p[i]) * kPrime;
    return h;
}

std::vector<unsigned char> FullKey(const MemoKey& key, size_t size) {
    std::vector<unsigned char> full = ProgramBuildId();
    full.insert(full.end(), key.Kind().begin(), key.Kind().end());
    full.push_back(0);
    full.insert(full.end(), key.Bytes().begin(), key.Bytes().end());
    const uint64_t length = size;
    const auto* p = reinterpret_cast<const unsigned char*>(&length);
    full.insert(full.end(), p, p + sizeof length);
    return full;
}

bool ReadAll(int fd, void* data, size_t bytes) {
    auto* p = static_cast<unsigned char*>(data);
    while (bytes > 0) {
        const ssize_t n = ::read(fd, p, bytes);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        bytes -= static_cast<size_t>(n);
    }
    return true;
}

bool WriteAll(int fd, const void* data, size_t bytes) {
    const auto* p = static_cast<const unsigned char*>(data);
    while (bytes > 0) {
        const ssize_t n = ::write(fd, p, bytes);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        bytes -= static_cast<size_t>(n);
    }
    return true;
}

// The file descriptor closed on every way out.
class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int Get() const { return fd_; }

  private:
    int fd_;
};

// The result stored at path for this key, into out; false when there is none whole.
bool ReadResult(const std::string& path, const std::vector<unsigned char>& key, void* out,
                size_t size) {
    const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.Get() < 0) return false;
    char magic[sizeof kMemoMagic];
    uint64_t keyLength = 0;
    if (!ReadAll(fd.Get(), magic, sizeof magic) ||
        std::memcmp(magic, kMemoMagic, sizeof kMemoMagic) != 0 ||
        !ReadAll(fd.Get(), &keyLength, sizeof keyLength) || keyLength != key.size()) {
        return false;
    }
    std::vector<unsigned char> stored(key.size());
    uint64_t checksum = 0;
    if (!ReadAll(fd.Get(), stored.data(), stored.size()) || stored != key ||
        !ReadAll(fd.Get(), &checksum, sizeof checksum) || !ReadAll(fd.Get(), out, size)) {
        return false;
    }
    unsigned char extra;
    return ::read(fd.Get(), &extra, 1) == 0 && Checksum(out, size) == checksum;
}

// Writes beside path first and renames into place, so that a reader never sees half a file.
void WriteResult(const std::string& path, const std::vector<unsigned char>& key, const void* data,
                 size_t size) {
    const std::string part = path + ".part" + std::to_string(::getpid()) + "-" +
                             std::to_string(gPartFiles.fetch_add(1));
    bool written = false;
    {
        const Fd fd(::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (fd.Get() < 0) return;
        const uint64_t keyLength = key.size();
        const uint64_t checksum = Checksum(data, size);
        written = WriteAll(fd.Get(), kMemoMagic, sizeof kMemoMagic) &&
                  WriteAll(fd.Get(), &keyLength, sizeof keyLength) &&
                  WriteAll(fd.Get(), key.data(), key.size()) &&
                  WriteAll(fd.Get(), &checksum, sizeof checksum) &&
                  WriteAll(fd.Get(), data, size);
    }
    if (!written || std::rename(part.c_str(), path.c_str()) != 0) std::remove(part.c_str());
}

// An exclusive lock on path (a file of its own beside the result), held for the lifetime of
// the object; none when the file cannot be made, which costs only a result computed twice.
class FileLock {
  public:
    explicit FileLock(const std::string& path)
        : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
        if (fd_.Get() < 0) return;
        while (::flock(fd_.Get(), LOCK_EX) != 0 && errno == EINTR) {
        }
    }

  private:
    Fd fd_;  // closing it releases the lock
};

std::string Hex(uint64_t v) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
    return text;
}

}  // namespace

MemoKey& MemoKey::AddBytes(const void* data, size_t bytes) {
    const auto* p = static_cast<const unsigned char*>(data);
    bytes_.insert(bytes_.end(), p, p + bytes);
    return *this;
}

std::string MemoDirectory() {
    static const std::string dir = [] {
        const char* output = std::getenv("HELIO_TEST_OUTPUT_DIR");
        if (!output || !*output || ProgramBuildId().empty()) return std::string();
        const std::string named = std::string(output) + "/memo";
        std::error_code ec;
        std::filesystem::create_directories(named, ec);
        return ec ? std::string() : named;
    }();
    return gMemoOff.load(std::memory_order_acquire) > 0 ? std::string() : dir;
}

namespace {

std::string PathOf(const std::string& dir, const MemoKey& key,
                   const std::vector<unsigned char>& full) {
    return dir + "/" + key.Kind() + "-" + Hex(Fnv1a64(full.data(), full.size()));
}

}  // namespace

std::string MemoPath(const MemoKey& key, size_t size) {
    const std::string dir = MemoDirectory();
    return dir.empty() ? std::string() : PathOf(dir, key, FullKey(key, size));
}

void Memoized(const MemoKey& key, void* out, size_t size,
              const std::function<void(void* out)>& compute) {
    const std::string dir = MemoDirectory();
    if (dir.empty()) {
        compute(out);
        return;
    }
    const std::vector<unsigned char> full = FullKey(key, size);
    const std::string path = PathOf(dir, key, full);
    const FileLock lock(path + ".lock");
    if (ReadResult(path, full, out, size)) return;
    compute(out);
    WriteResult(path, full, out, size);
}

ScopedMemoOff::ScopedMemoOff() {
    gMemoOff.fetch_add(1, std::memory_order_acq_rel);
}

ScopedMemoOff::~ScopedMemoOff() {
    gMemoOff.fetch_sub(1, std::memory_order_acq_rel);
}

}  // namespace helio::testing
