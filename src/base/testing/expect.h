#pragma once
// Small assertions shared by the test programs.

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <thread>
#include <type_traits>

#include "base/errors.h"

namespace tovrelin::testing {

// `action` must throw the error enumeration's `expected` case.
template <class Case>
void expectCase(const std::function<void()>& action, Case expected) {
    try {
        action();
        ADD_FAILURE() << "no error thrown";
    } catch (const CaseError<Case>& error) {
        EXPECT_EQ(error.errorCase(), expected) << error.what();
    }
}

// Polls `condition` until it holds or `limit` passes; for state that another process or thread
// changes, never for deadlines an injected clock could advance.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

// Runs `work` on a fresh thread after `enter` has prepared that thread (joined a namespace,
// changed its user, ...), and hands back its result or exception. The calling thread is untouched.
template <class Enter, class F>
auto runOnPreparedThread(Enter&& enter, F&& work) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    std::exception_ptr failure;
    std::conditional_t<std::is_void_v<R>, int, std::optional<R>> result{};
    std::thread thread([&] {
        try {
            enter();
            if constexpr (std::is_void_v<R>) {
                work();
            } else {
                result.emplace(work());
            }
        } catch (...) {
            failure = std::current_exception();
        }
    });
    thread.join();
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<R>) return std::move(*result);
}

}  // namespace tovrelin::testing
