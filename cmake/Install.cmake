# Installation; the Debian package (debian/, built by ./build.sh deb) installs through these rules.
#
# The application tree is installed whole, as the build lays it out, under
#   <prefix>/lib/tovrelin/Tovrelin.app/Contents/
# because the programs find Info.json and each other from their own location. <prefix>/bin holds
# relative links to both programs (relative so that a DESTDIR or an unpacked package works
# wherever it sits); the desktop entry, the icons and the AppStream file go to share/ (data/).

set(TOVRELIN_INSTALL_CONTENTS lib/tovrelin/Tovrelin.app/Contents)

install(TARGETS Tovrelin RUNTIME DESTINATION ${TOVRELIN_INSTALL_CONTENTS}/MacOS)
install(TARGETS TovrelinTaskBridge RUNTIME DESTINATION ${TOVRELIN_INSTALL_CONTENTS}/Resources/Tools)
install(FILES ${TOVRELIN_CONTENTS_DIR}/Info.json DESTINATION ${TOVRELIN_INSTALL_CONTENTS})
install(CODE "
  set(bin \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
  file(MAKE_DIRECTORY \"\${bin}\")
  foreach(link Tovrelin=MacOS/Tovrelin TovrelinTaskBridge=Resources/Tools/TovrelinTaskBridge)
    string(REPLACE \"=\" \";\" link \"\${link}\")
    list(GET link 0 name)
    list(GET link 1 target)
    message(STATUS \"Installing: \${bin}/\${name}\")
    file(REMOVE \"\${bin}/\${name}\")
    file(CREATE_LINK \"../${TOVRELIN_INSTALL_CONTENTS}/\${target}\" \"\${bin}/\${name}\" SYMBOLIC)
  endforeach()
")

# The application tests install the build tree and package it: what they install must be built.
if(TARGET app_tests)
  add_dependencies(app_tests app_icons TovrelinTaskBridge)
endif()
