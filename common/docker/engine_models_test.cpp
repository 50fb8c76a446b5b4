// The readers that take the records straight from the answer's text against the readers of the parsed document:
// the same members, the same kept document and the same errors, for answers as the engine writes them and for
// odd and broken ones.
#include "common/docker/engine_models.h"

#include "common/docker/engine_errors.h"
#include "common/json/strict_json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varnex::docker {
namespace {

using nlohmann::json;

// Every member a record names, written out so that two records compare as text.
template <typename T>
json opt(const std::optional<T>& v) {
  // An absent member becomes a marker text rather than null or an empty value, so a record that
  // lacks a member never compares equal to one that holds false, 0 or "" there. Vectors and maps
  // convert whole: names turn into an array, labels into an object.
  return v ? json(*v) : json("<absent>");
}

// Flattens everything but `raw`, which the tests compare on their own. Reading `raw` here would
// also build it and spoil the later check that it is still unbuilt. A member added to the record
// has to be added here too, or a difference in it goes unseen.
json fields(const ContainerInspect& in) {
  // Each inner pair starts with a string, so the JSON library makes this list an object, not an
  // array of arrays.
  json out = {{"id", opt(in.id)},     {"name", opt(in.name)},       {"image", opt(in.image)},
              {"restart", opt(in.restart_count)}, {"network_mode", opt(in.network_mode)}, {"tty", opt(in.tty)}};
  // An absent state leaves the key out altogether, which keeps it apart from a state that is
  // present with every member absent.
  if (in.state) {
    const auto& s = *in.state;
    // These elements are plain values, not pairs, so this becomes an array. A value is told apart
    // by its position alone, so the order matters when reading a failure message.
    out["state"] = {opt(s.status),     opt(s.running), opt(s.paused), opt(s.restarting), opt(s.oom_killed),
                    opt(s.dead),       opt(s.pid),     opt(s.exit_code), opt(s.error),  opt(s.started_at),
                    opt(s.finished_at)};
    if (s.health) {
      out["health"] = {opt(s.health->status), opt(s.health->failing_streak)};
      if (s.health->log) {
        // The key starts out as null, and the first push_back turns it into an array. Each entry
        // becomes a two-element array such as [0, "ok\n"].
        for (const auto& e : *s.health->log) out["health_log"].push_back({opt(e.exit_code), opt(e.output)});
        // With no entries the loop never creates the key, so an empty log would look the same as
        // an absent one. Setting an empty array keeps the two apart.
        if (s.health->log->empty()) out["health_log"] = json::array();
      }
    }
  }
  if (in.mounts) {
    // Created before the loop so that an empty list of mounts still shows up as [] and differs
    // from an absent one.
    out["mounts"] = json::array();
    for (const auto& m : *in.mounts) out["mounts"].push_back({opt(m.source), opt(m.destination)});
  }
  return out;
}

// The counterpart for one list entry, again without `raw`. Overloading the name lets the list
// version below call it for each element.
json fields(const ContainerSummary& c) {
  json out = {{"id", opt(c.id)},       {"names", opt(c.names)},     {"image", opt(c.image)}, {"state", opt(c.state)},
              {"status", opt(c.status)}, {"created", opt(c.created)}, {"labels", opt(c.labels)}};
  if (c.ports) {
    out["ports"] = json::array();
    // `private_port` is the one plain member, so it goes in without `opt`: a port record whose
    // number was never set shows 0 here, not the absent marker.
    for (const auto& p : *c.ports) out["ports"].push_back({opt(p.ip), p.private_port, opt(p.public_port), opt(p.type)});
  }
  return out;
}

// Keeps the order and the number of entries, so a dropped, added or swapped container makes the
// comparison fail.
json fields(const std::vector<ContainerSummary>& list) {
  json out = json::array();
  for (const auto& c : list) out.push_back(fields(c));
  return out;
}

// What the reader of the parsed document makes of a text (the client read answers this way before).
template <typename T>
Result<T> through_document(const std::string& text, Result<T> (*read)(json)) {
  // A parse failure goes through `json_error` and `err`, giving the wording that the text reader
  // has to match exactly.
  auto parsed = varnex::json::parse_strict(text);
  if (!parsed) return err(json_error(parsed.error()));
  // Moved because the reader takes the document by value and keeps it as `raw`.
  return read(std::move(parsed).value());
}

// An inspection much as the engine writes one: members the program reads among many it does not.
const std::string kInspect = R"({
  "Id": "4f1c2a9e0b7d", "Created": "2026-12-18T05:00:00.123456789Z", "Path": "/bin/sh", "Args": ["-c", "run"],
  "State": {"Status": "running", "Running": true, "Paused": false, "Restarting": false, "OOMKilled": false,
            "Dead": false, "Pid": 4242, "ExitCode": 0, "Error": "", "StartedAt": "2026-12-18T05:00:01Z",
            "FinishedAt": "0001-01-01T00:00:00Z",
            "Health": {"Status": "healthy", "FailingStreak": 0,
                       "Log": [{"Start": "a", "End": "b", "ExitCode": 0, "Output": "ok\n"},
                               {"ExitCode": 1, "Output": "fail \u00e9 \ud83d\ude00"}]}},
  "Image": "sha256:abc", "Name": "/orchestrator", "RestartCount": 2, "Driver": "overlay2", "Platform": "linux",
  "HostConfig": {"NetworkMode": "bridge", "Binds": ["/a:/b"], "PortBindings": {"80/tcp": [{"HostIp": "",
                 "HostPort": "8080"}]}, "RestartPolicy": {"Name": "no", "MaximumRetryCount": 0}, "Memory": 0,
                 "NanoCpus": 0, "CpuShares": 0, "Devices": [], "Ulimits": null, "ShmSize": 67108864},
  "Mounts": [{"Type": "bind", "Source": "/home/u/p", "Destination": "/work", "Mode": "", "RW": true},
             {"Type": "volume", "Name": "v", "Source": "/var/lib/docker/volumes/v/_data", "Destination": "/data"}],
  "Config": {"Hostname": "4f1c2a9e0b7d", "Tty": false, "Env": ["TOKEN=secret", "PATH=/usr/bin"],
             "Cmd": ["run"], "Labels": {"com.example.role": "orchestrator"}, "StopSignal": "SIGTERM"},
  "NetworkSettings": {"Networks": {"bridge": {"IPAddress": "172.17.0.2", "Gateway": "172.17.0.1",
                      "IPPrefixLen": 16, "MacAddress": "02:42:ac:11:00:02", "Aliases": null}}, "Ports": {}},
  "SizeRw": 12, "SizeRootFs": 1.5e9
})";

// The inspection with `from` replaced by `to` (once).
std::string with(std::string text, const std::string& from, const std::string& to) {
  // A mistyped `from` would leave the text unchanged and the case would test nothing, so a miss is
  // reported. It is an EXPECT because gtest's ASSERT macros need a function returning void; the
  // check below then keeps `replace` from throwing on npos.
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The expected side is computed by the document reader, so this proves that the two agree, not
// that either is right; the next test pins actual values.
TEST(ContainerInspectFromText, ReadsAsTheDocumentReaderDoes) {
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"an answer as the engine writes it", kInspect},
      {"nothing the program reads", R"({"Driver":"overlay2"})"},
      {"an empty object", "{}"},
      {"members of other kinds count as absent",
       R"({"Id":5,"Name":null,"Image":["x"],"RestartCount":"2","State":"running","HostConfig":"bridge",)"
       R"("Mounts":{"Source":"/a"},"Config":[{"Tty":true}]})"},
      {"nested members of other kinds",
       R"({"State":{"Running":"yes","Pid":1.5,"ExitCode":-1,"Error":7,"Health":[]},"Config":{"Tty":1},)"
       R"("HostConfig":{"NetworkMode":null},"Mounts":[7,null,{"Source":3,"Destination":"/d"}]})"},
      {"a health log with entries that are not objects",
       R"({"State":{"Health":{"Status":"starting","FailingStreak":3,"Log":[1,{"ExitCode":2},"x"]}}})"},
      {"an empty health log and mounts", R"({"State":{"Health":{"Log":[]}},"Mounts":[]})"},
      {"a count past the signed range counts as absent", R"({"RestartCount":18446744073709551615})"},
      {"the largest signed count", R"({"RestartCount":9223372036854775807,"State":{"Pid":-9223372036854775808}})"},
      {"keys written with escapes", R"({"\u0049d":"x","N\u0061me":"\/n","State":{"\u0053tatus":"exited"}})"},
      {"white space everywhere", " \n{ \"Id\" :\t\"x\" , \"Config\" : { \"Tty\" : true } }\r\n"},
      // Broken answers fail with the words of the strict parser, wherever the fault lies, read or passed over.
      {"a repeated key that is read", with(kInspect, R"("Name": "/orchestrator")", R"("Name": "/a", "Name": "/b")")},
      {"a repeated key deep in what is passed over",
       with(kInspect, R"("Gateway": "172.17.0.1")", R"("Gateway": "x", "Gateway": "y")")},
      {"a key repeated with an escape", with(kInspect, R"("Driver": "overlay2")", R"("Driver": 1, "Dri\u0076er": 2)")},
      {"a trailing comma in what is passed over", with(kInspect, R"("Cmd": ["run"])", R"("Cmd": ["run",])")},
      {"a number a double cannot hold", with(kInspect, "1.5e9", "1e400")},
      {"a bad escape in what is passed over", with(kInspect, R"("Mode": "")", R"("Mode": "\q")")},
      {"a broken byte in what is passed over", with(kInspect, R"("Platform": "linux")", "\"Platform\": \"\xff\"")},
      {"nesting too deep in what is passed over",
       with(kInspect, R"("Ports": {})", "\"Ports\": " + std::string(200, '[') + std::string(200, ']'))},
      {"the text breaks off", kInspect.substr(0, kInspect.size() / 2)},
      {"something after the document", kInspect + " {}"},
      {"a NUL after the document", kInspect + std::string(1, '\0')},
      {"a byte-order mark", "\xEF\xBB\xBF" + kInspect},
      {"an empty answer", ""},
      {"not an object", R"(["Id"])"},
      {"a string", R"("{}")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto expected = through_document(c.text, read_container_inspect);
    const auto got = read_container_inspect_text(c.text);
    // Both must succeed or both must fail. When they differ, the message printed is that of the
    // side that failed.
    ASSERT_EQ(got.ok(), expected.ok()) << (got.ok() ? expected.error() : got.error());
    // A failed result holds no record to dereference, so broken answers end with the comparison of
    // the error words.
    if (!got.ok()) {
      EXPECT_EQ(got.error(), expected.error());
      continue;
    }
    EXPECT_EQ(fields(*got), fields(*expected));
    // Has to come before the next line, since asking for the value is what builds the document.
    EXPECT_FALSE(got->raw.built()) << "read through the whole document, not from the text";
    // Covers the members no field names, such as SizeRw or HostConfig.Binds, which `fields` cannot
    // see.
    EXPECT_EQ(got->raw.value(), expected->raw.value());
  }
}

// Literal expectations, so a mistake shared by both readers would still show.
TEST(ContainerInspectFromText, ReadsTheMembersTheProgramUses) {
  const auto got = read_container_inspect_text(kInspect);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got->name, "/orchestrator");
  EXPECT_EQ(got->restart_count, 2);
  // Stops the test here if any level is absent, because the lines below dereference all three.
  ASSERT_TRUE(got->state && got->state->health && got->state->health->log);
  EXPECT_EQ(got->state->pid, 4242);
  EXPECT_EQ(got->state->health->log->at(1).output, "fail \u00e9 \U0001F600");
  EXPECT_EQ(got->network_mode, "bridge");
  // Compared with false rather than tested for truth: an absent optional is not equal to false, so
  // this also shows that the member was read.
  EXPECT_EQ(got->tty, false);
  ASSERT_TRUE(got->mounts);
  EXPECT_EQ(got->mounts->at(1).destination, "/data");
  EXPECT_EQ(got->raw.value()["Config"]["Env"][0], "TOKEN=secret");
  // A count no signed 64-bit value holds is absent, not wrapped round to a negative one, read either way.
  const std::string huge = R"({"RestartCount":18446744073709551615,"State":{"ExitCode":9223372036854775808}})";
  // ExitCode is 2^63, one past the largest signed value, and RestartCount is 2^64 - 1. The same
  // checks run on the result of each reader.
  for (const auto& read : {read_container_inspect_text(huge), through_document(huge, read_container_inspect)}) {
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read->restart_count, std::nullopt);
    EXPECT_EQ(read->state->exit_code, std::nullopt);
  }
}

// The raw string needs its own delimiter, because the status text "Up 2 minutes (healthy)"
// contains a parenthesis followed by a quote, which would end a plain raw string. The second entry
// mixes in odd values: a number among the names, a port given as text, and 70000, which does not
// fit a 16-bit port.
const std::string kList = R"json([
  {"Id": "4f1c", "Names": ["/orchestrator"], "Image": "img:1", "ImageID": "sha256:1", "Command": "run",
   "Created": 1766034000, "Ports": [{"IP": "0.0.0.0", "PrivatePort": 80, "PublicPort": 8080, "Type": "tcp"},
   {"PrivatePort": 443, "Type": "tcp"}], "Labels": {"role": "orchestrator", "n": "1"}, "State": "running",
   "Status": "Up 2 minutes (healthy)", "HostConfig": {"NetworkMode": "bridge"},
   "NetworkSettings": {"Networks": {"bridge": {"IPAddress": "172.17.0.2"}}}, "Mounts": []},
  {"Id": "9a0b", "Names": ["/varnex_sandbox", 7, "/alias"], "State": "exited", "Status": "Exited (1) 3 seconds ago",
   "Created": -1, "Ports": [5, {"PrivatePort": "80", "PublicPort": 70000}], "Labels": {"a": 1, "b": "x"}}
])json";

// Works as the inspection test does, with cases of its own for lists: keys may repeat across
// entries but not within one. The cut at 40 characters falls inside the first container's name, so
// the text ends in an open string.
TEST(ContainerListFromText, ReadsAsTheDocumentReaderDoes) {
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"a list as the engine writes it", kList},
      {"an empty list", "[]"},
      {"entries with nothing the program reads", R"([{}, {"Command":"x"}])"},
      {"members of other kinds count as absent",
       R"([{"Id":1,"Names":"x","Ports":{},"Labels":["a"],"Created":2.5,"State":null}])"},
      {"an entry that is not an object", R"([{"Id":"a"}, 5])"},
      {"a repeated key in one entry", R"([{"Id":"a"}, {"Id":"b","Id":"c"}])"},
      {"the same key in two entries is no repeat", R"([{"Id":"a"}, {"Id":"b"}])"},
      {"a repeated label", R"([{"Labels":{"a":"1","a":"2"}}])"},
      {"a trailing comma", R"([{"Id":"a"},])"},
      {"not a list", R"({"Id":"a"})"},
      {"the text breaks off", kList.substr(0, 40)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto expected = through_document(c.text, read_container_list);
    const auto got = read_container_list_text(c.text);
    ASSERT_EQ(got.ok(), expected.ok()) << (got.ok() ? expected.error() : got.error());
    if (!got.ok()) {
      EXPECT_EQ(got.error(), expected.error());
      continue;
    }
    EXPECT_EQ(fields(*got), fields(*expected));
    // The comparison above does not stop the test when it fails, so the sizes are asserted before
    // both lists are indexed together.
    ASSERT_EQ(got->size(), expected->size());
    // Each entry keeps its own part of the answer.
    for (std::size_t i = 0; i < got->size(); ++i) {
      // Checked for each entry before its value is asked for, as each holds a lazy document of its
      // own.
      EXPECT_FALSE((*got)[i].raw.built()) << i << " read through the whole document, not from the text";
      EXPECT_EQ((*got)[i].raw.value(), (*expected)[i].raw.value()) << i;
    }
  }
}

}  // namespace
}  // namespace varnex::docker
