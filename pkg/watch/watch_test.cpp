#include "pkg/watch/watch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "pkg/api/client.hpp"
#include "pkg/netutil/testing_peers.hpp"

namespace kivo::watch {
namespace {

using namespace std::chrono_literals;

TEST(ParseWatchEvent, Table) {
  struct Case {
    std::string event, want, log;
  };
  const std::vector<Case> cases = {
      {"event: message\ndata: {\"type\":\"secrets.update\"}\n", "secrets.update", ""},
      {"event: message\ndata: {\"type\":\"connected\",\"x\":1}\n", "connected", ""},
      // Empty pieces are dropped before counting.
      {"\n\nevent: message\n\ndata: {\"type\":\"ping\"}\n\n", "ping", ""},
      {"id: 7\nevent: message\ndata: {\"type\":\"ping\"}\n", "", "invalid length"},
      {"event: message\n", "", "invalid length"},
      {"event: ping\ndata: {\"type\":\"ping\"}\n", "", "invalid event"},
      {"event:message\ndata: {\"type\":\"ping\"}\n", "", "invalid event"},
      {"event: message\ndata:{\"type\":\"ping\"}\n", "", "invalid data"},
      {"event: message\ndata: {\"type\":\n", "", "Unable to parse API response: "},
      {"event: message\ndata: {\"type\":5}\n", "", "Unable to parse API response: "},
  };
  for (const auto& c : cases) {
    netutil::testing::LogCapture logs;
    EXPECT_EQ(ParseWatchEvent(c.event), c.want) << c.event;
    if (c.log.empty()) {
      EXPECT_EQ(logs.Text(), "") << c.event;
    } else {
      EXPECT_NE(logs.Text().find(c.log), std::string::npos) << c.event << " logged " << logs.Text();
      EXPECT_NE(logs.Text().find("\"level\":\"debug\""), std::string::npos) << logs.Text();
    }
  }
}

std::vector<std::string> readAll(const std::vector<std::string>& chunks) {
  std::vector<std::string> got;
  api::WatchEventReader r([&](std::string ev) { got.push_back(std::move(ev)); });
  for (const auto& c : chunks) r.Feed(c);
  return got;
}

TEST(WatchEventReader, RawStreams) {
  struct Case {
    std::string name, stream;
    std::vector<std::string> want;
  };
  const std::string data = "data: {\"type\":\"secrets.update\"}";
  const std::vector<Case> cases = {
      {"plain", "event: message\n" + data + "\n\n", {"event: message\n" + data + "\n"}},
      {"crcrlf", "event: message\r\r\n" + data + "\r\r\n\r\n", {"event: message\n" + data + "\n"}},
      {"lone cr is no line end", "a\rb\n\n", {"a\rb\n"}},
      {"comments", ": hello\nevent: message\n:keep-alive\n" + data + "\n\n", {"event: message\n" + data + "\n"}},
      {"comment only", ": ping\n\n", {}},
      {"two empty lines", "event: message\n\n\n", {"event: message\n"}},
      {"unterminated event", "event: message\n" + data + "\n", {}},
      {"last line without lf", "event: message\n" + data, {}},
      {"three lines kept whole", "id: 1\nevent: message\nretry: 5\n\n", {"id: 1\nevent: message\nretry: 5\n"}},
      {"two events", "a: 1\n\nb: 2\n\n", {"a: 1\n", "b: 2\n"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(readAll({c.stream}), c.want) << c.name;
    // The same stream a byte at a time.
    std::vector<std::string> bytes;
    for (char ch : c.stream) bytes.emplace_back(1, ch);
    EXPECT_EQ(readAll(bytes), c.want) << c.name << " (bytewise)";
  }
  // A line longer than any read buffer arrives whole.
  std::string longline = "data: " + std::string(100000, 'x');
  auto got = readAll({longline.substr(0, 4096), longline.substr(4096), "\n\n"});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], longline + "\n");
}

// One connection: reads the request head, writes `raw` and closes.
class RawPeer {
 public:
  explicit RawPeer(std::string raw) : raw_(std::move(raw)) {
    thread_ = std::thread([this] {
      int fd = ::accept(listener_.fd, nullptr, nullptr);
      if (fd < 0) return;
      std::string buf;
      char tmp[4096];
      while (buf.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
        if (n <= 0) break;
        buf.append(tmp, static_cast<size_t>(n));
      }
      {
        std::lock_guard lk(mu_);
        request_ = buf;
      }
      ::send(fd, raw_.data(), raw_.size(), MSG_NOSIGNAL);
      ::shutdown(fd, SHUT_WR);
      while (::recv(fd, tmp, sizeof tmp, 0) > 0) {
      }
      ::close(fd);
    });
  }
  ~RawPeer() {
    ::shutdown(listener_.fd, SHUT_RDWR);
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(listener_.port); }
  std::string Request() {
    std::lock_guard lk(mu_);
    return request_;
  }

 private:
  std::string raw_;
  netutil::testing::Listener listener_;
  std::mutex mu_;
  std::string request_;
  std::thread thread_;
};

struct Events {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;
  void Add(std::string ev) {
    std::lock_guard lk(mu);
    got.push_back(std::move(ev));
    cv.notify_all();
  }
  // Waits for `n` events, then a little longer so a surplus would show.
  std::vector<std::string> Wait(size_t n) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, 5s, [&] { return got.size() >= n; });
    lk.unlock();
    std::this_thread::sleep_for(100ms);
    lk.lock();
    return got;
  }
};

const std::string kUpdate = "event: message\ndata: {\"type\":\"secrets.update\"}\n";

TEST(WatchConfigSecrets, StreamsOverHTTP) {
  struct Case {
    std::string name, raw;
    int status;         // -1: an error is expected
    bool eof;           // the error is a body cut short
    size_t events;
  };
  const std::string chunked = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
  auto chunk = [](const std::string& s) {
    char head[32];
    std::snprintf(head, sizeof head, "%zx\r\n", s.size());
    return head + s + "\r\n";
  };
  const std::string body429 = "{\"error\":\"slow down\"}\n\n";
  const std::vector<Case> cases = {
      {"normal end", chunked + chunk(kUpdate + "\n") + chunk(": c\n") + "0\r\n\r\n", 200, false, 1},
      {"unterminated event", chunked + chunk(kUpdate) + "0\r\n\r\n", 200, false, 0},
      {"cut mid-event", chunked + chunk(kUpdate + "\n" + "event: mess"), -1, true, 1},
      {"429 with body read to its end",
       "HTTP/1.1 429 Too Many Requests\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body429.size()) + "\r\n\r\n" + body429,
       429, false, 1},
      {"500 without events", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 2\r\n\r\n{}", 500, false, 0},
  };
  for (const auto& c : cases) {
    RawPeer peer(c.raw);
    auto client = std::move(*api::Client::New(peer.URL(), {api::WithUserApiKey("k")}));
    Events ev;
    auto st = client->Secrets.Config.WatchConfigSecrets({{"p 1", "dev"}}, [&](std::string e) { ev.Add(std::move(e)); });
    if (c.status < 0) {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(netutil::IsUnexpectedEOF(st.error()), c.eof) << c.name << ": " << st.error().text();
    } else {
      ASSERT_TRUE(st) << c.name << ": " << st.error().text();
      EXPECT_EQ(*st, c.status) << c.name;
    }
    auto got = ev.Wait(c.events);
    EXPECT_EQ(got.size(), c.events) << c.name;
    if (c.name == "429 with body read to its end") {
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0], "{\"error\":\"slow down\"}\n");
    } else if (!got.empty()) {
      EXPECT_EQ(got[0], kUpdate) << c.name;
    }
    std::string req = peer.Request();
    EXPECT_NE(req.find("GET /v1/secrets/configs/config/secrets/watch?config=dev&project=p+1 HTTP/1.1"), std::string::npos)
        << req;
    for (const char* h : {"Cache-Control: no-cache", "Accept: text/event-stream", "Connection: keep-alive",
                          "Accept-Encoding: identity", "Authorization: Bearer k"}) {
      EXPECT_NE(req.find(std::string(h) + "\r\n"), std::string::npos) << h << " in " << req;
    }
  }
}

TEST(WatchConfigSecrets, RefusedConnectionIsAnErrorWithStatusZero) {
  int port;
  {
    netutil::testing::Listener l;
    port = l.port;
  }
  auto client = std::move(*api::Client::New("http://127.0.0.1:" + std::to_string(port), {}));
  auto st = client->Secrets.Config.WatchConfigSecrets({{"p", "c"}}, [](std::string) {});
  ASSERT_FALSE(st);
  EXPECT_FALSE(netutil::IsUnexpectedEOF(st.error()));
  EXPECT_NE(st.error().text().find("refused"), std::string::npos) << st.error().text();
}

}  // namespace
}  // namespace kivo::watch
