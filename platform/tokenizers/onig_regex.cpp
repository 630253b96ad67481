#include "platform/tokenizers/onig_regex.h"

#include <mutex>

#include <oniguruma.h>

#include "platform/tokenizers/unicode.h"

namespace platform::tokenizers {

struct OnigRegex::Handle {
    regex_t* regex = nullptr;
    ~Handle() {
        if (regex != nullptr) onig_free(regex);
    }
};

namespace {
void initialize_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
        onig_initialize(encodings, 1);
    });
}
}  // namespace

Result<OnigRegex> OnigRegex::compile(std::string_view pattern) {
    initialize_once();
    auto handle = std::make_shared<Handle>();
    OnigErrorInfo info{};
    auto const* begin = reinterpret_cast<OnigUChar const*>(pattern.data());
    int const rc = onig_new(&handle->regex, begin, begin + pattern.size(), ONIG_OPTION_NONE,
                            ONIG_ENCODING_UTF8, ONIG_SYNTAX_RUBY, &info);
    if (rc != ONIG_NORMAL) {
        OnigUChar message[ONIG_MAX_ERROR_MESSAGE_LEN];
        onig_error_code_to_str(message, rc, &info);
        handle->regex = nullptr;
        return fail("invalid regular expression \"{}\": {}", pattern, reinterpret_cast<char*>(message));
    }
    OnigRegex out;
    out.m_handle = std::move(handle);
    out.m_pattern = std::string(pattern);
    return out;
}

void OnigRegex::for_each_match(std::string_view text,
                               std::function<void(size_t, size_t)> const& on_match) const {
    std::unique_ptr<OnigRegion, void (*)(OnigRegion*)> region(onig_region_new(),
                                                               [](OnigRegion* r) { onig_region_free(r, 1); });
    auto const* str = reinterpret_cast<OnigUChar const*>(text.data());
    auto const* end = str + text.size();
    size_t pos = 0;
    while (pos <= text.size()) {
        int const at = onig_search(m_handle->regex, str, end, str + pos, end, region.get(), ONIG_OPTION_NONE);
        if (at < 0) break;
        auto const match_begin = static_cast<size_t>(region->beg[0]);
        auto const match_end = static_cast<size_t>(region->end[0]);
        if (match_end > match_begin) {
            on_match(match_begin, match_end);
            pos = match_end;
        } else {
            // An empty match splits nothing; step over one character and search on.
            if (match_begin >= text.size()) break;
            size_t next = match_begin;
            unicode::next_code_point(text, next);
            pos = next;
        }
    }
}

}  // namespace platform::tokenizers
