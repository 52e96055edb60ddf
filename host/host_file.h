// File writing of the stand-in host. A file is written under a temporary name in its target
// folder and renamed over the target only when it is closed after every write succeeded, so a
// failed or abandoned write never leaves a partial file under the final name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct HostFile {
    ~HostFile();
    std::string finalPath;
    std::string tempPath;
    int fd = -1;
    bool failed = false;
    int error = 0;  // errno of the first failure, 0 while none
};

namespace standin {

bool OpenForWrite(HostFile& file, const std::string& path);
bool WriteBytes(HostFile& file, const void* data, int64_t size);
// True when the file is complete under its final name; otherwise the temporary file is removed
// and an existing file of that name is left as it was.
bool Close(HostFile& file);
// Closes without committing and removes the temporary file.
void Abandon(HostFile& file);

// The failure of the last file whose open, write or close failed in this process, as the system
// names it (strerror). The plug-in frees its file objects and reports a failed write by path
// only; the host program adds this reason.
struct WriteFailure {
    std::string path;
    int error = 0;
};
std::optional<WriteFailure> LastWriteFailure();
void ForgetWriteFailure();

}  // namespace standin
