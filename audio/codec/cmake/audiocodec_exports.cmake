# audiocodec_exports(<target> <prefix>...)
# For a shared library that carries the audio codec library: exports exactly the given
# prefixes and AudioCodec_*, nothing else (a version script keeps this exact at every
# optimisation level: unoptimised builds otherwise export weak libstdc++ instances).
# The library's start-up counts and plug-in mode then stay its own.
function(audiocodec_exports target)
  # The prefixes are given with their underscore, e.g. audiocodec_exports(Tulvar Tulvar_).
  set(_map ${CMAKE_CURRENT_BINARY_DIR}/${target}_exports.map)
  set(_globals "AudioCodec_*;")
  foreach(prefix ${ARGN})
    string(APPEND _globals " ${prefix}*;")
  endforeach()
  file(WRITE ${_map} "{\n  global: ${_globals}\n  local: *;\n};\n")
  # The AudioCodec_* calls are exported whether or not the library itself calls them:
  # pull their object out of the archive.
  target_link_options(${target} PRIVATE "LINKER:--version-script=${_map}" "LINKER:--undefined=AudioCodec_Create")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${_map})
endfunction()
