# The SDK as a module author gets it: the install component sdk of a build, installed afresh into
# a prefix of its own, and the example of examples/slew configured, built and tested against that
# prefix alone (the toolchain file the SDK installs for a Windows build): its own test, mphost
# validate and mphost render, with the SDK's mphost (under Wine for a DLL). Nothing of the example's
# build may name the source tree's framework or host.
# With a document and Python, the example is then built again as a reader following the document
# types it, from its code blocks alone (document_code.py --extract), and tested.
# cmake -DBUILD=<build folder> -DSOURCE=<source tree> -DWORK=<folder> -DGENERATOR=<generator>
#       [-DTOOLCHAIN=<toolchain file name>] [-DDOCUMENT=<file> -DPYTHON=<python>]
#       -P sdk_example.cmake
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
# The example of a folder built against the prefix alone and its tests run.
function(build_and_test what sources build)
  set(configure -S ${sources} -B ${build} -G ${GENERATOR} -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)
  if(TOOLCHAIN)
    list(APPEND configure
      -DCMAKE_TOOLCHAIN_FILE=${prefix}/lib/cmake/KolvandraModules/${TOOLCHAIN})
  else()
    list(APPEND configure -DCMAKE_PREFIX_PATH=${prefix})
  endif()
  step("${what} configured against ${prefix}" ${CMAKE_COMMAND} ${configure})
  step("${what} built" ${CMAKE_COMMAND} --build ${build})
  file(READ ${build}/build.ninja rules)
  foreach(folder framework host cmake)
    string(FIND "${rules}" "${SOURCE}/${folder}/" found)
    if(NOT found EQUAL -1)
      message(FATAL_ERROR "${what}'s build uses ${SOURCE}/${folder}/, not the installed SDK")
    endif()
  endforeach()
  step("${what}'s tests" ${CMAKE_CTEST_COMMAND} --test-dir ${build} --output-on-failure)
endfunction()

build_and_test("the example" ${SOURCE}/examples/slew ${example})
if(DOCUMENT)
  step("the example as ${DOCUMENT} shows it, into ${WORK}/typed"
    ${PYTHON} ${CMAKE_CURRENT_LIST_DIR}/document_code.py ${SOURCE} ${DOCUMENT}
    --extract ${WORK}/typed)
  build_and_test("the typed example" ${WORK}/typed ${WORK}/typed-build)
endif()
