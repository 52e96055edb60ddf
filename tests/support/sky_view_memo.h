// Stage 2 of a render fills the sky-view table, a pure function of the sun and moon
// directions, which of them is up, the haze, the moonlight and the multiple-scattering table.
// In most test renders it is the costliest stage (1.5 s of processor time for a day with the
// moon up in the optimised build, 9 s under AddressSanitizer), while the tests' skies repeat a
// few settings. The test pools recognise the stage's row body by its type and take the table
// from the run's memo (tests/support/run_memo.h).
#pragma once

#include <functional>

#include "model/sky_settings.h"
#include "tests/support/run_memo.h"

namespace helio {
struct FillSkyViewRow;
}

namespace helio::testing {

// The memo's key of a table: every input of the rows.
MemoKey SkyViewMemoKey(const FillSkyViewRow& rows);

// True when body is stage 2's row body over a whole lit table and the table has been filled:
// from the memo, or by runRows (the loop as the pool runs it) and then stored. False for any
// other loop, which is the caller's to run.
bool FillSkyViewRowsThroughMemo(int count, const ParallelBody& body,
                                const std::function<void()>& runRows);

}  // namespace helio::testing
