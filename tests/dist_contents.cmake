# What the install of a platform's component (dist/<platform>/) holds: exactly the five module
# libraries, the descriptions of the four that carry none, and README.txt, which names every
# file. The build's plugins folder holds the five libraries alone.
# cmake -DBUILD=<build folder> -DCOMPONENT=<native|win32|win64> -DSUFFIX=<.so|.dll> -DPREFIX=<folder>
#       -P dist_contents.cmake
cmake_minimum_required(VERSION 3.25)
set(libraries Bivox Fourstage Gatespan Hushgate Tallystep)
list(TRANSFORM libraries APPEND ${SUFFIX})
set(expected ${libraries} Bivox.xml Fourstage.xml Gatespan.xml Tallystep.xml README.txt)
list(SORT expected)
list(SORT libraries)

# The files and folders under a folder, sorted.
function(contents folder result)
  file(GLOB_RECURSE found LIST_DIRECTORIES true RELATIVE ${folder} ${folder}/*)
  list(SORT found)
  set(${result} "${found}" PARENT_SCOPE)
endfunction()

# A fault when a folder's contents differ from what it should hold.
function(compare what found wanted)
  if(NOT found STREQUAL wanted)
    list(JOIN found " " found)
    list(JOIN wanted " " wanted)
    set(faults ${faults} "${what} holds: ${found}\n  not: ${wanted}" PARENT_SCOPE)
  endif()
endfunction()

file(REMOVE_RECURSE ${PREFIX})
execute_process(
  COMMAND ${CMAKE_COMMAND} --install ${BUILD} --prefix ${PREFIX} --component ${COMPONENT}
  OUTPUT_QUIET RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "the install of component ${COMPONENT} failed")
endif()

set(faults)
contents(${PREFIX} installed)
compare("the install" "${installed}" "${expected}")
if(EXISTS ${PREFIX}/README.txt)
  file(READ ${PREFIX}/README.txt readme)
  foreach(name IN LISTS installed)
    string(FIND "${readme}" "${name}" at)
    if(at EQUAL -1)
      list(APPEND faults "README.txt does not name ${name}")
    endif()
  endforeach()
endif()
contents(${BUILD}/plugins built)
compare("plugins/" "${built}" "${libraries}")
if(faults)
  list(JOIN faults "\n" faults)
  message(FATAL_ERROR "${faults}")
endif()
