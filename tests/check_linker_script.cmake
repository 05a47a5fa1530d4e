# updater.exe's linker script refuses a program that has a static constructor (its entry point runs
# none), and takes one that has none. Run with -D CXX=<compiler> -D SCRIPT=<updater.ld>
# -D SOURCES=<tests/linker_script> -D WORK=<scratch folder>.
foreach(program IN ITEMS plain static_constructor)
  execute_process(
    COMMAND ${CXX} -Os -static -nostartfiles -nodefaultlibs -Wl,--entry,start -Wl,-T,${SCRIPT}
            -o ${WORK}/${program}.exe ${SOURCES}/${program}.cpp -lmingwex -lmsvcrt -lkernel32 -lgcc -lstdc++
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(program STREQUAL "plain" AND NOT result EQUAL 0)
    message(FATAL_ERROR "a program without static constructors did not link:\n${output}")
  endif()
  if(program STREQUAL "static_constructor" AND (result EQUAL 0 OR NOT output MATCHES "static constructors: the entry point never runs them"))
    message(FATAL_ERROR "a program with a static constructor was not refused:\n${output}")
  endif()
endforeach()
