#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace platform::tokenizers {

// A compiled Oniguruma regular expression (Ruby syntax, UTF-8), as tokenizer.json patterns are
// written. Thread: immutable after compile; matching from several threads at once is safe.
class OnigRegex {
public:
    // Compiles the pattern; the error names the pattern and Oniguruma's message.
    static Result<OnigRegex> compile(std::string_view pattern);

    // Calls on_match(begin, end) in byte offsets for every non-overlapping, non-empty match of
    // the text, left to right. The text must be valid UTF-8.
    void for_each_match(std::string_view text,
                        std::function<void(size_t begin, size_t end)> const& on_match) const;

    std::string const& pattern() const { return m_pattern; }

private:
    struct Handle;
    std::shared_ptr<Handle> m_handle;
    std::string m_pattern;
};

}  // namespace platform::tokenizers
