#pragma once

// For tests only: a strict reader of interaction-log lines. A line passes when it is one compact
// JSON object ending in a line feed, its keys rise in byte order at every level, no key comes
// twice, `time_ms`, `width` and `height` are unsigned integers and every other number has a
// fraction or an exponent. The answer is the parsed line or the first fault.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/base/result.h"

namespace fendra::recording::macos::telemetry::testing {

class StrictLineChecker : public nlohmann::json_sax<nlohmann::json> {
public:
    std::string fault;

    bool null() override { return value_seen(); }
    bool boolean(bool) override { return value_seen(); }
    bool number_integer(number_integer_t) override { return integer_seen(); }
    bool number_unsigned(number_unsigned_t) override { return integer_seen(); }
    bool number_float(number_float_t, string_t const& text) override {
        if (integer_key()) return failed("`" + m_key + "` must be an integer, got " + text);
        if (text.find_first_of(".eE") == std::string::npos) return failed("float without fraction: " + text);
        return value_seen();
    }
    bool string(string_t&) override { return value_seen(); }
    bool binary(binary_t&) override { return failed("binary"); }
    bool start_object(std::size_t) override {
        m_keys.emplace_back();
        m_in_array.push_back(false);
        return true;
    }
    bool key(string_t& k) override {
        auto& keys = m_keys.back();
        if (!keys.empty() && !(keys.back() < k)) return failed("key `" + k + "` after `" + keys.back() + "`");
        keys.push_back(k);
        m_key = k;
        return true;
    }
    bool end_object() override {
        m_keys.pop_back();
        m_in_array.pop_back();
        return true;
    }
    bool start_array(std::size_t) override {
        m_in_array.push_back(true);
        return true;
    }
    bool end_array() override {
        m_in_array.pop_back();
        return true;
    }
    bool parse_error(std::size_t, std::string const&, nlohmann::detail::exception const& e) override {
        return failed(e.what());
    }

private:
    bool integer_key() const { return !m_in_array.back() && (m_key == "time_ms" || m_key == "width" || m_key == "height"); }
    bool integer_seen() {
        if (m_in_array.empty() || !integer_key()) return failed("`" + m_key + "` must be a float");
        return true;
    }
    bool value_seen() {
        if (!m_in_array.empty() && !m_in_array.back() && integer_key()) return failed("`" + m_key + "` must be an integer");
        return true;
    }
    bool failed(std::string why) {
        if (fault.empty()) fault = std::move(why);
        return false;
    }
    std::vector<std::vector<std::string>> m_keys;
    std::vector<bool> m_in_array;
    std::string m_key;
};

// One line with its line feed.
inline platform::Result<nlohmann::json> read_strict_line(std::string_view line) {
    if (line.empty() || line.back() != '\n') return platform::fail("line does not end in a line feed");
    std::string_view body = line.substr(0, line.size() - 1);
    StrictLineChecker checker;
    if (!nlohmann::json::sax_parse(body, &checker) || !checker.fault.empty())
        return platform::fail("{}: {}", checker.fault, std::string(body));
    auto value = nlohmann::json::parse(body);
    if (!value.is_object()) return platform::fail("not an object: {}", std::string(body));
    // Compact and shortest: writing the value again gives the same bytes.
    if (value.dump() != body) return platform::fail("not compact or not shortest: {}", std::string(body));
    if (!value.contains("type") || !value["type"].is_string()) return platform::fail("no type: {}", std::string(body));
    return value;
}

// Every line of a log's text, each checked.
inline platform::Result<std::vector<nlohmann::json>> read_strict_lines(std::string_view text) {
    std::vector<nlohmann::json> out;
    while (!text.empty()) {
        auto end = text.find('\n');
        if (end == std::string_view::npos) return platform::fail("last line has no line feed");
        out.push_back(TRY(read_strict_line(text.substr(0, end + 1))));
        text.remove_prefix(end + 1);
    }
    return out;
}

}  // namespace fendra::recording::macos::telemetry::testing
