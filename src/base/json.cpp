#include "base/json.h"

#include <charconv>
#include <cmath>
#include <system_error>

#include "base/base64.h"

namespace tovrelin {

namespace {

// The platform decoder stops at this nesting depth; refusing deeper input up front also keeps
// every recursive walk over parsed values (the writer among them) off the end of the stack.
constexpr int kMaxNestingDepth = 512;

// Counts brackets outside strings. Runs before the real parser, which reports every other fault;
// for well-formed text the count is exact.
bool nestingWithinLimit(std::string_view text) {
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxNestingDepth) return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

// Names a value in error messages: "what", "path.key" or "path.key[3]", built only when needed.
struct Name {
    std::string_view path;
    std::string_view key;
    std::ptrdiff_t index = -1;

    std::string text() const {
        std::string result;
        if (!path.empty()) {
            result.append(path);
            result.push_back('.');
        }
        result.append(key);
        if (index >= 0) result.append("[").append(std::to_string(index)).append("]");
        return result;
    }
};

[[noreturn]] void fail(const Name& name, std::string_view problem) {
    throw JsonError(name.text() + " " + std::string(problem));
}

[[noreturn]] void failType(const Name& name, std::string_view expected, const Json& found) {
    throw JsonError(name.text() + " must be " + std::string(expected) + ", not " + found.type_name());
}

std::string readString(const Json& value, const Name& name) {
    if (!value.is_string()) failType(name, "a string", value);
    return value.get_ref<const std::string&>();
}

std::int64_t readInteger(const Json& value, std::int64_t min, std::int64_t max, const Name& name) {
    std::int64_t result = 0;
    bool inRange = true;
    switch (value.type()) {
        case Json::value_t::number_integer:
            result = value.get<std::int64_t>();
            break;
        case Json::value_t::number_unsigned: {
            auto unsignedValue = value.get<std::uint64_t>();
            inRange = unsignedValue <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
            result = static_cast<std::int64_t>(unsignedValue);
            break;
        }
        case Json::value_t::number_float: {
            double number = value.get<double>();
            if (!std::isfinite(number)) fail(name, "must be a finite number");
            if (std::trunc(number) != number) fail(name, "must be an integer, not a fraction");
            // [-2^63, 2^63) is exactly the set of integral doubles that fit in int64.
            inRange = number >= -0x1p63 && number < 0x1p63;
            if (inRange) result = static_cast<std::int64_t>(number);
            break;
        }
        default:
            failType(name, "an integer", value);
    }
    if (!inRange || result < min || result > max) {
        fail(name, "must be an integer from " + std::to_string(min) + " to " + std::to_string(max));
    }
    return result;
}

double readNumber(const Json& value, const Name& name) {
    switch (value.type()) {
        case Json::value_t::number_integer:
            return static_cast<double>(value.get<std::int64_t>());
        case Json::value_t::number_unsigned:
            return static_cast<double>(value.get<std::uint64_t>());
        case Json::value_t::number_float: {
            double number = value.get<double>();
            if (!std::isfinite(number)) fail(name, "must be a finite number");
            return number;
        }
        default:
            failType(name, "a number", value);
    }
}

bool readBool(const Json& value, const Name& name) {
    if (!value.is_boolean()) failType(name, "a boolean", value);
    return value.get<bool>();
}

Bytes readBase64(const Json& value, const Name& name) {
    if (!value.is_string()) failType(name, "a Base64 string", value);
    auto bytes = base64Decode(value.get_ref<const std::string&>());
    if (!bytes) fail(name, "is not canonical padded Base64");
    return std::move(*bytes);
}

Uuid readUuid(const Json& value, const Name& name) {
    if (!value.is_string()) failType(name, "a UUID string", value);
    auto uuid = Uuid::parse(value.get_ref<const std::string&>());
    if (!uuid) fail(name, "is not a UUID");
    return *uuid;
}

// --- writer ---

constexpr char kHexDigits[] = "0123456789abcdef";

// Length of the well-formed UTF-8 sequence starting at text[i] (a byte >= 0x80), or 0.
std::size_t utf8SequenceLength(std::string_view text, std::size_t i) {
    auto byte = [&](std::size_t at) -> unsigned { return at < text.size() ? static_cast<unsigned char>(text[at]) : 0u; };
    auto continuation = [&](std::size_t at) { return (byte(at) & 0xc0) == 0x80; };
    unsigned lead = byte(i);
    unsigned second = byte(i + 1);
    if (lead >= 0xc2 && lead <= 0xdf) return continuation(i + 1) ? 2 : 0;
    if (lead >= 0xe0 && lead <= 0xef) {
        // No overlong forms (E0 80..9F) and no surrogates (ED A0..BF).
        if (lead == 0xe0 && second < 0xa0) return 0;
        if (lead == 0xed && second > 0x9f) return 0;
        return continuation(i + 1) && continuation(i + 2) ? 3 : 0;
    }
    if (lead >= 0xf0 && lead <= 0xf4) {
        // No overlong forms (F0 80..8F) and nothing above U+10FFFF (F4 90..).
        if (lead == 0xf0 && second < 0x90) return 0;
        if (lead == 0xf4 && second > 0x8f) return 0;
        return continuation(i + 1) && continuation(i + 2) && continuation(i + 3) ? 4 : 0;
    }
    return 0;
}

void writeString(std::string& out, std::string_view text, bool escapeSlashes) {
    out.push_back('"');
    std::size_t runStart = 0;
    auto flush = [&](std::size_t end) { out.append(text.data() + runStart, end - runStart); };
    for (std::size_t i = 0; i < text.size();) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            std::size_t length = utf8SequenceLength(text, i);
            if (length == 0) throw JsonError("a JSON string holds invalid UTF-8");
            i += length;
            continue;
        }
        const char* escape = nullptr;
        switch (c) {
            case '"': escape = "\\\""; break;
            case '\\': escape = "\\\\"; break;
            case '/': escape = escapeSlashes ? "\\/" : nullptr; break;
            case '\b': escape = "\\b"; break;
            case '\f': escape = "\\f"; break;
            case '\n': escape = "\\n"; break;
            case '\r': escape = "\\r"; break;
            case '\t': escape = "\\t"; break;
            default: break;
        }
        if (escape != nullptr) {
            flush(i);
            out.append(escape);
            runStart = ++i;
        } else if (c < 0x20) {
            flush(i);
            out.append("\\u00");
            out.push_back(kHexDigits[c >> 4]);
            out.push_back(kHexDigits[c & 0x0f]);
            runStart = ++i;
        } else {
            ++i;
        }
    }
    flush(text.size());
    out.push_back('"');
}

template <class Integer>
void writeInteger(std::string& out, Integer value) {
    char buffer[24];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

void writeValue(std::string& out, const Json& value, const JsonWriteOptions& options) {
    switch (value.type()) {
        case Json::value_t::null:
            out.append("null");
            return;
        case Json::value_t::boolean:
            out.append(value.get<bool>() ? "true" : "false");
            return;
        case Json::value_t::number_integer:
            writeInteger(out, value.get<std::int64_t>());
            return;
        case Json::value_t::number_unsigned:
            writeInteger(out, value.get<std::uint64_t>());
            return;
        case Json::value_t::number_float:
            out.append(formatJsonDouble(value.get<double>()));
            return;
        case Json::value_t::string:
            writeString(out, value.get_ref<const std::string&>(), options.escapeSlashes);
            return;
        case Json::value_t::array: {
            out.push_back('[');
            bool first = true;
            for (const Json& element : value.get_ref<const Json::array_t&>()) {
                if (!first) out.push_back(',');
                first = false;
                writeValue(out, element, options);
            }
            out.push_back(']');
            return;
        }
        case Json::value_t::object: {
            // std::map keeps the keys in byte order, which is the order signed records need.
            out.push_back('{');
            bool first = true;
            for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
                if (!first) out.push_back(',');
                first = false;
                writeString(out, key, options.escapeSlashes);
                out.push_back(':');
                writeValue(out, member, options);
            }
            out.push_back('}');
            return;
        }
        case Json::value_t::binary:
        case Json::value_t::discarded:
            break;
    }
    throw JsonError(std::string("JSON cannot hold a ") + value.type_name() + " value");
}

}  // namespace

Json parseJson(std::string_view text) {
    // nlohmann-json stops at a NUL byte as if the text ended there, which would let anything after
    // it through; a raw NUL is never valid JSON anyway.
    if (text.find('\0') != std::string_view::npos) throw JsonError("invalid JSON: the text holds a NUL byte");
    if (!nestingWithinLimit(text)) {
        throw JsonError("invalid JSON: nested deeper than " + std::to_string(kMaxNestingDepth) + " levels");
    }
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const Json::exception& error) {
        throw JsonError(std::string("invalid JSON: ") + error.what());
    }
}

std::string writeJson(const Json& value, JsonWriteOptions options) {
    std::string out;
    writeValue(out, value, options);
    return out;
}

std::string formatJsonDouble(double value) {
    if (!std::isfinite(value)) throw JsonError("JSON cannot hold NaN or infinity");
    // Shortest round-trip digits in fixed notation: 600 -> "600", 1e-7 -> "0.0000001". Negative zero
    // keeps its sign ("-0"), as the platform encoder writes it.
    // Fixed notation of DBL_MAX has 309 digits and of the smallest subnormal 2 + 324 characters.
    char buffer[400];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    if (result.ec != std::errc{}) throw JsonError("a number could not be written as JSON");
    return std::string(buffer, result.ptr);
}

std::string jsonString(const Json& value, std::string_view what) { return readString(value, {{}, what}); }

std::int64_t jsonInteger(const Json& value, std::int64_t min, std::int64_t max, std::string_view what) {
    return readInteger(value, min, max, {{}, what});
}

double jsonNumber(const Json& value, std::string_view what) { return readNumber(value, {{}, what}); }

bool jsonBool(const Json& value, std::string_view what) { return readBool(value, {{}, what}); }

Bytes jsonBase64(const Json& value, std::string_view what) { return readBase64(value, {{}, what}); }

Uuid jsonUuid(const Json& value, std::string_view what) { return readUuid(value, {{}, what}); }

// --- JsonObjectReader ---

JsonObjectReader::JsonObjectReader(const Json& object, std::string path) : object_(&object), path_(std::move(path)) {
    if (!object.is_object()) failType({{}, path_.empty() ? std::string_view("value") : path_}, "an object", object);
}

std::string JsonObjectReader::member(std::string_view key) const { return Name{path_, key}.text(); }

const Json* JsonObjectReader::optionalValue(std::string_view key) const {
    auto it = object_->find(key);
    if (it == object_->end() || it->is_null()) return nullptr;
    return &*it;
}

bool JsonObjectReader::has(std::string_view key) const { return optionalValue(key) != nullptr; }

const Json& JsonObjectReader::value(std::string_view key) const {
    const Json* found = optionalValue(key);
    if (found == nullptr) fail({path_, key}, "is missing");
    return *found;
}

std::string JsonObjectReader::string(std::string_view key) const { return readString(value(key), {path_, key}); }

std::optional<std::string> JsonObjectReader::optionalString(std::string_view key) const {
    const Json* found = optionalValue(key);
    if (found == nullptr) return std::nullopt;
    return readString(*found, {path_, key});
}

std::int64_t JsonObjectReader::integer(std::string_view key, std::int64_t min, std::int64_t max) const {
    return readInteger(value(key), min, max, {path_, key});
}

std::optional<std::int64_t> JsonObjectReader::optionalInteger(std::string_view key, std::int64_t min,
                                                              std::int64_t max) const {
    const Json* found = optionalValue(key);
    if (found == nullptr) return std::nullopt;
    return readInteger(*found, min, max, {path_, key});
}

double JsonObjectReader::number(std::string_view key) const { return readNumber(value(key), {path_, key}); }

std::optional<double> JsonObjectReader::optionalNumber(std::string_view key) const {
    const Json* found = optionalValue(key);
    if (found == nullptr) return std::nullopt;
    return readNumber(*found, {path_, key});
}

bool JsonObjectReader::boolean(std::string_view key) const { return readBool(value(key), {path_, key}); }

std::optional<bool> JsonObjectReader::optionalBoolean(std::string_view key) const {
    const Json* found = optionalValue(key);
    if (found == nullptr) return std::nullopt;
    return readBool(*found, {path_, key});
}

Bytes JsonObjectReader::base64(std::string_view key) const { return readBase64(value(key), {path_, key}); }

std::optional<Bytes> JsonObjectReader::optionalBase64(std::string_view key) const {
    const Json* found = optionalValue(key);
    if (found == nullptr) return std::nullopt;
    return readBase64(*found, {path_, key});
}

Uuid JsonObjectReader::uuid(std::string_view key) const { return readUuid(value(key), {path_, key}); }

std::optional<Uuid> JsonObjectReader::optionalUuid(std::string_view key) const {
    const Json* found = optionalValue(key);
    if (found == nullptr) return std::nullopt;
    return readUuid(*found, {path_, key});
}

JsonObjectReader JsonObjectReader::object(std::string_view key) const {
    return JsonObjectReader(value(key), member(key));
}

std::optional<JsonObjectReader> JsonObjectReader::optionalObject(std::string_view key) const {
    const Json* found = optionalValue(key);
    if (found == nullptr) return std::nullopt;
    return JsonObjectReader(*found, member(key));
}

const Json& JsonObjectReader::array(std::string_view key) const {
    const Json& found = value(key);
    if (!found.is_array()) failType({path_, key}, "an array", found);
    return found;
}

const Json* JsonObjectReader::optionalArray(std::string_view key) const {
    const Json* found = optionalValue(key);
    if (found != nullptr && !found->is_array()) failType({path_, key}, "an array", *found);
    return found;
}

std::vector<std::string> JsonObjectReader::stringArray(std::string_view key) const {
    const Json& elements = array(key);
    std::vector<std::string> result;
    result.reserve(elements.size());
    for (std::size_t i = 0; i < elements.size(); ++i) {
        result.push_back(readString(elements[i], {path_, key, static_cast<std::ptrdiff_t>(i)}));
    }
    return result;
}

}  // namespace tovrelin
