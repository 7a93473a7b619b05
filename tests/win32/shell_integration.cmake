# Shell integration: the tray and jump-list tests once more on an X desktop
# (xvfb-run), where Wine's explorer hosts a notification area and the icon
# must be taken; and the NSIS installer, run silently in a scratch Wine
# prefix.
find_program(VELMORA_XVFB_RUN xvfb-run)
if(VELMORA_XVFB_RUN AND TARGET velmora_win32_tests)
  add_test(NAME win32.shell_integration.desktop
           COMMAND ${VELMORA_XVFB_RUN} -a ${CMAKE_CROSSCOMPILING_EMULATOR}
                   $<TARGET_FILE:velmora_win32_tests> --gtest_filter=TrayTest.*:JumpListTest.*)
  set_tests_properties(win32.shell_integration.desktop PROPERTIES
                       LABELS win32 TIMEOUT 300 ENVIRONMENT "VELMORA_EXPECT_TRAY_HOST=1")
endif()

add_executable(installer_probe ${CMAKE_CURRENT_LIST_DIR}/installer_probe.cpp)
add_executable(installer_payload ${CMAKE_CURRENT_LIST_DIR}/installer_payload.cpp)
foreach(program installer_probe installer_payload)
  target_compile_definitions(${program} PRIVATE UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX
                                                _WIN32_WINNT=0x0A00)
  target_include_directories(${program} PRIVATE ${PROJECT_SOURCE_DIR}/src)
  target_link_options(${program} PRIVATE -municode)
  target_link_libraries(${program} PRIVATE velmora_win32_utf16 shell32 shlwapi ole32 propsys uuid
                                           msi)
  velmora_strict(${program})
endforeach()

if(VELMORA_MAKENSIS)
  # The installer script packed around the payload instead of velmora.exe.
  set(test_setup ${CMAKE_CURRENT_BINARY_DIR}/Velmora-test-setup.exe)
  velmora_nsis_installer(installer_test_package $<TARGET_FILE:installer_payload> ${test_setup}
                         installer_payload)
  # The same packages one version later: installed over the first ones.
  math(EXPR next_patch "${VELMORA_VERSION_PATCH} + 1")
  set(next_version ${VELMORA_VERSION_MAJOR}.${VELMORA_VERSION_MINOR}.${next_patch})
  set(test_setup_next ${CMAKE_CURRENT_BINARY_DIR}/Velmora-test-next-setup.exe)
  set(NSIS_VERSION ${next_version})
  velmora_nsis_installer(installer_test_package_next $<TARGET_FILE:installer_payload>
                         ${test_setup_next} installer_payload)
  unset(NSIS_VERSION)
  # The package whose velmora-shortcut.exe is the recording payload: shows
  # what the installer calls the helper with, and a helper that fails.
  set(test_setup_recording ${CMAKE_CURRENT_BINARY_DIR}/Velmora-test-recording-setup.exe)
  set(NSIS_SHORTCUT_EXE $<TARGET_FILE:installer_payload>)
  velmora_nsis_installer(installer_test_package_recording $<TARGET_FILE:installer_payload>
                         ${test_setup_recording} installer_payload)
  unset(NSIS_SHORTCUT_EXE)
  set(test_msi "")
  set(test_msi_next "")
  set(test_msi_recording "")
  set(msi_targets "")
  if(VELMORA_WIXL)
    set(test_msi ${CMAKE_CURRENT_BINARY_DIR}/Velmora-test.msi)
    velmora_msi_package(installer_test_msi $<TARGET_FILE:installer_payload> ${test_msi}
                        installer_payload)
    set(test_msi_next ${CMAKE_CURRENT_BINARY_DIR}/Velmora-test-next.msi)
    set(MSI_VERSION ${next_version})
    velmora_msi_package(installer_test_msi_next $<TARGET_FILE:installer_payload> ${test_msi_next}
                        installer_payload)
    unset(MSI_VERSION)
    # Its velmora-shortcut.exe is the recording payload: a helper that fails.
    set(test_msi_recording ${CMAKE_CURRENT_BINARY_DIR}/Velmora-test-recording.msi)
    set(MSI_SHORTCUT_EXE $<TARGET_FILE:installer_payload>)
    velmora_msi_package(installer_test_msi_recording $<TARGET_FILE:installer_payload>
                        ${test_msi_recording} installer_payload)
    unset(MSI_SHORTCUT_EXE)
    set(msi_targets installer_test_msi installer_test_msi_next installer_test_msi_recording)
  endif()
  add_custom_target(installer_test_programs ALL
                    DEPENDS installer_test_package installer_test_package_next
                            installer_test_package_recording ${msi_targets}
                            installer_probe installer_payload)
  add_test(NAME win32.installer
           COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/installer_test.sh ${CMAKE_CROSSCOMPILING_EMULATOR}
                   ${test_setup} $<TARGET_FILE:installer_probe> ${VELMORA_PRODUCT_NAME}
                   ${VELMORA_IDENTIFIER} ${VELMORA_TOAST_ACTIVATOR_CLSID}
                   ${VELMORA_VERSION} ${test_setup_next} ${next_version} ${test_setup_recording}
                   ${PROJECT_SOURCE_DIR}/packaging/windows/velmora.wxs ${test_msi} ${test_msi_next}
                   ${test_msi_recording})
  set_tests_properties(win32.installer PROPERTIES LABELS win32 TIMEOUT 300)
endif()
