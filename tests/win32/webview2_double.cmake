# --- the scripted WebView2 double (webview2_double/) --------------------------
# A test-only WebView2Loader.dll that stands in for the loader and the control,
# so the real velmora.exe runs under Wine with its webview code live. Its
# E_NOTIMPL bodies are generated from the restored SDK's WebView2.h at build
# time; the SDK itself is never copied into the tree.
find_package(Python3 COMPONENTS Interpreter)
if(Python3_FOUND AND TARGET velmora)
  set(double_dir ${CMAKE_CURRENT_LIST_DIR}/webview2_double)
  set(double_sdk ${VELMORA_WINDOWS_DEPS}/webview2/build/native)
  set(double_stubs ${CMAKE_CURRENT_BINARY_DIR}/webview2_double/webview2_stubs.hpp)
  set(double_interfaces
      ICoreWebView2_19 ICoreWebView2Settings4 ICoreWebView2Profile4 ICoreWebView2Controller
      ICoreWebView2Environment ICoreWebView2WebMessageReceivedEventArgs
      ICoreWebView2NavigationStartingEventArgs ICoreWebView2NewWindowRequestedEventArgs
      ICoreWebView2NavigationCompletedEventArgs2 ICoreWebView2PermissionRequestedEventArgs3
      ICoreWebView2DownloadStartingEventArgs ICoreWebView2DownloadOperation
      ICoreWebView2ProcessFailedEventArgs ICoreWebView2ContentLoadingEventArgs
      ICoreWebView2SourceChangedEventArgs)
  add_custom_command(
    OUTPUT ${double_stubs}
    COMMAND ${Python3_EXECUTABLE} ${double_dir}/stubs.py ${double_sdk}/include/WebView2.h
            ${double_stubs} ${double_interfaces}
    DEPENDS ${double_dir}/stubs.py ${double_sdk}/include/WebView2.h
    COMMENT "E_NOTIMPL stubs of the WebView2 interfaces for the double"
    VERBATIM)
  add_library(velmora_webview2_double SHARED ${double_dir}/double.cpp ${double_stubs})
  set_target_properties(velmora_webview2_double PROPERTIES
    OUTPUT_NAME WebView2Loader PREFIX ""
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/webview2_double
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/webview2_double)
  target_include_directories(velmora_webview2_double SYSTEM PRIVATE
    ${CMAKE_BINARY_DIR}/src/platform/win32/webview2-compat ${double_sdk}/include)
  target_include_directories(velmora_webview2_double PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/webview2_double)
  target_compile_definitions(velmora_webview2_double PRIVATE UNICODE _UNICODE WIN32_LEAN_AND_MEAN
                                                             NOMINMAX _WIN32_WINNT=0x0A00)
  target_link_libraries(velmora_webview2_double PRIVATE nlohmann_json::nlohmann_json ws2_32 ole32
                                                        user32)
  target_link_options(velmora_webview2_double PRIVATE -static-libgcc -static-libstdc++ -static)
  velmora_strict(velmora_webview2_double)

  # velmora.exe once more, letting go of memory after 2 s hidden instead of the build's
  # delay, so that the release and its undoing can be seen in a test's time.
  add_library(velmora_test_hidden_release OBJECT ${PROJECT_SOURCE_DIR}/src/app/hidden_release.cpp)
  target_compile_definitions(velmora_test_hidden_release PRIVATE VELMORA_HIDDEN_RELEASE_SECONDS=2)
  target_link_libraries(velmora_test_hidden_release PRIVATE velmora_platform)
  velmora_strict(velmora_test_hidden_release)
  set(win32_dir ${PROJECT_SOURCE_DIR}/src/platform/win32)
  add_executable(velmora-short-release WIN32 ${PROJECT_SOURCE_DIR}/src/app/main.cpp
                                             ${win32_dir}/app.rc
                                             $<TARGET_OBJECTS:velmora_test_hidden_release>)
  target_link_libraries(velmora-short-release PRIVATE velmora_win32 velmora_core)
  target_link_options(velmora-short-release PRIVATE -mwindows)
  target_include_directories(velmora-short-release PRIVATE ${PROJECT_SOURCE_DIR}/icons ${win32_dir}
                                                           ${PROJECT_BINARY_DIR}/src/platform/win32/rc)
  target_compile_options(velmora-short-release PRIVATE $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Werror>)
  set_target_properties(velmora-short-release PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/short-release)

  # velmora.exe as shipped, with the double beside it, under Wine and a virtual display.
  find_program(VELMORA_XVFB_RUN xvfb-run)
  if(VELMORA_XVFB_RUN AND CMAKE_CROSSCOMPILING_EMULATOR)
    add_test(NAME win32.webview_double
             COMMAND ${VELMORA_XVFB_RUN} -a ${Python3_EXECUTABLE}
                     ${CMAKE_CURRENT_LIST_DIR}/webview_double_test.py
                     --wine ${CMAKE_CROSSCOMPILING_EMULATOR} --exe ${VELMORA_RELEASE_EXE}
                     --short-release-exe $<TARGET_FILE:velmora-short-release>
                     --double $<TARGET_FILE:velmora_webview2_double>
                     --prefix ${CMAKE_BINARY_DIR}/wine-double)
    set_tests_properties(win32.webview_double PROPERTIES LABELS win32 TIMEOUT 900)

    # The shipped packages' uninstallers against that client running, in a
    # prefix of their own.
    set(uninstall_args "")
    set(uninstall_cases "")
    if(TARGET installer)
      list(APPEND uninstall_args --setup
           ${PROJECT_BINARY_DIR}/${VELMORA_PRODUCT_NAME}-${VELMORA_VERSION}-setup.exe)
      list(APPEND uninstall_cases Uninstall.test_nsis)
    endif()
    if(TARGET installer-msi)
      list(APPEND uninstall_args --msi ${PROJECT_BINARY_DIR}/${VELMORA_PRODUCT_NAME}-${VELMORA_VERSION}.msi)
      list(APPEND uninstall_cases Uninstall.test_msi)
    endif()
    if(uninstall_cases)
      add_test(NAME win32.uninstall
               COMMAND ${VELMORA_XVFB_RUN} -a ${Python3_EXECUTABLE}
                       ${CMAKE_CURRENT_LIST_DIR}/webview_double_test.py
                       --wine ${CMAKE_CROSSCOMPILING_EMULATOR} --exe ${VELMORA_RELEASE_EXE}
                       --short-release-exe $<TARGET_FILE:velmora-short-release>
                       --double $<TARGET_FILE:velmora_webview2_double>
                       --prefix ${CMAKE_BINARY_DIR}/wine-uninstall ${uninstall_args}
                       ${uninstall_cases})
      set_tests_properties(win32.uninstall PROPERTIES LABELS win32 TIMEOUT 900)
    endif()
  endif()
endif()
