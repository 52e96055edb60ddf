# Registers a GoogleTest program with CTest as `shards` processes that split its tests between
# them (GoogleTest's own sharding). The model's process-wide caches (the multiple-scattering
# table, the star catalogue) are then built once per shard instead of once per test.
function(helio_add_gtest target shards)
  # Under ThreadSanitizer only the tests that start threads (cmake/HelioTestPrograms.cmake).
  helio_test_program(${target} wanted filter)
  if(NOT wanted)
    return()
  endif()
  if(filter)
    set(filter ";GTEST_FILTER=${filter}")
  endif()
  math(EXPR last "${shards} - 1")
  foreach(i RANGE 0 ${last})
    add_test(NAME ${target}.shard${i} COMMAND ${target})
    set_tests_properties(${target}.shard${i} PROPERTIES
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${i};HELIO_TEST_OUTPUT_DIR=${CMAKE_BINARY_DIR}/test-output${filter}"
      TIMEOUT 900)
  endforeach()
endfunction()
