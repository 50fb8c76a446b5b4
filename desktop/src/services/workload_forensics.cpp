/*
 * Gathers three kinds of evidence one after the other and turns them into log records: engine
 * state per container, the last output of the containers the caller lists, and two commands run in
 * the distribution. The summary opens a connection through the options, while the log tails use
 * the client passed in, so a failed summary connection does not stop the tails. Engine errors
 * become marker text inside the row, summary or tail they belong to. The stop token and the time
 * limits travel in the options from the dump down to the calls.
 */
#include "desktop/src/services/workload_forensics.h"

#include <fmt/format.h>

#include "common/log/log.h"
#include "common/tasks/tasks.h"
#include "common/text/decode.h"
#include "common/text/formats.h"
#include "common/text/strings.h"
#include "desktop/src/platform/docker_connection.h"
#include "desktop/src/services/inspect_loop.h"

namespace varnex::desktop::services {
namespace {

bool blank(std::string_view text) { return text::trim_ascii_space(text).empty(); }

// A supplied connect function wins over the run state. With neither, the error text ends up in the
// summary as "<docker connect failed: ...>".
Result<docker::DockerClient> connect(const ForensicsOptions& o) {
  if (o.connect) return o.connect();
  if (!o.runtime) return err(std::string("no run state to find the engine by"));
  return docker_client(*o.runtime);
}

utils::SecretRedactor redactor_of(const ForensicsOptions& o) {
  return o.redactor ? *o.redactor : utils::SecretRedactor::from_env_file();
}

}  // namespace

// Starts from the missing forms and overwrites what the inspect answer holds, so the row has the
// same fields in the same order in every case. A container killed with code 137 reads
// exit_code=137, one without a recorded code exit_code=n/a.
std::string forensics_summary_row(const docker::ContainerSummary& entry,
                                  const Result<docker::ContainerInspect>& inspected) {
  const std::string name = entry.names && !entry.names->empty() ? entry.names->front() : "";
  const std::string state = text::to_lower_ascii(entry.state.value_or(""));
  // The quoted form escapes quotes and tabs, so free text from the engine cannot break the row
  // apart.
  const std::string status = text::debug_text(entry.status.value_or(""));
  std::string exit_code = "n/a", oom_killed = "n/a", health = "n/a";
  std::string finished_at = text::debug_text(""), error = text::debug_text("");
  if (!inspected.ok()) {
    exit_code = "inspect_err";
    // The reason of the failed inspect takes the place of the oom_killed value; the listing's own
    // fields still fill the front of the row.
    oom_killed = fmt::format("<{}>", inspected.error());
  } else if (const auto& s = inspected->state) {
    if (s->exit_code) exit_code = std::to_string(*s->exit_code);
    // Once there is a state, an absent flag reads false; n/a is left for an answer without any
    // state.
    oom_killed = s->oom_killed.value_or(false) ? "true" : "false";
    finished_at = text::debug_text(s->finished_at.value_or(""));
    error = text::debug_text(s->error.value_or(""));
    if (s->health && s->health->status) health = state_word(*s->health->status);
  }
  return fmt::format("  name={} state={} status={} exit_code={} oom_killed={} finished_at={} error={} health={}", name,
                     state, status, exit_code, oom_killed, finished_at, error, health);
}

std::optional<std::string> describe_varnex_containers(const ForensicsOptions& options) {
  auto client = connect(options);
  if (!client) return fmt::format("<docker connect failed: {}>", client.error());
  docker::ListContainersOptions list;
  // Without this the engine lists running containers only, and the one that went down would be
  // missing.
  list.all = true;
  list.filters = {{"name", {"varnex"}}};
  docker::CallOptions call;
  call.stop = options.stop;
  auto listed = client->list_containers(list, call);
  if (!listed) return fmt::format("<list_containers failed: {}>", listed.error());
  // No value means that nothing matched. A listing whose entries all lack an ID gives an empty
  // string instead.
  if (listed->empty()) return std::nullopt;
  std::string rows;
  bool first = true;
  for (const auto& entry : *listed) {
    if (!entry.id) continue;
    // A failed inspect still produces a row, so one container removed in the meantime does not
    // cost the others theirs.
    const Result<docker::ContainerInspect> inspected = client->inspect_container(*entry.id, {}, call);
    if (!first) rows += '\n';
    // Cleared only after the ID check, so a skipped entry leaves no empty line between rows.
    first = false;
    rows += forensics_summary_row(entry, inspected);
  }
  return rows;
}

std::string fetch_container_logs(const docker::DockerClient& client, std::string_view id,
                                 const ForensicsOptions& options) {
  docker::LogsOptions logs;
  // Following would keep the stream open on a running container until the time limit.
  logs.follow = false;
  logs.show_stdout = true;
  logs.show_stderr = true;
  logs.timestamps = false;
  logs.tail = LOG_TAIL_LINES;
  docker::CallOptions call;
  call.timeout = options.log_fetch_limit;
  call.stream_limit = options.log_fetch_limit;  // the request and the reading together
  call.stop = options.stop;
  std::string buffer;
  auto done = client.logs(
      id, logs,
      [&](docker::LogOutput&& chunk) {
        // Chunks of stdout and stderr go into one buffer in order of arrival, with undecodable
        // bytes replaced.
        buffer += text::decode_utf8_lossy(chunk.bytes);
        return true;
      },
      call);
  // The marker is appended to what has been read so far, so a partial tail is kept.
  if (!done) {
    if (docker::is_timeout_error(done.error()))
      buffer += "<logs drain timed out>";
    else
      buffer += fmt::format("<logs error: {}>", done.error());
  }
  return buffer;
}

void run_vm_probes(const ForensicsOptions& options) {
  auto run = options.run_probe;
  if (!run) {
    // The task below may outlive this function, so the platform object is shared and held by the
    // function that uses it.
    std::shared_ptr<const platform::Platform> vm = std::make_shared<const platform::WslPlatform>(options.runtime);
    run = [vm](const std::string& command) { return vm->exec_in_runtime({}, "sh", {"-c", command}); };
  }
  struct Probe {
    std::string_view label;
    const char* command;
    const char* empty_line;
  };
  for (const Probe probe : {Probe{"vm-mem", kVmMemProbe, "[InspectLoop] vm-mem: (empty)"},
                            Probe{"vm-oom", kVmOomProbe, "[InspectLoop] vm-oom: (no recent oom-kills in dmesg)"}}) {
    // The platform call has no time limit of its own: it runs on the pool and is left behind when it overruns.
    tasks::OneShot<wsl::PlatformResult<std::string>> answer;
    // Everything is captured by value, because after a time-out the task goes on while this loop
    // has moved on.
    tasks::shared_pool().post([run, answer, command = std::string(probe.command)] { answer.set(run(command)); });
    // The limit counts per probe: with the default of 5 seconds the two take about 10 seconds at
    // worst.
    const auto got = answer.wait_for(options.probe_limit);
    if (!got) {
      VLOG_DEBUG(kInspectLoopLogTarget, "[InspectLoop] {} probe timed out", probe.label);
    } else if (!got->ok()) {
      VLOG_DEBUG(kInspectLoopLogTarget, "[InspectLoop] {} probe failed: {}", probe.label, got->error().display());
    } else if (blank(got->value())) {
      // The kill probe ends in "|| true", so a kernel log without matches arrives here as empty
      // output and not as a failed command.
      VLOG_DEBUG(kInspectLoopLogTarget, "{}", probe.empty_line);
    } else if (probe.label == "vm-mem") {
      VLOG_INFO(kInspectLoopLogTarget, "[InspectLoop] vm-mem:\n{}", text::trim_ascii_space_end(got->value()));
    } else {
      VLOG_WARN(kInspectLoopLogTarget, "[InspectLoop] vm-oom:\n{}", text::trim_ascii_space_end(got->value()));
    }
  }
}

void dump_workload_down_forensics(const docker::DockerClient& client,
                                  const std::vector<docker::ContainerSummary>& containers,
                                  const ForensicsOptions& options) {
  ForensicsOptions o = options;
  // Settled once in a copy of the options, so the summary and all tails are redacted with the same
  // set of secrets.
  o.redactor = redactor_of(options);
  const utils::SecretRedactor& redactor = *o.redactor;

  if (auto summary = describe_varnex_containers(o))
    VLOG_INFO(kInspectLoopLogTarget, "{}",
              redactor.redact(fmt::format("[InspectLoop] workload-down forensics:\n{}", *summary)));
  else
    VLOG_WARN(kInspectLoopLogTarget, "[InspectLoop] workload-down forensics: no varnex* containers found");

  for (const auto& entry : containers) {
    // The engine is asked for logs by ID, so an entry without one is passed over.
    if (!entry.id) continue;
    const std::string label = container_label(entry);
    // Tails are fetched one by one, so several stuck containers add up their time limits.
    const std::string text = fetch_container_logs(client, *entry.id, o);
    if (blank(text))
      VLOG_INFO(kInspectLoopLogTarget, "{}", redactor.redact(fmt::format("[InspectLoop] {}-logs: (none)", label)));
    else
      VLOG_INFO(kInspectLoopLogTarget, "{}",
                redactor.redact(fmt::format("[InspectLoop] {}-logs (tail {}):\n{}", label, LOG_TAIL_LINES,
                                            text::trim_ascii_space_end(text))));
  }

  run_vm_probes(o);
}

}  // namespace varnex::desktop::services
