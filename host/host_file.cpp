#include "host/host_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace standin {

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
    file.finalPath = path;
    if (path.empty() || path.back() == '/') return false;
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return false;
    const size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const std::string leaf = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string pattern = folder + (folder.back() == '/' ? "" : "/") + "." + leaf + ".tmp-XXXXXX";
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) return false;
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
        if (n <= 0) {
            file.failed = true;
            return false;
        }
        done += n;
    }
    return true;
}

bool Close(HostFile& file) {
    if (file.fd < 0) return false;
    bool ok = !file.failed && ::fsync(file.fd) == 0;
    ok = ::close(file.fd) == 0 && ok;
    file.fd = -1;
    if (ok && ::rename(file.tempPath.c_str(), file.finalPath.c_str()) == 0) {
        file.tempPath.clear();
        return true;
    }
    Abandon(file);
    return false;
}

}  // namespace standin

HostFile::~HostFile() {
    standin::Abandon(*this);
}
