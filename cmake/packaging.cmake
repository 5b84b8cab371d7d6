# What `cmake --install` puts where, and the packages CPack makes from it:
#   cpack -G DEB                              lotager_<version>_<arch>.deb
#   cpack --config CPackSourceConfig.cmake    lotager-<version>.tar.gz
# A Windows build makes its ZIP archive instead (packaging_windows.cmake).
if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/packaging_windows.cmake)
  return()
endif()

include(GNUInstallDirs)

install(TARGETS lotager RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The package's maintainer, in its control file and its copyright file:
# lintian wants a name and a mail address.
set(LOTAGER_PACKAGE_MAINTAINER "The lotager authors <lotager@example.org>"
    CACHE STRING "The Debian package's maintainer: a name and <address>")

# The copyright file, in Debian's machine-readable format, made from LICENSE:
# the year and holder of its copyright line, and the terms from
# "Redistribution" to the end, each line indented by one space and each
# empty one a " .".
file(READ ${PROJECT_SOURCE_DIR}/LICENSE license)
string(FIND "${license}" "Redistribution and use" terms_start)
if(NOT license MATCHES "\nCopyright \\(c\\) ([0-9]+), ([^\n]+)\n" OR terms_start LESS 0)
  message(FATAL_ERROR "LICENSE has no line \"Copyright (c) YEAR, HOLDER\" or no "
                      "terms starting \"Redistribution and use\": the copyright "
                      "file cannot be made from it")
endif()
set(LOTAGER_COPYRIGHT "${CMAKE_MATCH_1} ${CMAKE_MATCH_2}")
string(SUBSTRING "${license}" ${terms_start} -1 terms)
string(REGEX REPLACE "\n+$" "" terms "${terms}")
string(REPLACE "\n\n" "\n.\n" terms "${terms}")
string(REPLACE "\n" "\n " LOTAGER_LICENSE_TERMS " ${terms}")
configure_file(contrib/debian/copyright.in ${PROJECT_BINARY_DIR}/doc/copyright @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/doc/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The changelog's latest entry is the version being built.
file(STRINGS ${PROJECT_SOURCE_DIR}/contrib/debian/changelog latest_entry LIMIT_COUNT 1)
if(NOT latest_entry MATCHES "^lotager \\(([^)]+)\\) ")
  message(FATAL_ERROR "contrib/debian/changelog does not start with an entry "
                      "\"lotager (VERSION) ...\"")
elseif(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "The latest entry of contrib/debian/changelog is for "
                      "${CMAKE_MATCH_1}, not for ${PROJECT_VERSION}: add one")
endif()

# The man page and the changelog go in compressed as Debian wants them
# (gzip -9n: no name or time stamp in the file), or as they are where there
# is no gzip.
find_program(LOTAGER_GZIP gzip)
# lotager_compress(SOURCE COPY): COPY.gz in the build tree, from the source
# tree's SOURCE.
function(lotager_compress source copy)
  add_custom_command(
    OUTPUT ${copy}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/${source} ${copy}
    COMMAND ${LOTAGER_GZIP} -9nf ${copy}
    DEPENDS ${PROJECT_SOURCE_DIR}/${source}
    COMMENT "Compressing ${source}"
    VERBATIM)
endfunction()
if(LOTAGER_GZIP)
  set(man_page ${PROJECT_BINARY_DIR}/man/lotager.1)
  set(changelog ${PROJECT_BINARY_DIR}/doc/changelog)
  lotager_compress(man/lotager.1 ${man_page})
  lotager_compress(contrib/debian/changelog ${changelog})
  add_custom_target(lotager_compressed_docs ALL DEPENDS ${man_page}.gz ${changelog}.gz)
  install(FILES ${man_page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${changelog}.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
else()
  install(FILES man/lotager.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES contrib/debian/changelog DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()

install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The documents the README points to, so that its links hold where it is
# installed too.
install(DIRECTORY docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs FILES_MATCHING PATTERN "*.md")
install(FILES contrib/systemd/lotager@.service contrib/systemd/lotager@.timer
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

set(CPACK_PACKAGE_NAME lotager)
set(CPACK_PACKAGE_VENDOR "The lotager authors")
set(CPACK_PACKAGE_CONTACT "${LOTAGER_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_DESCRIPTION [[
Run in the store's directory with a number of days, lotager removes from
every catalog the items older than that, or only those of them marked sold
or for packing. It keeps the previous version of every catalog that lost
items as its backup, lowers the store's item counters by what it removed,
and shows a one-screen report with a line per catalog.]])
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${LOTAGER_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The library dependencies come from dpkg-shlibdeps (Debian: dpkg-dev), which
# CPack runs on the files that `file` says are dynamically linked.
find_program(LOTAGER_DPKG_SHLIBDEPS dpkg-shlibdeps)
find_program(LOTAGER_FILE file)
if(LOTAGER_DPKG_SHLIBDEPS AND LOTAGER_FILE)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  message(STATUS "dpkg-shlibdeps or file was not found: a Debian package made "
                 "here declares no library dependencies")
endif()

# The source tarball: the tree without version control, build directories
# and editor caches. The patterns match whole paths, so they start with the
# source directory, its regular expression characters escaped.
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}-${PROJECT_VERSION})
string(REGEX REPLACE "([][+.*?()^$|\\{}])" "\\\\\\1" source_dir "${PROJECT_SOURCE_DIR}")
set(CPACK_SOURCE_IGNORE_FILES
    "^${source_dir}/(\\.git|\\.cache|build[^/]*|compile_commands\\.json)(/|$)")
set(CPACK_VERBATIM_VARIABLES ON)

include(CPack)
