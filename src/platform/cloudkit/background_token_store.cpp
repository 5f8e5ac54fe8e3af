/*
 * Hands tokens and sign-outs to a slower store from a worker thread, so that handing one over does
 * not wait for the write. Callers replace a single pending slot under the mutex; the worker
 * empties the slot, releases the mutex while it writes, then records the outcome. One condition
 * variable signals these changes, and load() and flush() sleep on it until the state they need is
 * settled.
 */
#include "platform/cloudkit/background_token_store.h"

#include "base/log.h"

namespace tovrelin::cloud {

namespace {

const Logger& logger() {
    static const Logger log("dev.tovrelin", "cloud");
    return log;
}

}  // namespace

BackgroundWebAuthTokenStore::BackgroundWebAuthTokenStore(std::shared_ptr<CloudKitWebAuthTokenStore> store)
    : store_(std::move(store)) {
    if (!store_) throw CloudError(CloudErrorCode::invalidArguments, "no token store to write to");
    // Drained: what it writes is the user's sign-in (or sign-out).
    thread_.start(
        "tovrelin-tokens", [this](std::stop_token) { run(); }, WorkerThreads::AtEnd::drain);
}

BackgroundWebAuthTokenStore::~BackgroundWebAuthTokenStore() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex, so the worker cannot miss it between testing its condition and
        // going to sleep.
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.end();
}

std::optional<std::string> BackgroundWebAuthTokenStore::load() {
    {
        std::unique_lock lock(mutex_);
        // A pending wish answers at once; during a write with none pending, the outcome is not yet
        // known, so the read waits for it.
        changed_.wait(lock, [&] { return !writing_ || pending_; });
        if (pending_) return *pending_;
        if (written_) return *written_;
    }
    auto stored = store_->load();
    std::lock_guard lock(mutex_);
    if (!pending_ && !writing_) written_ = stored;
    return stored;
}

void BackgroundWebAuthTokenStore::store(const std::string& token) { want(token); }

void BackgroundWebAuthTokenStore::clear() { want(std::nullopt); }

void BackgroundWebAuthTokenStore::want(Wish wish) {
    {
        std::lock_guard lock(mutex_);
        pending_ = std::move(wish);
    }
    changed_.notify_all();
}

void BackgroundWebAuthTokenStore::flush() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !pending_ && !writing_; });
}

void BackgroundWebAuthTokenStore::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return pending_ || stopping_; });
        if (!pending_) return;  // stopping, with everything written
        Wish wish = std::move(*pending_);
        pending_.reset();
        if (written_ == wish) {
            // The slot is empty again, which may be just what a flush() is waiting for.
            changed_.notify_all();
            continue;
        }
        // Set in the same locked stretch that emptied the slot, so flush() cannot see an idle
        // moment before the write.
        writing_ = true;
        lock.unlock();
        bool done = false;
        try {
            if (wish) {
                store_->store(*wish);
            } else {
                store_->clear();
            }
            done = true;
        } catch (const std::exception& error) {
            logger().error(std::string(wish ? "cannot keep the cloud sign-in: " : "cannot forget the cloud sign-in: ") +
                           error.what());
        }
        lock.lock();
        writing_ = false;
        if (done) {
            written_ = std::move(wish);
        } else {
            written_.reset();  // unknown: the next wish is written whatever it is
        }
        changed_.notify_all();
    }
}

}  // namespace tovrelin::cloud
