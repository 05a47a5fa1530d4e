#include "error.h"

#include "text.h"

namespace {

// FormatMessageW with FORMAT_MESSAGE_ALLOCATE_BUFFER hands back memory to LocalFree.
struct LocalBuffer {
  wchar_t* text = nullptr;
  ~LocalBuffer() { LocalFree(text); }
};

bool formatSystemMessage(DWORD code, DWORD language, std::wstring& message) {
  LocalBuffer buffer;
  const DWORD flags = FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  const DWORD length =
      FormatMessageW(flags, nullptr, code, language, reinterpret_cast<wchar_t*>(&buffer.text), 0, nullptr);
  if (length == 0) return false;
  message.assign(buffer.text, length);
  return true;
}

}  // namespace

std::wstring systemMessage(DWORD code) {
  constexpr DWORD kUsEnglish = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);
  std::wstring message;
  if (!formatSystemMessage(code, kUsEnglish, message) && !formatSystemMessage(code, 0, message)) {
    return L"winapi error #" + decimal(code);
  }
  while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n')) message.pop_back();
  return message;
}

Error fileError(std::wstring_view operation, std::wstring_view path, DWORD code) {
  std::wstring text(operation);
  text += L' ';
  text += path;
  text += L": ";
  text += systemMessage(code);
  return Error(std::move(text));
}

Error renameError(std::wstring_view from, std::wstring_view to, DWORD code) {
  std::wstring text = L"rename ";
  text += from;
  text += L' ';
  text += to;
  text += L": ";
  text += systemMessage(code);
  return Error(std::move(text));
}
