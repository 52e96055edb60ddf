#include "host/host_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <mutex>

namespace standin {
namespace {

// The longest name of a folder entry on the file systems the host writes to (ext4, xfs, tmpfs).
constexpr size_t kMaxLeafBytes = NAME_MAX;
constexpr const char* kTempSuffix = ".tmp-XXXXXX";

std::mutex failureMutex;
std::optional<WriteFailure> lastFailure;

bool Fail(HostFile& file, int error) {
    file.failed = true;
    if (file.error == 0) file.error = error != 0 ? error : EIO;
    std::lock_guard lock(failureMutex);
    lastFailure = WriteFailure{file.finalPath, file.error};
    return false;
}

}  // namespace

void Abandon(HostFile& file) {
    if (file.fd >= 0) {
        ::close(file.fd);
        file.fd = -1;
    }
    if (!file.tempPath.empty()) {
        ::unlink(file.tempPath.c_str());
        file.tempPath.clear();
    }
}

bool OpenForWrite(HostFile& file, const std::string& path) {
    Abandon(file);
    file.failed = false;
    file.error = 0;
    file.finalPath = path;
    if (path.empty()) return Fail(file, ENOENT);
    if (path.back() == '/') return Fail(file, EISDIR);
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return Fail(file, EISDIR);
    const size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
    // The temporary name is the target's, cut so that it is never longer than the target may
    // be: a name that fits is never refused for its temporary. A target that does not fit
    // fails at the rename with the system's reason.
    const size_t suffix = std::char_traits<char>::length(kTempSuffix);
    const size_t kept = std::min(leaf.size(), kMaxLeafBytes - 1 - suffix);
    std::string pattern =
        folder + (folder.back() == '/' ? "" : "/") + "." + leaf.substr(0, kept) + kTempSuffix;
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) return Fail(file, errno);
    ::fchmod(fd, 0644);
    file.fd = fd;
    file.tempPath = pattern;
    return true;
}

bool WriteBytes(HostFile& file, const void* data, int64_t size) {
    if (file.fd < 0 || file.failed) return false;
    const auto* bytes = static_cast<const unsigned char*>(data);
    int64_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(file.fd, bytes + done, static_cast<size_t>(size - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return Fail(file, n < 0 ? errno : ENOSPC);
        done += n;
    }
    return true;
}

bool Close(HostFile& file) {
    if (file.fd < 0) return false;
    bool ok = !file.failed;
    if (ok && ::fsync(file.fd) != 0) ok = Fail(file, errno);
    if (::close(file.fd) != 0 && ok) ok = Fail(file, errno);
    file.fd = -1;
    if (ok && ::rename(file.tempPath.c_str(), file.finalPath.c_str()) == 0) {
        file.tempPath.clear();
        return true;
    }
    if (ok) Fail(file, errno);
    Abandon(file);
    return false;
}

std::optional<WriteFailure> LastWriteFailure() {
    std::lock_guard lock(failureMutex);
    return lastFailure;
}

void ForgetWriteFailure() {
    std::lock_guard lock(failureMutex);
    lastFailure.reset();
}

}  // namespace standin

HostFile::~HostFile() {
    standin::Abandon(*this);
}
