#include "platform/secrets/secret_service.h"

#include <gtest/gtest.h>

#include "platform/secrets/secret_service_web_auth_tokens.h"
#include "platform/secrets/testing/secret_service_lab.h"

namespace tovrelin::secrets {
namespace {

class DbusSecretService : public testing::SecretServiceLab {};

// The cloud sign-in follows the service's single-use tokens: each is replaced, none piles up,
// signing out deletes it, and containers are kept apart.
TEST_F(DbusSecretService, CloudSignInTokenIsReplacedAndForgotten) {
    startKeyring();
    SecretServiceWebAuthTokens tokens("iCloud.dev.tovrelin.a");
    SecretServiceWebAuthTokens other("iCloud.dev.tovrelin.b");
    EXPECT_EQ(tokens.load(), std::nullopt);
    tokens.store("first+/=");
    tokens.store("second+/=");
    EXPECT_EQ(tokens.load(), "second+/=");
    EXPECT_EQ(other.load(), std::nullopt);
    other.store("b");
    tokens.clear();
    EXPECT_EQ(tokens.load(), std::nullopt);
    EXPECT_NO_THROW(tokens.clear()) << "nothing to forget is no error";
    EXPECT_EQ(other.load(), "b");
}

TEST_F(DbusSecretService, CloudSignInWithoutTheServiceIsAnError) {
    stopKeyring();
    SecretServiceWebAuthTokens tokens("iCloud.dev.tovrelin.a");
    EXPECT_THROW(tokens.load(), SecretServiceError);
    EXPECT_THROW(tokens.store("t"), SecretServiceError);
}

}  // namespace
}  // namespace tovrelin::secrets
