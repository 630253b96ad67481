#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace platform::hub {

// An incremental SHA-256 or SHA-1 digest, answered as lower-case hex.
class Digest {
public:
    enum class Kind { Sha256, Sha1 };
    static Result<Digest> create(Kind kind);
    Digest(Digest&&) noexcept;
    Digest& operator=(Digest&&) noexcept;
    ~Digest();
    void update(std::string_view bytes);
    std::string finish_hex();

private:
    Digest() = default;
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// The SHA-256 of a file's content, as lower-case hex.
Result<std::string> sha256_file_hex(std::string const& path);

}  // namespace platform::hub
