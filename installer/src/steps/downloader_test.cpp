/*
 * Drives the resumable download end to end against local HTTP servers and checks both the returned
 * text and what is left on disk. The pure helpers are tested first without a network; one fixture
 * then runs against a service process that serves a real image and can be told to misbehave, and
 * another uses in-process listeners that send answers no normal host would. Both fixtures replace
 * the sleep and free-space hooks, so retries run without waiting and the machine's own disk does
 * not matter. Tests that need the state between attempts call the single-attempt function; the
 * others go through the retry loop and read the recorded requests, waits and progress calls
 * afterwards.
 */
#include "installer/src/steps/downloader.h"

#include "common/testing/http_listener.h"
#include "common/testing/service_process.h"
#include "common/testing/temp_dir.h"
#include "installer/src/base/image_health.h"
#include "installer/src/setup/errors.h"
#include "installer/src/steps/image_integrity.h"
#include "installer/src/steps/testing/image_files.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

namespace varnex::installer {
namespace {

namespace fsys = std::filesystem;
using testing_support::HttpListener;
using testing_support::ServiceProcess;
using testing_support::TempDir;

// The one route used for the served image, for scripted answers and for filtering the request log.
// Redirects that point back to it are therefore counted with the first request.
constexpr const char* kImagePath = "/windows/varnex.wsl.gz";
constexpr std::uint64_t kMiB = 1024 * 1024;

// A Location is read against the URL that answered, as a browser reads it: a query or a dot segment of either is
// never taken for part of the path.
TEST(ResolveLocation, ReadsTheLocationAsABrowserDoes) {
  // Each pair is resolved by RFC 3986 rules plus browser leniency. For "../c" against /a/b,
  // dropping the last segment leaves /a/, and ".." then removes a, giving /c. A query-only
  // Location keeps the path /a/b, replaces x=1 and loses the fragment.
  struct Case {
    const char *current, *location, *want;
  } cases[] = {
      {"https://h/a/b/c.gz", "next.gz", "https://h/a/b/next.gz"},
      {"https://h", "next.gz", "https://h/next.gz"},
      {"https://h/a/b/c.gz", "/x/y.gz", "https://h/x/y.gz"},
      {"http://h:8/a", "//cdn.example/i.gz", "http://cdn.example/i.gz"},
      {"https://h/a", "  https://other/i.gz ", "https://other/i.gz"},
      {"https://h/a/b", "../c", "https://h/c"},
      {"http://127.0.0.1:9/redir?pad=/zz/&to=x", "ok/ok", "http://127.0.0.1:9/ok/ok"},
      {"https://h/a/b?x=1#f", "?y=2", "https://h/a/b?y=2"},
      {"https://h/a", "HTTP://Other.Example:80/I", "http://other.example/I"},
      {"https://h/a", "https:next.gz", "https://h/next.gz"},
      {"https://h/a", "\\\\cdn.example\\i.gz", "https://cdn.example/i.gz"},
  };
  for (const Case& c : cases) {
    auto r = resolve_location(c.current, c.location);
    ASSERT_TRUE(r.ok()) << c.location << ": " << r.error();
    EXPECT_EQ(*r, c.want) << c.current << " + " << c.location;
  }
  // The wanted text is searched for inside the error, so the message may say more. "FILE:" must be
  // reported as "file:", which shows that the scheme is compared after lower-casing and that
  // capitals do not get round the refusal.
  struct Refusal {
    const char *current, *location, *says;
  } refusals[] = {
      {"https://h/a", "  ", "empty Location header"},
      {"h/a", "next", "base URL has no scheme: h/a"},
      {"https://h/a", "file:///etc/passwd", "redirect to a file: URL refused"},
      {"https://h/a", "unix:/run/docker.sock", "redirect to a unix: URL refused"},
      {"https://h/a", "FILE:///etc/passwd", "redirect to a file: URL refused"},
      {"https://h/a", "data:text/plain,x", "redirect to a data: URL refused"},
      {"https://h/a", "http://[::1", "redirect Location cannot be read"},
  };
  for (const Refusal& c : refusals) {
    auto r = resolve_location(c.current, c.location);
    ASSERT_FALSE(r.ok()) << c.location << " -> " << *r;
    EXPECT_NE(r.error().find(c.says), std::string::npos) << c.location << ": " << r.error();
  }
}

// Covers the small text helpers with hand-made values, so a failure here points at a helper and
// not at the transfer.
TEST(DownloadTexts, SnippetsValidatorsAndStatusClasses) {
  EXPECT_EQ(body_snippet(""), "<empty>");
  EXPECT_EQ(body_snippet("<html>\r\n\tNot here"), "<html>\r\n\tNot here");
  EXPECT_EQ(body_snippet(std::string("\x1f\x8b\x08", 3)), "(binary) 1f 8b 08");
  // 200 printable bytes go in and 96 come out, which is kSnippetBytes; the snippet is cut without
  // a mark to show it.
  EXPECT_EQ(body_snippet(std::string(200, 'a')).size(), 96u);

  http::Response r;
  // The blanks around the value are trimmed but the quotes stay, because they are part of an
  // entity tag and If-Range has to send it back unchanged.
  r.headers = {{"etag", " \"abc\" "}, {"last-modified", "Tue, 01 Jan 2030 00:00:00 GMT"}};
  EXPECT_EQ(response_validator(r), "\"abc\"");
  // A weak tag does not promise identical bytes, and HTTP does not allow it in If-Range, so the
  // date is taken in its place.
  r.headers = {{"etag", "W/\"abc\""}, {"last-modified", "Tue, 01 Jan 2030 00:00:00 GMT"}};
  EXPECT_EQ(response_validator(r), "Tue, 01 Jan 2030 00:00:00 GMT");
  r.headers = {{"etag", "W/\"abc\""}};
  EXPECT_EQ(response_validator(r), std::nullopt);
  // A validator the sidecar could not hold back is never offered.
  const std::string long_etag = "\"" + std::string(kMaxSidecarBytes, 'e') + "\"";
  // The tag is 4096 letters plus two quotes, 4098 bytes, so it is over the 4096-byte sidecar bound
  // and the date is used.
  r.headers = {{"etag", long_etag}, {"last-modified", "Tue, 01 Jan 2030 00:00:00 GMT"}};
  EXPECT_EQ(response_validator(r), "Tue, 01 Jan 2030 00:00:00 GMT");
  r.headers = {{"etag", long_etag}};
  EXPECT_EQ(response_validator(r), std::nullopt);

  // 599 is the upper end of the 5xx class. Of the client errors, 408 and 429 are retryable, since
  // the same request may succeed later.
  for (int code : {408, 429, 500, 503, 599}) EXPECT_TRUE(status_error(code).retryable) << code;
  for (int code : {400, 403, 404, 410}) EXPECT_FALSE(status_error(code).retryable) << code;
  EXPECT_EQ(status_error(404).message, "server returned HTTP 404");
}

// One image of just over 100 MiB is made for the whole suite; most cases cut or refuse early so that few of
// them move all of it.
class Downloader : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The directory is held by a raw pointer so that
  // TearDownTestSuite decides when it goes, not the destruction of statics at exit.
  static void SetUpTestSuite() {
    image_dir_ = new TempDir();
    image_ = image_dir_->path() / "source.wsl.gz";
    image_size_ = installer::testing::write_gzip_image(image_, 52, kMinImageBytes);
  }
  static void TearDownTestSuite() {
    delete image_dir_;
    image_dir_ = nullptr;
  }

  // The service must be running before anything is posted, and the image must be posted before its
  // ETag is asked for, as the tag belongs to that image. Tests later compare etag_ with the
  // If-Range header the downloader sends.
  void SetUp() override {
    ASSERT_TRUE(svc_.running());
    svc_.post("image", {{"path", image_.string()}});
    etag_ = svc_.get("image")["etag"].get<std::string>();
    dest_ = dir_.path() / "shared" / "varnex-vm.wsl.gz";
    ops_ = default_download_ops();
    // Records the wait in milliseconds and returns at once, so a test can compare the exact list
    // of waits without spending the time.
    ops_.sleep = [this](std::chrono::milliseconds d) { sleeps_.push_back(d.count()); };
    // No answer means the free-space rule is skipped. Tests about disk space put their own
    // function here before they download.
    ops_.free_bytes = [](const fsys::path&) -> std::optional<std::uint64_t> { return std::nullopt; };
  }

  std::string url() const { return svc_.url(kImagePath); }
  // Takes a JSON array whose entries are used up by successive image requests, one each; requests
  // after the last entry get a normal answer. That is how a test cuts the first transfer and lets
  // the second one through.
  void faults(const nlohmann::json& list) const { svc_.post("image-faults", list); }
  nlohmann::json requests() const { return svc_.get(std::string("requests?path=") + kImagePath); }
  fsys::path partial() const { return partial_path_for(dest_); }
  fsys::path sidecar() const { return sidecar_path_for(dest_); }

  // Runs the full retry loop and records each progress call. The records in calls_ and sleeps_ add
  // up over several downloads in one test, so a test that compares them after a second run has to
  // clear them first.
  Status download() {
    return download_resumable(url(), dest_, [this](std::uint64_t d, std::optional<std::uint64_t> t) {
      calls_.emplace_back(d, t);
    }, ops_);
  }

  // Compares in 1 MiB chunks so that two images of over 100 MiB are never held in memory. A
  // difference in length shows as unequal counts, and only a round in which both streams give
  // nothing ends in true. A destination that is missing reads as zero bytes and so differs from
  // the image.
  static bool same_file(const fsys::path& a, const fsys::path& b) {
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    std::vector<char> bx(1 << 20), by(1 << 20);
    for (;;) {
      x.read(bx.data(), static_cast<std::streamsize>(bx.size()));
      y.read(by.data(), static_cast<std::streamsize>(by.size()));
      if (x.gcount() != y.gcount()) return false;
      if (x.gcount() == 0) return true;
      if (!std::equal(bx.begin(), bx.begin() + x.gcount(), by.begin())) return false;
    }
  }

  // The end state of a successful download: the right bytes at the destination and neither working
  // file left, since a leftover would be taken up by the next run.
  void expect_finished() {
    EXPECT_TRUE(same_file(dest_, image_)) << "the image is byte for byte the served one";
    EXPECT_FALSE(fsys::exists(partial()));
    EXPECT_FALSE(fsys::exists(sidecar()));
  }

  // Shared by the whole suite and only read by the tests. Being static, image_size_ can also be
  // used in lambdas that capture nothing.
  static inline TempDir* image_dir_ = nullptr;
  static inline fsys::path image_;
  static inline std::uint64_t image_size_ = 0;
  ServiceProcess svc_;
  TempDir dir_;
  fsys::path dest_;
  std::string etag_;
  DownloadOps ops_;
  std::vector<long long> sleeps_;
  std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> calls_;
};

TEST_F(Downloader, ABodyCutAt40MiBResumesWithRangeAndTheStrongETag) {
  // The outer braces make the JSON array and the inner ones its single object, so only the first
  // answer is cut.
  faults({{{"cutAfter", 40 * kMiB}}});
  std::vector<std::uint64_t> required;
  ops_.free_bytes = [&](const fsys::path&) -> std::optional<std::uint64_t> {
    return image_size_ + kFreeSpaceMargin;  // exactly enough for the first attempt
  };
  ASSERT_TRUE(download().ok());
  expect_finished();

  const auto reqs = requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_FALSE(reqs[0]["headers"].contains("range"));
  // 40 * 1048576 is 41943040. Offsets count from 0, so this is the first byte the partial file
  // does not have yet.
  EXPECT_EQ(reqs[1]["headers"]["range"], "bytes=41943040-");
  EXPECT_EQ(reqs[1]["headers"]["if-range"], etag_);
  // One failed attempt gives one wait.
  EXPECT_EQ(sleeps_, std::vector<long long>{2131});
  // The second attempt reports from the bytes already on disk; progress never runs past the total.
  auto resumed = std::find_if(calls_.begin(), calls_.end(), [](auto& c) { return c.first == 40 * kMiB; });
  ASSERT_NE(resumed, calls_.end());
  EXPECT_EQ(resumed->second, image_size_);
  // The last report equals the total, so the bytes kept from the first attempt were counted once
  // and not added again.
  EXPECT_EQ(calls_.back().first, image_size_);
}

// Each case spoils the resume in another way, and each must still end with the right file.
// Appending such an answer to the partial file would mix bytes from the wrong place or from
// another version.
TEST_F(Downloader, AnAnswerThatDoesNotContinueThePartialFileRestartsFromZero) {
  struct Case {
    const char* name;
    nlohmann::json resume_fault;
    // Whether the second request may carry a Range: it does when the cut answer left a usable
    // validator, and it must not when that answer had only a weak one.
    bool second_request_ranged;
  } cases[] = {
      {"changed strong ETag", {{"validator", "other"}}, true},
      {"206 from another offset", {{"rangeFrom", 1000}}, true},
      {"200 ignoring the range", {{"ignoreRange", true}}, true},
      {"weak ETag on the cut answer", nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a clean service and an empty folder. A partial file or a queued fault
    // left by the case before would change which requests are made.
    svc_.reset();
    svc_.post("image", {{"path", image_.string()}});
    std::error_code ec;
    fsys::remove_all(dest_.parent_path(), ec);
    sleeps_.clear();
    nlohmann::json first = {{"cutAfter", kMiB}};
    // A null resume_fault marks the case where the first answer itself is the odd one: its tag is
    // weak, so there is nothing to send in If-Range and the next request has to start at 0.
    if (c.resume_fault.is_null()) first["validator"] = "weak";
    // array() makes a list of one object without doubt, and push_back below needs an array to
    // append the second fault to.
    nlohmann::json list = nlohmann::json::array({first});
    if (!c.resume_fault.is_null()) list.push_back(c.resume_fault);
    faults(list);

    ASSERT_TRUE(download().ok());
    expect_finished();
    const auto reqs = requests();
    // A lower bound, because an answer that does not continue the file may cost one more request
    // before the full body arrives.
    ASSERT_GE(reqs.size(), 2u);
    EXPECT_EQ(reqs[1]["headers"].contains("range"), c.second_request_ranged);
  }
}

// Bytes fetched whole from the start that fail the check would fail again: the refusal is final, for the
// downloader and for the phase's retry alike.
TEST_F(Downloader, AFlippedByteIsRefusedOnceWithTheIntegrityTextAndNotFetchedAgain) {
  // The same damage is queued twice, so a second fetch could not turn the result into a success.
  // The single request and the empty list of waits show that no second fetch was tried.
  faults({{{"flipByteAt", 60 * kMiB}}, {{"flipByteAt", 60 * kMiB}}});
  const Status s = download();
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().find("after 1 attempt(s): downloaded "), std::string::npos) << s.error();
  EXPECT_NE(s.error().find("integrity"), std::string::npos) << s.error();
  // classify_error sees only the text, so the wording itself must lead the phase's retry to the
  // same final answer.
  EXPECT_EQ(classify_error(s.error()), ErrorClass::Fatal) << s.error();
  EXPECT_TRUE(sleeps_.empty());
  EXPECT_EQ(requests().size(), 1u);
  EXPECT_FALSE(fsys::exists(partial()));
  EXPECT_FALSE(fsys::exists(sidecar()));
  EXPECT_FALSE(fsys::exists(dest_));
}

// A resumed file may be stitched from two versions: a refusal then starts over from 0, once.
TEST_F(Downloader, AResumedFileThatFailsTheCheckStartsOverFromZero) {
  // The first answer stops at 40 MiB, the resumed one carries the flipped byte, and the third has
  // no fault queued. The missing Range on the third request proves that the damaged file was
  // dropped and not extended.
  faults({{{"cutAfter", 40 * kMiB}}, {{"flipByteAt", 60 * kMiB}}});
  ASSERT_TRUE(download().ok());
  expect_finished();
  const auto reqs = requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1]["headers"]["range"], "bytes=41943040-");
  EXPECT_FALSE(reqs[2]["headers"].contains("range"));
}

// The check runs while the bytes arrive: a stream that crosses the bound is refused there, not after the rest
// of it has been fetched.
TEST_F(Downloader, AStreamOverTheUnpackedBoundIsRefusedWhileItArrives) {
  // 8 * 1048576 is the 8388608 quoted in the error. The image served is valid, so this limit is
  // the only reason for the refusal.
  ops_.image_limits.max_expanded = 8 * kMiB;
  const Status s = download();
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().find("after 1 attempt(s): downloaded "), std::string::npos) << s.error();
  EXPECT_NE(s.error().find("unpacks to more than 8388608 bytes"), std::string::npos) << s.error();
  ASSERT_FALSE(calls_.empty());
  // The check runs a little behind the transfer; the old way fetched every byte before it looked.
  EXPECT_LT(calls_.back().first, image_size_ * 3 / 4) << "the transfer stopped soon after the bound";
  EXPECT_FALSE(fsys::exists(partial()));
}

// The partial file is whole, so its size is also the offset of the next byte, one past the end. No
// image bytes are left to fetch, yet the file has to be accepted and moved into place.
TEST_F(Downloader, ACompletePartialLeftByAKilledRunFinishesBehindFiveRedirects) {
  fsys::create_directories(dest_.parent_path());
  fsys::copy_file(image_, partial());
  // The temporary stream is closed at the end of the statement, so the validator is on disk before
  // the download reads it.
  std::ofstream(sidecar()) << etag_;
  nlohmann::json hops = nlohmann::json::array();
  // Five redirects and the final answer make six requests, exactly kMaxRequestsPerAttempt, so this
  // is the longest chain that still succeeds.
  for (int i = 0; i < 5; ++i)
    hops.push_back({{"status", 302}, {"headers", {{"location", i % 2 ? "/windows/varnex.wsl.gz" : kImagePath}}}});
  svc_.script({{"method", "GET"}, {"path", kImagePath}, {"responses", hops}});

  ASSERT_TRUE(download().ok());
  expect_finished();
  const auto reqs = requests();
  ASSERT_EQ(reqs.size(), 6u);
  // The resume headers have to travel along the whole chain, because only the last hop serves the
  // file and the downloader cannot know beforehand which one that is.
  for (const auto& r : reqs) {
    EXPECT_EQ(r["headers"]["range"], "bytes=" + std::to_string(image_size_) + "-") << "on every hop";
    EXPECT_EQ(r["headers"]["if-range"], etag_);
  }
}

TEST_F(Downloader, SixRedirectsFailAtOnce) {
  // One redirect more than the chain that succeeds. The sixth answer is still a redirect and a
  // seventh request is not made; a loop like this would not end by asking again, so there is no
  // second attempt.
  svc_.script({{"method", "GET"}, {"path", kImagePath}, {"times", 6}, {"status", 302},
               {"headers", {{"location", kImagePath}}}});
  const Status s = download();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "image download failed after 1 attempt(s): too many redirects (>6)");
  EXPECT_EQ(requests().size(), 6u);
}

// These answers would be the same next time, so each case must stop after one attempt.
TEST_F(Downloader, RedirectsThatCannotBeFollowedAreFatal) {
  // The long Location is a slash and 8192 letters, 8193 bytes, one over the limit. The insecure
  // case has a Location that can be read but breaks the rule that plain http goes to loopback
  // only.
  struct Case {
    nlohmann::json headers;
    std::string says;
  } cases[] = {
      {nlohmann::json::object(), "HTTP 302 redirect without Location"},
      {{{"location", "http://example.com/i.gz"}}, "Refusing to download the VM image over an insecure URL"},
      {{{"location", "/" + std::string(kMaxLocationBytes, 'a')}}, "HTTP 302 redirect Location longer than 8192 bytes"},
  };
  for (const Case& c : cases) {
    svc_.reset();
    svc_.script({{"method", "GET"}, {"path", kImagePath}, {"status", 302}, {"headers", c.headers}});
    const Status s = download();
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().find("after 1 attempt(s): " + c.says), std::string::npos) << s.error();
  }
}

TEST_F(Downloader, Five503sEndAfterTheBackOffWaits) {
  // Five scripted answers match kMaxDownloadAttempts, so the whole retry budget is spent on 503s
  // and the real image is never reached.
  svc_.script({{"method", "GET"}, {"path", kImagePath}, {"times", 5}, {"status", 503}});
  const Status s = download();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "image download failed after 5 attempt(s): server returned HTTP 503");
  // Five attempts have four waits between them, with none after the last. They are 2000, 4000,
  // 8000 and 16000 ms with 131, 262, 393 and 24 added. The test compares exact values, so the
  // added part must stay predictable.
  EXPECT_EQ(sleeps_, (std::vector<long long>{2131, 4262, 8393, 16024}));
  svc_.reset();
  svc_.script({{"method", "GET"}, {"path", kImagePath}, {"status", 404}});
  EXPECT_EQ(download().error(), "image download failed after 1 attempt(s): server returned HTTP 404");
}

// Without a validator nothing tells which version the old bytes came from, so they cannot be
// continued.
TEST_F(Downloader, APartialWithoutValidatorGoesAndNoRangeIsAsked) {
  fsys::create_directories(dest_.parent_path());
  std::ofstream(partial()) << "old bytes";
  // A 404 brings no new body, so nothing could have replaced the old partial file. That it is gone
  // shows the downloader removed it.
  svc_.script({{"method", "GET"}, {"path", kImagePath}, {"status", 404}});
  EXPECT_FALSE(download().ok());
  EXPECT_FALSE(fsys::exists(partial()));
  EXPECT_FALSE(requests()[0]["headers"].contains("range"));
}

TEST_F(Downloader, ASidecarThatCannotBeRewrittenGoes) {
  // Something the new validator cannot replace stands where the sidecar goes: it is removed, so no old
  // validator is ever paired with the new bytes.
  fsys::create_directories(sidecar());
  // A directory now stands at the sidecar's name. The cut leaves a partial file behind, which is
  // the moment when a wrong validator beside it would do harm.
  faults({{{"cutAfter", kMiB}}});
  // A single attempt, so the files can be looked at before a retry changes them. The empty
  // progress function is allowed.
  const auto r = download_attempt(url(), dest_, partial(), {}, ops_);
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(fsys::exists(sidecar()));
  // The bytes received are kept even though their validator could not be stored; only the pairing
  // with an old validator is prevented.
  EXPECT_EQ(partial_size(partial()), kMiB);
}

TEST_F(Downloader, APartialAtOrPastTheTotalNeverSticksAt416) {
  // A partial longer than the object (or one the validator no longer names) gets 416: it goes, and the next
  // attempt starts from 0 instead of asking past the end on every run.
  fsys::create_directories(dest_.parent_path());
  {
    // The inner block closes the stream, so all bytes are written before the attempt measures the
    // file.
    std::ofstream out(partial(), std::ios::binary);
    out << std::string(image_size_ + 10, 'x');
  }
  std::ofstream(sidecar()) << etag_;
  // The partial is ten bytes longer than the image, so the range starts past the end and the
  // service refuses it.
  const auto r = download_attempt(url(), dest_, partial(), {}, ops_);
  ASSERT_FALSE(r.ok());
  // It has to be retryable, because with both working files gone the next attempt asks for the
  // whole image and can succeed.
  EXPECT_TRUE(r.error().retryable);
  EXPECT_NE(r.error().message.find("416"), std::string::npos);
  EXPECT_FALSE(fsys::exists(partial()));
  EXPECT_FALSE(fsys::exists(sidecar()));

  // The same size but another validator: not ours to finish.
  fsys::copy_file(image_, partial());
  std::ofstream(sidecar()) << "\"stale\"";
  // The total in Content-Range equals the size of the partial file, and only the ETag differs from
  // the stored one. A matching size alone must not be enough to call the file complete.
  svc_.script({{"method", "GET"}, {"path", kImagePath}, {"status", 416},
               {"headers", {{"content-range", "bytes */" + std::to_string(image_size_)}, {"etag", etag_}}}});
  EXPECT_FALSE(download_attempt(url(), dest_, partial(), {}, ops_).ok());
  EXPECT_FALSE(fsys::exists(partial()));
}

TEST_F(Downloader, FreeSpaceIsCheckedBeforeTheFirstByteAndAsAnUnsizedFileGrows) {
  // One byte less than the image and the margin together need. The resume test above offers
  // exactly that sum and passes, so the two tests fix the boundary from both sides.
  ops_.free_bytes = [](const fsys::path&) -> std::optional<std::uint64_t> {
    return image_size_ + kFreeSpaceMargin - 1;
  };
  Status s = download();
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().find("after 1 attempt(s): Not enough disk space to download the VM image: about 0 GB"),
            std::string::npos)
      << s.error();
  EXPECT_FALSE(fsys::exists(partial())) << "nothing was written";

  // Without a Content-Length there is no total to check against beforehand, so the rule can only
  // act while the file grows. Looking again after every MiB makes that happen early in the
  // transfer.
  faults({{{"noContentLength", true}}});
  ops_.free_space_recheck_bytes = kMiB;
  // One byte under the margin.
  ops_.free_bytes = [](const fsys::path&) -> std::optional<std::uint64_t> { return kFreeSpaceMargin - 1; };
  s = download();
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().find("after 1 attempt(s): Not enough disk space"), std::string::npos) << s.error();
  // The bound leaves some room, since bytes already on their way may be written before the stop.
  EXPECT_LT(partial_size(partial()), 8 * kMiB) << "the download stopped soon after the margin was reached";
}

TEST_F(Downloader, ASmallOrEmptyPayloadIsNotAnImage) {
  // The body has 15 bytes, the number in the expected text. A payload this small is retried,
  // unlike a full-sized image that fails its check, so the answer is scripted once for each of the
  // five attempts.
  svc_.script({{"method", "GET"}, {"path", kImagePath}, {"times", 5}, {"status", 200}, {"body", "<html>no</html>"}});
  Status s = download();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(),
            "image download failed after 5 attempt(s): downloaded 15 bytes but the payload is not a valid VM image "
            "(status=TooSmall, format=Unknown, minimum=104857600 bytes); first bytes: <html>no</html>");
  // The refused page must not stay as a partial file, or a later attempt might append image bytes
  // to it.
  EXPECT_FALSE(fsys::exists(partial()));
}

// The run's class of a download that failed comes from what the failure was, never from words a server or a
// URL put into its text.
TEST_F(Downloader, TheRunsClassIsTheFailuresOwnWhateverTheServerSaid) {
  // The page that is no image shows that the two decisions are separate: the download tries it
  // five times, yet the run counts the failure as fatal. Its body and the host name in the last
  // case contain words that a search through the text could take for a passing fault.
  struct Case {
    const char* what;
    nlohmann::json script;
    ErrorClass cls;
  } cases[] = {
      {"a missing image", {{"status", 404}}, ErrorClass::Fatal},
      {"a busy server", {{"times", 5}, {"status", 503}}, ErrorClass::Retryable},
      {"a request time-out", {{"times", 5}, {"status", 408}}, ErrorClass::Retryable},
      {"a page that is no image and says it is temporary",
       {{"times", 5}, {"status", 200}, {"body", "503 Service Temporarily Unavailable"}},
       ErrorClass::Fatal},
      {"a redirect to an insecure host named like a network failure",
       {{"status", 302}, {"headers", {{"location", "http://network-reset.example/i.gz"}}}},
       ErrorClass::Fatal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    svc_.reset();
    // A copy, because the case is const and the method and path common to all cases still have to
    // be added.
    nlohmann::json script = c.script;
    script["method"] = "GET";
    script["path"] = kImagePath;
    svc_.script(script);
    const Status s = download();
    ASSERT_FALSE(s.ok());
    // Classifies the failure object, not the message, so words quoted from the server cannot
    // change the result.
    EXPECT_EQ(classify_failure(s.failure()), c.cls) << s.error();
  }
}

// Image hosts that answer what no real one would: small loopback servers of the test's own.
class HostileHost : public ::testing::Test {
 protected:
  // The folder is made here because tests place working files in it before downloading, and
  // because attempt() goes straight to the single-attempt function.
  void SetUp() override {
    dest_ = dir_.path() / "shared" / "varnex-vm.wsl.gz";
    fsys::create_directories(dest_.parent_path());
    ops_ = default_download_ops();
    ops_.sleep = [this](std::chrono::milliseconds d) { sleeps_.push_back(d.count()); };
    ops_.free_bytes = [](const fsys::path&) -> std::optional<std::uint64_t> { return std::nullopt; };
  }
  Status download(const std::string& url) { return download_resumable(url, dest_, {}, ops_); }
  // One try without the retry loop, for tests that look at the files between two requests.
  DownloadStatus attempt(const std::string& url) { return download_attempt(url, dest_, partial(), {}, ops_); }
  fsys::path partial() const { return partial_path_for(dest_); }
  fsys::path sidecar() const { return sidecar_path_for(dest_); }

  TempDir dir_;
  fsys::path dest_;
  DownloadOps ops_;
  std::vector<long long> sleeps_;
};

TEST_F(HostileHost, RedirectsAreReadAsABrowserReadsThemAndOnlyToHttp) {
  // Guards targets and location, which the listener's handler and the test body both use.
  std::mutex mutex;
  std::vector<std::string> targets;
  std::string location;
  // Paths that begin with /redir get the redirect and others a 404. A followed redirect therefore
  // ends in a final 404, and the recorded targets show where the downloader went.
  HttpListener host([&](const HttpListener::Request& r) {
    std::lock_guard lock(mutex);
    targets.push_back(r.target);
    if (r.target.starts_with("/redir")) return HttpListener::reply(302, "", {"Location: " + location});
    return HttpListener::reply(404, "");
  });
  const std::string origin = fmt::format("127.0.0.1:{}", host.port());
  // The first request's query contains slashes. "ok/ok" must still resolve against the path /redir
  // alone, giving /ok/ok and not something below /zz/.
  struct Case {
    std::string location;
    std::string next_target;  // "" when the redirect is refused
    std::string says;
  } cases[] = {
      {"ok/ok", "/ok/ok", "server returned HTTP 404"},
      {"./a/../b?c=/d/", "/b?c=/d/", "server returned HTTP 404"},
      {"HTTP://" + origin + "/up", "/up", "server returned HTTP 404"},
      {"//" + origin + "/far", "/far", "server returned HTTP 404"},
      {"file:///etc/passwd", "", "redirect to a file: URL refused"},
      {"unix:/run/docker.sock", "", "redirect to a unix: URL refused"},
      {"http://example.com/i.gz", "", "Refusing to download the VM image over an insecure URL"},
  };
  for (const Case& c : cases) {
    {
      // The lock is released before the download starts. The handler takes the same mutex, so
      // holding it across the call would block the answer the download waits for.
      std::lock_guard lock(mutex);
      targets.clear();
      location = c.location;
    }
    const Status s = download(host.url("/redir?pad=/zz/&to=x"));
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().find("after 1 attempt(s): " + c.says), std::string::npos) << c.location << ": " << s.error();
    std::vector<std::string> want = {"/redir?pad=/zz/&to=x"};
    if (!c.next_target.empty()) want.push_back(c.next_target);
    std::lock_guard lock(mutex);
    EXPECT_EQ(targets, want) << c.location;
  }
}

// A header no image host sends is reported as too large, once: asking again gets the same. The partial file
// and its validator stay as they were.
TEST_F(HostileHost, AHeaderTooLargeIsReportedAsSuchAndNotAskedAgain) {
  std::string many;
  for (int i = 0; i < 300; ++i) many += fmt::format("X-Pad-{}: {}\r\n", i, std::string(1000, 'c'));
  // Takes off the last CRLF, so the block ends without a line break like the single headers in the
  // other cases.
  many.resize(many.size() - 2);
  // The first two cases have one line that is too long. The third has 300 lines of about 1000
  // bytes each, so it tests the limit on all headers together.
  struct Case {
    const char* name;
    std::string header;
    const char* says;
  } cases[] = {
      {"a 1 MB header line", "X-Pad: " + std::string(1 << 20, 'a'), "a header line longer than"},
      {"a 100 KiB ETag", "ETag: \"" + std::string(100 * 1024, 'b') + "\"", "a header line longer than"},
      {"300 KB of headers", many, "headers are larger than"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sleeps_.clear();
    // Three bytes and a validator stand for an earlier, interrupted run. The answer has status 200
    // and a body, so a downloader that acted on it before judging the headers would overwrite
    // them.
    std::ofstream(partial(), std::ios::trunc) << "abc";
    std::ofstream(sidecar(), std::ios::trunc) << "\"v1\"";
    HttpListener host([&](const HttpListener::Request&) {
      return HttpListener::reply(200, std::string(1000, 'x'), {c.header});
    });
    const Status s = download(host.url("/i.gz"));
    ASSERT_FALSE(s.ok());
    // Only the first 300 characters are printed on a failure, so that an error quoting a huge
    // header does not flood the log.
    EXPECT_NE(s.error().find("after 1 attempt(s): the server's answer has a header that is too large"),
              std::string::npos)
        << s.error().substr(0, 300);
    EXPECT_NE(s.error().find(c.says), std::string::npos) << s.error().substr(0, 300);
    EXPECT_TRUE(sleeps_.empty());
    EXPECT_EQ(host.requests(), 1);
    EXPECT_EQ(partial_size(partial()), 3u);
    EXPECT_EQ(read_sidecar(sidecar()), "\"v1\"");
  }
}

// The sidecar's reader and writer take one bound: a validator longer than it is never written, so a cut transfer
// resumes on the answer's Last-Modified (or, with none, starts over) instead of throwing its bytes away.
TEST_F(HostileHost, AValidatorTheSidecarCannotHoldIsNeverWritten) {
  // 5000 letters and two quotes are more than the 4096 bytes the sidecar may hold.
  const std::string long_etag = "\"" + std::string(5000, 'e') + "\"";
  const std::string modified = "Tue, 01 Jan 2030 00:00:00 GMT";
  for (bool with_modified : {true, false}) {
    SCOPED_TRACE(with_modified ? "with Last-Modified" : "ETag only");
    std::error_code ec;
    fsys::remove(partial(), ec);
    fsys::remove(sidecar(), ec);
    std::mutex mutex;
    std::vector<std::string> heads;
    HttpListener host([&](const HttpListener::Request& r) {
      std::lock_guard lock(mutex);
      heads.push_back(r.head);
      // Only the first request gets the cut answer. The 404 ends the second attempt at once, as
      // the test needs just the headers of that request.
      if (heads.size() > 1) return HttpListener::reply(404, "");
      HttpListener::Answer cut;
      // Promises 2000000 bytes, sends 1000 and closes, which the client sees as a broken transfer.
      // The next range therefore starts at 1000.
      cut.pieces = {"HTTP/1.1 200 OK\r\nContent-Length: 2000000\r\nETag: " + long_etag + "\r\n" +
                    (with_modified ? "Last-Modified: " + modified + "\r\n" : "") + "\r\n" + std::string(1000, 'x')};
      cut.close_after = true;
      return cut;
    });
    const auto first = attempt(host.url("/i.gz"));
    ASSERT_FALSE(first.ok());
    EXPECT_TRUE(first.error().retryable) << first.error().message;
    EXPECT_EQ(partial_size(partial()), 1000u);
    // The outcome does not matter here; the attempt is made so that its request head is recorded.
    EXPECT_FALSE(attempt(host.url("/i.gz")).ok());
    std::lock_guard lock(mutex);
    ASSERT_EQ(heads.size(), 2u);
    if (with_modified) {
      EXPECT_NE(heads[1].find("Range: bytes=1000-\r\n"), std::string::npos) << heads[1];
      EXPECT_NE(heads[1].find("If-Range: " + modified + "\r\n"), std::string::npos) << heads[1];
    } else {
      EXPECT_EQ(heads[1].find("Range:"), std::string::npos) << heads[1];
    }
  }
}

// Plain http is allowed to loopback only, by the browser's reading of the URL ("http://localhost\@10.99.0.1/"
// names localhost). The client must be handed that reading, never the text, which libcurl reads as a user name
// before 10.99.0.1. The case runs in a network namespace of its own (`unshare -rn`), where 10.99.0.1 is an
// address of that namespace alone, so nothing leaves it.
TEST(ImageUrlAsRead, TheClientNeverReachesAHostThePolicyDidNotRead) {
  // The variable tells the two runs apart. Without it the test starts itself again inside the
  // namespace, judges that run and returns; with it the real checks below run. Without this guard
  // each copy would start another one.
  if (std::getenv("VARNEX_TEST_IN_OWN_NETNS") == nullptr) {
    const std::string self = fsys::read_symlink("/proc/self/exe").string();
    // Runs this binary with only this test selected. popen passes on standard output alone, so
    // 2>&1 is needed to have the child's error text in the failure message.
    const std::string cmd = "VARNEX_TEST_IN_OWN_NETNS=1 unshare -rn '" + self +
                            "' --gtest_filter=ImageUrlAsRead.TheClientNeverReachesAHostThePolicyDidNotRead 2>&1";
    std::string output;
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[4096];
    // Reads to the end of the output before pclose waits for the child, which could otherwise hang
    // on a full pipe.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) output.append(buf, n);
    const int status = ::pclose(p);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    // A filter that matches nothing also exits with 0, so the exit status alone would hide a
    // renamed test. The text proves that one test really ran.
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
    return;
  }
  // A dummy interface where the kernel has them, else the address on the namespace's own loopback.
  ASSERT_EQ(std::system("ip link set lo up && { { ip link add vx0 type dummy && ip addr add 10.99.0.1/24 dev vx0 && "
                        "ip link set vx0 up; } 2>/dev/null || ip addr add 10.99.0.1/32 dev lo; }"),
            0);
  // Non-blocking, so that the accept loop at the end of each case stops when no connection is
  // waiting.
  const int far = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(8706);
  ASSERT_EQ(::inet_pton(AF_INET, "10.99.0.1", &addr.sin_addr), 1);
  ASSERT_EQ(::bind(far, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(far, 8), 0);
  // Needs the namespace's loopback interface, which is brought up above. The doubled backslash in
  // the source is a single one in the header.
  HttpListener redirector([](const HttpListener::Request&) {
    return HttpListener::reply(302, "", {"Location: http://localhost\\@10.99.0.1:8706/windows/varnex.wsl.gz"});
  });

  TempDir dir;
  const fsys::path dest = dir.path() / "varnex-vm.wsl.gz";
  DownloadOps ops = default_download_ops();
  ops.free_bytes = [](const fsys::path&) -> std::optional<std::uint64_t> { return std::nullopt; };
  // The same URL comes in by both doors, once as the caller's image URL and once from a server,
  // because each has to pass the rule and be handed on as parsed.
  struct Case {
    const char* name;
    std::string url;
  } cases[] = {
      {"the image URL", "http://localhost\\@10.99.0.1:8706/windows/varnex.wsl.gz"},
      {"a redirect", redirector.url("/i.gz")},
  };
  for (const Case& c : cases) {
    const auto r = download_attempt(c.url, dest, partial_path_for(dest), {}, ops);
    EXPECT_FALSE(r.ok()) << c.name;
    // The kernel completes a handshake on a listening socket before accept is called, so a
    // connection makes it readable even though nothing accepts. No event within 300 ms means that
    // none arrived.
    pollfd pending{far, POLLIN, 0};
    EXPECT_EQ(::poll(&pending, 1, 300), 0) << c.name << ": a connection reached 10.99.0.1";
    // Takes away waiting connections, so that one made in this case is not counted against the
    // next.
    while (true) {
      const int c2 = ::accept(far, nullptr, nullptr);
      if (c2 < 0) break;
      ::close(c2);
    }
  }
  ::close(far);
}

// Links planted at the partial file's or the sidecar's name are never followed: the file they lead to is
// neither written nor read, and the download starts over in a file of its own.
TEST_F(Downloader, LinksAtThePartialFileAndItsSidecarAreNeverFollowed) {
  // In the second case the validator matches, so a followed link would look like a partial file of
  // 9 bytes worth resuming. In the third, following the link would send the secret to the server
  // in the If-Range header.
  struct Case {
    const char* what;
    const char* target_text;  // what the file the link leads to holds
    bool partial_link;        // else the sidecar is the link, beside a partial file of 1 MiB
    bool sidecar_validator;   // a sidecar holding the host's validator beside the linked partial file
  } cases[] = {
      {"a partial file linked to an empty file", "", true, false},
      {"a partial file linked to a file, with the host's validator beside it", "root only", true, true},
      {"a sidecar linked to a secret", "the secret", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fsys::remove_all(dest_.parent_path());
    fsys::create_directories(dest_.parent_path());
    // Lies outside the destination folder, so clearing that folder leaves it alone and its content
    // can be compared after the download.
    const fsys::path target = dir_.path() / "elsewhere";
    std::ofstream(target, std::ios::trunc) << c.target_text;
    svc_.post("reset", nlohmann::json::object());
    svc_.post("image", {{"path", image_.string()}});
    etag_ = svc_.get("image")["etag"].get<std::string>();
    if (c.partial_link) {
      fsys::create_symlink(target, partial());
      if (c.sidecar_validator) std::ofstream(sidecar()) << etag_;
    } else {
      std::ofstream(partial()) << std::string(kMiB, 'x');
      fsys::create_symlink(target, sidecar());
    }
    const auto r = download();
    ASSERT_TRUE(r.ok()) << r.error();
    expect_finished();
    std::ifstream in(target, std::ios::binary);
    std::stringstream kept;
    kept << in.rdbuf();
    // Compared with EXPECT_TRUE and reported by size, because printing both values could put a
    // whole image into the log.
    EXPECT_TRUE(kept.str() == c.target_text) << "the linked file now holds " << kept.str().size() << " bytes";
    // A Range or If-Range on a request would mean that the size or the text behind a link had been
    // used.
    for (const auto& req : requests()) {
      EXPECT_FALSE(req["headers"].contains("range")) << req;
      EXPECT_FALSE(req["headers"].contains("if-range")) << req;
    }
  }
}

}  // namespace
}  // namespace varnex::installer
