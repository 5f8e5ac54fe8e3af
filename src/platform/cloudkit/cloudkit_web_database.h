#pragma once
// The user's private database in the cloud, through CloudKit Web Services: HTTPS requests with the
// API token of the container and the user's web auth token in the query. A web auth token is good
// for one request; each answer brings the next, which is kept (in memory and in the token store)
// for the request after. Requests are therefore made one at a time.
//
// Records live in the default zone of the user's private database, where the phone reads and
// writes them; no zone is made. The service honours "atomic" only in a custom zone, so a modify
// here is never atomic: each record has its own result.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/json.h"
#include "platform/cloud/cloud_database.h"
#include "platform/http/http_client.h"

namespace tovrelin::cloud {

// Where the user's web auth token is kept between runs (the Secret Service in the application).
class CloudKitWebAuthTokenStore {
public:
    virtual ~CloudKitWebAuthTokenStore() = default;
    virtual std::optional<std::string> load() = 0;
    virtual void store(const std::string& token) = 0;
    virtual void clear() = 0;
};

class MemoryWebAuthTokenStore final : public CloudKitWebAuthTokenStore {
public:
    std::optional<std::string> load() override {
        std::lock_guard lock(mutex_);
        return token_;
    }
    void store(const std::string& token) override {
        std::lock_guard lock(mutex_);
        token_ = token;
    }
    void clear() override {
        std::lock_guard lock(mutex_);
        token_.reset();
    }

private:
    std::mutex mutex_;
    std::optional<std::string> token_;
};

// The bundle information keys a configuration is read from (cloudkit_configuration.h).
inline constexpr const char* kCloudKitContainerKey = "TovrelinCloudKitContainer";
inline constexpr const char* kCloudKitEnvironmentKey = "TovrelinCloudKitEnvironment";
inline constexpr const char* kCloudKitAPITokenKey = "TovrelinCloudKitAPIToken";
inline constexpr const char* kCloudKitSignInPortKey = "TovrelinCloudKitSignInPort";

struct CloudKitWebConfiguration {
    std::string serviceURL = "https://api.apple-cloudkit.com";
    std::string containerID;
    std::string environment = "production";  // or "development"
    std::string apiToken;
    std::string caFile;            // extra trusted certificates (a test's own service); empty: the system's
    std::uint16_t signInPort = 0;  // where the sign-in listener waits on 127.0.0.1; 0: any free port
    std::size_t maxAnswerBytes = 4 << 20;
    std::chrono::milliseconds timeout{30000};
    // At cancelCalls(), how long a request on its way may still take to bring its answer (and the
    // next web auth token with it) before it is abandoned.
    std::chrono::milliseconds cancelGrace{2000};
};

class CloudKitWebDatabase final : public CloudDatabase {
public:
    // The header that carries the next web auth token on every answer.
    static constexpr const char* kNextTokenHeader = "X-Apple-CloudKit-Web-Auth-Token";

    // `http` defaults to the libcurl client. Throws CloudError (invalidArguments) for a
    // configuration without container, environment or API token.
    CloudKitWebDatabase(CloudKitWebConfiguration configuration, std::shared_ptr<CloudKitWebAuthTokenStore> tokens,
                        std::unique_ptr<http::HttpClient> http = nullptr);
    ~CloudKitWebDatabase() override;

    // Keeps the token the sign-in page handed over; signing out forgets it. Both tell the
    // account subscribers.
    void signIn(const std::string& webAuthToken);
    void signOut();
    // Whether a web auth token is held (read from the token store the first time): the user
    // signed in and has not been signed out since. Asks the service nothing.
    bool hasSignIn();
    const CloudKitWebConfiguration& configuration() const { return configuration_; }
    // The sign-in address the service gave in its last AUTHENTICATION_REQUIRED answer.
    std::optional<std::string> signInURL() const;
    // Asks the service for a sign-in address (a request without the user's token, which the
    // service answers with AUTHENTICATION_REQUIRED and the address). Throws CloudError.
    std::string requestSignInURL();

    CloudAccountStatus accountStatus() override;
    std::string userRecordID() override;
    CloudRecord fetch(const std::string& recordName) override;
    std::vector<std::pair<std::string, CloudResult<CloudRecord>>> fetchMany(
        const std::vector<std::string>& recordNames,
        const std::optional<std::vector<std::string>>& desiredKeys = std::nullopt) override;
    CloudRecord save(const CloudRecord& record) override;
    void remove(const std::string& recordName) override;
    CloudModifyResult modify(const std::vector<CloudRecord>& saves, const std::vector<std::string>& deletes,
                             CloudSavePolicy policy, bool atomic) override;
    Subscription onAccountChanged(std::function<void()> changed) override;
    // A request whose answer comes within the configuration's grace still ends normally: every
    // answer brings the next web auth token, which an abandoned request would take with it.
    void cancelCalls() override;

private:
    template <class F>
    auto locked(F&& body);
    void loadTokenLocked();
    // One exchange, following the next token; throws CloudError when no whole answer came.
    http::HttpResponse send(const std::string& method, const std::string& path, const Json* body, bool withToken);
    void followNextToken(const http::HttpHeaders& headers);
    // Whether the service refuses the API token itself; nullopt when it could not be asked.
    std::optional<bool> apiTokenRefused();
    Json request(std::unique_lock<std::mutex>& lock, const std::string& method, const std::string& path,
                 const Json* body, bool withToken = true);
    std::string callerLocked(std::unique_lock<std::mutex>& lock);
    void forgetToken(std::unique_lock<std::mutex>& lock);
    void noticeUser(std::unique_lock<std::mutex>& lock, const std::string& user);
    void fireAccountChanged();
    // Fields of a fetched record that were left out (types this system does not read), kept by
    // name and change tag until the record is saved again.
    void keepUnreadFields(const Json& entry, const CloudRecord& record);
    void restoreUnreadFields(const CloudRecord& record, Json& encoded);

    const CloudKitWebConfiguration configuration_;
    const std::shared_ptr<CloudKitWebAuthTokenStore> tokens_;
    const std::unique_ptr<http::HttpClient> http_;

    mutable std::mutex mutex_;  // one request at a time: each spends the token the one before got
    std::optional<std::string> token_;
    std::optional<std::string> knownUser_;
    // Apart from the request lock, so that reading it never waits for a request in flight.
    mutable std::mutex signInURLMutex_;
    std::optional<std::string> signInURL_;
    bool tokenLoaded_ = false;
    bool pendingChange_ = false;  // told to the subscribers once the lock is released
    std::mutex unreadMutex_;
    std::map<std::string, std::pair<std::string, Json>> unread_;  // name -> (change tag, fields)

    AccountSubscribers subscribers_;
};

}  // namespace tovrelin::cloud
