# SPDX-License-Identifier: GPL-2.0-or-later
# Where `cmake --install` puts vok and its companions, in the layout Debian
# expects (GNUInstallDirs: bin, share/man, share/doc).
include(GNUInstallDirs)

# The simulated board goes along, so that vok can be tried without hardware.
install(TARGETS vok vok-sim-board RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The manual names the example configuration where this install puts it. The
# prefix is known only when the install runs (`cmake --install --prefix`
# wins over the configured one), so the page is written then; the tree's own
# page names Debian's place.
set(VOK_INSTALLED_PAGE ${PROJECT_BINARY_DIR}/generated/vok.1)
install(CODE "
  set(docdir \"${CMAKE_INSTALL_DOCDIR}\")
  if(NOT IS_ABSOLUTE \"\${docdir}\")
    set(docdir \"\${CMAKE_INSTALL_PREFIX}/\${docdir}\")
  endif()
  file(READ \"${PROJECT_SOURCE_DIR}/docs/vok.1\" page)
  string(REPLACE \"/usr/share/doc/vok/examples/vokrc\" \"\${docdir}/examples/vokrc\" page
         \"\${page}\")
  file(WRITE \"${VOK_INSTALLED_PAGE}\" \"\${page}\")
")
install(FILES ${VOK_INSTALLED_PAGE} ${PROJECT_SOURCE_DIR}/docs/vok-sim-board.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# bash-completion loads completions/<command> on first use of the command.
install(FILES ${PROJECT_SOURCE_DIR}/completion/vok
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES ${PROJECT_SOURCE_DIR}/examples/vokrc
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
