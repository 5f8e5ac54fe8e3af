# The program's version as CMake reads it from debian/changelog: the configured build carries the
# changelog's version, and the reading takes the upstream part of any Debian version and refuses
# one the program cannot carry.
#   cmake -DSOURCE_DIR=<tree> -DPROGRAM_VERSION=<the build's PROJECT_VERSION> -P changelog_version_test.cmake
cmake_minimum_required(VERSION 3.25)
include(${SOURCE_DIR}/cmake/DebianVersion.cmake)

tovrelin_changelog_version(${SOURCE_DIR}/debian/changelog changelog_version)
if(NOT PROGRAM_VERSION STREQUAL changelog_version)
  message(FATAL_ERROR "the build's version ${PROGRAM_VERSION} is not the changelog's ${changelog_version}")
endif()

set(folder ${CMAKE_CURRENT_BINARY_DIR}/changelog-version-test)
file(MAKE_DIRECTORY ${folder})
# first line | expected version, or ERROR when the reading must stop the configure (a list of
# cases cannot hold a semicolon, so the lines write it as <semicolon>)
set(cases
  "tovrelin (1.0.0) unstable<semicolon> urgency=medium|1.0.0"
  "tovrelin (2.3.4-1) bookworm<semicolon> urgency=low|2.3.4"
  "tovrelin (1:2.3-0.1) unstable<semicolon> urgency=medium|2.3"
  "tovrelin (10) unstable<semicolon> urgency=medium|10"
  "tovrelin (1.0.0~rc1) unstable<semicolon> urgency=medium|ERROR"
  "tovrelin (1.0.0+git20260101) unstable<semicolon> urgency=medium|ERROR"
  "tovrelin unstable<semicolon> urgency=medium|ERROR"
  "|ERROR")
set(failures "")
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 line)
  list(GET parts 1 expected)
  string(REPLACE "<semicolon>" ";" line "${line}")
  file(WRITE ${folder}/changelog "${line}\n\n  * An entry.\n")
  # Each reading in a CMake of its own: a refused version ends that run with an error.
  file(WRITE ${folder}/read.cmake
       "include(${SOURCE_DIR}/cmake/DebianVersion.cmake)\n"
       "tovrelin_changelog_version(${folder}/changelog version)\n"
       "message(STATUS \"version=\${version}\")\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -P ${folder}/read.cmake RESULT_VARIABLE result OUTPUT_VARIABLE output
                  ERROR_VARIABLE errors)
  if(expected STREQUAL "ERROR")
    if(result EQUAL 0)
      list(APPEND failures "\"${line}\": read as ${output}, expected a configure error")
    endif()
  elseif(NOT result EQUAL 0 OR NOT output MATCHES "version=${expected}\n")
    list(APPEND failures "\"${line}\": expected ${expected}, got ${output}${errors}")
  endif()
endforeach()
file(REMOVE_RECURSE ${folder})
if(failures)
  string(REPLACE ";" "\n" failures "${failures}")
  message(FATAL_ERROR "${failures}")
endif()
