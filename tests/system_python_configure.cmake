# Configures the project as a plain Debian machine would: an environment with
# nothing but a PATH of system folders and a HOME of its own, and checks that
# the tests' Python tools are Debian's /usr/bin/python3. A python3 first on
# PATH and one under HOME stand for interpreters of the builder's own;
# both record any run, and neither may be asked.
#
# Variables: SOURCE, WORK (emptied, then removed when the check passes),
# GENERATOR, OPENSSL_ROOT, SDL3_ROOT.

file(REMOVE_RECURSE "${WORK}")
set(ran "${WORK}/foreign-python-ran")
foreach(folder "${WORK}/bin" "${WORK}/home/.local/bin")
  file(MAKE_DIRECTORY "${folder}")
  file(WRITE "${folder}/python3" "#!/bin/sh\necho \"$0\" >> '${ran}'\nexec /usr/bin/python3 \"$@\"\n")
  file(CHMOD "${folder}/python3" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
endforeach()

execute_process(
  COMMAND env -i "PATH=${WORK}/bin:/usr/sbin:/usr/bin:/sbin:/bin" "HOME=${WORK}/home"
    "${CMAKE_COMMAND}" -S "${SOURCE}" -B "${WORK}/build" -G "${GENERATOR}" -DZARNU_TESTS=ON
    "-DZARNU_OPENSSL_ROOT=${OPENSSL_ROOT}" "-DZARNU_SDL3_ROOT=${SDL3_ROOT}"
  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "Configuring with system folders only failed (${status}):\n${errors}")
endif()
if(EXISTS "${ran}")
  file(READ "${ran}" foreign)
  message(FATAL_ERROR "Configuring ran an interpreter outside the system folders:\n${foreign}")
endif()
file(STRINGS "${WORK}/build/CMakeCache.txt" chosen REGEX "^ZARNU_PYTHON:")
if(NOT chosen STREQUAL "ZARNU_PYTHON:FILEPATH=/usr/bin/python3")
  message(FATAL_ERROR "The tests' Python is not Debian's /usr/bin/python3: ${chosen}")
endif()
file(REMOVE_RECURSE "${WORK}")
