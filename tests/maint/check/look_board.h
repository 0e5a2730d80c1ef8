// SPDX-License-Identifier: MIT
// Boards for the tests of --check and --dry-run: generated ones, maintained ones that must
// check clean, copies that keep every date, and a record of every file's bytes and date.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/board.h"
#include "tests/support/snapshot.h"

namespace pellmere::maint::look_test {

// The day every run of these tests takes place on.
inline constexpr const char* kRunTime = "2026-12-22 10:00:00";

// Writes a generated board into `directory` (make_sample_board with `options`).
void GenerateBoard(const std::string& directory, const std::vector<std::string>& options = {});

// A generated board after a full maintenance run, with every file its list names put on
// disk first: the board a sysop has just looked after.
void MakeMaintainedBoard(const std::string& directory);

// Copies a board with the last-write time of every file.
void CopyBoard(const std::string& from, const std::string& to);

// Every file, link and directory under a directory, with its bytes and last-write time
// (to the nanosecond): what a look must leave exactly as it was.
using Snapshot = testing::Snapshot;
Snapshot TakeSnapshot(const std::string& directory);

// Runs swabdeck in `directory` on the test day.
testing::RunResult Swabdeck(const std::string& directory, const std::vector<std::string>& args,
                            const testing::Environment& extra = {});

// Parses a report; a document that is no JSON fails the test.
nlohmann::json ParseReport(const std::string& text);

// The host path of a board file named as the board names it (MSGS\MSG3.DAT).
std::string HostName(const std::string& directory, const std::string& dosName);

}  // namespace pellmere::maint::look_test
