# SPDX-License-Identifier: MIT
# Common compile options for every target of the project.
add_library(ludra_options INTERFACE)
target_compile_options(ludra_options INTERFACE -Wall -Wextra -Wno-unused-parameter
  $<$<CONFIG:Debug>:-Werror>)
if(LUDRA_SANITIZE)
  string(REPLACE ";" "," _ludra_san "${LUDRA_SANITIZE}")
  target_compile_options(ludra_options INTERFACE -fsanitize=${_ludra_san} -fno-omit-frame-pointer)
  target_link_options(ludra_options INTERFACE -fsanitize=${_ludra_san})
endif()
