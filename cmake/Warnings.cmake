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
# g++ 12 at -O3 (Release, as bench/run builds) reports a bogus -Wrestrict
# overlap where a one-character literal prefixes a temporary string or is
# assigned to one (its bug 105329), so such a literal is written as a char:
# '.' + std::string(...), s = '*'.
# A designated initializer leaves the members it does not name at their
# defaults, on purpose ({.BaseURL = url}); clang 19 warns of that under
# -Wextra.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 19)
  add_compile_options(-Wno-missing-designated-field-initializers)
endif()
