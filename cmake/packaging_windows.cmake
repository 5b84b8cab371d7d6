# The Windows build's package (packaging.cmake includes this on Windows):
#   cpack -G ZIP    lotager-<version>-win64.zip
# One folder, lotager-<version>-win64, holding lotager.exe, README.md,
# LICENSE.txt and the manual as plain text (lotager.txt, rendered from
# man/lotager.1 with groff at build time), the text files' lines ended
# CR LF as Windows' own are. Nothing is installed anywhere else: the program
# runs from wherever the folder is unpacked.
install(TARGETS lotager RUNTIME DESTINATION .)

# lotager_windows_text(SOURCE NAME [GROFF]): NAME in the build tree's doc/,
# from the source tree's SOURCE, and into the package.
function(lotager_windows_text source name)
  set(text ${PROJECT_BINARY_DIR}/doc/${name})
  set(groff "")
  if(ARGC GREATER 2)
    set(groff -DGROFF=${ARGV2})
  endif()
  add_custom_command(
    OUTPUT ${text}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${PROJECT_SOURCE_DIR}/${source} -DOUTPUT=${text} ${groff}
            -P ${PROJECT_SOURCE_DIR}/cmake/windows_text.cmake
    DEPENDS ${PROJECT_SOURCE_DIR}/${source} ${PROJECT_SOURCE_DIR}/cmake/windows_text.cmake
    COMMENT "Writing ${name} from ${source}"
    VERBATIM)
  set_property(GLOBAL APPEND PROPERTY LOTAGER_WINDOWS_TEXTS ${text})
  install(FILES ${text} DESTINATION .)
endfunction()

lotager_windows_text(LICENSE LICENSE.txt)
lotager_windows_text(README.md README.md)
# The manual needs groff (Debian: groff-base) on the machine that builds.
find_program(LOTAGER_GROFF groff)
if(LOTAGER_GROFF)
  lotager_windows_text(man/lotager.1 lotager.txt ${LOTAGER_GROFF})
else()
  message(WARNING "groff was not found (Debian: groff-base): the Windows package "
                  "holds no manual")
endif()
get_property(texts GLOBAL PROPERTY LOTAGER_WINDOWS_TEXTS)
add_custom_target(lotager_windows_texts ALL DEPENDS ${texts})

set(CPACK_PACKAGE_NAME lotager)
set(CPACK_PACKAGE_VENDOR "The lotager authors")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_RESOURCE_FILE_README ${PROJECT_SOURCE_DIR}/README.md)
set(CPACK_GENERATOR ZIP)
set(CPACK_SYSTEM_NAME win64)
set(CPACK_PACKAGE_FILE_NAME ${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-${CPACK_SYSTEM_NAME})
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_VERBATIM_VARIABLES ON)

include(CPack)
