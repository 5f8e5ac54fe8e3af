#pragma once
// What a user reads for an error that the services report by its kind ("Type.case"): a sentence
// in the UI language that says what happened and what to do. Any other text is already written
// for the user and is shown as it is. The kind itself goes to the log where the error is caught.

#include <QString>

#include <string>
#include <string_view>

namespace tovrelin::app {

// The text table's (Korean) row for the kind, or null when `message` is not a known kind.
const char* errorSentence(std::string_view message);

// The text to show for `message` in the current UI language.
QString userErrorText(const std::string& message);

}  // namespace tovrelin::app
