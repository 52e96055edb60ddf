# The run's memo of results that tests compute again and again from the same inputs
# (tests/support/run_memo.h), in the memo folder of the test output folder: a fixture empties
# it at the start of every run, before any entry that requires the fixture.
function(helio_add_test_memo_fixture)
  add_test(NAME helio_test_memo.clear
           COMMAND ${CMAKE_COMMAND} -E rm -rf ${CMAKE_BINARY_DIR}/test-output/memo)
  set_tests_properties(helio_test_memo.clear PROPERTIES FIXTURES_SETUP helio_test_memo)
endfunction()

# Registers a GoogleTest program with CTest as `shards` processes that split its tests between
# them (GoogleTest's own sharding).
# SHARED_TABLES (a program whose main is helio_test_main): a fixture entry first builds the
# model's multiple-scattering table of the default haze and writes it to the test output
# folder, and every entry loads it from there instead of building it again.
# GROUPS name filter ...: the tests that match the GoogleTest filter run together in one entry,
# <target>.<name>, and not in the shards: tests that read one costly per-process input (the
# driver's cloud records) then build it once. Not under ThreadSanitizer, where the program's
# selection runs in its shards.
# Under ThreadSanitizer the program runs only its tests that start threads
# (cmake/HelioTestPrograms.cmake).
function(helio_add_gtest target shards)
  cmake_parse_arguments(PARSE_ARGV 2 arg "SHARED_TABLES" "" "GROUPS")
  helio_test_program(${target} wanted threaded)
  if(NOT wanted)
    return()
  endif()
  set(output_dir ${CMAKE_BINARY_DIR}/test-output)
  if(arg_SHARED_TABLES)
    add_test(NAME ${target}.tables COMMAND ${target} --write-shared-tables)
    set_tests_properties(${target}.tables PROPERTIES
      ENVIRONMENT "HELIO_TEST_OUTPUT_DIR=${output_dir}"
      FIXTURES_SETUP ${target}.tables
      TIMEOUT 900)
  endif()
  set(entries)
  set(grouped)
  # Under ThreadSanitizer the selection alone decides, and its tests run in the shards.
  if(threaded)
    set(arg_GROUPS)
  endif()
  while(arg_GROUPS)
    list(POP_FRONT arg_GROUPS name filter)
    add_test(NAME ${target}.${name} COMMAND ${target} --gtest_filter=${filter})
    list(APPEND entries ${target}.${name})
    list(APPEND grouped ${filter})
  endwhile()
  # GoogleTest's filter of the shards: the selected tests (all when empty) less the grouped.
  set(shard_filter "${threaded}")
  if(grouped)
    list(JOIN grouped ":" joined)
    string(APPEND shard_filter "-${joined}")
  endif()
  set(shard_args)
  if(shard_filter)
    set(shard_args "--gtest_filter=${shard_filter}")
  endif()
  math(EXPR last "${shards} - 1")
  foreach(i RANGE 0 ${last})
    add_test(NAME ${target}.shard${i} COMMAND ${target} ${shard_args})
    set_tests_properties(${target}.shard${i} PROPERTIES
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${i}")
    list(APPEND entries ${target}.shard${i})
  endforeach()
  set_property(TEST ${entries} APPEND PROPERTY ENVIRONMENT "HELIO_TEST_OUTPUT_DIR=${output_dir}")
  set_tests_properties(${entries} PROPERTIES TIMEOUT 900)
  if(arg_SHARED_TABLES)
    set_property(TEST ${entries} APPEND PROPERTY FIXTURES_REQUIRED ${target}.tables)
  endif()
  set_property(TEST ${entries} APPEND PROPERTY FIXTURES_REQUIRED helio_test_memo)
endfunction()
