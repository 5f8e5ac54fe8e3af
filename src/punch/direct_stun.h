#pragma once
// The small part of STUN the punch needs: one Binding request per server and a strict parser of
// the success response, bounds-checked against the end of the datagram.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"

namespace tovrelin::punch {

namespace DirectSTUN {

struct Server {
    std::string host;
    std::uint16_t port;
};

struct MappedAddress {
    std::string host;  // dotted decimal
    std::uint16_t port;
    bool operator==(const MappedAddress&) const = default;
};

// Two public servers, tried in order.
const std::vector<Server>& servers();

// transactionID must be 12 bytes.
Bytes bindingRequest(ByteView transactionID);

// The XOR-MAPPED-ADDRESS of a Binding success response for this transaction (the first one), or
// else the last MAPPED-ADDRESS; nothing for anything else.
std::optional<MappedAddress> mappedAddress(ByteView datagram, ByteView transactionID);

}  // namespace DirectSTUN

}  // namespace tovrelin::punch
