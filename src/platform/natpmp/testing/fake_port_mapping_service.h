#pragma once
// A port-mapping service for tests of its callers: records every mapping made, lets the test
// deliver answers (on the service's queue, as the real one does) and fail creation on demand.

#include <mutex>
#include <optional>
#include <vector>

#include "base/main_loop.h"
#include "platform/natpmp/port_mapping_service.h"

namespace tovrelin::natpmp {

class FakePortMappingService final : public PortMappingService {
public:
    struct Record {
        MappingParameters parameters;
        bool live = true;
    };

    explicit FakePortMappingService(SerialQueue& queue) : queue_(queue) {}

    // The next create() returns this code.
    void failNextCreate(std::int32_t code) {
        std::lock_guard lock(shared_->mutex);
        nextError_ = code;
    }
    // The next create() reports success but hands back no mapping.
    void succeedWithoutMapping() {
        std::lock_guard lock(shared_->mutex);
        noMapping_ = true;
    }

    std::int32_t create(const MappingParameters& parameters, AnswerHandler handler,
                        std::unique_ptr<PortMapping>& mapping) override {
        std::lock_guard lock(shared_->mutex);
        if (nextError_) {
            const auto code = *nextError_;
            nextError_.reset();
            return code;
        }
        if (noMapping_) {
            noMapping_ = false;
            return kErrNone;
        }
        const std::size_t index = shared_->records.size();
        shared_->records.push_back(Record{parameters, true});
        shared_->handlers.push_back(std::move(handler));
        mapping = std::make_unique<Mapping>(shared_, index);
        return kErrNone;
    }

    std::vector<Record> records() const {
        std::lock_guard lock(shared_->mutex);
        return shared_->records;
    }

    // Delivers `answer` to the newest live mapping, on the queue; false when none is live.
    bool answer(const MappingAnswer& answer) {
        return queue_.sync([&] {
            AnswerHandler handler;
            {
                std::lock_guard lock(shared_->mutex);
                for (std::size_t i = shared_->records.size(); i-- > 0;) {
                    if (shared_->records[i].live) {
                        handler = shared_->handlers[i];
                        break;
                    }
                }
            }
            if (!handler) return false;
            handler(answer);
            return true;
        });
    }

private:
    struct Shared {
        mutable std::mutex mutex;
        std::vector<Record> records;
        std::vector<AnswerHandler> handlers;
    };

    class Mapping final : public PortMapping {
    public:
        Mapping(std::shared_ptr<Shared> shared, std::size_t index) : shared_(std::move(shared)), index_(index) {}
        ~Mapping() override {
            std::lock_guard lock(shared_->mutex);
            shared_->records[index_].live = false;
            shared_->handlers[index_] = nullptr;
        }

    private:
        std::shared_ptr<Shared> shared_;
        std::size_t index_;
    };

    SerialQueue& queue_;
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    std::optional<std::int32_t> nextError_;
    bool noMapping_ = false;
};

}  // namespace tovrelin::natpmp
