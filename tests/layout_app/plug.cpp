// plug.dll, the same in every version of the layout application: loaded by its bare name.
#include <windows.h>

extern "C" __declspec(dllexport) const wchar_t* plugVersion() { return L"plug"; }
