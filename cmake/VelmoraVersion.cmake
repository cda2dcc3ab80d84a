# The project's version for the programs' --version: a generated header in the build tree,
# so that a new version recompiles only the three main.cpp files that include it.
#   target_link_libraries(<program> PRIVATE velmora_version)  then  #include "velmora/Version.h"
configure_file(${CMAKE_CURRENT_LIST_DIR}/VelmoraVersion.h.in ${CMAKE_BINARY_DIR}/generated/velmora/Version.h @ONLY)
add_library(velmora_version INTERFACE)
target_include_directories(velmora_version INTERFACE ${CMAKE_BINARY_DIR}/generated)
