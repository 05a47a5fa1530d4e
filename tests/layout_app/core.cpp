// core.dll of a version of the layout application: it says which version it is.
#include <windows.h>

#define WIDE2(text) L##text
#define WIDE(text) WIDE2(text)

extern "C" __declspec(dllexport) const wchar_t* coreVersion() { return WIDE(LAYOUT_VERSION); }
