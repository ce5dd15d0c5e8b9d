# vetra_module(NAME DEPS ... TEST_DEPS ... [EXCLUDE file...])
#
# Builds the folder's .cc files (all but *_test.cc and the EXCLUDE list) into
# the static library NAME, and its *_test.cc files into the test binary
# NAME_test, registered with CTest. Files are globbed so that adding one
# needs no edit here.
function(vetra_module name)
  cmake_parse_arguments(M "" "" "DEPS;TEST_DEPS;EXCLUDE" ${ARGN})
  file(GLOB all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  set(srcs)
  set(tests)
  foreach(f ${all})
    get_filename_component(base ${f} NAME)
    if(base MATCHES "_test\\.cc$")
      list(APPEND tests ${f})
    elseif(NOT base IN_LIST M_EXCLUDE)
      list(APPEND srcs ${f})
    endif()
  endforeach()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
  target_link_libraries(${name} PUBLIC ${M_DEPS} Threads::Threads)
  if(VETRA_BUILD_TESTS AND tests)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${name} ${M_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 120
      PROPERTIES ENVIRONMENT "VETRA_BUILD_DIR=${PROJECT_BINARY_DIR};VETRA_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  endif()
endfunction()
