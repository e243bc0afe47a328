# mp_target_defaults(<target>): the numerics and warnings every target of the project keeps.
function(mp_target_defaults target)
  # Bit-identical audio on both platforms: SSE2 arithmetic, no contraction into fused
  # multiply-adds, no fast-math.
  target_compile_options(${target} PRIVATE -ffp-contract=off -Wall -Wextra)
  if(CMAKE_SYSTEM_PROCESSOR STREQUAL "i686")
    target_compile_options(${target} PRIVATE -msse2 -mfpmath=sse)
  endif()
  if(MP_WARNINGS_AS_ERRORS)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  if(WIN32)
    # Each binary carries the compiler's runtime and needs only Windows' own DLLs.
    target_link_options(${target} PRIVATE -static)
  endif()
endfunction()

# add_module_library(<Name> SOURCES <file>...)
# A module library: the module's sources with its own copy of the framework, exporting
# MP_GetFactory alone, named <Name>.so or <Name>.dll in the plugins folder of the build.
function(add_module_library name)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "" "SOURCES")
  add_library(${name} MODULE ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE mp_framework)
  mp_target_defaults(${name})
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    LIBRARY_OUTPUT_DIRECTORY ${MP_PLUGIN_DIR}
    RUNTIME_OUTPUT_DIRECTORY ${MP_PLUGIN_DIR})
  if(WIN32)
    # The .def file exports the undecorated name (no @4) and nothing else.
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/exports.def)
  else()
    target_link_options(${name} PRIVATE
      -Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/exports.map -Wl,-z,defs)
    set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS
      ${PROJECT_SOURCE_DIR}/cmake/exports.map)
  endif()
endfunction()
