// The demo's own DLL, a new build in every version: the application imports it, and the loader
// takes it from the folder of the version that App.exe names.
#include <string>

extern "C" __declspec(dllexport) const wchar_t* demoCoreVersion() {
  static const std::wstring version = std::to_wstring(DEMO_VERSION);  // libstdc++ as a DLL
  return version.c_str();
}
