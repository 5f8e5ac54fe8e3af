#pragma once
// A published value: subscribers are called, on the owner's loop, after every assignment.
// Subscriptions end when their token is destroyed.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>

namespace tovrelin {

class Subscription {
public:
    Subscription() = default;
    explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
    Subscription(Subscription&& other) noexcept : cancel_(std::exchange(other.cancel_, nullptr)) {}
    Subscription& operator=(Subscription&& other) noexcept {
        if (this != &other) {
            cancel();
            cancel_ = std::exchange(other.cancel_, nullptr);
        }
        return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { cancel(); }
    void cancel() {
        if (cancel_) std::exchange(cancel_, nullptr)();
    }

private:
    std::function<void()> cancel_;
};

template <class T>
class Published {
public:
    Published() : observers_(std::make_shared<Observers>()) {}
    explicit Published(T initial) : value_(std::move(initial)), observers_(std::make_shared<Observers>()) {}

    const T& get() const { return value_; }
    const T& operator*() const { return value_; }
    const T* operator->() const { return &value_; }

    void set(T value) {
        value_ = std::move(value);
        // Copy first: an observer may subscribe or unsubscribe while being called.
        auto current = observers_->callbacks;
        for (auto& [id, callback] : current) {
            if (observers_->callbacks.count(id)) callback(value_);
        }
    }
    Published& operator=(T value) {
        set(std::move(value));
        return *this;
    }

    // The observer is not called with the current value; read get() for that.
    [[nodiscard]] Subscription subscribe(std::function<void(const T&)> observer) {
        auto id = ++observers_->nextId;
        observers_->callbacks.emplace(id, std::move(observer));
        std::weak_ptr<Observers> weak = observers_;
        return Subscription([weak, id] {
            if (auto observers = weak.lock()) observers->callbacks.erase(id);
        });
    }

private:
    struct Observers {
        std::uint64_t nextId = 0;
        std::map<std::uint64_t, std::function<void(const T&)>> callbacks;
    };
    T value_{};
    std::shared_ptr<Observers> observers_;
};

}  // namespace tovrelin
