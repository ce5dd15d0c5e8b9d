# Warnings for every target of the directory that includes this file and
# of those below it. The tree builds without a single warning under -Wall
# -Wextra; VETRA_WERROR (off by default, on in CI: the scripts turn it on
# when CI=true) makes one fail the build, so that none creeps back in while
# a developer's build still only prints them.
option(VETRA_WERROR "Treat compiler warnings as errors" OFF)
add_compile_options(-Wall -Wextra)
if(VETRA_WERROR)
  add_compile_options(-Werror)
endif()
