# Debian package of the service, built by `cpack -G DEB` in a build folder after the
# targets uaferry, uaferry-sim and uaferry-browse are built (scripts/package.sh does all three steps).
#
# The package is the `cmake --install` tree of prefix /usr: both binaries, the unit in
# /lib/systemd/system, the example configuration, README and docs/, and /etc/uaferry.json as a
# conffile, so dpkg keeps an operator's edits on upgrade. The maintainer scripts in
# deploy/debian create and, on purge, remove the system user and the service's folders.
# Library dependencies come from dpkg-shlibdeps (open62541 1.4 included, which Debian 12
# takes from trixie); useradd and groupadd come from passwd.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME uaferry)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Velmora")
set(CPACK_PACKAGE_CONTACT "uaferry maintainers <maintainers@uaferry.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "OPC UA to MQTT bridge")
set(CPACK_PACKAGE_DESCRIPTION
  "uaferry keeps one OPC UA session per configured server, polls the configured variables
and publishes their values on an MQTT broker; values published on the command topics are
written back to the variables. One JSON file (/etc/uaferry.json) configures it and a
hardened systemd unit runs it as the system user uaferry. The package also carries
uaferry-sim, an OPC UA simulation server for commissioning without a PLC.")

# Stage with DESTDIR and the real prefix: the unit and /etc/uaferry.json are written by
# deploy/install.cmake at absolute paths, and the unit names the installed binary.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  "${CMAKE_CURRENT_LIST_DIR}/debian/conffiles"
  "${CMAKE_CURRENT_LIST_DIR}/debian/postinst"
  "${CMAKE_CURRENT_LIST_DIR}/debian/prerm"
  "${CMAKE_CURRENT_LIST_DIR}/debian/postrm")
# Maintainer scripts 0755 and conffiles 0644 whatever the checkout's modes are.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
