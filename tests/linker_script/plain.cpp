// A program that links with updater.exe's linker script: it has no static constructor.
#include <windows.h>
extern "C" void __stdcall start() { ExitProcess(0); }
