// Move-only owners for the kernel handles the updater opens.
#pragma once

#include <windows.h>

#include <string_view>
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
using JobHandle = UniqueHandle<KernelObjectHandleTraits>;
using FileMappingHandle = UniqueHandle<KernelObjectHandleTraits>;

// Owns a view of a file mapped with MapViewOfFile and unmaps it when it goes out of scope: a
// mapped file cannot be replaced or deleted until then.
class FileView {
 public:
  FileView() = default;
  FileView(const void* view, size_t size) : view_(view), size_(size) {}
  FileView(FileView&& other) noexcept : view_(std::exchange(other.view_, nullptr)), size_(other.size_) {}
  FileView& operator=(FileView&& other) noexcept {
    reset();
    view_ = std::exchange(other.view_, nullptr);
    size_ = other.size_;
    return *this;
  }
  FileView(const FileView&) = delete;
  FileView& operator=(const FileView&) = delete;
  ~FileView() { reset(); }

  std::string_view bytes() const { return view_ != nullptr ? std::string_view(static_cast<const char*>(view_), size_) : std::string_view(); }

  void reset() {
    if (view_ != nullptr) UnmapViewOfFile(view_);
    view_ = nullptr;
    size_ = 0;
  }

 private:
  const void* view_ = nullptr;
  size_t size_ = 0;
};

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
