# SPDX-License-Identifier: GPL-2.0-or-later
# Where `cmake --install` puts vok and its companions, in the layout Debian
# expects (GNUInstallDirs: bin, share/man, share/doc).
include(GNUInstallDirs)

# The simulated board goes along, so that vok can be tried without hardware.
install(TARGETS vok vok-sim-board RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/docs/vok.1 ${PROJECT_SOURCE_DIR}/docs/vok-sim-board.1
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# bash-completion loads completions/<command> on first use of the command.
install(FILES ${PROJECT_SOURCE_DIR}/completion/vok
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES ${PROJECT_SOURCE_DIR}/examples/vokrc
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)
