/*
 * Plays the CloudKit web service over TLS on a loopback port, with records, zones and sign-in
 * tokens held in memory. One thread accepts connections and starts a thread for each, which speaks
 * HTTP/2 or HTTP/1.1 and turns what it reads into a common request. That request passes the token
 * checks, may meet an answer queued by a test, and is then routed to a lookup, a record change or
 * a zone change. The service state is guarded by mutex_, and the open descriptors by
 * connectionsMutex_, so requests from several connections take effect one after another.
 */
#include "platform/cloudkit/testing/cloudkit_test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <variant>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/uuid.h"
#include "platform/http/http_client.h"
#include "platform/cloudkit/cloudkit_records.h"

namespace tovrelin::cloud::testing {

// Owns the one TLS context from which every connection's SSL is made. It is null until the
// constructor fills it, hence the test before freeing.
struct CloudKitTestServer::Tls {
    SSL_CTX* context = nullptr;
    ~Tls() {
        if (context) SSL_CTX_free(context);
    }
};

namespace {

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("test cloud service: " + what); }

// A self-signed certificate for 127.0.0.1, trusted by the client through its CA file.
void makeCertificate(SSL_CTX* context, const std::string& caFile) {
    // The key lives only in the TLS context once this returns; the CA file receives just the
    // certificate, which is all a client needs to verify it.
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* certificate = X509_new();
    if (!key || !certificate) fail("cannot make a key");
    // The field counts from zero, so 2 means X.509 version 3, which extensions require.
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    // Valid from an hour ago until 7 * 24 * 3600 = 604800 seconds from now, so a server that lives
    // longer than a week would start failing handshakes.
    X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 7 * 24 * 3600);
    X509_set_pubkey(certificate, key);
    X509_NAME* name = X509_get_subject_name(certificate);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    // Issuer equal to subject makes it self-signed; the extension context below names the same
    // certificate in both roles for the same reason.
    X509_set_issuer_name(certificate, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, certificate, certificate, nullptr, nullptr, 0);
    // One certificate serves as both trust anchor and server certificate, so it needs the CA bit
    // and keyCertSign beside digitalSignature. The IP entry matters because clients match a
    // numeric host against the alternative names.
    const std::pair<int, const char*> extensions[] = {{NID_basic_constraints, "critical,CA:TRUE"},
                                                      {NID_key_usage, "critical,digitalSignature,keyCertSign"},
                                                      {NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"}};
    for (const auto& [nid, value] : extensions) {
        X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
        if (!extension) fail("cannot make a certificate extension");
        // X509_add_ext stores a copy, so the extension made here is still ours to free.
        X509_add_ext(certificate, extension, -1);
        X509_EXTENSION_free(extension);
    }
    // Signing comes after every field and extension is set, since the signature covers them all.
    if (!X509_sign(certificate, key, EVP_sha256())) fail("cannot sign the certificate");
    // The context takes its own references, so the certificate and the key can be released at the
    // end.
    if (SSL_CTX_use_certificate(context, certificate) != 1 || SSL_CTX_use_PrivateKey(context, key) != 1)
        fail("cannot use the certificate");
    FILE* out = std::fopen(caFile.c_str(), "w");
    if (!out) fail("cannot write the CA file");
    PEM_write_X509(out, certificate);
    std::fclose(out);
    X509_free(certificate);
    EVP_PKEY_free(key);
}

// HTTP/2 when the client offers it, else HTTP/1.1 (also when it offers no ALPN at all).
int chooseProtocol(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
                   unsigned int inLength, void*) {
    // ALPN wire form: each name is preceded by its length, 2 for "h2" and 8 for "http/1.1". It is
    // static because the pointer handed back may point into it after the function returns.
    static const unsigned char ours[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    unsigned char* chosen = nullptr;
    // Our list comes first, so our order decides when both sides know both protocols. With nothing
    // in common the handshake goes on without ALPN, and serve then falls back to HTTP/1.1.
    if (SSL_select_next_proto(&chosen, outLength, ours, sizeof ours, in, inLength) != OPENSSL_NPN_NEGOTIATED)
        return SSL_TLSEXT_ERR_NOACK;
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
}

// "Error Codes": each whole-request error with the HTTP status the table gives it.
struct ErrorStatus {
    const char* code;
    long status;
};
// Searched row by row in httpStatusFor; a code that is not listed is answered with 400.
constexpr ErrorStatus kErrorStatuses[] = {
    {"ACCESS_DENIED", 403},
    {"ATOMIC_ERROR", 400},
    {"AUTHENTICATION_FAILED", 401},
    {"AUTHENTICATION_REQUIRED", 421},
    {"BAD_REQUEST", 400},
    {"CONFLICT", 409},
    {"EXISTS", 409},
    {"INTERNAL_ERROR", 500},
    {"NOT_FOUND", 404},
    {"QUOTA_EXCEEDED", 413},
    {"THROTTLED", 429},
    {"TRY_AGAIN_LATER", 503},
    {"VALIDATING_REFERENCE_ERROR", 412},
    {"ZONE_NOT_FOUND", 404},
};

// "Error Codes" and the error dictionary of "Modifying Records" (Record Fetch Error Dictionary):
// uuid, serverErrorCode, reason, and retryAfter / redirectURL where they apply.
Json errorBody(const std::string& code, const std::string& reason, std::optional<double> retryAfter = std::nullopt) {
    Json body{{"uuid", "00000000-0000-0000-0000-000000000000"}, {"serverErrorCode", code}, {"reason", reason}};
    // The key is left out entirely when no delay is given, rather than sent as null.
    if (retryAfter) body["retryAfter"] = *retryAfter;
    return body;
}

// An error for one record inside an otherwise successful answer. The recordName lets the client
// tell which of its records failed, and modifyRecords recognises such entries by their
// serverErrorCode.
Json recordError(const std::string& name, const std::string& code, const std::string& reason) {
    Json entry = errorBody(code, reason);
    entry["recordName"] = name;
    return entry;
}

// A refusal of the whole request, answered with its status from the table.
struct Refusal {
    std::string code;
    std::string reason;
};

// A query value as a form decoder reads it: "%XX" escapes, and a raw "+" is a space (which is why
// a token must be sent escaped).
std::optional<std::string> formDecode(std::string_view text) {
    // The plus signs are replaced before the escapes are decoded. The other order would turn an
    // escaped plus into a space as well: "1%2Ba+b" has to become "1+a b".
    std::string spaced(text);
    std::replace(spaced.begin(), spaced.end(), '+', ' ');
    return cloudkit::percentDecode(spaced);
}

// Takes one pair off the front per round: "a=1&b=2" gives "a=1" and leaves "b=2", and the last
// pair leaves nothing, which ends the loop. Names are kept as sent, only values are decoded. A
// repeated name keeps its last value.
std::map<std::string, std::string> parseQuery(std::string_view query) {
    std::map<std::string, std::string> values;
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        const auto eq = pair.find('=');
        // A piece without "=" is dropped, as is one whose value does not decode. The split is at
        // the first "=", so "x=a=b" gives the value "a=b".
        if (eq == std::string_view::npos) continue;
        auto value = formDecode(pair.substr(eq + 1));
        if (value) values[std::string(pair.substr(0, eq))] = *value;
    }
    return values;
}

// "Types and Dictionaries", Record Field Dictionary: "value" is required, "type" may be left out
// (the service then takes the type of the value). The types of the CKValue table, with their
// list forms; values of the types this system does not use are kept as given.
bool scalarFits(const std::string& type, const Json& value) {
    if (type == "STRING") return value.is_string();
    if (type == "BYTES") return value.is_string() && base64Decode(value.get<std::string>()).has_value();
    if (type == "INT64" || type == "TIMESTAMP") return value.is_number_integer();
    // Whole numbers pass too, so a client may send 3 for a DOUBLE, while 3.5 for an INT64 is
    // refused.
    if (type == "DOUBLE") return value.is_number();
    if (type == "REFERENCE" || type == "LOCATION" || type == "ASSET" || type == "ASSETID") return value.is_object();
    // An unknown type name fits no value, so the field is refused. A nested list ends here as
    // well, because its item type still ends in "_LIST".
    return false;
}

// Guesses only what JSON itself shows: text is taken as STRING even if it holds base64, and an
// object, a null or an empty list has no guess.
std::optional<std::string> typeOfValue(const Json& value) {
    if (value.is_string()) return "STRING";
    // Asked before the general number test, which integers would pass as well.
    if (value.is_number_integer()) return "INT64";
    if (value.is_number()) return "DOUBLE";
    if (value.is_array() && !value.empty()) {
        // Only the first item names the list type; storedField then checks the rest. [1, 2.5] is
        // guessed as INT64_LIST and refused there because of 2.5.
        auto item = typeOfValue(value.front());
        if (item) return *item + "_LIST";
    }
    return std::nullopt;
}

// A field as stored, or the reason it is refused.
std::variant<Json, std::string> storedField(const std::string& key, const Json& field) {
    // Returns the field in its stored form, or the text of the refusal as the string alternative.
    // A given type wins over the guess, and it must be text: a null type is refused, not treated
    // as left out.
    if (!field.is_object() || !field.contains("value")) return "field " + key + " has no value";
    const Json& value = field.at("value");
    std::string type;
    if (auto given = field.find("type"); given != field.end()) {
        if (!given->is_string()) return "field " + key + " has a type that is not text";
        type = *given;
    } else if (auto inferred = typeOfValue(value)) {
        type = *inferred;
    } else {
        return "field " + key + " has no type and a value of none";
    }
    bool fits;
    if (type.ends_with("_LIST")) {
        // Cuts the five characters of "_LIST", so "STRING_LIST" checks each item as STRING. An
        // empty list passes under any list type, because there is no item to fail.
        const std::string item = type.substr(0, type.size() - 5);
        fits = value.is_array() &&
               std::all_of(value.begin(), value.end(), [&](const Json& v) { return scalarFits(item, v); });
    } else {
        fits = scalarFits(type, value);
    }
    if (!fits) return "field " + key + " is not a value of type " + type;
    // The type is written even when the client left it out, so stored fields have one shape.
    return Json{{"value", value}, {"type", type}};
}

// Works on its own copy of the record, so trimming an answer does not touch what is stored. No key
// set means every field; an empty set means none.
Json withKeys(Json record, const std::optional<std::set<std::string>>& keys) {
    if (keys) {
        Json& fields = record["fields"];
        // Erasing returns the following element, so the iterator is advanced in only one of the
        // two branches.
        for (auto it = fields.begin(); it != fields.end();)
            it = keys->contains(it.key()) ? std::next(it) : fields.erase(it);
    }
    return record;
}

// Absent or null gives nullopt, which callers treat as "no wish"; an empty list is a wish for no
// fields. Anything but a list of strings makes the conversion throw, and handle answers that with
// BAD_REQUEST.
std::optional<std::set<std::string>> desiredKeys(const Json& holder) {
    auto found = holder.find("desiredKeys");
    if (found == holder.end() || found->is_null()) return std::nullopt;
    return found->get<std::set<std::string>>();
}

// Six random bytes as 12 hex digits. Tags are only compared for equality and carry no order.
std::string newChangeTag() { return hexEncode(crypto::randomBytes(6)); }

std::int64_t nowMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// What both protocol readers hand to handle. The path stops before the "?", and the query starts
// after it and is still escaped.
struct CloudKitTestServer::Request {
    std::string method;
    std::string path;
    std::string query;
    std::string body;
    int httpVersion = 1;
};

struct CloudKitTestServer::Response {
    long status = 200;
    std::string body;
    // Empty means that no token header is written.
    std::string nextToken;
    std::vector<std::pair<std::string, std::string>> headers;
    bool hangUp = false;  // close the connection instead of answering
};

// The thread starts last, because acceptLoop uses the listening socket and the pipe and each
// connection uses the TLS context. Any step that fails throws.
CloudKitTestServer::CloudKitTestServer(Protocols protocols) : tls_(std::make_unique<Tls>()) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/tovrelin-cloudkit-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so the string must be writable and is read back
    // afterwards.
    if (!::mkdtemp(pattern.data())) fail("cannot make a folder");
    folder_ = pattern;
    caFile_ = folder_ + "/ca.pem";
    tls_->context = SSL_CTX_new(TLS_server_method());
    if (!tls_->context) fail("cannot make a TLS context");
    makeCertificate(tls_->context, caFile_);
    // Without the callback no protocol is selected, so every client ends up on HTTP/1.1 even if it
    // offers HTTP/2.
    if (protocols == Protocols::http2AndHttp1) SSL_CTX_set_alpn_select_cb(tls_->context, chooseProtocol, nullptr);

    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port is left at zero, so the kernel picks a free one and several servers can run side by
    // side; getsockname reads the choice back into the same structure.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listenFd_, 64) != 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        fail("cannot listen");
    port_ = ntohs(address.sin_port);
    if (::pipe2(wakeFds_, O_CLOEXEC) != 0) fail("cannot make a pipe");
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

// The order matters. The accept thread is woken and joined first, so no new connection can appear;
// then the open sockets are shut down, and only then are their threads joined.
CloudKitTestServer::~CloudKitTestServer() {
    const char byte = 0;
    [[maybe_unused]] auto written = ::write(wakeFds_[1], &byte, 1);
    acceptThread_.join();
    {
        // Shutting down wakes threads blocked in a read without releasing the descriptor numbers.
        // The lock must be dropped before the joins, because every connection thread takes it once
        // more on its way out.
        std::lock_guard lock(connectionsMutex_);
        for (int fd : connectionFds_) ::shutdown(fd, SHUT_RDWR);
    }
    // No lock is needed for the list itself: the accept thread, the only one that adds to it, has
    // ended.
    for (auto& thread : connectionThreads_) thread.join();
    ::close(listenFd_);
    ::close(wakeFds_[0]);
    ::close(wakeFds_[1]);
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

// Uses the numeric address, which is one of the names in the certificate.
std::string CloudKitTestServer::serviceURL() const { return "https://127.0.0.1:" + std::to_string(port_); }

// Holds no web auth token; a test gets one for a user from issueToken.
CloudKitWebConfiguration CloudKitTestServer::configuration() const {
    CloudKitWebConfiguration configuration;
    configuration.serviceURL = serviceURL();
    configuration.containerID = kContainer;
    configuration.environment = kEnvironment;
    configuration.apiToken = kApiToken;
    configuration.caFile = caFile_;
    configuration.timeout = std::chrono::milliseconds(20000);
    return configuration;
}

// Older tokens of the same user stay valid, so one user can have several at once. It locks mutex_
// itself, which is why handle lets go of the lock before calling it.
std::string CloudKitTestServer::issueToken(const std::string& userRecordName) {
    // Real tokens hold "+", "/" and "="; so do ours, so that a client that sends them raw fails.
    std::string token = "1+" + base64Encode(crypto::randomBytes(16)) + "/" + base64Encode(crypto::randomBytes(4));
    std::lock_guard lock(mutex_);
    tokens_[token] = userRecordName;
    return token;
}

// A request sent afterwards with an older token is answered AUTHENTICATION_REQUIRED until
// issueToken hands out a new one.
void CloudKitTestServer::expireTokens() {
    std::lock_guard lock(mutex_);
    tokens_.clear();
}

// Answers are used in the order queued, one per request. A request refused for its path or its
// tokens does not use one up.
void CloudKitTestServer::answerNext(Answer answer) {
    std::lock_guard lock(mutex_);
    injected_.push_back(std::move(answer));
}

long CloudKitTestServer::httpStatusFor(const std::string& serverErrorCode) {
    for (const auto& row : kErrorStatuses)
        if (serverErrorCode == row.code) return row.status;
    return 400;
}

// Queues the error body the service itself would send, with the status from the table; the members
// of Answer not named here keep their defaults.
void CloudKitTestServer::failNext(const std::string& serverErrorCode, std::optional<double> retryAfter) {
    answerNext({.status = httpStatusFor(serverErrorCode),
                .body = writeJson(errorBody(serverErrorCode, "injected", retryAfter))});
}

// Counts every request that reaches handle, including refused ones and those made through call.
std::size_t CloudKitTestServer::requestCount() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::string CloudKitTestServer::lastQuery() const {
    std::lock_guard lock(mutex_);
    return lastQuery_;
}

int CloudKitTestServer::lastHttpVersion() const {
    std::lock_guard lock(mutex_);
    return lastHttpVersion_;
}

// Hands out a copy, so the caller may read it after the lock is gone. An unknown place and an
// unknown name both give nullopt.
std::optional<Json> CloudKitTestServer::storedRecord(const Place& place, const std::string& recordName) const {
    std::lock_guard lock(mutex_);
    auto records = records_.find(place);
    if (records == records_.end()) return std::nullopt;
    auto found = records->second.find(recordName);
    if (found == records->second.end()) return std::nullopt;
    return found->second;
}

// Takes no lock here, since storedRecord takes it and returns a copy.
std::optional<CloudRecord> CloudKitTestServer::stored(const std::string& user, const std::string& recordName) const {
    auto json = storedRecord(privateDefaultZone(user), recordName);
    if (!json) return std::nullopt;
    return cloudkit::decodeRecord(*json);
}

std::vector<std::string> CloudKitTestServer::recordNames(const std::string& user) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    if (auto records = records_.find(privateDefaultZone(user)); records != records_.end())
        for (const auto& entry : records->second) names.push_back(entry.first);
    return names;
}

std::vector<CloudKitTestServer::Place> CloudKitTestServer::placesWithRecords() const {
    std::lock_guard lock(mutex_);
    std::vector<Place> places;
    // Empty places do occur: a mere lookup creates the entry for its place, and deleting the last
    // record leaves one behind.
    for (const auto& [place, records] : records_)
        if (!records.empty()) places.push_back(place);
    return places;
}

// The default zone is not listed, because modifyZones refuses to create it.
std::vector<std::string> CloudKitTestServer::customZones(const std::string& user) const {
    std::lock_guard lock(mutex_);
    auto zones = zones_.find(user);
    if (zones == zones_.end()) return {};
    return {zones->second.begin(), zones->second.end()};
}

// Goes over the real TLS connection rather than straight into route, so it exercises the whole
// path and counts as a request. It issues a fresh token each time and ignores the next token in
// the answer.
std::pair<long, Json> CloudKitTestServer::call(const std::string& user, const std::string& method,
                                               const std::string& path, const Json* body) {
    http::HttpRequest request;
    request.method = method;
    // Both tokens are escaped, because parseQuery would read a raw "+" as a space and the token
    // would not be found.
    request.url = serviceURL() + "/database/1/" + kContainer + "/" + kEnvironment + "/" + path +
                  "?ckAPIToken=" + cloudkit::percentEncode(kApiToken) +
                  "&ckWebAuthToken=" + cloudkit::percentEncode(issueToken(user));
    if (body) {
        request.body = writeJson(*body);
        request.headers.emplace_back("Content-Type", "application/json");
    }
    request.caFile = caFile_;
    request.timeout = std::chrono::milliseconds(20000);
    const http::HttpResponse response = http::CurlHttpClient().perform(request);
    // A body that is not JSON leaves the answer null, so the caller still gets the status.
    Json answer;
    try {
        answer = parseJson(response.body);
    } catch (const JsonError&) {
    }
    return {response.status, std::move(answer)};
}

// Waits without a timeout on both the listening socket and the wake pipe; a byte in the pipe is
// how the destructor ends it.
void CloudKitTestServer::acceptLoop() {
    for (;;) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
        // A failed wait, for instance one interrupted by a signal, is simply started again.
        if (::poll(fds, 2, -1) < 0) continue;
        // Looked at before accepting, so shutdown wins over a client that is already waiting.
        if (fds[1].revents) return;
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lock(connectionsMutex_);
        // Registered before its thread starts and under the same lock, so the thread cannot try to
        // remove the descriptor before it has been added. Finished threads stay in the list until
        // the destructor joins them.
        connectionFds_.insert(fd);
        connectionThreads_.emplace_back([this, fd] { serve(fd); });
    }
}

// Runs on the connection's own thread from handshake to close and owns the descriptor.
void CloudKitTestServer::serve(int fd) {
    // A client that hangs up while we answer must not end the test process: TLS writes cannot ask
    // for MSG_NOSIGNAL, so this thread holds SIGPIPE blocked and drops it when it comes.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    // A zero wait makes sigtimedwait only collect a pending signal and return at once if there is
    // none.
    const timespec none{0, 0};
    SSL* ssl = SSL_new(tls_->context);
    // The SSL does not take over the descriptor, which is why it is closed separately at the end.
    SSL_set_fd(ssl, fd);
    // A failed handshake, such as from a client that does not accept the certificate, skips
    // straight to the clean-up.
    if (SSL_accept(ssl) == 1) {
        const unsigned char* protocol = nullptr;
        unsigned int length = 0;
        SSL_get0_alpn_selected(ssl, &protocol, &length);
        // Without ALPN the pointer is null and the length 0, so the length test must come before
        // the comparison.
        const bool http2 = length == 2 && std::memcmp(protocol, "h2", 2) == 0;
        // The protocol loops return false only after a failed write, the case that can leave a
        // SIGPIPE pending.
        if (!(http2 ? serveHttp2(ssl) : serveHttp1(ssl))) sigtimedwait(&pipe, nullptr, &none);
    }
    SSL_shutdown(ssl);
    // SSL_shutdown writes its closing message and may raise the signal again, so it is collected a
    // second time.
    sigtimedwait(&pipe, nullptr, &none);
    SSL_free(ssl);
    std::lock_guard lock(connectionsMutex_);
    // Removed and closed in one locked section. The destructor shuts down whatever numbers the set
    // holds, and a number that was closed but still listed could already belong to another
    // descriptor.
    connectionFds_.erase(fd);
    ::close(fd);
}

// Serves requests on one connection until it ends. False means a write failed; a peer that closes,
// a malformed request line and an answer to be lost all give true.
bool CloudKitTestServer::serveHttp1(SSL* ssl) {
    // Carries over between requests: bytes read past the end of one request are the start of the
    // next.
    std::string buffer;
    char chunk[16384];
    auto readMore = [&] {
        const int got = SSL_read(ssl, chunk, sizeof chunk);
        if (got <= 0) return false;
        buffer.append(chunk, static_cast<std::size_t>(got));
        return true;
    };
    for (;;) {
        std::size_t headerEnd;
        bool open = true;
        // Searches first and reads only when the blank line is not there yet, so a request already
        // in the buffer does not wait for more input.
        while ((headerEnd = buffer.find("\r\n\r\n")) == std::string::npos && (open = readMore())) {
        }
        if (!open) return true;
        Request request;
        const std::string head = buffer.substr(0, headerEnd);
        buffer.erase(0, headerEnd + 4);
        const auto lineEnd = head.find("\r\n");
        const std::string line = head.substr(0, lineEnd);
        // The target lies between the first and the last space: in "GET /x HTTP/1.1" these are at
        // 3 and 6, which gives "/x". With fewer than two spaces the connection is ended.
        const auto space1 = line.find(' '), space2 = line.rfind(' ');
        if (space1 == std::string::npos || space2 <= space1) return true;
        request.method = line.substr(0, space1);
        const std::string target = line.substr(space1 + 1, space2 - space1 - 1);
        const auto question = target.find('?');
        request.path = target.substr(0, question);
        if (question != std::string::npos) request.query = target.substr(question + 1);
        request.httpVersion = 1;
        std::size_t contentLength = 0;
        // Points at the line break before each header, so the text starts two characters on. With
        // "GET /a HTTP/1.1" at is 15 and the first header starts at 17; if the next break is at
        // 24, its length is 24 - 15 - 2 = 7. Without headers it is npos and the loop is skipped.
        std::size_t at = lineEnd;
        while (at != std::string::npos && at < head.size()) {
            const auto next = head.find("\r\n", at + 2);
            std::string header = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
            // Header names ignore case. The value is lowered too, which does no harm because only
            // a number is read from it.
            for (auto& c : header) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // 15 is the length of "content-length:"; stoul skips the space that usually follows.
            if (header.starts_with("content-length:")) contentLength = std::stoul(header.substr(15));
            at = next;
        }
        while (buffer.size() < contentLength && (open = readMore())) {
        }
        if (!open) return true;
        request.body = buffer.substr(0, contentLength);
        buffer.erase(0, contentLength);

        const Response response = handle(request);
        // Leaves before a single byte is written, so the client sees the connection close although
        // handle has already done the work.
        if (response.hangUp) return true;
        std::string out = "HTTP/1.1 " + std::to_string(response.status) +
                          " Answer\r\nContent-Type: application/json\r\n" +
                          "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
        if (!response.nextToken.empty())
            out += std::string(CloudKitWebDatabase::kNextTokenHeader) + ": " + response.nextToken + "\r\n";
        for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
        out += "\r\n" + response.body;
        // In OpenSSL's default mode a blocking write returns only when everything is written or
        // has failed, so no loop is needed.
        if (SSL_write(ssl, out.data(), static_cast<int>(out.size())) <= 0) return false;
    }
}

namespace {

// One HTTP/2 connection: the streams read so far, each answered once its request is whole.
struct Http2Connection {
    struct Stream {
        std::string method;
        std::string path;  // with the query
        std::string body;
        std::string answer;
        // How much of the answer readAnswer has already copied out; never more than the size of
        // the answer.
        std::size_t sent = 0;
    };
    SSL* ssl = nullptr;
    // Called from the frame callback with a complete request; it submits the response on the same
    // session.
    std::function<void(nghttp2_session*, std::int32_t, Stream&)> answer;
    // Must be a container whose elements stay put: nghttp2 keeps a pointer to a Stream while its
    // answer is being sent, and other streams come and go meanwhile. An entry lives until its
    // stream closes.
    std::map<std::int32_t, Stream> streams;
    std::string out;  // frames not yet written
    bool peerGone = false;
    // Set inside a callback, where the session must not be deleted, and acted on by the loop in
    // serveHttp2 afterwards.
    bool hangUp = false;
};

// The lambdas capture nothing, as the C interface requires. The caller has to delete the returned
// object.
nghttp2_session_callbacks* http2Callbacks() {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    // Frames are gathered and written together: one small TLS record per frame would meet the
    // peer's delayed acknowledgement on every answer.
    nghttp2_session_callbacks_set_send_callback(
        callbacks, [](nghttp2_session*, const std::uint8_t* data, std::size_t length, int, void* user) -> ssize_t {
            // Takes every byte offered, so sending never stalls inside nghttp2; serveHttp2 does
            // the real write.
            static_cast<Http2Connection*>(user)->out.append(reinterpret_cast<const char*>(data), length);
            return static_cast<ssize_t>(length);
        });
    nghttp2_session_callbacks_set_on_begin_headers_callback(
        callbacks, [](nghttp2_session*, const nghttp2_frame* frame, void* user) {
            // Only the headers that open a request make an entry. Trailers arrive in another
            // category and must not start a second one.
            if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST)
                static_cast<Http2Connection*>(user)->streams[frame->hd.stream_id];
            return 0;
        });
    nghttp2_session_callbacks_set_on_header_callback(
        callbacks, [](nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t nameLength,
                      const std::uint8_t* value, std::size_t valueLength, std::uint8_t, void* user) {
            auto& streams = static_cast<Http2Connection*>(user)->streams;
            auto stream = streams.find(frame->hd.stream_id);
            // Headers for a stream without an entry are ignored, and 0 lets the session go on.
            if (stream == streams.end()) return 0;
            const std::string_view key(reinterpret_cast<const char*>(name), nameLength);
            const std::string text(reinterpret_cast<const char*>(value), valueLength);
            // Only the method and the path are kept, since handle takes nothing else from the
            // headers.
            if (key == ":method") stream->second.method = text;
            if (key == ":path") stream->second.path = text;
            return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        callbacks,
        [](nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t length, void* user) {
            auto& streams = static_cast<Http2Connection*>(user)->streams;
            if (auto stream = streams.find(id); stream != streams.end())
                stream->second.body.append(reinterpret_cast<const char*>(data), length);
            return 0;
        });
    nghttp2_session_callbacks_set_on_frame_recv_callback(
        callbacks, [](nghttp2_session* session, const nghttp2_frame* frame, void* user) {
            auto* connection = static_cast<Http2Connection*>(user);
            // A request ends with its headers when it has no body, otherwise with its last DATA
            // frame. The data callback has run for that frame by then, so the body is whole.
            const bool ends = (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
                              (frame->hd.flags & NGHTTP2_FLAG_END_STREAM);
            auto stream = connection->streams.find(frame->hd.stream_id);
            if (ends && stream != connection->streams.end())
                connection->answer(session, frame->hd.stream_id, stream->second);
            return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(
        callbacks, [](nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
            // The Stream and its answer text go here; nghttp2 asks for no more data once a stream
            // is closed.
            static_cast<Http2Connection*>(user)->streams.erase(id);
            return 0;
        });
    return callbacks;
}

// Called as often as the answer needs. With room for 16384 bytes, an answer of 40000 goes out as
// 16384, 16384 and 7232, and the last call sets the end flag. An empty answer sets it at once with
// a count of 0.
ssize_t readAnswer(nghttp2_session*, std::int32_t, std::uint8_t* buffer, std::size_t length, std::uint32_t* flags,
                   nghttp2_data_source* source, void*) {
    auto* stream = static_cast<Http2Connection::Stream*>(source->ptr);
    const std::size_t count = std::min(length, stream->answer.size() - stream->sent);
    std::memcpy(buffer, stream->answer.data() + stream->sent, count);
    stream->sent += count;
    if (stream->sent == stream->answer.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(count);
}

}  // namespace

// Runs one session in a loop of send, write, read and feed; requests are answered inside the feed
// step. Returns false only when a write failed.
bool CloudKitTestServer::serveHttp2(SSL* ssl) {
    Http2Connection connection;
    connection.ssl = ssl;
    // Captures the connection by reference, which holds because the session is deleted before the
    // connection leaves scope.
    connection.answer = [this, &connection](nghttp2_session* session, std::int32_t id,
                                            Http2Connection::Stream& stream) {
        Request request;
        request.method = stream.method;
        const auto question = stream.path.find('?');
        request.path = stream.path.substr(0, question);
        if (question != std::string::npos) request.query = stream.path.substr(question + 1);
        request.body = std::move(stream.body);
        request.httpVersion = 2;
        Response response = handle(request);
        if (response.hangUp) {
            // No response is submitted for the stream; the loop ends the whole connection, and any
            // other answers still queued on it are lost too.
            connection.hangUp = true;
            return;
        }
        // Moved into the stream because the body is sent after this function has returned, when
        // the local response is gone.
        stream.answer = std::move(response.body);
        // Header names are lower case in HTTP/2.
        std::vector<std::pair<std::string, std::string>> headers{{":status", std::to_string(response.status)},
                                                                 {"content-type", "application/json"}};
        if (!response.nextToken.empty())
            headers.emplace_back(CloudKitWebDatabase::kNextTokenHeader, response.nextToken);
        for (auto& header : response.headers) headers.push_back(std::move(header));
        // These point into the local headers. That is enough, because without the no-copy flags
        // nghttp2 copies names and values when the response is submitted.
        std::vector<nghttp2_nv> fields;
        for (auto& [name, value] : headers) {
            for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            fields.push_back({reinterpret_cast<std::uint8_t*>(name.data()),
                              reinterpret_cast<std::uint8_t*>(value.data()), name.size(), value.size(),
                              NGHTTP2_NV_FLAG_NONE});
        }
        nghttp2_data_provider body{};
        // The stream itself is the source, so readAnswer finds both the text and its progress
        // there.
        body.source.ptr = &stream;
        body.read_callback = readAnswer;
        // Only queues the response; it goes out when the loop next calls nghttp2_session_send.
        nghttp2_submit_response(session, id, fields.data(), fields.size(), &body);
    };
    nghttp2_session_callbacks* callbacks = http2Callbacks();
    // Debian's libcurl ends every finished stream with a RST_STREAM (STREAM_CLOSED); nghttp2's
    // rapid-reset guard would count those and end a benchmark's connection after 1000 requests.
    // The stand-in does not play a rate limit.
    nghttp2_option* options = nullptr;
    nghttp2_option_new(&options);
    nghttp2_option_set_stream_reset_rate_limit(options, std::numeric_limits<std::uint32_t>::max(), 1'000'000);
    nghttp2_session* session = nullptr;
    nghttp2_session_server_new2(&session, callbacks, &connection, options);
    // The session has copied the options and the callbacks, so both can be released as soon as it
    // exists.
    nghttp2_option_del(options);
    nghttp2_session_callbacks_del(callbacks);
    // Queued before the loop starts, because the server's first frame must be SETTINGS. It also
    // limits a client to 100 open streams at a time.
    const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
    nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, 1);
    std::uint8_t chunk[16384];
    for (;;) {
        // Comes before the read: it turns the queued frames into bytes in connection.out, and a
        // read that came first could block while the peer waits for those very frames.
        if (nghttp2_session_send(session) != 0) break;
        if (!connection.out.empty()) {
            if (SSL_write(ssl, connection.out.data(), static_cast<int>(connection.out.size())) <= 0) {
                connection.peerGone = true;
                break;
            }
            connection.out.clear();
        }
        // When the session wants neither direction, for instance after a GOAWAY, the connection
        // has finished its work.
        if (!nghttp2_session_want_read(session) && !nghttp2_session_want_write(session)) break;
        const int got = SSL_read(ssl, chunk, sizeof chunk);
        if (got <= 0) break;
        // Runs the callbacks, and with them whole requests, before it returns. A negative result
        // is an error the session cannot recover from.
        if (nghttp2_session_mem_recv(session, chunk, static_cast<std::size_t>(got)) < 0) break;
        if (connection.hangUp) break;
    }
    nghttp2_session_del(session);
    return !connection.peerGone;
}

// Common to both protocols: checks path and tokens, exchanges the token for the next one, then
// gives either a queued answer or the routed result.
CloudKitTestServer::Response CloudKitTestServer::handle(const Request& request) {
    // Every path: [path]/database/[version]/[container]/[environment]/[database]/... ("Composing
    // Web Service Requests"); the API token and the web auth token ride in the query
    // ("Accessing CloudKit Using an API Token").
    const std::string prefix = std::string("/database/1/") + kContainer + "/" + kEnvironment + "/";
    auto query = parseQuery(request.query);
    // Builds a whole-request error. Its nextToken is empty, so a request refused before its token
    // was accepted is given no new one.
    auto refuse = [](const std::string& code, const std::string& reason, Json extra = Json::object()) {
        Json body = errorBody(code, reason);
        body.update(extra);
        return Response{httpStatusFor(code), writeJson(body), {}, {}};
    };
    // Held until the return except for the short gap around issueToken, so two requests never
    // change the stored data at the same time.
    std::unique_lock lock(mutex_);
    // Recorded before any check, so tests can see refused requests as well.
    ++requests_;
    lastQuery_ = request.query;
    lastHttpVersion_ = request.httpVersion;
    // This refusal and the one below leave the web auth token in place, so it can still be used.
    if (!request.path.starts_with(prefix)) return refuse("NOT_FOUND", "no such container or environment");
    if (query["ckAPIToken"] != kApiToken) return refuse("AUTHENTICATION_FAILED", "unknown API token");
    auto token = tokens_.find(query["ckWebAuthToken"]);
    if (token == tokens_.end()) {
        // "Accessing CloudKit Using an API Token": a request without a valid web auth token is
        // answered AUTHENTICATION_REQUIRED with the sign-in page in redirectURL.
        return refuse("AUTHENTICATION_REQUIRED", "request needs authorization", Json{{"redirectURL", kSignInPage}});
    }
    // Copied, because the entry it lives in is erased on the next line.
    const std::string user = token->second;
    tokens_.erase(token);  // single use
    // issueToken locks mutex_ itself and would block on the lock held here. Other requests may run
    // in the gap, and no iterator into shared state is kept across it.
    lock.unlock();
    const std::string next = issueToken(user);
    lock.lock();
    bool loseAnswer = false;
    if (!injected_.empty()) {
        Answer answer = std::move(injected_.front());
        injected_.pop_front();
        // Returned without routing, so the request changes nothing on the server. Without
        // withNextToken the client's token is spent and it does not learn the new one.
        if (!answer.loseAnswer)
            return {answer.status, std::move(answer.body), answer.withNextToken ? next : std::string(),
                    std::move(answer.headers)};
        // The request is still carried out below and its changes are kept; only the answer is
        // dropped. A client then has to cope with not knowing whether its save took effect.
        loseAnswer = true;
    }
    Response response;
    try {
        response = route(user, request.path.substr(prefix.size()), request.body);
    } catch (const Refusal& refusal) {
        response = refuse(refusal.code, refusal.reason);
    } catch (const std::exception& error) {
        // Malformed JSON and values of the wrong type, thrown anywhere below route, end up here.
        response = refuse("BAD_REQUEST", error.what());
    }
    // Set after the catches, so refusals from route carry the new token too: the old one is spent
    // either way.
    response.nextToken = next;
    response.hangUp = loseAnswer;
    return response;
}

// Called with the lock held.
CloudKitTestServer::Response CloudKitTestServer::route(const std::string& user, const std::string& path,
                                                       const std::string& text) {
    // Answered before the body is parsed, so this request needs none.
    if (path == "public/users/caller") {
        // "Fetching Current User Identity (users/caller)": {"users": [User Identity Dictionary]},
        // the one entry being the caller; the dictionary's userRecordName names the user record.
        return {200, writeJson(Json{{"users", Json::array({Json{{"userRecordName", user}}})}}), {}, {}};
    }
    // Split at the first slash only: "private/records/modify" gives "private" and
    // "records/modify".
    const auto slash = path.find('/');
    const std::string database = path.substr(0, slash);
    const std::string operation = slash == std::string::npos ? std::string() : path.substr(slash + 1);
    if (database != "private" && database != "public") throw Refusal{"NOT_FOUND", "no database " + database};
    const Json body = parseJson(text);
    if (!body.is_object()) throw Refusal{"BAD_REQUEST", "the request is not a dictionary"};

    // Handled before the zone check, since a zone to be created does not exist yet; the zones are
    // named inside the operations.
    if (operation == "zones/modify") {
        if (database != "private") throw Refusal{"ACCESS_DENIED", "zones are made in the private database"};
        return modifyZones(user, body);
    }

    // "Zone ID Dictionary": {"zoneName", "ownerRecordName"?}; without zoneID, the default zone.
    Place place{database, database == "private" ? user : std::string(), kDefaultZone};
    // Of the zoneID only zoneName is read. The owner part of the place is the caller for private
    // data and empty for public data, so users share the public records but each has private ones.
    if (auto id = body.find("zoneID"); id != body.end()) {
        if (!id->is_object() || !id->contains("zoneName") || !id->at("zoneName").is_string())
            throw Refusal{"BAD_REQUEST", "a zoneID without a zoneName"};
        place.zone = id->at("zoneName");
    }
    // Custom zones exist only in the private database and only once the user has created them.
    if (place.zone != kDefaultZone && (database != "private" || !zones_[user].contains(place.zone)))
        throw Refusal{"ZONE_NOT_FOUND", "no zone " + place.zone};

    if (operation == "records/lookup") return lookupRecords(place, body);
    if (operation == "records/modify") return modifyRecords(user, place, body);
    throw Refusal{"NOT_FOUND", "no operation " + path};
}

// "Fetching Records by Record Name (records/lookup)": request {"records": [Lookup Record Dictionary
// {"recordName", "desiredKeys"?}], "zoneID"?, "desiredKeys"?}; answer {"records": [...]}, one
// Record Dictionary or error dictionary (NOT_FOUND) per name asked, in order.
CloudKitTestServer::Response CloudKitTestServer::lookupRecords(const Place& place, const Json& body) {
    auto found = body.find("records");
    if (found == body.end() || !found->is_array()) throw Refusal{"BAD_REQUEST", "no records to look up"};
    // The wish for the whole request, used where an entry has none of its own.
    const auto keys = desiredKeys(body);
    // Adds an empty entry for a place not used before; placesWithRecords leaves such entries out.
    const auto& records = records_[place];
    Json answer = Json::array();
    for (const auto& wanted : *found) {
        if (!wanted.is_object() || !wanted.contains("recordName") || !wanted.at("recordName").is_string())
            throw Refusal{"BAD_REQUEST", "a lookup without a recordName"};
        const std::string name = wanted.at("recordName");
        auto record = records.find(name);
        if (record == records.end()) {
            // A missing record costs only its own entry and the others are still answered, whereas
            // a malformed entry refuses the whole request.
            answer.push_back(recordError(name, "NOT_FOUND", "no record " + name));
            continue;
        }
        const auto ownKeys = desiredKeys(wanted);
        // A wish on the entry replaces the general one; the two are not combined.
        answer.push_back(withKeys(record->second, ownKeys ? ownKeys : keys));
    }
    return {200, writeJson(Json{{"records", answer}}), {}, {}};
}

// "Modifying Records (records/modify)": request {"operations": [Record Operation Dictionary
// {"operationType", "record", "desiredKeys"?}], "zoneID"?, "atomic"? (default true; "only applies
// to custom zones"), "desiredKeys"?}; answer {"records": [...]}, one entry per operation in order:
// the Record Dictionary as saved, {"recordName", "deleted": true} for a deletion, or an error
// dictionary. The operation types:
//   create        a new record; EXISTS when the name is taken
//   update        only the fields given change; the recordChangeTag must be the stored one
//   forceUpdate   the same whatever the tag; makes the record when it does not exist
//   replace       the fields not given are removed; the recordChangeTag must be the stored one
//   forceReplace  the same whatever the tag; makes the record when it does not exist
//   delete        the recordChangeTag must be the stored one
//   forceDelete   whatever the tag
// A stale or missing tag is CONFLICT, a record that is not there NOT_FOUND.
CloudKitTestServer::Response CloudKitTestServer::modifyRecords(const std::string& user, const Place& place,
                                                               const Json& body) {
    auto operations = body.find("operations");
    if (operations == body.end() || !operations->is_array()) throw Refusal{"BAD_REQUEST", "no operations"};
    // Atomic unless the request says otherwise, but never in the default zone, where each
    // operation stands alone.
    const bool atomic = body.value("atomic", true) && place.zone != kDefaultZone;
    const auto keys = desiredKeys(body);
    // All operations work on this copy. Later ones see what earlier ones did, and a refusal thrown
    // midway leaves the stored records as they were.
    auto working = records_[place];
    Json answer = Json::array();
    bool failed = false;
    for (const auto& operation : *operations) {
        if (!operation.is_object() || !operation.contains("record") || !operation.at("record").is_object())
            throw Refusal{"BAD_REQUEST", "an operation without a record"};
        const std::string type = operation.value("operationType", std::string());
        const Json& sent = operation.at("record");
        std::string name = sent.value("recordName", std::string());
        auto current = working.find(name);
        // False for an empty name, so a record sent without one counts as new.
        const bool exists = !name.empty() && current != working.end();
        // Stays empty when the tag is missing or not text. An empty optional differs from every
        // string, so a missing tag ends in the same CONFLICT as a stale one.
        std::optional<std::string> tag;
        if (auto given = sent.find("recordChangeTag"); given != sent.end() && given->is_string()) tag = *given;
        // Hides the throwing function of the same name. This one only records the error and
        // returns, so each use must be followed by a way out of the operation.
        auto fail = [&](const std::string& code, const std::string& reason) {
            answer.push_back(recordError(name, code, reason));
            failed = true;
        };

        if (type == "delete" || type == "forceDelete") {
            // Must come first, since the tag test in the next branch reads through the iterator.
            if (!exists) {
                fail("NOT_FOUND", "no record " + name);
            } else if (type == "delete" && tag != current->second.at("recordChangeTag").get<std::string>()) {
                fail("CONFLICT", "record " + name + " has changed");
            } else {
                working.erase(current);
                answer.push_back(Json{{"recordName", name}, {"deleted", true}});
            }
            continue;
        }
        // Together these two flags tell the saving types apart: update merges and checks,
        // forceUpdate only merges, replace only checks, and create and forceReplace do neither.
        const bool merges = type == "update" || type == "forceUpdate";
        const bool checksTag = type == "update" || type == "replace";
        if (!merges && type != "create" && type != "replace" && type != "forceReplace") {
            fail("BAD_REQUEST", "unknown operationType " + type);
            continue;
        }
        if (type == "create" && exists) {
            fail("EXISTS", "record " + name + " exists");
            continue;
        }
        // Has to stand before the tag comparison, which reads the stored record. The force types
        // pass both tests and go on to make a record if there is none.
        if (checksTag && !exists) {
            fail("NOT_FOUND", "no record " + name);
            continue;
        }
        if (checksTag && tag != current->second.at("recordChangeTag").get<std::string>()) {
            fail("CONFLICT", "record " + name + " has changed");
            continue;
        }
        // "Record Dictionary": recordType is required to save; recordName defaults to a random UUID.
        const std::string recordType = sent.value("recordType", std::string());
        if (recordType.empty()) {
            fail("BAD_REQUEST", "a record without a recordType");
            continue;
        }
        if (exists && current->second.at("recordType") != recordType) {
            // Not in the reference's words; the service keeps a record's type for its life.
            fail("BAD_REQUEST", "record " + name + " is stored with another type");
            continue;
        }
        // Only create, forceUpdate and forceReplace get here without a name, since update and
        // replace have already failed with NOT_FOUND.
        if (name.empty()) name = Uuid::random().string();
        // The starting point decides between merging and replacing. With a=1 and b=2 stored and
        // b=3 sent, update ends with a=1 and b=3, and replace with b=3 alone.
        Json fields = merges && exists ? current->second.at("fields") : Json::object();
        std::string refused;
        if (auto given = sent.find("fields"); given != sent.end() && given->is_object()) {
            for (const auto& [key, field] : given->items()) {
                auto stored = storedField(key, field);
                if (auto* reason = std::get_if<std::string>(&stored)) {
                    // One bad field refuses the operation. The fields taken before it were put in
                    // a local copy, so none of them is kept.
                    refused = *reason;
                    break;
                }
                fields[key] = std::get<Json>(stored);
            }
        }
        if (!refused.empty()) {
            fail("BAD_REQUEST", refused);
            continue;
        }
        const Json stamp{{"timestamp", nowMillis()}, {"userRecordName", user}, {"deviceID", "1"}};
        // Each save gets a fresh tag, which makes every tag handed out earlier stale. The creation
        // stamp is carried over from the stored record; for a new one it equals the modification
        // stamp.
        Json record{{"recordName", name},
                    {"recordType", recordType},
                    {"recordChangeTag", newChangeTag()},
                    {"fields", std::move(fields)},
                    {"created", exists ? current->second.at("created") : stamp},
                    {"modified", stamp},
                    {"deleted", false}};
        // Stored with all its fields; only the copy that goes into the answer is trimmed to the
        // wanted keys.
        working[name] = record;
        const auto ownKeys = desiredKeys(operation);
        answer.push_back(withKeys(std::move(record), ownKeys ? ownKeys : keys));
    }
    // The working copy is dropped, so nothing is stored, and entries that looked successful are
    // rewritten. If A is created and B has a stale tag, the answer is ATOMIC_ERROR for A and
    // CONFLICT for B.
    if (atomic && failed) {
        for (auto& entry : answer)
            if (!entry.contains("serverErrorCode"))
                entry = recordError(entry.at("recordName"), "ATOMIC_ERROR", "another operation failed");
    } else {
        // Without atomic, the operations that worked are kept even when others failed.
        records_[place] = std::move(working);
    }
    // The status is 200 even when single operations failed; clients have to look at each entry.
    return {200, writeJson(Json{{"records", answer}}), {}, {}};
}

// "Modifying Zones (zones/modify)": request {"operations": [Zone Operation Dictionary
// {"operationType": "create" | "delete", "zone": {"zoneID": {"zoneName"}}}]}; answer {"zones":
// [...]}, one zone dictionary or error dictionary per operation. The default zone cannot be made
// or deleted.
CloudKitTestServer::Response CloudKitTestServer::modifyZones(const std::string& user, const Json& body) {
    auto operations = body.find("operations");
    if (operations == body.end() || !operations->is_array()) throw Refusal{"BAD_REQUEST", "no operations"};
    Json zones = Json::array();
    for (const auto& operation : *operations) {
        const std::string type = operation.value("operationType", std::string());
        // A missing key or a name that is not text throws, and handle answers BAD_REQUEST for the
        // request as a whole.
        const std::string zone = operation.at("zone").at("zoneID").at("zoneName");
        const Json zoneID{{"zoneName", zone}, {"ownerRecordName", user}};
        if (zone == kDefaultZone) {
            zones.push_back(
                Json{{"zoneID", zoneID}, {"serverErrorCode", "BAD_REQUEST"}, {"reason", "the default zone"}});
        } else if (type == "create") {
            // Creating a zone that exists changes nothing and is answered as a success, so a
            // client may repeat it.
            zones_[user].insert(zone);
            zones.push_back(Json{{"zoneID", zoneID}});
        } else if (type == "delete" && zones_[user].erase(zone)) {
            // The records go with their zone, under the same key route builds for private places,
            // so a zone made again under that name starts empty.
            records_.erase(Place{"private", user, zone});
            zones.push_back(Json{{"zoneID", zoneID}, {"deleted", true}});
        } else {
            zones.push_back(
                Json{{"zoneID", zoneID}, {"serverErrorCode", "ZONE_NOT_FOUND"}, {"reason", "no zone " + zone}});
        }
    }
    return {200, writeJson(Json{{"zones", zones}}), {}, {}};
}

}  // namespace tovrelin::cloud::testing
