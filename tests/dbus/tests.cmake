# Session-bus services of the GTK backend (notifications, tray, autostart,
# launcher count) against test peers on a private session bus. Label: dbus.
if(VELMORA_BUILD_GTK)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(VELMORA_DBUS_TEST_DEPS REQUIRED IMPORTED_TARGET gio-2.0 gio-unix-2.0)

  # The peers need the system's Python with GObject introspection (python3-gi),
  # which a Python of its own (pyenv, venv) first on PATH usually lacks.
  find_program(VELMORA_GI_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
  if(NOT VELMORA_GI_PYTHON)
    find_program(VELMORA_GI_PYTHON NAMES python3)
  endif()
  find_program(VELMORA_DBUS_RUN_SESSION dbus-run-session)
  find_program(VELMORA_XVFB_RUN xvfb-run)
  find_program(VELMORA_DESKTOP_FILE_VALIDATE desktop-file-validate)
  velmora_test_tool(VELMORA_GI_PYTHON "python3 (the session-bus peers)")
  velmora_test_tool(VELMORA_DBUS_RUN_SESSION "dbus-run-session (the private session bus)")
  velmora_test_tool(VELMORA_XVFB_RUN "xvfb-run (the notification daemon's display)")
  velmora_test_tool(VELMORA_DESKTOP_FILE_VALIDATE "desktop-file-validate (the jump list's entry)")

  set(dbus_dir ${CMAKE_CURRENT_LIST_DIR})
  file(GLOB dbus_test_sources CONFIGURE_DEPENDS ${dbus_dir}/*.cpp)
  add_executable(velmora_dbus_tests ${dbus_test_sources} ${PROJECT_SOURCE_DIR}/tests/common/ci_skips.cpp)
  target_link_libraries(velmora_dbus_tests PRIVATE velmora_gtk velmora_core
                        PkgConfig::VELMORA_DBUS_TEST_DEPS
                        GTest::gtest_main)
  target_include_directories(velmora_dbus_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(velmora_dbus_tests PRIVATE
    VELMORA_TEST_PYTHON="${VELMORA_GI_PYTHON}"
    VELMORA_DBUS_PEER_DIR="${dbus_dir}"
    VELMORA_NOTIFICATION_DAEMON="/usr/lib/notification-daemon/notification-daemon")
  velmora_strict(velmora_dbus_tests)

  # Each group runs in a process of its own: the session-bus connection is
  # per process. Without dbus-run-session (or xvfb-run) the group runs with
  # no bus (or display) and skips.
  set(private_bus ${VELMORA_DBUS_RUN_SESSION} --config-file=${dbus_dir}/session.conf --)
  function(velmora_dbus_test name filter)
    cmake_parse_arguments(arg "DISPLAY;NO_BUS" "" "" ${ARGN})
    set(command $<TARGET_FILE:velmora_dbus_tests> --gtest_filter=${filter})
    set(env "")
    if(arg_NO_BUS)
      list(APPEND env "DBUS_SESSION_BUS_ADDRESS=unset:" "DISPLAY=unset:")
    elseif(VELMORA_DBUS_RUN_SESSION)
      set(command ${private_bus} ${command})
    else()
      list(APPEND env "DBUS_SESSION_BUS_ADDRESS=unset:")
    endif()
    if(arg_DISPLAY)
      if(VELMORA_XVFB_RUN)
        set(command ${VELMORA_XVFB_RUN} -a ${command})
      else()
        list(APPEND env "DISPLAY=unset:")
      endif()
      # notification-daemon is a GTK program: no accessibility bus here.
      list(APPEND env "NO_AT_BRIDGE=set:1")
    endif()
    add_test(NAME ${name} COMMAND ${command})
    set_tests_properties(${name} PROPERTIES LABELS dbus TIMEOUT 300
                         SKIP_REGULAR_EXPRESSION "velmora-tests: [0-9]+ skipped")
    if(env)
      set_tests_properties(${name} PROPERTIES ENVIRONMENT_MODIFICATION "${env}")
    endif()
  endfunction()

  velmora_dbus_test(dbus.notifier "NotifierTest.*")
  velmora_dbus_test(dbus.tray "TrayTest.*")
  velmora_dbus_test(dbus.launcher "LauncherTest.*")
  velmora_dbus_test(dbus.autostart "Autostart*")
  velmora_dbus_test(dbus.jumplist "JumpListTest.*")
  velmora_dbus_test(dbus.no_bus "NoBusTest.*" NO_BUS)
  velmora_dbus_test(dbus.shell "ShellTest.*" NO_BUS)
  velmora_dbus_test(dbus.notification_daemon "NotificationDaemonTest.*" DISPLAY)

  # In CI (CI=true) a skip fails the run: the no-bus group skips where a bus is configured.
  add_test(NAME dbus.skips_fail_in_ci
           COMMAND $<TARGET_FILE:velmora_dbus_tests> --gtest_filter=NoBusTest.*)
  set_tests_properties(dbus.skips_fail_in_ci PROPERTIES
    LABELS dbus TIMEOUT 60
    ENVIRONMENT "CI=true;DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent"
    PASS_REGULAR_EXPRESSION "skipped: in CI \\(CI=true\\) a skip fails the run")
endif()

# The update hand-over to PackageKit: the probe runs an update attempt against
# the test PackageKit on a private bus that stands in for the system bus.
if(VELMORA_BUILD_GTK)
  add_executable(velmora_update_probe ${CMAKE_CURRENT_LIST_DIR}/probe/update_probe.cpp)
  target_link_libraries(velmora_update_probe PRIVATE velmora_gtk velmora_core)
  velmora_strict(velmora_update_probe)
  add_test(NAME dbus.packagekit
           COMMAND ${VELMORA_GI_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/test_packagekit.py
                   --probe $<TARGET_FILE:velmora_update_probe>)
  set_tests_properties(dbus.packagekit PROPERTIES LABELS dbus TIMEOUT 300 SKIP_RETURN_CODE 77)
endif()

# The second launch's side of the single-instance hand-over, against a
# listener of the test's own.
if(VELMORA_BUILD_GTK)
  add_executable(velmora_hand_over_probe ${CMAKE_CURRENT_LIST_DIR}/probe/hand_over_probe.cpp)
  target_link_libraries(velmora_hand_over_probe PRIVATE velmora_gtk velmora_core)
  velmora_strict(velmora_hand_over_probe)
  add_test(NAME dbus.hand_over
           COMMAND ${VELMORA_GI_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/test_hand_over.py
                   --probe $<TARGET_FILE:velmora_hand_over_probe>
                   --launcher $<TARGET_FILE:velmora>)
  set_tests_properties(dbus.hand_over PROPERTIES LABELS dbus TIMEOUT 120)
endif()

# The privileged install helper of updates (as root, on a system root of the
# test's own) and the client's updates through it; its polkit action.
if(VELMORA_BUILD_GTK)
  add_executable(velmora_install_helper_probe ${CMAKE_CURRENT_LIST_DIR}/probe/install_helper_probe.cpp)
  target_link_libraries(velmora_install_helper_probe PRIVATE velmora_update_helper)
  velmora_strict(velmora_install_helper_probe)
  add_test(NAME dbus.install_helper
           COMMAND ${VELMORA_GI_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/test_install_helper.py
                   --probe $<TARGET_FILE:velmora_install_helper_probe>
                   --helper $<TARGET_FILE:velmora-install-update>
                   --update-probe $<TARGET_FILE:velmora_update_probe>
                   --policy ${PROJECT_BINARY_DIR}/packaging/${VELMORA_IDENTIFIER}.install-update.policy
                   --helper-path ${VELMORA_INSTALL_HELPER}
                   --action ${VELMORA_IDENTIFIER}.install-update)
  set_tests_properties(dbus.install_helper PROPERTIES LABELS dbus TIMEOUT 300 SKIP_RETURN_CODE 77)
endif()

# The updater's https client: its time limit holds for the whole transfer.
if(VELMORA_BUILD_GTK)
  add_executable(velmora_http_probe ${CMAKE_CURRENT_LIST_DIR}/probe/http_probe.cpp)
  target_link_libraries(velmora_http_probe PRIVATE velmora_gtk velmora_core)
  velmora_strict(velmora_http_probe)
  add_test(NAME dbus.http_deadline
           COMMAND ${VELMORA_GI_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/test_http_deadline.py
                   --probe $<TARGET_FILE:velmora_http_probe>)
  set_tests_properties(dbus.http_deadline PROPERTIES LABELS dbus TIMEOUT 120 SKIP_RETURN_CODE 77)
endif()
