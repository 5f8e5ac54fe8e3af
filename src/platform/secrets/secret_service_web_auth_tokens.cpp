#include "platform/secrets/secret_service_web_auth_tokens.h"

namespace tovrelin::secrets {

std::optional<std::string> SecretServiceWebAuthTokens::load() {
    auto secret = secrets_.read(attributes());
    if (!secret || secret->empty()) return std::nullopt;
    return std::string(secret->begin(), secret->end());
}

void SecretServiceWebAuthTokens::store(const std::string& token) {
    secrets_.write(attributes(), "Tovrelin cloud sign-in", toBytes(token));
}

void SecretServiceWebAuthTokens::clear() { secrets_.remove(attributes()); }

}  // namespace tovrelin::secrets
