# What the install of a platform's component (dist/<platform>/) holds: exactly the five module
# libraries, stripped, the descriptions of the four that carry none, VERSION and README.txt,
# whose list of files is exactly that; the component <platform>-debug (dist/debug/<platform>/)
# holds each library's debug information, which the library names. The package script's zip of
# the platform holds exactly README.txt's files, and its checksum is the zip's. The build's
# plugins folder holds the five libraries alone.
# cmake -DBUILD=<build folder> -DCOMPONENT=<native|win32|win64> -DSUFFIX=<.so|.dll>
#       -DVERSION=<x.y.z> -DDIST=<folder> -DOBJCOPY=<objcopy> -DOBJDUMP=<objdump>
#       -DPACKAGE=<scripts/package.sh> -DLIBRARIES=<name|...> -DBESIDE=<name|...>
#       -P dist_contents.cmake
# LIBRARIES are the module libraries, BESIDE those whose description is installed beside them.
cmake_minimum_required(VERSION 3.25)
string(REPLACE "|" ";" libraries "${LIBRARIES}")
string(REPLACE "|" ";" descriptions "${BESIDE}")
list(TRANSFORM libraries APPEND ${SUFFIX})
list(TRANSFORM descriptions APPEND .xml)
set(expected ${libraries} ${descriptions} README.txt VERSION)
list(SORT expected)
list(SORT libraries)
set(debug_files ${libraries})
list(TRANSFORM debug_files APPEND .debug)

# The files and folders under a folder, sorted.
function(contents folder result)
  file(GLOB_RECURSE found LIST_DIRECTORIES true RELATIVE ${folder} ${folder}/*)
  list(SORT found)
  set(${result} "${found}" PARENT_SCOPE)
endfunction()

# A fault when a list differs from what it should be.
function(compare what found wanted)
  if(NOT found STREQUAL wanted)
    list(JOIN found " " found)
    list(JOIN wanted " " wanted)
    set(faults ${faults} "${what} holds: ${found}\n  not: ${wanted}" PARENT_SCOPE)
  endif()
endfunction()

# The section headers objdump lists of a binary.
function(sections binary result)
  execute_process(COMMAND ${OBJDUMP} -h ${binary} OUTPUT_VARIABLE listing
    RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${OBJDUMP} -h ${binary} failed")
  endif()
  set(${result} "${listing}" PARENT_SCOPE)
endfunction()

set(prefix ${DIST}/${COMPONENT})
set(debug_prefix ${DIST}/debug/${COMPONENT})
set(scratch ${DIST}-scratch)
file(REMOVE_RECURSE ${DIST} ${scratch})
file(MAKE_DIRECTORY ${scratch})
foreach(install IN ITEMS "${prefix};${COMPONENT}" "${debug_prefix};${COMPONENT}-debug")
  list(GET install 0 folder)
  list(GET install 1 component)
  execute_process(
    COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${folder} --component ${component}
    OUTPUT_QUIET RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "the install of component ${component} failed")
  endif()
endforeach()

set(faults)
contents(${prefix} installed)
compare("the install" "${installed}" "${expected}")
contents(${debug_prefix} debug_installed)
compare("the debug install" "${debug_installed}" "${debug_files}")

# README.txt's files: the lines under "Files:", each naming its files before the colon.
set(listed)
file(STRINGS ${prefix}/README.txt lines)
set(in_list OFF)
foreach(line IN LISTS lines)
  if(line STREQUAL "Files:")
    set(in_list ON)
  elseif(in_list AND line MATCHES "^  ([^:]+):")
    string(REPLACE ", " ";" names "${CMAKE_MATCH_1}")
    list(APPEND listed ${names})
  else()
    set(in_list OFF)
  endif()
endforeach()
list(SORT listed)
compare("README.txt's list of files" "${listed}" "${installed}")
list(GET lines 0 title)
if(NOT title MATCHES " ${VERSION}:")
  list(APPEND faults "README.txt's first line does not carry the version ${VERSION}: ${title}")
endif()
file(READ ${prefix}/VERSION version)
if(NOT version STREQUAL "${VERSION}\n")
  list(APPEND faults "VERSION holds \"${version}\", not the line ${VERSION}")
endif()

# Each installed library without debug information, naming its debug file, which holds it.
foreach(library IN LISTS libraries)
  set(binary ${prefix}/${library})
  if(NOT EXISTS ${binary})
    continue()
  endif()
  sections(${binary} listing)
  if(listing MATCHES "\\.debug_")
    list(APPEND faults "the installed ${library} holds debug information")
  endif()
  set(link ${scratch}/${library}.debuglink)
  execute_process(COMMAND ${OBJCOPY} --dump-section .gnu_debuglink=${link} ${binary}
    ${scratch}/${library} OUTPUT_QUIET ERROR_QUIET RESULT_VARIABLE failed)
  set(named "")
  if(NOT failed)
    file(STRINGS ${link} named LIMIT_COUNT 1)
  endif()
  if(NOT named STREQUAL "${library}.debug")
    list(APPEND faults "the installed ${library} names no debug file ${library}.debug")
  endif()
  if(EXISTS ${debug_prefix}/${library}.debug)
    sections(${debug_prefix}/${library}.debug listing)
    if(NOT listing MATCHES "\\.debug_info")
      list(APPEND faults "${library}.debug holds no debug information")
    endif()
  endif()
endforeach()

# The package of the platform: README.txt's files in one folder, and the zip's checksum.
execute_process(COMMAND ${PACKAGE} ${DIST} OUTPUT_QUIET RESULT_VARIABLE failed)
set(package Kolvandra-${VERSION}-${COMPONENT})
if(failed OR NOT EXISTS ${DIST}/${package}.zip)
  list(APPEND faults "${PACKAGE} ${DIST} made no ${package}.zip")
else()
  execute_process(COMMAND ${CMAKE_COMMAND} -E tar tf ${DIST}/${package}.zip
    OUTPUT_VARIABLE zipped OUTPUT_STRIP_TRAILING_WHITESPACE)
  string(REPLACE "\n" ";" zipped "${zipped}")
  list(SORT zipped)
  set(wanted ${listed})
  list(TRANSFORM wanted PREPEND ${package}/)
  compare("${package}.zip" "${zipped}" "${wanted}")
  file(SHA256 ${DIST}/${package}.zip sum)
  file(READ ${DIST}/SHA256SUMS sums)
  compare("SHA256SUMS" "${sums}" "${sum}  ${package}.zip\n")
endif()

contents(${BUILD}/plugins built)
compare("plugins/" "${built}" "${libraries}")
if(faults)
  list(JOIN faults "\n" faults)
  message(FATAL_ERROR "${faults}")
endif()
