# The shipped updater.exe must stay small, need no DLL beyond Windows' own, keep what Windows
# needs to walk its stack, and carry the project's version.
file(SIZE "${EXE}" size)
math(EXPR limit "89 * 512")  # the figure reached; the cap for what is still to come is 48 KiB
if(size GREATER limit)
  message(FATAL_ERROR "updater.exe is ${size} bytes, over the limit of ${limit}")
endif()

execute_process(COMMAND "${OBJDUMP}" -p "${EXE}" OUTPUT_VARIABLE headers RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} could not read ${EXE}")
endif()
string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${headers}")
if(NOT imports)
  message(FATAL_ERROR "no imports found in ${EXE}")
endif()
foreach(import IN LISTS imports)
  string(REPLACE "DLL Name: " "" dll "${import}")
  string(TOLOWER "${dll}" dll)
  if(NOT dll MATCHES "^(kernel32|msvcrt|ntdll|advapi32)\\.dll$")
    message(FATAL_ERROR "updater.exe imports ${dll}, which Windows does not ship with every system")
  endif()
endforeach()

execute_process(COMMAND "${OBJDUMP}" -f "${EXE}" OUTPUT_VARIABLE format)
if(NOT format MATCHES "pei-x86-64")
  message(FATAL_ERROR "updater.exe is not a 64-bit Windows program")
endif()
string(REGEX MATCH "Subsystem[\t ]+0*([0-9a-f]+)" subsystem "${headers}")
if(NOT CMAKE_MATCH_1 STREQUAL "2")
  message(FATAL_ERROR "updater.exe is not a windowed (GUI) program: ${subsystem}")
endif()
# Loadable everywhere: sections aligned in the file as every loader expects, and an import
# directory that the loader finds (size tricks have broken both in other programs).
string(REGEX MATCH "FileAlignment[\t ]+([0-9a-f]+)" alignment "${headers}")
math(EXPR alignment "0x${CMAKE_MATCH_1}")
if(alignment LESS 512)
  message(FATAL_ERROR "updater.exe's sections are aligned to ${alignment} bytes in the file, under 512")
endif()
if(NOT headers MATCHES "Entry 1 [0-9a-f]+ 0*[1-9a-f][0-9a-f]* Import Directory")
  message(FATAL_ERROR "updater.exe has no import directory the loader can find")
endif()
# The embedded manifest: long paths go to the system as they are, and no elevation is asked for.
file(STRINGS "${EXE}" manifest REGEX "longPathAware|requestedExecutionLevel")
if(NOT manifest MATCHES "<longPathAware[^>]*>true</longPathAware>" OR NOT manifest MATCHES "level=\"asInvoker\"")
  message(FATAL_ERROR "updater.exe lacks its manifest (long-path aware, asInvoker): ${manifest}")
endif()
# Without the unwind tables Windows cannot walk the stack of a crashing updater: the exception
# directory (.pdata) names each function's unwind information (kept in .rdata).
if(NOT headers MATCHES "Entry 3 [0-9a-f]+ 0*[1-9a-f][0-9a-f]* Exception Directory")
  message(FATAL_ERROR "updater.exe has lost its unwind tables (no exception directory)")
endif()
# The version resource and the manifest's assembly identity both carry the project's version.
execute_process(COMMAND "${WINDRES}" -i "${EXE}" -O rc OUTPUT_VARIABLE resources RESULT_VARIABLE result)
string(REPLACE "." ", " fileversion "${VERSION}")
if(NOT result EQUAL 0 OR NOT resources MATCHES "FILEVERSION ${fileversion}, 0"
   OR NOT resources MATCHES "VALUE \"ProductVersion\", \"${VERSION}\\.0\"")
  message(FATAL_ERROR "updater.exe's version resource does not say ${VERSION}:\n${resources}")
endif()
file(STRINGS "${EXE}" identity REGEX "assemblyIdentity")
if(NOT identity MATCHES "version=\"${VERSION}\\.0\"")
  message(FATAL_ERROR "updater.exe's manifest does not say ${VERSION}: ${identity}")
endif()
message(STATUS "updater.exe: ${size} bytes (limit ${limit}); imports: ${imports}")
