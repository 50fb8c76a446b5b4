// The project and share requests against the hosted-service stand-in: bodies, auth, error texts, the metric,
// ids that try to change the route, header injection, stalled answers, and a real three-part upload.
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <chrono>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/http/http_client.h"
#include "common/log/log.h"
#include "common/testing/service_process.h"
#include "desktop/src/varnex_api/requests/projects.h"
#include "desktop/src/varnex_api/requests/share.h"

namespace varnex::desktop::varnex_api::requests {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_support::ServiceSuite;

// The 32 digest bytes do not divide by three. Ten groups of three give 40 characters, and the two
// bytes left over give three more and one "=", so the result has 44 characters.
std::string sha256_base64(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static const char* chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int i = 0;
  for (; i + 2 < SHA256_DIGEST_LENGTH; i += 3) {
    unsigned v = (digest[i] << 16) | (digest[i + 1] << 8) | digest[i + 2];
    // Each pass cuts 24 bits into four 6-bit indexes, highest first: the bytes 0x4D 0x61 0x6E give
    // 19, 22, 5 and 46, which is "TWFu".
    for (int s = 18; s >= 0; s -= 6) out += chars[(v >> s) & 63];
  }
  // The loop ends with i at 30, so digest[30] and digest[31] remain. The empty low byte supplies
  // the two zero bits that fill up the third character.
  unsigned v = (digest[i] << 16) | (digest[i + 1] << 8);
  out += chars[(v >> 18) & 63];
  out += chars[(v >> 12) & 63];
  out += chars[(v >> 6) & 63];
  return out + "=";
}

class ServiceRequests : public ServiceSuite {
 protected:
  void SetUp() override {
    // The reset comes before the sign-in, so the sign-in request can be in the recorded list.
    // Tests that go through the whole list skip /auth/ paths or reset once more.
    service_->reset();
    auto r = http::send({"POST", service_->url("/auth/desktop/session"), {{"Content-Type", "application/json"}},
                         R"({"email":"ana@example.com"})"});
    ASSERT_EQ(r.status, 200) << r.body;
    token_ = json::parse(r.body)["token"];
  }
  // The suffix lands behind the base URL, which lets a test add trailing slashes. The 5 s limit
  // replaces the default of 30 s.
  static ServiceEndpoint endpoint(std::string suffix = "") { return {service_->url() + suffix, 5s}; }
  // With no path, the whole list of recorded requests comes back. A path that already holds
  // percent signs from path_segment is encoded once more here, so that it survives as a query
  // value.
  static json requests(const std::string& path = "") {
    return service_->get(path.empty() ? "requests" : "requests?path=" + http::url_encode(path, "/"));
  }
  std::string token_;
};

// Needs no service. The bodies are compared as text, so key order and the escaping of backslashes
// count, not only the values.
TEST(ProjectRecords, BodiesAndTimes) {
  EXPECT_EQ(create_project_request_json({"Atlas", "", "C:\\Users\\ana\\atlas"}),
            R"({"project_name":"Atlas","description":"","local_path":"C:\\Users\\ana\\atlas"})");
  // A field that is not set leaves its key out altogether; it is not sent as null.
  EXPECT_EQ(update_project_request_json({}), "{}");
  EXPECT_EQ(update_project_request_json({std::nullopt, std::nullopt, "t"}), R"({"last_opened_at":"t"})");
  using std::chrono::nanoseconds;
  const auto base = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  struct Case { long long nanos; const char* text; };
  // The fraction grows in groups of three digits and is left out when zero: 5000000 ns gives
  // ".005", 123456000 gives six digits, 123456700 gives nine. The last case needs a system clock
  // with ticks of 100 ns or finer, as the cast cuts off what the clock cannot hold.
  for (const Case& c : {Case{0, "2023-11-14T22:13:20+00:00"}, Case{5000000, "2023-11-14T22:13:20.005+00:00"},
                        Case{123456000, "2023-11-14T22:13:20.123456+00:00"},
                        Case{123456700, "2023-11-14T22:13:20.123456700+00:00"}})
    EXPECT_EQ(rfc3339_utc(base + std::chrono::duration_cast<std::chrono::system_clock::duration>(nanoseconds(c.nanos))),
              c.text);
  EXPECT_EQ(status_text(404), "404 Not Found");
  EXPECT_EQ(status_text(599), "599 <unknown status code>");
}

TEST_F(ServiceRequests, ProjectsReachTheServiceWithBodyAndBearer) {
  // Opened before the first call, because the loop at the end looks for the token in every
  // captured record.
  log::ScopedCapture capture;
  // Trailing slashes of the base give exactly one slash before api.
  ASSERT_TRUE(create_project(token_, "Atlas", "", "C:\\Users\\ana\\atlas", endpoint("//")));
  auto posted = requests("/api/v1/projects");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0]["method"], "POST");
  EXPECT_EQ(posted[0]["headers"]["authorization"], "Bearer " + token_);
  EXPECT_EQ(posted[0]["body"], json({{"project_name", "Atlas"}, {"description", ""},
                                     {"local_path", "C:\\Users\\ana\\atlas"}}));
  std::string id = service_->get("desktop-web")["projects"][0]["project_id"];
  ASSERT_TRUE(update_project_last_opened(token_, id, endpoint()));
  auto put = requests("/api/v1/projects/" + id);
  ASSERT_EQ(put.size(), 1u);
  EXPECT_EQ(put[0]["method"], "PUT");
  EXPECT_EQ(put[0]["headers"]["authorization"], "Bearer " + token_);
  // Exactly one key: opening a project must not send a name, description or path along with the
  // time.
  ASSERT_EQ(put[0]["body"].size(), 1u);
  EXPECT_TRUE(std::string(put[0]["body"]["last_opened_at"]).ends_with("+00:00"));

  // Refusals and failures give the caller's texts; a 2xx with an empty body is a success.
  service_->script({{"method", "PUT"}, {"path", "/api/v1/projects/" + id}, {"status", 204}});
  EXPECT_TRUE(update_project_last_opened(token_, id, endpoint()));
  auto missing = update_project_last_opened(token_, "p-none", endpoint());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), R"(update_project returned status 404 Not Found body: {"detail":"Project not found"})");
  auto dup = create_project(token_, "Atlas", "", "C:\\x", endpoint());
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().starts_with("create_project returned status 409 Conflict body: {")) << dup.error();
  // Counts on nothing listening on loopback port 1, so the call ends without any HTTP status and
  // takes the "request failed" text instead of "returned status".
  auto unreachable = create_project(token_, "B", "", "C:\\x", {"http://127.0.0.1:1", 5s});
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().starts_with("create_project request failed: ")) << unreachable.error();
  for (const auto& r : capture.sink().records()) EXPECT_EQ(r.message.find(token_), std::string::npos) << r.message;
}

// An id from the service or a page is one path segment: it never reaches another route.
TEST_F(ServiceRequests, HostileIdsReachOnlyTheIntendedRoutes) {
  // The ids try an extra segment, dot segments, a longer climb to the abort route, a query, a
  // fragment, a slash that is already encoded and a blank. "p%2Fq" has to go out as "p%252Fq", or
  // it could be decoded into two segments.
  for (const std::string id : {"a/b", "..", ".", "../../share/local/x/abort", "p?x=1", "p#frag", "p%2Fq", "p q"}) {
    SCOPED_TRACE(id);
    service_->reset();
    // Called by hand to get a token after the reset. Each pass then starts with a fresh list, so
    // the count at its end belongs to this id alone.
    SetUp();
    service_->script({{"method", "*"}, {"path", "/never"}, {"status", 500}});
    ASSERT_FALSE(update_project_last_opened(token_, id, endpoint()));  // the stand-in knows no such project
    (void)abort_share_upload(token_, id, endpoint());
    (void)start_file_upload(token_, id, id, {}, endpoint());
    for (const auto& r : requests()) {
      std::string path = r["path"];
      if (path.starts_with("/auth/")) continue;
      // Paths are compared in their encoded form: for "a/b" the project path must read
      // /api/v1/projects/a%2Fb.
      const bool project = path == "/api/v1/projects/" + path_segment(id);
      const bool abort = path == "/api/v1/share/local/" + path_segment(id) + "/abort";
      const bool start = path == "/api/v1/share/local/" + path_segment(id) + "/files/" + path_segment(id) + "/start";
      EXPECT_TRUE(project || abort || start) << path;
      // Without encoding, "p?x=1" would show up here as the query x=1.
      EXPECT_TRUE(r["query"].empty()) << r.dump();
    }
    auto projects = requests("/api/v1/projects/" + path_segment(id));
    // Guards against an empty pass: had no request gone out, the loop above would have had nothing
    // to check.
    EXPECT_EQ(projects.size(), 1u);
  }
}

TEST_F(ServiceRequests, HeaderBreakingTokensAreRefusedBeforeAnyRequest) {
  // The length 5 is given because the string would otherwise end at the NUL and hold just "tok", a
  // token that is not refused.
  for (const std::string bad : {std::string("tok\r\nX-Evil: 1"), std::string("tok\n"), std::string("tok\0x", 5)}) {
    // Removes the sign-in from the recorded list, so that an empty list at the end of the pass
    // means nothing was sent.
    service_->reset();
    auto made = create_project(bad, "A", "", "C:\\a", endpoint());
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), "create_project refused: the token holds a line break or NUL");
    EXPECT_FALSE(start_file_upload(bad, "s", "f", {}, endpoint()));
    // The announced size matches the one byte sent, so the refusal comes from the line break in
    // the checksum and not from the size check, which runs earlier.
    PresignedPart part{1, service_->url("/store/x/1"), 1, "a\r\nX-Evil: 1"};
    EXPECT_FALSE(upload_part(http::Client(), part, "x"));
    EXPECT_TRUE(requests().empty()) << requests().dump();
  }
}

// Covers two ways of getting no answer: one that comes too late and a connection that is dropped.
// Both must give the "request failed" text.
TEST_F(ServiceRequests, AStalledAnswerEndsAtTheTimeLimit) {
  service_->script({{"method", "POST"}, {"path", "/api/v1/projects"}, {"status", 201}, {"delayMs", 20000}});
  auto started = std::chrono::steady_clock::now();
  auto made = create_project(token_, "Slow", "", "C:\\s", {service_->url(), 500ms});
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().starts_with("create_project request failed: ")) << made.error();
  // The bound lies between the 500 ms limit and the 20 s delay: waiting for the answer would fail
  // the test, while a slow machine still has room.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
  service_->script({{"method", "PUT"}, {"path", "/store/u/1"}, {"drop", true}});
  auto dropped = upload_part(http::Client(), {1, service_->url("/store/u/1"), 1, sha256_base64("x")}, "x");
  ASSERT_FALSE(dropped);
  EXPECT_TRUE(dropped.error().starts_with("part 1 request failed: ")) << dropped.error();
}

TEST(ShareRecords, ReadersAndEtags) {
  // Keys stand in another order than in the record, and "extra" and "more" are unknown to it.
  // Neither may stop the reading, so the service can add fields.
  const std::string part = R"({"size":3,"extra":{"x":1},"checksum_sha256":"c","url":"u","part_number":1})";
  auto ok = read_start_file_upload_response(R"({"parts":[)" + part + R"(],"s3_key":"k","upload_id":"u","more":[]})");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->parts.at(0).size, 3u);
  // In turn: a missing checksum, a negative number, 4294967296 (one more than 32 bits can hold), a
  // fractional size and a repeated key. Each one must fail the whole answer, not just drop the
  // part.
  for (const std::string bad : {R"({"part_number":1,"url":"u","size":3})",
                                R"({"part_number":-1,"url":"u","size":3,"checksum_sha256":"c"})",
                                R"({"part_number":4294967296,"url":"u","size":3,"checksum_sha256":"c"})",
                                R"({"part_number":1,"url":"u","size":1.5,"checksum_sha256":"c"})",
                                R"({"part_number":1,"part_number":1,"url":"u","size":1,"checksum_sha256":"c"})"})
    EXPECT_FALSE(read_start_file_upload_response(R"({"upload_id":"u","s3_key":"k","parts":[)" + bad + "]}")) << bad;
  // The part number stands before the etag in each entry, and the entries keep the order in which
  // they were given.
  EXPECT_EQ(complete_file_upload_request_json({{{1, "e1"}, {2, "e2"}}}),
            R"({"parts":[{"part_number":1,"etag":"e1"},{"part_number":2,"etag":"e2"}]})");
  EXPECT_EQ(start_file_upload_request_json({{"a", "b"}, {5, 0}}), R"({"part_checksums":["a","b"],"part_sizes":[5,0]})");
}

// The store compares the listed etags with what it answered byte for byte, so the part's etag is the header's
// value as sent: quotes, a weak "W/" and inner blanks kept. A value outside visible ASCII and tabs is no ETag.
TEST_F(ServiceRequests, PartEtagsAreTheHeaderValueExactlyAsSent) {
  struct Case {
    std::string header;
    std::optional<std::string> etag;  // absent: "S3 response had no ETag"
  };
  const std::vector<Case> cases = {
      {"\"abc\"", "\"abc\""},
      {"W/\"abc\"", "W/\"abc\""},
      {"abc", "abc"},
      {"\"\"", "\"\""},
      {"\"\"\"a\"\"\"", "\"\"\"a\"\"\""},
      {"\"a b\tc\"", "\"a b\tc\""},
      // "é" as Node writes a header: one Latin-1 byte above 0x7e.
      {"\"\xc3\xa9\"", std::nullopt},
  };
  const http::Client client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    service_->script({{"method", "PUT"}, {"path", "/store/u/1"}, {"status", 200},
                      {"headers", {{"ETag", c.header}}}});
    auto etag = upload_part(client, {1, service_->url("/store/u/1"), 1, sha256_base64("x")}, "x");
    if (c.etag) {
      ASSERT_TRUE(etag) << etag.error();
      EXPECT_EQ(*etag, *c.etag);
    } else {
      ASSERT_FALSE(etag);
      EXPECT_EQ(etag.error(), "S3 response had no ETag");
    }
  }
  // A control byte is below 0x20 and refused; this case is put to the function directly, with no
  // request.
  EXPECT_EQ(etag_from_header("a\x01"), std::nullopt);
}

// start -> three part PUTs (the second refused once with 403, then fresh URLs for it alone) -> complete: the
// stand-in's store holds the identical bytes.
TEST_F(ServiceRequests, ThreePartUploadAssemblesTheIdenticalBytes) {
  std::string file;
  // The pattern repeats every 896 bytes, and 120000 is not a multiple of that. The two pieces of
  // equal size therefore differ, and swapping them would show in the final comparison.
  for (int i = 0; i < 300000; ++i) file.push_back(static_cast<char>((i * 131 + i / 7) & 0xff));
  const std::vector<std::uint64_t> sizes = {120000, 120000, 60000};
  std::vector<std::string> pieces, checksums;
  std::uint64_t offset = 0;
  for (auto s : sizes) {
    pieces.push_back(file.substr(offset, s));
    checksums.push_back(sha256_base64(pieces.back()));
    offset += s;
  }
  // The "/" and "?" are there on purpose: the loop at the end expects them as sh%2F1 and f%3F1 in
  // each share route.
  const std::string share = "sh/1", file_id = "f?1";
  auto started = start_file_upload(token_, share, file_id, {checksums, sizes}, endpoint());
  ASSERT_TRUE(started) << started.error();
  ASSERT_EQ(started->parts.size(), 3u);

  const http::Client client;
  // The base and the query are cut off the presigned URL, because a script names its request by
  // the path alone.
  std::string second_path = started->parts[1].url.substr(service_->url().size());
  second_path = second_path.substr(0, second_path.find('?'));
  service_->script({{"method", "PUT"}, {"path", second_path}, {"status", 403}, {"body", "<Error>expired</Error>"}});
  std::vector<CompletedPart> done;
  std::vector<std::uint32_t> refreshed;
  for (std::size_t i = 0; i < 3; ++i) {
    auto part = started->parts[i];
    auto etag = upload_part(client, part, pieces[i]);
    // Only a 403 leads to fresh URLs. Any other failure falls through to the assertion below and
    // ends the test.
    if (!etag && etag.error().starts_with(fmt::format("part {} failed with 403 Forbidden", part.part_number))) {
      EXPECT_EQ(etag.error(), "part 2 failed with 403 Forbidden: <Error>expired</Error>");
      auto fresh = refresh_part_urls(token_, share, file_id, {{part.part_number}}, endpoint());
      ASSERT_TRUE(fresh) << fresh.error();
      ASSERT_EQ(fresh->parts.size(), 1u);
      refreshed.push_back(fresh->parts[0].part_number);
      EXPECT_NE(fresh->parts[0].url, part.url);
      etag = upload_part(client, fresh->parts[0], pieces[i]);
    }
    ASSERT_TRUE(etag) << etag.error();
    // The etag is handed on exactly as upload_part returned it, since the store compares it byte
    // for byte on completion.
    done.push_back({part.part_number, *etag});
  }
  // Shows that the refusal happened and that parts 1 and 3 were not refreshed.
  EXPECT_EQ(refreshed, std::vector<std::uint32_t>{2});
  ASSERT_TRUE(complete_file_upload(token_, share, file_id, {done}, endpoint()));

  auto stored = http::send({"GET", service_->url("/__control/share/object?key=" + http::url_encode(started->s3_key)),
                            {}, "", 10s, 10s, 0ms, false, 4 * 1024 * 1024});
  ASSERT_EQ(stored.status, 200);
  // Compared with == so that a mismatch does not print two strings of 300000 bytes.
  EXPECT_TRUE(stored.body == file);
  // The part PUTs carried no Authorization and no Content-Type; the API calls carried the bearer.
  for (const auto& r : requests()) {
    std::string path = r["path"];
    if (path.starts_with("/store/")) {
      EXPECT_FALSE(r["headers"].contains("authorization"));
      // upload_part lists Content-Type with an empty value; this checks that no such header
      // reaches the store.
      EXPECT_FALSE(r["headers"].contains("content-type"));
      EXPECT_EQ(r["headers"]["x-amz-sdk-checksum-algorithm"], "SHA256");
    } else if (path.starts_with("/api/v1/share/")) {
      EXPECT_EQ(r["headers"]["authorization"], "Bearer " + token_);
      EXPECT_TRUE(path.starts_with("/api/v1/share/local/sh%2F1/files/f%3F1/")) << path;
    }
  }
}

TEST_F(ServiceRequests, ShareAnswersAndRefusals) {
  log::ScopedCapture capture;
  struct Case {
    const char* name;
    json script;
    std::string expected;  // "" = success
  };
  const std::string complete = "/api/v1/share/local/s/files/f/complete";
  // Completion accepts any JSON value, even a bare true, but an empty 204 fails because no text is
  // not JSON. The project update above treats the same 204 as success.
  const std::vector<Case> cases = {
      {"200 {}", {{"status", 200}, {"body", "{}"}, {"headers", {{"content-type", "application/json"}}}}, ""},
      {"200 true", {{"status", 200}, {"body", "true"}, {"headers", {{"content-type", "application/json"}}}}, ""},
      {"204 empty", {{"status", 204}},
       "share_local_complete_file response parse failed: "},
      {"403", {{"status", 403}, {"body", "no"}}, "share_local_complete_file returned status 403 Forbidden: no"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json script = c.script;
    script["method"] = "POST";
    script["path"] = complete;
    service_->script(script);
    auto r = complete_file_upload(token_, "s", "f", {}, endpoint());
    if (c.expected.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().starts_with(c.expected)) << r.error();
    }
  }
  service_->script({{"method", "POST"}, {"path", "/api/v1/share/local/s/files/f/refresh-urls"}, {"status", 403},
                    {"body", "gone"}});
  auto refused = refresh_part_urls(token_, "s", "f", {{1}}, endpoint());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "share_local_refresh_urls returned status 403 Forbidden: gone");
  bool logged = false;
  for (const auto& rec : capture.sink().records()) {
    // Once found, the flag stays true while the loop goes on, so the later records are still
    // searched for the token. The log says "returned 403" where the error text says "returned
    // status 403".
    logged = logged || rec.message == "[share-api] share_local_refresh_urls returned 403 Forbidden: gone";
    EXPECT_EQ(rec.message.find(token_), std::string::npos);
  }
  EXPECT_TRUE(logged);
  ASSERT_TRUE(abort_share_upload(token_, "s", endpoint()));
  auto aborted = requests("/api/v1/share/local/s/abort");
  ASSERT_EQ(aborted.size(), 1u);
  EXPECT_EQ(aborted[0]["body"], json::object());

  // A 200 alone does not make a part uploaded: without its ETag it could not be listed on
  // completion.
  service_->script({{"method", "PUT"}, {"path", "/store/u/1"}, {"status", 200}});
  auto no_etag = upload_part(http::Client(), {1, service_->url("/store/u/1"), 1, sha256_base64("x")}, "x");
  ASSERT_FALSE(no_etag);
  EXPECT_EQ(no_etag.error(), "S3 response had no ETag");
}

}  // namespace
}  // namespace varnex::desktop::varnex_api::requests
