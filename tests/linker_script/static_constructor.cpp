// A program with a static constructor, which updater.exe's linker script must refuse.
#include <windows.h>
namespace { struct Constructed { Constructed() { GetTickCount(); } } constructedAtStart; }
extern "C" void __stdcall start() { ExitProcess(0); }
