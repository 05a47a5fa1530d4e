# Writes the inventory of a version folder: for every file in it but inventory.dll (the assembly
# manifest and the files in subfolders too), a line "<SHA-256> <size> <path relative to the
# folder, with backslashes>" and a line feed, sorted by path. The lines list the files' bytes:
# make it again after anything signs them. Each output is written only where it changes.
#   cmake -D FOLDER=<version folder> -D OUTPUT=<text file> [-D RC=<.rc of inventory.dll> -D VERSION=<a.b.c.d>]
#         -P updater-inventory.cmake
cmake_minimum_required(VERSION 3.21)  # file(COPY_FILE … ONLY_IF_DIFFERENT)
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${FOLDER}" "${FOLDER}/*")
set(paths "")
foreach(file IN LISTS files)
  string(REPLACE "/" "\\" path "${file}")
  if(NOT path STREQUAL "inventory.dll")
    list(APPEND paths "${path}")
  endif()
endforeach()
list(SORT paths)  # by byte, with the separators the updater compares
set(text "")
foreach(path IN LISTS paths)
  string(REPLACE "\\" "/" file "${path}")
  file(SHA256 "${FOLDER}/${file}" hash)
  file(SIZE "${FOLDER}/${file}" size)
  string(APPEND text "${hash} ${size} ${path}\n")
endforeach()

function(write_if_different path content)
  file(WRITE "${path}.new" "${content}")
  file(COPY_FILE "${path}.new" "${path}" ONLY_IF_DIFFERENT)
  file(REMOVE "${path}.new")
endfunction()
write_if_different("${OUTPUT}" "${text}")
if(RC)
  # inventory.dll: a resource-only DLL holding the list, whose file version is the executable's.
  # The list's hash changes the .rc where the list changes, so that it is compiled again.
  string(SHA256 listed "${text}")
  string(REPLACE "." ", " commas "${VERSION}")
  string(CONCAT rc "// the inventory ${listed}\n#include <winver.h>\n\nINVENTORY RCDATA \"${OUTPUT}\"\n\n"
                  "VS_VERSION_INFO VERSIONINFO\nFILEVERSION ${commas}\nPRODUCTVERSION ${commas}\n"
                  "FILEOS VOS_NT_WINDOWS32\nFILETYPE VFT_DLL\nBEGIN\nEND\n")
  write_if_different("${RC}" "${rc}")
endif()
