#pragma once
// The user's CloudKit web auth token in the Secret Service: one item per container, replaced by
// every answer's next token and deleted on sign-out. It is never written to a file or a log.

#include <string>
#include <string_view>

#include "platform/cloudkit/cloudkit_web_database.h"
#include "platform/secrets/secret_service.h"

namespace tovrelin::secrets {

class SecretServiceWebAuthTokens final : public cloud::CloudKitWebAuthTokenStore {
public:
    static constexpr std::string_view service = "dev.tovrelin.cloudkit.web-auth-token";

    explicit SecretServiceWebAuthTokens(std::string containerID) : container_(std::move(containerID)) {}

    // Throw SecretServiceError when the service cannot be used unprompted.
    std::optional<std::string> load() override;
    void store(const std::string& token) override;
    void clear() override;

private:
    SecretService::Attributes attributes() const {
        return {{"service", std::string(service)}, {"account", container_}};
    }
    std::string container_;
    SecretService secrets_;
};

}  // namespace tovrelin::secrets
