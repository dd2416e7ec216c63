# Installation and the Debian package of the service: the programs, the systemd unit, the
# maintainer scripts that enable and start it, and the operator documentation.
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

install(TARGETS server server-sim RUNTIME DESTINATION ${BOARD_PROGRAM_DIR})
# The unit names the program under the prefix of the installation itself, which
# `cmake --install --prefix` and CPack choose only when installing.
install(CODE "
  set(BOARD_SERVER_PATH \"\${CMAKE_INSTALL_PREFIX}/${BOARD_PROGRAM_DIR}/server\")
  set(BOARD_DOC_DIR \"\${CMAKE_INSTALL_PREFIX}/${BOARD_DOC_DIR}\")
  configure_file(\"${packaging}/${BOARD_UNIT}.in\" \"${generated}/${BOARD_UNIT}\" @ONLY)
")
# systemd reads units below /usr/lib and /usr/local/lib alike.
install(FILES ${generated}/${BOARD_UNIT} DESTINATION lib/systemd/system)
install(FILES ${PROJECT_SOURCE_DIR}/README.md
              ${PROJECT_SOURCE_DIR}/docs/operations.md
              ${PROJECT_SOURCE_DIR}/docs/protocol.md
              ${PROJECT_SOURCE_DIR}/docs/simulated-board.md
        DESTINATION ${BOARD_DOC_DIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${BOARD_PACKAGE_NAME})
# The version the programs report, in Debian's ordering: a pre-release ("0.5.0-alpha.11")
# becomes "0.5.0~alpha.11", which sorts before the release.
get_target_property(server_definitions server_core COMPILE_DEFINITIONS)
if(server_definitions MATCHES "SERVER_VERSION=\"([^\"]+)\"")
  string(REPLACE "-" "~" CPACK_PACKAGE_VERSION "${CMAKE_MATCH_1}")
else()
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
endif()
set(CPACK_PACKAGE_CONTACT "FPGA test board team <board-team@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Network control service of the FPGA test board")
set(CPACK_PACKAGE_DESCRIPTION
  "Serves register access, the two-channel oscilloscope, the clock synthesizers, target power\n"
  "and the I2C, SPI and UART bridges of the board to LAN clients on TCP port 9761.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Dependencies from the shared libraries the programs need, for the package's architecture.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The board gets the programs without their debugging information (the build tree keeps it).
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${generated}/debian/postinst ${generated}/debian/prerm ${generated}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
include(CPack)

# The package a preset names an architecture for (the board's) is built and checked by a test.
if(BOARD_BUILD_TESTS AND CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
  add_test(NAME debian_package
    COMMAND bash ${packaging}/check-package.sh ${PROJECT_BINARY_DIR}
            ${CPACK_DEBIAN_PACKAGE_ARCHITECTURE} ${CMAKE_CROSSCOMPILING_EMULATOR})
  set_tests_properties(debian_package PROPERTIES LABELS package)
endif()
