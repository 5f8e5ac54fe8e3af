#pragma once
// The Debian package of this tree as its release is made, from debian/ (debian/rules binary), but
// from the tests' own build folder, which is already built: debhelper's build stamp says so, and
// only the packaging runs. Header-only, for the package and application tests.

#include <filesystem>
#include <fstream>
#include <string>

#include "base/testing/openssl_cli.h"  // runCommand

namespace tovrelin::testing {

struct BuiltPackage {
    std::string deb;     // the package's path; empty when none was made
    std::string output;  // what the packaging wrote
};

// Packages the build in `folder` (a fresh folder of the caller's), where the package lands.
inline BuiltPackage buildDebianPackage(const std::string& folder) {
    namespace fs = std::filesystem;
    const std::string source = folder + "/source";
    fs::create_directories(source);
    fs::copy(TOVRELIN_SOURCE_DIR "/debian", source + "/debian", fs::copy_options::recursive);
    std::ofstream(source + "/debian/debhelper-build-stamp") << "tovrelin\n";
    // No debug symbols package, and a quick compression: the tests look at the package itself,
    // and unpack it at once.
    const auto made = runCommand(
        {"env", "DEB_BUILD_OPTIONS=noautodbgsym", "DPKG_DEB_COMPRESSOR_TYPE=gzip", "DPKG_DEB_COMPRESSOR_LEVEL=1", "sh",
         "-c", "cd \"$0\" && exec debian/rules binary BUILD_DIR=\"$1\"", source, TOVRELIN_BINARY_DIR});
    BuiltPackage built{"", made.output};
    if (made.exitCode != 0) return built;
    for (const auto& file : fs::directory_iterator(folder)) {
        const std::string name = file.path().filename().string();
        if (name.rfind("tovrelin_", 0) == 0 && file.path().extension() == ".deb") built.deb = file.path().string();
    }
    return built;
}

}  // namespace tovrelin::testing
