#include "error.h"

#include "text.h"

namespace updater::internal {

namespace {

// The message for `code` from the system's table, or from `module`'s when it is not null: US
// English where there is one, otherwise the default language, without the trailing line break.
bool formatMessage(HMODULE module, DWORD code, std::wstring& message) {
  constexpr DWORD kUsEnglish = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);
  const DWORD flags = FORMAT_MESSAGE_IGNORE_INSERTS | (module != nullptr ? FORMAT_MESSAGE_FROM_HMODULE : FORMAT_MESSAGE_FROM_SYSTEM);
  // The system's messages are a sentence or two; one that does not fit counts as none.
  wchar_t text[1024];
  for (DWORD language : {kUsEnglish, DWORD{0}}) {
    const DWORD length = FormatMessageW(flags, module, code, language, text, 1024, nullptr);
    if (length == 0) continue;
    message.assign(text, length);
    while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n')) message.pop_back();
    return true;
  }
  return false;
}

}  // namespace

std::wstring systemMessage(DWORD code) {
  std::wstring message;
  if (!formatMessage(nullptr, code, message)) return L"winapi error #" + decimal(code);
  return message;
}

std::wstring moduleMessage(HMODULE module, DWORD code) {
  std::wstring message;
  if (module != nullptr && formatMessage(module, code, message)) return message;
  return systemMessage(code);
}

Error exitError(std::wstring_view program, DWORD status) {
  std::wstring hex;
  appendHex(hex, status);
  std::wstring text = L"exit ";
  text += program;
  text += L": status 0x";
  text.append(hex, 8);  // the eight digits of the 32 bits
  // Statuses below this are a program's own exit codes, not the system's, and have no text.
  constexpr DWORD kFirstSystemStatus = 0x40000000;
  std::wstring message;
  if (status >= kFirstSystemStatus && formatMessage(GetModuleHandleW(L"ntdll.dll"), status, message)) {
    // ntdll's texts span lines ("{Title}\r\nBody"); a log line holds one.
    for (wchar_t& c : message) {
      if (c == L'\r' || c == L'\n') c = L' ';
    }
    text += L": " + message;
  }
  return Error(std::move(text), status);
}

Error fileError(std::wstring_view operation, std::wstring_view path, DWORD code) {
  std::wstring text(operation);
  text += L' ';
  text += path;
  text += L": ";
  // Some texts name the file themselves ("Bad EXE format for %1.").
  const std::wstring message = systemMessage(code);
  for (size_t i = 0; i < message.size(); ++i) {
    if (message[i] == L'%' && i + 1 < message.size() && message[i + 1] == L'1') {
      text += path;
      ++i;
    } else {
      text += message[i];
    }
  }
  return Error(std::move(text), code);
}

Error filledError(std::wstring_view pattern, std::initializer_list<std::wstring_view> values) {
  return Error(fillMessage(pattern, values));
}

Error renameError(std::wstring_view from, std::wstring_view to, DWORD code) {
  std::wstring text = L"rename ";
  text += from;
  text += L' ';
  text += to;
  text += L": ";
  text += systemMessage(code);
  return Error(std::move(text), code);
}

}  // namespace updater::internal
