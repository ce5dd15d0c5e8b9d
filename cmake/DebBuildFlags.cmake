# SPDX-License-Identifier: Apache-2.0
#
# With VETRA_DEB_BUILDFLAGS=ON every target compiles and links with the
# flags that dpkg-buildflags (dpkg-dev) gives a Debian package build of
# this release, with all of the hardening features turned on
# (DEB_BUILD_MAINT_OPTIONS=hardening=+all, to which the caller's own
# DEB_BUILD_MAINT_OPTIONS are added): _FORTIFY_SOURCE, the strong stack
# protector, format checks, read-only relocations with immediate binding,
# PIE (the compiler's default), and on newer releases stack clash and
# control-flow protection. The release the packages are made from is built
# so (scripts/test-package checks it); the ordinary build, the sanitizer
# builds and the fuzz builds are not.
#
# The flags go before those of the build type, as CMAKE_CXX_FLAGS would
# from the environment: RelWithDebInfo keeps its -O2 -g -DNDEBUG.
option(VETRA_DEB_BUILDFLAGS "Compile and link with dpkg-buildflags' flags, all hardening on (for the packages)" OFF)
if(NOT VETRA_DEB_BUILDFLAGS)
  return()
endif()
if(VETRA_SANITIZE)
  message(FATAL_ERROR "VETRA_DEB_BUILDFLAGS is for the release; a sanitizer build (VETRA_SANITIZE=${VETRA_SANITIZE}) "
          "brings its own instrumentation")
endif()
find_program(VETRA_DPKG_BUILDFLAGS dpkg-buildflags)
if(NOT VETRA_DPKG_BUILDFLAGS)
  message(FATAL_ERROR "VETRA_DEB_BUILDFLAGS needs dpkg-buildflags (package dpkg-dev)")
endif()

set(vetra_deb_maint "hardening=+all $ENV{DEB_BUILD_MAINT_OPTIONS}")
foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
  # From the top of the tree, so that -ffile-prefix-map maps it to ".".
  execute_process(COMMAND ${CMAKE_COMMAND} -E env "DEB_BUILD_MAINT_OPTIONS=${vetra_deb_maint}"
                          ${VETRA_DPKG_BUILDFLAGS} --get ${kind}
                  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                  OUTPUT_VARIABLE vetra_deb_${kind} OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE vetra_deb_rc)
  if(NOT vetra_deb_rc EQUAL 0)
    message(FATAL_ERROR "dpkg-buildflags --get ${kind} failed (${vetra_deb_rc})")
  endif()
endforeach()
message(STATUS "dpkg-buildflags (${vetra_deb_maint}): CPPFLAGS ${vetra_deb_CPPFLAGS}; "
        "CXXFLAGS ${vetra_deb_CXXFLAGS}; LDFLAGS ${vetra_deb_LDFLAGS}")
string(PREPEND CMAKE_CXX_FLAGS "${vetra_deb_CPPFLAGS} ${vetra_deb_CXXFLAGS} ")
string(PREPEND CMAKE_EXE_LINKER_FLAGS "${vetra_deb_LDFLAGS} ")
string(PREPEND CMAKE_SHARED_LINKER_FLAGS "${vetra_deb_LDFLAGS} ")
