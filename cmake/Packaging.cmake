# Installation layout and the Debian package (cpack -G DEB in the build directory, or the
# `package` target): /usr/bin/velmora (the launcher), the client /usr/libexec/velmora/velmora-client
# that it execs, the desktop entry with the launcher's actions, the AppStream
# metainfo and the hicolor icons. Runtime dependencies come from dpkg-shlibdeps.
include(GNUInstallDirs)

install(TARGETS velmora RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS velmora-client RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/velmora)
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

# Debian's documentation files: the changelog (whose newest entry is the product version), the
# machine-readable copyright file and the manual page, compressed as Debian wants them (gzip -9,
# no name or time stamp).
set(VELMORA_MAINTAINER "${VELMORA_PRODUCT_NAME} desktop team <desktop@${VELMORA_PORTAL_DOMAIN}>")
set(deb_doc ${PROJECT_BINARY_DIR}/packaging/debian)
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog ${deb_doc}/changelog.in @ONLY)
file(READ ${deb_doc}/changelog.in changelog)
if(NOT VELMORA_VERSION STREQUAL PROJECT_VERSION)
  # A deployment that builds another version than the changelog's newest says so at the top.
  string(TIMESTAMP changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
  string(PREPEND changelog "${VELMORA_PACKAGE_NAME} (${VELMORA_VERSION}) stable; urgency=medium\n\n"
         "  * Built as version ${VELMORA_VERSION} from the sources of ${PROJECT_VERSION}.\n\n"
         " -- ${VELMORA_MAINTAINER}  ${changelog_date}\n\n")
endif()
file(CONFIGURE OUTPUT ${deb_doc}/changelog CONTENT "${changelog}" @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/copyright ${deb_doc}/copyright @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/velmora.1 ${deb_doc}/velmora.1 @ONLY)
foreach(doc changelog velmora.1)
  add_custom_command(OUTPUT ${deb_doc}/${doc}.gz
                     COMMAND gzip -9 -n -c ${deb_doc}/${doc} > ${deb_doc}/${doc}.gz
                     DEPENDS ${deb_doc}/${doc} VERBATIM)
endforeach()
add_custom_target(package-docs ALL DEPENDS ${deb_doc}/changelog.gz ${deb_doc}/velmora.1.gz)
install(FILES ${deb_doc}/copyright ${deb_doc}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${VELMORA_PACKAGE_NAME})
install(FILES ${deb_doc}/velmora.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGE_NAME "${VELMORA_PACKAGE_NAME}")
set(CPACK_PACKAGE_VERSION "${VELMORA_VERSION}")
set(CPACK_PACKAGE_VENDOR "${VELMORA_PRODUCT_NAME}")
set(CPACK_PACKAGE_CONTACT "${VELMORA_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Desktop client of the ${VELMORA_PRODUCT_NAME} intranet portal")
set(CPACK_PACKAGE_DESCRIPTION
    "${VELMORA_PRODUCT_NAME} shows the organisation's intranet portal in its own window and adds
what a browser tab cannot: it keeps running in the tray, turns portal events
into desktop notifications with mark as read and inline reply, shows the
unread count on the launcher and in the tray, replaces error pages with an
offline screen that returns by itself, grants camera and microphone to
meeting pages and keeps itself up to date from signed release packages.

Its own texts exist in Russian, Azerbaijani and English.")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION "web")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
# The programs ship stripped; their debug information goes into velmora-dbgsym (a .ddeb beside
# the .deb), under /usr/lib/debug/.build-id/ where debuggers look for it by the build id.
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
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
