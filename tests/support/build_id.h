// The GNU build id of the running test program: another build, or a build of other code, of
// the same program has another one. Files that one process of a test run leaves for the next
// are keyed by it.
#pragma once

#include <vector>

namespace helio::testing {

// Empty when the program carries none (linked without --build-id).
const std::vector<unsigned char>& ProgramBuildId();

}  // namespace helio::testing
