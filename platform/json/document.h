#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/base/result.h"

namespace platform::json {

// Every JSON value of ours keeps its keys in the order they were written or read.
using Json = nlohmann::ordered_json;

// How parse() treats a key that appears twice in one object.
enum class Duplicates {
    Record,  // the last value is kept and the repetition remembered, so a record reader can refuse a
             // key it knows with "duplicate field `{}`" while unknown keys and maps keep the last value
    Reject,  // any repeated key fails the parse with "duplicate field `{}`"
};

struct ParseOptions {
    Duplicates duplicates = Duplicates::Record;
};

struct SourceNode;
struct DocumentData;

// One value being read: the JSON value and, when it came from parse(), where it stood in the text,
// so that messages can end with " at line {} column {}". Cheap to copy; borrows the value (and the
// Document) it points into, which must outlive it.
class Node {
public:
    // The value form: a value that was already parsed (a command argument); messages carry no position.
    explicit Node(Json const& value) : m_value(&value) {}

    Json const& json() const { return *m_value; }
    // True when the value came from text, so messages carry a line and column.
    bool from_text() const { return m_source != nullptr; }

    bool is_null() const { return m_value->is_null(); }
    bool is_bool() const { return m_value->is_boolean(); }
    bool is_string() const { return m_value->is_string(); }
    // A number written without fraction part and exponent (12, -3); 12.0 and 1e3 are not.
    bool is_integer() const { return m_value->is_number_integer(); }
    // A number written with a fraction part or an exponent, or an integer beyond 64 bits.
    bool is_float() const { return m_value->is_number_float(); }
    bool is_number() const { return m_value->is_number(); }
    bool is_array() const { return m_value->is_array(); }
    bool is_object() const { return m_value->is_object(); }

    // Number of array elements or object entries; 0 for anything else.
    std::size_t size() const;
    // Array element i (i < size()).
    Node element(std::size_t i) const;
    // Key of object entry i, in the order of the text (i < size()).
    std::string_view key(std::size_t i) const;
    // Value of object entry i (i < size()).
    Node value(std::size_t i) const;
    // The value of the first entry named `key` of an object, if any.
    std::optional<Node> member(std::string_view key) const;

    // `text` followed by " at line {} column {}" when the node came from text: the end of a scalar,
    // the opening bracket of an array or object.
    std::string message(std::string_view text) const;
    // Like message(), at the closing bracket of an array or object (for missing fields, lengths).
    std::string message_at_end(std::string_view text) const;
    // std::unexpected(message(text)), for `return node.fail("...")` in a reader.
    std::unexpected<std::string> fail(std::string_view text) const;
    std::unexpected<std::string> fail_at_end(std::string_view text) const;

    // For record readers: the text offset just after the key of entry i (0 in the value form).
    std::size_t key_offset(std::size_t i) const;
    // For record readers: where `key` was given a second time in this object, when it came from text.
    std::optional<std::size_t> repeated_key_offset(std::string_view key) const;
    // `text` with the line and column of a text offset (plain `text` in the value form).
    std::string message_at_offset(std::string_view text, std::size_t offset) const;

private:
    friend class Document;
    Node(Json const* value, SourceNode const* source, DocumentData const* document)
        : m_value(value), m_source(source), m_document(document) {}

    Json const* m_value;
    SourceNode const* m_source = nullptr;
    DocumentData const* m_document = nullptr;
};

// A parsed text: the value plus the positions of every value in it. Movable; Nodes from root()
// stay valid across moves for as long as the Document lives.
class Document {
public:
    Document(Document&&) noexcept;
    Document& operator=(Document&&) noexcept;
    ~Document();

    // The root value, with positions.
    Node root() const;
    Json const& value() const;
    // Hands out the value, leaving the document empty (its Nodes become invalid).
    Json take_value() &&;

private:
    friend Result<Document> parse(std::string_view text, ParseOptions options);
    explicit Document(std::unique_ptr<DocumentData> data);
    std::unique_ptr<DocumentData> m_data;
};

// Parses one JSON value; blanks may surround it, anything else after it is "trailing characters".
// Errors name the fault and end with " at line {} column {}". Nesting deeper than 128 levels is
// refused ("recursion limit exceeded"), so hostile input cannot exhaust the stack later on.
Result<Document> parse(std::string_view text, ParseOptions options = {});

// parse() without positions: a repeated key keeps its last value.
Result<Json> parse_value(std::string_view text);

enum class Style {
    Pretty,   // two-space indentation, one entry per line, "[]" and "{}" when empty, no final line break
    Compact,  // no whitespace between tokens
};

// The text of a value: floats in the shortest form that reads back to the same value, non-finite
// floats as null, strings as UTF-8 with JSON escapes. Fails on a string that is not valid UTF-8.
Result<std::string> dump(Json const& value, Style style);

// " at line {} column {}" for a byte offset of `text` (the column counts bytes from 1, up to and
// including the character just before `offset`).
std::string position_suffix(std::string_view text, std::size_t offset);

}  // namespace platform::json
