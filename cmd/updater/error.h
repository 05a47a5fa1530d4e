// The result of an operation that can fail: empty on success, a readable text on failure.
#pragma once

#include <windows.h>

#include <initializer_list>
#include <string>
#include <string_view>

namespace updater::internal {

class [[nodiscard]] Error {
 public:
  Error() = default;  // success
  explicit Error(std::wstring text, DWORD code = ERROR_SUCCESS) : text_(std::move(text)), code_(code) {}

  // True when the operation failed.
  explicit operator bool() const { return !text_.empty(); }
  const std::wstring& text() const { return text_; }
  // The system's error code behind the failure, where there is one.
  DWORD code() const { return code_; }

 private:
  std::wstring text_;
  DWORD code_ = ERROR_SUCCESS;
};

// The system's text for an error code: US English where the system has it, otherwise the
// default language, without the trailing line break; "winapi error #N" when there is none.
std::wstring systemMessage(DWORD code);

// The text of `module`'s message table for `code` (WinHTTP's, say), or the system's where it has
// none, as systemMessage gives it.
std::wstring moduleMessage(HMODULE module, DWORD code);

// "<operation> <path>: <system message>", with the path exactly as the caller had it, also in
// place of a "%1" in the message.
Error fileError(std::wstring_view operation, std::wstring_view path, DWORD code);

// An error whose text is `pattern` filled with `values` (see fillMessage), with no system code.
Error filledError(std::wstring_view pattern, std::initializer_list<std::wstring_view> values);

// "rename <from> <to>: <system message>".
Error renameError(std::wstring_view from, std::wstring_view to, DWORD code);

// "exit <program>: status 0x<8 hex digits>", and ": <text>" with ntdll's text for the status
// (an NTSTATUS such as 0xc0000135), on one line, where it has one: a program that ended when it
// should have gone on running.
Error exitError(std::wstring_view program, DWORD status);

}  // namespace updater::internal
