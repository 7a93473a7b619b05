# End-to-end tests: the built client against the test portal (tests/portal/server.py) inside a
# network namespace of its own, under Xvfb, with a private session bus. They need root; without
# it, or without the tools they use, they report themselves skipped.
#
#   ctest --test-dir <build> -L e2e --output-on-failure
#
# One ctest entry per tests/e2e/test_*.py module. Screenshots, the client's output, its log file
# and the portal's request log of each test case land in <build>/tests/e2e-artifacts/<test>/.
if(TARGET velmora)
  find_package(Python3 COMPONENTS Interpreter)
  velmora_test_tool(Python3_Interpreter_FOUND "python3 (end-to-end tests)")
  if(NOT Python3_Interpreter_FOUND)
    message(STATUS "python3 not found: end-to-end tests are not registered")
  else()
    file(GLOB velmora_e2e_modules CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/test_*.py)
    foreach(module_file IN LISTS velmora_e2e_modules)
      get_filename_component(module ${module_file} NAME_WE)
      string(REGEX REPLACE "^test_" "e2e." test_name ${module})
      add_test(NAME ${test_name}
               COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/run.py ${module}
               WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
      set_tests_properties(${test_name} PROPERTIES
        LABELS e2e
        TIMEOUT 1800
        SKIP_RETURN_CODE 77
        # The cases share nothing, but two WebKit clients at once on a small machine make
        # timing-sensitive waits flaky.
        RESOURCE_LOCK velmora_e2e
        ENVIRONMENT "VELMORA_CLIENT=$<TARGET_FILE:velmora>;VELMORA_E2E_ARTIFACTS=${CMAKE_CURRENT_BINARY_DIR}/e2e-artifacts;PYTHONDONTWRITEBYTECODE=1")
    endforeach()
    # In CI (CI=true) a skip fails the run instead of passing as "skipped".
    add_test(NAME e2e.skips_fail_in_ci
             COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/run.py skip_probe)
    set_tests_properties(e2e.skips_fail_in_ci PROPERTIES
      LABELS e2e TIMEOUT 60 ENVIRONMENT "CI=true;PYTHONDONTWRITEBYTECODE=1"
      PASS_REGULAR_EXPRESSION "skipped: in CI \\(CI=true\\) a skip fails the run")
  endif()
endif()
