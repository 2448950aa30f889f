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

# cw_embed_ui(<target>): links <target> with the page built from frontend/ (table kUIFiles). The
# page is built once per build tree, at build time, into <build>/ui; the first call (from the
# program's own folder) defines the build and the object library that holds the table.
function(cw_embed_ui target)
  if(NOT TARGET cw_ui)
    set(src "${CMAKE_SOURCE_DIR}/frontend")
    set(out "${CMAKE_BINARY_DIR}/ui")
    set(files "${out}/index.html" "${out}/assets/app.js")
    file(GLOB_RECURSE ui_sources CONFIGURE_DEPENDS "${src}/src/*")
    add_custom_command(
      OUTPUT ${files}
      COMMAND ${CMAKE_COMMAND} -DSRC=${src} -DOUT=${out} -P "${CMAKE_SOURCE_DIR}/cmake/FrontendBuild.cmake"
      DEPENDS ${ui_sources} "${src}/index.html" "${src}/package.json" "${src}/package-lock.json"
              "${src}/tsconfig.json" "${src}/vite.config.ts" "${CMAKE_SOURCE_DIR}/cmake/FrontendBuild.cmake"
      COMMENT "Building the page"
      VERBATIM)
    add_library(cw_ui OBJECT)
    target_link_libraries(cw_ui PRIVATE cw_base)
    cw_embed(cw_ui kUIFiles "${out}" ${files})
  endif()
  target_link_libraries(${target} PRIVATE cw_ui)
endfunction()
