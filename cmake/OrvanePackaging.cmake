# The Debian package "orvane-sign" made by CPack from the install rules (scripts/package.sh
# configures a release build for it). Its dependencies are those dpkg-shlibdeps computes from the
# programs, plus what they load or start at run time and no linker sees: Qt's SQLite driver and
# the QML modules of the PIN prompt, the PKCS#11 modules signing goes through, and (recommended)
# the PC/SC daemon for card readers and LibreOffice for previews of Office files.
include(GNUInstallDirs)

set(CPACK_PACKAGE_NAME "orvane-sign")
set(CPACK_PACKAGE_VENDOR "Quorvent, UAB")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop companion of the Orvane Sign Next signing service")
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Quorvent UAB <desktop@orvane.example>")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://sign.orvane.example")
set(CPACK_DEBIAN_PACKAGE_SECTION "utils")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# CPack puts the summary first; this is the extended description.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Orvane Sign shows the web application of the Orvane Sign Next
document-signing service in a window of its own and does the computer's
part of the work: a local folder of documents with a catalogue of their
versions, signing with USB tokens and eID cards over PKCS#11 with a PIN
prompt, previews of PDF, Office and picture files, and the signed results
brought back into the folder. It opens orvanesign: links and can start
with the session in the notification area.")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "opensc-pkcs11, p11-kit-modules, libqt6sql6-sqlite, qml6-module-qtqml-workerscript, qml6-module-qtquick, qml6-module-qtquick-controls, qml6-module-qtquick-layouts, qml6-module-qtquick-templates, qml6-module-qtquick-window")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
    "pcscd, libreoffice-writer | libreoffice-writer-nogui, libreoffice-calc | libreoffice-calc-nogui, libreoffice-impress | libreoffice-impress-nogui, desktop-file-utils, xdg-utils")

# Maintainer scripts, and the autostart entry kept as configuration (it lies under /etc).
set(orvane_debian ${PROJECT_SOURCE_DIR}/packaging/debian)
set(orvane_debian_out ${PROJECT_BINARY_DIR}/packaging/debian)
if(IS_ABSOLUTE ${CMAKE_INSTALL_SYSCONFDIR})
  set(ORVANE_AUTOSTART_ENTRY ${CMAKE_INSTALL_SYSCONFDIR}/xdg/autostart/orvane-sign-autostart.desktop)
else()
  set(ORVANE_AUTOSTART_ENTRY ${CPACK_PACKAGING_INSTALL_PREFIX}/${CMAKE_INSTALL_SYSCONFDIR}/xdg/autostart/orvane-sign-autostart.desktop)
endif()
configure_file(${orvane_debian}/conffiles.in ${orvane_debian_out}/conffiles @ONLY)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${orvane_debian}/postinst ${orvane_debian}/postrm ${orvane_debian_out}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# The manual page of the one command on the PATH, compressed the way Debian ships them.
set(ORVANE_PROGRAM_FOLDER ${CPACK_PACKAGING_INSTALL_PREFIX}/${ORVANE_INSTALL_PROGRAMDIR})
configure_file(${orvane_debian}/orvane-sign-app.1.in ${orvane_debian_out}/orvane-sign-app.1 @ONLY)
add_custom_command(OUTPUT ${orvane_debian_out}/orvane-sign-app.1.gz
  COMMAND gzip -9nc ${orvane_debian_out}/orvane-sign-app.1 > ${orvane_debian_out}/orvane-sign-app.1.gz
  DEPENDS ${orvane_debian_out}/orvane-sign-app.1 VERBATIM)
add_custom_target(orvane_manual_page ALL DEPENDS ${orvane_debian_out}/orvane-sign-app.1.gz)
install(FILES ${orvane_debian_out}/orvane-sign-app.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# A package's own documentation: its copyright (with the licence of the font compiled into the
# PIN prompt) and its change log.
if(ORVANE_PACKAGED_BUILD)
  set(ORVANE_FONT_COPYRIGHT "")
  set(orvane_font_copyright /usr/share/doc/fonts-dancingscript/copyright)
  if(ORVANE_SIGNATURE_FONT_SOURCE AND EXISTS ${orvane_font_copyright})
    file(READ ${orvane_font_copyright} orvane_font_text)
    string(REGEX MATCH "License: OFL-1.1\n( [^\n]*\n)+" orvane_font_licence "${orvane_font_text}")
    set(ORVANE_FONT_COPYRIGHT "\nFiles: pin-prompt/fonts/allura-regular.ttf\nCopyright: 2010 Pablo Impallari\n           2010 Igino Marini\nComment: Dancing Script from Debian's fonts-dancingscript, compiled into the\n resources of orvane-sign-pin-prompt as its signature font.\n${orvane_font_licence}")
  endif()
  string(TIMESTAMP ORVANE_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
  configure_file(${orvane_debian}/copyright.in ${orvane_debian_out}/copyright @ONLY)
  configure_file(${orvane_debian}/changelog.in ${orvane_debian_out}/changelog @ONLY)
  add_custom_command(OUTPUT ${orvane_debian_out}/changelog.gz
    COMMAND gzip -9nc ${orvane_debian_out}/changelog > ${orvane_debian_out}/changelog.gz
    DEPENDS ${orvane_debian_out}/changelog VERBATIM)
  add_custom_target(orvane_package_changelog ALL DEPENDS ${orvane_debian_out}/changelog.gz)
  install(FILES ${orvane_debian_out}/copyright ${orvane_debian_out}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_PACKAGE_NAME})
endif()

include(CPack)
