# One interface target that carries the project's warning set; every target links it.
add_library(helio_warnings INTERFACE)
target_compile_options(helio_warnings INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align
  -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough>)

# The model's arithmetic is fixed in its rounding order: no contraction into fused
# multiply-adds and never fast-math.
add_library(helio_exact_math INTERFACE)
target_compile_options(helio_exact_math INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-ffp-contract=off -fno-fast-math>)
