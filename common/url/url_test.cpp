/*
 * Compares the URL parser and resolver with Node's URL class, and pins some host rules with fixed
 * expectations. Inputs go as JSON to a temporary directory, a Node script answers with one object
 * of components or null per input, and the answers are matched by position against what parse or
 * resolve gives. The two sides must agree on refusals as well as on components. Three tests need a
 * node program on the PATH; those for international names and loopback hosts carry their expected
 * values here.
 */
#include "common/url/url.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace varnex::url {
namespace {

// Node's URL class is the reference: it follows the same rules and ships with the machine's Node.
constexpr const char* kOracle = R"JS(
const fs = require('fs');
const inputs = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const out = inputs.map((s) => {
  try {
    const u = Array.isArray(s) ? new URL(s[0], s[1]) : new URL(s);
    return {href: u.href, protocol: u.protocol, username: u.username, password: u.password, host: u.host,
            hostname: u.hostname, port: u.port, pathname: u.pathname, search: u.search, hash: u.hash,
            origin: u.origin};
  } catch (e) {
    return null;
  }
});
process.stdout.write(JSON.stringify(out));
)JS";

// The keys must be spelled as in the script's object, because whole JSON objects are compared: a
// key added on one side alone makes accepted inputs fail. Their order does not matter, since
// nlohmann::json keeps object keys sorted. The port is compared as text, as Node gives it, so a
// dropped default port is an empty string and not 0.
nlohmann::json components(const Url& u) {
  return {{"href", u.href()},         {"protocol", u.protocol()}, {"username", u.username},
          {"password", u.password},   {"host", u.host_and_port()}, {"hostname", u.hostname()},
          {"port", u.port_text()},    {"pathname", u.pathname()},  {"search", u.search()},
          {"hash", u.hash()},         {"origin", u.origin()}};
}

// Runs every input through Node's URL (an input of two texts is a reference and its base); null where it refuses
// one.
nlohmann::json node_answers(const nlohmann::json& inputs) {
  // The process id keeps test processes that run at the same time apart; calls within one process
  // reuse the name one after another.
  auto dir = std::filesystem::temp_directory_path() / ("url-oracle-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    // Each stream is a temporary that ends with its statement, so both files are flushed and
    // closed before Node opens them.
    std::ofstream(dir / "oracle.js") << kOracle;
    std::ofstream(dir / "inputs.json") << inputs.dump();
  }
  // popen passes this text to a shell. Only the two file paths stand on it; the inputs travel
  // inside the file, so their quotes, blanks and backslashes never meet the shell's rules.
  std::string cmd = "node " + (dir / "oracle.js").string() + " " + (dir / "inputs.json").string();
  std::string text;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    ::pclose(p);
  }
  // Removed before parsing, because parse throws when the output is not JSON. If Node cannot be
  // started, the text stays empty and that exception fails the test.
  std::filesystem::remove_all(dir);
  return nlohmann::json::parse(text);
}

// Asks Node about the whole list in one run and reports disagreements in both directions. The
// checks inside the loop do not end it, so one run shows the disagreements together.
void expect_agreement(const std::vector<std::string>& inputs) {
  auto answers = node_answers(nlohmann::json(inputs));
  // Needed before indexing: answers is not const, and operator[] then fills a missing array
  // position with null, which would read as a refusal by Node. The assertion leaves only this
  // helper, not the test that called it.
  ASSERT_EQ(answers.size(), inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    auto ours = parse(inputs[i]);
    const auto& node = answers[i];
    if (node.is_null()) {
      EXPECT_FALSE(ours.ok()) << "Node refuses, we accept: " << inputs[i] << " -> " << (ours ? ours->href() : "");
      continue;
    }
    if (!ours) {
      ADD_FAILURE() << "Node accepts, we refuse: " << inputs[i] << " (" << ours.error() << ") Node: " << node.dump();
      continue;
    }
    EXPECT_EQ(components(*ours), node) << inputs[i];
  }
}

TEST(UrlParser, AgreesWithNodeOnTrickyInputs) {
  expect_agreement({
      // Schemes, case and default ports.
      "HTTPS://Example.COM:443/a", "http://example.com:80", "http://example.com:0080/", "ws://h:80/", "wss://h:443",
      "ftp://h:21/x", "http://h:65535", "http://h:65536", "http://h:8x", "http://h:/p", "foo://h:80/", "Foo+Bar-1.2:x",
      "1http://h", "http:", "https:/", "nothing-here", "",
      // Authority forms of special schemes.
      "http:example.com/x", "http:\\\\example.com\\a\\b", "https:///////h/x", "http://@h", "http://user@", "http://u:p@h/",
      "http://u:p:q@h", "http://a@b@c/", "http://us er:pa%20ss@h", "http://h?q@x", "http://h#f@x",
      // Hosts: IPv4 numbers.
      "http://127.1/", "http://0x7f.0.0.1", "http://0177.0.0.1/", "http://2130706433/", "http://4294967295",
      "http://4294967296", "http://1.2.3.4.5", "http://1.2.3.256", "http://256.1.1.1", "http://1.2.3.4.",
      "http://1.2.3.09", "http://0x", "http://0x.0x.0", "http://1.2.3.foo", "http://foo.09", "http://09.foo",
      // Hosts: IPv6.
      "http://[::1]:3000/", "http://[0:0:0:0:0:0:0:1]", "http://[1:0:0:2:0:0:0:3]", "http://[1::2:0:0:3]",
      "http://[::ffff:192.168.0.1]", "http://[::127.0.0.1.1]", "http://[::1", "http://[1:2:3:4:5:6:7:8:9]",
      "http://[1:::2]", "http://[:1]", "http://[1:2:3:4:5:6:7:8]", "http://[FEDC:BA98::3210]", "http://[::]",
      "http://[0:0:0:0:1:0:0:0]", "http://[::01.2.3.4]", "foo://[::1]/", "foo://[x]/",
      // Hosts: names, percent-escapes, forbidden points, IDNA.
      "http://EX%41MPLE.com", "http://ex%2Fample.com", "http://a b.com", "http://a<b", "http://a^b", "http://a%zz",
      "http://%00", "http://münchen.de/", "http://xn--mnchen-3ya.de", "http://BÜCHER.example", "http://xn--/",
      "http://example.com./", "http://.example.com", "foo://Ex%41mple/", "foo://a b", "foo://ü/", "foo://h:",
      "foo://:1", "foo://u@/",
      // Paths.
      "http://h/a/b/../c/./d", "http://h/a/%2e%2E/b", "http://h/a/.%2e/b", "http://h/..", "http://h/a/..",
      "http://h/a/.", "http://h/a b/c\"d<e>f`g{h}i^j|k", "http://h/a/%2e%2e%2E/b", "http://h/a/%2E./b", "http://h/a/.%2E", "http://h/a/...", "foo:/a/%2e%2e", "http://h/%zz", "http://h/ü", "http://h\\a\\..\\b",
      "foo://h/a/../b", "foo://h", "foo://h/", "foo:/a/../b", "foo:/.//a", "foo:/..//a", "foo:a/../b",
      "mailto:Ana@Example.com", "data:text/plain,a b", "javascript:alert(1)", "urn:isbn:0451450523",
      // Query and fragment.
      "http://h/?a b'c\"d<>", "foo://h/?a b'c", "http://h/#a b<`>", "http://h/?#", "http://h/?", "http://h/#",
      "http://h/?q#f?g", "foo:x?y#z",
      // Files.
      "file:///C:/x/../y", "file:C:/x", "file://C|/x", "file://localhost/etc", "file://Host/share/a",
      "file:///etc/../..", "file:/x", "file:\\\\h\\a", "file:", "file:///C:/../x",
      // Tabs, line breaks and surrounding blanks.
      "  http://h/a\tb\n?c\r#d  ", "\x01http://h/\x1f",
      // Origins.
      "blob:https://a.example:8443/uuid", "blob:foo://x", "ws://H:81/p",
  });
}

// A redirect's Location read against the URL that answered it, as a browser reads it.
TEST(UrlParser, ResolvesReferencesAsNodeDoes) {
  // The schemes of the bases matter as much as their paths: http:next.gz is relative to a base
  // that is itself http, giving /dir/next.gz on host h for the fourth one, but against an https
  // base it names the host next.gz.
  const std::vector<std::string> bases = {"https://h.example/a/b/c.gz?x=1#f", "http://u:p@127.0.0.1:8706/redir?pad=/zz/&to=x",
                                          "https://h.example", "http://h/dir/", "foo://h/a/b"};
  const std::vector<std::string> refs = {
      "next.gz", "./n", "../n", "../../../../n", "/abs/x", "//other.example/i.gz", "\\\\other\\i", "\\x\\y",
      "?q=2", "#frag", "", "  ok/ok ", "ok/ok?pad=/zz/", "HTTP://Other.Example/I", "http:next.gz", "https:next.gz",
      "http:/x", "file:///etc/passwd", "unix:/run/x.sock", "data:text/plain,x", "javascript:alert(1)",
      "http://localhost\\@10.99.0.1:8706/x", "http://[::1", "%2e%2e/x", "a\tb\nc", "h:8/x", "/x?y#z"};
  nlohmann::json pairs = nlohmann::json::array();
  // A pair holds the reference first and the base second, the argument order of new URL in the
  // script, and the loop below reads them back by the same positions. 5 bases and 27 references
  // make 135 pairs.
  for (const auto& b : bases)
    for (const auto& r : refs) pairs.push_back({r, b});
  auto answers = node_answers(pairs);
  ASSERT_EQ(answers.size(), pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const std::string ref = pairs[i][0], base_text = pairs[i][1];
    auto base = parse(base_text);
    ASSERT_TRUE(base.ok()) << base_text;
    auto ours = resolve(*base, ref);
    const auto& node = answers[i];
    if (node.is_null()) {
      EXPECT_FALSE(ours.ok()) << "Node refuses, we accept: " << ref << " against " << base_text << " -> "
                              << (ours ? ours->href() : "");
      continue;
    }
    if (!ours) {
      ADD_FAILURE() << "Node accepts, we refuse: " << ref << " against " << base_text << " (" << ours.error() << ")";
      continue;
    }
    EXPECT_EQ(components(*ours), node) << ref << " against " << base_text;
  }
}

TEST(UrlParser, AgreesWithNodeOnGeneratedInputs) {
  const std::vector<std::string> schemes = {"http://", "HTTPS://", "ws:", "foo://", "file://", "ftp:/", "a:"};
  // Listed twice, the empty text is drawn for about 2 of 7 inputs, the other entries for about 1
  // of 7 each.
  const std::vector<std::string> userinfo = {"", "", "u@", "u:p@", ":@", "a@b@", "%41:%3A@"};
  const std::vector<std::string> hosts = {"Example.COM", "0x7F.1", "[::1]", "[1:0::0:1]", "127.0.0.1", "a%42c",
                                          "09", "1.2.3.4.", "ex ample", "xn--nxasmq6b", "", "h.", "%2e"};
  const std::vector<std::string> ports = {"", ":", ":80", ":443", ":8080", ":99999", ":x"};
  const std::vector<std::string> paths = {"",       "/",      "/a/../b", "/./c/.", "/%2e%2E/d", "\\x\\y",
                                          "/a b",   "//",     "/a/..",   "/C|/x",  "/^`{}",     "/%7e"};
  const std::vector<std::string> queries = {"", "?", "?a=b c", "?'\"", "?#"};
  const std::vector<std::string> fragments = {"", "#", "#x y", "#`<>"};
  // The fixed seed makes runs of the same build draw the same 400 inputs, so a failure can be
  // repeated. The lists allow 7 * 7 * 13 * 7 * 12 * 5 * 4 = 1,070,160 draws; adding or removing an
  // entry changes which of them are tested.
  std::mt19937 rng(20261217);
  auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
  std::vector<std::string> inputs;
  for (int i = 0; i < 400; ++i)
    inputs.push_back(pick(schemes) + pick(userinfo) + pick(hosts) + pick(ports) + pick(paths) + pick(queries) +
                     pick(fragments));
  expect_agreement(inputs);
}

// Host names go through UTS #46 with the URL rules' flags: nontransitional, bidirectional and joiner checks on,
// STD3 rules, hyphen checks and DNS lengths off. Expected values follow those rules (Punycode per RFC 3492).
TEST(UrlParser, InternationalHostNamesFollowTheUrlRules) {
  // 63 is the DNS limit for one label. With a63 behind it, ü makes a label of 64 characters before
  // Punycode, and the result, xn-- plus 63 letters plus -0qg, has 4 + 63 + 4 = 71.
  const std::string a63(63, 'a'), a64(64, 'a'), a70(70, 'a');
  struct Case {
    std::string host;
    std::string expected;  // "" = refused
  };
  // To read an expected label: xn----dha is the prefix xn--, the kept ASCII character -, the
  // delimiter - and dha, which encodes the ü and its place.
  const std::vector<Case> cases = {
      // Symbols and emoji are valid when STD3 rules are off.
      {"\u2603.net", "xn--n3h.net"},
      {"\U0001F4A9.la", "xn--ls8h.la"},
      {"xn--n3h.net", "xn--n3h.net"},
      {"XN--N3H.net", "xn--n3h.net"},
      {"xn--ls8h.la", "xn--ls8h.la"},
      // Hyphens anywhere: CheckHyphens is off.
      {"\u00fc-.de", "xn----dha.de"},
      {"-\u00fc.de", "xn----eha.de"},
      {"ab--c.\u00fc.de", "ab--c.xn--tda.de"},
      {"x-.\u00fc", "x-.xn--tda"},
      {"-x.\u00fc", "-x.xn--tda"},
      // Lengths are not verified: labels of 64 to 70 characters, before and after Punycode, and empty labels.
      {"\u00fc" + a63 + ".de", "xn--" + a63 + "-0qg.de"},
      {a64 + ".\u00fc.de", a64 + ".xn--tda.de"},
      {a70 + ".\u00fc.de", a70 + ".xn--tda.de"},
      {a70 + ".xn--n3h", a70 + ".xn--n3h"},
      {"a..\u00fc", "a..xn--tda"},
      // Mapping and nontransitional processing.
      {"B\u00dcCHER.example", "xn--bcher-kva.example"},
      {"fa\u00df.de", "xn--fa-hia.de"},
      {"\uff25xample.com", "example.com"},
      {"a\u3002b", "a.b"},
      {"a\u00adb.\u00fc", "ab.xn--tda"},
      // Refusals that stay: invalid or disallowed xn-- labels, joiners out of context, the bidirectional rule, a
      // leading combining mark, disallowed characters, forbidden characters after mapping, nothing left.
      {"xn--", ""},
      {"xn--a", ""},
      {"xn--a.\u00fc", ""},
      {"xn--\u00fc", ""},
      {"a\u200cb", ""},
      {"\u05d0a", ""},
      {"\u0301a.de", ""},
      {"\ue000", ""},
      {"a\uff1cb", ""},
      {"\u00ad", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto u = parse("http://" + c.host + "/");
    if (c.expected.empty()) {
      // The streamed text is evaluated only when the expectation fails, which is just when u holds
      // a URL to dereference.
      EXPECT_FALSE(u.ok()) << u->hostname();
    } else {
      ASSERT_TRUE(u.ok()) << u.error();
      EXPECT_EQ(u->hostname(), c.expected);
    }
  }
}

TEST(UrlParser, LoopbackHosts) {
  struct Case {
    const char* host;
    bool loopback;
  } cases[] = {{"localhost", true}, {"app.localhost", true}, {"127.0.0.1", true}, {"127.9.8.7", true},
               {"[::1]", true},     {"128.0.0.1", false},    {"localhost.example", false},
               {"[::2]", false},    {"127.0.0", false},      {"example.com", false}};
  for (const auto& c : cases) EXPECT_EQ(is_loopback_host(c.host), c.loopback) << c.host;
}

}  // namespace
}  // namespace varnex::url
