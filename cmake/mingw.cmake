# What the cross-builds for Windows with mingw-w64 share; the toolchain file of each sets
# CMAKE_SYSTEM_PROCESSOR (i686 or x86_64) first. The -posix thread variant provides std::mutex,
# which GoogleTest needs; the module DLLs link the -win32 variant's runtime instead
# (KolvandraModuleLibrary.cmake). Tests run under Wine, whose loader runs both 32-bit and 64-bit
# programs.
set(CMAKE_SYSTEM_NAME Windows)
set(mingw_prefix ${CMAKE_SYSTEM_PROCESSOR}-w64-mingw32)
set(CMAKE_C_COMPILER ${mingw_prefix}-gcc-posix)
set(CMAKE_CXX_COMPILER ${mingw_prefix}-g++-posix)
set(CMAKE_RC_COMPILER ${mingw_prefix}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${mingw_prefix})
# Installed with an SDK, the toolchain lets find_package look in the SDK's own prefix too.
if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/KolvandraModulesConfigVersion.cmake)
  get_filename_component(kolvandra_sdk ${CMAKE_CURRENT_LIST_DIR}/../../.. ABSOLUTE)
  list(APPEND CMAKE_FIND_ROOT_PATH ${kolvandra_sdk})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
