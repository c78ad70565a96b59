# Makes an initial package and the sample installer that carries its seal, run
# by the build (cmake -P) whenever one of the programs in it changes (tests
# that need a package naming a repository address of their own copy this one
# and remake its descriptor):
#   OUT/bootstrap/       the bootstrap payload: the sample bootstrap with its
#                        libraries in lib/ and the helper's bundle laid out
#                        with its own
#   OUT/game/            the sample game laid out with its libraries, which
#                        its archive OUT/games/demo-game.tar.zst holds
#   OUT/launcher-1/      the first launcher release's payload, the one the
#                        package installs, and OUT/launcher-2/, the release
#                        the sample repository publishes later; both carry
#                        their libraries in lib/ and the sample game's
#                        archive and manifest under games/
#   OUT/repository/      the repository's keys, first TUF root and service
#                        certificates, made once and kept
#   OUT/package/         the sealed initial package
#   OUT/initial-package.sha256
#                        its seal, for the run to show
#   OUT/installer/       the sample installer as a user gets it: bin/ holds
#                        the program and the seal it carries, lib/ its
#                        libraries
#
# Variables: OUT and ORIGIN (the repository's https://127.0.0.1:PORT), and
# PROGRAMS, a script the build writes that sets SOURCE, PUBLISHER, PACKAGER,
# BOOTSTRAP, HELPER, LAUNCHER_1, LAUNCHER_2, GAME and INSTALLER.

include("${PROGRAMS}")

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status ERROR_VARIABLE errors OUTPUT_VARIABLE output)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${ARGN} failed (${status}):\n${output}${errors}")
  endif()
endfunction()

# Packages ship programs without their debug information, as a release does;
# it would make most of the archives' bytes.
set(stripped "${OUT}/stripped")
file(REMOVE_RECURSE "${stripped}")
file(MAKE_DIRECTORY "${stripped}")
foreach(program BOOTSTRAP HELPER LAUNCHER_1 LAUNCHER_2 GAME)
  get_filename_component(name "${${program}}" NAME)
  file(COPY_FILE "${${program}}" "${stripped}/${name}")
  run(strip --strip-debug "${stripped}/${name}")
  set(${program} "${stripped}/${name}")
endforeach()

# Every program a package installs carries the private libraries it loads
# (OpenSSL above all) and finds them beside itself: the build's dependency
# folder is out of an ordinary user's reach.
function(lay_out program copy libraries)
  run(bash "${SOURCE}/scripts/lay-out-program.sh" "${program}" "${copy}" "${libraries}")
  # The contracts declare every executable file; libraries are read, not run.
  file(GLOB laid_out "${libraries}/*")
  if(laid_out)
    file(CHMOD ${laid_out} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  endif()
endfunction()

# The game ships as the other programs do, whoever installs and runs it.
set(games "${OUT}/games")
file(REMOVE_RECURSE "${games}" "${OUT}/game")
lay_out("${GAME}" "${OUT}/game/bin/demo-game" "${OUT}/game/lib")
run("${PUBLISHER}" game "${games}" demo-game "Demo Game" build-1 "${OUT}/game")

run("${PUBLISHER}" keys "${OUT}/repository")

file(REMOVE_RECURSE "${OUT}/bootstrap")
file(MAKE_DIRECTORY "${OUT}/bootstrap/bin")

run(bash "${SOURCE}/scripts/lay-out-helper-bundle.sh" "${HELPER}" "${OUT}/bootstrap/bin")
file(GLOB libraries "${OUT}/bootstrap/bin/ZarnuShortcut.app/Contents/Frameworks/*")
file(CHMOD ${libraries} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(COPY_FILE "${SOURCE}/tests/sample/Info.plist" "${OUT}/bootstrap/bin/ZarnuShortcut.app/Contents/Info.plist")
lay_out("${BOOTSTRAP}" "${OUT}/bootstrap/bin/zarnu-bootstrap" "${OUT}/bootstrap/lib")

foreach(release 1 2)
  set(payload "${OUT}/launcher-${release}")
  file(REMOVE_RECURSE "${payload}")
  file(MAKE_DIRECTORY "${payload}/bin" "${payload}/games")
  # One program, two entry points: it tells them apart by its name.
  lay_out("${LAUNCHER_${release}}" "${payload}/bin/zarnu" "${payload}/lib")
  lay_out("${LAUNCHER_${release}}" "${payload}/bin/zarnu-gui" "${payload}/lib")
  file(COPY "${games}/" DESTINATION "${payload}/games")
endforeach()

file(REMOVE_RECURSE "${OUT}/package")
run("${PACKAGER}" "${OUT}/package" --bootstrap "${OUT}/bootstrap" --launcher "${OUT}/launcher-1"
  --launcher-build launcher-1 --origin "${ORIGIN}" --ca-bundle "${OUT}/repository/certificates/ca.pem"
  --root "${OUT}/repository/root.json" --featured-game demo-game "Demo Game")

file(SHA256 "${OUT}/package/initial-package.json" seal)
file(REMOVE_RECURSE "${OUT}/installer")
lay_out("${INSTALLER}" "${OUT}/installer/bin/zarnu-installer" "${OUT}/installer/lib")
file(WRITE "${OUT}/installer/bin/initial-package.sha256" "${seal}\n")
file(WRITE "${OUT}/initial-package.sha256" "${seal}\n")
