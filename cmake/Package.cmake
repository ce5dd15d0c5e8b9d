# The Debian packages: `cpack -G DEB` in the build directory, after a build.
# Two of them, one for each install component:
#   app      vetra-app: vetra-app and vetra-call, with the documentation
#   sandbox  vetra-sandbox: the local stand-in for the service and the
#            broker, apart so that the adapter does not pull in cpp-httplib
# Their dependencies are those of the release they are built on: the shared
# libraries each package's programs link (found by dpkg-shlibdeps, from
# dpkg-dev) and, for vetra-app, libcurl, which it loads with dlopen on its
# first backend request and so no tool can see.
set(CPACK_PACKAGE_NAME vetra-app)
set(CPACK_PACKAGE_VENDOR "calyx")
set(CPACK_PACKAGE_CONTACT "calyx developers <dev@calyx.example>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
# Only these two: anything installed without a component stays out.
set(CPACK_COMPONENTS_ALL app sandbox)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

# The package that owns libcurl.so.4 on the build machine: libcurl4 on
# Debian 12, libcurl4t64 on Debian 13. The build's libcurl (pkg-config)
# says where that file is; a cache setting overrides the lookup.
set(VETRA_DEB_CURL_PACKAGE "" CACHE STRING
    "Debian package vetra-app depends on for libcurl.so.4 (empty: the one that owns it here)")
set(vetra_curl_package "${VETRA_DEB_CURL_PACKAGE}")
if(vetra_curl_package)
  message(STATUS "vetra-app's package depends on ${vetra_curl_package} (VETRA_DEB_CURL_PACKAGE)")
else()
  find_program(VETRA_DPKG_QUERY dpkg-query)
  find_file(vetra_curl_so libcurl.so.4 PATHS ${CURL_LIBRARY_DIRS} ${CURL_LIBDIR} NO_DEFAULT_PATH NO_CACHE)
  if(VETRA_DPKG_QUERY AND vetra_curl_so)
    # dpkg knows a file by the path its package installs, which with a
    # merged /usr may be the link's target rather than the link itself.
    file(REAL_PATH "${vetra_curl_so}" vetra_curl_real)
    foreach(path IN ITEMS "${vetra_curl_so}" "${vetra_curl_real}")
      execute_process(COMMAND ${VETRA_DPKG_QUERY} -S "${path}"
                      OUTPUT_VARIABLE vetra_curl_owner ERROR_QUIET RESULT_VARIABLE vetra_curl_rc)
      # "libcurl4:amd64: /usr/lib/x86_64-linux-gnu/libcurl.so.4"
      if(vetra_curl_rc EQUAL 0 AND vetra_curl_owner MATCHES "^([a-z0-9][a-z0-9+.-]+)[:,]")
        set(vetra_curl_package ${CMAKE_MATCH_1})
        break()
      endif()
    endforeach()
  endif()
  if(vetra_curl_package)
    message(STATUS "vetra-app's package depends on ${vetra_curl_package}, which owns ${vetra_curl_so}")
  else()
    # Without an owner (no dpkg-query, or a libcurl of one's own) either
    # name may be the release's.
    message(WARNING "Found no Debian package that owns libcurl.so.4 "
            "(dpkg-query: ${VETRA_DPKG_QUERY}, libcurl.so.4: ${vetra_curl_so}); vetra-app's "
            "package depends on libcurl4t64 or libcurl4. Set VETRA_DEB_CURL_PACKAGE to name one.")
  endif()
endif()
# At least the libcurl whose headers the build used; a Debian version such
# as 8.14.1-2 sorts after the upstream 8.14.1.
string(REGEX MATCH "^[0-9]+(\\.[0-9]+)*" vetra_curl_version "${CURL_VERSION}")
if(vetra_curl_package)
  set(vetra_curl_depends "${vetra_curl_package} (>= ${vetra_curl_version})")
else()
  set(vetra_curl_depends "libcurl4t64 (>= ${vetra_curl_version}) | libcurl4 (>= ${vetra_curl_version})")
endif()

# The component descriptions are the packages' whole Description: a summary
# line, then the text under it. (A CPACK_PACKAGE_DESCRIPTION_SUMMARY would
# go on top of both.)
set(CPACK_DEBIAN_APP_PACKAGE_NAME vetra-app)
set(CPACK_DEBIAN_APP_PACKAGE_SECTION net)
set(CPACK_DEBIAN_APP_PACKAGE_DEPENDS "${vetra_curl_depends}")
set(CPACK_DEBIAN_APP_DESCRIPTION
    "Adapter between the calyx daemon and the Vetra identity-verification service
vetra-app answers the host daemon's JSON requests on a Unix socket,
forwarding the cloud methods to the Vetra REST API and signing up through
the platform broker; vetra-call is a command-line client for that socket.")

set(CPACK_DEBIAN_SANDBOX_PACKAGE_NAME vetra-sandbox)
set(CPACK_DEBIAN_SANDBOX_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_SANDBOX_DESCRIPTION
    "Local stand-in for the Vetra service and the platform broker
vetra-sandbox serves the Vetra REST API and the broker's signup endpoint
with its state in memory, for trying out and testing vetra-app on one
machine.")
include(CPack)
