# Installation and the Debian packages: the service (the programs, the systemd unit, which the
# package leaves disabled, the maintainer scripts and the operator documentation) and, for the
# hosts that talk to it, boardctl with its manual page, bash completion and documentation, the
# Python client (python3-board-client) and its web console (board-console). Each package is
# one CPack component; all carry the one version of the file VERSION, a copyright file and a
# changelog.
include(GNUInstallDirs)

set(BOARD_PACKAGE_NAME board-control)
set(BOARD_UNIT ${BOARD_PACKAGE_NAME}.service)
# The programs are named after their role, not after the product, so they stay out of PATH.
set(BOARD_PROGRAM_DIR ${CMAKE_INSTALL_LIBEXECDIR}/${BOARD_PACKAGE_NAME})
set(BOARD_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/${BOARD_PACKAGE_NAME})

set(packaging ${PROJECT_SOURCE_DIR}/packaging)
set(generated ${PROJECT_BINARY_DIR}/packaging)
set(executable_permissions OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)
foreach(script postinst prerm postrm)
  configure_file(${packaging}/debian/${script}.in ${generated}/debian/${script} @ONLY
    FILE_PERMISSIONS ${executable_permissions})
endforeach()

# The version the programs report, in Debian's ordering: a pre-release ("0.5.0-alpha.11")
# becomes "0.5.0~alpha.11", which sorts before the release.
string(REPLACE "-" "~" BOARD_DEB_VERSION "${BOARD_VERSION}")
set(BOARD_MAINTAINER "FPGA test board team <board-team@example.org>")
# The changelog's date: the build's, or SOURCE_DATE_EPOCH's for a reproducible build.
string(TIMESTAMP BOARD_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)

# Every package's copyright file and changelog, in /usr/share/doc/<package>.
function(board_package_documents package component)
  set(BOARD_DEB_PACKAGE ${package})
  set(folder ${generated}/doc/${package})
  configure_file(${packaging}/debian/copyright.in ${folder}/copyright @ONLY)
  configure_file(${packaging}/debian/changelog.in ${folder}/changelog @ONLY)
  execute_process(COMMAND gzip -9nf ${folder}/changelog)
  install(FILES ${folder}/copyright ${folder}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endfunction()
board_package_documents(board-control service)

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
  board_package_documents(boardctl client)
endif()

# The Python client for Debian's own Python: its wheel, built offline with Debian's setuptools
# and unpacked into the system's path (/usr/lib/python3/dist-packages); the console and its
# program in a package of their own, so that hosts that run campaigns need no web server. The
# console's manual page is printed by the staged program, which imports the client (numpy,
# tqdm) but not aiohttp.
find_program(BOARD_DEBIAN_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
set(BOARD_PYTHON_PACKAGES OFF)
if(BOARD_DEBIAN_PYTHON)
  execute_process(COMMAND ${BOARD_DEBIAN_PYTHON} -c "import setuptools, wheel, numpy, tqdm"
                  RESULT_VARIABLE python_tools OUTPUT_QUIET ERROR_QUIET)
  if(python_tools EQUAL 0)
    set(BOARD_PYTHON_PACKAGES ON)
  endif()
endif()
if(NOT BOARD_PYTHON_PACKAGES)
  message(STATUS "No Python packages: /usr/bin/python3 with setuptools, wheel, numpy and tqdm "
                 "is needed to build them")
endif()
if(BOARD_PYTHON_PACKAGES)
  set(python_source ${PROJECT_SOURCE_DIR}/clients/python)
  set(python_stage ${PROJECT_BINARY_DIR}/python-stage)
  file(GLOB_RECURSE python_files CONFIGURE_DEPENDS ${python_source}/board_client/*
       ${python_source}/pyproject.toml ${python_source}/README.md)
  list(FILTER python_files EXCLUDE REGEX "__pycache__")
  add_custom_command(
    OUTPUT ${python_stage}/stamp
    COMMAND ${BOARD_DEBIAN_PYTHON} ${packaging}/python_stage.py ${python_source} ${python_stage}
    COMMAND ${CMAKE_COMMAND} -E touch ${python_stage}/stamp
    DEPENDS ${python_files} ${packaging}/python_stage.py ${PROJECT_SOURCE_DIR}/VERSION
    COMMENT "Staging the Python client for its Debian packages"
    VERBATIM)
  add_custom_target(python_client_stage ALL DEPENDS ${python_stage}/stamp)
  set(python_path lib/python3/dist-packages)
  install(DIRECTORY ${python_stage}/dist-packages/ DESTINATION ${python_path}
          COMPONENT python PATTERN console EXCLUDE)
  install(DIRECTORY ${python_stage}/dist-packages/board_client/console
          DESTINATION ${python_path}/board_client COMPONENT console)
  install(PROGRAMS ${python_stage}/bin/board-console DESTINATION ${CMAKE_INSTALL_BINDIR}
          COMPONENT console)
  install(FILES ${python_stage}/man/board-console.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
          COMPONENT console)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/campaigns.md ${python_source}/README.md
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/python3-board-client COMPONENT python)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/console.md
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/board-console COMPONENT console)
  board_package_documents(python3-board-client python)
  board_package_documents(board-console console)
  foreach(package python3-board-client board-console)
    set(BOARD_DEB_PACKAGE ${package})
    foreach(script postinst prerm)
      configure_file(${packaging}/debian/python-${script}.in ${generated}/${package}/${script}
                     @ONLY FILE_PERMISSIONS ${executable_permissions})
    endforeach()
  endforeach()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL service)
if(TARGET boardctl)
  list(APPEND CPACK_COMPONENTS_ALL client)
endif()
if(BOARD_PYTHON_PACKAGES)
  list(APPEND CPACK_COMPONENTS_ALL python console)
endif()
set(CPACK_PACKAGE_NAME ${BOARD_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${BOARD_DEB_VERSION})
set(CPACK_PACKAGE_CONTACT ${BOARD_MAINTAINER})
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
  "Serves register access, the two-channel oscilloscope, the clock\n"
  "synthesizers, target power and the I2C, SPI and UART bridges of the\n"
  "board to LAN clients on TCP port 9761.")
set(CPACK_DEBIAN_SERVICE_PACKAGE_CONTROL_EXTRA
  ${generated}/debian/postinst ${generated}/debian/prerm ${generated}/debian/postrm)

# boardctl, for the hosts that drive the board.
set(CPACK_DEBIAN_CLIENT_PACKAGE_NAME boardctl)
string(CONCAT CPACK_DEBIAN_CLIENT_DESCRIPTION
  "Command-line client of the FPGA test board's control service\n"
  "Sends every command of the board control service, reads registers, sets\n"
  "the clocks and the target supply, bridges I2C, SPI and UART transfers,\n"
  "and runs oscilloscope capture campaigns to NumPy, CSV or raw files.\n"
  "Comes with a Wireshark dissector of the protocol\n"
  "(share/boardctl/wireshark).")

# The Python client and its console, for any architecture.
set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-board-client)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS "python3:any (>= 3.9), python3-numpy, python3-tqdm")
# Fleets of boards and Zarr stores.
set(CPACK_DEBIAN_PYTHON_PACKAGE_RECOMMENDS "python3-zarr, python3-dask, python3-distributed")
string(CONCAT CPACK_DEBIAN_PYTHON_DESCRIPTION
  "Python client of the FPGA test board's control service\n"
  "One method per command of the board control service, waveforms as\n"
  "NumPy arrays, and acquisition campaigns of many captures with stimuli\n"
  "recorded into .npy files that survive interruption and resume (module\n"
  "board_client).")
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA
  ${generated}/python3-board-client/postinst ${generated}/python3-board-client/prerm)
set(CPACK_DEBIAN_CONSOLE_PACKAGE_NAME board-console)
set(CPACK_DEBIAN_CONSOLE_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_CONSOLE_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_CONSOLE_PACKAGE_DEPENDS
  "python3:any (>= 3.9), python3-board-client (= ${BOARD_DEB_VERSION}), python3-aiohttp")
string(CONCAT CPACK_DEBIAN_CONSOLE_DESCRIPTION
  "Web console of the FPGA test board\n"
  "Every setting of the board with a control for each, a live two-channel\n"
  "oscilloscope in volts with cursors and measurements, the serial buses\n"
  "and the panel's status lines, served to a browser by the program\n"
  "board-console.")
set(CPACK_DEBIAN_CONSOLE_PACKAGE_CONTROL_EXTRA
  ${generated}/board-console/postinst ${generated}/board-console/prerm)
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
