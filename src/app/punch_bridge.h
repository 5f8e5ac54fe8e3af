#pragma once
// The punch responder the host service is given: the punch module's responder with the listener
// identity kept in the host folder.

#include "host_service/punch_responding.h"

namespace tovrelin::app {

host_service::PunchResponderFactory systemPunchResponder();

}  // namespace tovrelin::app
