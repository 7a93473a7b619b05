# What the Windows packages ship: velmora.exe stripped, in both installers, with the unstripped
# program kept apart that resolves its addresses.
if(TARGET velmora-release)
  set(release_packages ${PROJECT_BINARY_DIR}/${VELMORA_PRODUCT_NAME}-${VELMORA_VERSION}-setup.exe)
  if(TARGET installer-msi)
    list(APPEND release_packages ${PROJECT_BINARY_DIR}/${VELMORA_PRODUCT_NAME}-${VELMORA_VERSION}.msi)
  endif()
  add_test(NAME win32.release_symbols
           COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/release_check.sh ${VELMORA_MINGW_TRIPLE}
                   ${VELMORA_VERSION} ${VELMORA_RELEASE_EXE} ${VELMORA_SYMBOLS_EXE} ${release_packages})
  set_tests_properties(win32.release_symbols PROPERTIES LABELS win32 TIMEOUT 300)
endif()
