// The kinds served by the picture, input, clipboard, display and host-state code. Until that code
// is in place, each answers `unavailable`, which closes the viewer like any refused request.

#include "remote_host/remote_desktop_service_impl.h"

namespace tovrelin::remote_host {

using remote::RemoteDesktopError;
using remote::RemoteDesktopMessage;

namespace {

void unavailable(const RemoteDesktopService::Impl::Done& done) {
    done(std::make_exception_ptr(RemoteDesktopError::unavailable()));
}

}  // namespace

void RemoteDesktopService::Impl::startFrame(const RemoteDesktopMessage&, const ClientRef&, const Uuid&) {
    throw RemoteDesktopError::unavailable();
}

void RemoteDesktopService::Impl::handleFrameRequest(const RemoteDesktopMessage&, const ClientRef&, const Uuid&,
                                                    Done done) {
    unavailable(done);
}

void RemoteDesktopService::Impl::handleStreamStart(const RemoteDesktopMessage&, const ClientRef&, const Uuid&,
                                                   Done done) {
    unavailable(done);
}

void RemoteDesktopService::Impl::handleStreamAck(const RemoteDesktopMessage&, const ClientRef&, Done done) {
    done(nullptr);  // the flow took the acknowledgement; timings and rate come with the stream
}

}  // namespace tovrelin::remote_host
