/*
 * Fits the punch module's responder to the interface the host service expects, converting between
 * two structs that carry the same host, port, socket and local port. The factory loads or creates
 * the identity from the given directory, then returns a shared responder built on it.
 */
#include "app/punch_bridge.h"

#include "punch/direct_punch_identity.h"
#include "punch/direct_punch_responder.h"

namespace tovrelin::app {

namespace {

class PunchResponder final : public host_service::DirectPunchResponding {
public:
    PunchResponder(punch::DirectPunchIdentity identity, host_service::PunchAccept accept)
        : responder_(std::move(identity), [accept = std::move(accept)](fs::UniqueFd connection, std::string phone) {
              accept(std::move(connection), std::move(phone));
          }) {}

    host_service::PunchPrepared prepare() override {
        auto prepared = responder_.prepare();
        // The bare descriptor gets an owner here, before the result leaves the method.
        return {std::move(prepared.host), prepared.port, fs::UniqueFd(prepared.fd), prepared.localPort};
    }
    void punch(host_service::PunchPrepared prepared, const signed_records::DirectPunchRequest& request) override {
        // release() gives the descriptor up to the responder, so that the wrapper does not close
        // it when this method returns.
        responder_.punch({std::move(prepared.host), prepared.port, prepared.socket.release(), prepared.localPort},
                         request);
    }
    void stop() override { responder_.stop(); }
    Bytes certificateSHA256() const override { return responder_.certificateSHA256(); }

private:
    punch::DirectPunchResponder responder_;
};

}  // namespace

host_service::PunchResponderFactory systemPunchResponder() {
    return [](const std::string& directory,
              host_service::PunchAccept accept) -> std::shared_ptr<host_service::DirectPunchResponding> {
        return std::make_shared<PunchResponder>(punch::DirectPunchIdentity::loadOrCreate(directory), std::move(accept));
    };
}

}  // namespace tovrelin::app
