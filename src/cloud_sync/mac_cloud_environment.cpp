/*
 * Completes a partly filled environment from the running application, and turns an exception into
 * a bare type name for the log.
 */
#include "cloud_sync/mac_cloud_environment.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "base/app_info.h"

namespace tovrelin::cloud_sync {

MacCloudEnvironment MacCloudEnvironment::resolved() const {
    MacCloudEnvironment result = *this;
    // Unset here means a caller assigned null, because the member itself starts at the system
    // clock.
    if (!result.clock) result.clock = &Clock::system();
    if (!result.cloudEnabled) result.cloudEnabled = [] { return AppInfo::main().boolean(kCloudSwitchKey); };
    if (!result.language) result.language = [] { return language::AppLanguage::current(); };
    return result;
}

std::string errorTypeName(const std::exception& error) {
    const char* mangled = typeid(error).name();
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                          &std::free);
    std::string name = status == 0 && demangled ? demangled.get() : mangled;
    // Cuts after the last "::", so "a::b::CloudError" gives "CloudError"; a name without "::"
    // stays whole.
    if (auto colon = name.rfind("::"); colon != std::string::npos) name.erase(0, colon + 2);
    return name;
}

}  // namespace tovrelin::cloud_sync
