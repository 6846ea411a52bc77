#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "platform/encoding.h"
#include "platform/http_client.h"
#include "support/loopback_server.h"

using namespace voramo;

using LocalServer = voramo::testing::LoopbackServer;

TEST(HttpClient, CookiesRedirectsCharsetAndByteBound) {
  LocalServer srv([](httplib::Server& s) {
    s.Get("/set", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Set-Cookie", "sid=abc; Path=/");
      res.set_redirect("/page");
    });
    s.Get("/page", [](const httplib::Request& req, httplib::Response& res) {
      const std::string sjis = encoding::utf8_to_cp932("お問い合わせ");
      res.set_content(req.get_header_value("Cookie") + "|" + sjis + "|" + req.get_header_value("User-Agent"),
                      "text/html; charset=Shift_JIS");
    });
    s.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(100000, 'x'), "text/plain");
    });
  });
  http::Options o;
  o.user_agent = "VoramoTest/1.0";
  o.max_bytes = 1000;
  http::Client c(o);
  auto r = c.get(srv.url("/set"));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.url, srv.url("/page"));
  EXPECT_EQ(r.text(), "sid=abc|お問い合わせ|VoramoTest/1.0");
  auto big = c.get(srv.url("/big"));
  EXPECT_TRUE(big.truncated);
  EXPECT_EQ(big.body.size(), 1000u);
}

TEST(HttpClient, TransportFailuresAreNamedByKind) {
  http::Options o;
  o.connect_timeout_ms = 2000;
  o.timeout_ms = 500;
  LocalServer slow([](httplib::Server& s) {
    s.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      res.set_content("late", "text/plain");
    });
    s.Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
  });
  http::Client c(o);
  auto kind_of = [&](const std::string& url) {
    try {
      c.get(url);
    } catch (const http::TransportError& e) {
      return e.kind();
    }
    return std::string("none");
  };
  EXPECT_EQ(kind_of(slow.url("/slow")), "ReadTimeout");
  EXPECT_EQ(kind_of(slow.url("/loop")), "TooManyRedirects");
  EXPECT_EQ(kind_of("http://127.0.0.1:1/"), "ConnectError");
  EXPECT_EQ(kind_of("ftp://127.0.0.1/x"), "UnsupportedProtocol");
}

TEST(HttpClient, ATransferThatStopsMovingFailsAtTheIdleLimit) {
  LocalServer stalling([](httplib::Server& s) {
    s.Get("/stall", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
        if (offset == 0) return sink.write("a", 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(3000));
        sink.done();
        return true;
      });
    });
  });
  http::Options o;
  o.timeout_ms = 20'000;  // the whole request would have been allowed to wait
  o.idle_timeout_ms = 1000;
  http::Client c(o);
  try {
    c.get(stalling.url("/stall"));
    ADD_FAILURE() << "the stalled transfer did not fail";
  } catch (const http::TransportError& e) {
    EXPECT_EQ(e.kind(), "ReadTimeout");
  }
}

TEST(Url, JoinAndParse) {
  EXPECT_EQ(*http::urljoin("https://www.a.co.jp/x/y.html", "../contact/"), "https://www.a.co.jp/contact/");
  EXPECT_EQ(*http::urljoin("https://www.a.co.jp/x/", "//b.jp/p"), "https://b.jp/p");
  auto u = http::parse_url("https://WWW.A.co.jp:8443/p?q=1#f");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->host, "www.a.co.jp");
  EXPECT_EQ(u->port, 8443);
  EXPECT_EQ(u->path, "/p");
  EXPECT_EQ(u->query, "q=1");
}

TEST(Encoding, Cp932ReplacesUndecodableBytes) {
  EXPECT_EQ(encoding::cp932_to_utf8(encoding::utf8_to_cp932("①髙～株式会社")), "①髙～株式会社");
  EXPECT_EQ(encoding::cp932_to_utf8("A\x81"), "A\xEF\xBF\xBD");  // a lead byte cut off at the end
  EXPECT_EQ(encoding::to_utf8("abc", "no-such-charset"), "abc");
  EXPECT_EQ(encoding::canonical("Windows-31J"), "CP932");
}
