#include "platform/net/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <ctime>

#include "platform/net/testing/test_server.h"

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

// An IPv4 address of this machine other than the loopback one, when it has one.
std::optional<std::string> non_loopback_address() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    std::optional<std::string> found;
    for (auto* a = list; a && !found; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
        char text[INET_ADDRSTRLEN] = {};
        auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
        ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
        if (!std::string_view(text).starts_with("127.")) found = text;
    }
    ::freeifaddrs(list);
    return found;
}

// Retry-After as delay-seconds or as an HTTP date; which failures are worth another try.
TEST(Http, RetryAfterAndTransientFailures) {
    using std::chrono::seconds;
    EXPECT_EQ(retry_after_delay("120"), seconds(120));
    EXPECT_EQ(retry_after_delay(" 7 \r"), seconds(7));
    EXPECT_EQ(retry_after_delay("0"), seconds(0));
    EXPECT_EQ(retry_after_delay("99999999999999999999"), seconds(999'999'999));
    EXPECT_EQ(retry_after_delay("Wed, 21 Oct 2015 07:28:00 GMT"), seconds(0));  // already past
    std::time_t later = std::time(nullptr) + 3600;
    char date[64];
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", std::gmtime(&later));
    auto in_an_hour = retry_after_delay(date);
    ASSERT_TRUE(in_an_hour) << date;
    EXPECT_GE(*in_an_hour, seconds(3590));
    EXPECT_LE(*in_an_hour, seconds(3600));
    for (char const* bad : {"", "soon", "-5", "1.5", "Wed, 21 Oct 2015"}) EXPECT_EQ(retry_after_delay(bad), std::nullopt) << bad;

    struct Case {
        Failure failure;
        bool transient;
    };
    for (auto const& [failure, transient] : {
             Case{{.status = 429}, true},
             Case{{.status = 500}, true},
             Case{{.status = 502}, true},
             Case{{.status = 503}, true},
             Case{{.status = 504}, true},
             Case{{.transport = true}, true},
             Case{{.transport = true, .stalled = true}, true},
             Case{{.status = 401}, false},
             Case{{.status = 403}, false},
             Case{{.status = 404}, false},
             Case{{.status = 501}, false},
             Case{{.transport = true, .deadline = true}, false},
             Case{{.callback = true}, false},
         })
        EXPECT_EQ(is_transient(failure), transient) << failure.status << " " << failure.transport;
}

TEST(Http, LoopbackUrls) {
    struct Case {
        char const* url;
        bool loopback;
    };
    for (auto const& c : std::vector<Case>{{"http://127.0.0.1:80/x", true},
                                            {"http://127.9.8.7/", true},
                                            {"HTTP://LOCALHOST:1/", true},
                                            {"http://[::1]:8080/a", true},
                                            {"http://127.0.0.1.evil.example/", false},
                                            {"http://user@127.0.0.1/", false},
                                            {"http://128.0.0.1/", false},
                                            {"http://192.0.2.2/", false},
                                            {"https://127.0.0.1/", false},
                                            {"http://localhost.example/", false}}) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(is_loopback_http_url(c.url), c.loopback);
    }
    EXPECT_TRUE(is_secure_or_loopback_url("https://huggingface.example/x"));
    EXPECT_FALSE(is_secure_or_loopback_url("http://huggingface.example/x"));
}

// A request that must travel over https refuses a redirect to plain http; a request for checked
// content may follow it.
TEST(Http, HttpsOnlyRefusesRedirectsToHttp) {
    auto server = TestHttpServer::start([](TestRequest const& r) {
                      TestResponse out;
                      if (r.path == "/hop") {
                          out.status = 302;
                          out.headers.push_back({"Location", "http://127.0.0.1:" +
                                                                 r.headers.at("host").substr(10) + "/file"});
                      } else {
                          out.body = "content";
                      }
                      return out;
                  }).value();
    auto checked = get_text({.url = server->base_url() + "/hop"});
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_EQ(*checked, "content");
    auto unchecked = get_text({.url = server->base_url() + "/hop", .schemes = Schemes::HttpsOnly});
    ASSERT_FALSE(unchecked);
    EXPECT_TRUE(unchecked.error().starts_with("HTTP request to '" + server->base_url() + "/hop' failed"))
        << unchecked.error();
    // The loopback server itself is reachable; another plain http host is not even asked.
    EXPECT_EQ(get_text({.url = server->base_url() + "/file", .schemes = Schemes::HttpsOnly}).value(), "content");
    auto before = server->requests().size();
    auto remote = get_text({.url = "http://192.0.2.1/file", .schemes = Schemes::HttpsOnly});
    ASSERT_FALSE(remote);
    EXPECT_EQ(remote.error(), "HTTP request to 'http://192.0.2.1/file' refused: it must use https");
    EXPECT_EQ(server->requests().size(), before);
}

// The bearer token goes to a loopback http server (the tests' peers) but never to another host
// over plain http.
TEST(Http, TokenNeverCrossesANetworkInTheClear) {
    auto echo = [](TestRequest const& r) {
        TestResponse out;
        out.body = r.headers.count("authorization") ? r.headers.at("authorization") : "none";
        return out;
    };
    auto local = TestHttpServer::start(echo).value();
    EXPECT_EQ(get_text({.url = local->base_url() + "/", .bearer_token = "tok"}).value(), "Bearer tok");
    auto address = non_loopback_address();
    if (!address) GTEST_SKIP() << "this machine has no address besides the loopback one";
    auto remote = TestHttpServer::start(echo, {.address = *address});
    ASSERT_TRUE(remote) << remote.error();
    EXPECT_EQ(get_text({.url = (*remote)->base_url() + "/", .bearer_token = "tok"}).value(), "none");
}

}  // namespace
}  // namespace platform::net
