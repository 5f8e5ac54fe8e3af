# The program's version as CMake reads it from debian/changelog: the configured build carries the
# changelog's version, and the reading takes the upstream part of any Debian version (past the
# suffixes Debian's own uploads add: a binNMU, an NMU, a stable update, a backport), keeps the
# whole version for display, and refuses one the program cannot carry.
#   cmake -DSOURCE_DIR=<tree> -DPROGRAM_VERSION=<the build's PROJECT_VERSION>
#         -DSHOWN_VERSION=<the version its Info.json shows> -P changelog_version_test.cmake
cmake_minimum_required(VERSION 3.25)
include(${SOURCE_DIR}/cmake/DebianVersion.cmake)

tovrelin_changelog_version(${SOURCE_DIR}/debian/changelog changelog_version changelog_display)
if(NOT PROGRAM_VERSION STREQUAL changelog_version OR NOT SHOWN_VERSION STREQUAL changelog_display)
  message(FATAL_ERROR "the build's version ${PROGRAM_VERSION} (shown as ${SHOWN_VERSION}) is not the changelog's "
                      "${changelog_version} (${changelog_display})")
endif()

set(folder ${CMAKE_CURRENT_BINARY_DIR}/changelog-version-test)
file(MAKE_DIRECTORY ${folder})
# first line | expected version, or ERROR when the reading must stop the configure | the version
# shown (a list of cases cannot hold a semicolon, so the lines write it as <semicolon>)
set(cases
  "tovrelin (1.0.0) unstable<semicolon> urgency=medium|1.0.0|1.0.0"
  "tovrelin (2.3.4-1) bookworm<semicolon> urgency=low|2.3.4|2.3.4-1"
  "tovrelin (1:2.3-0.1) unstable<semicolon> urgency=medium|2.3|1:2.3-0.1"
  "tovrelin (10) unstable<semicolon> urgency=medium|10|10"
  "tovrelin (1.0.0+b1) unstable<semicolon> urgency=low, binary-only=yes|1.0.0|1.0.0+b1"
  "tovrelin (1.0.0+nmu1) unstable<semicolon> urgency=medium|1.0.0|1.0.0+nmu1"
  "tovrelin (1.0.0+deb12u1) bookworm<semicolon> urgency=medium|1.0.0|1.0.0+deb12u1"
  "tovrelin (1.0.0~deb12u1) bookworm-security<semicolon> urgency=high|1.0.0|1.0.0~deb12u1"
  "tovrelin (1.2~bpo12+1) bookworm-backports<semicolon> urgency=medium|1.2|1.2~bpo12+1"
  "tovrelin (1.2~bpo12+1+b2) bookworm-backports<semicolon> urgency=low, binary-only=yes|1.2|1.2~bpo12+1+b2"
  "tovrelin (1.0.0+deb12u1+b1) bookworm<semicolon> urgency=low, binary-only=yes|1.0.0|1.0.0+deb12u1+b1"
  "tovrelin (2.3.4-1+b1) unstable<semicolon> urgency=low, binary-only=yes|2.3.4|2.3.4-1+b1"
  "tovrelin (2.3.4-1~bpo12+1) bookworm-backports<semicolon> urgency=medium|2.3.4|2.3.4-1~bpo12+1"
  "tovrelin (1.0.0~rc1) unstable<semicolon> urgency=medium|ERROR|"
  "tovrelin (1.0.0+git20260101) unstable<semicolon> urgency=medium|ERROR|"
  "tovrelin (1.0.0+b) unstable<semicolon> urgency=medium|ERROR|"
  "tovrelin (1.0.0+b1x) unstable<semicolon> urgency=medium|ERROR|"
  "tovrelin unstable<semicolon> urgency=medium|ERROR|"
  "|ERROR|")
set(failures "")
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 written)
  list(GET parts 1 expected)
  list(LENGTH parts count)
  set(shown "")
  if(count GREATER 2)
    list(GET parts 2 shown)
  endif()
  string(REPLACE "<semicolon>" ";" line "${written}")
  file(WRITE ${folder}/changelog "${line}\n\n  * An entry.\n")
  # Each reading in a CMake of its own: a refused version ends that run with an error.
  file(WRITE ${folder}/read.cmake
       "include(${SOURCE_DIR}/cmake/DebianVersion.cmake)\n"
       "tovrelin_changelog_version(${folder}/changelog version shown)\n"
       "message(STATUS \"version=\${version} shown=\${shown}\")\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -P ${folder}/read.cmake RESULT_VARIABLE result OUTPUT_VARIABLE output
                  ERROR_VARIABLE errors)
  if(expected STREQUAL "ERROR")
    if(result EQUAL 0)
      list(APPEND failures "\"${written}\": read as ${output}, expected a configure error")
    endif()
  elseif(NOT result EQUAL 0 OR NOT output STREQUAL "-- version=${expected} shown=${shown}\n")
    list(APPEND failures "\"${written}\": expected ${expected} shown as ${shown}, got ${output}${errors}")
  endif()
endforeach()
file(REMOVE_RECURSE ${folder})
if(failures)
  string(REPLACE ";" "\n" failures "${failures}")
  message(FATAL_ERROR "${failures}")
endif()
