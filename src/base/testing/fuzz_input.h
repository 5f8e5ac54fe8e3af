#pragma once
// For fuzz targets that read their input as a series of events: bytes taken from the front, a
// zero byte and shorter runs once the input is used up, so that every input is a valid series.
// Header-only.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "base/bytes.h"

namespace tovrelin::testing {

class FuzzInput {
public:
    FuzzInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool empty() const { return offset_ >= size_; }
    std::uint8_t byte() { return empty() ? 0 : data_[offset_++]; }
    // Up to `count` bytes: what is left when that is less.
    ByteView bytes(std::size_t count) {
        count = std::min(count, size_ - offset_);
        ByteView out(data_ + offset_, count);
        offset_ += count;
        return out;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t offset_ = 0;
};

}  // namespace tovrelin::testing
