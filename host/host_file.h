// File writing of the stand-in host. A file is written under a temporary name in its target
// folder and renamed over the target only when it is closed after every write succeeded, so a
// failed or abandoned write never leaves a partial file under the final name.
#pragma once

#include <cstdint>
#include <string>

struct HostFile {
    ~HostFile();
    std::string finalPath;
    std::string tempPath;
    int fd = -1;
    bool failed = false;
};

namespace standin {

bool OpenForWrite(HostFile& file, const std::string& path);
bool WriteBytes(HostFile& file, const void* data, int64_t size);
// True when the file is complete under its final name; otherwise the temporary file is removed
// and an existing file of that name is left as it was.
bool Close(HostFile& file);
// Closes without committing and removes the temporary file.
void Abandon(HostFile& file);

}  // namespace standin
