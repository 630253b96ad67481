#include "platform/hub/hash.h"

#include <openssl/evp.h>

#include <fstream>
#include <vector>

namespace platform::hub {

struct Digest::Impl {
    EVP_MD_CTX* ctx = nullptr;
    ~Impl() {
        if (ctx) EVP_MD_CTX_free(ctx);
    }
};

Result<Digest> Digest::create(Kind kind) {
    Digest d;
    d.m_impl = std::make_unique<Impl>();
    d.m_impl->ctx = EVP_MD_CTX_new();
    if (!d.m_impl->ctx ||
        EVP_DigestInit_ex(d.m_impl->ctx, kind == Kind::Sha256 ? EVP_sha256() : EVP_sha1(), nullptr) != 1)
        return fail("Failed to start a digest");
    return d;
}

Digest::Digest(Digest&&) noexcept = default;
Digest& Digest::operator=(Digest&&) noexcept = default;
Digest::~Digest() = default;

void Digest::update(std::string_view bytes) { EVP_DigestUpdate(m_impl->ctx, bytes.data(), bytes.size()); }

std::string Digest::finish_hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(m_impl->ctx, md, &len);
    static char const* digits = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out.push_back(digits[md[i] >> 4]);
        out.push_back(digits[md[i] & 15]);
    }
    return out;
}

Result<std::string> sha256_file_hex(std::string const& path) {
    auto digest = TRY(Digest::create(Digest::Kind::Sha256));
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("Failed to open '{}' for hashing", path);
    std::vector<char> buffer(1 << 16);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        digest.update(std::string_view(buffer.data(), static_cast<size_t>(in.gcount())));
    }
    if (in.bad()) return fail("Failed to read '{}' for hashing", path);
    return digest.finish_hex();
}

}  // namespace platform::hub
