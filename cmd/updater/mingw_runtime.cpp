// Linked into the MinGW-w64 build of updater.exe only: smaller stand-ins for runtime pieces that
// the updater never uses.
//
// The updater is built without exceptions, so a throw from the standard library (memory that
// cannot be had, a length beyond max_size) already ends the process: nothing can catch it.
// libstdc++'s own throw helpers and its throwing operator new get there through the whole
// exception runtime, the logic_error classes and both std::string implementations, which made
// up more than half of the program. These versions end the process at once instead.
#include <windows.h>

#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

// Ends the process as a crash would: no handler runs, and Windows Error Reporting gets the
// failure with a stack it can walk. No message box either (msvcrt's abort shows one in a
// windowed program, and nobody may be there to close it).
[[noreturn]] void endProcess() {
  RaiseFailFastException(nullptr, nullptr, 0);
  std::_Exit(EXIT_FAILURE);  // not reached
}

}  // namespace

namespace std {

void __throw_bad_alloc() { endProcess(); }
void __throw_bad_array_new_length() { endProcess(); }
void __throw_length_error(const char*) { endProcess(); }
void __throw_logic_error(const char*) { endProcess(); }
void __throw_out_of_range_fmt(const char*, ...) { endProcess(); }

}  // namespace std

void* operator new(std::size_t size) {
  if (void* memory = std::malloc(size != 0 ? size : 1)) return memory;
  endProcess();
}

void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

// The runtime's own _matherr prints a report of a failed math function to standard error,
// and brings printf-style formatting and its texts along. The updater calls no math function,
// and a windowed program has nowhere to print: msvcrt's default handling (errno) is enough.
extern "C" int __cdecl _matherr(struct _exception*) { return 0; }

// The runtime's start-up applies "pseudo-relocations", which the linker emits only where code
// refers to data imported from a DLL without declaring it so. The updater links with
// --disable-auto-import, so any such reference fails at link time instead, and the list this
// pass would walk is empty: the pass, and the section-lookup helpers it needs, can go.
extern "C" void _pei386_runtime_relocator() {}

// The runtime's thread-local storage callback runs the destructors that threads registered
// for their thread-local variables (through winpthreads or emulated TLS). The updater has one
// thread and no thread-local variable with a destructor.
extern "C" BOOL WINAPI __mingw_TLScallback(HANDLE, DWORD, LPVOID) { return TRUE; }

// The runtime's unhandled-exception filter turns exceptions into C signals for handlers that
// signal() installed; the updater installs none, so the filter only ever passed them on to the
// filter that was there before it, and on to Windows Error Reporting. This one does just that.
extern "C" {
LPTOP_LEVEL_EXCEPTION_FILTER __mingw_oldexcpt_handler = nullptr;  // set by the start-up code
LONG CALLBACK _gnu_exception_handler(EXCEPTION_POINTERS* exception) {
  return __mingw_oldexcpt_handler != nullptr ? __mingw_oldexcpt_handler(exception) : EXCEPTION_CONTINUE_SEARCH;
}
}
