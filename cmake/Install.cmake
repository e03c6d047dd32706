# Install rules: each program with its man page is one component, so that CPack makes one
# package of each (cmake/Package.cmake). The relay's component also carries its systemd unit.
include(GNUInstallDirs)

# Relative to the prefix, so that a --prefix install keeps everything under it; with the
# packages' /usr this is /usr/lib/systemd/system, and /usr/local/lib/systemd/system for
# --prefix /usr/local: systemd reads both.
set(PONTIVEX_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Where the relay's systemd unit is installed (relative: under the install prefix)")

install(TARGETS pontivex RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT pontivex)
install(FILES ${PROJECT_SOURCE_DIR}/man/pontivex.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT pontivex)

install(TARGETS pontivex-relay RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT pontivex-relay)
install(FILES ${PROJECT_SOURCE_DIR}/man/pontivex-relay.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT pontivex-relay)

# The unit names /usr/bin/pontivex-relay, where the packages put it. The prefix is known only
# when installing (cmake --install --prefix), so the copy that is installed is written then,
# with ExecStart naming the binary this same installation puts in place.
function(pontivex_install_path out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "\${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()
pontivex_install_path(unit_dest "${PONTIVEX_SYSTEMD_UNIT_DIR}")
pontivex_install_path(relay_bin "${CMAKE_INSTALL_BINDIR}/pontivex-relay")
set(unit_copy "${PROJECT_BINARY_DIR}/packaging/pontivex-relay.service")
install(CODE "
  file(READ \"${PROJECT_SOURCE_DIR}/packaging/pontivex-relay.service\" unit)
  string(REPLACE \"ExecStart=/usr/bin/pontivex-relay \" \"ExecStart=${relay_bin} \" unit \"\${unit}\")
  file(WRITE \"${unit_copy}\" \"\${unit}\")
  file(INSTALL DESTINATION \"${unit_dest}\" TYPE FILE PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
       FILES \"${unit_copy}\")
" COMPONENT pontivex-relay)
