# velmora.exe as a whole (stripped, as the installers ship it) under Wine, which has no
# WebView2 runtime: the start must stop with the fatal line and exit code 1, having written its
# log.
find_package(Python3 COMPONENTS Interpreter)
if(Python3_FOUND AND CMAKE_CROSSCOMPILING_EMULATOR AND TARGET velmora)
  add_test(NAME win32.app_without_webview
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/app_without_webview.py
                   --wine ${CMAKE_CROSSCOMPILING_EMULATOR} --exe ${VELMORA_RELEASE_EXE})
  set_tests_properties(win32.app_without_webview PROPERTIES LABELS win32 TIMEOUT 300)
endif()

# The shell's window calls need a desktop: the same test program under Xvfb.
find_program(VELMORA_XVFB_RUN xvfb-run)
if(VELMORA_XVFB_RUN AND CMAKE_CROSSCOMPILING_EMULATOR AND TARGET velmora_win32_tests)
  add_test(NAME win32.shell_window
           COMMAND ${VELMORA_XVFB_RUN} -a ${CMAKE_CROSSCOMPILING_EMULATOR}
                   $<TARGET_FILE:velmora_win32_tests> --gtest_filter=Win32ShellWindow.*)
  set_tests_properties(win32.shell_window PROPERTIES LABELS win32 TIMEOUT 300)
endif()
