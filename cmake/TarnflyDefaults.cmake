# Compiler settings for the project's own targets.

if(TARNFLY_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# Warnings are errors for our own code only; third-party headers come in as system headers.
function(tarnfly_target_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror
    -Wno-error=deprecated-declarations)
  if(TARNFLY_DEV_BUILD)
    target_compile_definitions(${target} PRIVATE TARNFLY_DEV_BUILD=1)
  endif()
  target_compile_definitions(${target} PRIVATE
    TARNFLY_VERSION_NAME="${PROJECT_VERSION}" TARNFLY_BUILD_NUMBER="${TARNFLY_BUILD_NUMBER}")
endfunction()
