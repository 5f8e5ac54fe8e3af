#pragma once
// For tests and fuzz targets that compare readers of screen messages.

#include <string>

#include "base/json.h"

namespace tovrelin::remote {

// What a reader made of a text: the message's JSON, or the error that refused it.
template <class Read>
std::string decodeOutcome(Read&& read) {
    try {
        return read().encodeJson();
    } catch (const JsonError& error) {
        return std::string("refused: ") + error.what();
    }
}

}  // namespace tovrelin::remote
