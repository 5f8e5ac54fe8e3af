// The first byte picks what reads the rest (its value modulo 3):
// 0: sshd log output fed to the parser in arbitrary chunks, built from the input as a list of
//    operations so that even random input often reaches the accepted-login line and its edges.
//    Whatever arrives, the parser reports at most one event per call, at most one accepted login
//    in its life, nothing after it failed, and never holds more than one line of pending bytes.
// 1: a stored login record as JSON; one that decodes is written and read back unchanged.
// 2: notices of outside logins, as (device, address, time step) triples; a notice is posted once
//    per device and address within the interval, and the table stays bounded.

#include <cmath>
#include <cstdint>
#include <limits>
#include <cstdlib>
#include <string>

#include "ssh_access/ssh_authentication.h"

using tovrelin::ByteView;
using tovrelin::ssh_access::DirectExternalAccessNoticePolicy;
using tovrelin::ssh_access::DirectSSHAuthentication;
using tovrelin::ssh_access::DirectSSHAuthenticationParser;

namespace {

const std::string kLine =
    "Accepted publickey for ada from 127.0.0.1 port 40022 ssh2: ED25519 "
    "SHA256:fK1qU8bJ0yG2vLx7nR5tW9pZ3cA6dE4hM0oS8iQ2uVw";

void check(bool condition) {
    if (!condition) std::abort();
}

void authenticationRecord(const std::uint8_t* data, std::size_t size) {
    try {
        const auto record = DirectSSHAuthentication::fromJson(tovrelin::parseJson(ByteView(data, size)));
        check(DirectSSHAuthentication::fromJson(record.toJson()).toJson() == record.toJson());
    } catch (const tovrelin::JsonError&) {
    }
}

void notices(const std::uint8_t* data, std::size_t size) {
    DirectExternalAccessNoticePolicy policy;
    double now = 0;
    for (std::size_t index = 0; index + 2 < size; index += 3) {
        tovrelin::Uuid device;
        device.bytes[0] = data[index] & 3;
        std::string address = "203.0.113." + std::to_string(data[index + 1] % 5);
        if (data[index + 1] >= 250) address.assign(data[index + 1] - 120, 'x');  // 130 to 135 bytes
        const std::uint8_t step = data[index + 2];
        now += step < 200 ? step * 20.0 : (step < 250 ? -step : std::numeric_limits<double>::quiet_NaN());
        const bool posted = policy.shouldNotify(device, address, now);
        if (posted) check(!policy.shouldNotify(device, address, now));
        if (std::isnan(now)) now = 0;
        check(policy.size() <= DirectExternalAccessNoticePolicy::kMaximumKeys);
    }
}

void logOutput(const std::uint8_t* data, std::size_t size) {
    DirectSSHAuthenticationParser parser("ada", "127.0.0.1", 40022);
    std::size_t accepted = 0;
    std::size_t index = 0;
    while (index < size) {
        const std::uint8_t op = data[index++];
        const std::size_t length = index < size ? data[index++] : 0;
        std::string chunk;
        switch (op % 5) {
            case 0:  // a piece of the accepted line
                chunk = kLine.substr(0, std::min<std::size_t>(length, kLine.size()));
                break;
            case 1: {  // raw bytes from the input
                const std::size_t take = std::min(length, size - index);
                chunk.assign(reinterpret_cast<const char*>(data + index), take);
                index += take;
                break;
            }
            case 2: chunk = (length % 2 == 0) ? "\r\n" : "\n"; break;
            case 3:  // a long run of filler
                chunk.assign(length * 16, static_cast<char>('a' + length % 26));
                break;
            default:  // the whole line with one byte changed
                chunk = kLine;
                chunk[length % chunk.size()] = static_cast<char>(op);
                chunk += "\n";
                break;
        }
        const bool wasInvalid = parser.isInvalid();
        const auto events = parser.consume(ByteView(reinterpret_cast<const std::uint8_t*>(chunk.data()), chunk.size()));
        check(events.size() <= 1);
        if (wasInvalid) check(events.empty());
        for (const auto& event : events) {
            if (event.kind == DirectSSHAuthenticationParser::Event::Kind::accepted) {
                ++accepted;
                check(event.fingerprint.size() == 50 && event.fingerprint.rfind("SHA256:", 0) == 0);
            } else {
                check(parser.isInvalid() && !parser.fingerprint());
            }
        }
        check(accepted <= 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    switch (data[0] % 3) {
        case 0: logOutput(data + 1, size - 1); break;
        case 1: authenticationRecord(data + 1, size - 1); break;
        default: notices(data + 1, size - 1); break;
    }
    return 0;
}
