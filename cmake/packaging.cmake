# Installation and the Debian packages. Two components, each its own package:
#   keldra-setup   the tool, its man page, its bash completion
#   keldra-buildd  the stand-in build service, its man page, the sample
#                  module's source, a systemd unit and the unit's environment
#                  file (the programs' own install rules are in src/ and
#                  service/)
# `cmake --install` honours DESTDIR; `cpack` makes the packages (see the
# Makefile's `deb` target).
include(GNUInstallDirs)

# The tool's version, as its --version banner prints it.
set(KELDRA_PACKAGE_VERSION 3.12.1)

set(KELDRA_BASH_COMPLETION_DIR "${CMAKE_INSTALL_DATADIR}/bash-completion/completions"
  CACHE STRING "Bash completion directory, relative to the installation prefix")
set(KELDRA_SYSTEMD_UNIT_DIR "lib/systemd/system"
  CACHE STRING "systemd unit directory, relative to the installation prefix")

install(FILES ${PROJECT_SOURCE_DIR}/doc/keldra-setup.8
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT keldra-setup)
install(FILES ${PROJECT_SOURCE_DIR}/completion/keldra-setup.bash
  DESTINATION ${KELDRA_BASH_COMPLETION_DIR} RENAME keldra-setup COMPONENT keldra-setup)
install(FILES ${PROJECT_SOURCE_DIR}/README.md
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/keldra-setup COMPONENT keldra-setup)

install(FILES ${PROJECT_SOURCE_DIR}/doc/keldra-buildd.8
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man8 COMPONENT keldra-buildd)
# The unit names the program and the environment file by their installed
# paths, so it is written when the prefix is known: at installation time.
install(CODE "
  set(KELDRA_PACKAGING_DIR \"${PROJECT_SOURCE_DIR}/packaging\")
  set(KELDRA_SCRATCH_DIR \"${PROJECT_BINARY_DIR}\")
  set(KELDRA_SBINDIR \"${CMAKE_INSTALL_SBINDIR}\")
  set(KELDRA_SYSTEMD_UNIT_DIR \"${KELDRA_SYSTEMD_UNIT_DIR}\")
  " COMPONENT keldra-buildd)
install(SCRIPT ${PROJECT_SOURCE_DIR}/cmake/install_service_unit.cmake COMPONENT keldra-buildd)

# ---- Debian packages ----
# Installing (and so packaging) takes the programs as they are built and
# builds nothing else first: the test build tree is packaged without
# building every test program, and a program that is not built fails the
# installation by name.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME keldra-setup)
set(CPACK_PACKAGE_VENDOR "Keldra Software")
set(CPACK_PACKAGE_CONTACT "Keldra Software <packaging@keldra.invalid>")
set(CPACK_PACKAGE_VERSION ${KELDRA_PACKAGE_VERSION})
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL keldra-setup keldra-buildd)
# Debian packages install below /usr (and /etc), whatever prefix the build
# tree was configured with; DESTDIR staging keeps the absolute /etc paths
# inside the package.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The shared libraries the programs link (libarchive13 and the C and C++
# runtimes, with their versions) are found by dpkg-shlibdeps. OpenSSL and
# c-ares are loaded by their sonames on first use, not linked, so their
# packages are named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

set(CPACK_DEBIAN_KELDRA-SETUP_PACKAGE_NAME keldra-setup)
set(CPACK_DEBIAN_KELDRA-SETUP_PACKAGE_DEPENDS "libssl3, libc-ares2, net-tools, kmod, tar, gzip")
set(CPACK_DEBIAN_KELDRA-SETUP_PACKAGE_RECOMMENDS "isal")
set(CPACK_DEBIAN_KELDRA-SETUP_PACKAGE_SUGGESTS "bash-completion, keldra-buildd")
set(CPACK_COMPONENT_KELDRA-SETUP_DESCRIPTION
  "Keldra backup setup tool
keldra-setup edits the settings of the Keldra backup agent and server, keeps \
the agent's store of trusted server keys and obtains a kernel module for the \
running kernel from the build service.")

set(CPACK_DEBIAN_KELDRA-BUILDD_PACKAGE_NAME keldra-buildd)
set(CPACK_DEBIAN_KELDRA-BUILDD_PACKAGE_DEPENDS "libssl3, libc-ares2, bubblewrap, make, gcc")
set(CPACK_DEBIAN_KELDRA-BUILDD_PACKAGE_SUGGESTS "keldra-setup")
set(CPACK_COMPONENT_KELDRA-BUILDD_DESCRIPTION
  "Stand-in Keldra kernel module build service
keldra-buildd serves ready-made kernel modules to keldra-setup over mutual \
TLS and builds modules from uploaded kernel headers in bubblewrap, as an \
unprivileged user without network. A systemd unit runs it on port 443.")
file(WRITE ${PROJECT_BINARY_DIR}/packaging/keldra-buildd/conffiles "/etc/default/keldra-buildd\n")
set(CPACK_DEBIAN_KELDRA-BUILDD_PACKAGE_CONTROL_EXTRA
  ${PROJECT_BINARY_DIR}/packaging/keldra-buildd/conffiles
  ${PROJECT_SOURCE_DIR}/packaging/keldra-buildd/postinst
  ${PROJECT_SOURCE_DIR}/packaging/keldra-buildd/prerm
  ${PROJECT_SOURCE_DIR}/packaging/keldra-buildd/postrm)
set(CPACK_DEBIAN_KELDRA-BUILDD_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)
