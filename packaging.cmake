# SPDX-License-Identifier: Apache-2.0
# Installation (GNUInstallDirs): the plug-in, its header, pkg-config and
# CMake package files, the logrotate rule; the tool's man page and bash
# completion are installed beside the tool. debian/ splits this into the
# Debian packages.
include(CMakePackageConfigHelpers)

install(TARGETS ftp_destination ftp_destination_contract EXPORT ftp_destinationTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES include/ftp_destination.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(FTPD_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/ftp_destination)
install(EXPORT ftp_destinationTargets NAMESPACE ftp_destination:: DESTINATION ${FTPD_CMAKE_DIR})
configure_package_config_file(cmake/ftp_destinationConfig.cmake.in
  ${PROJECT_BINARY_DIR}/ftp_destinationConfig.cmake INSTALL_DESTINATION ${FTPD_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/ftp_destinationConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/ftp_destinationConfig.cmake ${PROJECT_BINARY_DIR}/ftp_destinationConfigVersion.cmake
  DESTINATION ${FTPD_CMAKE_DIR})

file(RELATIVE_PATH FTPD_PC_PREFIX_FROM_PCDIR ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
configure_file(cmake/libftp_destination.pc.in ${PROJECT_BINARY_DIR}/libftp_destination.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/libftp_destination.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The log path is fixed in the plug-in; the package makes it usable.
set(FTPD_LOG_DIR /usr/local/kestrow/var/log/corvexa5/ftp)
set(FTPD_LOG_GROUP ftp-destination)
set(FTPD_LOGROTATE_DIR ${CMAKE_INSTALL_FULL_SYSCONFDIR}/logrotate.d)
configure_file(packaging/logrotate/libftp-destination ${PROJECT_BINARY_DIR}/logrotate/libftp-destination @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/logrotate/libftp-destination DESTINATION ${FTPD_LOGROTATE_DIR})
