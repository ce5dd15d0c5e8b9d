# The Debian packages: `cpack -G DEB` in the build directory, after a build.
# Two of them, one for each install component:
#   app      vetra-app: vetra-app and vetra-call, with the documentation
#   sandbox  vetra-sandbox: the local stand-in for the service and the
#            broker, apart so that the adapter does not pull in cpp-httplib
# Their dependencies are those of the release they are built on: the shared
# libraries each package's programs link, libcurl among them (found by
# dpkg-shlibdeps, from dpkg-dev, under each release's package names).
#
# Each holds what lintian asks of a Debian package: the copyright file
# (packaging/copyright, installed beside the documentation), the Debian
# changelog (packaging/changelog, as changelog.Debian.gz), the programs'
# manual pages (CMakeLists.txt), stripped programs without the compilers'
# .comment section, and the overrides of the few tags that do not apply to
# these packages (packaging/lintian/PACKAGE, each with its reason). The
# packages to ship come from a release built with VETRA_DEB_BUILDFLAGS=ON
# (cmake/DebBuildFlags.cmake), hardened as Debian builds its own;
# scripts/test-package builds one, packs it, and checks the packages with
# lintian and their programs' hardening with readelf.
set(CPACK_PACKAGE_NAME vetra-app)
set(CPACK_PACKAGE_VENDOR "calyx")
set(CPACK_PACKAGE_CONTACT "calyx developers <dev@calyx.example>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

# The Debian revision comes from the changelog's latest entry, "vetra-app
# (0.1.0-1) ...", whose upstream part must be the project's version: the
# packages are 0.1.0-1, not native ones (a native package's changelog
# would be changelog.gz, and its version would say that Debian is where
# the program comes from).
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog vetra_changelog_top LIMIT_COUNT 1)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog)
if(NOT vetra_changelog_top MATCHES "^vetra-app \\((.+)-([^)-]+)\\) ")
  message(FATAL_ERROR "packaging/changelog does not begin with an entry \"vetra-app (VERSION-REVISION) ...\": "
          "${vetra_changelog_top}")
endif()
if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(WARNING "packaging/changelog's latest entry is for ${CMAKE_MATCH_1}-${CMAKE_MATCH_2}, the project is "
          "${PROJECT_VERSION}: add an entry for ${PROJECT_VERSION}-1 before packing")
endif()
set(CPACK_DEBIAN_PACKAGE_RELEASE ${CMAKE_MATCH_2})
vetra_gzip_file(${PROJECT_SOURCE_DIR}/packaging/changelog ${PROJECT_BINARY_DIR}/packaging/changelog.Debian.gz)

# Files of the packages alone, not of an install of the tree elsewhere
# (cmake --install): the Debian changelog and the lintian overrides.
install(FILES ${PROJECT_BINARY_DIR}/packaging/changelog.Debian.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT app EXCLUDE_FROM_ALL)
install(FILES ${PROJECT_BINARY_DIR}/packaging/changelog.Debian.gz
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/vetra-sandbox COMPONENT sandbox EXCLUDE_FROM_ALL)
foreach(package IN ITEMS vetra-app vetra-sandbox)
  if(EXISTS ${PROJECT_SOURCE_DIR}/packaging/lintian/${package})
    string(REPLACE "vetra-" "" component ${package})
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/lintian/${package}
            DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides COMPONENT ${component} EXCLUDE_FROM_ALL)
  endif()
endforeach()

# CPack's strip (CPACK_STRIP_FILES) leaves the .comment section, the
# compilers' version strings, which Debian's dh_strip takes out as well.
foreach(program IN ITEMS vetra-app:app vetra-call:app vetra-sandbox:sandbox)
  string(REPLACE ":" ";" program ${program})
  list(GET program 0 name)
  list(GET program 1 component)
  install(CODE "
    if(CMAKE_INSTALL_DO_STRIP)
      execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment
                              \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${name}\"
                      RESULT_VARIABLE rc)
      if(NOT rc EQUAL 0)
        message(FATAL_ERROR \"objcopy --remove-section=.comment ${name} failed: \${rc}\")
      endif()
    endif()" COMPONENT ${component})
endforeach()

# A build without the release's flags still packs (for a look at the
# packages), with a warning at each cpack run.
if(NOT VETRA_DEB_BUILDFLAGS)
  file(WRITE ${PROJECT_BINARY_DIR}/packaging/cpack-config.cmake
       "message(WARNING \"this build does not take dpkg-buildflags' hardening flags: for packages to ship, \"
       \"configure a release with -DVETRA_DEB_BUILDFLAGS=ON (see README.md)\")\n")
else()
  file(WRITE ${PROJECT_BINARY_DIR}/packaging/cpack-config.cmake "")
endif()
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/packaging/cpack-config.cmake)

set(CPACK_DEB_COMPONENT_INSTALL ON)
# Only these two: anything installed without a component stays out.
set(CPACK_COMPONENTS_ALL app sandbox)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

# Both come from the one source, whose changelog they carry.
set(CPACK_DEBIAN_APP_PACKAGE_SOURCE vetra-app)
set(CPACK_DEBIAN_SANDBOX_PACKAGE_SOURCE vetra-app)
# The component descriptions are the packages' whole Description: a summary
# line, then the text under it. (A CPACK_PACKAGE_DESCRIPTION_SUMMARY would
# go on top of both.)
set(CPACK_DEBIAN_APP_PACKAGE_NAME vetra-app)
set(CPACK_DEBIAN_APP_PACKAGE_SECTION net)
set(CPACK_DEBIAN_APP_DESCRIPTION
    "Adapter between the calyx daemon and the Vetra identity-verification service
vetra-app is the process that the calyx daemon starts to use the Vetra
identity-verification service (documents, liveness, AML screening,
one-time codes, sessions, workflows): it answers the daemon's JSON
requests on a Unix socket, forwarding the cloud methods to the Vetra REST
API and signing up through the platform broker. vetra-call is a
command-line client for that socket.")

set(CPACK_DEBIAN_SANDBOX_PACKAGE_NAME vetra-sandbox)
set(CPACK_DEBIAN_SANDBOX_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_SANDBOX_DESCRIPTION
    "Local stand-in for the Vetra service and the platform broker
vetra-sandbox serves the Vetra REST API and the broker's signup endpoint
with its state in memory, for trying out and testing vetra-app on one
machine.")
include(CPack)
