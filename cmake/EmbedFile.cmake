# SPDX-License-Identifier: MIT
# ludra_embed_file(target file symbol): compiles `file` into `target` as
#   extern "C" const unsigned char symbol[]; extern "C" const unsigned long symbol_size;
function(ludra_embed_file target file symbol)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${symbol}.c")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -DIN=${file} -DOUT=${out} -DSYMBOL=${symbol}
            -P ${PROJECT_SOURCE_DIR}/cmake/EmbedFileScript.cmake
    DEPENDS "${file}" ${PROJECT_SOURCE_DIR}/cmake/EmbedFileScript.cmake
    COMMENT "Embedding ${file}")
  target_sources(${target} PRIVATE "${out}")
endfunction()

# ludra_embed_file_list(target list_symbol file...): embeds every file and a
# table of them:
#   extern "C" const struct { const char* name; const unsigned char* data; const unsigned long* size; } list_symbol[];
#   extern "C" const unsigned long list_symbol_count;
# `name` is the file's name without its folder.
function(ludra_embed_file_list target list_symbol)
  set(decls "")
  set(index 0)
  foreach(file IN LISTS ARGN)
    set(symbol "${list_symbol}_${index}")
    ludra_embed_file(${target} ${file} ${symbol})
    get_filename_component(name ${file} NAME)
    string(APPEND decls "extern const unsigned char ${symbol}[];\nextern const unsigned long ${symbol}_size;\n")
    math(EXPR index "${index} + 1")
  endforeach()
  # Sizes are read at run time through the _size symbols (not constant expressions in C).
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${list_symbol}.c")
  set(body "/* generated */\n${decls}struct ludra_embedded_file { const char* name; const unsigned char* data; const unsigned long* size; };\nconst struct ludra_embedded_file ${list_symbol}[] = {\n")
  set(index 0)
  foreach(file IN LISTS ARGN)
    get_filename_component(name ${file} NAME)
    string(APPEND body "  {\"${name}\", ${list_symbol}_${index}, &${list_symbol}_${index}_size},\n")
    math(EXPR index "${index} + 1")
  endforeach()
  string(APPEND body "  {0, 0, 0}};\nconst unsigned long ${list_symbol}_count = ${index};\n")
  file(GENERATE OUTPUT "${out}" CONTENT "${body}")
  target_sources(${target} PRIVATE "${out}")
endfunction()
