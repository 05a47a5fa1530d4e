// A plugin built without -static: it needs libstdc++ and libgcc as DLLs, from the version folder.
#include <string>

extern "C" __declspec(dllexport) const wchar_t* plugin() {
  static const std::wstring text = std::wstring(L"the plugin") + L" runs";
  return text.c_str();
}
