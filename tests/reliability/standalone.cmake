# SPDX-License-Identifier: Apache-2.0
# Builds this directory in a tree whose tests/CMakeLists.txt does not add it:
#   cmake -DCMAKE_PROJECT_libftp_destination_INCLUDE=<this file> ...
# Deferred to the end of the top-level CMakeLists.txt, after tests/ has
# defined ftpd_host; does nothing once tests/ adds this directory itself.
set(FTPD_RELIABILITY_DIR ${CMAKE_CURRENT_LIST_DIR})
function(ftpd_reliability_attach)
  if(FTPD_BUILD_TESTS AND NOT TARGET fault_matrix_test)
    include(${FTPD_RELIABILITY_DIR}/CMakeLists.txt)
  endif()
endfunction()
cmake_language(DEFER CALL ftpd_reliability_attach)
