// The main of the test programs that render in their own process. Run with
// --write-shared-tables it builds the multiple-scattering table of the default haze and writes
// it for the run (the ctest fixture that the shards require). Otherwise it loads that table
// and puts it back in the cache before every test, so that the tests of this process render
// with it instead of building it again; a test of the cache itself empties the cache first.
#include <gtest/gtest.h>

#include <memory>
#include <string_view>
#include <utility>

#include "model/sky_tables.h"
#include "tests/support/ms_table_file.h"

namespace {

class SharedMsTableListener : public ::testing::EmptyTestEventListener {
  public:
    explicit SharedMsTableListener(std::shared_ptr<const helio::MsTable> table)
        : table_(std::move(table)) {}
    void OnTestStart(const ::testing::TestInfo&) override {
        if (helio::CachedMsTable() != table_) {
            helio::StoreMsTable(helio::testing::kSharedMsTableHaze, table_);
        }
    }

  private:
    std::shared_ptr<const helio::MsTable> table_;
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (argc == 2 && std::string_view(argv[1]) == "--write-shared-tables") {
        return helio::testing::WriteSharedMsTable(argv[0]);
    }
    if (std::shared_ptr<const helio::MsTable> table = helio::testing::LoadSharedMsTable(argv[0])) {
        ::testing::UnitTest::GetInstance()->listeners().Append(
            new SharedMsTableListener(std::move(table)));
    }
    return RUN_ALL_TESTS();
}
