# Installs the keldra-buildd systemd unit and its environment file, at
# installation time (run by cmake_install.cmake, which sets the KELDRA_*
# variables and CMAKE_INSTALL_PREFIX). The environment file goes below /etc
# for the /usr prefix, as GNUInstallDirs does, and below <prefix>/etc
# otherwise; an existing one is an administrator's and is kept.
set(prefix "${CMAKE_INSTALL_PREFIX}")
string(REGEX REPLACE "/+$" "" prefix "${prefix}")
if(prefix STREQUAL "/usr")
  set(sysconf "/etc")
else()
  set(sysconf "${prefix}/etc")
endif()
set(KELDRA_BUILDD_ENV_FILE "${sysconf}/default/keldra-buildd")
set(KELDRA_BUILDD_PROGRAM "${prefix}/${KELDRA_SBINDIR}/keldra-buildd")

# A scratch name of its own, so that installations running at the same time
# do not share it.
string(RANDOM LENGTH 12 scratch_id)
set(unit "${KELDRA_SCRATCH_DIR}/keldra-buildd.service.${scratch_id}/keldra-buildd.service")
configure_file("${KELDRA_PACKAGING_DIR}/keldra-buildd.service.in" "${unit}" @ONLY)
file(INSTALL DESTINATION "${prefix}/${KELDRA_SYSTEMD_UNIT_DIR}" TYPE FILE
  PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ FILES "${unit}")
get_filename_component(unit_dir "${unit}" DIRECTORY)
file(REMOVE_RECURSE "${unit_dir}")

if(EXISTS "$ENV{DESTDIR}${KELDRA_BUILDD_ENV_FILE}")
  message(STATUS "Keeping: $ENV{DESTDIR}${KELDRA_BUILDD_ENV_FILE}")
else()
  file(INSTALL DESTINATION "${sysconf}/default" TYPE FILE RENAME keldra-buildd
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
    FILES "${KELDRA_PACKAGING_DIR}/keldra-buildd.default")
endif()
