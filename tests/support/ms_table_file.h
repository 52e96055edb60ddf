// The multiple-scattering table of the default haze, built once per test run and shared by the
// test processes of the run through a file under the test output folder. The file is keyed by
// the build (the test program's own GNU build id and the table's parameters) and checked on
// load (size, key, checksum of the entries); a process that finds no valid file builds its
// tables itself, as a test program run by hand does.
#pragma once

#include <memory>
#include <string>

#include "model/sky_tables.h"

namespace helio::testing {

inline constexpr double kSharedMsTableHaze = 1.0;  // the settings' default haze

// Writes table, BuildMsTable's result for haze, to path under this program's key: to a file
// beside it first, renamed into place, so that a reader never sees half a file. False when it
// cannot be written.
bool WriteMsTableFile(const std::string& path, double haze, const MsTable& table);

// The table in path when the file is whole and was written by this very program for haze,
// null otherwise (missing, short, long, another key, a changed entry).
std::shared_ptr<const MsTable> ReadMsTableFile(const std::string& path, double haze);

// Where this program keeps the run's shared table: HELIO_TEST_OUTPUT_DIR/<program>.ms-table.
// Empty when the folder is not set or the program carries no build id to key the file by.
std::string SharedMsTablePath(const std::string& program);

// The run's shared table as this process loaded it at start; null when it found none.
std::shared_ptr<const MsTable> SharedMsTable();

// The shared main's two uses. WriteSharedMsTable builds the table and writes it, as the run's
// fixture: 0 also when there is nowhere to write, for the tests then build their own.
// LoadSharedMsTable loads the file, null when there is none valid; SharedMsTable returns its
// result from then on.
int WriteSharedMsTable(const std::string& program);
std::shared_ptr<const MsTable> LoadSharedMsTable(const std::string& program);

}  // namespace helio::testing
