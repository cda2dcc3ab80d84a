# Man pages: docs/man/<name>.<section>.scd, turned into roff by scdoc and compressed as
# man-db expects, then installed under share/man/man<section>. Without scdoc (see
# scripts/install-deps) the build goes on without them and says so.
find_program(VELMORA_SCDOC scdoc)
find_program(VELMORA_GZIP gzip)
file(GLOB man_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/docs/man/*.scd)
if(NOT VELMORA_SCDOC OR NOT VELMORA_GZIP)
  message(STATUS "The man pages are not built: scdoc or gzip is missing (scripts/install-deps)")
  return()
endif()

set(man_outputs)
foreach(source IN LISTS man_sources)
  cmake_path(GET source STEM LAST_ONLY page)        # velmora-mount.8
  cmake_path(GET page EXTENSION LAST_ONLY section)  # .8
  string(SUBSTRING "${section}" 1 -1 section)
  set(output ${CMAKE_BINARY_DIR}/man/${page}.gz)
  # gzip -n: no name or time stamp inside, so that two builds give the same package.
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND sh -c "\"$1\" < \"$2\" > \"$4.roff\" && \"$3\" -9nc \"$4.roff\" > \"$4\"" sh ${VELMORA_SCDOC} ${source} ${VELMORA_GZIP} ${output}
    DEPENDS ${source}
    COMMENT "Man page ${page}"
    VERBATIM)
  list(APPEND man_outputs ${output})
  install(FILES ${output} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()
add_custom_target(velmora-man ALL DEPENDS ${man_outputs})
