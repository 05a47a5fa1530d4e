#include "environment.h"

#include <windows.h>

#include "text.h"

namespace updater::internal {

namespace {

// The name ends at the first "=" after the first character: "=C:=C:\Apps" is named "=C:".
std::wstring_view entryName(std::wstring_view entry) {
  const size_t end = entry.find(L'=', 1);
  return entry.substr(0, end);
}

struct EnvironmentStrings {
  wchar_t* block = GetEnvironmentStringsW();
  ~EnvironmentStrings() {
    if (block != nullptr) FreeEnvironmentStringsW(block);
  }
};

}  // namespace

std::wstring environmentVariable(std::wstring_view name) {
  const std::wstring key(name);
  std::wstring value(256, L'\0');
  DWORD length = GetEnvironmentVariableW(key.c_str(), value.data(), static_cast<DWORD>(value.size()));
  if (length > value.size()) {
    value.resize(length);
    length = GetEnvironmentVariableW(key.c_str(), value.data(), static_cast<DWORD>(value.size()));
  }
  value.resize(length < value.size() ? length : 0);
  return value;
}

std::vector<std::wstring> currentEnvironment() {
  std::vector<std::wstring> entries;
  EnvironmentStrings strings;
  if (strings.block == nullptr) return entries;
  for (const wchar_t* entry = strings.block; *entry != L'\0';) {
    entries.emplace_back(entry);
    entry += entries.back().size() + 1;
  }
  return entries;
}

std::vector<std::wstring> withoutVariable(std::vector<std::wstring> entries, std::wstring_view name) {
  std::erase_if(entries, [&](const std::wstring& entry) { return equalIgnoringCase(entryName(entry), name); });
  return entries;
}

std::vector<std::wstring> childEnvironment(std::vector<std::wstring> entries, std::wstring_view systemRoot) {
  std::vector<std::wstring> result;
  bool hasSystemRoot = false;
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::wstring_view name = entryName(entries[i]);
    bool overriddenLater = false;
    for (size_t j = i + 1; j < entries.size() && !overriddenLater; ++j) {
      overriddenLater = equalIgnoringCase(name, entryName(entries[j]));
    }
    if (overriddenLater) continue;
    hasSystemRoot = hasSystemRoot || equalIgnoringCase(name, L"SYSTEMROOT");
    result.push_back(std::move(entries[i]));
  }
  if (!hasSystemRoot) result.push_back(L"SYSTEMROOT=" + std::wstring(systemRoot));
  return result;
}

std::wstring environmentBlock(const std::vector<std::wstring>& entries) {
  std::wstring block;
  for (const std::wstring& entry : entries) {
    block += entry;
    block += L'\0';
  }
  if (entries.empty()) block += L'\0';  // an empty block still needs two NULs
  block += L'\0';
  return block;
}

}  // namespace updater::internal
