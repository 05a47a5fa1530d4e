// Linked into the MinGW-w64 build of updater.exe only: its entry point, and smaller stand-ins for
// the pieces of libstdc++ that the updater never uses.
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

// The program's entry point, in place of the runtime's start-up code (the program links with
// -nostartfiles), which does nothing the updater needs: it splits the command line into argv
// (the updater reads GetCommandLineW itself), runs the tables of static initialisers and exit
// handlers (the updater has no object with a dynamic initialiser or a static destructor, and
// registers no exit handler), applies pseudo-relocations (the program links with
// --disable-auto-import, so it has none), installs an exception filter for C signal handlers
// (none is installed) and sets the floating-point and stdio modes (neither is used). msvcrt.dll
// sets up its heap itself when it is loaded. wWinMain returns only after its own objects (the
// log) are closed.
extern "C" void __stdcall updaterEntry() {
  ExitProcess(static_cast<UINT>(wWinMain(GetModuleHandleW(nullptr), nullptr, GetCommandLineW(), SW_SHOWDEFAULT)));
}
