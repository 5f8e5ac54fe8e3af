# Installation and the Debian package.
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

set(CPACK_PACKAGE_NAME tovrelin)
set(CPACK_PACKAGE_VENDOR "Tovrelin developers")
set(CPACK_PACKAGE_CONTACT "Tovrelin developers <maintainers@tovrelin.dev>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "reach this computer from your own phones and tablets")
# Lines of at most 80 characters, as the package tools show them. The system-wide SSH server that
# openssh-server brings is named plainly: its installation switches it on, and Tovrelin does not
# use it.
set(CPACK_PACKAGE_DESCRIPTION
    "A tray application that pairs phones and tablets over the local network with a\n"
    "QR code and gives them an SSH terminal and SFTP, outside access, remote desktop\n"
    "and task notifications. It starts its own sshd for each connection.\n"
    ".\n"
    "The openssh-server dependency also brings the system-wide SSH server, which\n"
    "listens on port 22 for every account; Tovrelin does not use it. When\n"
    "openssh-server is installed along with this package, that server is left off;\n"
    "one that was there before stays as it was. To turn it off:\n"
    "systemctl disable --now ssh")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://tovrelin.dev")
# Libraries come from the linked programs; what is only started or loaded at run time cannot be
# computed: the SSH server and key tool, openssl, tmux and zsh, and Qt's X11 platform plugin.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "openssh-server, openssh-client, openssl, tmux, zsh, qt6-qpa-plugins")
# The help links and the cloud sign-in open a browser through xdg-open, which asks the desktop's
# portal inside a sandboxed or portal-only session.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils, xdg-desktop-portal")
# Paired devices run the bridge tool at its fixed place in an application folder; the package
# links that place to the installed tree.
# The maintainer scripts keep the system-wide SSH server off when openssh-server comes with us.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/data/debian/preinst ${PROJECT_SOURCE_DIR}/data/debian/postinst
    ${PROJECT_SOURCE_DIR}/data/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/PackageApplicationsLink.cmake)
include(CPack)

# The application tests install the build tree and package it: what they install must be built.
if(TARGET app_tests)
  add_dependencies(app_tests app_icons package_documents TovrelinTaskBridge)
endif()
