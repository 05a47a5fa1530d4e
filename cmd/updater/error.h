// The result of an operation that can fail: empty on success, a readable text on failure.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

class [[nodiscard]] Error {
 public:
  Error() = default;  // success
  explicit Error(std::wstring text) : text_(std::move(text)) {}

  // True when the operation failed.
  explicit operator bool() const { return !text_.empty(); }
  const std::wstring& text() const { return text_; }

 private:
  std::wstring text_;
};

// The system's text for an error code: US English where the system has it, otherwise the
// default language, without the trailing line break; "winapi error #N" when there is none.
std::wstring systemMessage(DWORD code);

// "<operation> <path>: <system message>", with the path exactly as the caller had it.
Error fileError(std::wstring_view operation, std::wstring_view path, DWORD code);

// "rename <from> <to>: <system message>".
Error renameError(std::wstring_view from, std::wstring_view to, DWORD code);
