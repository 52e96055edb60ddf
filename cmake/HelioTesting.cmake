# Registers a GoogleTest program with CTest as `shards` processes that split its tests between
# them (GoogleTest's own sharding). With SHARED_TABLES (a program whose main is
# helio_test_main) a fixture entry first builds the model's multiple-scattering table of the
# default haze and writes it to the test output folder, and every shard loads it from there
# instead of building it again.
function(helio_add_gtest target shards)
  cmake_parse_arguments(PARSE_ARGV 2 arg "SHARED_TABLES" "" "")
  set(output_dir ${CMAKE_BINARY_DIR}/test-output)
  if(arg_SHARED_TABLES)
    add_test(NAME ${target}.tables COMMAND ${target} --write-shared-tables)
    set_tests_properties(${target}.tables PROPERTIES
      ENVIRONMENT "HELIO_TEST_OUTPUT_DIR=${output_dir}"
      FIXTURES_SETUP ${target}.tables
      TIMEOUT 900)
  endif()
  math(EXPR last "${shards} - 1")
  foreach(i RANGE 0 ${last})
    add_test(NAME ${target}.shard${i} COMMAND ${target})
    set_tests_properties(${target}.shard${i} PROPERTIES
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${i};HELIO_TEST_OUTPUT_DIR=${output_dir}"
      TIMEOUT 900)
    if(arg_SHARED_TABLES)
      set_tests_properties(${target}.shard${i} PROPERTIES FIXTURES_REQUIRED ${target}.tables)
    endif()
  endforeach()
endfunction()
