/*
 * Checks how bundle information becomes a web service configuration: which keys together yield
 * none, which yield a filled one, and which throw. Inputs are JSON texts parsed case by case, and
 * a scoped trace names the case that failed.
 */
#include "platform/cloudkit/cloudkit_configuration.h"

#include <gtest/gtest.h>

namespace tovrelin::cloud {
namespace {

TEST(CloudKitConfiguration, ChoosesTheWebServiceOnlyWhenFullyConfigured) {
    struct Case {
        const char* name;
        const char* info;
        bool configured;
        const char* environment;
    };
    const Case cases[] = {
        {"nothing", R"({})", false, ""},
        {"no API token", R"({"TovrelinCloudKitContainer":"iCloud.a"})", false, ""},
        {"an empty API token", R"({"TovrelinCloudKitContainer":"iCloud.a","TovrelinCloudKitAPIToken":""})", false, ""},
        {"no container", R"({"TovrelinCloudKitAPIToken":"k"})", false, ""},
        {"both", R"({"TovrelinCloudKitContainer":"iCloud.a","TovrelinCloudKitAPIToken":"k"})", true, "production"},
        {"development",
         R"({"TovrelinCloudKitContainer":"iCloud.a","TovrelinCloudKitAPIToken":"k","TovrelinCloudKitEnvironment":"development"})",
         true, "development"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto configuration = cloudKitConfiguration(parseJson(std::string_view(c.info)));
        ASSERT_EQ(configuration.has_value(), c.configured);
        // Rows that expect no configuration leave their environment empty, and it is never
        // compared.
        if (configuration) {
            EXPECT_EQ(configuration->containerID, "iCloud.a");
            EXPECT_EQ(configuration->apiToken, "k");
            EXPECT_EQ(configuration->environment, c.environment);
        }
    }
}

TEST(CloudKitConfiguration, UnusableKeysAreErrorsNotSilence) {
    // In turn: an environment outside the two accepted words, a container without the required
    // prefix, a token that is a number. Each row names both a container and a token, so none is
    // merely incomplete.
    for (
        const char* info : {
            R"({"TovrelinCloudKitContainer":"iCloud.a","TovrelinCloudKitAPIToken":"k","TovrelinCloudKitEnvironment":"staging"})",
            R"({"TovrelinCloudKitContainer":"dev.tovrelin","TovrelinCloudKitAPIToken":"k"})",
            R"({"TovrelinCloudKitContainer":"iCloud.a","TovrelinCloudKitAPIToken":7})",
        }) {
        SCOPED_TRACE(info);
        EXPECT_THROW(cloudKitConfiguration(parseJson(std::string_view(info))), CloudError);
    }
}

TEST(CloudKitConfiguration, TheSignInPortIsAUsersPortOrAClearError) {
    // Takes the port as raw JSON text, so a case can pass null, a fraction, a quoted string or an
    // array; empty text leaves the key out.
    const auto withPort = [](const std::string& port) {
        return cloudKitConfiguration(
            parseJson(R"({"TovrelinCloudKitContainer":"iCloud.a","TovrelinCloudKitAPIToken":"k")" +
                      (port.empty() ? std::string() : ",\"TovrelinCloudKitSignInPort\":" + port) + "}"));
    };
    EXPECT_EQ(withPort("")->signInPort, 0) << "absent: any free port";
    EXPECT_EQ(withPort("null")->signInPort, 0);
    // 1024 and 65535 are the two ends of the accepted range; 1023 and 65536 in the list below lie
    // just outside it.
    EXPECT_EQ(withPort("1024")->signInPort, 1024);
    EXPECT_EQ(withPort("53127")->signInPort, 53127);
    EXPECT_EQ(withPort("65535")->signInPort, 65535);
    // The first six are whole numbers outside the range; the last four are refused for their type,
    // even where the digits alone would make a usable port.
    for (const char* bad : {"0", "80", "1023", "65536", "-1", "4294967297", "8080.5", "\"8080\"", "true", "[8080]"}) {
        SCOPED_TRACE(bad);
        try {
            withPort(bad);
            ADD_FAILURE() << "accepted";
        } catch (const CloudError& error) {
            EXPECT_EQ(error.code(), CloudErrorCode::invalidArguments);
            EXPECT_NE(std::string(error.what()).find("TovrelinCloudKitSignInPort"), std::string::npos) << error.what();
        }
    }
}

}  // namespace
}  // namespace tovrelin::cloud
