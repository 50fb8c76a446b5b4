#include "common/docker/stream_decoders.h"

#include "common/testing/docker_frames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varnex::docker {
namespace {

using testing_support::docker_stream_frame;

struct Seen {
  LogStream stream;
  std::string bytes;
  bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << static_cast<int>(s.stream) << ":" << s.bytes;
}

// Feeds `body` in the given piece sizes (the last size repeats) and returns what came out.
std::vector<Seen> decode(bool multiplexed, const std::string& body, std::vector<std::size_t> sizes, Status* end = nullptr) {
  LogFrameDecoder decoder(multiplexed);
  std::vector<Seen> out;
  std::size_t at = 0, i = 0;
  while (at < body.size()) {
    const std::size_t n = std::min(sizes[std::min(i++, sizes.size() - 1)], body.size() - at);
    auto fed = decoder.feed(std::string_view(body).substr(at, n), [&](LogOutput&& o) {
      out.push_back({o.stream, o.bytes});
      return true;
    });
    EXPECT_TRUE(fed.ok()) << fed.error();
    at += n;
  }
  auto finished = decoder.finish();
  if (end) *end = finished;
  else EXPECT_TRUE(finished.ok()) << finished.error();
  return out;
}

TEST(LogFrameDecoder, FramesComeOutWholeWhereverTheReadsSplitThem) {
  const std::string body = docker_stream_frame(1, "line one\n") + docker_stream_frame(2, "oops\n") +
                           docker_stream_frame(1, "") + docker_stream_frame(1, "tail");
  const std::vector<Seen> expected = {{LogStream::StdOut, "line one\n"}, {LogStream::StdErr, "oops\n"},
                                      {LogStream::StdOut, "tail"}};
  // One piece, byte by byte, and every split of the body in two.
  EXPECT_EQ(decode(true, body, {body.size()}), expected);
  EXPECT_EQ(decode(true, body, {1}), expected);
  for (std::size_t cut = 1; cut < body.size(); ++cut) {
    EXPECT_EQ(decode(true, body, {cut, body.size()}), expected) << "split at " << cut;
  }
  // Pieces of 3 bytes: headers straddle pieces, one piece holds the end of one frame and the start of the next.
  EXPECT_EQ(decode(true, body, {3}), expected);
}

TEST(LogFrameDecoder, ABodyThatEndsInsideAFrameIsABrokenBody) {
  for (const std::string body :
       {docker_stream_frame(1, "abc").substr(0, 5), docker_stream_frame(1, "abcdef").substr(0, 10)}) {
    Status end;
    (void)decode(true, body, {2}, &end);
    ASSERT_FALSE(end.ok());
    EXPECT_EQ(end.error().rfind("error reading a body from connection", 0), 0u) << end.error();
  }
}

TEST(LogFrameDecoder, AHeaderThatIsNoHeaderFails) {
  for (std::string header : {std::string("\x07\0\0\0\0\0\0\x01", 8), std::string("\x01\x01\0\0\0\0\0\x01", 8)}) {
    LogFrameDecoder decoder(true);
    auto fed = decoder.feed(header + "x", [](LogOutput&&) { return true; });
    ASSERT_FALSE(fed.ok());
    EXPECT_EQ(fed.error(), "error reading a body from connection: invalid log frame header");
  }
}

TEST(LogFrameDecoder, TheSinkCanStopTheStream) {
  LogFrameDecoder decoder(true);
  int calls = 0;
  auto fed = decoder.feed(docker_stream_frame(1, "a") + docker_stream_frame(1, "b") + docker_stream_frame(1, "c"),
                          [&](LogOutput&&) { return ++calls < 2; });
  EXPECT_TRUE(fed.ok());
  EXPECT_TRUE(decoder.stopped());
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(decoder.finish().ok()) << "a stop is not a broken body";
}

TEST(LogFrameDecoder, AHugeFrameIsHandedOnInBoundedPieces) {
  const std::string payload(LogFrameDecoder::kMaxWholeFrame * 2 + 10, 'x');
  auto out = decode(true, docker_stream_frame(2, payload), {64 * 1024});
  ASSERT_EQ(out.size(), 3u);
  std::string joined;
  for (const auto& s : out) {
    EXPECT_EQ(s.stream, LogStream::StdErr);
    EXPECT_LE(s.bytes.size(), LogFrameDecoder::kMaxWholeFrame);
    joined += s.bytes;
  }
  EXPECT_EQ(joined, payload);
}

TEST(LogFrameDecoder, TheRawStreamOfATtyPassesThroughUnchanged) {
  // Bytes that would read as a frame header stay data in the raw form.
  const std::string body = docker_stream_frame(1, "hello") + "\r\nplain";
  auto out = decode(false, body, {4});
  std::string joined;
  for (const auto& s : out) {
    EXPECT_EQ(s.stream, LogStream::Console);
    joined += s.bytes;
  }
  EXPECT_EQ(joined, body);
}

TEST(JsonLineDecoder, OneValuePerLineWhereverTheReadsSplitThem) {
  const std::string body = "{\"a\":1}\n\r\n{\"b\":\"x\\ny\"}\r\n  \n{\"c\":[1,2]}";
  const std::vector<nlohmann::json> expected = {{{"a", 1}}, {{"b", "x\ny"}}, {{"c", {1, 2}}}};
  for (std::size_t size : {std::size_t{1}, std::size_t{2}, std::size_t{5}, body.size()}) {
    JsonLineDecoder decoder;
    std::vector<nlohmann::json> out;
    auto sink = [&](nlohmann::json&& v) {
      out.push_back(std::move(v));
      return true;
    };
    for (std::size_t at = 0; at < body.size(); at += size) {
      ASSERT_TRUE(decoder.feed(std::string_view(body).substr(at, size), sink).ok());
    }
    ASSERT_TRUE(decoder.finish(sink).ok());
    EXPECT_EQ(out, expected) << "pieces of " << size;
  }
}

TEST(JsonLineDecoder, ALineThatIsNotJsonFailsWithTheDeserializeText) {
  JsonLineDecoder decoder;
  auto fed = decoder.feed("{\"a\":1}\n{\"a\":\n", [](nlohmann::json&&) { return true; });
  ASSERT_FALSE(fed.ok());
  EXPECT_EQ(fed.error().rfind("Failed to deserialize JSON: ", 0), 0u) << fed.error();
}

TEST(JsonLineDecoder, TheSinkCanStopTheStream) {
  JsonLineDecoder decoder;
  int calls = 0;
  auto sink = [&](nlohmann::json&&) { return ++calls < 1; };
  ASSERT_TRUE(decoder.feed("{}\n{}\nnot json\n", sink).ok()) << "lines after the stop are not read";
  EXPECT_TRUE(decoder.stopped());
  EXPECT_EQ(calls, 1);
}

TEST(JsonLineDecoder, ALineOverTheLimitFailsAsSoonAsItIsSeen) {
  constexpr std::size_t kLimit = 16;
  auto text_of = [](std::size_t n) { return "\"" + std::string(n - 2, 'x') + "\""; };  // a JSON text of n bytes
  const std::string at_limit = text_of(kLimit);
  const std::string over = text_of(kLimit + 1);
  struct Case {
    std::string name;
    std::string body;
    std::size_t piece;
    bool ok;
    std::size_t values;  // parsed before the end or the failure
  } cases[] = {
      {"a line at the limit, whole", at_limit + "\n" + at_limit + "\n", 1000, true, 2},
      {"a line at the limit, byte by byte", at_limit + "\n" + at_limit + "\n", 1, true, 2},
      {"a line at the limit with CR LF", text_of(kLimit - 1) + "\r\n", 3, true, 1},
      {"a last line at the limit without a line feed", at_limit, 5, true, 1},
      {"a line one byte over, whole", at_limit + "\n" + over + "\n", 1000, false, 1},
      {"a line one byte over, byte by byte", at_limit + "\n" + over + "\n", 1, false, 1},
      {"an endless line without a line feed", std::string(100000, ' '), 7, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JsonLineDecoder decoder(kLimit);
    std::size_t values = 0;
    auto sink = [&](nlohmann::json&&) {
      ++values;
      return true;
    };
    Status status;
    for (std::size_t at = 0; at < c.body.size() && status.ok(); at += c.piece) {
      status = decoder.feed(std::string_view(c.body).substr(at, c.piece), sink);
    }
    if (status.ok()) status = decoder.finish(sink);
    EXPECT_EQ(status.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(status.error(), "error reading a body from connection: a JSON line longer than 16 bytes");
    }
    EXPECT_EQ(values, c.values);
  }
}

}  // namespace
}  // namespace varnex::docker
