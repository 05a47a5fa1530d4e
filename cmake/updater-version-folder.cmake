# updater_version_folder(<target> VERSION <a.b.c.d>
#                        [DLLS <targets or files>...]   # DLLs the loader takes from the folder
#                        [FILES <files>...] [DIRECTORIES <folders>...]    # plugins, resources, data
#                        [NO_INSTALL])                 # a build that is never shipped (a demo, a test)
#
# Puts the executable <target> in the version-folder layout that updater.exe switches in one
# rename: <target>'s embedded manifest names the private assembly "<name>.<a.b.c.d>" (merged with
# the target's own .manifest source, where it has one), and a folder of that name beside the
# executable holds the assembly's manifest (one <file> per DLL), the DLLs, the toolchain's runtime
# DLLs the programs import (MinGW-w64's libstdc++, libgcc and winpthread, or the MSVC runtime),
# the files, the folders, and the kit's updater.exe. The folder is laid out beside the executable
# in the build tree, so the application runs from there as installed, and install() puts both in
# the install tree's bin folder.
#
# Every build also writes <folder>\inventory.dll, the list of the folder's files and their SHA-256,
# with the version <a.b.c.d>: updater.exe installs no version folder without it. For a signed
# release, sign the DLLs and the executable in the build tree, then make it again of the signed
# files (cmake --build <build folder> --target <target>_inventory), sign it, and pack.
# updater-inventory.cmake writes that list as text.
include_guard(GLOBAL)
set(_UPDATER_MODULE_DIR "${CMAKE_CURRENT_LIST_DIR}")

function(updater_version_folder target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "NO_INSTALL" "VERSION" "DLLS;FILES;DIRECTORIES")
  if(NOT arg_VERSION MATCHES "^[0-9]+\\.[0-9]+\\.[0-9]+\\.[0-9]+$")
    message(FATAL_ERROR "updater_version_folder(${target}): VERSION must be a.b.c.d, not \"${arg_VERSION}\"")
  endif()
  get_target_property(name ${target} OUTPUT_NAME)
  if(NOT name)
    set(name ${target})
  endif()
  set(assembly "${name}.${arg_VERSION}")
  set(work "${CMAKE_CURRENT_BINARY_DIR}/${target}.version-folder")
  set(identity "<assemblyIdentity type=\"win32\" name=\"${assembly}\" version=\"${arg_VERSION}\" processorArchitecture=\"amd64\"/>")
  set(dependency "<dependency><dependentAssembly>${identity}</dependentAssembly></dependency>")
  set(namespace "xmlns=\"urn:schemas-microsoft-com:asm.v1\" manifestVersion=\"1.0\"")

  # The executable's manifest. The MSVC linker merges every .manifest source of a target; for
  # MinGW-w64 the dependency goes into the target's own .manifest source, and the whole is
  # embedded as the resource RT_MANIFEST 1 (so the target must not embed one of its own in an .rc).
  if(MSVC)
    file(CONFIGURE OUTPUT "${work}/dependency.manifest" CONTENT "<assembly ${namespace}>${dependency}</assembly>\n")
    target_sources(${target} PRIVATE "${work}/dependency.manifest")
  else()
    get_target_property(sources ${target} SOURCES)
    set(manifest "<assembly ${namespace}>${dependency}</assembly>\n")
    foreach(source IN LISTS sources)
      if(source MATCHES "\\.manifest$")
        get_filename_component(own "${source}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
        file(READ "${own}" content)
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${own}")
        string(FIND "${content}" "</assembly>" end REVERSE)
        if(end LESS 0)
          message(FATAL_ERROR "updater_version_folder(${target}): ${own} has no </assembly>")
        endif()
        string(SUBSTRING "${content}" 0 ${end} head)
        string(SUBSTRING "${content}" ${end} -1 tail)
        set(manifest "${head}${dependency}${tail}")
        set_source_files_properties("${source}" TARGET_DIRECTORY ${target} PROPERTIES HEADER_FILE_ONLY TRUE)
      endif()
    endforeach()
    file(CONFIGURE OUTPUT "${work}/${name}.manifest" CONTENT "${manifest}")
    file(CONFIGURE OUTPUT "${work}/manifest.rc" CONTENT "1 24 \"${work}/${name}.manifest\"\n")
    set_source_files_properties("${work}/manifest.rc" PROPERTIES OBJECT_DEPENDS "${work}/${name}.manifest")
    target_sources(${target} PRIVATE "${work}/manifest.rc")
  endif()

  # What goes into the folder, for the build-time step that lays it out.
  set(dlls "")
  foreach(dll IN LISTS arg_DLLS)
    if(TARGET ${dll})
      list(APPEND dlls "$<TARGET_FILE:${dll}>")
      add_dependencies(${target} ${dll})
    else()
      get_filename_component(dll "${dll}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
      list(APPEND dlls "${dll}")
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
  endif()
  # The runtime DLLs a program may import, and where the toolchain keeps them.
  set(runtime "")
  if(MSVC)
    set(CMAKE_INSTALL_SYSTEM_RUNTIME_LIBS_SKIP TRUE)
    include(InstallRequiredSystemLibraries)
    set(runtime "${CMAKE_INSTALL_SYSTEM_RUNTIME_LIBS}")
  elseif(MINGW)
    foreach(library libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
      execute_process(COMMAND "${CMAKE_CXX_COMPILER}" -print-file-name=${library} OUTPUT_VARIABLE path
                      OUTPUT_STRIP_TRAILING_WHITESPACE)
      if(NOT IS_ABSOLUTE "${path}")  # not beside the compiler's libraries: look where Debian keeps it
        file(GLOB path "/usr/x86_64-w64-mingw32/lib/${library}")
      endif()
      if(path)
        list(APPEND runtime "${path}")
      endif()
    endforeach()
  endif()
  file(GENERATE OUTPUT "${work}/$<CONFIG>/layout.cmake" CONTENT "\
set(FOLDER [[$<TARGET_FILE_DIR:${target}>/${assembly}]])
set(ASSEMBLY [[${assembly}]])
set(IDENTITY [[${identity}]])
set(EXECUTABLE [[$<TARGET_FILE:${target}>]])
set(DLLS [[${dlls}]])
set(FILES [[${files}]])
set(DIRECTORIES [[${directories}]])
set(UPDATER [[${updater}]])
set(RUNTIME [[${runtime}]])
set(OBJDUMP [[${CMAKE_OBJDUMP}]])
")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${CMAKE_COMMAND}" -D "LAYOUT=${work}/$<CONFIG>/layout.cmake" -P "${_UPDATER_MODULE_DIR}/updater-lay-out.cmake"
    COMMENT "Laying out ${assembly} beside ${name}" VERBATIM)

  # inventory.dll, made of the folder as it is once laid out (or signed): at every build, after
  # the executable's, and again at the release step.
  set(VERSION_COMMAS "${arg_VERSION}")
  string(REPLACE "." ", " VERSION_COMMAS "${VERSION_COMMAS}")
  set(INVENTORY_TEXT "${work}/inventory.txt")
  configure_file("${_UPDATER_MODULE_DIR}/updater-inventory.rc.in" "${work}/inventory.rc" @ONLY)
  add_custom_command(OUTPUT "${work}/inventory.txt" "${work}/inventory.always"
    COMMAND "${CMAKE_COMMAND}" -D "FOLDER=$<TARGET_FILE_DIR:${target}>/${assembly}" -D "OUTPUT=${work}/inventory.txt"
            -P "${_UPDATER_MODULE_DIR}/updater-inventory.cmake"
    COMMENT "Listing the files of ${assembly}" VERBATIM)
  set_source_files_properties("${work}/inventory.rc" PROPERTIES OBJECT_DEPENDS "${work}/inventory.txt")
  add_library(${target}_inventory_dll SHARED EXCLUDE_FROM_ALL "${work}/inventory.rc")
  add_dependencies(${target}_inventory_dll ${target})  # the folder is laid out after the executable's link
  set_target_properties(${target}_inventory_dll PROPERTIES OUTPUT_NAME inventory PREFIX "" LINKER_LANGUAGE CXX
                        RUNTIME_OUTPUT_DIRECTORY "${work}/inventory$<0:>" ARCHIVE_OUTPUT_DIRECTORY "${work}/inventory$<0:>")
  if(MSVC)
    target_link_options(${target}_inventory_dll PRIVATE /NOENTRY)
  else()
    target_link_options(${target}_inventory_dll PRIVATE -nostdlib -Wl,--entry=0 -s)  # no code, no entry point
  endif()
  add_custom_target(${target}_inventory ALL
    COMMAND "${CMAKE_COMMAND}" -E copy "$<TARGET_FILE:${target}_inventory_dll>" "$<TARGET_FILE_DIR:${target}>/${assembly}/inventory.dll"
    DEPENDS ${target}_inventory_dll COMMENT "Writing ${assembly}\\inventory.dll" VERBATIM)

  if(NOT arg_NO_INSTALL)
    include(GNUInstallDirs)
    install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    install(DIRECTORY "$<TARGET_FILE_DIR:${target}>/${assembly}" DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endfunction()
