// Writer and strict reader speed over a signed-claim-sized record and a list of a thousand of them.

#include <benchmark/benchmark.h>

#include "base/base64.h"
#include "base/json.h"

namespace {

using tovrelin::Bytes;
using tovrelin::Json;
using tovrelin::JsonObjectReader;

Json claim(int index) {
    Bytes key(32);
    Bytes signature(64);
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + index);
    for (std::size_t i = 0; i < signature.size(); ++i) signature[i] = static_cast<std::uint8_t>(i * 13 + index);
    return Json{
        {"deviceID", "E621E1F8-C36C-495A-93FC-0C247A3E6E5F"},
        {"hostID", "0B7E4C2A-91D3-4F6B-8A5E-3C2D1F0E9A8B"},
        {"publicKey", tovrelin::base64Encode(key)},
        {"signature", tovrelin::base64Encode(signature)},
        {"issuedAt", 778000000.25 + index},
        {"expiresAt", 778000600.125 + index},
        {"port", 49152 + index % 1000},
        {"route", {{"address", "192.168.1.20"}, {"kind", "lan"}, {"name", "living/room"}}},
    };
}

Json claimList() {
    Json list = Json::array();
    for (int i = 0; i < 1000; ++i) list.push_back(claim(i));
    return list;
}

// Reads every member the way a verifier would, so the strict getters are part of the cost.
double readClaim(const Json& value) {
    JsonObjectReader reader(value, "claim");
    double sum = reader.number("issuedAt") + reader.number("expiresAt");
    sum += static_cast<double>(reader.integer("port", 1, 65535));
    sum += static_cast<double>(reader.uuid("deviceID").bytes[0] + reader.uuid("hostID").bytes[0]);
    sum += static_cast<double>(reader.base64("publicKey").size() + reader.base64("signature").size());
    JsonObjectReader route = reader.object("route");
    sum +=
        static_cast<double>(route.string("address").size() + route.string("kind").size() + route.string("name").size());
    return sum;
}

void writeOne(benchmark::State& state) {
    Json value = claim(1);
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string text = tovrelin::writeJson(value);
        bytes += text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void readOne(benchmark::State& state) {
    std::string text = tovrelin::writeJson(claim(1));
    for (auto _ : state) {
        benchmark::DoNotOptimize(readClaim(tovrelin::parseJson(text)));
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

void writeList(benchmark::State& state) {
    Json value = claimList();
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string text = tovrelin::writeJson(value);
        bytes += text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(value.size()));
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void readList(benchmark::State& state) {
    std::string text = tovrelin::writeJson(claimList());
    std::int64_t records = 0;
    for (auto _ : state) {
        Json value = tovrelin::parseJson(text);
        double sum = 0;
        for (const Json& element : value) sum += readClaim(element);
        records += static_cast<std::int64_t>(value.size());
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(records);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}

BENCHMARK(writeOne)->Name("json/write/claim");
BENCHMARK(readOne)->Name("json/read/claim");
BENCHMARK(writeList)->Name("json/write/1000-claims");
BENCHMARK(readList)->Name("json/read/1000-claims");

}  // namespace

BENCHMARK_MAIN();
