// The push sender's own cost per send, with the network left out: minting a provider token
// (which parses the PEM key anew each time) against a bare ES256 signature with a parsed key,
// and a whole send with a cached token (checks, request and payload building) against the
// payload alone.

#include <benchmark/benchmark.h>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/testing/openssl_cli.h"
#include "task_channels/apns_provider.h"

namespace {

using namespace tovrelin;
using namespace tovrelin::task_channels;
using namespace tovrelin::terminal;

const std::string kSession = "tovrelin-claude-aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
const std::string kHomeID = base64Encode(Bytes(32, 0x42));

std::string pemKey() {
    tovrelin::testing::TempDir dir;
    const std::string file = (dir / "key.pem").string();
    tovrelin::testing::runCommand(
        {"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", file});
    Bytes pem = tovrelin::testing::readFile(file);
    return std::string(pem.begin(), pem.end());
}

const std::string& key() {
    static const std::string pem = pemKey();
    return pem;
}

// Answers every request at once, as a service that delivers everything would.
class AcceptingSession final : public http::HttpClient {
public:
    http::HttpResponse perform(const http::HttpRequest& request) override {
        benchmark::DoNotOptimize(request.body.data());
        return http::HttpResponse{200, 2, {}, ""};
    }
};

void BM_TokenMint(benchmark::State& state) {
    APNsCredentials credentials("KEY1234567", "TEAM123456", key());
    double now = 1'800'000'000;
    for (auto _ : state) benchmark::DoNotOptimize(credentials.token(now++));
}

void BM_BareSignatureBaseline(benchmark::State& state) {
    crypto::P256PrivateKey parsed = crypto::P256PrivateKey::fromPEM(key());
    const Bytes input =
        toBytes("eyJhbGciOiJFUzI1NiIsImtpZCI6IktFWTEyMzQ1NjcifQ.eyJpYXQiOjE4MDAwMDAwMDAsImlzcyI6IlRFQU0xMjM0NTYifQ");
    for (auto _ : state) benchmark::DoNotOptimize(parsed.signRaw(input));
}

void BM_SendWithCachedToken(benchmark::State& state) {
    AcceptingSession session;
    APNsProvider provider(session);
    APNsCredentials credentials("KEY1234567", "TEAM123456", key());
    TaskPushRecipient recipient{
        TaskPushRegistration{Uuid::random(), std::string(64, 'c'), TaskPushRegistration::Environment::production,
                             kHomeID, "dev.tovrelin.ios.teamteam123456"},
        "10.77.88.5", 0};
    TaskPushEvent event(kSession, TaskPushKind::completed, std::string("turn-1"), SystemClock().wallSinceReference(),
                        Uuid::random());
    for (auto _ : state) benchmark::DoNotOptimize(provider.send(event, recipient, credentials));
}

void BM_PayloadBaseline(benchmark::State& state) {
    TaskPushEvent event(kSession, TaskPushKind::completed, std::string("turn-1"), SystemClock().wallSinceReference(),
                        Uuid::random());
    for (auto _ : state) benchmark::DoNotOptimize(event.payload(kHomeID));
}

BENCHMARK(BM_TokenMint)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareSignatureBaseline)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SendWithCachedToken)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PayloadBaseline)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
