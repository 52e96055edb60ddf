/*
 * Reads the GNU build-id note of the main program once, walking the loaded program headers with
 * dl_iterate_phdr, and caches the bytes in a function-local static; the result is empty when no
 * such note is found.
 */
#include "tests/support/build_id.h"

#include <link.h>

#include <cstring>

namespace helio::testing {
namespace {

std::vector<unsigned char> ReadProgramBuildId() {
    std::vector<unsigned char> id;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* out) -> int {
            auto& result = *static_cast<std::vector<unsigned char>*>(out);
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& ph = info->dlpi_phdr[i];
                if (ph.p_type != PT_NOTE) continue;
                // A segment's run-time address is the object's load offset plus its virtual
                // address.
                const auto* p = reinterpret_cast<const unsigned char*>(info->dlpi_addr + ph.p_vaddr);
                const unsigned char* const end = p + ph.p_memsz;
                while (p + sizeof(ElfW(Nhdr)) <= end) {
                    ElfW(Nhdr) note;
                    std::memcpy(&note, p, sizeof(note));
                    const unsigned char* name = p + sizeof(note);
                    // Name and descriptor are each padded to 4 bytes: with the 4-byte name "GNU"
                    // and its terminator, the descriptor starts 16 bytes after the note's start,
                    // right after the 12-byte header and the name.
                    const unsigned char* desc = name + ((note.n_namesz + 3) & ~3u);
                    if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 &&
                        std::memcmp(name, "GNU", 4) == 0 && desc + note.n_descsz <= end) {
                        result.assign(desc, desc + note.n_descsz);
                        return 1;
                    }
                    p = desc + ((note.n_descsz + 3) & ~3u);
                }
            }
            // Any nonzero return stops dl_iterate_phdr, so only the first object reported is
            // searched.
            return 1;  // the first object is the main program; the libraries do not count
        },
        &id);
    return id;
}

}  // namespace

const std::vector<unsigned char>& ProgramBuildId() {
    static const std::vector<unsigned char> id = ReadProgramBuildId();
    return id;
}

}  // namespace helio::testing
