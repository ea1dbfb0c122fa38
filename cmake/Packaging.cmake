# What an install puts in place, and the Debian package CPack makes of it:
#
#   cmake --install <build> --prefix /usr/local     # or DESTDIR=… for a staging root
#   cpack --config <build>/CPackConfig.cmake -B <out>
#
# Both sign the installed helper with VELLORA_SIGNING_KEY (cmake/Signing.cmake).
# The package ships the helper, vellora-codesign, their man pages and the
# documents; never vellora-peer.

vellora_check_install_clients()

set(VELLORA_PACKAGE_NAME vellora-computeruse)
set(VELLORA_DOC_DIR ${CMAKE_INSTALL_DOCDIR})
if(NOT IS_ABSOLUTE "${VELLORA_DOC_DIR}")
  # DOCDIR is named after the project; the package's documents go under the
  # package's name, where Debian keeps them.
  set(VELLORA_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/${VELLORA_PACKAGE_NAME})
endif()

# Man pages: the sources in docs/ name the installed paths, so they are
# filled in at install time, when the prefix is known, and compressed the way
# Debian installs them (reproducibly, without a time stamp).
foreach(page VelloraComputerUse.1 vellora-codesign.1)
  install(CODE "
    set(vellora_page \"${PROJECT_SOURCE_DIR}/docs/${page}\")
    set(vellora_work \"${CMAKE_BINARY_DIR}/man\")
    set(vellora_man_dir \"${CMAKE_INSTALL_MANDIR}/man1\")
    set(VERSION \"${PROJECT_VERSION}\")
    set(vellora_helper_dir \"${VELLORA_HELPER_DIR}\")
    set(vellora_doc_dir \"${VELLORA_DOC_DIR}\")
    set(HELPER_ID \"${VELLORA_HELPER_ID}\")
    set(PEER_ID \"${VELLORA_PEER_ID}\")
    include(\"${PROJECT_SOURCE_DIR}/cmake/InstallManPage.cmake\")")
endforeach()

install(FILES README.md docs/overlay.png docs/wayland.md DESTINATION ${VELLORA_DOC_DIR})
install(FILES tools/README.md DESTINATION ${VELLORA_DOC_DIR} RENAME tools.md)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${VELLORA_PACKAGE_NAME})
set(CPACK_PACKAGE_VENDOR "Vellora")
set(CPACK_PACKAGE_CONTACT "Vellora <packages@vellora.invalid>" CACHE STRING "Maintainer of the Debian package")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "computer-use helper for the X11 desktop")
set(CPACK_PACKAGE_DESCRIPTION
    "A host desktop application starts the helper on a unix socket; through one signed peer an automated agent \
lists applications, takes screenshots, reads accessibility trees and clicks, types and scrolls in the \
applications it is granted, while an overlay with a Stop button shows the person what is happening.")
# The install steps see /usr itself as the prefix, with the staging root as
# DESTDIR: the man pages name the paths the package installs.
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_SET_DESTDIR ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# The shared libraries' packages, as dpkg-shlibdeps reads them from the
# linked programs; the accessibility bus is a service, not a library, and
# the thumbnailer draws an app's vector icon outside the helper (without it
# the icon is drawn inside, at the cost of the SVG library's memory).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "at-spi2-core, libgdk-pixbuf2.0-bin")
# Stripped as Debian ships programs; the programs are signed after the
# strip (cmake/Signing.cmake), so their signatures hold.
set(CPACK_STRIP_FILES ON)
include(CPack)
