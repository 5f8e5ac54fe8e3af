#pragma once
// A local stand-in for CloudKit Web Services, written from Apple's "CloudKit Web Services
// Reference" (developer.apple.com/library/archive/documentation/DataManagement/Conceptual/
// CloudKitWebServicesReference/), page by page, for tests, the device-side tools and benchmarks:
// HTTPS on 127.0.0.1 with a certificate of its own, HTTP/2 (chosen by ALPN, as the real service
// and the client do) or HTTP/1.1; the container's public database and each user's private
// database, each with its default zone "_defaultZone" and (private) custom zones made through
// zones/modify; records/lookup, records/modify, users/caller; single-use web auth tokens (each
// answer carries the next); and injected answers (the reference's error codes with their HTTP
// statuses and retryAfter, raw bodies, an answer lost after the request took effect).
//
// Records are kept as the service keeps them: field dictionaries with their types as sent, so a
// test can look at the typed values as stored and a device can store fields this system does
// not use.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "platform/cloud/cloud_database.h"
#include "platform/cloudkit/cloudkit_web_database.h"

struct ssl_st;  // OpenSSL's connection, kept out of this header

namespace tovrelin::cloud::testing {

class CloudKitTestServer {
public:
    static constexpr const char* kContainer = "iCloud.dev.tovrelin.tests";
    static constexpr const char* kEnvironment = "development";
    static constexpr const char* kApiToken = "test-api-token";
    static constexpr const char* kSignInPage = "https://idmsa.example.invalid/signin";

    enum class Protocols { http2AndHttp1, http1Only };
    explicit CloudKitTestServer(Protocols protocols = Protocols::http2AndHttp1);
    ~CloudKitTestServer();
    CloudKitTestServer(const CloudKitTestServer&) = delete;
    CloudKitTestServer& operator=(const CloudKitTestServer&) = delete;

    std::string serviceURL() const;
    const std::string& caFile() const { return caFile_; }
    static constexpr const char* kDefaultZone = "_defaultZone";

    // A client configuration for this service.
    CloudKitWebConfiguration configuration() const;

    // A web auth token for `userRecordName`, as the sign-in page hands one over.
    std::string issueToken(const std::string& userRecordName);
    // Every token issued so far stops working, as after a long absence.
    void expireTokens();

    struct Answer {
        long status = 200;
        std::string body;
        bool withNextToken = true;
        std::vector<std::pair<std::string, std::string>> headers;
        // The request is carried out as usual, then the connection is closed with no answer at all:
        // an answer lost on the way back.
        bool loseAnswer = false;
    };
    // The next request (after its tokens are checked) gets this answer instead.
    void answerNext(Answer answer);
    // The next request fails with this service error code, as the service words it, with the HTTP
    // status the reference's error table gives the code (400 for a code not in the table).
    void failNext(const std::string& serverErrorCode, std::optional<double> retryAfter = std::nullopt);
    // The HTTP status of a whole-request error, from the reference's "Error Codes" table.
    static long httpStatusFor(const std::string& serverErrorCode);

    std::size_t requestCount() const;
    // The raw query string of the last request, and the HTTP major version it came in (1 or 2).
    std::string lastQuery() const;
    int lastHttpVersion() const;
    // Where a record lives: the database ("private" or "public"), the owner (the user whose private
    // database it is; empty for the public database) and the zone.
    struct Place {
        std::string database = "private";
        std::string owner;
        std::string zone = kDefaultZone;
        auto operator<=>(const Place&) const = default;
    };
    static Place privateDefaultZone(const std::string& user) { return {"private", user, kDefaultZone}; }

    // A user's stored record in the default zone of the private database, read past the interface
    // (fields of types this system does not use are left out).
    std::optional<CloudRecord> stored(const std::string& user, const std::string& recordName) const;
    std::vector<std::string> recordNames(const std::string& user) const;
    // The record dictionary as stored anywhere: {"recordName", "recordType", "recordChangeTag",
    // "fields": {name: {"value", "type"}}, "created", "modified"}.
    std::optional<Json> storedRecord(const Place& place, const std::string& recordName) const;
    // Every place that holds at least one record, and the custom zones made in users' databases.
    std::vector<Place> placesWithRecords() const;
    std::vector<std::string> customZones(const std::string& user) const;

    // A request as a device makes it, past the client under test: `path` below the environment
    // ("private/records/modify"), `body` as the reference words it, with a fresh token of `user`.
    // Returns the HTTP status and the answer's JSON (null when it is not JSON).
    std::pair<long, Json> call(const std::string& user, const std::string& method, const std::string& path,
                               const Json* body = nullptr);

private:
    struct Request;
    struct Response;
    void acceptLoop();
    void serve(int fd);
    // One connection's requests until it ends; false when the peer went away while answered.
    bool serveHttp1(::ssl_st* ssl);
    bool serveHttp2(::ssl_st* ssl);
    Response handle(const Request& request);
    Response route(const std::string& user, const std::string& path, const std::string& body);
    Response lookupRecords(const Place& place, const Json& body);
    Response modifyRecords(const std::string& user, const Place& place, const Json& body);
    Response modifyZones(const std::string& user, const Json& body);

    struct Tls;
    std::unique_ptr<Tls> tls_;
    std::string caFile_;
    std::string folder_;
    int listenFd_ = -1;
    int wakeFds_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::thread acceptThread_;
    std::mutex connectionsMutex_;
    std::vector<std::thread> connectionThreads_;
    std::set<int> connectionFds_;

    mutable std::mutex mutex_;
    std::map<std::string, std::string> tokens_;  // token -> user
    std::deque<Answer> injected_;
    std::size_t requests_ = 0;
    std::string lastQuery_;
    int lastHttpVersion_ = 0;
    std::map<Place, std::map<std::string, Json>> records_;  // place -> name -> record dictionary
    std::map<std::string, std::set<std::string>> zones_;    // user -> custom zones
};

}  // namespace tovrelin::cloud::testing

namespace tovrelin::cloud::testing {

// The client signed in to its own local service, as one CloudDatabase: what tests of the
// database's callers use to run over CloudKit Web Services.
class LocalCloudKitDatabase final : public CloudDatabase {
public:
    explicit LocalCloudKitDatabase(const std::string& userRecordName = "_user-a")
        : tokens(std::make_shared<MemoryWebAuthTokenStore>()), client(server.configuration(), tokens) {
        client.signIn(server.issueToken(userRecordName));
    }

    CloudAccountStatus accountStatus() override { return client.accountStatus(); }
    std::string userRecordID() override { return client.userRecordID(); }
    CloudRecord fetch(const std::string& name) override { return client.fetch(name); }
    std::vector<std::pair<std::string, CloudResult<CloudRecord>>> fetchMany(
        const std::vector<std::string>& names, const std::optional<std::vector<std::string>>& keys) override {
        return client.fetchMany(names, keys);
    }
    CloudRecord save(const CloudRecord& record) override { return client.save(record); }
    void remove(const std::string& name) override { client.remove(name); }
    CloudModifyResult modify(const std::vector<CloudRecord>& saves, const std::vector<std::string>& deletes,
                             CloudSavePolicy policy, bool atomic) override {
        return client.modify(saves, deletes, policy, atomic);
    }
    Subscription onAccountChanged(std::function<void()> changed) override {
        return client.onAccountChanged(std::move(changed));
    }

    CloudKitTestServer server;
    std::shared_ptr<MemoryWebAuthTokenStore> tokens;
    CloudKitWebDatabase client;
};

}  // namespace tovrelin::cloud::testing
