#include "platform/shell/updater/updater.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>

#include <random>

#include "platform/shell/updater/install.h"
#include "platform/shell/updater/testing/update_host.h"

namespace platform::shell::updater {
namespace {

namespace fs = std::filesystem;
using testing::KeyPair;
using testing::read_text;
using testing::write_text;

std::string b64(std::string const& bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<unsigned char const*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
}

TEST(UpdaterVersion, PrecedenceTable) {
    struct Case {
        char const* a;
        char const* b;
        int expected;  // sign of a <=> b
    } cases[] = {
        {"1.0.0", "1.0.0", 0},          {"1.0.1", "1.0.0", 1},          {"1.10.0", "1.9.0", 1},
        {"2.0.0", "1.99.99", 1},        {"1.0.0-alpha", "1.0.0", -1},   {"1.0.0-alpha", "1.0.0-alpha.1", -1},
        {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1}, {"1.0.0-alpha.beta", "1.0.0-beta", -1},
        {"1.0.0-beta.2", "1.0.0-beta.11", -1},     {"1.0.0-beta.11", "1.0.0-rc.1", -1},
        {"1.0.0-rc.1", "1.0.0", -1},    {"1.0.0+build.5", "1.0.0+build.9", 0}, {"0.6.15", "0.6.14", 1},
        {"1.0.0-1", "1.0.0-a", -1},
    };
    for (auto const& c : cases) {
        auto a = parse_semantic_version(c.a);
        auto b = parse_semantic_version(c.b);
        ASSERT_TRUE(a && b) << c.a << " " << c.b;
        auto order = compare_versions(*a, *b);
        int sign = order < 0 ? -1 : (order > 0 ? 1 : 0);
        EXPECT_EQ(sign, c.expected) << c.a << " vs " << c.b;
        auto reverse = compare_versions(*b, *a);
        EXPECT_EQ(reverse < 0 ? -1 : (reverse > 0 ? 1 : 0), -c.expected) << c.b << " vs " << c.a;
    }
    for (char const* bad : {"", "1", "1.0", "v1.0.0", "01.0.0", "1.0.0-", "1.0.0-01", "1.0.0+", "1.0.0-a..b", "1.0.x",
                            "1.0.0.0", " 1.0.0", "1.0.0-é", "99999999999999999999.0.0"})
        EXPECT_FALSE(parse_semantic_version(bad)) << bad;
}

TEST(UpdaterVersion, Rfc3339Table) {
    auto d = parse_rfc3339("2026-12-28T23:58:04.250+01:30");
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(d->year, 2026);
    EXPECT_EQ(d->second, 4);
    EXPECT_EQ(d->nanosecond, 250000000u);
    EXPECT_EQ(d->offset_seconds, 5400);
    auto z = parse_rfc3339("2024-02-29t00:00:00z");
    ASSERT_TRUE(z);
    EXPECT_EQ(z->offset_seconds, 0);
    EXPECT_EQ(parse_rfc3339("2020-01-01T00:00:00-05:00")->offset_seconds, -18000);
    for (char const* bad : {"", "2026-12-28", "2026-12-28 23:58:04Z", "2026-13-01T00:00:00Z", "2023-02-29T00:00:00Z",
                            "2026-12-28T24:00:00Z", "2026-12-28T23:58:04", "2026-12-28T23:58:04+0100",
                            "2026-12-28T23:58:04.Z", "2026-12-28T23:58:04Zjunk", "Mon, 28 Dec 2026"})
        EXPECT_FALSE(parse_rfc3339(bad)) << bad;
}

class UpdaterKeys : public ::testing::Test {
protected:
    void SetUp() override {
        dir = std::make_unique<platform::fs::TempDir>(std::move(*platform::fs::TempDir::create("updater-keys")));
        auto k = KeyPair::make(dir->path(), "main");
        ASSERT_TRUE(k) << k.error();
        key = *k;
        auto o = KeyPair::make(dir->path(), "other");
        ASSERT_TRUE(o) << o.error();
        other = *o;
    }
    std::unique_ptr<platform::fs::TempDir> dir;
    KeyPair key;
    KeyPair other;
};

TEST_F(UpdaterKeys, KeyAndSignatureParsing) {
    // Base64 of the whole ".pub" file, whose comment line names the key id in hex without leading
    // zeros: its length depends on the key drawn.
    EXPECT_EQ(key.configured().size(), 4 * ((read_text(key.pub).size() + 2) / 3));
    auto parsed = parse_public_key(key.configured());
    ASSERT_TRUE(parsed) << parsed.error();
    // The key line alone, as `minisign -P` takes it.
    auto lines = read_text(key.pub);
    auto line = lines.substr(lines.find('\n') + 1);
    line = line.substr(0, line.find('\n'));
    auto from_line = parse_public_key_line(line);
    ASSERT_TRUE(from_line);
    EXPECT_EQ(from_line->key, parsed->key);

    auto key_file = [](std::string const& key_bytes) {
        return b64("untrusted comment: minisign public key\n" + b64(key_bytes) + "\n");
    };
    struct Case {
        std::string text;
        char const* error;
    } keys[] = {
        {"", "the public key is not valid base64"},
        {"not base64!!", "the public key is not valid base64"},
        {b64("untrusted comment: x\n@@@@\n"), "the public key is not valid base64"},
        {key_file("Ed"), "the public key has 2 bytes instead of 42"},
        {key_file("Ed" + std::string(39, 'a')), "the public key has 41 bytes instead of 42"},
        {key_file("Ed" + std::string(41, 'a')), "the public key has 43 bytes instead of 42"},
        {key_file("Xd" + std::string(40, 'a')), "the public key is not an Ed25519 minisign key"},
        {b64("hello\n"), "the public key is not a minisign public key file"},
    };
    for (auto const& c : keys) {
        auto r = parse_public_key(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error(), c.error) << c.text;
    }
    EXPECT_TRUE(parse_public_key(key_file("Ed" + std::string(40, 'a'))));

    auto package = dir->path() / "file.bin";
    write_text(package, "payload");
    auto sig = key.sign(package);
    ASSERT_TRUE(sig) << sig.error();
    ASSERT_TRUE(parse_signature(*sig));
    struct SigCase {
        std::string text;
        char const* error;
    } sigs[] = {
        {"", "signature verification failed: the signature is not a minisign signature file"},
        {"untrusted comment: x\nRUQ=\ntrusted comment: t\nAAAA\n",
         "signature verification failed: the signature has 2 bytes instead of 74"},
        {"untrusted comment: x\n@@@@\ntrusted comment: t\nAAAA\n",
         "signature verification failed: the signature is not valid base64"},
    };
    for (auto const& c : sigs) {
        auto r = parse_signature(c.text);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
    }
    // "XD" in place of "ED".
    std::string swapped = *sig;
    size_t second = swapped.find('\n') + 1;
    swapped.replace(second, 3, "WEQ");
    auto unknown = parse_signature(swapped);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), "signature verification failed: unknown signature algorithm");
}

// Truncated and garbled texts are refused or rejected, never crash (the sanitizer build runs this).
TEST_F(UpdaterKeys, GarbledTextsNeverCrash) {
    auto package = dir->path() / "file.bin";
    write_text(package, "payload");
    std::string sig = *key.sign(package);
    std::string pub = key.configured();
    auto parsed_key = *parse_public_key(pub);
    std::mt19937 rng(7);
    for (size_t cut = 0; cut <= sig.size(); ++cut) {
        auto s = parse_signature(sig.substr(0, cut));
        if (s) {
            EXPECT_FALSE(verify_file(package, *s, parsed_key) && cut < sig.size() - 1) << cut;
        }
    }
    // minisign prints the key id without leading zeros, so for some keys the last base64 group holds only
    // the file's final line feed: dropping it leaves the same key, which must then parse to that key.
    for (size_t cut = 0; cut < pub.size(); ++cut) {
        auto r = parse_public_key(pub.substr(0, cut));
        if (r) {
            EXPECT_EQ(r->key, parsed_key.key) << cut;
            EXPECT_EQ(r->key_id, parsed_key.key_id) << cut;
        }
    }
    for (int round = 0; round < 400; ++round) {
        std::string s = sig, p = pub;
        s[rng() % s.size()] = static_cast<char>(rng() % 256);
        p[rng() % p.size()] = static_cast<char>(rng() % 256);
        auto ps = parse_signature(s);
        auto pk = parse_public_key(p);
        if (ps && pk) (void)verify_file(package, *ps, *pk);
        if (ps) (void)verify_bytes("payload", *ps, parsed_key);
    }
}

// Our verifier and `minisign -V` agree on every case.
TEST_F(UpdaterKeys, AgreesWithMinisign) {
    auto package = dir->path() / "fendra.tar.gz";
    std::string content(300000, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 + 7);
    write_text(package, content);
    auto other_file = dir->path() / "other.bin";
    write_text(other_file, "something else");
    std::string good = *key.sign(package);
    std::string legacy = *key.sign(package, true);
    std::string by_other_key = *other.sign(package);
    std::string of_other_file = *key.sign(other_file);
    std::string edited_comment = good;
    size_t tc = edited_comment.find("\ntrusted comment: ") + 18;
    edited_comment[tc] = edited_comment[tc] == 'x' ? 'y' : 'x';
    auto flipped = dir->path() / "flipped.tar.gz";
    std::string flipped_content = content;
    flipped_content[123456] ^= 1;
    write_text(flipped, flipped_content);

    struct Case {
        char const* name;
        fs::path file;
        std::string signature;
        bool accepted;
        char const* error;
    } cases[] = {
        {"good", package, good, true, ""},
        {"legacy", package, legacy, true, ""},
        {"flipped byte", flipped, good, false, "signature verification failed: the signature does not match the file"},
        {"another key", package, by_other_key, false,
         "signature verification failed: the signature was made with another key"},
        {"edited trusted comment", package, edited_comment, false,
         "signature verification failed: the trusted comment's signature does not match"},
        {"another file", package, of_other_file, false,
         "signature verification failed: the signature does not match the file"},
    };
    auto configured = *parse_public_key(key.configured());
    for (auto const& c : cases) {
        auto sig = parse_signature(c.signature);
        ASSERT_TRUE(sig) << c.name;
        auto ours = verify_file(c.file, *sig, configured);
        EXPECT_EQ(bool(ours), c.accepted) << c.name << ": " << (ours ? "" : ours.error());
        EXPECT_EQ(key.minisign_accepts(c.file, c.signature), c.accepted) << c.name;
        if (!ours) {
            EXPECT_EQ(ours.error(), c.error) << c.name;
        }
        auto in_memory = verify_bytes(read_text(c.file), *sig, configured);
        EXPECT_EQ(bool(in_memory), c.accepted) << c.name;
    }
}

}  // namespace
}  // namespace platform::shell::updater
