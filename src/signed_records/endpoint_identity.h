#pragma once
// The Mac's long-term signing key is its OpenSSH host key "host_ed25519". This turns the text of
// that file into an Ed25519 signing key, accepting only the unencrypted single-key Ed25519 form and
// only when the key is the one the host registry records.

#include <string_view>

#include "base/bytes.h"
#include "base/crypto.h"

namespace tovrelin::signed_records {

class DirectEndpointIdentity {
public:
    DirectEndpointIdentity() = delete;

    // `file` holds the bytes of the private key file, `expectedPublicKey` the registry's key line
    // ("ssh-ed25519 " and Base64, no comment). Every refusal is DirectMacProfileError::invalid.
    static crypto::Ed25519PrivateKey key(ByteView file, std::string_view expectedPublicKey);

    static constexpr std::size_t kMaximumFileSize = 4096;
};

}  // namespace tovrelin::signed_records
