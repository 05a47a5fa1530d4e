# The release step of updater_version_folder(), in two steps around the link of the release's
# inventory.dll, into RELEASE, a folder of its own:
#   RELEASE/<version>/<name>.exe, RELEASE/<version>/<name>.<version>/...   the release as built, signed
#   RELEASE/latest                                                           the version, and a line feed
# STEP=programs copies the executable and the laid-out folder (without inventory.dll) there anew,
# signs each program that carries no signature yet (its own publisher's stays), and writes the
# inventory of the signed files (RC, for inventory.dll); STEP=inventory puts INVENTORY (the DLL made
# of it) in the folder, signs it, and writes `latest` last. SIGN is the signing command, its parts
# separated by "|", to which the file is appended; empty for an unsigned release.
cmake_minimum_required(VERSION 3.21)
include("${LAYOUT}")
set(version_folder "${RELEASE}/${VERSION}")
set(folder "${version_folder}/${ASSEMBLY}")
string(REPLACE "|" ";" sign "${SIGN}")

# The value of the little-endian number of `bytes` bytes at `offset` in `file`.
function(read_number file offset bytes out)
  file(READ "${file}" hex OFFSET ${offset} LIMIT ${bytes} HEX)
  set(value 0)
  string(LENGTH "${hex}" length)
  while(length GREATER 0)
    math(EXPR length "${length} - 2")
    string(SUBSTRING "${hex}" ${length} 2 byte)
    math(EXPR value "${value} * 256 + 0x${byte}")
  endwhile()
  set(${out} ${value} PARENT_SCOPE)
endfunction()

# True in `out` where `file` is a program (MZ, then PE) that carries no signature yet: its
# certificate table is empty.
function(is_unsigned_program file out)
  set(${out} FALSE PARENT_SCOPE)
  file(SIZE "${file}" size)
  if(size LESS 256)
    return()
  endif()
  file(READ "${file}" magic LIMIT 2 HEX)
  read_number("${file}" 60 4 header)
  if(NOT magic STREQUAL "4d5a" OR header GREATER size)
    return()
  endif()
  file(READ "${file}" signature OFFSET ${header} LIMIT 4 HEX)
  math(EXPR optional "${header} + 24")
  read_number("${file}" ${optional} 2 kind)
  if(NOT signature STREQUAL "50450000" OR NOT (kind EQUAL 267 OR kind EQUAL 523))  # 0x10b, 0x20b
    return()
  endif()
  if(kind EQUAL 267)
    math(EXPR certificates "${optional} + 96 + 4 * 8 + 4")
  else()
    math(EXPR certificates "${optional} + 112 + 4 * 8 + 4")
  endif()
  read_number("${file}" ${certificates} 4 length)
  if(length EQUAL 0)
    set(${out} TRUE PARENT_SCOPE)
  endif()
endfunction()

function(sign_program file)
  is_unsigned_program("${file}" unsigned)
  if(NOT sign OR NOT unsigned)
    return()
  endif()
  execute_process(COMMAND ${sign} "${file}" RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "updater_version_folder: signing ${file} failed (${result})")
  endif()
endfunction()

if(STEP STREQUAL "programs")
  file(REMOVE_RECURSE "${version_folder}")
  file(MAKE_DIRECTORY "${folder}")
  file(COPY_FILE "${EXECUTABLE}" "${version_folder}/${NAME}.exe")
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${FOLDER}" "${FOLDER}/*")
  foreach(file IN LISTS files)
    if(file STREQUAL "inventory.dll")
      continue()
    endif()
    get_filename_component(parent "${folder}/${file}" DIRECTORY)
    file(MAKE_DIRECTORY "${parent}")
    file(COPY_FILE "${FOLDER}/${file}" "${folder}/${file}")
  endforeach()
  sign_program("${version_folder}/${NAME}.exe")
  foreach(file IN LISTS files)
    if(file MATCHES "\\.([dD][lL][lL]|[eE][xX][eE])$" AND EXISTS "${folder}/${file}")
      sign_program("${folder}/${file}")
    endif()
  endforeach()
  get_filename_component(work "${RC}" DIRECTORY)
  execute_process(COMMAND "${CMAKE_COMMAND}" -D "FOLDER=${folder}" -D "OUTPUT=${work}/inventory.txt" -D "RC=${RC}"
                          -D "VERSION=${VERSION}" -P "${CMAKE_CURRENT_LIST_DIR}/updater-inventory.cmake"
                  RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "updater_version_folder: the release's inventory could not be made")
  endif()
elseif(STEP STREQUAL "inventory")
  file(COPY_FILE "${INVENTORY}" "${folder}/inventory.dll")
  sign_program("${folder}/inventory.dll")
  file(WRITE "${RELEASE}/latest" "${VERSION}\n")  # last: a release is whole before it is named
  message(STATUS "The release ${VERSION} of ${NAME}: ${version_folder}")
else()
  message(FATAL_ERROR "updater-release.cmake: STEP must be programs or inventory, not \"${STEP}\"")
endif()
