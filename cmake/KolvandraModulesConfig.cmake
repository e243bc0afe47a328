# The KolvandraModules package of an installed Kolvandra SDK:
#   find_package(KolvandraModules CONFIG REQUIRED)
# gives kolvandra_add_module_library (KolvandraModuleLibrary.cmake), the test host for a
# module's own tests (the static library kolvandra_test_host, whose header is mp_test_host.h),
# and KOLVANDRA_MPHOST, the installed mphost that loads libraries of the platform being built
# (empty when the SDK holds none for it). The toolchain files for Windows DLLs lie beside this
# file: mingw-i686.cmake (32-bit) and mingw-x86_64.cmake (64-bit).
if(CMAKE_VERSION VERSION_LESS 3.25)
  message(FATAL_ERROR "KolvandraModules needs CMake 3.25 or later, not ${CMAKE_VERSION}")
endif()
get_filename_component(KOLVANDRA_PACKAGE_DIR ${CMAKE_CURRENT_LIST_DIR} ABSOLUTE)
get_filename_component(kolvandra_prefix ${KOLVANDRA_PACKAGE_DIR}/../../.. ABSOLUTE)
set(KOLVANDRA_FRAMEWORK_DIR ${kolvandra_prefix}/share/kolvandra/framework)
include(${KOLVANDRA_PACKAGE_DIR}/KolvandraModuleLibrary.cmake)

if(WIN32 AND CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(kolvandra_mphost ${kolvandra_prefix}/bin/win64/mphost.exe)
elseif(WIN32)
  set(kolvandra_mphost ${kolvandra_prefix}/bin/win32/mphost.exe)
else()
  set(kolvandra_mphost ${kolvandra_prefix}/bin/mphost)
endif()
set(KOLVANDRA_MPHOST "")
if(EXISTS ${kolvandra_mphost})
  set(KOLVANDRA_MPHOST ${kolvandra_mphost})
endif()

# The host pieces the test host is made of, compiled in the module's project like the
# framework; built only for a target that links it.
if(NOT TARGET kolvandra_test_host)
  set(kolvandra_host ${kolvandra_prefix}/share/kolvandra/host)
  add_library(kolvandra_test_host STATIC EXCLUDE_FROM_ALL
    ${kolvandra_host}/library/plugin_library.cpp ${kolvandra_host}/library/binary_image.cpp
    ${kolvandra_host}/files/file_names.cpp
    ${kolvandra_host}/run/host_object.cpp ${kolvandra_host}/run/block_driver.cpp)
  target_include_directories(kolvandra_test_host PUBLIC ${kolvandra_host}
    ${KOLVANDRA_FRAMEWORK_DIR}/testing)
  target_link_libraries(kolvandra_test_host PUBLIC kolvandra_framework_headers ${CMAKE_DL_LIBS})
  set_target_properties(kolvandra_test_host PROPERTIES CXX_EXTENSIONS OFF)
  kolvandra_target_defaults(kolvandra_test_host)
  if(WIN32)
    # A test program needs only Windows' own DLLs, to run from its folder under Wine.
    target_link_options(kolvandra_test_host INTERFACE -static)
  endif()
endif()
