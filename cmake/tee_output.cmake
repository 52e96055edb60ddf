# A compiler launcher that runs the command after "--", passes its output on and keeps a copy of
# it in OUTPUT, so that a compiler's report (ptxas -v) can be read after the build.
# Usage: cmake -DOUTPUT=<file> -P tee_output.cmake -- <command> <arguments>...
set(command)
set(after_separator FALSE)
math(EXPR last "${CMAKE_ARGC} - 1")
foreach(i RANGE 1 ${last})
  if(after_separator)
    list(APPEND command "${CMAKE_ARGV${i}}")
  elseif(CMAKE_ARGV${i} STREQUAL "--")
    set(after_separator TRUE)
  endif()
endforeach()
if(NOT command OR NOT OUTPUT)
  message(FATAL_ERROR "usage: cmake -DOUTPUT=<file> -P tee_output.cmake -- <command>...")
endif()

# One variable for both streams keeps their lines in the order the command wrote them.
execute_process(COMMAND ${command} OUTPUT_VARIABLE output ERROR_VARIABLE output
                RESULT_VARIABLE result)
file(WRITE "${OUTPUT}" "${output}")
if(NOT output STREQUAL "")
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo_append "${output}")
endif()
if(NOT result EQUAL 0)
  message(FATAL_ERROR "exit code ${result}: ${command}")
endif()
