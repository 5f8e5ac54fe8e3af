/*
 * Builds tagged cloud values, looks them up by key in records, and tells subscribers when the
 * account changes. A value's kind is set once by its factory and decides which accessor answers,
 * so reading it as another kind gives nothing instead of a conversion. Subscribers live in a
 * shared, mutex-guarded state that the cancelling functions reach only weakly.
 */
#include "platform/cloud/cloud_database.h"

#include <mutex>

namespace tovrelin::cloud {

CloudValue CloudValue::text(std::string value) {
    CloudValue v;
    v.kind_ = Kind::text;
    v.text_ = std::move(value);
    return v;
}

CloudValue CloudValue::bytes(Bytes value) {
    CloudValue v;
    v.kind_ = Kind::bytes;
    v.bytes_ = std::move(value);
    return v;
}

CloudValue CloudValue::integer(std::int64_t value) {
    CloudValue v;
    v.kind_ = Kind::integer;
    v.integer_ = value;
    return v;
}

CloudValue CloudValue::real(double value) {
    CloudValue v;
    v.kind_ = Kind::real;
    v.number_ = value;
    return v;
}

// Shares number_ with real(), so only the kind tells them apart: date(5.0) gives 5.0 from asDate()
// and nullopt from asReal().
CloudValue CloudValue::date(double secondsSinceReference) {
    CloudValue v;
    v.kind_ = Kind::date;
    v.number_ = secondsSinceReference;
    return v;
}

CloudValue CloudValue::list(std::vector<CloudValue> values) {
    CloudValue v;
    v.kind_ = Kind::list;
    v.list_ = std::move(values);
    return v;
}

std::optional<std::int64_t> CloudValue::asInteger() const {
    if (kind_ != Kind::integer) return std::nullopt;
    return integer_;
}

std::optional<double> CloudValue::asReal() const {
    if (kind_ != Kind::real) return std::nullopt;
    return number_;
}

std::optional<double> CloudValue::asDate() const {
    if (kind_ != Kind::date) return std::nullopt;
    return number_;
}

// The pointer leads into this record's own fields, so it must not outlive the record or that
// entry.
const CloudValue* CloudRecord::field(std::string_view key) const {
    auto found = fields.find(key);
    return found == fields.end() ? nullptr : &found->second;
}

const std::string* CloudRecord::text(std::string_view key) const {
    const CloudValue* value = field(key);
    return value ? value->asText() : nullptr;
}

const Bytes* CloudRecord::bytes(std::string_view key) const {
    const CloudValue* value = field(key);
    return value ? value->asBytes() : nullptr;
}

// One failed save or delete makes this false; a result with no entries counts as success.
bool CloudModifyResult::allSucceeded() const {
    for (const auto& entry : saved)
        if (std::holds_alternative<CloudError>(entry.second)) return false;
    for (const auto& entry : deleted)
        if (std::holds_alternative<CloudError>(entry.second)) return false;
    return true;
}

struct AccountSubscribers::State {
    std::mutex mutex;
    std::map<std::uint64_t, std::function<void()>> callbacks;
    std::uint64_t next = 1;
};

AccountSubscribers::AccountSubscribers() : state_(std::make_shared<State>()) {}

Subscription AccountSubscribers::add(std::function<void()> changed) {
    std::lock_guard lock(state_->mutex);
    const std::uint64_t id = state_->next++;
    state_->callbacks.emplace(id, std::move(changed));
    // The weak pointer lets a subscription outlive the AccountSubscribers, and cancelling then
    // does nothing.
    return Subscription([weak = std::weak_ptr<State>(state_), id] {
        if (auto state = weak.lock()) {
            std::lock_guard lock(state->mutex);
            state->callbacks.erase(id);
        }
    });
}

void AccountSubscribers::notify() {
    // Callbacks run from a copy with the mutex released, because one that adds or cancels a
    // subscription would otherwise deadlock. One cancelled after the copy is taken can therefore
    // still run once.
    std::vector<std::function<void()>> callbacks;
    {
        std::lock_guard lock(state_->mutex);
        for (const auto& entry : state_->callbacks) callbacks.push_back(entry.second);
    }
    for (const auto& callback : callbacks) callback();
}

}  // namespace tovrelin::cloud
