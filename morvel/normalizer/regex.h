#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

// Regular expressions for the normalisers on Oniguruma (UTF-8), with the classes the normalisers
// are written against spelled out: "\s" is Unicode White_Space, "\d" a Unicode decimal digit,
// "\b" a boundary between word characters (alphabetic, marks, decimal digits, connector
// punctuation, join controls) and the rest, "$" the very end of the text.
namespace morvel::normalizer {

// Thread: immutable after compiling; one pattern may be matched from several threads at once.
class Regex {
public:
    // The compiled pattern, or nothing when it does not compile.
    static std::optional<Regex> try_compile(std::string_view pattern);
    // The compiled pattern; a constant pattern that does not compile stops the process.
    static Regex compile(std::string_view pattern);

    // Every match, left to right without overlap, replaced by `replacement`, in which "$1" and
    // "$2" stand for the text of groups 1 and 2 (nothing when the group took no part).
    std::string replace_all(std::string_view text, std::string_view replacement) const;

    // The Oniguruma form of a pattern written with the classes above.
    static std::string translate(std::string_view pattern);

private:
    struct Handle;
    std::shared_ptr<Handle> m_handle;
};

}  // namespace morvel::normalizer
