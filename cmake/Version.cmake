# Writes OUT from version.cc.in with the project version VERSION and the git
# revision of SOURCE_DIR (empty outside a git checkout). Run at every build;
# configure_file leaves OUT untouched when nothing changed, so an unchanged
# revision rebuilds nothing.
set(VETRA_GIT_REVISION "")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=12 HEAD
                  WORKING_DIRECTORY ${SOURCE_DIR}
                  OUTPUT_VARIABLE rev OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE rc ERROR_QUIET)
  if(rc EQUAL 0)
    set(VETRA_GIT_REVISION ${rev})
  endif()
endif()
set(VETRA_VERSION ${VERSION})
configure_file(${SOURCE_DIR}/cmake/version.cc.in ${OUT} @ONLY)
