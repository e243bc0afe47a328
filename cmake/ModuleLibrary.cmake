# mp_target_defaults(<target>): the numerics and warnings every target of the project keeps.
function(mp_target_defaults target)
  # Bit-identical audio on every platform: SSE2 arithmetic (x86-64's own; asked for on i686),
  # no contraction into fused multiply-adds, no fast-math.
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

# The runtime a module DLL carries: that of the win32 thread model. The -posix compiler's links
# in winpthreads, which takes a thread-local storage index at every load of the DLL and never
# frees it, so that a host that loads and frees libraries dies after about a thousand loads.
# The modules' code calls no thread functions, so it links against either runtime (one that
# did would not link, -lpthread left out); the tests and the host keep the -posix one, for
# std::mutex and std::thread.
if(WIN32 AND CMAKE_CXX_COMPILER MATCHES "-posix$")
  string(REGEX REPLACE "-posix$" "-win32" win32_compiler "${CMAKE_CXX_COMPILER}")
  execute_process(COMMAND ${win32_compiler} -print-libgcc-file-name
    OUTPUT_VARIABLE libgcc OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
  if(failed OR NOT EXISTS "${libgcc}")
    message(FATAL_ERROR "${win32_compiler} gives no runtime of the win32 thread model, which "
      "the module DLLs link against (install the mingw-w64 compilers of both thread models)")
  endif()
  get_filename_component(runtime ${libgcc} DIRECTORY)
  # Its folder searched first, and without -lpthread.
  set(MP_MODULE_RUNTIME_LINK_OPTIONS -no-pthread -L${runtime})
endif()

# add_module_library(<Name> SIDE <audio|gui>... SOURCES <file>... [DESCRIPTION <xml file>]
#                    [FOR_TESTS])
# A module library: the module's sources with its own copy of the framework (the factory and
# the sides its classes are built on, nothing else), exporting MP_GetFactory alone, named
# <Name>.so or <Name>.dll in the plugins folder of the build, and installed stripped (component
# native, win32 or win64) with the description it needs from descriptions/<Name>.xml beside it;
# its debug information goes into the component <platform>-debug.
# A description travels inside the library, byte for byte: in a DLL as the resource of type
# "GMPXML", id 1, language 0x1409; in a Linux library, which has no resources, as the ELF
# section .gmpxml, which a host reads from the file.
# A library FOR_TESTS, named MpTest..., lands in the test-plugins folder and is not installed.
function(add_module_library name)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "FOR_TESTS" "DESCRIPTION" "SIDE;SOURCES")
  if(NOT ARG_SIDE)
    message(FATAL_ERROR "add_module_library(${name}): SIDE audio, gui or both")
  endif()
  set(framework mp_framework_core)
  foreach(side IN LISTS ARG_SIDE)
    if(NOT side MATCHES "^(audio|gui)$")
      message(FATAL_ERROR "add_module_library(${name}): SIDE is audio or gui, not ${side}")
    endif()
    list(APPEND framework mp_framework_${side})
  endforeach()
  add_library(${name} MODULE ${ARG_SOURCES})
  if(ARG_DESCRIPTION)
    get_filename_component(description ${ARG_DESCRIPTION} ABSOLUTE)
    if(WIN32)
      set(embed ${CMAKE_CURRENT_BINARY_DIR}/${name}_description.rc)
      file(CONFIGURE OUTPUT ${embed} CONTENT
        "LANGUAGE 0x09, 0x05\n1 GMPXML \"${description}\"\n")
    else()
      set(embed ${CMAKE_CURRENT_BINARY_DIR}/${name}_description.cpp)
      # Retained, so that the linker keeps the section although no code refers to it.
      file(CONFIGURE OUTPUT ${embed} CONTENT
        "asm(\".pushsection .gmpxml, \\\"R\\\", @progbits\\n\"\n    \".incbin \\\"${description}\\\"\\n\"\n    \".popsection\");\n")
    endif()
    target_sources(${name} PRIVATE ${embed})
    set_source_files_properties(${embed} PROPERTIES OBJECT_DEPENDS ${description})
  endif()
  target_link_libraries(${name} PRIVATE ${framework})
  mp_target_defaults(${name})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # A module's fills and copies stay the loops they are written as, not calls of the C
    # runtime's memset and memcpy: on Windows those are the system's, slow on short blocks.
    target_compile_options(${name} PRIVATE -fno-tree-loop-distribute-patterns)
  endif()
  if(ARG_FOR_TESTS)
    set(folder ${MP_TEST_PLUGIN_DIR})
  else()
    set(folder ${MP_PLUGIN_DIR})
    add_dependencies(module_libraries ${name})
    # The build keeps the whole library, debug information included, for the tests and the
    # debugger. The install strips it, from the build's copy each time, and links it by name
    # and checksum (.gnu_debuglink) to its debug information, which is kept apart.
    set(debug_file ${MP_DEBUG_DIR}/${name}${CMAKE_SHARED_MODULE_SUFFIX}.debug)
    add_custom_command(TARGET ${name} POST_BUILD
      COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${name}> ${debug_file}
      BYPRODUCTS ${debug_file} VERBATIM)
    install(TARGETS ${name} LIBRARY DESTINATION . COMPONENT ${MP_PLATFORM})
    install(CODE "execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --strip-unneeded
        \"--add-gnu-debuglink=${debug_file}\" \"$<TARGET_FILE:${name}>\"
        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/$<TARGET_FILE_NAME:${name}>\"
        COMMAND_ERROR_IS_FATAL ANY)" COMPONENT ${MP_PLATFORM})
    install(FILES ${debug_file} DESTINATION . COMPONENT ${MP_PLATFORM}-debug)
    if(NOT ARG_DESCRIPTION)
      set(description ${PROJECT_SOURCE_DIR}/descriptions/${name}.xml)
      if(NOT EXISTS ${description})
        message(FATAL_ERROR "${name} carries no description and descriptions/ has no ${name}.xml")
      endif()
      install(FILES ${description} DESTINATION . COMPONENT ${MP_PLATFORM})
    endif()
  endif()
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    LIBRARY_OUTPUT_DIRECTORY ${folder}
    RUNTIME_OUTPUT_DIRECTORY ${folder})
  if(WIN32)
    # The .def file exports the undecorated name (no @4) and nothing else. The DLL's exception
    # state and the runtime of the win32 thread model give back at the DLL's unload every
    # thread-local storage index they take.
    target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/exports.def
      ${PROJECT_SOURCE_DIR}/framework/windows/exception_runtime.cpp)
    target_link_options(${name} PRIVATE ${MP_MODULE_RUNTIME_LINK_OPTIONS})
  else()
    target_link_options(${name} PRIVATE
      -Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/exports.map -Wl,-z,defs)
    set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS
      ${PROJECT_SOURCE_DIR}/cmake/exports.map)
  endif()
endfunction()
