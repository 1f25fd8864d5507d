# Compiler settings for the project's own targets.
#
# Everything is a directory-level default, set by tarnfly_project_defaults() in the
# top-level scope after the third-party packages are found: every target of ours below
# it gets the same warnings and definitions, and no target can forget them. Third-party
# headers come from imported targets, which CMake marks as system headers, so their
# warnings stay out.

function(tarnfly_project_defaults)
  add_compile_options(-Wall -Wextra -Wpedantic -Werror -Wno-error=deprecated-declarations)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    # g++ 12 at -O3 reports overlapping copies inside std::string's own replace (GCC bug
    # 105329, fixed in 13): kept as a warning so release builds are not stopped by it.
    add_compile_options(-Wno-error=restrict)
  endif()
  if(TARNFLY_DEV_BUILD)
    add_compile_definitions(TARNFLY_DEV_BUILD=1)
  endif()
  add_compile_definitions(
    TARNFLY_VERSION_NAME="${PROJECT_VERSION}" TARNFLY_BUILD_NUMBER="${TARNFLY_BUILD_NUMBER}")

  if(TARNFLY_SANITIZE)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
  endif()
  if(TARNFLY_FUZZ)
    # Everything a fuzz target links (the core libraries, the codec, the settings) carries
    # the fuzzer's coverage and the sanitizers; only the targets themselves add the
    # fuzzer's main (tarnfly_add_fuzzer).
    add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -g)
    add_link_options(-fsanitize=address,undefined)
  endif()
endfunction()

# Kept so that a list written before the defaults became directory-wide still configures;
# it adds nothing the directory does not already give.
function(tarnfly_target_defaults target)
  if(NOT TARGET ${target})
    message(FATAL_ERROR "tarnfly_target_defaults: no target ${target}")
  endif()
endfunction()
