#include "tests/support/sky_view_memo.h"

#include <cstdint>

#include "model/sky_tables.h"
#include "tests/support/byte_hash.h"
#include "tests/support/run_memo.h"

namespace helio::testing {

// The key below holds every input of a row; a new one must join it.
static_assert(sizeof(FillSkyViewRow) == 8 * sizeof(void*),
              "FillSkyViewRow has an input the sky-view key does not hold");

MemoKey SkyViewMemoKey(const FillSkyViewRow& rows) {
    MemoKey key("sky-view");
    key.Add(rows.sunUp).Add(rows.moonUp).Add(rows.sun).Add(rows.moon);
    key.Add(rows.haze).Add(rows.moonLight);
    const MsTable* ms = rows.msTable;
    const uint64_t msEntries = ms ? ms->entries.size() : 0;
    key.Add(msEntries);
    if (ms) key.Add(Fnv1a64(ms->entries.data(), ms->entries.size() * sizeof(Vec3)));
    return key;
}

bool FillSkyViewRowsThroughMemo(int count, const ParallelBody& body,
                                const std::function<void()>& runRows) {
    const FillSkyViewRow* rows = body.target<FillSkyViewRow>();
    if (rows == nullptr || count != SkyViewTable::kRows || !(rows->sunUp || rows->moonUp)) {
        return false;  // not stage 2, or a dark sky: its rows are only zeroed
    }
    std::vector<Vec3>& entries = rows->table.entries;
    if (entries.size() != static_cast<size_t>(SkyViewTable::kRows) * SkyViewTable::kColumns ||
        MemoDirectory().empty()) {
        return false;
    }
    Memoized(SkyViewMemoKey(*rows), entries.data(), entries.size() * sizeof(Vec3),
             [&](void*) { runRows(); });
    return true;
}

}  // namespace helio::testing
