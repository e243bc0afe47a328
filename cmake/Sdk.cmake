# The install component sdk: what a module author builds modules with outside this tree.
#   cmake --install <build> --component sdk --prefix <sdk>
#   <sdk>/lib/cmake/KolvandraModules/  the package, its export lists and the mingw toolchains
#   <sdk>/share/kolvandra/framework/   the framework's headers and sources, and the test host's
#                                      header (testing/)
#   <sdk>/share/kolvandra/host/        the host pieces the test host is compiled from
#   <sdk>/share/doc/kolvandra/         the tutorial, its example, the forms of descriptions and
#                                      patches
#   <sdk>/bin/mphost, bin/win32/mphost.exe, bin/win64/mphost.exe
#                                      the reference host of the build installed (installing
#                                      the native and both Windows builds into one prefix
#                                      gives all three)
include(CMakePackageConfigHelpers)
set(package_dir lib/cmake/KolvandraModules)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/KolvandraModulesConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion ARCH_INDEPENDENT)
install(FILES
  cmake/KolvandraModulesConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/KolvandraModulesConfigVersion.cmake
  cmake/KolvandraModuleLibrary.cmake
  cmake/exports.def
  cmake/exports.map
  cmake/mingw.cmake
  cmake/mingw-i686.cmake
  cmake/mingw-x86_64.cmake
  DESTINATION ${package_dir} COMPONENT sdk)
install(DIRECTORY framework/ DESTINATION share/kolvandra/framework COMPONENT sdk)
set(test_host_sources library/plugin_library library/binary_image files/file_names
  run/host_object run/block_driver)
foreach(part IN LISTS test_host_sources)
  get_filename_component(floor ${part} DIRECTORY)
  install(FILES host/${part}.h host/${part}.cpp DESTINATION share/kolvandra/host/${floor}
    COMPONENT sdk)
endforeach()
install(FILES docs/writing-a-module.md DESTINATION share/doc/kolvandra COMPONENT sdk)
# Beside it, the forms it refers to: module descriptions and patch files.
install(FILES descriptions/README.md DESTINATION share/doc/kolvandra RENAME descriptions.md
  COMPONENT sdk)
install(FILES scenarios/README.md DESTINATION share/doc/kolvandra RENAME patches.md
  COMPONENT sdk)
install(DIRECTORY examples/ DESTINATION share/doc/kolvandra/examples COMPONENT sdk)
if(MP_PLATFORM STREQUAL "native")
  set(mphost_destination bin)
else()
  set(mphost_destination bin/${MP_PLATFORM})
endif()
install(TARGETS mphost RUNTIME DESTINATION ${mphost_destination} COMPONENT sdk)
