#include "host_service/system_punch_responder.h"

#include <utility>

#include "punch/direct_punch_identity.h"

namespace tovrelin::host_service {

namespace {

class ResponderAdapter final : public DirectPunchResponding {
public:
    explicit ResponderAdapter(std::unique_ptr<punch::DirectPunchResponder> responder)
        : responder_(std::move(responder)) {}

    PunchPrepared prepare() override {
        auto prepared = responder_->prepare();
        PunchPrepared result;
        result.host = std::move(prepared.host);
        result.port = prepared.port;
        result.socket = fs::UniqueFd(prepared.fd);
        result.localPort = prepared.localPort;
        return result;
    }

    void punch(PunchPrepared prepared, const signed_records::DirectPunchRequest& request) override {
        punch::DirectPunchResponder::Prepared handed;
        handed.host = std::move(prepared.host);
        handed.port = prepared.port;
        handed.fd = prepared.socket.release();  // the responder closes it on every path
        handed.localPort = prepared.localPort;
        responder_->punch(std::move(handed), request);
    }

    void stop() override { responder_->stop(); }

    Bytes certificateSHA256() const override { return responder_->certificateSHA256(); }

private:
    std::unique_ptr<punch::DirectPunchResponder> responder_;
};

}  // namespace

PunchResponderFactory systemPunchResponders(punch::DirectPunchResponderOptions options) {
    return [options = std::move(options)](const std::string& directory,
                                          PunchAccept accept) -> std::shared_ptr<DirectPunchResponding> {
        auto identity = punch::DirectPunchIdentity::loadOrCreate(directory);
        auto responder = std::make_unique<punch::DirectPunchResponder>(
            std::move(identity),
            [accept = std::move(accept)](fs::UniqueFd connection, std::string phoneIP) {
                if (accept) accept(std::move(connection), std::move(phoneIP));
            },
            options);
        return std::make_shared<ResponderAdapter>(std::move(responder));
    };
}

}  // namespace tovrelin::host_service
