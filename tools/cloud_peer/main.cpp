// cloud_peer: plays a phone's side of the cloud record database. It opens the same SQLite file as
// the Mac, or signs in to the same CloudKit Web Services private database, and either leaves a
// signed punch request, waits for the Mac's offer and checks it against the host key pinned at
// pairing, or reads and checks the Mac's two endpoint records.
//
//   cloud_peer request  DATABASE --mac-id UUID --device-id UUID --device-key-file PATH
//                       --host IPV4 --port N [--request-id UUID] [--secret HEX]
//   cloud_peer offer    DATABASE --mac-id UUID --device-id UUID --request-id UUID
//                       --host-key LINE [--polls N] [--poll-interval-ms N]
//   cloud_peer endpoint DATABASE --mac-id UUID --host-key LINE
//
// DATABASE is either --database PATH (the SQLite file) or the web service:
//   --cloudkit-url URL --cloudkit-ca PEM --cloudkit-container ID --cloudkit-environment ENV
//   --cloudkit-api-token-file PATH --cloudkit-token-file PATH
// (the records are those of the private database's default zone, where a phone keeps them)
// The token file holds the device's web auth token and is rewritten (0600) with each next token,
// so that the next run goes on from it; tokens never appear on the command line.
//
// The device key file holds the 32-byte Ed25519 seed in Base64. --secret gives the request's 16-byte
// punch secret (a punching peer must know it); a random one otherwise. Output, one line per result:
//   request <UUID>            the request written
//   offer <JSON>              an offer that verified
//   endpoint <v1|v2> <JSON>   a record that verified
// Exit status: 0 done, 1 a record failed its check, 2 bad usage, 3 anything else, 4 no offer came.

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "base/base64.h"
#include "base/clock.h"
#include "base/crypto.h"
#include "base/json.h"
#include "signed_records/endpoint_update.h"
#include "signed_records/punch_records.h"
#include "base/fs.h"
#include "platform/cloud/sqlite_cloud_database.h"
#include "platform/cloudkit/cloudkit_web_database.h"

using namespace tovrelin;
using namespace tovrelin::signed_records;
using namespace tovrelin::cloud;

namespace {

[[noreturn]] void usage(const std::string& problem) {
    std::cerr << "cloud_peer: " << problem << "\n"
              << "usage: cloud_peer request|offer|endpoint --database PATH|--cloudkit-... --mac-id UUID [options]\n";
    std::exit(2);
}

struct Arguments {
    std::string command;
    std::map<std::string, std::string> values;

    const std::string& need(const std::string& name) const {
        auto found = values.find(name);
        if (found == values.end()) usage("missing --" + name);
        return found->second;
    }
    std::optional<std::string> maybe(const std::string& name) const {
        auto found = values.find(name);
        if (found == values.end()) return std::nullopt;
        return found->second;
    }
    Uuid uuid(const std::string& name) const {
        auto value = Uuid::parse(need(name));
        if (!value) usage("--" + name + " is not a UUID");
        return *value;
    }
    long number(const std::string& name, long fallback) const {
        auto text = maybe(name);
        if (!text) return fallback;
        try {
            return std::stol(*text);
        } catch (const std::exception&) {
            usage("--" + name + " is not a number");
        }
    }
};

Arguments parse(int argc, char** argv) {
    if (argc < 2) usage("no command");
    Arguments arguments;
    arguments.command = argv[1];
    for (int i = 2; i < argc; i += 2) {
        std::string name = argv[i];
        if (name.rfind("--", 0) != 0 || i + 1 >= argc) usage("expected --name value at " + name);
        arguments.values[name.substr(2)] = argv[i + 1];
    }
    return arguments;
}

double now() { return Clock::system().wallSinceReference(); }

std::string readSecretFile(const std::string& path) {
    auto bytes = fs::readFile(path);
    if (!bytes) usage("cannot read " + path);
    std::string text(bytes->begin(), bytes->end());
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// The device's web auth token, carried from run to run in a private file.
class FileTokens final : public CloudKitWebAuthTokenStore {
public:
    explicit FileTokens(std::string path) : path_(std::move(path)) {}
    std::optional<std::string> load() override {
        const std::string token = readSecretFile(path_);
        if (token.empty()) return std::nullopt;
        return token;
    }
    void store(const std::string& token) override { fs::atomicWrite(path_, toBytes(token), 0600); }
    void clear() override { fs::atomicWrite(path_, Bytes{}, 0600); }

private:
    std::string path_;
};

std::unique_ptr<CloudDatabase> openDatabase(const Arguments& arguments) {
    if (!arguments.maybe("cloudkit-url")) return std::make_unique<SqliteCloudDatabase>(arguments.need("database"));
    CloudKitWebConfiguration configuration;
    configuration.serviceURL = arguments.need("cloudkit-url");
    configuration.caFile = arguments.need("cloudkit-ca");
    configuration.containerID = arguments.need("cloudkit-container");
    configuration.environment = arguments.need("cloudkit-environment");
    configuration.apiToken = readSecretFile(arguments.need("cloudkit-api-token-file"));
    return std::make_unique<CloudKitWebDatabase>(configuration,
                                                 std::make_shared<FileTokens>(arguments.need("cloudkit-token-file")));
}

int request(const Arguments& arguments, CloudDatabase& database) {
    std::ifstream file(arguments.need("device-key-file"));
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    auto seed = base64Decode(text);
    if (!seed || seed->size() != 32) usage("the device key file holds no 32-byte Base64 seed");
    const auto key = crypto::Ed25519PrivateKey::fromRaw(*seed);
    const Uuid macID = arguments.uuid("mac-id");
    const Uuid deviceID = arguments.uuid("device-id");
    const Uuid requestID = arguments.maybe("request-id") ? arguments.uuid("request-id") : Uuid::random();
    const long port = arguments.number("port", -1);
    if (port < 1 || port > 65535) usage("--port must be 1 to 65535");
    std::optional<Bytes> secret;
    if (auto text = arguments.maybe("secret")) {
        try {
            secret = hexDecode(*text);
        } catch (const Error&) {
            usage("--secret is not hexadecimal");
        }
        if (secret->size() != DirectPunchLimits::secretBytes) usage("--secret must be 16 bytes");
    }
    const auto made = DirectPunchRequest::make(macID, deviceID, arguments.need("host"),
                                               static_cast<std::uint16_t>(port), key, now(), requestID, secret);
    CloudRecord record("TovrelinCloudTask", DirectPunchRequest::recordName(macID, deviceID));
    record.set("recipientID", CloudValue::text("Tovrelin.PunchRequest.v1"));
    record.set("envelope", CloudValue::bytes(writeJsonBytes(made.toJson())));
    const auto result = database.modify({record}, {}, CloudSavePolicy::allKeys, true);
    if (!result.allSucceeded()) throw std::get<CloudError>(result.saved.front().second);
    std::cout << "request " << requestID.string() << std::endl;
    return 0;
}

int offer(const Arguments& arguments, CloudDatabase& database) {
    const Uuid macID = arguments.uuid("mac-id");
    const Uuid deviceID = arguments.uuid("device-id");
    const Uuid requestID = arguments.uuid("request-id");
    const std::string& hostKey = arguments.need("host-key");
    const long polls = arguments.number("polls", 1);
    const auto interval = std::chrono::milliseconds(arguments.number("poll-interval-ms", 200));
    for (long attempt = 0; attempt < polls; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(interval);
        CloudRecord record;
        try {
            record = database.fetch(DirectPunchOffer::recordName(macID, deviceID));
        } catch (const CloudError& error) {
            if (error.code() == CloudErrorCode::unknownItem) continue;
            throw;
        }
        const std::string* category = record.text("recipientID");
        const Bytes* envelope = record.bytes("envelope");
        if (!category || *category != "Tovrelin.PunchOffer.v1" || !envelope) {
            std::cerr << "cloud_peer: the offer record has the wrong shape\n";
            return 1;
        }
        const auto made = DirectPunchOffer::fromJson(parseJson(*envelope));
        // An offer left for an earlier request is not this one's answer yet.
        if (made.requestID != requestID) continue;
        try {
            made.validate(macID, deviceID, requestID, hostKey, now());
        } catch (const Error& error) {
            std::cerr << "cloud_peer: the offer does not verify: " << error.what() << "\n";
            return 1;
        }
        std::cout << "offer " << writeJson(made.toJson()) << std::endl;
        return 0;
    }
    return 4;
}

int endpoint(const Arguments& arguments, CloudDatabase& database) {
    const Uuid macID = arguments.uuid("mac-id");
    const std::string& hostKey = arguments.need("host-key");
    for (const auto& [label, name] : {std::pair{"v1", DirectEndpointUpdate::recordName(macID)},
                                      std::pair{"v2", DirectEndpointUpdate::lanRecordName(macID)}}) {
        const CloudRecord record = database.fetch(name);
        const Bytes* envelope = record.bytes("envelope");
        if (!envelope) return 1;
        const auto update = DirectEndpointUpdate::fromJson(parseJson(*envelope));
        try {
            update.validate(macID, hostKey, now(), true);
        } catch (const Error& error) {
            std::cerr << "cloud_peer: endpoint " << label << " does not verify: " << error.what() << "\n";
            return 1;
        }
        std::cout << "endpoint " << label << " " << writeJson(update.toJson()) << std::endl;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const Arguments arguments = parse(argc, argv);
    try {
        const auto database = openDatabase(arguments);
        if (arguments.command == "request") return request(arguments, *database);
        if (arguments.command == "offer") return offer(arguments, *database);
        if (arguments.command == "endpoint") return endpoint(arguments, *database);
        usage("unknown command " + arguments.command);
    } catch (const std::exception& error) {
        std::cerr << "cloud_peer: " << error.what() << "\n";
        return 3;
    }
}
