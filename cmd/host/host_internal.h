// The kit's pure logic, declared for its tests; applications use host.h.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "updater/host.h"

namespace updater::internal {

// The private copy's environment entries: the application's own without the updater's
// variables, and QUILLMERE_UPDATER_RESTART_ON_FAILURE=1 when asked.
std::vector<std::wstring> updaterEnvironmentEntries(std::vector<std::wstring> entries, bool restartOnFailure);

// A run's lines from its output (the header line first), without their time stamps.
std::vector<std::wstring> runLines(std::string_view output);

// How a run ended, from its lines, which are the updater's own fixed texts: Succeeded after
// "更新完成!", Failed with the failure its failure line names, Failed with Interrupted when it
// has neither (it was ended before its last line).
struct RunVerdict {
  LastUpdate::Outcome outcome = LastUpdate::Outcome::None;
  LastUpdate::Failure failure = LastUpdate::Failure::None;
};
RunVerdict judgeRun(const std::vector<std::wstring>& lines);

}  // namespace updater::internal
