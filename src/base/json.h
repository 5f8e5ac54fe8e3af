#pragma once
// JSON in and out into nlohmann-json values. Reading goes through our own strict parser (large
// Base64 strings pass through it in blocks) behind strict typed getters; writing goes through our
// own writer, because signed claims and records that peers re-encode need exact bytes:
// compact, keys sorted by bytes, "/" optionally written "\/", doubles in their shortest round-trip
// form in fixed notation (600 -> "600", 1e-7 -> "0.0000001"), NaN and infinity refused.

#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "base/errors.h"
#include "base/uuid.h"

namespace tovrelin {

using Json = nlohmann::json;  // objects are std::map: keys always come out sorted by bytes

class JsonError : public Error {
public:
    using Error::Error;
};

// Whole text must be one JSON value (trailing garbage refused). Throws JsonError.
Json parseJson(std::string_view text);
inline Json parseJson(ByteView bytes) {
    return parseJson(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// A text parsed flat: every value one token, in text order, with no tree of heap nodes. Strings
// without escapes are views into the text, which must outlive the tokens. An object's token is
// followed by its members, each a name token (a string) and the value's tokens; an array's by its
// elements. Readers of small, hot messages use it; parseJson stays the reader of everything else.
struct JsonToken {
    enum class Type : std::uint8_t { null, boolean, integer, unsignedInteger, number, string, array, object };
    Type type = Type::null;
    bool boolean = false;
    // A string value whose only escapes are "\/" (how slashes in Base64 text arrive): `text` is then
    // the text as written, with its backslashes, so that a picture of several MiB is read where it
    // lies instead of copied (base64DecodeJsonText reads it so).
    bool slashesEscaped = false;
    std::size_t end = 0;    // index just past this value's tokens
    std::string_view text;  // a string's value or a member's name
    union {
        std::int64_t integer = 0;  // negative integers
        std::uint64_t unsignedInteger;
        double number;
    };
};

class JsonTokens {
public:
    std::size_t size() const { return tokens_.size(); }
    const JsonToken& operator[](std::size_t index) const { return tokens_[index]; }
    // The value at `index` as parseJson gives it (a later duplicate name wins).
    Json tree(std::size_t index = 0) const;
    // Forgets the tokens and frees the unescaped copies of strings; the token buffer is kept.
    void clear();

private:
    friend void parseJsonTokens(std::string_view text, JsonTokens& out);
    std::vector<JsonToken> tokens_;
    std::deque<std::string> unescaped_;  // strings that had escapes; a deque keeps them in place
};

// Parses like parseJson, refusing exactly the texts it refuses with the same JsonError, into `out`
// (cleared first, its buffer reused).
void parseJsonTokens(std::string_view text, JsonTokens& out);

struct JsonWriteOptions {
    // Objects are always written in byte order of their keys; the flag documents records that rely on it.
    bool sortedKeys = true;
    bool escapeSlashes = true;  // "/" -> "\/", as the platform encoder does by default
};

// Throws JsonError for NaN, infinity, invalid UTF-8 in a string or binary values other than
// those of base64Json.
std::string writeJson(const Json& value, JsonWriteOptions options = {});
inline Bytes writeJsonBytes(const Json& value, JsonWriteOptions options = {}) {
    return toBytes(writeJson(value, options));
}
// Appends the same bytes to `out`, which grows once by exactly their size (frames put a header first).
void appendJson(Bytes& out, const Json& value, JsonWriteOptions options = {});

// Writes one value straight into a buffer, with no tree of heap nodes in between: the bytes of
// writeJson for the same value, as long as every object's members come in byte order of their
// names (the caller's duty; a tree sorts them by itself). Made by appendJsonWritten, which runs the
// caller's writing twice: once to measure, once into room of exactly that size.
class JsonWriter;
// Appends what `write` (called with a JsonWriter&) writes to `out`, which grows once by exactly
// its size. `write` must write the same each time.
template <class Write>
void appendJsonWritten(Bytes& out, Write&& write, JsonWriteOptions options = {});

class JsonWriter {
public:
    void beginObject();
    void endObject();
    void beginArray();
    void endArray();
    void key(std::string_view name);  // the next member's name; its value follows
    // The same for a name known to need no escape (letters and digits, as a record's own field
    // names are), written as it is.
    void plainKey(std::string_view name);
    void string(std::string_view text);  // throws JsonError for invalid UTF-8
    void integer(std::int64_t value);
    void unsignedInteger(std::uint64_t value);
    void number(double value);  // throws JsonError for NaN and infinity
    void boolean(bool value);
    void base64(ByteView bytes);  // as base64Json writes them
    void value(const Json& value);

private:
    template <class Write>
    friend void appendJsonWritten(Bytes& out, Write&& write, JsonWriteOptions options);
    JsonWriter(char* to, JsonWriteOptions options) : at_(to), options_(options) {}
    void separate();
    template <class Step>
    void run(const Step& step);

    char* at_;  // null while measuring
    std::size_t size_ = 0;
    bool comma_ = false;  // a value was written at this level, so the next one needs a comma
    JsonWriteOptions options_;
};

template <class Write>
void appendJsonWritten(Bytes& out, Write&& write, JsonWriteOptions options) {
    JsonWriter measure(nullptr, options);
    write(measure);
    const std::size_t start = out.size();
    out.resize(start + measure.size_);
    JsonWriter writer(reinterpret_cast<char*>(out.data()) + start, options);
    write(writer);
    if (writer.at_ != reinterpret_cast<char*>(out.data()) + out.size()) {
        throw std::logic_error("the JSON writer wrote another size than it measured");
    }
}

// Bytes that the writer writes as a canonical padded Base64 string, encoding them straight into its
// output, so a large picture is never turned into a separate text first. Only for writing: parsing
// gives the string, and the typed readers refuse this form.
Json base64Json(ByteView bytes);

// The shortest fixed-notation text that reads back to the same double. Throws for NaN/infinity.
std::string formatJsonDouble(double value);

// Strict typed reads of single values; `what` names the value in error messages.
std::string jsonString(const Json& value, std::string_view what = "value");
std::int64_t jsonInteger(const Json& value, std::int64_t min = std::numeric_limits<std::int64_t>::min(),
                         std::int64_t max = std::numeric_limits<std::int64_t>::max(), std::string_view what = "value");
double jsonNumber(const Json& value, std::string_view what = "value");  // finite numbers only
bool jsonBool(const Json& value, std::string_view what = "value");
Bytes jsonBase64(const Json& value, std::string_view what = "value");  // strict canonical Base64
Uuid jsonUuid(const Json& value, std::string_view what = "value");

// Strict reads of an object's members. A missing member or null is an error for the plain getters
// and nullopt for the optional ones (null reads as absent). Unknown keys are ignored.
class JsonObjectReader {
public:
    explicit JsonObjectReader(const Json& object, std::string path = {});  // throws unless an object

    bool has(std::string_view key) const;                   // present and not null
    const Json& value(std::string_view key) const;          // present and not null, any type
    const Json* optionalValue(std::string_view key) const;  // nullptr when missing or null

    std::string string(std::string_view key) const;
    std::optional<std::string> optionalString(std::string_view key) const;

    // Integers: JSON integers, or numbers with no fractional part, inside [min, max].
    std::int64_t integer(std::string_view key, std::int64_t min = std::numeric_limits<std::int64_t>::min(),
                         std::int64_t max = std::numeric_limits<std::int64_t>::max()) const;
    std::optional<std::int64_t> optionalInteger(std::string_view key,
                                                std::int64_t min = std::numeric_limits<std::int64_t>::min(),
                                                std::int64_t max = std::numeric_limits<std::int64_t>::max()) const;

    double number(std::string_view key) const;
    std::optional<double> optionalNumber(std::string_view key) const;

    bool boolean(std::string_view key) const;
    std::optional<bool> optionalBoolean(std::string_view key) const;

    Bytes base64(std::string_view key) const;
    std::optional<Bytes> optionalBase64(std::string_view key) const;

    Uuid uuid(std::string_view key) const;
    std::optional<Uuid> optionalUuid(std::string_view key) const;

    JsonObjectReader object(std::string_view key) const;
    std::optional<JsonObjectReader> optionalObject(std::string_view key) const;

    const Json& array(std::string_view key) const;  // must be an array
    const Json* optionalArray(std::string_view key) const;

    std::vector<std::string> stringArray(std::string_view key) const;

    const Json& json() const { return *object_; }
    const std::string& path() const { return path_; }

private:
    std::string member(std::string_view key) const;
    const Json* object_;
    std::string path_;
};

}  // namespace tovrelin
