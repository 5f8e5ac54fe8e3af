#pragma once
// The punch module's responder behind the host's responder interface, made over the punch
// identity kept in the host folder. The host uses it when the application gives no factory.

#include "host_service/punch_responding.h"
#include "punch/direct_punch_responder.h"

namespace tovrelin::host_service {

// Loads (or makes) the identity in the folder it is given and builds a real responder whose
// punched streams go to `accept`. `options` point STUN elsewhere or inject a clock; the defaults
// are the built-in STUN servers and the system clock.
PunchResponderFactory systemPunchResponders(punch::DirectPunchResponderOptions options = {});

}  // namespace tovrelin::host_service
