/*
 * Reads, saves and deletes records of a CloudKit private database over its web service, on behalf
 * of one signed-in user. Public calls that need the service or the sign-in go through locked(),
 * which holds mutex_ for the whole exchange; request() passes the call to send() and turns a
 * refusal into a CloudError. Holding the lock that long matters because a web auth token is spent
 * by the request that carries it, and the answer brings the next one. Changes of account are only
 * marked while the lock is held, and subscribers are told after its release. Two smaller mutexes
 * guard the sign-in address and the fields set aside between a fetch and a save.
 */
#include "platform/cloudkit/cloudkit_web_database.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <set>
#include <utility>

#include "base/log.h"
#include "platform/cloudkit/cloudkit_records.h"

namespace tovrelin::cloud {

using cloudkit::percentEncode;

namespace {

// Built on first use; the language makes that initialisation happen once even when several threads
// arrive together.
const Logger& logger() {
    static const Logger log("dev.tovrelin", "cloud");
    return log;
}

// For answers that arrived but have the wrong shape. Being [[noreturn]], it lets callers go on to
// use the value they have just checked without an else branch.
[[noreturn]] void malformed(const std::string& why) {
    throw CloudError(CloudErrorCode::internalError, "malformed answer from the cloud service: " + why);
}

// The reference points into `answer`, so the caller has to keep that value alive while it walks
// the list.
const Json& arrayMember(const Json& answer, const char* key) {
    auto found = answer.find(key);
    if (found == answer.end() || !found->is_array()) malformed(std::string("no list of ") + key);
    return *found;
}

// Only a whole number of seconds is taken: "120" gives 120.0, while "1.5" stops at the point and a
// date fails at its first letter, and both give nullopt, as does a number too large for unsigned.
// The caller then decodes the error without a retry time.
std::optional<double> retryAfterHeader(const http::HttpResponse& response) {
    auto header = response.header("retry-after");
    if (!header) return std::nullopt;
    unsigned seconds = 0;
    auto [end, error] = std::from_chars(header->data(), header->data() + header->size(), seconds);
    if (error != std::errc() || end != header->data() + header->size()) return std::nullopt;
    return static_cast<double>(seconds);
}

// The sizes are compared first because std::equal reads as many characters of `b` as `a` has. The
// casts are needed because std::tolower is undefined for negative char values.
bool sameHeaderName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Picks the operation type for one save. Under ifServerRecordUnchanged the change tag decides: a
// record that was read before has one and becomes "replace", a new one has none and becomes
// "create". modify() asks again when it reads the answer, so the result must depend on nothing but
// the record and the policy.
const char* saveOperation(const CloudRecord& record, CloudSavePolicy policy) {
    switch (policy) {
        // "replace" rather than "update": an update keeps the stored fields the record no longer has.
        case CloudSavePolicy::ifServerRecordUnchanged: return record.changeTag ? "replace" : "create";
        case CloudSavePolicy::changedKeys: return "forceUpdate";
        case CloudSavePolicy::allKeys: return "forceReplace";
    }
    // Reached only with a value outside the enumerators above.
    return "update";
}

}  // namespace

// Without a client of the caller's own, a curl one is made. The token store is not read here but
// by the first call that goes through locked(), so building the object does not touch the keyring.
CloudKitWebDatabase::CloudKitWebDatabase(CloudKitWebConfiguration configuration,
                                         std::shared_ptr<CloudKitWebAuthTokenStore> tokens,
                                         std::unique_ptr<http::HttpClient> http)
    : configuration_(std::move(configuration)),
      tokens_(std::move(tokens)),
      http_(http ? std::move(http) : std::make_unique<http::CurlHttpClient>()) {
    if (configuration_.containerID.empty() || configuration_.environment.empty() || configuration_.apiToken.empty())
        throw CloudError(CloudErrorCode::invalidArguments,
                         "the cloud service needs a container, an environment and an API token");
    if (!tokens_) throw CloudError(CloudErrorCode::invalidArguments, "the cloud service needs a token store");
}

CloudKitWebDatabase::~CloudKitWebDatabase() = default;

// Runs `body` with mutex_ held and the token loaded, then releases the mutex and reports a marked
// account change. The body gets the lock itself so that helpers can demand it as proof that the
// mutex is held. The plain `auto` return hands results out by value, never as a reference into
// guarded state.
template <class F>
auto CloudKitWebDatabase::locked(F&& body) {
    std::unique_lock lock(mutex_);
    loadTokenLocked();
    // The flag is taken and cleared while the mutex is still held, and subscribers are called
    // after its release, so one that calls back into this object does not deadlock. If a
    // subscriber throws, the catch below runs this a second time; the owns_lock() check keeps that
    // from unlocking twice.
    auto tell = [&] {
        const bool changed = std::exchange(pendingChange_, false);
        if (lock.owns_lock()) lock.unlock();
        if (changed) fireAccountChanged();
    };
    try {
        // A void body has no result to keep, so it needs a branch of its own.
        if constexpr (std::is_void_v<decltype(body(lock))>) {
            body(lock);
            tell();
        } else {
            auto result = body(lock);
            tell();
            return result;
        }
    } catch (...) {
        // A failed call can change the account too: request() forgets a refused user token and
        // then throws, and the subscribers still have to hear of it.
        tell();
        throw;
    }
}

void CloudKitWebDatabase::loadTokenLocked() {
    if (tokenLoaded_) return;
    // Set before the attempt, so a store that fails is asked once and not again at every call.
    tokenLoaded_ = true;
    try {
        token_ = tokens_->load();
    } catch (const Error& error) {
        // A locked keyring reads as signed out; the user is asked to sign in again.
        logger().error(std::string("cannot read the cloud sign-in: ") + error.what());
    }
}

// Stores the token before taking it into use: if the store throws, the old token, the known user
// and the change flag stay as they were. The known user is reset because the new token may belong
// to someone else.
void CloudKitWebDatabase::signIn(const std::string& webAuthToken) {
    if (webAuthToken.empty()) throw CloudError(CloudErrorCode::invalidArguments, "an empty sign-in token");
    locked([&](std::unique_lock<std::mutex>&) {
        tokens_->store(webAuthToken);
        token_ = webAuthToken;
        knownUser_.reset();
        pendingChange_ = true;
        // Taken while mutex_ is held. Code that needs both must keep this order, mutex_ first, or
        // two threads could wait for each other.
        std::lock_guard urlLock(signInURLMutex_);
        signInURL_.reset();
    });
}

void CloudKitWebDatabase::signOut() {
    locked([&](std::unique_lock<std::mutex>& lock) { forgetToken(lock); });
}

bool CloudKitWebDatabase::hasSignIn() {
    return locked([&](std::unique_lock<std::mutex>&) { return token_.has_value(); });
}

// Takes only the small mutex, so it answers at once even while a request holds mutex_ for as long
// as the network takes.
std::optional<std::string> CloudKitWebDatabase::signInURL() const {
    std::lock_guard lock(signInURLMutex_);
    return signInURL_;
}

// Provokes the refusal that carries the address: the call goes out without the user's token,
// request() stores the redirect it finds in the answer and throws notAuthenticated, and the
// address is read back here. Other errors pass through, and a success, or a refusal with no
// address known, ends in the error at the bottom.
std::string CloudKitWebDatabase::requestSignInURL() {
    return locked([&](std::unique_lock<std::mutex>& lock) -> std::string {
        try {
            request(lock, "GET", "public/users/caller", nullptr, false);
        } catch (const CloudError& error) {
            if (error.code() != CloudErrorCode::notAuthenticated) throw;
            std::lock_guard urlLock(signInURLMutex_);
            if (signInURL_) return *signInURL_;
        }
        throw CloudError(CloudErrorCode::serverRejectedRequest, "the cloud service gave no sign-in address");
    });
}

// The unnamed lock parameter only shows that the caller holds mutex_. A store that cannot be
// cleared is logged and not thrown, so the sign-out still takes effect in memory.
void CloudKitWebDatabase::forgetToken(std::unique_lock<std::mutex>&) {
    // Worked out before the resets; signing out twice therefore marks only one change.
    const bool hadAccount = token_.has_value() || knownUser_.has_value();
    token_.reset();
    knownUser_.reset();
    try {
        tokens_->clear();
    } catch (const Error& error) {
        logger().error(std::string("cannot forget the cloud sign-in: ") + error.what());
    }
    if (hadAccount) pendingChange_ = true;
}

// The first name learnt after a sign-in is no change, since signIn() has already marked one:
// signing in and then learning "_user-a" tells subscribers once. Only a different name later on
// marks another.
void CloudKitWebDatabase::noticeUser(std::unique_lock<std::mutex>&, const std::string& user) {
    if (knownUser_ && *knownUser_ != user) pendingChange_ = true;
    knownUser_ = user;
}

// Sends one request and maps each transport failure to a CloudError; HTTP error statuses are
// returned as they are for the caller to judge. The caller must hold mutex_, as the token is read
// here and replaced from the answer.
http::HttpResponse CloudKitWebDatabase::send(const std::string& method, const std::string& path, const Json* body,
                                             bool withToken) {
    http::HttpRequest request;
    request.method = method;
    request.url = configuration_.serviceURL + "/database/1/" + percentEncode(configuration_.containerID) + "/" +
                  percentEncode(configuration_.environment) + "/" + path +
                  "?ckAPIToken=" + percentEncode(configuration_.apiToken);
    // Tokens can hold "+", "/" and "=", which would change meaning in a query if they were not
    // escaped. With `withToken` false the user's token is neither sent nor spent, so the answer's
    // headers are not searched for a successor either.
    if (token_ && withToken) request.url += "&ckWebAuthToken=" + percentEncode(*token_);
    if (body) {
        request.body = writeJson(*body, {.escapeSlashes = false});
        request.headers.emplace_back("Content-Type", "application/json");
    }
    request.maxResponseBytes = configuration_.maxAnswerBytes;
    request.timeout = configuration_.timeout;
    request.caFile = configuration_.caFile;

    try {
        http::HttpResponse response = http_->perform(request);
        if (withToken) followNextToken(response.headers);
        return response;
    } catch (const http::HttpError& error) {
        // An answer cut off still spent the token; its headers may already hold the next one.
        if (withToken) followNextToken(error.headers());
        switch (error.errorCase()) {
            case http::HttpErrorCase::invalidRequest:
                throw CloudError(CloudErrorCode::invalidArguments,
                                 std::string("cloud request refused: ") + error.what());
            case http::HttpErrorCase::transport:
                throw CloudError(CloudErrorCode::networkUnavailable,
                                 std::string("cloud service unreachable: ") + error.what());
            case http::HttpErrorCase::answerLost:
                // Not sent again here: the request may have taken effect, and its token is spent. The
                // caller's own retry decides.
                throw CloudError(CloudErrorCode::networkFailure,
                                 std::string("the cloud service's answer was lost: ") + error.what());
            case http::HttpErrorCase::timeout:
                throw CloudError(CloudErrorCode::networkFailure, "the cloud service did not answer in time");
            case http::HttpErrorCase::tooLarge:
                throw CloudError(CloudErrorCode::internalError, "the cloud service's answer is larger than " +
                                                                    std::to_string(configuration_.maxAnswerBytes) +
                                                                    " bytes");
            case http::HttpErrorCase::cancelled:
                throw CloudError(CloudErrorCode::operationCancelled, "cloud request cancelled");
        }
        throw;
    }
}

// Takes no lock on purpose: the request to be cancelled is running with mutex_ held, and waiting
// for that mutex would mean waiting for the request to end by itself.
void CloudKitWebDatabase::cancelCalls() { http_->cancelAll(configuration_.cancelGrace); }

void CloudKitWebDatabase::followNextToken(const http::HttpHeaders& headers) {
    // The token just sent is spent; the answer carries the one for the next request.
    if (!token_) return;
    for (const auto& [name, next] : headers) {
        if (!sameHeaderName(name, kNextTokenHeader) || next.empty()) continue;
        // Memory comes first: if the store fails, this object can still make its next request,
        // which the spent token could not.
        token_ = next;
        try {
            tokens_->store(next);
        } catch (const Error& error) {
            logger().error(std::string("cannot keep the cloud sign-in: ") + error.what());
        }
        return;
    }
}

// Answers true or false, or nullopt when the probe brought no answer to judge by. It calls send()
// and not request(), because it needs the bare status and code and must not set off the handling
// of refusals that called it.
std::optional<bool> CloudKitWebDatabase::apiTokenRefused() {
    // Without the user's token a good API token gets AUTHENTICATION_REQUIRED, a bad one
    // AUTHENTICATION_FAILED.
    try {
        const http::HttpResponse probe = send("GET", "public/users/caller", nullptr, false);
        if (probe.status == 200) return false;
        std::string code;
        cloudkit::decodeErrorAnswer(probe.status, probe.body, std::nullopt, nullptr, &code);
        return code == "AUTHENTICATION_FAILED" || (code.empty() && probe.status == 401);
    } catch (const CloudError&) {
        return std::nullopt;
    }
}

// Returns the parsed body of a 200 and throws for anything else. The user's token is forgotten
// when the service asks for authentication, or when it refuses the credentials and the probe
// clears the API token; it is kept when the API token is to blame or the probe fails.
Json CloudKitWebDatabase::request(std::unique_lock<std::mutex>& lock, const std::string& method,
                                  const std::string& path, const Json* body, bool withToken) {
    const http::HttpResponse response = send(method, path, body, withToken);
    if (response.status == 200) return cloudkit::parseAnswer(response.body);

    std::string redirect;
    std::string code;
    CloudError error =
        cloudkit::decodeErrorAnswer(response.status, response.body, retryAfterHeader(response), &redirect, &code);
    // Kept before any throw below, as requestSignInURL() reads it after catching the error.
    if (!redirect.empty()) {
        std::lock_guard urlLock(signInURLMutex_);
        signInURL_ = redirect;
    }
    if (error.code() != CloudErrorCode::notAuthenticated) throw error;
    // Still right after send() may have swapped the token: followNextToken() replaces a token but
    // does not create one where there was none.
    const bool userTokenSent = token_ && withToken;
    if (code == "AUTHENTICATION_FAILED" || (code.empty() && response.status == 401)) {
        // Refused credentials are the container's API token or the user's web auth token; only
        // the user's is forgotten, and only when it is the one at fault.
        // When the probe itself fails, which one is at fault stays unknown: the user's is kept.
        const std::optional<bool> apiToken = userTokenSent ? apiTokenRefused() : std::optional<bool>(true);
        if (apiToken == true)
            throw CloudError(CloudErrorCode::notAuthenticated,
                             std::string("the cloud service refused the container's API token (") +
                                 kCloudKitAPITokenKey + "): " + error.what());
        if (!apiToken) throw error;
    }
    if (userTokenSent) forgetToken(lock);
    throw error;
}

// Asks the service who the token belongs to, and records the name so that a change of user is
// noticed. Needs mutex_ held.
std::string CloudKitWebDatabase::callerLocked(std::unique_lock<std::mutex>& lock) {
    if (!token_) throw CloudError(CloudErrorCode::notAuthenticated, "no one is signed in to the cloud service");
    // users/caller answers {"users": [{"userRecordName": ...}]}; the deprecated users/current put
    // the name at the top level, which is still read.
    const Json answer = request(lock, "GET", "public/users/caller", nullptr);
    const Json* identity = &answer;
    if (auto users = answer.find("users"); users != answer.end()) {
        if (!users->is_array() || users->empty() || !users->front().is_object()) malformed("no user identity");
        identity = &users->front();
    }
    auto name = identity->find("userRecordName");
    if (name == identity->end() || !name->is_string() || name->get_ref<const std::string&>().empty())
        malformed("no user record name");
    noticeUser(lock, *name);
    return *name;
}

CloudAccountStatus CloudKitWebDatabase::accountStatus() {
    return locked([&](std::unique_lock<std::mutex>& lock) {
        if (!token_) return CloudAccountStatus::noAccount;
        try {
            callerLocked(lock);
            return CloudAccountStatus::available;
        } catch (const CloudError& error) {
            // Only a refusal means signed out. A lost network or a timeout is thrown, so callers
            // do not mistake being offline for having no account.
            if (error.code() == CloudErrorCode::notAuthenticated) return CloudAccountStatus::noAccount;
            throw;
        }
    });
}

std::string CloudKitWebDatabase::userRecordID() {
    return locked([&](std::unique_lock<std::mutex>& lock) { return callerLocked(lock); });
}

// Returns one result per distinct name, in order of first appearance: asking for b, a, b gives b,
// a. A failure of the whole call is thrown, while a failure of one record is stored in its place.
// An empty list returns without a request, and so without needing a sign-in.
std::vector<std::pair<std::string, CloudResult<CloudRecord>>> CloudKitWebDatabase::fetchMany(
    const std::vector<std::string>& recordNames, const std::optional<std::vector<std::string>>& desiredKeys) {
    std::vector<std::string> names;
    std::set<std::string> seen;
    for (const auto& name : recordNames)
        if (seen.insert(name).second) names.push_back(name);
    std::vector<std::pair<std::string, CloudResult<CloudRecord>>> results;
    if (names.empty()) return results;

    Json records = Json::array();
    for (const auto& name : names) records.push_back(Json{{"recordName", name}});
    Json body{{"records", std::move(records)}};
    if (desiredKeys) body["desiredKeys"] = *desiredKeys;
    // No zoneID: the default zone.
    const Json answer = locked(
        [&](std::unique_lock<std::mutex>& lock) { return request(lock, "POST", "private/records/lookup", &body); });

    // Gathered by name first, so the results do not depend on the order in which the service lists
    // its entries.
    std::map<std::string, CloudResult<CloudRecord>> byName;
    for (const auto& entry : arrayMember(answer, "records")) {
        auto decoded = cloudkit::decodeRecordEntry(entry, desiredKeys ? &*desiredKeys : nullptr);
        if (auto* record = std::get_if<CloudRecord>(&decoded.result)) keepUnreadFields(entry, *record);
        if (!seen.contains(decoded.recordName)) continue;  // nothing we asked for
        byName.insert_or_assign(decoded.recordName, std::move(decoded.result));
    }
    for (const auto& name : names) {
        auto found = byName.find(name);
        if (found == byName.end()) {
            results.emplace_back(
                name, CloudError(CloudErrorCode::internalError, "the cloud service gave no answer for record " + name));
        } else {
            results.emplace_back(name, std::move(found->second));
        }
    }
    return results;
}

CloudRecord CloudKitWebDatabase::fetch(const std::string& recordName) {
    auto results = fetchMany({recordName});
    if (results.empty()) throw CloudError(CloudErrorCode::internalError, "no answer for record " + recordName);
    if (auto* error = std::get_if<CloudError>(&results.front().second)) throw *error;
    return std::get<CloudRecord>(std::move(results.front().second));
}

// Sends all saves and then all deletes in one request and returns an outcome for each, in the same
// order. Invalid records are refused before anything is sent; afterwards only a failure of the
// whole request, or an answer of the wrong length, is thrown.
CloudModifyResult CloudKitWebDatabase::modify(const std::vector<CloudRecord>& saves,
                                              const std::vector<std::string>& deletes, CloudSavePolicy policy,
                                              bool atomic) {
    CloudModifyResult result;
    if (saves.empty() && deletes.empty()) return result;
    for (const auto& record : saves) {
        // The service would name a record itself; ours always have a name and a type.
        if (record.recordName.empty() || record.recordType.empty())
            throw CloudError(CloudErrorCode::invalidArguments, "a record needs a name and a type");
    }
    Json operations = Json::array();
    for (const auto& record : saves) {
        Json encoded = cloudkit::encodeRecord(record);
        const std::string operation = saveOperation(record, policy);
        // Only "replace" is tied to the tag of an earlier fetch, which is what the fields set
        // aside are filed under.
        if (operation == "replace") restoreUnreadFields(record, encoded);
        operations.push_back(Json{{"operationType", operation}, {"record", std::move(encoded)}});
    }
    for (const auto& name : deletes)
        operations.push_back(Json{{"operationType", "forceDelete"}, {"record", {{"recordName", name}}}});
    // In the default zone the service ignores "atomic" (which would default to true); saying false
    // says what happens: each operation stands or fails alone.
    (void)atomic;
    Json body{{"operations", std::move(operations)}, {"atomic", false}};
    // Where the stored fields are by definition the ones sent, the answer need not bring them back.
    const bool fieldsAsSent = policy != CloudSavePolicy::changedKeys;
    if (fieldsAsSent) body["desiredKeys"] = Json::array();
    const Json answer = locked(
        [&](std::unique_lock<std::mutex>& lock) { return request(lock, "POST", "private/records/modify", &body); });

    // One entry per operation, in the order sent. Anything else and no write can be vouched for.
    const Json& entries = arrayMember(answer, "records");
    // The loops below match entries by position: with two saves and one delete, entries 0 and 1
    // are the saves and entry 2 is the delete. This check also keeps those indexes in range.
    if (entries.size() != saves.size() + deletes.size()) malformed("a result count that differs from the request");
    for (std::size_t i = 0; i < saves.size(); ++i) {
        const CloudRecord& sent = saves[i];
        auto entry = cloudkit::decodeRecordEntry(entries[i]);
        if (entry.recordName != sent.recordName) {
            entry.result = CloudError(CloudErrorCode::internalError,
                                      "the cloud service answered for another record than " + sent.recordName);
        } else if (auto* error = std::get_if<CloudError>(&entry.result)) {
            // An update of a record that is gone: the stored record is not the one the caller read.
            if (error->code() == CloudErrorCode::unknownItem && std::string(saveOperation(sent, policy)) == "replace")
                entry.result = CloudError(CloudErrorCode::serverRecordChanged,
                                          "record " + sent.recordName + " is no longer stored");
        } else {
            // For a new record the sent tag is empty, so an answer without a tag compares equal
            // and counts as unconfirmed too.
            auto& stored = std::get<CloudRecord>(entry.result);
            // A write always gets a new tag; the old one (or a different type) means it did not happen.
            if (stored.changeTag == sent.changeTag || stored.recordType != sent.recordType) {
                entry.result = CloudError(CloudErrorCode::internalError,
                                          "the cloud service did not confirm the write of record " + sent.recordName);
            } else if (fieldsAsSent) {
                // The empty desiredKeys asked for no fields, so they are filled in from the sent
                // record to give the caller a complete one with its new tag.
                stored.fields = sent.fields;
            }
        }
        result.saved.emplace_back(sent.recordName, std::move(entry.result));
    }
    for (std::size_t j = 0; j < deletes.size(); ++j) {
        const Json& entry = entries[saves.size() + j];
        const std::string& name = deletes[j];
        // An error is looked for first; otherwise a deletion counts only if the entry has the
        // right name and says "deleted": true.
        if (entry.is_object() && entry.contains("serverErrorCode")) {
            result.deleted.emplace_back(name, std::get<CloudError>(cloudkit::decodeRecordEntry(entry).result));
        } else if (entry.is_object() && entry.value("recordName", std::string()) == name &&
                   entry.value("deleted", false) == true) {
            result.deleted.emplace_back(name, std::monostate{});
        } else {
            result.deleted.emplace_back(name,
                                        CloudError(CloudErrorCode::internalError,
                                                   "the cloud service did not confirm the deletion of record " + name));
        }
    }
    return result;
}

// Sets aside the fields of a fetched entry that the decoded record lacks and whose type is not a
// used one, filed with the record's change tag. It has its own mutex because fetchMany() decodes
// after locked() has released the main one.
void CloudKitWebDatabase::keepUnreadFields(const Json& entry, const CloudRecord& record) {
    std::lock_guard lock(unreadMutex_);
    // Dropped first, so that a newer fetch with nothing to set aside does not leave an older one's
    // fields behind.
    unread_.erase(record.recordName);
    auto fields = entry.find("fields");
    if (fields == entry.end() || !fields->is_object() || !record.changeTag) return;
    Json kept = Json::object();
    for (const auto& [key, field] : fields->items())
        if (!record.fields.contains(key) && field.is_object() && !cloudkit::isUsedType(field)) kept[key] = field;
    if (kept.empty()) return;
    // Emptying happens before the insert, so the map holds 256 records at most.
    if (unread_.size() >= 256) unread_.clear();  // only for saves soon after their fetch
    unread_[record.recordName] = {*record.changeTag, std::move(kept)};
}

void CloudKitWebDatabase::restoreUnreadFields(const CloudRecord& record, Json& encoded) {
    // A replace stores exactly the fields sent: the ones left out when the record was read are
    // sent back as they came, or the caller's save would erase what it never saw.
    std::lock_guard lock(unreadMutex_);
    auto found = unread_.find(record.recordName);
    // The tags must match: fields set aside under one version of the record are not mixed into a
    // save based on another.
    if (found == unread_.end() || !record.changeTag || found->second.first != *record.changeTag) return;
    Json& fields = encoded["fields"];
    for (const auto& [key, field] : found->second.second.items())
        if (!record.fields.contains(key)) fields[key] = field;
}

// A batch of one: modify() either throws or returns exactly one outcome per save, so front() is
// there to read. The record's own error is thrown here.
CloudRecord CloudKitWebDatabase::save(const CloudRecord& record) {
    auto result = modify({record}, {}, CloudSavePolicy::ifServerRecordUnchanged, false);
    auto& outcome = result.saved.front().second;
    if (auto* error = std::get_if<CloudError>(&outcome)) throw *error;
    return std::get<CloudRecord>(std::move(outcome));
}

// The policy passed has no bearing on deletes, which modify() sends as "forceDelete" without a
// change tag.
void CloudKitWebDatabase::remove(const std::string& recordName) {
    auto result = modify({}, {recordName}, CloudSavePolicy::ifServerRecordUnchanged, false);
    if (auto* error = std::get_if<CloudError>(&result.deleted.front().second)) throw *error;
}

// The callback runs on the thread whose call brought the change about, before that call returns.
Subscription CloudKitWebDatabase::onAccountChanged(std::function<void()> changed) {
    return subscribers_.add(std::move(changed));
}

void CloudKitWebDatabase::fireAccountChanged() { subscribers_.notify(); }

}  // namespace tovrelin::cloud
