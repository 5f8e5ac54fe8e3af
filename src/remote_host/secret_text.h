#pragma once
// Text that must not outlive its use (an unlock password): overwritten before its memory is let go.

#include <openssl/crypto.h>

#include <string>
#include <string_view>

namespace tovrelin::remote_host {

// Overwrites the text's bytes, then empties it.
inline void wipeText(std::string& text) {
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

class SecretText {
public:
    explicit SecretText(std::string_view text) {
        value_.reserve(text.size());  // one allocation, so no copy is left behind by growing
        value_.append(text);
    }
    ~SecretText() { wipe(); }
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;

    const std::string& value() const { return value_; }
    void wipe() { wipeText(value_); }

private:
    std::string value_;
};

}  // namespace tovrelin::remote_host
