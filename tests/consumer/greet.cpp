// A DLL of the application's own, which needs no runtime DLL.
extern "C" __declspec(dllexport) const wchar_t* greeting() { return L"hello from libgreet.dll"; }
