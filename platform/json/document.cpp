#include "platform/json/document.h"

#include <algorithm>
#include <iterator>
#include <unordered_map>
#include <utility>
#include <vector>

namespace platform::json {

// Where one parsed value stood in the text. Offsets are byte offsets just after the character they
// name, which is how line and column are reported.
struct SourceNode {
    std::size_t begin = 0;    // just after the opening bracket; for scalars the same as end
    std::size_t end = 0;      // just after the value's last character
    std::size_t key_end = 0;  // for object entries: just after the entry's key
    std::vector<SourceNode> children;                           // parallel to elements or entries
    std::vector<std::pair<std::string, std::size_t>> repeats;  // keys given again, and where
};

struct DocumentData {
    std::string text;
    Json value;
    SourceNode source;
};

namespace {

constexpr std::size_t kMaxDepth = 128;
constexpr std::size_t kIndexedObjectSize = 16;

using ObjectEntries = Json::object_t::Container;

// Reports every character the lexer takes, so the builder knows how far reading has got.
struct CountingIterator {
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = char const*;
    using reference = char const&;

    char const* at;
    char const** cursor;

    reference operator*() const { return *at; }
    CountingIterator& operator++() {
        ++at;
        *cursor = at;
        return *this;
    }
    CountingIterator operator++(int) {
        auto before = *this;
        ++*this;
        return before;
    }
    bool operator==(CountingIterator const& other) const { return at == other.at; }
};

std::string strip_exception_prefix(std::string what) {
    // nlohmann's texts begin with "[json.exception.<kind>.<id>] " and, for parse errors,
    // "parse error at line L, column C: "; we give the position ourselves.
    if (what.starts_with("[json.exception.")) {
        auto close = what.find("] ");
        if (close != std::string::npos) what.erase(0, close + 2);
    }
    if (what.starts_with("parse error")) {
        auto colon = what.find(": ");
        if (colon != std::string::npos) what.erase(0, colon + 2);
    }
    return what;
}

// Builds the ordered value and its SourceNode tree side by side from nlohmann's SAX events.
class Builder {
public:
    // Without `positions` no SourceNode tree is built (parse_value keeps only the value).
    Builder(DocumentData& data, char const** cursor, Duplicates duplicates, bool positions)
        : m_data(data), m_cursor(cursor), m_duplicates(duplicates), m_positions(positions) {}

    std::string const& error() const { return m_error; }

    bool null() { return scalar(nullptr, offset()); }
    bool boolean(bool v) { return scalar(v, offset()); }
    bool number_integer(Json::number_integer_t v) { return scalar(v, number_end()); }
    bool number_unsigned(Json::number_unsigned_t v) { return scalar(v, number_end()); }
    bool number_float(Json::number_float_t v, std::string const&) { return scalar(v, number_end()); }
    bool string(std::string& v) { return scalar(std::move(v), offset()); }
    bool binary(Json::binary_t&) { return fail_here("binary values are not JSON", offset()); }

    bool start_object(std::size_t) { return open(Json::object()); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(std::string& k) {
        Open& top = m_stack.back();
        auto& entries = static_cast<ObjectEntries&>(top.value->get_ref<Json::object_t&>());
        std::size_t const at = offset();
        std::optional<std::size_t> existing = find_key(top, entries, k);
        if (existing) {
            if (m_duplicates == Duplicates::Reject)
                return fail_here(fmt::format("duplicate field `{}`", k), at);
            if (top.source) top.source->repeats.emplace_back(k, at);
            top.pending = *existing;
        } else {
            entries.emplace_back(k, nullptr);
            if (top.source) top.source->children.emplace_back();
            top.pending = entries.size() - 1;
            if (top.index) top.index->emplace(k, top.pending);
            else if (entries.size() > kIndexedObjectSize) build_index(top, entries);
        }
        top.pending_key_end = at;
        return true;
    }

    bool parse_error(std::size_t position, std::string const&, nlohmann::detail::exception const& ex) {
        std::string text = strip_exception_prefix(ex.what());
        if (text.find("; expected end of input") != std::string::npos) text = "trailing characters";
        // nlohmann counts the offending character as read; point at it, not past it.
        return fail_here(std::move(text), std::min(position, m_data.text.size()));
    }

private:
    struct Open {
        Json* value;
        SourceNode* source;
        std::size_t pending = 0;          // objects: the entry the next value fills
        std::size_t pending_key_end = 0;  // objects: where that entry's key ended
        std::unique_ptr<std::unordered_map<std::string, std::size_t>> index;  // large objects only
    };

    std::size_t offset() const { return static_cast<std::size_t>(*m_cursor - m_data.text.data()); }

    // The lexer reads one character past a number before it knows the number has ended.
    std::size_t number_end() const {
        std::size_t at = offset();
        if (at > 0) {
            char c = m_data.text[at - 1];
            bool part = (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
            if (!part) --at;
        }
        return at;
    }

    bool fail_here(std::string text, std::size_t at) {
        if (m_error.empty()) m_error = text + position_suffix(m_data.text, at);
        return false;
    }

    std::optional<std::size_t> find_key(Open const& top, ObjectEntries const& entries, std::string const& k) {
        if (top.index) {
            auto it = top.index->find(k);
            if (it == top.index->end()) return std::nullopt;
            return it->second;
        }
        for (std::size_t i = 0; i < entries.size(); ++i)
            if (entries[i].first == k) return i;
        return std::nullopt;
    }

    void build_index(Open& top, ObjectEntries const& entries) {
        top.index = std::make_unique<std::unordered_map<std::string, std::size_t>>();
        for (std::size_t i = 0; i < entries.size(); ++i) top.index->emplace(entries[i].first, i);
    }

    // Places a new value where the open container expects it; returns its slots.
    std::pair<Json*, SourceNode*> place(Json&& v, std::size_t begin, std::size_t end) {
        if (m_stack.empty()) {
            m_data.value = std::move(v);
            if (!m_positions) return {&m_data.value, nullptr};
            m_data.source = SourceNode{begin, end, 0, {}, {}};
            return {&m_data.value, &m_data.source};
        }
        Open& top = m_stack.back();
        if (top.value->is_array()) {
            auto& arr = top.value->get_ref<Json::array_t&>();
            arr.push_back(std::move(v));
            if (!top.source) return {&arr.back(), nullptr};
            top.source->children.push_back(SourceNode{begin, end, 0, {}, {}});
            return {&arr.back(), &top.source->children.back()};
        }
        auto& entries = static_cast<ObjectEntries&>(top.value->get_ref<Json::object_t&>());
        entries[top.pending].second = std::move(v);
        if (!top.source) return {&entries[top.pending].second, nullptr};
        SourceNode& slot = top.source->children[top.pending];
        slot = SourceNode{begin, end, top.pending_key_end, {}, {}};
        return {&entries[top.pending].second, &slot};
    }

    bool scalar(Json&& v, std::size_t at) {
        place(std::move(v), at, at);
        return true;
    }

    bool open(Json&& v) {
        std::size_t const at = offset();
        if (m_stack.size() >= kMaxDepth) return fail_here("recursion limit exceeded", at);
        auto [value, source] = place(std::move(v), at, at);
        m_stack.push_back(Open{value, source, 0, 0, nullptr});
        return true;
    }

    bool close() {
        if (m_stack.back().source) m_stack.back().source->end = offset();
        m_stack.pop_back();
        return true;
    }

    DocumentData& m_data;
    char const** m_cursor;
    Duplicates m_duplicates;
    bool m_positions;
    std::vector<Open> m_stack;
    std::string m_error;
};

}  // namespace

std::string position_suffix(std::string_view text, std::size_t offset) {
    offset = std::min(offset, text.size());
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return fmt::format(" at line {} column {}", line, offset - line_start);
}

namespace {

Result<std::unique_ptr<DocumentData>> parse_into(std::string_view text, ParseOptions options, bool positions) {
    auto data = std::make_unique<DocumentData>();
    data->text.assign(text);
    char const* begin = data->text.data();
    char const* cursor = begin;
    Builder builder(*data, &cursor, options.duplicates, positions);
    CountingIterator first{begin, &cursor};
    CountingIterator last{begin + data->text.size(), &cursor};
    bool ok = false;
    try {
        ok = Json::sax_parse(first, last, &builder);
    } catch (std::exception const& e) {
        return fail("{}", strip_exception_prefix(e.what()));
    }
    if (!ok) {
        if (builder.error().empty()) return fail("invalid JSON{}", position_suffix(data->text, cursor - begin));
        return std::unexpected(builder.error());
    }
    return data;
}

}  // namespace

Result<Document> parse(std::string_view text, ParseOptions options) {
    return Document(TRY(parse_into(text, options, true)));
}

Result<Json> parse_value(std::string_view text) {
    auto data = TRY(parse_into(text, {}, false));
    return std::move(data->value);
}

Result<std::string> dump(Json const& value, Style style) {
    try {
        return value.dump(style == Style::Pretty ? 2 : -1, ' ', false, Json::error_handler_t::strict);
    } catch (std::exception const& e) {
        return fail("{}", strip_exception_prefix(e.what()));
    }
}

Document::Document(std::unique_ptr<DocumentData> data) : m_data(std::move(data)) {}
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

Node Document::root() const { return Node(&m_data->value, &m_data->source, m_data.get()); }
Json const& Document::value() const { return m_data->value; }
Json Document::take_value() && { return std::move(m_data->value); }

std::size_t Node::size() const {
    if (m_value->is_array() || m_value->is_object()) return m_value->size();
    return 0;
}

Node Node::element(std::size_t i) const {
    Json const& child = m_value->get_ref<Json::array_t const&>()[i];
    if (!m_source) return Node(child);
    return Node(&child, &m_source->children[i], m_document);
}

std::string_view Node::key(std::size_t i) const {
    auto const& entries = static_cast<ObjectEntries const&>(m_value->get_ref<Json::object_t const&>());
    return entries[i].first;
}

Node Node::value(std::size_t i) const {
    auto const& entries = static_cast<ObjectEntries const&>(m_value->get_ref<Json::object_t const&>());
    if (!m_source) return Node(entries[i].second);
    return Node(&entries[i].second, &m_source->children[i], m_document);
}

std::optional<Node> Node::member(std::string_view k) const {
    if (!m_value->is_object()) return std::nullopt;
    for (std::size_t i = 0; i < size(); ++i)
        if (key(i) == k) return value(i);
    return std::nullopt;
}

std::string Node::message_at_offset(std::string_view text, std::size_t offset) const {
    if (!m_document) return std::string(text);
    return std::string(text) + position_suffix(m_document->text, offset);
}

std::string Node::message(std::string_view text) const {
    if (!m_source) return std::string(text);
    return message_at_offset(text, m_source->begin);
}

std::string Node::message_at_end(std::string_view text) const {
    if (!m_source) return std::string(text);
    return message_at_offset(text, m_source->end);
}

std::unexpected<std::string> Node::fail(std::string_view text) const { return std::unexpected(message(text)); }
std::unexpected<std::string> Node::fail_at_end(std::string_view text) const {
    return std::unexpected(message_at_end(text));
}

std::size_t Node::key_offset(std::size_t i) const { return m_source ? m_source->children[i].key_end : 0; }

std::optional<std::size_t> Node::repeated_key_offset(std::string_view k) const {
    if (!m_source) return std::nullopt;
    for (auto const& [name, at] : m_source->repeats)
        if (name == k) return at;
    return std::nullopt;
}

}  // namespace platform::json
