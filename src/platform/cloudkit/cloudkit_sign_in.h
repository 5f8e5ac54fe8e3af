#pragma once
// The end of a sign-in in the user's browser: the service's sign-in page redirects to a loopback
// address of ours with the web auth token in the query ("ckWebAuthToken"). The listener takes
// one token and closes; it listens on 127.0.0.1 only and for a short while. Blocking: run it on
// a worker, never on the main loop.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/cloudkit/cloudkit_web_database.h"

namespace tovrelin::cloud {

class CloudKitSignInListener {
public:
    static constexpr const char* kPath = "/cloudkit-sign-in";

    // How long one connection may take to bring its request.
    static constexpr std::chrono::milliseconds kRequestWait{5000};

    // Listens on 127.0.0.1:`port` (0: any free port). Throws CloudError (internalError) when it
    // cannot.
    explicit CloudKitSignInListener(std::uint16_t port = 0, std::chrono::milliseconds requestWait = kRequestWait);
    ~CloudKitSignInListener();
    CloudKitSignInListener(const CloudKitSignInListener&) = delete;
    CloudKitSignInListener& operator=(const CloudKitSignInListener&) = delete;

    std::uint16_t port() const { return port_; }
    // The address the sign-in page sends the browser back to.
    std::string redirectURL() const;

    // Waits for the browser's request that brings a token, answers it and stops listening.
    // Requests without a token (a browser's icon request) are answered and waited past, and so is
    // any from a connection whose other end is not this user's (403); however many of those
    // there are, they take no place of this user's connections. Each connection is read on its
    // own: one that brings no whole request within its `requestWait` is answered with what it
    // brought and closed, and none holds up the others. nullopt when no token came within
    // `timeout`.
    std::optional<std::string> waitForToken(std::chrono::milliseconds timeout);
    // From any thread: a wait in progress, or the next one, ends at once without a token.
    void cancel();
    bool cancelled() const { return cancelled_.load(); }

private:
    int fd_ = -1;
    int wake_[2] = {-1, -1};
    std::atomic<bool> cancelled_ = false;
    std::uint16_t port_ = 0;
    std::chrono::milliseconds requestWait_;
};

// One sign-in: asks the service for its sign-in address, has `openURL` show it in the user's
// browser, waits on `listener` for the token the sign-in page sends back and signs `database` in.
// false when no token came within `timeout`. Throws CloudError when the service cannot be asked.
// Blocking: run it on a worker.
bool signInThroughBrowser(CloudKitWebDatabase& database, CloudKitSignInListener& listener,
                          const std::function<void(const std::string&)>& openURL, std::chrono::milliseconds timeout);

}  // namespace tovrelin::cloud
