# What `cmake --install` puts in place and what `cpack -G DEB` packs.
#   component kiv-client (the default install and the package): the program,
#     its manual page and its bash completion;
#   component kiv-lab (only on request, `cmake --install <dir> --component
#     kiv-lab`): the test world.
include(GNUInstallDirs)

install(TARGETS kiv-client RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT kiv-client)
install(TARGETS kiv-lab RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT kiv-lab EXCLUDE_FROM_ALL)

# The manual page carries the project's version and is installed compressed,
# as Debian's policy asks.
set(_kiv_man ${CMAKE_BINARY_DIR}/doc/kiv-client.1)
configure_file(${PROJECT_SOURCE_DIR}/doc/kiv-client.1.in ${_kiv_man} @ONLY)
find_program(KIV_GZIP gzip REQUIRED)
add_custom_command(
  OUTPUT ${_kiv_man}.gz
  COMMAND ${KIV_GZIP} -9nkf ${_kiv_man}
  DEPENDS ${_kiv_man}
  COMMENT "Compressing the manual page"
  VERBATIM)
add_custom_target(kiv_man_page ALL DEPENDS ${_kiv_man}.gz)
install(FILES ${_kiv_man}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT kiv-client)
install(FILES ${PROJECT_SOURCE_DIR}/doc/bash-completion/kiv-client
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions COMPONENT kiv-client)

set(CPACK_PACKAGE_NAME kiv-client)
set(CPACK_PACKAGE_VENDOR "kiv-client developers")
set(CPACK_PACKAGE_CONTACT "kiv-client developers <kiv-client@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "test client for network cameras on a private Tailscale mesh")
set(CPACK_PACKAGE_DESCRIPTION "kiv-client talks to network cameras over their TCP binary protocol. \
It joins the Headscale-run tailnet the cameras live in as a mesh node of its own, \
with the control protocol, DERP relays and WireGuard built in.")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Run-time dependencies come from dpkg-shlibdeps, not from a hand-kept list.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS bash-completion)
include(CPack)
