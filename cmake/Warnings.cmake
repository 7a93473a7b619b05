# Strict warnings for the project's own targets.
function(velmora_strict target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# A tool some test entries need. Where it is missing those entries are not registered (or run
# without what they check); in CI (CI=true) that is a configure error instead, so that a missing
# install step can never leave CI green with fewer tests.
function(velmora_test_tool found what)
  if(NOT ${found} AND "$ENV{CI}" STREQUAL "true")
    message(FATAL_ERROR "${what} is missing: in CI (CI=true) every test entry must be registered")
  endif()
endfunction()
