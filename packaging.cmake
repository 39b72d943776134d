# Installation (GNUInstallDirs), pkg-config and CMake package files, and the
# Debian package built by CPack, which also creates the plug-in's log
# directory and rotates the log.
include(CMakePackageConfigHelpers)

install(TARGETS ftp_destination ftp_destination_contract EXPORT ftp_destinationTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES include/cv_destination.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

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
install(FILES ${PROJECT_BINARY_DIR}/libftp_destination.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
 )
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The log path is fixed in the plug-in; the package makes it usable.
set(FTPD_LOG_TOP /usr/local/kestrow)
set(FTPD_LOG_DIR ${FTPD_LOG_TOP}/var/log/corvexa5/ftp)
set(FTPD_LOGROTATE_DIR ${CMAKE_INSTALL_FULL_SYSCONFDIR}/logrotate.d)
set(FTPD_LOGROTATE_FILE ${FTPD_LOGROTATE_DIR}/libftp-destination)
configure_file(packaging/logrotate/libftp-destination ${PROJECT_BINARY_DIR}/logrotate/libftp-destination @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/logrotate/libftp-destination DESTINATION ${FTPD_LOGROTATE_DIR})
foreach(script postinst postrm conffiles)
  configure_file(packaging/debian/${script} ${PROJECT_BINARY_DIR}/debian/${script} @ONLY)
  list(APPEND FTPD_DEB_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/debian/${script})
endforeach()

set(CPACK_PACKAGE_NAME libftp-destination)
set(CPACK_PACKAGE_VENDOR "libftp_destination developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "FTP and explicit-TLS FTP backup destination plug-in")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "libftp_destination developers <maintainers@libftp-destination.invalid>")
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS logrotate)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${FTPD_DEB_CONTROL_EXTRA})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "A shared object that backup hosts load through ten C entry points (interface version 2) to upload,\n download, delete and list files on FTP servers through libcurl; with the operator's tool ftp-destination.")
include(CPack)
