# The per-user NSIS installer of velmora.exe: `cmake --build --preset windows
# --target installer` writes Velmora-<version>-setup.exe into the build folder.
find_program(VELMORA_MAKENSIS makensis)
set(VELMORA_INSTALLER_EXTRA_FILE "" CACHE FILEPATH
    "Optional file installed beside velmora.exe (e.g. WebView2Loader.dll)")

# Adds a target that packs `app_exe` (a path, may be a generator expression)
# as velmora.exe into the installer `output`.
function(velmora_nsis_installer target app_exe output)
  set(defines
      -DPRODUCT=${VELMORA_PRODUCT_NAME}
      -DVERSION=${VELMORA_VERSION}
      -DIDENTIFIER=${VELMORA_IDENTIFIER}
      -DTOAST_CLSID=${VELMORA_TOAST_ACTIVATOR_CLSID}
      -DAPP_EXE=${app_exe}
      -DSHORTCUT_EXE=$<TARGET_FILE:velmora-shortcut>
      -DICON=${PROJECT_SOURCE_DIR}/icons/icon.ico
      -DOUTFILE=${output})
  if(VELMORA_INSTALLER_EXTRA_FILE)
    get_filename_component(extra_name ${VELMORA_INSTALLER_EXTRA_FILE} NAME)
    list(APPEND defines -DEXTRA_FILE=${VELMORA_INSTALLER_EXTRA_FILE}
         -DEXTRA_FILE_NAME=${extra_name})
  endif()
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${VELMORA_MAKENSIS} -V2 -WX -INPUTCHARSET UTF8 ${defines}
            ${PROJECT_SOURCE_DIR}/packaging/windows/velmora.nsi
    DEPENDS ${PROJECT_SOURCE_DIR}/packaging/windows/velmora.nsi velmora-shortcut ${ARGN}
    COMMENT "NSIS installer ${output}"
    VERBATIM)
  add_custom_target(${target} DEPENDS ${output})
endfunction()

if(NOT VELMORA_MAKENSIS)
  message(STATUS "makensis not found: no installer target")
elseif(TARGET velmora)
  velmora_nsis_installer(installer $<TARGET_FILE:velmora>
                         ${PROJECT_BINARY_DIR}/${VELMORA_PRODUCT_NAME}-${VELMORA_VERSION}-setup.exe
                         velmora)
endif()
