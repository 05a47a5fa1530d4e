// The file replacement step that main.cpp runs, declared here so that tests can reach it.
#pragma once

#include <string_view>

#include "error.h"

// Copies the content of `source` into `destination`, creating it or emptying it first.
// Only the content is copied: no time stamps, attributes or security of the source.
Error copyFile(std::wstring_view source, std::wstring_view destination);
