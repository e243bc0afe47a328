# How a Kolvandra module library is built: the functions of the KolvandraModules package, used
# alike by the modules of this project and by those built against the installed SDK.
# Who includes this file first sets KOLVANDRA_FRAMEWORK_DIR (the framework's headers and
# sources) and KOLVANDRA_PACKAGE_DIR (this file's folder, with the export lists).

# kolvandra_target_defaults(<target>): the numerics and warnings every target keeps; warnings
# are errors where KOLVANDRA_WARNINGS_AS_ERRORS is on.
function(kolvandra_target_defaults target)
  # Bit-identical audio on every platform: SSE2 arithmetic (x86-64's own; asked for on i686),
  # no contraction into fused multiply-adds, no fast-math.
  target_compile_options(${target} PRIVATE -ffp-contract=off -Wall -Wextra)
  if(CMAKE_SYSTEM_PROCESSOR STREQUAL "i686")
    target_compile_options(${target} PRIVATE -msse2 -mfpmath=sse)
  endif()
  if(KOLVANDRA_WARNINGS_AS_ERRORS)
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
# did would not link, -lpthread left out); tests and hosts keep the -posix one, for std::mutex
# and std::thread.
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
  set(KOLVANDRA_MODULE_RUNTIME_LINK_OPTIONS -no-pthread -L${runtime})
endif()

if(WIN32 AND NOT CMAKE_RC_COMPILER_LOADED)
  enable_language(RC) # descriptions travel as resources
endif()

# The framework, of which every module library carries its own copy: the interface and the
# factory (core), and the side its module classes are built on (audio, GUI or both).
if(NOT TARGET kolvandra_framework_headers)
  add_library(kolvandra_framework_headers INTERFACE)
  target_include_directories(kolvandra_framework_headers INTERFACE
    ${KOLVANDRA_FRAMEWORK_DIR}/interface
    ${KOLVANDRA_FRAMEWORK_DIR}/audio
    ${KOLVANDRA_FRAMEWORK_DIR}/gui)
  target_compile_features(kolvandra_framework_headers INTERFACE cxx_std_17)
  add_library(kolvandra_framework_core OBJECT ${KOLVANDRA_FRAMEWORK_DIR}/interface/factory.cpp)
  add_library(kolvandra_framework_audio OBJECT ${KOLVANDRA_FRAMEWORK_DIR}/audio/mp_base.cpp)
  # The pins' event operations are called through the base for pins of many classes: gcc's
  # guess of one target costs a compare per call and is mostly wrong, a plain virtual call not.
  target_compile_options(kolvandra_framework_audio PRIVATE
    $<$<CXX_COMPILER_ID:GNU>:-fno-devirtualize-speculatively>)
  add_library(kolvandra_framework_gui OBJECT ${KOLVANDRA_FRAMEWORK_DIR}/gui/mp_gui_base.cpp
    ${KOLVANDRA_FRAMEWORK_DIR}/gui/mp_gui_pin.cpp)
  foreach(part core audio gui)
    target_link_libraries(kolvandra_framework_${part} PUBLIC kolvandra_framework_headers)
    set_target_properties(kolvandra_framework_${part} PROPERTIES
      POSITION_INDEPENDENT_CODE ON CXX_EXTENSIONS OFF)
    kolvandra_target_defaults(kolvandra_framework_${part})
  endforeach()
endif()

# kolvandra_add_module_library(<Name> SIDE <audio|gui>... SOURCES <file>...
#                              [DESCRIPTION <xml file>])
# A module library: the module's sources with its own copy of the framework (the factory and
# the sides its classes are built on, nothing else), exporting MP_GetFactory alone, undecorated,
# named <Name>.so or <Name>.dll.
# A description travels inside the library, byte for byte: in a DLL as the resource of type
# "GMPXML", id 1, language 0x1409; in a Linux library, which has no resources, as the ELF
# section .gmpxml, which a host reads from the file.
# Variables of the calling folder change where it goes:
#   KOLVANDRA_MODULE_OUTPUT_DIRECTORY  the folder the library is built into (default: the
#                                      current binary folder)
#   KOLVANDRA_MODULE_INSTALL_COMPONENT installs it, stripped, into this install component at
#                                      KOLVANDRA_MODULE_INSTALL_DESTINATION (default "."), its
#                                      debug information, kept in KOLVANDRA_MODULE_DEBUG_DIRECTORY
#                                      (default <build>/debug) and named by the stripped
#                                      library, into the component <component>-debug
#   KOLVANDRA_MODULE_DESCRIPTIONS_DIRECTORY  with an install: a folder holding <Name>.xml for
#                                      every library that carries no description, installed
#                                      beside the library
function(kolvandra_add_module_library name)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "DESCRIPTION" "SIDE;SOURCES")
  if(NOT ARG_SIDE)
    message(FATAL_ERROR "kolvandra_add_module_library(${name}): SIDE audio, gui or both")
  endif()
  set(framework kolvandra_framework_core)
  foreach(side IN LISTS ARG_SIDE)
    if(NOT side MATCHES "^(audio|gui)$")
      message(FATAL_ERROR "kolvandra_add_module_library(${name}): SIDE is audio or gui, not ${side}")
    endif()
    list(APPEND framework kolvandra_framework_${side})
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
  kolvandra_target_defaults(${name})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # A module's fills and copies stay the loops they are written as, not calls of the C
    # runtime's memset and memcpy: on Windows those are the system's, slow on short blocks.
    target_compile_options(${name} PRIVATE -fno-tree-loop-distribute-patterns)
  endif()
  if(KOLVANDRA_MODULE_INSTALL_COMPONENT)
    kolvandra_install_module_library(${name} "${ARG_DESCRIPTION}")
  endif()
  set_target_properties(${name} PROPERTIES PREFIX "" CXX_EXTENSIONS OFF
    KOLVANDRA_SIDE "${ARG_SIDE}" KOLVANDRA_CARRIES_DESCRIPTION "${ARG_DESCRIPTION}")
  if(KOLVANDRA_MODULE_OUTPUT_DIRECTORY)
    set_target_properties(${name} PROPERTIES
      LIBRARY_OUTPUT_DIRECTORY ${KOLVANDRA_MODULE_OUTPUT_DIRECTORY}
      RUNTIME_OUTPUT_DIRECTORY ${KOLVANDRA_MODULE_OUTPUT_DIRECTORY})
  endif()
  if(WIN32)
    # The .def file exports the undecorated name (no @4) and nothing else. The DLL's exception
    # state and the runtime of the win32 thread model give back at the DLL's unload every
    # thread-local storage index they take.
    target_sources(${name} PRIVATE ${KOLVANDRA_PACKAGE_DIR}/exports.def
      ${KOLVANDRA_FRAMEWORK_DIR}/windows/exception_runtime.cpp)
    target_link_options(${name} PRIVATE ${KOLVANDRA_MODULE_RUNTIME_LINK_OPTIONS})
  else()
    target_link_options(${name} PRIVATE
      -Wl,--version-script=${KOLVANDRA_PACKAGE_DIR}/exports.map -Wl,-z,defs)
    set_property(TARGET ${name} APPEND PROPERTY LINK_DEPENDS ${KOLVANDRA_PACKAGE_DIR}/exports.map)
  endif()
endfunction()

# The install of one module library: the build keeps the whole library, debug information
# included, for tests and the debugger; the install strips it, from the build's copy each time,
# and links it by name and checksum (.gnu_debuglink) to its debug information, kept apart.
function(kolvandra_install_module_library name carried)
  set(component ${KOLVANDRA_MODULE_INSTALL_COMPONENT})
  set(destination .)
  if(DEFINED KOLVANDRA_MODULE_INSTALL_DESTINATION)
    set(destination ${KOLVANDRA_MODULE_INSTALL_DESTINATION})
  endif()
  set(debug_folder ${CMAKE_BINARY_DIR}/debug)
  if(KOLVANDRA_MODULE_DEBUG_DIRECTORY)
    set(debug_folder ${KOLVANDRA_MODULE_DEBUG_DIRECTORY})
  endif()
  if(NOT CMAKE_OBJCOPY)
    message(FATAL_ERROR "no objcopy of the toolchain, which splits off the debug information")
  endif()
  file(MAKE_DIRECTORY ${debug_folder})
  set(debug_file ${debug_folder}/${name}${CMAKE_SHARED_MODULE_SUFFIX}.debug)
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${CMAKE_OBJCOPY} --only-keep-debug $<TARGET_FILE:${name}> ${debug_file}
    BYPRODUCTS ${debug_file} VERBATIM)
  install(TARGETS ${name} LIBRARY DESTINATION ${destination} COMPONENT ${component})
  install(CODE "execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --strip-unneeded
      \"--add-gnu-debuglink=${debug_file}\" \"$<TARGET_FILE:${name}>\"
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}/$<TARGET_FILE_NAME:${name}>\"
      COMMAND_ERROR_IS_FATAL ANY)" COMPONENT ${component})
  install(FILES ${debug_file} DESTINATION ${destination} COMPONENT ${component}-debug)
  if(NOT carried AND KOLVANDRA_MODULE_DESCRIPTIONS_DIRECTORY)
    set(description ${KOLVANDRA_MODULE_DESCRIPTIONS_DIRECTORY}/${name}.xml)
    if(NOT EXISTS ${description})
      message(FATAL_ERROR "${name} carries no description and "
        "${KOLVANDRA_MODULE_DESCRIPTIONS_DIRECTORY} has no ${name}.xml")
    endif()
    install(FILES ${description} DESTINATION ${destination} COMPONENT ${component})
  endif()
endfunction()
