# The module libraries, one line each: the list the build, the install, dist/README.txt and the
# tests take theirs from. A new library is a folder under modules/ named as the library in
# lower case, whose CMakeLists.txt builds it, and a line here.
#   name | side | its description: beside (descriptions/<name>.xml is installed beside the
#   library) or carried (inside the library) | module id | what it is
set(MP_MODULE_LIBRARY_TABLE
  "Bivox|audio|beside|XLQ_Bivox|eight-step ornament sequencer with a swing clock"
  "Fourstage|audio|beside|Kolvandra ADSR|attack-decay-sustain-release envelope"
  "Gatespan|audio|beside|XLQ_Gatespan|trigger-to-gate timer"
  "Hushgate|audio|carried|KVD Hushgate|voice silencer with a shared fade table"
  "Tallystep|gui|beside|Kolvandra Tallystep|GUI-side integer stepper")

# From the table: MP_MODULE_LIBRARIES (every name), MP_AUDIO_MODULE_LIBRARIES,
# MP_DESCRIBED_BESIDE (those whose description goes beside them), MP_CARRYING_DESCRIPTION, and
# per library MP_<name>_SIDE, MP_<name>_ID, MP_<name>_PURPOSE.
set(MP_MODULE_LIBRARIES)
set(MP_AUDIO_MODULE_LIBRARIES)
set(MP_DESCRIBED_BESIDE)
set(MP_CARRYING_DESCRIPTION)
foreach(line IN LISTS MP_MODULE_LIBRARY_TABLE)
  string(REPLACE "|" ";" fields "${line}")
  list(GET fields 0 name)
  list(GET fields 1 side)
  list(GET fields 2 description)
  list(GET fields 3 id)
  list(GET fields 4 purpose)
  list(APPEND MP_MODULE_LIBRARIES ${name})
  if(side STREQUAL "audio")
    list(APPEND MP_AUDIO_MODULE_LIBRARIES ${name})
  endif()
  if(description STREQUAL "beside")
    list(APPEND MP_DESCRIBED_BESIDE ${name})
  else()
    list(APPEND MP_CARRYING_DESCRIPTION ${name})
  endif()
  set(MP_${name}_SIDE ${side})
  set(MP_${name}_ID "${id}")
  set(MP_${name}_PURPOSE "${purpose}")
endforeach()
