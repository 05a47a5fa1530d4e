# Lays out a version folder beside its executable, anew from what is declared: the build step of
# updater_version_folder(). Each file is copied where its content differs (never judged by its time
# stamp), and whatever the folder holds that is no longer declared goes, but inventory.dll, which
# the next step writes.
#   cmake -D LAYOUT=<the layout.cmake updater_version_folder() generated> -P updater-lay-out.cmake
cmake_minimum_required(VERSION 3.21)  # file(COPY_FILE … ONLY_IF_DIFFERENT)
include("${LAYOUT}")
file(MAKE_DIRECTORY "${FOLDER}")
set(placed "")   # relative paths
set(listed "")   # the DLLs at the folder's top, which the assembly manifest lists

# Copies `source` to `relative` in the folder, where it differs.
function(place source relative)
  if(relative IN_LIST placed)
    message(FATAL_ERROR "updater_version_folder: two files for ${ASSEMBLY}/${relative}, the second ${source}")
  endif()
  get_filename_component(folder "${FOLDER}/${relative}" DIRECTORY)
  file(MAKE_DIRECTORY "${folder}")
  file(COPY_FILE "${source}" "${FOLDER}/${relative}" ONLY_IF_DIFFERENT)
  set(placed ${placed} "${relative}" PARENT_SCOPE)
endfunction()

# A DLL keeps its place below the executable's folder (a plugin built into plugins/); any other
# goes to the top, where the loader takes it from by name.
foreach(dll IN LISTS DLLS)
  get_filename_component(name "${dll}" NAME)
  set(relative "${name}")
  string(FIND "${dll}" "${EXECUTABLE_FOLDER}/" below)
  if(below EQUAL 0)
    string(LENGTH "${EXECUTABLE_FOLDER}/" length)
    string(SUBSTRING "${dll}" ${length} -1 relative)
  endif()
  place("${dll}" "${relative}")
  if(relative STREQUAL name)
    list(APPEND listed "${name}")
  endif()
endforeach()
foreach(file IN LISTS FILES UPDATER)
  get_filename_component(name "${file}" NAME)
  place("${file}" "${name}")
endforeach()
foreach(directory IN LISTS DIRECTORIES)  # the folder itself, with what it holds
  get_filename_component(name "${directory}" NAME)
  file(GLOB_RECURSE inside LIST_DIRECTORIES false RELATIVE "${directory}" "${directory}/*")
  foreach(file IN LISTS inside)
    place("${directory}/${file}" "${name}/${file}")
  endforeach()
endforeach()

# The toolchain's runtime DLLs that any program of the folder imports, or those runtime DLLs do,
# at its top. Without objdump (MSVC) every runtime DLL the toolchain names goes in.
set(queue "${EXECUTABLE}")
foreach(relative IN LISTS placed)
  if(relative MATCHES "\\.([dD][lL][lL]|[eE][xX][eE])$")
    list(APPEND queue "${FOLDER}/${relative}")
  endif()
endforeach()
while(queue)
  list(POP_FRONT queue program)
  set(imports "")
  if(OBJDUMP)
    execute_process(COMMAND "${OBJDUMP}" -p "${program}" OUTPUT_VARIABLE headers ERROR_QUIET)
    string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${headers}")
    string(REPLACE "DLL Name: " "" imports "${imports}")
    string(TOLOWER "${imports}" imports)
  endif()
  foreach(library IN LISTS RUNTIME)
    get_filename_component(name "${library}" NAME)
    string(TOLOWER "${name}" lower)
    if((NOT OBJDUMP OR lower IN_LIST imports) AND NOT name IN_LIST placed)
      place("${library}" "${name}")
      list(APPEND listed "${name}")
      list(APPEND queue "${library}")
    endif()
  endforeach()
endwhile()

# The assembly's manifest: the loader takes each DLL it lists from this folder.
set(manifest "<assembly xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\">${IDENTITY}")
foreach(name IN LISTS listed)
  string(APPEND manifest "<file name=\"${name}\"/>")
endforeach()
string(APPEND manifest "</assembly>\n")
set(manifest_file "${FOLDER}/${ASSEMBLY}.manifest")
file(WRITE "${manifest_file}.new" "${manifest}")
file(COPY_FILE "${manifest_file}.new" "${manifest_file}" ONLY_IF_DIFFERENT)
file(REMOVE "${manifest_file}.new")
list(APPEND placed "${ASSEMBLY}.manifest" "inventory.dll")

# What is no longer declared goes, and the folders that leaves empty.
file(GLOB_RECURSE present LIST_DIRECTORIES false RELATIVE "${FOLDER}" "${FOLDER}/*")
foreach(relative IN LISTS present)
  if(NOT relative IN_LIST placed)
    file(REMOVE "${FOLDER}/${relative}")
  endif()
endforeach()
file(GLOB_RECURSE folders LIST_DIRECTORIES true RELATIVE "${FOLDER}" "${FOLDER}/*")
list(SORT folders ORDER DESCENDING)  # what is inside a folder before the folder
foreach(relative IN LISTS folders)
  if(IS_DIRECTORY "${FOLDER}/${relative}")
    file(GLOB inside "${FOLDER}/${relative}/*")
    if(NOT inside)
      file(REMOVE "${FOLDER}/${relative}")
    endif()
  endif()
endforeach()
