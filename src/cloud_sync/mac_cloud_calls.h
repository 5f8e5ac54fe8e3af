#pragma once
// What both cloud loops need to keep the main loop free while they wait for the record database,
// which may be a web service (tens of milliseconds to the request's time limit per call) or a file
// that is synced to disk on every write:
// - MacCloudCalls runs each database call on a serial queue of the loop's own and hands its value
//   or its error back to the main loop;
// - MacCloudPassLoop runs such passes one after another, the next one an interval after the last
//   one ended.

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/main_loop.h"
#include "platform/cloud/cloud_database.h"

namespace tovrelin::cloud_sync {

// The outcome of one database call, as the main loop receives it.
template <class T>
class MacCloudCallResult {
public:
    explicit MacCloudCallResult(std::variant<T, std::exception_ptr> outcome) : outcome_(std::move(outcome)) {}
    // The call's value; throws the call's error.
    T& get() {
        if (auto* error = std::get_if<std::exception_ptr>(&outcome_)) std::rethrow_exception(*error);
        return std::get<T>(outcome_);
    }

private:
    std::variant<T, std::exception_ptr> outcome_;
};

class MacCloudCalls {
public:
    // The loop and the database outlive this object.
    MacCloudCalls(MainLoop& loop, cloud::CloudDatabase& database, std::string queueLabel)
        : loop_(loop), database_(database), queue_(std::move(queueLabel)) {}
    // Calls not yet begun are dropped and no answer reaches the loop any more; a call already on
    // its way is let finish (a database call cannot be interrupted).
    ~MacCloudCalls() { life_.reset(); }
    MacCloudCalls(const MacCloudCalls&) = delete;
    MacCloudCalls& operator=(const MacCloudCalls&) = delete;

    // On the main loop: `call(database)` runs on the queue, after the calls asked for before it;
    // then `then(MacCloudCallResult<T>&)` runs on the loop, unless this object is gone by then.
    template <class Call, class Then>
    void run(Call call, Then then) {
        using T = std::invoke_result_t<Call&, cloud::CloudDatabase&>;
        std::weak_ptr<char> life = life_;
        queue_.async([&loop = loop_, &database = database_, life, call = std::move(call), then = std::move(then)] {
            if (life.expired()) return;
            std::variant<T, std::exception_ptr> outcome = std::exception_ptr();
            try {
                outcome.template emplace<T>(call(database));
            } catch (...) {
                outcome = std::current_exception();
            }
            loop.post([life, then, outcome = std::move(outcome)]() mutable {
                if (life.expired()) return;
                MacCloudCallResult<T> result(std::move(outcome));
                then(result);
            });
        });
    }

private:
    MainLoop& loop_;
    cloud::CloudDatabase& database_;
    std::shared_ptr<char> life_ = std::make_shared<char>();
    // Last: joined first, so the call on its way finishes while everything it uses still exists.
    SerialQueue queue_;
};

class MacCloudPassLoop {
public:
    // A pass calls `done` on the main loop once it has ended, whatever happened.
    using Pass = std::function<void(std::function<void()> done)>;

    // The first pass runs at once (posted to `loop`), each next one `interval` after the one
    // before ended, so passes never overlap. Ends when cancelled or destroyed: a pass on its way
    // then finishes, and no other begins.
    MacCloudPassLoop(MainLoop& loop, std::chrono::milliseconds interval, Pass pass);
    ~MacCloudPassLoop() { cancel(); }
    MacCloudPassLoop(const MacCloudPassLoop&) = delete;
    MacCloudPassLoop& operator=(const MacCloudPassLoop&) = delete;

    // On the main loop.
    void cancel();

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace tovrelin::cloud_sync
