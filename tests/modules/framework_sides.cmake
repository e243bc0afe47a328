# Each module library carries the side of the framework it is built on and not the other: the
# audio libraries no GUI base or GUI pins, the GUI library no audio base or audio pins.
# cmake -DNM=<nm> -DPLUGINS=<folder> -DSUFFIX=<.so|.dll> -DLIBRARIES=<name:side|...>
#       -P framework_sides.cmake
cmake_minimum_required(VERSION 3.25)
set(symbols_audio "gmpi::Mp(Base|PinBase|AudioPin|ControlPin|ControlPinBase)[<:]")
set(symbols_gui "gmpi::MpGui(Base|PinBase|PinSimpleBase|Pin)[<:]")
string(REPLACE "|" ";" libraries "${LIBRARIES}")

set(faults)
foreach(entry IN LISTS libraries)
  string(REPLACE ":" ";" entry ${entry})
  list(GET entry 0 library)
  list(GET entry 1 side)
  if(side STREQUAL "audio")
    set(other gui)
  else()
    set(other audio)
  endif()
  execute_process(COMMAND ${NM} -C ${PLUGINS}/${library}${SUFFIX}
    OUTPUT_VARIABLE symbols RESULT_VARIABLE failed)
  if(failed)
    list(APPEND faults "${library}: ${NM} failed")
  elseif(NOT symbols MATCHES "${symbols_${side}}")
    list(APPEND faults "${library}: no symbol of the ${side} side")
  elseif(symbols MATCHES "${symbols_${other}}")
    string(REGEX REPLACE ".$" "" symbol "${CMAKE_MATCH_0}")
    list(APPEND faults "${library}: carries ${symbol} of the ${other} side")
  endif()
endforeach()
if(faults)
  list(JOIN faults "\n" faults)
  message(FATAL_ERROR "${faults}")
endif()
