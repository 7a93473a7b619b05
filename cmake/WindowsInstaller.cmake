# The per-user NSIS installer of velmora.exe: `cmake --build --preset windows
# --target installer` writes Velmora-<version>-setup.exe into the build folder.
find_program(VELMORA_MAKENSIS makensis)
set(VELMORA_INSTALLER_EXTRA_FILE "" CACHE FILEPATH
    "Optional file installed beside velmora.exe (e.g. WebView2Loader.dll)")

# Adds `target` that makes the package `output` with the rest of the
# arguments (COMMAND, DEPENDS, WORKING_DIRECTORY and COMMENT of
# add_custom_command). Every package carries velmora-shortcut.exe, so it
# depends on that program too. With ALL_TARGET set in the caller's scope the
# target is part of every build.
function(velmora_package_target target output)
  add_custom_command(OUTPUT ${output} ${ARGN} DEPENDS velmora-shortcut VERBATIM)
  set(all "")
  if(ALL_TARGET)
    set(all ALL)
  endif()
  add_custom_target(${target} ${all} DEPENDS ${output})
endfunction()

# Adds a target that packs `app_exe` (a path, may be a generator expression)
# as velmora.exe into the installer `output`; further arguments are targets
# it depends on. With ALL_TARGET set the target is part of every build.
# NSIS_VERSION in the caller's scope packs another version than the build's
# (the upgrade test), NSIS_SHORTCUT_EXE another program as velmora-shortcut.exe
# (the installer test's recording stand-in).
function(velmora_nsis_installer target app_exe output)
  set(version ${VELMORA_VERSION})
  if(NSIS_VERSION)
    set(version ${NSIS_VERSION})
  endif()
  set(shortcut_exe $<TARGET_FILE:velmora-shortcut>)
  if(NSIS_SHORTCUT_EXE)
    set(shortcut_exe ${NSIS_SHORTCUT_EXE})
  endif()
  set(defines
      -DPRODUCT=${VELMORA_PRODUCT_NAME}
      -DVERSION=${version}
      -DIDENTIFIER=${VELMORA_IDENTIFIER}
      -DTOAST_CLSID=${VELMORA_TOAST_ACTIVATOR_CLSID}
      -DAPP_EXE=${app_exe}
      -DSHORTCUT_EXE=${shortcut_exe}
      -DICON=${PROJECT_SOURCE_DIR}/icons/icon.ico
      -DOUTFILE=${output})
  if(VELMORA_INSTALLER_EXTRA_FILE)
    get_filename_component(extra_name ${VELMORA_INSTALLER_EXTRA_FILE} NAME)
    list(APPEND defines -DEXTRA_FILE=${VELMORA_INSTALLER_EXTRA_FILE}
         -DEXTRA_FILE_NAME=${extra_name})
  endif()
  velmora_package_target(
    ${target} ${output}
    COMMAND ${VELMORA_MAKENSIS} -V2 -WX -INPUTCHARSET UTF8 ${defines}
            ${PROJECT_SOURCE_DIR}/packaging/windows/velmora.nsi
    DEPENDS ${PROJECT_SOURCE_DIR}/packaging/windows/velmora.nsi ${ARGN}
    COMMENT "NSIS installer ${output}")
endfunction()

if(NOT VELMORA_MAKENSIS)
  message(STATUS "makensis not found: no installer target")
elseif(TARGET velmora)
  # Built with everything else, so every build proves the installer.
  set(ALL_TARGET ON)
  velmora_nsis_installer(installer ${VELMORA_RELEASE_EXE}
                         ${PROJECT_BINARY_DIR}/${VELMORA_PRODUCT_NAME}-${VELMORA_VERSION}-setup.exe
                         velmora-release ${VELMORA_RELEASE_EXE})
  unset(ALL_TARGET)
endif()

# The per-user MSI of the same files, built with wixl:
# Velmora-<version>.msi (target `installer-msi`).
find_program(VELMORA_WIXL wixl)

# MSI_VERSION in the caller's scope packs another version than the build's
# (the upgrade test), MSI_SHORTCUT_EXE another program as velmora-shortcut.exe
# (the installer test's recording stand-in).
function(velmora_msi_package target app_exe output)
  set(version ${VELMORA_VERSION})
  if(MSI_VERSION)
    set(version ${MSI_VERSION})
  endif()
  set(shortcut_exe $<TARGET_FILE:velmora-shortcut>)
  if(MSI_SHORTCUT_EXE)
    set(shortcut_exe ${MSI_SHORTCUT_EXE})
  endif()
  # wixl takes source files by paths relative to its working directory only.
  set(base ${PROJECT_BINARY_DIR})
  file(RELATIVE_PATH icon ${base} ${PROJECT_SOURCE_DIR}/icons/icon.ico)
  # A file shipped beside the executable (the caller's MSI_EXTRA_FILE, e.g.
  # WebView2Loader.dll) goes into the package source generated for this target.
  set(MSI_EXTRA_FILES "")
  if(MSI_EXTRA_FILE)
    get_filename_component(extra_name ${MSI_EXTRA_FILE} NAME)
    file(RELATIVE_PATH extra_rel ${base} ${MSI_EXTRA_FILE})
    set(MSI_EXTRA_FILES "<File Id=\"extra\" Name=\"${extra_name}\" Source=\"${extra_rel}\"/>")
  endif()
  set(wxs ${CMAKE_CURRENT_BINARY_DIR}/${target}.wxs)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/velmora.wxs ${wxs} @ONLY)
  velmora_package_target(
    ${target} ${output}
    COMMAND ${VELMORA_WIXL} -a x64 -D Product=${VELMORA_PRODUCT_NAME} -D Version=${version}
            -D Identifier=${VELMORA_IDENTIFIER} -D ToastClsid=${VELMORA_TOAST_ACTIVATOR_CLSID}
            -D AppExe=$<PATH:RELATIVE_PATH,${app_exe},${base}>
            -D ShortcutExe=$<PATH:RELATIVE_PATH,${shortcut_exe},${base}>
            -D Icon=${icon} -o ${output} ${wxs}
    WORKING_DIRECTORY ${base}
    DEPENDS ${wxs} ${MSI_EXTRA_FILE} ${ARGN}
    COMMENT "MSI package ${output}")
endfunction()

if(NOT VELMORA_WIXL)
  message(STATUS "wixl not found: no MSI target")
elseif(TARGET velmora)
  set(ALL_TARGET ON)
  set(MSI_EXTRA_FILE ${VELMORA_INSTALLER_EXTRA_FILE})
  velmora_msi_package(installer-msi ${VELMORA_RELEASE_EXE}
                      ${PROJECT_BINARY_DIR}/${VELMORA_PRODUCT_NAME}-${VELMORA_VERSION}.msi
                      velmora-release ${VELMORA_RELEASE_EXE})
  unset(ALL_TARGET)
  unset(MSI_EXTRA_FILE)
endif()
