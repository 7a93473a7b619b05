# System facilities of the Win32 backend: a helper program that the tests in
# system_test.cpp start as a second process (a running client and a second
# launch of the single-instance facility, a program holding the clipboard).
# It is built beside velmora_win32_tests, which finds it there.
add_executable(velmora_win32_probe ${CMAKE_CURRENT_LIST_DIR}/system_probe.cpp)
target_link_libraries(velmora_win32_probe PRIVATE velmora_win32 velmora_core)
velmora_strict(velmora_win32_probe)
if(TARGET velmora_win32_tests)
  add_dependencies(velmora_win32_tests velmora_win32_probe)
  # Wine sees the build machine's root as drive Z:.
  target_compile_definitions(velmora_win32_tests PRIVATE
    VELMORA_WIN32_TEST_DATA_DIR="Z:${PROJECT_SOURCE_DIR}/tests/data"
    VELMORA_INSTALLER_PAYLOAD="Z:$<TARGET_FILE:installer_payload>")
  # The installer stand-in (shell_integration.cmake) for the package installer's cases.
  add_dependencies(velmora_win32_tests installer_payload)
  # velmora.exe itself as a second launch (SingleInstance.TheClientProgram...).
  if(TARGET velmora)
    add_dependencies(velmora_win32_tests velmora)
    target_compile_definitions(velmora_win32_tests PRIVATE
      VELMORA_WIN32_CLIENT_EXE="Z:$<TARGET_FILE:velmora>")
  endif()
endif()

# The single-instance cases need a display driver under Wine: run them under
# a virtual X server (in win32.tests they are skipped when there is none).
# A Wine prefix of their own: a wineserver already running in the shared
# prefix without a display (its desktop process included) would be reused and
# refuse windows.
find_program(VELMORA_XVFB_RUN xvfb-run)
if(TARGET velmora_win32_tests AND VELMORA_XVFB_RUN AND CMAKE_CROSSCOMPILING_EMULATOR)
  add_test(NAME win32.system.display
           COMMAND ${CMAKE_COMMAND} -E env VELMORA_REQUIRE_DISPLAY=1
                   WINEPREFIX=${CMAKE_BINARY_DIR}/wine-display WINEDEBUG=-all
                   ${VELMORA_XVFB_RUN} -a ${CMAKE_CROSSCOMPILING_EMULATOR}
                   $<TARGET_FILE:velmora_win32_tests> --gtest_filter=SingleInstance.*)
  set_tests_properties(win32.system.display PROPERTIES LABELS win32 TIMEOUT 300)
endif()

