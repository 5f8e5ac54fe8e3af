# Run by CPack after the staging install: adds /Applications/Tovrelin.app, a link to the installed
# application tree, to the package. The command lines paired devices send name the bridge tool by
# that path. The link is relative, so an unpacked package resolves it within its own root.
string(REGEX REPLACE "^/" "" prefix "${CPACK_PACKAGING_INSTALL_PREFIX}")
file(MAKE_DIRECTORY "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/Applications")
file(CREATE_LINK "../${prefix}/lib/tovrelin/Tovrelin.app" "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/Applications/Tovrelin.app"
     SYMBOLIC)
