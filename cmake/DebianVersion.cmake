# The program's version is the one debian/changelog gives its latest entry, so that the package
# and the program it carries never name two versions.
#
# tovrelin_changelog_version(<changelog> <variable>): the upstream part of the first entry's
# version ("tovrelin (1:2.3.4-1) unstable; ..." gives 2.3.4: no epoch, no Debian revision). A
# version CMake cannot take (anything but numbers and dots) is a configure error.
function(tovrelin_changelog_version changelog variable)
  file(STRINGS "${changelog}" first LIMIT_COUNT 1)
  if(NOT first MATCHES "^[a-z0-9][a-z0-9.+-]* \\(([^) ]+)\\)")
    message(FATAL_ERROR "${changelog}: the first line names no version: \"${first}\"")
  endif()
  set(version "${CMAKE_MATCH_1}")
  string(REGEX REPLACE "^[0-9]+:" "" upstream "${version}")
  string(REGEX REPLACE "-[^-]*$" "" upstream "${upstream}")
  if(NOT upstream MATCHES "^[0-9]+(\\.[0-9]+)?(\\.[0-9]+)?(\\.[0-9]+)?$")
    message(FATAL_ERROR "${changelog}: the version \"${version}\" is not numbers and dots, which the program's "
                        "version must be")
  endif()
  set(${variable} "${upstream}" PARENT_SCOPE)
endfunction()
