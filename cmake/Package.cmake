# The Debian package: `cpack -G DEB` in the build directory, after a build.
# Its dependencies are the shared libraries the programs link (found by
# dpkg-shlibdeps, from dpkg-dev) and libcurl, which vetra-app loads with
# dlopen on its first backend request and so no tool can see.
set(CPACK_PACKAGE_NAME vetra-app)
set(CPACK_PACKAGE_VENDOR "calyx")
set(CPACK_PACKAGE_CONTACT "calyx developers <dev@calyx.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Adapter between the calyx daemon and the Vetra identity-verification service")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# At least the libcurl whose headers the build used. Newer Debian releases
# ship the same library as libcurl4t64.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= ${CURL_VERSION}) | libcurl4t64 (>= ${CURL_VERSION})")
include(CPack)
