#pragma once
// The web auth token kept in a slow store (the Secret Service over D-Bus) without holding up the
// request that brought it: every answer brings a new token, so writes happen on a thread of their
// own; of the tokens that arrive meanwhile only the newest is written, and one the store already
// holds is not written again. A sign-out (clear) after pending writes wins over them.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/worker_threads.h"
#include "platform/cloudkit/cloudkit_web_database.h"

namespace tovrelin::cloud {

class BackgroundWebAuthTokenStore final : public CloudKitWebAuthTokenStore {
public:
    explicit BackgroundWebAuthTokenStore(std::shared_ptr<CloudKitWebAuthTokenStore> store);
    ~BackgroundWebAuthTokenStore() override;  // writes what is pending first
    BackgroundWebAuthTokenStore(const BackgroundWebAuthTokenStore&) = delete;
    BackgroundWebAuthTokenStore& operator=(const BackgroundWebAuthTokenStore&) = delete;

    // The newest token handed in, else the store's. Throws what the store throws.
    std::optional<std::string> load() override;
    // Both return at once; a failed write is logged, and the next token is written anyway.
    void store(const std::string& token) override;
    void clear() override;
    // Waits until the store holds the newest token handed in (or its write failed).
    void flush();

private:
    using Wish = std::optional<std::string>;  // a token, or none (signed out)
    void want(Wish wish);
    void run();

    const std::shared_ptr<CloudKitWebAuthTokenStore> store_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<Wish> pending_;  // the newest wish not yet written
    std::optional<Wish> written_;  // what the store holds, when known
    bool writing_ = false;
    bool stopping_ = false;
    WorkerThreads thread_;  // last: started once the rest is ready
};

}  // namespace tovrelin::cloud
