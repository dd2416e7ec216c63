# Installation and the Debian packages: the service (the programs, the systemd unit, the
# maintainer scripts that enable and start it, and the operator documentation) and, for the
# hosts that talk to it, boardctl with its manual page, bash completion and documentation.
# Each package is one CPack component.
include(GNUInstallDirs)

set(BOARD_PACKAGE_NAME board-control)
set(BOARD_UNIT ${BOARD_PACKAGE_NAME}.service)
# The programs are named after their role, not after the product, so they stay out of PATH.
set(BOARD_PROGRAM_DIR ${CMAKE_INSTALL_LIBEXECDIR}/${BOARD_PACKAGE_NAME})
set(BOARD_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/${BOARD_PACKAGE_NAME})

set(packaging ${PROJECT_SOURCE_DIR}/packaging)
set(generated ${PROJECT_BINARY_DIR}/packaging)
foreach(script postinst prerm postrm)
  configure_file(${packaging}/debian/${script}.in ${generated}/debian/${script} @ONLY
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                     WORLD_READ WORLD_EXECUTE)
endforeach()

install(TARGETS server server-sim RUNTIME DESTINATION ${BOARD_PROGRAM_DIR} COMPONENT service)
# The unit names the program under the prefix of the installation itself, which
# `cmake --install --prefix` and CPack choose only when installing.
install(CODE "
  set(BOARD_SERVER_PATH \"\${CMAKE_INSTALL_PREFIX}/${BOARD_PROGRAM_DIR}/server\")
  set(BOARD_DOC_DIR \"\${CMAKE_INSTALL_PREFIX}/${BOARD_DOC_DIR}\")
  configure_file(\"${packaging}/${BOARD_UNIT}.in\" \"${generated}/${BOARD_UNIT}\" @ONLY)
" COMPONENT service)
# systemd reads units below /usr/lib and /usr/local/lib alike.
install(FILES ${generated}/${BOARD_UNIT} DESTINATION lib/systemd/system COMPONENT service)
install(FILES ${PROJECT_SOURCE_DIR}/README.md
              ${PROJECT_SOURCE_DIR}/docs/operations.md
              ${PROJECT_SOURCE_DIR}/docs/protocol.md
              ${PROJECT_SOURCE_DIR}/docs/simulated-board.md
        DESTINATION ${BOARD_DOC_DIR} COMPONENT service)

if(TARGET boardctl)
  install(TARGETS boardctl RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT client)
  install(FILES ${BOARDCTL_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT client)
  install(FILES ${BOARDCTL_COMPLETION}
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions COMPONENT client)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/boardctl.md
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/boardctl COMPONENT client)
  # Loaded on request (wireshark -X lua_script:...), not into every Wireshark of the host.
  install(FILES ${PROJECT_SOURCE_DIR}/clients/wireshark/board_control.lua
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/boardctl/wireshark COMPONENT client)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL service)
if(TARGET boardctl)
  list(APPEND CPACK_COMPONENTS_ALL client)
endif()
set(CPACK_PACKAGE_NAME ${BOARD_PACKAGE_NAME})
# The version the programs report, in Debian's ordering: a pre-release ("0.5.0-alpha.11")
# becomes "0.5.0~alpha.11", which sorts before the release.
string(REPLACE "-" "~" CPACK_PACKAGE_VERSION "${BOARD_VERSION}")
set(CPACK_PACKAGE_CONTACT "FPGA test board team <board-team@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Dependencies from the shared libraries the programs need, for the package's architecture.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The programs without their debugging information (the build tree keeps it).
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# Each package's description starts with its summary line, so CPACK_PACKAGE_DESCRIPTION_SUMMARY,
# which CPack would put in front of both, stays unset.

# The service, for the board.
set(CPACK_DEBIAN_SERVICE_PACKAGE_NAME ${BOARD_PACKAGE_NAME})
string(CONCAT CPACK_DEBIAN_SERVICE_DESCRIPTION
  "Network control service of the FPGA test board\n"
  "Serves register access, the two-channel oscilloscope, the clock synthesizers, target power\n"
  "and the I2C, SPI and UART bridges of the board to LAN clients on TCP port 9761.")
set(CPACK_DEBIAN_SERVICE_PACKAGE_CONTROL_EXTRA
  ${generated}/debian/postinst ${generated}/debian/prerm ${generated}/debian/postrm)

# boardctl, for the hosts that drive the board.
set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME boardctl)
string(CONCAT CPACK_DEBIAN_CLIENT_DESCRIPTION
  "Command-line client of the FPGA test board's control service\n"
  "Sends every command of the board control service, reads registers, sets the clocks and the\n"
  "target supply, bridges I2C, SPI and UART transfers, and runs oscilloscope capture\n"
  "campaigns to NumPy, CSV or raw files. Comes with a Wireshark dissector of the protocol\n"
  "(share/boardctl/wireshark).")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
# A native tree without sanitizers packages for the host it builds on (the hosts that run
# boardctl); a cross build names the board's architecture in its preset.
if(NOT CPACK_DEBIAN_PACKAGE_ARCHITECTURE AND NOT CMAKE_CROSSCOMPILING AND NOT BOARD_SANITIZE
   AND NOT BOARD_SANITIZE_THREAD)
  find_program(DPKG_PROGRAM dpkg)
  if(DPKG_PROGRAM)
    execute_process(COMMAND ${DPKG_PROGRAM} --print-architecture
                    OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
endif()
include(CPack)

# The packages of a tree with an architecture are built and checked by a test.
if(BOARD_BUILD_TESTS AND CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
  add_test(NAME debian_package
    COMMAND bash ${packaging}/check-package.sh ${PROJECT_BINARY_DIR}
            ${CPACK_DEBIAN_PACKAGE_ARCHITECTURE} ${CMAKE_CROSSCOMPILING_EMULATOR})
  set_tests_properties(debian_package PROPERTIES LABELS package)
endif()
