# Writes the inventory of a version folder: for every file in it but inventory.dll (the assembly
# manifest and the files in subfolders too), a line "<SHA-256> <size> <path relative to the
# folder, with backslashes>" and a line feed, sorted by path. Run it after the files were signed:
# signing changes their bytes.
#   cmake -D FOLDER=<version folder> -D OUTPUT=<text file> -P updater-inventory.cmake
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
file(WRITE "${OUTPUT}" "${text}")
