# cw_embed(<target> <symbol> <base-dir> <file>...): compiles the files into <target> as a
# table of EmbeddedFile {path relative to base-dir, bytes, size} named <symbol>.
function(cw_embed target symbol base)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/embed_${symbol}.cpp")
  set(abs_files "")
  foreach(f IN LISTS ARGN)
    get_filename_component(af "${f}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND abs_files "${af}")
  endforeach()
  string(REPLACE ";" "|" files_arg "${abs_files}")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DSYMBOL=${symbol} -DBASE=${base} "-DFILES=${files_arg}"
            -P "${CMAKE_SOURCE_DIR}/cmake/EmbedGen.cmake"
    DEPENDS ${abs_files} "${CMAKE_SOURCE_DIR}/cmake/EmbedGen.cmake"
    COMMENT "Embedding ${symbol}"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
endfunction()
