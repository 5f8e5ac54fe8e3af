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
        if (configuration) {
            EXPECT_EQ(configuration->containerID, "iCloud.a");
            EXPECT_EQ(configuration->apiToken, "k");
            EXPECT_EQ(configuration->environment, c.environment);
        }
    }
}

TEST(CloudKitConfiguration, UnusableKeysAreErrorsNotSilence) {
    for (const char* info : {
             R"({"TovrelinCloudKitContainer":"iCloud.a","TovrelinCloudKitAPIToken":"k","TovrelinCloudKitEnvironment":"staging"})",
             R"({"TovrelinCloudKitContainer":"dev.tovrelin","TovrelinCloudKitAPIToken":"k"})",
             R"({"TovrelinCloudKitContainer":"iCloud.a","TovrelinCloudKitAPIToken":7})",
         }) {
        SCOPED_TRACE(info);
        EXPECT_THROW(cloudKitConfiguration(parseJson(std::string_view(info))), CloudError);
    }
}

}  // namespace
}  // namespace tovrelin::cloud
