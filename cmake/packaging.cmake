# What `cmake --install` puts where, and the packages CPack makes from it:
#   cpack -G DEB                              lotager_<version>_<arch>.deb
#   cpack --config CPackSourceConfig.cmake    lotager-<version>.tar.gz
include(GNUInstallDirs)

install(TARGETS lotager RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The man page goes in compressed as Debian wants it (gzip -9n: no name or
# time stamp in the file), or as it is where there is no gzip.
find_program(LOTAGER_GZIP gzip)
if(LOTAGER_GZIP)
  set(man_page ${PROJECT_BINARY_DIR}/man/lotager.1)
  add_custom_command(
    OUTPUT ${man_page}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/man/lotager.1 ${man_page}
    COMMAND ${LOTAGER_GZIP} -9nf ${man_page}
    DEPENDS ${PROJECT_SOURCE_DIR}/man/lotager.1
    COMMENT "Compressing the man page"
    VERBATIM)
  add_custom_target(lotager_man_page ALL DEPENDS ${man_page}.gz)
  install(FILES ${man_page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  install(FILES man/lotager.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

install(FILES README.md LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES contrib/systemd/lotager.service contrib/systemd/lotager.timer
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

set(CPACK_PACKAGE_NAME lotager)
set(CPACK_PACKAGE_VENDOR "The lotager authors")
set(CPACK_PACKAGE_CONTACT "The lotager authors")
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
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "The lotager authors")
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
