/*
 * Exports a greeting whose static storage keeps the returned pointer valid.
 */
#include <string>

extern "C" __declspec(dllexport) const wchar_t* greeting() {
  static const std::wstring text = L"hello from libgreet.dll";  // needs libstdc++
  return text.c_str();
}
