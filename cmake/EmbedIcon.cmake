# varnex_embed_icon(<target> IMAGE <png> NAME <function> SIZES <n>...)
# Scales the image to each square size at build time and compiles the RGBA rows into <target>. The program
# reaches them through `VARNEX_DECLARE_ICON(<function>); <function>()` (framework/config.h).
# Needs the host tool target `varnex-embed-icon` (framework/CMakeLists.txt).
function(varnex_embed_icon target)
  cmake_parse_arguments(E "" "IMAGE;NAME" "SIZES" ${ARGN})
  if(NOT E_IMAGE OR NOT E_NAME OR NOT E_SIZES)
    message(FATAL_ERROR "varnex_embed_icon(${target}): IMAGE, NAME and SIZES are required")
  endif()
  get_filename_component(image "${E_IMAGE}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}_${E_NAME}.cpp")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND varnex-embed-icon "${image}" "${out}" "${E_NAME}" ${E_SIZES}
    DEPENDS varnex-embed-icon "${image}"
    COMMENT "Embedding the window icon of ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
endfunction()
