/*
 * Defines two exception types on top of CaseError, each pairing an enumeration value with a fixed
 * text. Throwing code uses the named factory functions, and the constructor builds the text from
 * the class name and nameOf. A new case therefore needs an enumerator, a factory and a line in
 * nameOf.
 */
#pragma once
// The two error enumerations of the SSH channel: one for the host folder files, the transport and
// its peers, one for the configuration and device records. Neither carries detail: callers turn
// them into their own status texts.

#include <string>
#include <string_view>

#include "base/errors.h"

namespace tovrelin::ssh_access {

// The folder code reports almost every failure as unsafeFiles, including plain read, write and
// sync errors; alreadyRunning means that another holder has the owner lock.
enum class DirectSSHTransportErrorCase { unsafeFiles, unavailable, invalidConfiguration, alreadyRunning };

class DirectSSHTransportError : public CaseError<DirectSSHTransportErrorCase> {
public:
    // The text is, for example, "DirectSSHTransportError.alreadyRunning". nameOf is static, so it
    // can be called before the base class is constructed.
    explicit DirectSSHTransportError(DirectSSHTransportErrorCase errorCase)
        : CaseError(errorCase, "DirectSSHTransportError." + std::string(nameOf(errorCase))) {}

    static DirectSSHTransportError unsafeFiles() {
        return DirectSSHTransportError(DirectSSHTransportErrorCase::unsafeFiles);
    }
    static DirectSSHTransportError unavailable() {
        return DirectSSHTransportError(DirectSSHTransportErrorCase::unavailable);
    }
    static DirectSSHTransportError invalidConfiguration() {
        return DirectSSHTransportError(DirectSSHTransportErrorCase::invalidConfiguration);
    }
    static DirectSSHTransportError alreadyRunning() {
        return DirectSSHTransportError(DirectSSHTransportErrorCase::alreadyRunning);
    }

    // Returns views of string literals, so the result stays valid for the whole run. The switch
    // has no default, which lets a compiler warn when a new case is left out.
    static std::string_view nameOf(DirectSSHTransportErrorCase errorCase) {
        switch (errorCase) {
            case DirectSSHTransportErrorCase::unsafeFiles: return "unsafeFiles";
            case DirectSSHTransportErrorCase::unavailable: return "unavailable";
            case DirectSSHTransportErrorCase::invalidConfiguration: return "invalidConfiguration";
            case DirectSSHTransportErrorCase::alreadyRunning: return "alreadyRunning";
        }
        // Reached for a value outside the enumeration, such as one made by a cast.
        return "unknown";
    }
};

// The first three stand in the order in which the DirectSSHConfiguration constructor checks its
// arguments.
enum class DirectSSHErrorCase { invalidDirectory, invalidAccount, invalidPorts, invalidDevices };

class DirectSSHError : public CaseError<DirectSSHErrorCase> {
public:
    // The text is, for example, "DirectSSHError.invalidPorts".
    explicit DirectSSHError(DirectSSHErrorCase errorCase)
        : CaseError(errorCase, "DirectSSHError." + std::string(nameOf(errorCase))) {}

    static DirectSSHError invalidDirectory() { return DirectSSHError(DirectSSHErrorCase::invalidDirectory); }
    static DirectSSHError invalidAccount() { return DirectSSHError(DirectSSHErrorCase::invalidAccount); }
    static DirectSSHError invalidPorts() { return DirectSSHError(DirectSSHErrorCase::invalidPorts); }
    static DirectSSHError invalidDevices() { return DirectSSHError(DirectSSHErrorCase::invalidDevices); }

    static std::string_view nameOf(DirectSSHErrorCase errorCase) {
        switch (errorCase) {
            case DirectSSHErrorCase::invalidDirectory: return "invalidDirectory";
            case DirectSSHErrorCase::invalidAccount: return "invalidAccount";
            case DirectSSHErrorCase::invalidPorts: return "invalidPorts";
            case DirectSSHErrorCase::invalidDevices: return "invalidDevices";
        }
        return "unknown";
    }
};

}  // namespace tovrelin::ssh_access
