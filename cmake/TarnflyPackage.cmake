# The Debian package, made by CPack:
#   cmake --preset release -DTARNFLY_PACKAGE=ON && cmake --build --preset release
#   (cd build/release && cpack -G DEB)
#
# Installed as a Debian program with private libraries: the executables and the project's
# own shared libraries in /usr/lib/tarnfly-speed (run path $ORIGIN), /usr/bin/tarnfly a link
# to the app, the desktop entry and icon under /usr/share. The host finds the tunnel beside
# its own real path, so the link does not mislead it.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarnfly-speed)
set(CPACK_PACKAGE_VENDOR "Tarnfly")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop VPN client for the Tarnfly Speed network")
set(CPACK_PACKAGE_DESCRIPTION "Tarnfly Speed signs in to the provider's service, lists its nodes with their\nmeasured latency and connects the desktop through the chosen node over a\nShadowsocks tunnel, in smart or global routing mode. It lives in the tray,\nreconnects after network changes and points the desktop's proxy at the tunnel.")
set(CPACK_PACKAGE_CONTACT "Tarnfly Speed developers <dev@tarnfly.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${TARNFLY_BUILD_NUMBER})
# The shared libraries the programs link are found by dpkg-shlibdeps; the project's own
# are private and need no package.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/lib)
# What no linker sees: the QML modules the screens import, the platform plugins, the SVG
# image plugin for the pictures, the CJK font, the CA list, GSettings' proxy schema.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, libqt6svg6, qml6-module-qtqml, qml6-module-qtqml-models, qml6-module-qtqml-workerscript, qml6-module-qtquick, qml6-module-qtquick-controls, qml6-module-qtquick-templates, qml6-module-qtquick-layouts, qml6-module-qtquick-window, fonts-wqy-microhei, ca-certificates")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gsettings-desktop-schemas")
set(CPACK_DEB_COMPONENT_INSTALL OFF)
set(CPACK_COMPONENTS_ALL runtime desktop)

# What lintian expects of every package: the copyright file and the changelog, compressed.
set(_doc ${CMAKE_BINARY_DIR}/package-doc)
file(MAKE_DIRECTORY ${_doc})
configure_file(${CMAKE_SOURCE_DIR}/packaging/copyright ${_doc}/copyright COPYONLY)
string(TIMESTAMP _date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE ${_doc}/changelog.Debian
  "tarnfly-speed (${PROJECT_VERSION}-${TARNFLY_BUILD_NUMBER}) stable; urgency=medium\n\n"
  "  * Release ${PROJECT_VERSION}.\n\n"
  " -- ${CPACK_PACKAGE_CONTACT}  ${_date}\n")
add_custom_command(OUTPUT ${_doc}/changelog.Debian.gz
  COMMAND gzip -n -9 -f -k ${_doc}/changelog.Debian
  DEPENDS ${_doc}/changelog.Debian VERBATIM)
add_custom_target(tarnfly-package-doc ALL DEPENDS ${_doc}/changelog.Debian.gz)
install(FILES ${_doc}/copyright ${_doc}/changelog.Debian.gz
  DESTINATION share/doc/tarnfly-speed PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ COMPONENT desktop)
# /usr/bin/tarnfly, relative so the package can be unpacked anywhere.
file(CREATE_LINK ../lib/tarnfly-speed/tarnfly ${CMAKE_BINARY_DIR}/package-doc/tarnfly SYMBOLIC)
install(FILES ${CMAKE_BINARY_DIR}/package-doc/tarnfly DESTINATION bin COMPONENT desktop)

include(CPack)
