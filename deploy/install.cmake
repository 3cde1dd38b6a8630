# Runs at the end of `cmake --install`, and when CPack stages the Debian package (always
# with DESTDIR there). The top-level CMakeLists.txt sets UAFERRY_SOURCE_DIR, UAFERRY_BINDIR
# and UAFERRY_DATADIR (relative to the prefix) before this script runs.
#
# 1. Writes the systemd unit for the prefix in use at install time, so that a package
#    built from any build folder starts /usr/bin/uaferry and `--prefix /opt/x` gets its own
#    path. Units of the /usr prefix go to /lib/systemd/system, where Debian packages put
#    them; other prefixes keep theirs under PREFIX/lib/systemd/system.
# 2. Installs the example configuration as /etc/uaferry.json (mode 0640) unless one is
#    already there: an operator's configuration is never overwritten.
# 3. Only when installing for real (no DESTDIR, running as root): creates the system user
#    and group and the log and state folders by running the package's postinst, so a
#    source install and a package install leave the machine alike. A staged install never
#    touches the machine's users.
set(_destdir "$ENV{DESTDIR}")

set(CMAKE_INSTALL_FULL_BINDIR "${CMAKE_INSTALL_PREFIX}/${UAFERRY_BINDIR}")
set(CMAKE_INSTALL_FULL_DATADIR "${CMAKE_INSTALL_PREFIX}/${UAFERRY_DATADIR}")
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(_unitdir "/lib/systemd/system")
else()
  set(_unitdir "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
endif()
configure_file("${UAFERRY_SOURCE_DIR}/deploy/uaferry.service.in"
               "${_destdir}${_unitdir}/uaferry.service" @ONLY)
execute_process(COMMAND chmod 0644 "${_destdir}${_unitdir}/uaferry.service")
message(STATUS "Installing: ${_destdir}${_unitdir}/uaferry.service")

set(_example "${_destdir}${CMAKE_INSTALL_FULL_DATADIR}/uaferry/uaferry.example.json")
set(_target "${_destdir}/etc/uaferry.json")
if(EXISTS "${_target}")
  message(STATUS "Keeping existing ${_target}")
else()
  file(MAKE_DIRECTORY "${_destdir}/etc")
  file(READ "${_example}" _content)
  file(WRITE "${_target}" "${_content}")
  # It may hold broker credentials; postinst hands the group to the service account.
  execute_process(COMMAND chmod 0640 "${_target}")
  message(STATUS "Installing: ${_target}")
endif()

execute_process(COMMAND id -u OUTPUT_VARIABLE _uid OUTPUT_STRIP_TRAILING_WHITESPACE)
if(_destdir STREQUAL "" AND _uid STREQUAL "0")
  message(STATUS "Creating the system user uaferry and the folders /var/log/velmora, /var/lib/uaferry")
  execute_process(COMMAND sh "${UAFERRY_SOURCE_DIR}/deploy/debian/postinst" configure
                  RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "Setting up the system user and folders failed (${_rc})")
  endif()
else()
  message(STATUS "Staged or unprivileged install: system user and folders left to the package or to a root install")
endif()
