// The process environment, and the block handed to a child process.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace updater::internal {

// The variables by which the updater and the programs it starts speak: the name of the event a
// started program sets once it runs, and an application's requests to the updater.
inline constexpr wchar_t kRunningEventVariable[] = L"QUILLMERE_UPDATER_RUNNING_EVENT";
inline constexpr wchar_t kRestartOnFailureVariable[] = L"QUILLMERE_UPDATER_RESTART_ON_FAILURE";
// The application's request that the new version must report within a deadline, or count as
// not running.
inline constexpr wchar_t kRequireReportVariable[] = L"QUILLMERE_UPDATER_REQUIRE_REPORT";
// The application's request to prepare the new version while it runs: staged and checked beside
// the installed one, for a later update to take, and nothing an executable names changed.
inline constexpr wchar_t kPrepareVariable[] = L"QUILLMERE_UPDATER_PREPARE";

// A variable's value; "" when it is unset.
std::wstring environmentVariable(std::wstring_view name);

// The entries ("NAME=value") of this process's environment block, in order, including
// the per-drive entries whose names begin with "=".
std::vector<std::wstring> currentEnvironment();

// The entries without those named `name`, compared ignoring case.
std::vector<std::wstring> withoutVariable(std::vector<std::wstring> entries, std::wstring_view name);

// The entries a child gets: of names equal ignoring case only the last entry stays, the
// order is otherwise kept, and SYSTEMROOT is appended when missing, since Windows
// programs fail in odd ways without it.
std::vector<std::wstring> childEnvironment(std::vector<std::wstring> entries, std::wstring_view systemRoot);

// The entries as a CreateProcessW environment block: each ends with a NUL, the block with one more.
std::wstring environmentBlock(const std::vector<std::wstring>& entries);

}  // namespace updater::internal
