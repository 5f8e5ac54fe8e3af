#include "task_channels/apns_provider.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <set>
#include <cmath>
#include <algorithm>
#include <sstream>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/process.h"
#include "base/testing/expect.h"
#include "base/testing/openssl_cli.h"
#include "terminal/testing/cloud_task_testing.h"

namespace tovrelin::task_channels {
namespace {

using namespace terminal;
using namespace terminal::testing;
using tovrelin::testing::CommandResult;
using tovrelin::testing::runCommand;

const std::string kHomeID = base64Encode(Bytes(32, 0x42));
const std::string kDeviceToken = std::string(64, 'c');

// A P-256 key made by the real openssl tool, in the form asked for.
std::string opensslKey(const TempDir& dir, bool pkcs8) {
    const std::string file = (dir / (pkcs8 ? "pkcs8.pem" : "sec1.pem")).string();
    CommandResult made =
        pkcs8 ? runCommand(
                    {"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", file})
              : runCommand({"openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", file});
    EXPECT_EQ(made.exitCode, 0) << made.output;
    Bytes pem = tovrelin::testing::readFile(file);
    return std::string(pem.begin(), pem.end());
}

TaskPushRecipient recipient(const std::string& team, TaskPushRegistration::Environment environment =
                                                         TaskPushRegistration::Environment::production) {
    std::string topic = "dev.tovrelin.ios.team";
    for (char c : team) topic += char(std::tolower(static_cast<unsigned char>(c)));
    return {TaskPushRegistration{Uuid::random(), kDeviceToken, environment, kHomeID, topic}, "10.77.88.5", kNow};
}

std::string headerValue(const http::HttpRequest& request, std::string_view name) {
    for (const auto& [key, value] : request.headers) {
        if (key == name) return value;
    }
    return {};
}

// The URL session as a test double: records the requests and answers from a script.
class ScriptedSession final : public http::HttpClient {
public:
    std::vector<http::HttpRequest> requests;
    std::deque<http::HttpResponse> answers;
    bool unreachable = false;

    http::HttpResponse perform(const http::HttpRequest& request) override {
        requests.push_back(request);
        if (unreachable) throw http::HttpError(http::HttpErrorCase::transport, "connection refused");
        if (answers.empty()) return http::HttpResponse{200, 2, {}, ""};
        http::HttpResponse answer = answers.front();
        answers.pop_front();
        return answer;
    }
};

class APNsProviderTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string pem = opensslKey(dir, true);
    APNsCredentials credentials{"KEY1234567", "TEAM123456", pem};
    ManualClock clock{date1970FromReference(kNow)};
    ScriptedSession session;
    APNsProvider provider{session, {}, clock};

    std::string lastToken() const { return headerValue(session.requests.back(), "authorization").substr(7); }
};

TEST(APNsCredentialsTest, ConstructionRules) {
    TempDir dir;
    const std::string pkcs8 = opensslKey(dir, true);
    const std::string sec1 = opensslKey(dir, false);
    EXPECT_NO_THROW(APNsCredentials("ABCDEFGHIJ", "0123456789", pkcs8));
    EXPECT_NO_THROW(APNsCredentials("ABCDEFGHIJ", "0123456789", sec1));
    const struct {
        const char* label;
        std::string keyID, teamID, pem;
    } invalid[] = {
        {"key id of 9", "ABCDEFGHI", "0123456789", pkcs8},
        {"key id lower case", "ABCDEFGHIj", "0123456789", pkcs8},
        {"team id of 11", "ABCDEFGHIJ", "0123456789A", pkcs8},
        {"team id with a dash", "ABCDEFGHIJ", "01234-6789", pkcs8},
        {"key text of 4097 bytes", "ABCDEFGHIJ", "0123456789", pkcs8 + std::string(4097 - pkcs8.size(), '\n')},
    };
    for (const auto& c : invalid) {
        expectTaskPushError([&] { APNsCredentials(c.keyID, c.teamID, c.pem); }, TaskPushErrorCase::invalid, c.label);
    }
    // A key of exactly 4096 bytes is still taken (trailing new lines are outside the PEM block).
    EXPECT_NO_THROW(APNsCredentials("ABCDEFGHIJ", "0123456789", pkcs8 + std::string(4096 - pkcs8.size(), '\n')));
    // A text that is no P-256 key fails with the parser's own error, which never repeats the text.
    const std::string broken = "-----BEGIN PRIVATE KEY-----\nc2VjcmV0LWtleS1tYXRlcmlhbA==\n-----END PRIVATE KEY-----\n";
    try {
        APNsCredentials("ABCDEFGHIJ", "0123456789", broken);
        ADD_FAILURE() << "a broken key was taken";
    } catch (const crypto::CryptoError& error) {
        EXPECT_EQ(std::string(error.what()).find("c2VjcmV0"), std::string::npos);
    }
}

TEST(APNsCredentialsTest, KeyLeavesOnlyIntoThePrivateStore) {
    TempDir dir;
    const std::string pem = opensslKey(dir, true);
    APNsCredentials credentials("ABCDEFGHIJ", "0123456789", pem);
    const std::string shown = writeJson(credentials.toJson());
    EXPECT_EQ(shown, R"({"keyID":"ABCDEFGHIJ","teamID":"0123456789"})");

    TaskPushStore store((dir / "TaskPush").string());
    store.prepare();
    credentials.save(store, "apns-credentials.json");
    struct stat info {};
    ASSERT_EQ(::stat((dir / "TaskPush" / "apns-credentials.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(APNsCredentials::load(store, "apns-credentials.json"), credentials);
    expectTaskPushError([&] { APNsCredentials::load(store, "absent.json"); }, TaskPushErrorCase::unavailable);
    store.write(Json{{"keyID", "short"}, {"teamID", "0123456789"}, {"privateKeyPEM", pem}}, "bad.json");
    expectTaskPushError([&] { APNsCredentials::load(store, "bad.json"); }, TaskPushErrorCase::invalid);
}

TEST(APNsResultTest, Classification) {
    const struct {
        long status;
        std::optional<std::string> reason;
        APNsResult result;
    } cases[] = {
        {200, std::nullopt, APNsResult::delivered},
        {200, "Anything", APNsResult::delivered},
        {400, "BadDeviceToken", APNsResult::invalidRecipient},
        {400, "DeviceTokenNotForTopic", APNsResult::invalidRecipient},
        {400, "BadTopic", APNsResult::configurationError},
        {400, std::nullopt, APNsResult::configurationError},
        {410, std::nullopt, APNsResult::invalidRecipient},
        {429, std::nullopt, APNsResult::retry},
        {500, std::nullopt, APNsResult::retry},
        {503, "ServiceUnavailable", APNsResult::retry},
        {201, std::nullopt, APNsResult::configurationError},
        {403, "ExpiredProviderToken", APNsResult::configurationError},
        {404, std::nullopt, APNsResult::configurationError},
        {413, std::nullopt, APNsResult::configurationError},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(classifyAPNs(c.status, c.reason), c.result) << c.status << " " << c.reason.value_or("-");
    }
}

TEST_F(APNsProviderTest, AnswersBecomeResultsAndReasonsComeFromTheBody) {
    const struct {
        long status;
        std::string body;
        APNsResult result;
    } cases[] = {
        {200, "", APNsResult::delivered},
        {400, R"({"reason":"BadDeviceToken"})", APNsResult::invalidRecipient},
        {400, R"({"reason":"PayloadEmpty"})", APNsResult::configurationError},
        {400, "", APNsResult::configurationError},
        {400, R"(["BadDeviceToken"])", APNsResult::configurationError},
        {400, R"({"reason":7})", APNsResult::configurationError},
        {410, R"({"reason":"Unregistered"})", APNsResult::invalidRecipient},
        {429, "", APNsResult::retry},
        {500, "not json", APNsResult::retry},
        {404, "", APNsResult::configurationError},
    };
    for (const auto& c : cases) {
        session.answers.push_back(http::HttpResponse{c.status, 2, {}, c.body});
        EXPECT_EQ(provider.send(makeEvent(kNow), recipient("TEAM123456"), credentials), c.result) << c.status << c.body;
    }
}

TEST_F(APNsProviderTest, RequestPathHeadersAndBody) {
    // Created 0.9 s after a whole second: the expiration is that second plus 300, no fraction.
    const double whole = std::floor(date1970FromReference(kNow));
    TaskPushEvent event = makeEvent(referenceDateFrom1970(whole + 0.9), TaskPushKind::approval);
    ASSERT_EQ(provider.send(event, recipient("TEAM123456"), credentials), APNsResult::delivered);
    const http::HttpRequest& sent = session.requests.back();
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.url, "https://api.push.apple.com/3/device/" + kDeviceToken);
    EXPECT_EQ(sent.version, http::HttpVersion::http2);
    EXPECT_EQ(sent.timeout, std::chrono::seconds(10));
    std::vector<std::string> names;
    for (const auto& header : sent.headers) names.push_back(header.first);
    EXPECT_EQ(names, (std::vector<std::string>{"authorization", "apns-topic", "apns-push-type", "apns-priority",
                                               "apns-expiration", "apns-collapse-id"}));
    EXPECT_EQ(headerValue(sent, "apns-topic"), "dev.tovrelin.ios.teamteam123456");
    EXPECT_EQ(headerValue(sent, "apns-push-type"), "alert");
    EXPECT_EQ(headerValue(sent, "apns-priority"), "10");
    EXPECT_EQ(headerValue(sent, "apns-expiration"), std::to_string(std::int64_t(whole) + 300));
    EXPECT_EQ(headerValue(sent, "apns-collapse-id"), kSession + ":approval");
    Bytes payload = event.payload(kHomeID);
    EXPECT_EQ(sent.body, std::string(payload.begin(), payload.end()));

    provider.send(makeEvent(kNow, TaskPushKind::completed),
                  recipient("TEAM123456", TaskPushRegistration::Environment::development), credentials);
    EXPECT_EQ(session.requests.back().url, "https://api.sandbox.push.apple.com/3/device/" + kDeviceToken);
    EXPECT_EQ(headerValue(session.requests.back(), "apns-collapse-id"), kSession + ":completed");
}

TEST_F(APNsProviderTest, RefusalsBeforeAnyRequest) {
    // Another team's topic: configurationError, nothing sent and no token minted.
    EXPECT_EQ(provider.send(makeEvent(kNow), recipient("OTHER12345"), credentials), APNsResult::configurationError);
    EXPECT_TRUE(session.requests.empty());
    clock.advance(1199);
    ASSERT_EQ(provider.send(makeEvent(clock.wallSinceReference()), recipient("TEAM123456"), credentials),
              APNsResult::delivered);
    Json claims = parseJson(*base64UrlDecode(
        lastToken().substr(lastToken().find('.') + 1, lastToken().rfind('.') - lastToken().find('.') - 1)));
    EXPECT_EQ(claims["iat"].get<std::int64_t>(), std::int64_t(clock.wallSince1970()));

    std::size_t before = session.requests.size();
    expectTaskPushError(
        [&] { provider.send(makeEvent(clock.wallSinceReference() - 301), recipient("TEAM123456"), credentials); },
        TaskPushErrorCase::invalid, "stale event");
    TaskPushRecipient badToken = recipient("TEAM123456");
    badToken.registration.token = "ABCD" + kDeviceToken.substr(4);
    expectTaskPushError([&] { provider.send(makeEvent(clock.wallSinceReference()), badToken, credentials); },
                        TaskPushErrorCase::invalid, "upper-case token");
    EXPECT_EQ(session.requests.size(), before);
}

TEST_F(APNsProviderTest, TokenCache) {
    auto sendAt = [&](double offset) {
        clock.setWall(date1970FromReference(kNow) + offset);
        provider.send(makeEvent(clock.wallSinceReference()), recipient("TEAM123456"), credentials);
        return lastToken();
    };
    const std::string first = sendAt(0);
    EXPECT_EQ(sendAt(1199), first);
    const std::string second = sendAt(1200);
    EXPECT_NE(second, first);
    EXPECT_EQ(sendAt(1100), second);  // the clock went back: still fresh

    session.answers.push_back(http::HttpResponse{403, 2, {}, R"({"reason":"InvalidProviderToken"})"});
    sendAt(1300);
    const std::string afterRefusal = sendAt(1301);
    EXPECT_NE(afterRefusal, second);

    // No answer at all: the error reaches the caller and the token stays cached.
    session.unreachable = true;
    clock.setWall(date1970FromReference(kNow) + 1302);
    EXPECT_THROW(provider.send(makeEvent(clock.wallSinceReference()), recipient("TEAM123456"), credentials),
                 http::HttpError);
    session.unreachable = false;
    EXPECT_EQ(sendAt(1303), afterRefusal);

    provider.resetToken();
    EXPECT_NE(sendAt(1304), afterRefusal);
}

TEST_F(APNsProviderTest, TokensAreNeverSharedBetweenCredentials) {
    APNsCredentials other("KEY7654321", "OTHER12345", opensslKey(dir, false));
    provider.send(makeEvent(kNow), recipient("TEAM123456"), credentials);
    const std::string mine = lastToken();
    provider.send(makeEvent(kNow), recipient("OTHER12345"), other);
    const std::string theirs = lastToken();
    EXPECT_NE(theirs, mine);
    Json header = parseJson(*base64UrlDecode(theirs.substr(0, theirs.find('.'))));
    EXPECT_EQ(header["kid"], "KEY7654321");
    provider.send(makeEvent(kNow), recipient("TEAM123456"), credentials);
    EXPECT_EQ(lastToken(), mine);  // each set keeps its own cached token
}

// ---- Against the real nghttpd over TLS, the token checked by an independent library ----

// Checks an ES256 JWT with python3-cryptography; prints the header and claims on success.
constexpr const char* kVerifyScript = R"(
import base64, json, sys
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import encode_dss_signature
token, key_file = sys.argv[1], sys.argv[2]
def unb64(text): return base64.urlsafe_b64decode(text + '=' * (-len(text) % 4))
head, claims, signature = token.split('.')
raw = unb64(signature)
assert len(raw) == 64
der = encode_dss_signature(int.from_bytes(raw[:32], 'big'), int.from_bytes(raw[32:], 'big'))
key = serialization.load_pem_public_key(open(key_file, 'rb').read())
key.verify(der, (head + '.' + claims).encode(), ec.ECDSA(hashes.SHA256()))
print(json.dumps({'header': json.loads(unb64(head)), 'claims': json.loads(unb64(claims))}))
)";

// The real HTTP/2 server, on 127.0.0.1 with a certificate made for the test, echoing each
// uploaded body and logging every header it receives.
class Nghttpd {
public:
    explicit Nghttpd(const TempDir& dir) : dir_(dir) {
        CommandResult cert =
            runCommand({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-keyout", path("server.key"), "-out", path("server.crt"), "-subj", "/CN=127.0.0.1", "-addext",
                        "subjectAltName=IP:127.0.0.1", "-days", "1"});
        EXPECT_EQ(cert.exitCode, 0) << cert.output;
        std::filesystem::create_directories(dir / "htdocs");
        int log = ::open(path("nghttpd.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        SpawnOptions options;
        options.executable = "/usr/sbin/nghttpd";
        options.arguments = {"-v",
                             "--echo-upload",
                             "-a",
                             "127.0.0.1",
                             "-d",
                             path("htdocs"),
                             "0",
                             path("server.key"),
                             path("server.crt")};
        options.descriptors = {{1, log}, {2, log}};
        child_ = ChildProcess::spawn(options);
        ::close(log);
        EXPECT_TRUE(tovrelin::testing::eventually([&] { return (port_ = listeningPort()) != 0; }));
    }
    ~Nghttpd() { child_.terminate(); }

    std::string authority() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string caFile() const { return path("server.crt"); }
    // "name: value" of every header the server received, in order.
    std::vector<std::string> receivedHeaders() const {
        std::ifstream in(path("nghttpd.log"));
        std::vector<std::string> headers;
        // Lines such as "[id=1] [  0.003] recv (stream_id=1) :path: /3/device/...".
        for (std::string text; std::getline(in, text);) {
            std::size_t start = text.find("recv (stream_id=");
            if (start == std::string::npos) continue;
            std::size_t close = text.find(") ", start);
            if (close != std::string::npos) headers.push_back(text.substr(close + 2));
        }
        return headers;
    }

private:
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

    // The port of the child's listening socket, found through its descriptors.
    int listeningPort() const {
        std::set<std::string> inodes;
        std::error_code error;
        for (const auto& entry :
             std::filesystem::directory_iterator("/proc/" + std::to_string(child_.pid()) + "/fd", error)) {
            std::string target = std::filesystem::read_symlink(entry.path(), error).string();
            if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
        }
        std::ifstream tcp("/proc/" + std::to_string(child_.pid()) + "/net/tcp");
        std::string header;
        std::getline(tcp, header);
        for (std::string text; std::getline(tcp, text);) {
            std::istringstream fields(text);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            if (state == "0A" && inodes.count(inode)) return std::stoi(local.substr(local.find(':') + 1), nullptr, 16);
        }
        return 0;
    }

    const TempDir& dir_;
    ChildProcess child_;
    int port_ = 0;
};

// Keeps what the real client got back, so the test sees the echoed body and the protocol.
class RecordingSession final : public http::HttpClient {
public:
    http::CurlHttpClient real;
    http::HttpResponse last;
    http::HttpResponse perform(const http::HttpRequest& request) override { return last = real.perform(request); }
};

TEST(APNsProviderNghttpd, SendReachesTheServerAsHttp2WithAVerifiableToken) {
    TempDir dir;
    Nghttpd server(dir);
    const std::string pem = opensslKey(dir, false);
    ASSERT_EQ(runCommand({"openssl", "ec", "-in", (dir / "sec1.pem").string(), "-pubout", "-out",
                          (dir / "public.pem").string()})
                  .exitCode,
              0);
    APNsCredentials credentials("KEY1234567", "TEAM123456", pem);
    RecordingSession session;
    ManualClock clock(std::floor(SystemClock().wallSince1970()) + 0.5);
    APNsProvider provider(session, {server.authority(), server.authority(), server.caFile()}, clock);

    TaskPushEvent event = makeEvent(clock.wallSinceReference(), TaskPushKind::attention);
    ASSERT_EQ(provider.send(event, recipient("TEAM123456"), credentials), APNsResult::delivered);
    EXPECT_EQ(session.last.httpMajorVersion, 2);
    Bytes payload = event.payload(kHomeID);
    EXPECT_EQ(session.last.body, std::string(payload.begin(), payload.end()));  // echoed by the server

    std::vector<std::string> headers = server.receivedHeaders();
    auto has = [&](const std::string& line) {
        return std::find(headers.begin(), headers.end(), line) != headers.end();
    };
    EXPECT_TRUE(has(":method: POST"));
    EXPECT_TRUE(has(":scheme: https"));
    EXPECT_TRUE(has(":path: /3/device/" + kDeviceToken));
    EXPECT_TRUE(has("apns-topic: dev.tovrelin.ios.teamteam123456"));
    EXPECT_TRUE(has("apns-push-type: alert"));
    EXPECT_TRUE(has("apns-priority: 10"));
    EXPECT_TRUE(has("apns-expiration: " + std::to_string(std::int64_t(clock.wallSince1970()) + 300)));
    EXPECT_TRUE(has("apns-collapse-id: " + kSession + ":attention"));
    std::string token;
    for (const std::string& line : headers) {
        EXPECT_FALSE(line.starts_with("content-type")) << line;
        if (line.starts_with("authorization: bearer ")) token = line.substr(22);
    }
    ASSERT_FALSE(token.empty());

    tovrelin::testing::writeFile(dir / "verify.py", std::string_view(kVerifyScript));
    CommandResult verified =
        runCommand({"/usr/bin/python3", (dir / "verify.py").string(), token, (dir / "public.pem").string()});
    ASSERT_EQ(verified.exitCode, 0) << verified.output;
    Json decoded = parseJson(verified.output);
    EXPECT_EQ(decoded["header"], (Json{{"alg", "ES256"}, {"kid", "KEY1234567"}}));
    EXPECT_EQ(decoded["claims"], (Json{{"iss", "TEAM123456"}, {"iat", std::int64_t(clock.wallSince1970())}}));

    // A signature over anything else is refused by the same check, so the pass above means something.
    std::string tampered = token;
    tampered[tampered.find('.') + 2] ^= 1;
    EXPECT_NE(runCommand({"/usr/bin/python3", (dir / "verify.py").string(), tampered, (dir / "public.pem").string()})
                  .exitCode,
              0);

    // The same provider over the kept connection: the second send shares the cached token.
    ASSERT_EQ(provider.send(makeEvent(clock.wallSinceReference()), recipient("TEAM123456"), credentials),
              APNsResult::delivered);
    headers = server.receivedHeaders();
    EXPECT_EQ(std::count(headers.begin(), headers.end(), "authorization: bearer " + token), 2);
}

// A scripted HTTP/2 server over TLS for the statuses nghttpd never gives: answers the streams
// in order with the given statuses and bodies, then exits. Prints its port first.
constexpr const char* kScriptedServer = R"(
import json, socket, ssl, sys
import h2.config, h2.connection, h2.events
cert, key, answers = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
context.set_alpn_protocols(['h2'])
listener = socket.socket()
listener.bind(('127.0.0.1', 0))
listener.listen(4)
listener.settimeout(20)
print(listener.getsockname()[1], flush=True)
index = 0
while index < len(answers):
    raw, _ = listener.accept()
    raw.settimeout(20)
    tls = context.wrap_socket(raw, server_side=True)
    connection = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=False))
    connection.initiate_connection()
    tls.sendall(connection.data_to_send())
    while index < len(answers):
        data = tls.recv(65536)
        if not data:
            break
        for event in connection.receive_data(data):
            if isinstance(event, h2.events.DataReceived):
                connection.acknowledge_received_data(event.flow_controlled_length, event.stream_id)
            elif isinstance(event, h2.events.StreamEnded):
                status, body = answers[index]
                index += 1
                body = body.encode()
                connection.send_headers(event.stream_id, [(':status', str(status)), ('content-length', str(len(body)))],
                                        end_stream=not body)
                if body:
                    connection.send_data(event.stream_id, body, end_stream=True)
        tls.sendall(connection.data_to_send())
    tls.close()
)";

class RecordingRequests final : public http::HttpClient {
public:
    http::CurlHttpClient real;
    std::vector<http::HttpRequest> requests;
    http::HttpResponse perform(const http::HttpRequest& request) override {
        requests.push_back(request);
        return real.perform(request);
    }
};

TEST(APNsProviderScriptedHttp2, StatusClassesOverRealHttp2) {
    TempDir dir;
    CommandResult cert =
        runCommand({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", (dir / "server.key").string(), "-out", (dir / "server.crt").string(), "-subj",
                    "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-days", "1"});
    ASSERT_EQ(cert.exitCode, 0) << cert.output;
    const struct {
        long status;
        std::string body;
        APNsResult result;
    } answers[] = {
        {200, "", APNsResult::delivered},
        {400, R"({"reason":"BadDeviceToken"})", APNsResult::invalidRecipient},
        {400, R"({"reason":"DeviceTokenNotForTopic"})", APNsResult::invalidRecipient},
        {400, R"({"reason":"BadTopic"})", APNsResult::configurationError},
        {400, "", APNsResult::configurationError},
        {403, R"({"reason":"InvalidProviderToken"})", APNsResult::configurationError},
        {410, R"({"reason":"Unregistered","timestamp":1})", APNsResult::invalidRecipient},
        {429, R"({"reason":"TooManyRequests"})", APNsResult::retry},
        {500, "", APNsResult::retry},
        {503, R"({"reason":"ServiceUnavailable"})", APNsResult::retry},
    };
    Json script = Json::array();
    for (const auto& answer : answers) script.push_back(Json::array({answer.status, answer.body}));
    tovrelin::testing::writeFile(dir / "server.py", std::string_view(kScriptedServer));

    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    SpawnOptions options;
    options.executable = "/usr/bin/python3";
    options.arguments = {(dir / "server.py").string(), (dir / "server.crt").string(), (dir / "server.key").string(),
                         writeJson(script)};
    options.descriptors = {{1, pipeFds[1]}};
    ChildProcess server = ChildProcess::spawn(options);
    ::close(pipeFds[1]);
    std::string portText;
    char c = 0;
    while (::read(pipeFds[0], &c, 1) == 1 && c != '\n') portText += c;
    ::close(pipeFds[0]);
    ASSERT_FALSE(portText.empty());

    const std::string authority = "127.0.0.1:" + portText;
    TempDir keys;
    APNsCredentials credentials("KEY1234567", "TEAM123456", opensslKey(keys, true));
    RecordingRequests session;
    ManualClock clock(SystemClock().wallSince1970());
    APNsProvider provider(session, {authority, authority, (dir / "server.crt").string()}, clock);
    std::string tokenBefore403;
    for (const auto& answer : answers) {
        EXPECT_EQ(provider.send(makeEvent(clock.wallSinceReference()), recipient("TEAM123456"), credentials),
                  answer.result)
            << answer.status << " " << answer.body;
        if (answer.status == 403) tokenBefore403 = headerValue(session.requests.back(), "authorization");
    }
    // The 403 dropped the cached token: the next request carried a fresh one.
    ASSERT_EQ(session.requests.size(), std::size(answers));
    EXPECT_EQ(headerValue(session.requests[0], "authorization"), tokenBefore403);
    EXPECT_NE(headerValue(session.requests[6], "authorization"), tokenBefore403);
    EXPECT_TRUE(server.wait(std::chrono::seconds(10)));
}

}  // namespace
}  // namespace tovrelin::task_channels
