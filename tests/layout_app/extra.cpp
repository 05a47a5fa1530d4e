// plugins\extra.dll of the layout application: loaded by its full path, it imports core.dll.
#include <windows.h>

extern "C" __declspec(dllimport) const wchar_t* coreVersion();

extern "C" __declspec(dllexport) const wchar_t* extraVersion() { return coreVersion(); }
