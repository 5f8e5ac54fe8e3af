// Records saved and fetched per second through the CloudKit Web Services client against the local
// service, beside the same requests (the same bodies, the same single-use token followed from each
// answer) sent with plain libcurl. The client's share of the plain rate is its own cost: encoding,
// decoding and checking the answers.

#include <benchmark/benchmark.h>

#include <curl/curl.h>
#include <strings.h>

#include <stdexcept>
#include <string>

#include "base/crypto.h"
#include "platform/cloudkit/cloudkit_records.h"
#include "platform/cloudkit/cloudkit_web_database.h"
#include "platform/cloudkit/testing/cloudkit_test_server.h"

namespace {

using namespace tovrelin;
using namespace tovrelin::cloud;

constexpr int kNames = 64;
constexpr std::size_t kEnvelope = 2048;

testing::CloudKitTestServer& server() {
    static testing::CloudKitTestServer instance;
    return instance;
}

CloudRecord record(int index) {
    CloudRecord made("TovrelinCloudTask", "bench-" + std::to_string(index));
    made.set("recipientID", CloudValue::text("Tovrelin.CloudTask.bench"));
    made.set("envelope", CloudValue::bytes(crypto::randomBytes(kEnvelope)));
    return made;
}

void ClientSaveAndFetch(benchmark::State& state) {
    auto tokens = std::make_shared<MemoryWebAuthTokenStore>();
    CloudKitWebDatabase client(server().configuration(), tokens);
    client.signIn(server().issueToken("_bench-client"));
    std::vector<CloudRecord> records;
    for (int i = 0; i < kNames; ++i) records.push_back(record(i));
    int next = 0;
    for (auto _ : state) {
        const CloudRecord& r = records[next++ % kNames];
        auto saved = client.modify({r}, {}, CloudSavePolicy::allKeys, false);
        if (!saved.allSucceeded()) state.SkipWithError("save failed");
        benchmark::DoNotOptimize(client.fetch(r.recordName));
    }
    state.SetItemsProcessed(state.iterations() * 2);
    state.SetLabel("baseline=PlainCurlSaveAndFetch/real_time");
}
BENCHMARK(ClientSaveAndFetch)->Unit(benchmark::kMicrosecond)->UseRealTime();

struct Plain {
    CURL* curl = curl_easy_init();
    std::string token;
    std::string body;
    std::string nextToken;
    ~Plain() { curl_easy_cleanup(curl); }

    static size_t onBody(char* data, size_t size, size_t count, void* self) {
        static_cast<Plain*>(self)->body.append(data, size * count);
        return size * count;
    }
    static size_t onHeader(char* data, size_t size, size_t count, void* self) {
        std::string_view line(data, size * count);
        const std::string_view name = "X-Apple-CloudKit-Web-Auth-Token: ";
        if (line.size() > name.size() && strncasecmp(line.data(), name.data(), name.size()) == 0) {
            line.remove_prefix(name.size());
            while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
            static_cast<Plain*>(self)->nextToken = std::string(line);
        }
        return size * count;
    }

    void post(const std::string& path, const std::string& payload) {
        const std::string url = server().serviceURL() + "/database/1/" + testing::CloudKitTestServer::kContainer + "/" +
                                testing::CloudKitTestServer::kEnvironment + "/" + path +
                                "?ckAPIToken=" + testing::CloudKitTestServer::kApiToken +
                                "&ckWebAuthToken=" + cloudkit::percentEncode(token);
        body.clear();
        nextToken.clear();
        curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_CAINFO, server().caFile().c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
        const CURLcode result = curl_easy_perform(curl);
        curl_slist_free_all(headers);
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        if (result != CURLE_OK || status != 200 || nextToken.empty()) throw std::runtime_error("plain request failed");
        token = nextToken;
    }
};

void PlainCurlSaveAndFetch(benchmark::State& state) {
    Plain plain;
    plain.token = server().issueToken("_bench-plain");
    std::vector<std::string> saves, lookups;
    for (int i = 0; i < kNames; ++i) {
        const CloudRecord r = record(i);
        saves.push_back(writeJson(Json{{"operations", Json::array({Json{{"operationType", "forceReplace"},
                                                                        {"record", cloudkit::encodeRecord(r)}}})},
                                       {"atomic", false},
                                       {"desiredKeys", Json::array()}},
                                  {.escapeSlashes = false}));
        lookups.push_back(
            writeJson(Json{{"records", Json::array({Json{{"recordName", r.recordName}}})}}, {.escapeSlashes = false}));
    }
    int next = 0;
    for (auto _ : state) {
        const int index = next++ % kNames;
        plain.post("private/records/modify", saves[index]);
        plain.post("private/records/lookup", lookups[index]);
        benchmark::DoNotOptimize(plain.body.size());
    }
    state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(PlainCurlSaveAndFetch)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
