# Installs the example configuration as /etc/uaferry.json unless one is already there:
# an operator's configuration is never overwritten. Honours DESTDIR.
set(_example "${CMAKE_INSTALL_PREFIX}/share/uaferry/uaferry.example.json")
set(_target "$ENV{DESTDIR}/etc/uaferry.json")
if(EXISTS "${_target}")
  message(STATUS "Keeping existing ${_target}")
else()
  file(MAKE_DIRECTORY "$ENV{DESTDIR}/etc")
  file(READ "$ENV{DESTDIR}${_example}" _content)
  file(WRITE "${_target}" "${_content}")
  message(STATUS "Installing: ${_target}")
endif()
