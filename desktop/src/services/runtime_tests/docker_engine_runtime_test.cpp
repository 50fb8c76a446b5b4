// The Docker client against the real engine: the platform's own start-up imports and starts `varnex-vm` in the
// `wsl.exe` stand-in with dockerd (Debian's docker.io) on a loopback port, the test images come from a local
// registry, and the client drives a container through its life. Slow (seconds): labelled `runtime`. Needs root
// (the stand-in's namespaces), docker.io, docker-registry and busybox-static.
#include "common/docker/docker_client.h"

#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/log/log.h"
#include "common/testing/eventually.h"
#include "desktop/src/local_runtime/windows/dockerd.h"
#include "desktop/src/local_runtime/windows/runtime_cleanup.h"
#include "common/wsl/wsl_commands.h"
#include "desktop/src/local_runtime/windows/testing/engine_runtime_fixture.h"

namespace varnex::docker {
namespace {

namespace fs = std::filesystem;
namespace platform = desktop::platform;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kProbe = "varnex_docker_probe";

class DockerEngineTest : public desktop::local_runtime::windows::testing::EngineRuntimeFixture {
 protected:
  DockerClient engine() const {
    auto client = DockerClient::connect(fmt::format("tcp://127.0.0.1:{}", runtime().dockerd_port()));
    EXPECT_TRUE(client.ok()) << client.error();
    return client.value();
  }

  // Creates and starts a container of `image` running `script`; its id.
  std::string run_container(const DockerClient& client, const std::string& name, const std::string& image,
                            const std::string& script, bool tty) {
    return create_and_start(client, name,
                            {{"Image", image},
                             {"Entrypoint", {"/bin/sh", "-c"}},
                             {"Cmd", {script}},
                             {"Tty", tty},
                             {"HostConfig", {{"NetworkMode", "none"}}}});
  }
};

TEST_F(DockerEngineTest, TheClientDrivesAContainerThroughItsLifeOnTheRealEngine) {
  const DockerClient client = engine();

  // Ping and the version report; this engine speaks 1.41, below the newest the client knows.
  auto ping = client.ping();
  ASSERT_TRUE(ping.ok()) << ping.error();
  EXPECT_EQ(*ping, "OK");
  auto version = client.version();
  ASSERT_TRUE(version.ok()) << version.error();
  EXPECT_EQ(version->api_version, "1.41");
  EXPECT_EQ(client.api_version()->text(), "1.41");

  // Events since just before the container starts, seen by a stream that runs beside the calls below.
  EventsOptions watched;
  watched.since = std::to_string(std::time(nullptr) - 1);
  watched.filters = {{"type", {"container"}}, {"event", {"start", "die"}}};
  std::mutex events_mutex;
  std::vector<std::string> seen_events;
  Status events_done;
  std::jthread events_thread([&](std::stop_token stop) {
    CallOptions call;
    call.stream_limit = 120s;
    call.stop = stop;  // a failing check below ends the stream at once
    events_done = client.events(watched, [&](EventMessage&& e) {
      std::lock_guard lock(events_mutex);
      const std::string name = e.actor ? e.actor->attributes["name"] : "";
      seen_events.push_back(name + " " + e.action.value_or(""));
      return !(name == kProbe && e.action == "die");
    }, call);
  });

  // The pull streams its progress from the local registry.
  const std::string image = registry_ + "/varnex/sandbox:test";
  std::vector<std::string> statuses;
  auto pulled = client.create_image({registry_ + "/varnex/sandbox", "test"}, [&](CreateImageInfo&& info) {
    statuses.push_back(info.status.value_or(""));
    return true;
  });
  ASSERT_TRUE(pulled.ok()) << pulled.error();
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.back(), "Status: Downloaded newer image for " + image);
  auto inspected_image = client.inspect_image(image);
  ASSERT_TRUE(inspected_image.ok()) << inspected_image.error();
  EXPECT_EQ(inspected_image->id->rfind("sha256:", 0), 0u);
  auto missing_pull = client.create_image({registry_ + "/varnex/nothing", "test"}, [](CreateImageInfo&&) { return true; });
  ASSERT_FALSE(missing_pull.ok());
  EXPECT_EQ(missing_pull.error().rfind("Docker responded with status code 404: ", 0), 0u) << missing_pull.error();

  // A container without a TTY, writing to both of its streams.
  const std::string id = run_container(client, kProbe, image, "echo out-line; echo err-line >&2; sleep 300", false);
  ASSERT_FALSE(id.empty());

  ListContainersOptions by_name;
  by_name.all = true;
  by_name.filters = {{"name", {kProbe}}};
  auto listed = client.list_containers(by_name);
  ASSERT_TRUE(listed.ok()) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].id, id);
  EXPECT_EQ((*listed)[0].names, std::vector<std::string>{std::string("/") + kProbe});
  EXPECT_EQ((*listed)[0].state, "running");
  EXPECT_EQ((*listed)[0].image, image);
  by_name.filters = {{"name", {"no_such_container_anywhere"}}};
  auto none = client.list_containers(by_name);
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_TRUE(none->empty());

  auto inspected = client.inspect_container(id);
  ASSERT_TRUE(inspected.ok()) << inspected.error();
  ASSERT_TRUE(inspected->state.has_value());
  EXPECT_EQ(inspected->state->running, true);
  EXPECT_EQ(inspected->tty, false);
  EXPECT_EQ(inspected->network_mode, "none");
  EXPECT_EQ(inspected->name, std::string("/") + kProbe);

  // The followed log keeps standard output and standard error apart (the multiplexed frames).
  LogsOptions follow;
  follow.follow = true;
  follow.show_stdout = true;
  follow.show_stderr = true;
  CallOptions bounded;
  bounded.stream_limit = 60s;
  std::string out, err_text;
  auto logged = client.logs(id, follow, [&](LogOutput&& o) {
    (o.stream == LogStream::StdErr ? err_text : out) += o.bytes;
    EXPECT_NE(o.stream, LogStream::Console);
    return !(out.find("out-line\n") != std::string::npos && err_text.find("err-line\n") != std::string::npos);
  }, bounded);
  ASSERT_TRUE(logged.ok()) << logged.error();
  EXPECT_EQ(out, "out-line\n");
  EXPECT_EQ(err_text, "err-line\n");

  // Stop (twice: the second finds it stopped), then remove by force; the engine then knows it no more.
  StopContainerOptions stop;
  stop.t = 1;
  auto stopped = client.stop_container(id, stop);
  ASSERT_TRUE(stopped.ok()) << stopped.error();
  EXPECT_TRUE(client.stop_container(id, stop).ok());
  auto after_stop = client.inspect_container(id);
  ASSERT_TRUE(after_stop.ok()) << after_stop.error();
  EXPECT_EQ(after_stop->state->status, "exited");
  EXPECT_EQ(after_stop->state->running, false);

  events_thread.join();
  ASSERT_TRUE(events_done.ok()) << events_done.error();
  {
    std::lock_guard lock(events_mutex);
    EXPECT_NE(std::find(seen_events.begin(), seen_events.end(), std::string(kProbe) + " start"), seen_events.end());
  }

  RemoveContainerOptions force;
  force.v = true;
  force.force = true;
  ASSERT_TRUE(client.remove_container(id, force).ok());
  auto gone = client.inspect_container(id);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), "Docker responded with status code 404: No such container: " + id);
  auto removed_again = client.remove_container(id, force);
  ASSERT_FALSE(removed_again.ok());
  EXPECT_EQ(removed_again.error().rfind("Docker responded with status code 404: ", 0), 0u) << removed_again.error();

  // A container with a TTY: its log is one raw stream.
  const std::string tty_id = run_container(client, "varnex_docker_tty", image, "echo tty-line", true);
  ASSERT_FALSE(tty_id.empty());
  std::string console;
  auto tty_logged = client.logs(tty_id, follow, [&](LogOutput&& o) {
    EXPECT_EQ(o.stream, LogStream::Console);
    console += o.bytes;
    return true;
  }, bounded);
  ASSERT_TRUE(tty_logged.ok()) << tty_logged.error();
  EXPECT_EQ(console, "tty-line\r\n");
  EXPECT_TRUE(client.remove_container(tty_id, force).ok());
}

TEST_F(DockerEngineTest, AnEngineThatGoesAwayEndsTheStreamAndRefusesTheNextConnection) {
  const DockerClient client = engine();
  ASSERT_TRUE(client.ping().ok());

  // A stream of every event, open until the engine goes away.
  std::atomic<int> events{0};
  Status events_done;
  std::jthread events_thread([&](std::stop_token stop) {
    CallOptions call;
    call.stream_limit = 120s;
    call.stop = stop;
    events_done = client.events({}, [&](EventMessage&&) {
      ++events;
      return true;
    }, call);
  });
  // Volumes made until the stream shows one: then the subscription has surely reached the engine.
  int made = 0;
  Result<std::string> created = err("not sent");
  (void)testing_support::eventually(
      [&] {
        DockerClient::Exchange volume;
        volume.method = "POST";
        volume.path = "/volumes/create";
        volume.content_type = "application/json";
        volume.body = json({{"Name", fmt::format("varnex_docker_probe_{}", made++)}}).dump();
        created = client.send(volume);
        return !created.ok() || events > 0;
      },
      10s, 100ms);
  ASSERT_TRUE(created.ok()) << created.error();
  ASSERT_GT(events.load(), 0) << "the event stream showed nothing";

  desktop::local_runtime::windows::cleanup_local_runtime(runtime());
  events_thread.join();
  // dockerd ends its streams when it shuts down; a kill mid-body is a broken body.
  if (!events_done.ok()) {
    EXPECT_EQ(events_done.error().rfind("error reading a body from connection", 0), 0u) << events_done.error();
  }

  auto ping = client.ping();
  ASSERT_FALSE(ping.ok());
  EXPECT_EQ(ping.error().rfind("Error in the hyper legacy client: client error (Connect)", 0), 0u) << ping.error();
}

}  // namespace
}  // namespace varnex::docker
