// The kit's pure logic, declared for its tests; applications use host.h.
#pragma once

#include <string>
#include <vector>

namespace updater {

// The private copy's environment entries: the application's own without the updater's
// variables, and QUILLMERE_UPDATER_RESTART_ON_FAILURE=1 when asked.
std::vector<std::wstring> updaterEnvironmentEntries(std::vector<std::wstring> entries, bool restartOnFailure);

}  // namespace updater
