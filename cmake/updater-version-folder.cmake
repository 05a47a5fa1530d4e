# updater_version_folder(<target> VERSION <a.b.c.d>
#                        [DLLS <DLL targets, imported DLL targets or DLL files>...]
#                        [FILES <files>...] [DIRECTORIES <folders>...]
#                        [DESTINATION <install folder>]   # bin when not given
#                        [NO_INSTALL])                   # a build that is never shipped (a demo, a test)
#
# Puts the executable <target> in the version-folder layout that updater.exe switches in one
# rename: <target>'s embedded manifest names the private assembly "<name>.<a.b.c.d>" (merged with
# the target's own .manifest source, where it has one), and a folder of that name beside the
# executable holds the assembly's manifest (one <file> per DLL at its top), the DLLs, the
# toolchain's runtime DLLs that any program in it imports, the files, the folders, the kit's
# updater.exe, and inventory.dll, the list of its files and their SHA-256 that updater.exe checks.
#
# Targets:
#   <target>_layout   (every build) lays the folder out anew from what is declared: each file
#                     copied where its content differs, what is no longer declared removed
#   <target>_inventory (every build) writes <folder>\inventory.dll
#   <target>_release  the release, in a folder of its own (UPDATER_RELEASE_DIRECTORY, by default
#                     <build>/release): <version>/<name>.exe and <version>/<folder>/, each program
#                     signed with UPDATER_SIGN_COMMAND (the file is its last argument) where it
#                     carries no signature yet, then the inventory of the signed files, signed too,
#                     and the file `latest` naming the version. A later build never touches it.
#
# The executable gets a version resource of <a.b.c.d> where it has none of its own, and it and
# the DLL targets named are linked without a time stamp, so that a clean build of an unchanged
# file gives the same bytes.
include_guard(GLOBAL)
set(_UPDATER_MODULE_DIR "${CMAKE_CURRENT_LIST_DIR}")
set(UPDATER_SIGN_COMMAND "" CACHE STRING "Signs a program in place: the command, to which the file is appended")
set(UPDATER_RELEASE_DIRECTORY "${CMAKE_BINARY_DIR}/release" CACHE PATH "Where <target>_release writes the releases")

# Writes `content` to `path` only where it differs, so that nothing is rebuilt for nothing.
function(_updater_write_if_different path content)
  file(WRITE "${path}.new" "${content}")
  file(COPY_FILE "${path}.new" "${path}" ONLY_IF_DIFFERENT)
  file(REMOVE "${path}.new")
endfunction()

# The processor architecture of the programs the target makes, as assembly identities name it.
function(_updater_architecture out)
  if(CMAKE_CXX_COMPILER_ARCHITECTURE_ID)  # MSVC: the target's, whatever the host
    set(processor "${CMAKE_CXX_COMPILER_ARCHITECTURE_ID}")
  elseif(CMAKE_SIZEOF_VOID_P EQUAL 4)
    set(processor x86)
  else()
    set(processor "${CMAKE_SYSTEM_PROCESSOR}")
  endif()
  string(TOLOWER "${processor}" processor)
  if(processor MATCHES "^(x64|x86_64|amd64)$")
    set(${out} amd64 PARENT_SCOPE)
  elseif(processor MATCHES "^(x86|i[3-6]86)$")
    set(${out} x86 PARENT_SCOPE)
  elseif(processor MATCHES "^(arm64|aarch64)$")
    set(${out} arm64 PARENT_SCOPE)
  else()
    message(FATAL_ERROR "updater_version_folder: cannot tell the processor architecture of \"${processor}\"")
  endif()
endfunction()

# A resource-only DLL named inventory.dll made of `rc` (which the build writes) into `folder`.
function(_updater_inventory_dll name rc folder)
  add_library(${name} SHARED EXCLUDE_FROM_ALL "${rc}")
  set_target_properties(${name} PROPERTIES OUTPUT_NAME inventory PREFIX "" LINKER_LANGUAGE CXX
                        RUNTIME_OUTPUT_DIRECTORY "${folder}" ARCHIVE_OUTPUT_DIRECTORY "${folder}")
  if(MSVC)
    target_link_options(${name} PRIVATE /NOENTRY /Brepro)
  else()
    target_link_options(${name} PRIVATE -nostdlib -Wl,--entry=0 -s -Wl,--no-insert-timestamp)  # no code, no time stamp
  endif()
endfunction()

# Where an imported target's file is, in any configuration it has.
function(_updater_imported_location target out)
  get_target_property(location ${target} IMPORTED_LOCATION)
  if(NOT location)
    get_target_property(configurations ${target} IMPORTED_CONFIGURATIONS)
    foreach(configuration IN LISTS configurations)
      string(TOUPPER "${configuration}" configuration)
      get_target_property(location ${target} IMPORTED_LOCATION_${configuration})
      if(location)
        break()
      endif()
    endforeach()
  endif()
  set(${out} "${location}" PARENT_SCOPE)
endfunction()

# Fails the configuration where `file` (what `what` names) is no DLL: an import library names the
# DLL it is for, which is what the folder needs.
function(_updater_require_dll target what file)
  if(file MATCHES "\\.([dD][lL][lL])$")
    return()
  endif()
  if(file MATCHES "(\\.[dD][lL][lL]\\.a|\\.lib|\\.a)$")
    set(hint "")
    find_program(_UPDATER_DLLTOOL NAMES ${CMAKE_C_LIBRARY_ARCHITECTURE}-dlltool x86_64-w64-mingw32-dlltool dlltool)
    if(_UPDATER_DLLTOOL)
      execute_process(COMMAND "${_UPDATER_DLLTOOL}" --identify "${file}" OUTPUT_VARIABLE dll
                      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      get_filename_component(folder "${file}" DIRECTORY)
      get_filename_component(prefix "${folder}" DIRECTORY)
      find_file(found NAMES "${dll}" PATHS "${prefix}/bin" "${folder}" NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH NO_CACHE)
      if(dll AND found)
        set(hint " It is the import library of ${dll}: name that file (${found}), or an imported target whose IMPORTED_LOCATION it is.")
      elseif(dll)
        set(hint " It is the import library of ${dll}: name that file, usually in the package's bin or lib folder.")
      endif()
    endif()
    message(FATAL_ERROR "updater_version_folder(${target}): DLLS ${what} is ${file}, an import library, not a DLL.${hint}")
  endif()
  message(FATAL_ERROR "updater_version_folder(${target}): DLLS ${what} is ${file}, which is not a DLL")
endfunction()

# The manifest `content` with the dependency on the private assembly `assembly` added once, in the
# namespace prefix of its own root element; nothing in it is expanded.
function(_updater_merge_manifest own content identity assembly out)
  string(REGEX MATCHALL "</([A-Za-z_][-A-Za-z0-9._]*:)?assembly[ \t\r\n]*>" closings "${content}")
  if(NOT closings)
    message(FATAL_ERROR "updater_version_folder: ${own} has no </assembly>")
  endif()
  list(GET closings -1 closing)
  string(REGEX REPLACE "^</(.*)assembly.*$" "\\1" prefix "${closing}")
  string(REPLACE "." "\\." pattern "${assembly}")
  if(content MATCHES "name[ \t\r\n]*=[ \t\r\n]*[\"']${pattern}[\"']")
    set(${out} "${content}" PARENT_SCOPE)  # it names the folder already
    return()
  endif()
  string(REPLACE "<assemblyIdentity" "<${prefix}assemblyIdentity" identity "${identity}")
  set(dependency "<${prefix}dependency><${prefix}dependentAssembly>${identity}</${prefix}dependentAssembly></${prefix}dependency>")
  string(FIND "${content}" "${closing}" end REVERSE)
  string(SUBSTRING "${content}" 0 ${end} head)
  string(SUBSTRING "${content}" ${end} -1 tail)
  set(${out} "${head}${dependency}${tail}" PARENT_SCOPE)
endfunction()

function(updater_version_folder target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "NO_INSTALL" "VERSION;DESTINATION" "DLLS;FILES;DIRECTORIES")
  if(NOT arg_VERSION MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)\\.([0-9]+)$")
    message(FATAL_ERROR "updater_version_folder(${target}): VERSION must be a.b.c.d, not \"${arg_VERSION}\"")
  endif()
  set(version_commas "${CMAKE_MATCH_1}, ${CMAKE_MATCH_2}, ${CMAKE_MATCH_3}, ${CMAKE_MATCH_4}")
  get_target_property(name ${target} OUTPUT_NAME)
  if(NOT name)
    set(name ${target})
  endif()
  set(assembly "${name}.${arg_VERSION}")
  set(work "${CMAKE_CURRENT_BINARY_DIR}/${target}.version-folder")
  file(MAKE_DIRECTORY "${work}")
  _updater_architecture(architecture)
  set(identity "<assemblyIdentity type=\"win32\" name=\"${assembly}\" version=\"${arg_VERSION}\" processorArchitecture=\"${architecture}\"/>")
  set(namespace "xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\"")

  # The executable's manifest and version resource. The MSVC linker merges every .manifest source
  # of a target; for MinGW-w64 the dependency is merged into the target's own .manifest source and
  # the whole is embedded as the resource RT_MANIFEST 1 (so the target must embed none of its own).
  get_target_property(sources ${target} SOURCES)
  set(manifest "<assembly ${namespace}></assembly>")
  set(own_manifest "")
  set(own_version FALSE)
  foreach(source IN LISTS sources)
    get_filename_component(path "${source}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    if(source MATCHES "\\.manifest$" AND NOT MSVC)
      if(own_manifest)
        message(FATAL_ERROR "updater_version_folder(${target}): MinGW-w64 embeds one manifest, and ${target} has two: ${own_manifest}, ${path}")
      endif()
      set(own_manifest "${path}")
      file(READ "${path}" manifest)
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${path}")
      set_source_files_properties("${source}" TARGET_DIRECTORY ${target} PROPERTIES HEADER_FILE_ONLY TRUE)
    elseif(source MATCHES "\\.[rR][cC]$" AND EXISTS "${path}")
      # Its own version resource wins; it must say the version the folder's name carries.
      file(READ "${path}" rc)
      set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${path}")
      if(rc MATCHES "VERSIONINFO")
        set(own_version TRUE)
        if(rc MATCHES "FILEVERSION[ \t]+([0-9]+)[ \t]*,[ \t]*([0-9]+)[ \t]*,[ \t]*([0-9]+)[ \t]*,[ \t]*([0-9]+)")
          set(found "${CMAKE_MATCH_1}.${CMAKE_MATCH_2}.${CMAKE_MATCH_3}.${CMAKE_MATCH_4}")
          if(NOT found STREQUAL arg_VERSION)
            message(FATAL_ERROR "updater_version_folder(${target}): ${path} gives the file version ${found}, not VERSION ${arg_VERSION}: a signed release is refused unless they are the same")
          endif()
        else()
          message(WARNING "updater_version_folder(${target}): cannot read the file version of ${path}: it must be ${arg_VERSION}")
        endif()
      endif()
    endif()
  endforeach()
  set(rc "")
  if(MSVC)
    _updater_write_if_different("${work}/dependency.manifest" "<assembly ${namespace}><dependency><dependentAssembly>${identity}</dependentAssembly></dependency></assembly>\n")
    target_sources(${target} PRIVATE "${work}/dependency.manifest")
  else()
    _updater_merge_manifest("${own_manifest}" "${manifest}" "${identity}" "${assembly}" manifest)
    _updater_write_if_different("${work}/${name}.manifest" "${manifest}")
    string(APPEND rc "1 24 \"${work}/${name}.manifest\"\n")
  endif()
  if(NOT own_version)
    string(APPEND rc "#include <winver.h>\n1 VERSIONINFO\nFILEVERSION ${version_commas}\nPRODUCTVERSION ${version_commas}\n"
                     "FILEOS VOS_NT_WINDOWS32\nFILETYPE VFT_APP\nBEGIN\n  BLOCK \"StringFileInfo\"\n  BEGIN\n"
                     "    BLOCK \"040904B0\"\n    BEGIN\n      VALUE \"FileVersion\", \"${arg_VERSION}\"\n"
                     "      VALUE \"ProductVersion\", \"${arg_VERSION}\"\n      VALUE \"OriginalFilename\", \"${name}.exe\"\n"
                     "    END\n  END\n  BLOCK \"VarFileInfo\"\n  BEGIN\n    VALUE \"Translation\", 0x409, 1200\n  END\nEND\n")
  endif()
  if(rc)
    _updater_write_if_different("${work}/version-folder.rc" "${rc}")
    if(NOT MSVC)
      set_source_files_properties("${work}/version-folder.rc" PROPERTIES OBJECT_DEPENDS "${work}/${name}.manifest")
    endif()
    target_sources(${target} PRIVATE "${work}/version-folder.rc")
  endif()

  # The same bytes from every clean build: no time stamp in the executable or the DLLs it brings.
  set(reproducible ${target})
  set(dlls "")
  set(built "")
  foreach(dll IN LISTS arg_DLLS)
    if(TARGET ${dll})
      get_target_property(type ${dll} TYPE)
      get_target_property(imported ${dll} IMPORTED)
      if(imported)
        _updater_imported_location(${dll} location)
        _updater_require_dll(${target} "${dll}" "${location}")
        list(APPEND dlls "$<TARGET_FILE:${dll}>")
      elseif(type STREQUAL "SHARED_LIBRARY" OR type STREQUAL "MODULE_LIBRARY")
        list(APPEND dlls "$<TARGET_FILE:${dll}>")
        list(APPEND built ${dll})
        list(APPEND reproducible ${dll})
      else()
        message(FATAL_ERROR "updater_version_folder(${target}): DLLS ${dll} is a ${type}, not a DLL")
      endif()
    else()
      get_filename_component(dll "${dll}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
      _updater_require_dll(${target} "${dll}" "${dll}")
      list(APPEND dlls "${dll}")
    endif()
  endforeach()
  foreach(program IN LISTS reproducible)
    if(MSVC)
      target_compile_options(${program} PRIVATE /Brepro)
      target_link_options(${program} PRIVATE /Brepro)
    elseif(MINGW)
      target_link_options(${program} PRIVATE -Wl,--no-insert-timestamp)
    endif()
  endforeach()
  set(files "")
  foreach(file IN LISTS arg_FILES)
    get_filename_component(file "${file}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND files "${file}")
  endforeach()
  set(directories "")
  foreach(directory IN LISTS arg_DIRECTORIES)
    get_filename_component(directory "${directory}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND directories "${directory}")
  endforeach()
  set(updater "")
  if(TARGET updater::updater)
    set(updater "$<TARGET_FILE:updater::updater>")
    get_target_property(aliased updater::updater ALIASED_TARGET)
    if(aliased)
      list(APPEND built ${aliased})  # this project builds it too
    endif()
  endif()
  # The runtime DLLs a program may import, and where the toolchain keeps them.
  set(runtime "")
  if(MSVC)
    set(CMAKE_INSTALL_SYSTEM_RUNTIME_LIBS_SKIP TRUE)
    include(InstallRequiredSystemLibraries)
    set(runtime "${CMAKE_INSTALL_SYSTEM_RUNTIME_LIBS}")
  elseif(MINGW)
    foreach(library libstdc++-6.dll libgcc_s_seh-1.dll libgcc_s_dw2-1.dll libwinpthread-1.dll)
      execute_process(COMMAND "${CMAKE_CXX_COMPILER}" -print-file-name=${library} OUTPUT_VARIABLE path
                      OUTPUT_STRIP_TRAILING_WHITESPACE)
      if(NOT IS_ABSOLUTE "${path}")  # not beside the compiler's libraries: look where Debian keeps it
        file(GLOB path "/usr/x86_64-w64-mingw32/lib/${library}" "/usr/i686-w64-mingw32/lib/${library}")
      endif()
      if(path)
        list(APPEND runtime "${path}")
      endif()
    endforeach()
  endif()
  set(layout "${work}/$<CONFIG>/layout.cmake")
  file(GENERATE OUTPUT "${layout}" CONTENT "\
set(FOLDER [[$<TARGET_FILE_DIR:${target}>/${assembly}]])
set(EXECUTABLE_FOLDER [[$<TARGET_FILE_DIR:${target}>]])
set(ASSEMBLY [[${assembly}]])
set(IDENTITY [[${identity}]])
set(VERSION [[${arg_VERSION}]])
set(EXECUTABLE [[$<TARGET_FILE:${target}>]])
set(DLLS [[${dlls}]])
set(FILES [[${files}]])
set(DIRECTORIES [[${directories}]])
set(UPDATER [[${updater}]])
set(RUNTIME [[${runtime}]])
set(OBJDUMP [[${CMAKE_OBJDUMP}]])
")
  add_custom_target(${target}_layout ALL
    COMMAND "${CMAKE_COMMAND}" -D "LAYOUT=${layout}" -P "${_UPDATER_MODULE_DIR}/updater-lay-out.cmake"
    COMMENT "Laying out ${assembly} beside ${name}" VERBATIM)
  add_dependencies(${target}_layout ${target} ${built})

  # inventory.dll, made of the folder once it is laid out, at every build.
  set(inventory "${work}/$<CONFIG>/inventory")
  add_custom_command(OUTPUT "${inventory}/inventory.rc" "${inventory}/always"
    COMMAND "${CMAKE_COMMAND}" -D "FOLDER=$<TARGET_FILE_DIR:${target}>/${assembly}" -D "OUTPUT=${inventory}/inventory.txt"
            -D "RC=${inventory}/inventory.rc" -D "VERSION=${arg_VERSION}" -P "${_UPDATER_MODULE_DIR}/updater-inventory.cmake"
    DEPENDS ${target}_layout COMMENT "Listing the files of ${assembly}" VERBATIM)
  _updater_inventory_dll(${target}_inventory_dll "${inventory}/inventory.rc" "${inventory}/dll")
  add_custom_target(${target}_inventory ALL
    COMMAND "${CMAKE_COMMAND}" -E copy_if_different "$<TARGET_FILE:${target}_inventory_dll>"
            "$<TARGET_FILE_DIR:${target}>/${assembly}/inventory.dll"
    DEPENDS ${target}_inventory_dll COMMENT "Writing ${assembly}\\inventory.dll" VERBATIM)

  # The release, in a folder of its own: the programs signed, then the inventory of the signed
  # files, then the inventory signed.
  set(release "${work}/$<CONFIG>/release")
  string(REPLACE ";" "|" sign "${UPDATER_SIGN_COMMAND}")  # one argument of the script's command line
  set(release_arguments -D "LAYOUT=${layout}" -D "RELEASE=${UPDATER_RELEASE_DIRECTORY}" -D "NAME=${name}" -D "SIGN=${sign}")
  add_custom_command(OUTPUT "${release}/inventory.rc" "${release}/always"
    COMMAND "${CMAKE_COMMAND}" ${release_arguments} -D STEP=programs -D "RC=${release}/inventory.rc"
            -P "${_UPDATER_MODULE_DIR}/updater-release.cmake"
    DEPENDS ${target}_inventory COMMENT "Releasing ${assembly}: its programs, signed" VERBATIM)
  _updater_inventory_dll(${target}_release_inventory_dll "${release}/inventory.rc" "${release}/dll")
  add_custom_target(${target}_release
    COMMAND "${CMAKE_COMMAND}" ${release_arguments} -D STEP=inventory -D "INVENTORY=$<TARGET_FILE:${target}_release_inventory_dll>"
            -P "${_UPDATER_MODULE_DIR}/updater-release.cmake"
    DEPENDS ${target}_release_inventory_dll COMMENT "Releasing ${assembly}: its inventory, signed" VERBATIM)

  if(NOT arg_NO_INSTALL)
    include(GNUInstallDirs)
    set(destination "${arg_DESTINATION}")
    if(NOT destination)
      set(destination "${CMAKE_INSTALL_BINDIR}")
    endif()
    install(TARGETS ${target} RUNTIME DESTINATION "${destination}")
    install(DIRECTORY "$<TARGET_FILE_DIR:${target}>/${assembly}" DESTINATION "${destination}")
  endif()
endfunction()
