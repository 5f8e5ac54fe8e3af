#pragma once
// Helpers for tests of cloud database implementations and of their callers.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/cloud/cloud_database.h"

namespace tovrelin::cloud::testing {

struct DatabaseMaker {
    std::string name;
    std::function<std::unique_ptr<CloudDatabase>()> make;
};

// A record of the system's one record type with a "recipientID" text and an "envelope".
inline CloudRecord makeRecord(const std::string& name, const std::string& recipient, Bytes envelope = Bytes{'{', '}'}) {
    CloudRecord record("TovrelinCloudTask", name);
    record.set("recipientID", CloudValue::text(recipient));
    record.set("envelope", CloudValue::bytes(std::move(envelope)));
    return record;
}

inline void expectCloudError(const std::function<void()>& action, CloudErrorCode expected) {
    try {
        action();
        ADD_FAILURE() << "no error thrown";
    } catch (const CloudError& error) {
        EXPECT_EQ(error.code(), expected) << error.what();
    }
}

}  // namespace tovrelin::cloud::testing
