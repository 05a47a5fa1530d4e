# Lays out a version folder beside its executable: the build step of updater_version_folder().
cmake_minimum_required(VERSION 3.20)  # IN_LIST and the other policies of the package
#   cmake -D LAYOUT=<the layout.cmake updater_version_folder() generated> -P updater-lay-out.cmake
include("${LAYOUT}")
file(MAKE_DIRECTORY "${FOLDER}")
set(listed "")
foreach(dll IN LISTS DLLS)
  file(COPY "${dll}" DESTINATION "${FOLDER}")
  get_filename_component(name "${dll}" NAME)
  list(APPEND listed "${name}")
endforeach()
foreach(file IN LISTS FILES UPDATER)
  file(COPY "${file}" DESTINATION "${FOLDER}")
endforeach()
foreach(directory IN LISTS DIRECTORIES)
  file(COPY "${directory}" DESTINATION "${FOLDER}")  # the folder itself, with what it holds
endforeach()

# The toolchain's runtime DLLs that the executable, its DLLs or those runtime DLLs import. Without
# objdump (MSVC) every runtime DLL the toolchain names goes in.
set(queue "${EXECUTABLE}" ${DLLS})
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
    if((NOT OBJDUMP OR lower IN_LIST imports) AND NOT name IN_LIST listed)
      file(COPY "${library}" DESTINATION "${FOLDER}")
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
file(WRITE "${FOLDER}/${ASSEMBLY}.manifest" "${manifest}")
