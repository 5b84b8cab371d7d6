# The warnings that every target of lotager is built with, C and C++ alike:
# link lotager_warnings. -DLOTAGER_WERROR=ON makes them errors.
include_guard(GLOBAL)

option(LOTAGER_WERROR "Treat compiler warnings as errors" OFF)

add_library(lotager_warnings INTERFACE)
target_compile_options(lotager_warnings INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wsign-conversion
    -Wcast-qual -Wformat=2 -Wundef -Wnull-dereference
    $<$<BOOL:${LOTAGER_WERROR}>:-Werror>)
