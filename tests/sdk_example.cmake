# The SDK as a module author gets it: the install component sdk of a build, installed afresh into
# a prefix of its own, and the example of examples/slew configured, built and tested against that
# prefix alone (the toolchain file the SDK installs for a Windows build): its own test, mphost
# validate and mphost render, with the SDK's mphost (under Wine for a DLL). Nothing of the example's
# build may name the source tree's framework or host.
# cmake -DBUILD=<build folder> -DSOURCE=<source tree> -DWORK=<folder> -DGENERATOR=<generator>
#       [-DTOOLCHAIN=<toolchain file name>] -P sdk_example.cmake
cmake_minimum_required(VERSION 3.25)
set(prefix ${WORK}/sdk)
set(example ${WORK}/build)
file(REMOVE_RECURSE ${WORK})

function(step what)
  message(STATUS "${what}")
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE failed OUTPUT_VARIABLE output
    ERROR_VARIABLE output)
  if(failed)
    message(FATAL_ERROR "${what} failed:\n${output}")
  endif()
endfunction()

step("the install of component sdk into ${prefix}"
  ${CMAKE_COMMAND} --install ${BUILD} --component sdk --prefix ${prefix})
set(configure -S ${SOURCE}/examples/slew -B ${example} -G ${GENERATOR}
  -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)
if(TOOLCHAIN)
  list(APPEND configure -DCMAKE_TOOLCHAIN_FILE=${prefix}/lib/cmake/KolvandraModules/${TOOLCHAIN})
else()
  list(APPEND configure -DCMAKE_PREFIX_PATH=${prefix})
endif()
step("the example configured against ${prefix}" ${CMAKE_COMMAND} ${configure})
step("the example built" ${CMAKE_COMMAND} --build ${example})

file(READ ${example}/build.ninja rules)
foreach(folder framework host cmake)
  string(FIND "${rules}" "${SOURCE}/${folder}/" found)
  if(NOT found EQUAL -1)
    message(FATAL_ERROR "the example's build uses ${SOURCE}/${folder}/, not the installed SDK")
  endif()
endforeach()

step("the example's tests" ${CMAKE_CTEST_COMMAND} --test-dir ${example} --output-on-failure)
