# SPDX-License-Identifier: Apache-2.0
#
# vetra_gzip_file(IN OUT): OUT is IN compressed as Debian installs its
# manual pages and changelogs, gzip -9n (no name or time stamp in the
# header, so that the same text gives the same bytes). Made when CMake
# configures, so that every build has the file, whichever targets it
# builds; a change of IN configures again.
find_program(VETRA_GZIP gzip REQUIRED)

function(vetra_gzip_file in out)
  set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${in}")
  get_filename_component(dir "${out}" DIRECTORY)
  file(MAKE_DIRECTORY "${dir}")
  execute_process(COMMAND ${VETRA_GZIP} -9n -c "${in}" OUTPUT_FILE "${out}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip -9n ${in} failed (${rc})")
  endif()
endfunction()

# vetra_man_page(SOURCE COMPONENT): the manual page SOURCE (NAME.SECTION,
# with @PROJECT_VERSION@ in its title line) installed, gzipped, in
# MANDIR/manSECTION with COMPONENT.
function(vetra_man_page source component)
  get_filename_component(name "${source}" NAME)
  string(REGEX MATCH "[0-9]$" section "${name}")
  set(page "${PROJECT_BINARY_DIR}/man/${name}")
  configure_file("${source}" "${page}" @ONLY)
  vetra_gzip_file("${page}" "${page}.gz")
  install(FILES "${page}.gz" DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
endfunction()
