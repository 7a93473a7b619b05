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
    # The client once more, with a release key made for this build tree instead of the
    # deployment's: the update tests sign real packages with its secret half and install
    # them through the install helper.
    set(velmora_e2e_extra_env "")
    if(VELMORA_BUILD_GTK AND VELMORA_MINISIGN)
      set(key_dir ${CMAKE_CURRENT_BINARY_DIR}/release-key)
      if(NOT EXISTS ${key_dir}/test.key OR NOT EXISTS ${key_dir}/test.pub)
        file(MAKE_DIRECTORY ${key_dir})
        execute_process(COMMAND ${VELMORA_MINISIGN} -G -W -f -p ${key_dir}/test.pub
                                -s ${key_dir}/test.key
                        RESULT_VARIABLE key_made OUTPUT_QUIET ERROR_VARIABLE key_error)
        if(NOT key_made EQUAL 0)
          message(FATAL_ERROR "minisign could not make the tests' release key: ${key_error}")
        endif()
      endif()
      execute_process(COMMAND base64 -w0 ${key_dir}/test.pub OUTPUT_VARIABLE test_public_key
                      RESULT_VARIABLE encoded)
      if(NOT encoded EQUAL 0 OR test_public_key STREQUAL "")
        message(FATAL_ERROR "the tests' release key could not be encoded (base64)")
      endif()
      add_library(velmora_test_release_key OBJECT ${PROJECT_SOURCE_DIR}/src/app/release_key.cpp)
      target_compile_definitions(velmora_test_release_key PRIVATE
        VELMORA_RELEASE_KEY="${test_public_key}")
      target_link_libraries(velmora_test_release_key PRIVATE velmora_platform)
      velmora_strict(velmora_test_release_key)
      add_executable(velmora-test-release ${PROJECT_SOURCE_DIR}/src/app/main.cpp
                                          $<TARGET_OBJECTS:velmora_test_release_key>)
      target_link_libraries(velmora-test-release PRIVATE velmora_gtk velmora_core)
      add_dependencies(velmora-test-release velmora-webext)
      # In the build tree beside the launcher and the client (its page module is found
      # beside it); the update test installs it as the package's velmora-client.
      set_target_properties(velmora-test-release PROPERTIES
        RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/src)
      velmora_strict(velmora-test-release)
      # The page module of a newer release, as an update leaves it on disk under a running
      # client of the old one.
      pkg_check_modules(WEBEXT_NEXT REQUIRED IMPORTED_TARGET webkit2gtk-web-extension-4.1)
      add_library(velmora-webext-next MODULE
                  ${PROJECT_SOURCE_DIR}/src/platform/gtk/webext/extension.cpp)
      target_link_libraries(velmora-webext-next PRIVATE velmora_core PkgConfig::WEBEXT_NEXT)
      target_compile_definitions(velmora-webext-next PRIVATE
                                 VELMORA_MODULE_VERSION="99.0.0")
      velmora_strict(velmora-webext-next)
      add_dependencies(velmora-test-release velmora-webext-next)
      set(velmora_e2e_extra_env
        "VELMORA_NEXT_WEB_EXTENSION=$<TARGET_FILE:velmora-webext-next>"
        "VELMORA_TEST_RELEASE_CLIENT=$<TARGET_FILE:velmora-test-release>"
        "VELMORA_TEST_RELEASE_KEY=${key_dir}/test.key"
        "VELMORA_INSTALL_HELPER_PROBE=$<TARGET_FILE:velmora_install_helper_probe>"
        "VELMORA_WEB_EXTENSION=$<TARGET_FILE:velmora-webext>")
    endif()
    # The Wayland pass (test_wayland.py) runs the client in weston's headless back-end.
    find_program(VELMORA_WESTON weston)
    velmora_test_tool(VELMORA_WESTON "weston (end-to-end tests under Wayland)")
    find_program(VELMORA_SWAY sway)
    velmora_test_tool(VELMORA_SWAY "sway (end-to-end tests under Wayland: close, activation)")
    find_program(VELMORA_TESSERACT tesseract)
    velmora_test_tool(VELMORA_TESSERACT "tesseract (end-to-end tests read the find bar's text)")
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
        ENVIRONMENT "VELMORA_CLIENT=$<TARGET_FILE:velmora>;VELMORA_E2E_ARTIFACTS=${CMAKE_CURRENT_BINARY_DIR}/e2e-artifacts;PYTHONDONTWRITEBYTECODE=1;${velmora_e2e_extra_env}")
    endforeach()
    # In CI (CI=true) a skip fails the run instead of passing as "skipped".
    add_test(NAME e2e.skips_fail_in_ci
             COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/run.py skip_probe)
    set_tests_properties(e2e.skips_fail_in_ci PROPERTIES
      LABELS e2e TIMEOUT 60 ENVIRONMENT "CI=true;PYTHONDONTWRITEBYTECODE=1"
      PASS_REGULAR_EXPRESSION "skipped: in CI \\(CI=true\\) a skip fails the run")
  endif()
endif()
