#pragma once
// Every error this program throws derives from tovrelin::Error, so loop boundaries can catch one type.

#include <stdexcept>
#include <string>

namespace tovrelin {

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// An error enumeration with its case; the message is what a status line shows.
template <class Case>
class CaseError : public Error {
public:
    CaseError(Case errorCase, const std::string& message) : Error(message), case_(errorCase) {}
    Case errorCase() const noexcept { return case_; }

private:
    Case case_;
};

}  // namespace tovrelin
