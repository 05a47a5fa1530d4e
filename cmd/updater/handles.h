// Move-only owners for the kernel handles the updater opens.
#pragma once

#include <windows.h>

#include <utility>

namespace updater::internal {

// Owns one kernel handle and closes it when it goes out of scope. `Traits::invalid()`
// is the value the creating API returns on failure, which differs by kind of handle.
template <typename Traits>
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE handle) : handle_(handle) {}
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    reset(other.release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  bool valid() const { return handle_ != Traits::invalid(); }
  HANDLE get() const { return handle_; }

  HANDLE release() { return std::exchange(handle_, Traits::invalid()); }

  void reset(HANDLE handle = Traits::invalid()) {
    if (valid()) CloseHandle(handle_);
    handle_ = handle;
  }

 private:
  HANDLE handle_ = Traits::invalid();
};

// CreateFileW reports failure with INVALID_HANDLE_VALUE.
struct FileHandleTraits {
  static HANDLE invalid() { return INVALID_HANDLE_VALUE; }
};

// OpenProcess, CreateProcessW and DuplicateHandle's results are invalid at null.
struct KernelObjectHandleTraits {
  static HANDLE invalid() { return nullptr; }
};

using FileHandle = UniqueHandle<FileHandleTraits>;
using ProcessHandle = UniqueHandle<KernelObjectHandleTraits>;
using ThreadHandle = UniqueHandle<KernelObjectHandleTraits>;
using MutexHandle = UniqueHandle<KernelObjectHandleTraits>;
using EventHandle = UniqueHandle<KernelObjectHandleTraits>;

// Owns a module loaded with LoadLibraryExW and frees it when it goes out of scope: a program
// file mapped as data stays busy until then.
class LoadedModule {
 public:
  explicit LoadedModule(HMODULE module) : module_(module) {}
  LoadedModule(const LoadedModule&) = delete;
  LoadedModule& operator=(const LoadedModule&) = delete;
  ~LoadedModule() {
    if (module_ != nullptr) FreeLibrary(module_);
  }

  bool valid() const { return module_ != nullptr; }
  HMODULE get() const { return module_; }

 private:
  HMODULE module_;
};

}  // namespace updater::internal
