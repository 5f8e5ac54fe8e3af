# The program's version is the one debian/changelog gives its latest entry, so that the package
# and the program it carries never name two versions.
#
# tovrelin_changelog_version(<changelog> <variable> [<shown variable>]): the upstream part of the
# first entry's version ("tovrelin (1:2.3.4-1) unstable; ..." gives 2.3.4: no epoch, no Debian
# revision), and in <shown variable> the whole version, as the package names it. The suffixes
# Debian's own uploads add to a native version are not upstream's and are left out: a binNMU
# (+b1, which sbuild writes into the changelog), an NMU (+nmu1), a stable or security update
# (+deb12u1, ~deb12u1) and a backport (~bpo12+1), alone or one after another. A version CMake
# cannot take (anything else but numbers and dots) is a configure error.
function(tovrelin_changelog_version changelog variable)
  file(STRINGS "${changelog}" first LIMIT_COUNT 1)
  if(NOT first MATCHES "^[a-z0-9][a-z0-9.+-]* \\(([^) ]+)\\)")
    message(FATAL_ERROR "${changelog}: the first line names no version: \"${first}\"")
  endif()
  set(version "${CMAKE_MATCH_1}")
  string(REGEX REPLACE "^[0-9]+:" "" upstream "${version}")
  string(REGEX REPLACE "-[^-]*$" "" upstream "${upstream}")
  set(debian_suffix "(\\+b[0-9]+|\\+nmu[0-9]+|[+~]deb[0-9]+u[0-9]+|~bpo[0-9]+\\+[0-9]+)")
  string(REGEX REPLACE "${debian_suffix}+$" "" upstream "${upstream}")
  if(NOT upstream MATCHES "^[0-9]+(\\.[0-9]+)?(\\.[0-9]+)?(\\.[0-9]+)?$")
    message(FATAL_ERROR "${changelog}: the version \"${version}\" is not numbers and dots, which the program's "
                        "version must be")
  endif()
  set(${variable} "${upstream}" PARENT_SCOPE)
  if(ARGC GREATER 2)
    set(${ARGV2} "${version}" PARENT_SCOPE)
  endif()
endfunction()
