// New versions that cannot run, for the probation tests. Built twice:
//   crashing_app          crashes at its start (an access violation, 0xC0000005)
//   missing_import_app    imports a function from a DLL that is nowhere to be found, so the
//                         loader ends it before it runs (0xC0000135)
#include <windows.h>

#ifdef BROKEN_BY_MISSING_IMPORT
extern "C" __declspec(dllimport) int absentFunction();
#endif

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
#ifdef BROKEN_BY_MISSING_IMPORT
  return absentFunction();
#else
  volatile int* nowhere = nullptr;
  *nowhere = 1;
  return 0;
#endif
}
