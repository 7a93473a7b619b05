# Installation layout and the Debian package (cpack -G DEB in the build directory, or the
# `package` target): /usr/bin/velmora, the desktop entry with the launcher's actions, the AppStream
# metainfo and the hicolor icons. Runtime dependencies come from dpkg-shlibdeps.
include(GNUInstallDirs)

install(TARGETS velmora RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/${VELMORA_IDENTIFIER}.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
configure_file(${PROJECT_SOURCE_DIR}/packaging/${VELMORA_IDENTIFIER}.metainfo.xml
               ${PROJECT_BINARY_DIR}/packaging/${VELMORA_IDENTIFIER}.metainfo.xml @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/${VELMORA_IDENTIFIER}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/icons/hicolor
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons)
install(FILES ${PROJECT_SOURCE_DIR}/icons/velmora.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        RENAME ${VELMORA_IDENTIFIER}.svg)

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "velmora")
set(CPACK_PACKAGE_VERSION "${VELMORA_VERSION}")
set(CPACK_PACKAGE_VENDOR "${VELMORA_PRODUCT_NAME}")
set(CPACK_PACKAGE_CONTACT "Velmora desktop team <desktop@${VELMORA_PORTAL_DOMAIN}>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Desktop client of the ${VELMORA_PRODUCT_NAME} intranet portal")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "web")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
# Spell-checking dictionaries of the client's languages (Russian from Aspell first: a mapped word
# list instead of Hunspell's table built at start) and a Secret Service for saved passwords.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "aspell-ru, hunspell-ru, hunspell-en-us, gnome-keyring")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "notification-daemon")
include(CPack)

# The privileged install helper of updates (started through pkexec) and its polkit action.
file(RELATIVE_PATH velmora_helper_dir "/usr" "${VELMORA_INSTALL_HELPER}")
get_filename_component(velmora_helper_dir "${velmora_helper_dir}" DIRECTORY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/${VELMORA_IDENTIFIER}.install-update.policy
               ${PROJECT_BINARY_DIR}/packaging/${VELMORA_IDENTIFIER}.install-update.policy @ONLY)
install(TARGETS velmora-install-update RUNTIME DESTINATION ${velmora_helper_dir})
install(FILES ${PROJECT_BINARY_DIR}/packaging/${VELMORA_IDENTIFIER}.install-update.policy
        DESTINATION ${CMAKE_INSTALL_DATADIR}/polkit-1/actions)
