#include "platform/net/http.h"

#include <gtest/gtest.h>

#include "platform/net/test_server.h"

namespace platform::net {
namespace {

TEST(Http, StreamsBodyInBoundedChunksWithHeaders) {
    auto server = TestHttpServer::start([](TestRequest const& r) {
                      TestResponse out;
                      if (r.path == "/big") {
                          out.generated_size = 1'000'000;
                          out.generate = [](uint64_t offset, std::span<char> buf) {
                              for (size_t i = 0; i < buf.size(); ++i)
                                  buf[i] = static_cast<char>((offset + i) % 251);
                          };
                      } else if (r.path == "/missing") {
                          out.status = 404;
                          out.body = "nope";
                      } else if (r.path == "/forbidden") {
                          out.status = 403;
                      } else if (r.path == "/moved") {
                          out.status = 302;
                          out.headers.push_back({"Location", "/big"});
                      } else {
                          out.body = r.headers.count("user-agent") ? r.headers.at("user-agent") : "";
                          if (r.headers.count("authorization"))
                              out.body += "|" + r.headers.at("authorization");
                      }
                      return out;
                  }).value();

    uint64_t received = 0, bad = 0;
    size_t largest = 0;
    std::optional<uint64_t> length;
    auto info = get_stream(
        {.url = server->base_url() + "/moved"},
        [&](std::string_view chunk) -> Result<void> {
            for (size_t i = 0; i < chunk.size(); ++i)
                if (static_cast<unsigned char>(chunk[i]) != (received + i) % 251) ++bad;
            received += chunk.size();
            largest = std::max(largest, chunk.size());
            return {};
        },
        [&](ResponseInfo const& r) -> Result<void> {
            length = r.content_length;
            return {};
        });
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(info->status, 200);
    EXPECT_EQ(received, 1'000'000u);
    EXPECT_EQ(bad, 0u);
    EXPECT_LE(largest, kChunkBytes);
    EXPECT_EQ(length, 1'000'000u);

    EXPECT_EQ(get_text({.url = server->base_url() + "/echo"}).value(), "fendra");
    EXPECT_EQ(get_text({.url = server->base_url() + "/echo", .bearer_token = "tok"}).value(),
              "fendra|Bearer tok");

    auto missing = get_text({.url = server->base_url() + "/missing"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              "HTTP request to '" + server->base_url() + "/missing' failed with status code 404");
    auto forbidden = get_text({.url = server->base_url() + "/forbidden"});
    ASSERT_FALSE(forbidden);
    EXPECT_NE(forbidden.error().find("status code 403"), std::string::npos);

    auto too_big = get_text({.url = server->base_url() + "/big"}, 1000);
    ASSERT_FALSE(too_big);
    EXPECT_NE(too_big.error().find("larger than 1000 bytes"), std::string::npos);
}

TEST(Http, ConnectionFailuresAndCutBodies) {
    auto server = TestHttpServer::start([](TestRequest const&) {
                      TestResponse out;
                      out.body = std::string(10000, 'x');
                      out.cut_after_bytes = 100;
                      return out;
                  }).value();
    auto cut = get_text({.url = server->base_url() + "/"});
    ASSERT_FALSE(cut);
    EXPECT_TRUE(cut.error().starts_with("HTTP request to '")) << cut.error();
    auto refused = get_text({.url = "http://127.0.0.1:1/"});
    ASSERT_FALSE(refused);
    auto scheme = get_text({.url = "file:///etc/passwd"});
    ASSERT_FALSE(scheme);
}

}  // namespace
}  // namespace platform::net
