#pragma once
// A local stand-in for CloudKit Web Services, written from its documented interface, for tests,
// the device-side tools and benchmarks: HTTPS on 127.0.0.1 with a certificate of its own, HTTP/2
// (chosen by ALPN, as the real service and the client do) or HTTP/1.1, the
// container's private database per user (records with change tags, zones, atomic modifies in a
// custom zone), users/caller, single-use web auth tokens (each answer carries the next), and
// injected answers (service error codes with retryAfter, raw bodies).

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
    // A client configuration for this service (zone "_defaultZone" for the default zone).
    CloudKitWebConfiguration configuration(std::string zoneName = "TovrelinRecords") const;

    // A web auth token for `userRecordName`, as the sign-in page hands one over.
    std::string issueToken(const std::string& userRecordName);
    // Every token issued so far stops working, as after a long absence.
    void expireTokens();

    struct Answer {
        long status = 200;
        std::string body;
        bool withNextToken = true;
        std::vector<std::pair<std::string, std::string>> headers;
    };
    // The next request (after its tokens are checked) gets this answer instead.
    void answerNext(Answer answer);
    // The next request fails with this service error code, as the service words it.
    void failNext(long status, const std::string& serverErrorCode, std::optional<double> retryAfter = std::nullopt);

    std::size_t requestCount() const;
    // The raw query string of the last request, and the HTTP major version it came in (1 or 2).
    std::string lastQuery() const;
    int lastHttpVersion() const;
    // A user's stored record, read past the interface.
    std::optional<CloudRecord> stored(const std::string& user, const std::string& recordName,
                                      const std::string& zone = "TovrelinRecords") const;
    std::vector<std::string> recordNames(const std::string& user, const std::string& zone = "TovrelinRecords") const;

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
    // user -> zone -> name -> record
    std::map<std::string, std::map<std::string, std::map<std::string, CloudRecord>>> records_;
    std::map<std::string, std::set<std::string>> zones_;  // user -> custom zones
};

}  // namespace tovrelin::cloud::testing

namespace tovrelin::cloud::testing {

// The client signed in to its own local service, as one CloudDatabase: what tests of the
// database's callers use to run over CloudKit Web Services.
class LocalCloudKitDatabase final : public CloudDatabase {
public:
    explicit LocalCloudKitDatabase(const std::string& userRecordName = "_user-a",
                                   std::string zoneName = "TovrelinRecords")
        : tokens(std::make_shared<MemoryWebAuthTokenStore>()), client(server.configuration(std::move(zoneName)), tokens) {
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
