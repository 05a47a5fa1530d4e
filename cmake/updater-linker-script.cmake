# Writes `output`: the MinGW linker's own default script with the .tls and .CRT sections placed
# inside .data, and the unwind information (.xdata) inside .rdata, where Microsoft's linker puts
# it too. Each section of an executable takes at least one 512-byte block of the file; .tls and
# .CRT hold a few dozen bytes of pointers between them. The TLS template goes first in .data, so
# that offsets from the section's start are offsets from the template's start, as Windows' TLS
# directory and any section-relative TLS reference expect. The exception directory (.pdata)
# keeps a section of its own.
function(updater_write_linker_script linker output)
  execute_process(COMMAND ${linker} --verbose OUTPUT_VARIABLE verbose RESULT_VARIABLE result)
  set(marker "==================================================")
  string(FIND "${verbose}" "${marker}\n" begin)
  string(FIND "${verbose}" "\n${marker}" end REVERSE)
  if(NOT result EQUAL 0 OR begin EQUAL -1 OR end LESS_EQUAL begin)
    message(FATAL_ERROR "${linker} --verbose printed no default linker script")
  endif()
  string(LENGTH "${marker}\n" markerLength)
  math(EXPR begin "${begin} + ${markerLength}")
  math(EXPR length "${end} - ${begin}")
  string(SUBSTRING "${verbose}" ${begin} ${length} script)

  # Cuts the output section that starts with `header` out of the script; its body goes to `body`.
  macro(cut_section header body)
    string(FIND "${script}" "${header}\n  {\n" start)
    if(start EQUAL -1)
      message(FATAL_ERROR "the default linker script of ${linker} has no section \"${header}\"")
    endif()
    string(SUBSTRING "${script}" ${start} -1 rest)
    string(FIND "${rest}" "\n  }\n" close)
    string(LENGTH "${header}\n  {\n" open)
    math(EXPR bodyLength "${close} - ${open} + 1")
    string(SUBSTRING "${rest}" ${open} ${bodyLength} ${body})
    math(EXPR after "${start} + ${close} + 5")
    string(SUBSTRING "${script}" 0 ${start} before)
    string(SUBSTRING "${script}" ${after} -1 following)
    set(script "${before}${following}")
  endmacro()
  cut_section("  .CRT BLOCK(__section_alignment__) :" crt)
  cut_section("  .tls BLOCK(__section_alignment__) :" tls)
  cut_section("  .xdata BLOCK(__section_alignment__) :" xdata)

  # Puts `text` right after `lines`, which the script must hold.
  macro(insert_after lines text)
    string(FIND "${script}" "${lines}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "the default linker script of ${linker} does not hold \"${lines}\"")
    endif()
    string(REPLACE "${lines}" "${lines}${text}" script "${script}")
  endmacro()
  insert_after("     *(SORT(.rdata$*))\n" "${xdata}")
  insert_after("  .data BLOCK(__section_alignment__) :\n  {\n" "${tls}")
  # The script names no .CRT$XD* (the bounds of the dynamic TLS initialisers): the linker would
  # give them a .CRT section of their own again.
  string(APPEND crt "    KEEP (*(SORT(.CRT$XD*)))\n")
  insert_after("    *(.data_cygwin_nocopy)\n" "${crt}")
  # The program's entry point runs no start-up code: a static constructor, an initialiser in the
  # runtime's tables or thread-local data would silently never be set up. The link fails instead.
  # An empty constructor list is its two -1 words and its two 0 words. (A thread_local variable
  # goes through GCC's emulated TLS, whose __emutls_get_address none of the program's libraries
  # defines: that link fails on the undefined name, measured.)
  string(APPEND script
    "ASSERT(___DTOR_LIST__ - ___CTOR_LIST__ == 16, \"static constructors: the entry point never runs them\")\n"
    "ASSERT(___crt_xc_end__ == ___crt_xc_start__ && ___crt_xi_end__ == ___crt_xi_start__, "
    "\"start-up initialisers: the entry point never runs them\")\n"
    "ASSERT(___tls_end__ == ___tls_start__, \"thread-local data: the entry point never sets it up\")\n")
  file(WRITE ${output} "${script}")
endfunction()
