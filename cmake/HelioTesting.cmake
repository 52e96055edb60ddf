# Registers a GoogleTest program with CTest as `shards` processes that split its tests between
# them (GoogleTest's own sharding). The model's process-wide caches (the multiple-scattering
# table, the star catalogue) are then built once per shard instead of once per test.
function(helio_add_gtest target shards)
  math(EXPR last "${shards} - 1")
  foreach(i RANGE 0 ${last})
    add_test(NAME ${target}.shard${i} COMMAND ${target})
    set_tests_properties(${target}.shard${i} PROPERTIES
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${i};HELIO_TEST_OUTPUT_DIR=${CMAKE_BINARY_DIR}/test-output"
      TIMEOUT 900)
  endforeach()
endfunction()
