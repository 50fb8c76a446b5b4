#include "installer/src/shell/startup.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "common/process/cli.h"
#include "common/text/strings.h"
#include "common/winapi/elevation.h"
#include "common/winapi/known_folders.h"
#include "common/winapi/paths.h"
#include "framework/app.h"
#include "framework/plugins/basic.h"
#include "framework/stack_thread.h"
#include "installer/src/base/switches.h"
#include "installer/src/commands/command_table.h"
#include "installer/src/commands/drivers.h"
#include "installer/src/commands/intent.h"
#include "installer/src/config/context.h"
#include "installer/src/base/data_folder.h"
#include "installer/src/base/diag_log.h"
#include "installer/src/base/endpoints.h"
#include "installer/src/base/guards.h"
#include "installer/src/base/machine_lock.h"
#include "installer/src/shell/instance_notice.h"
#include "installer/src/shell/relocation.h"
#include "installer/src/shell/run_leftovers.h"
#include "installer/src/base/telemetry.h"
#include "installer/src/setup/phases.h"

namespace varnex::installer {
namespace {

namespace fw = framework;

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;
constexpr int kStartupFailure = 101;

void out_line(const std::string& line) {
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

// The configuration is built on a thread with a large stack while the main thread waits.
InstallerContext build_context_on_big_stack(fw::AssetTable assets) {
  std::optional<Result<InstallerContext>> built;
  auto started = fw::run_with_stack("gen-context", kContextStackBytes, [&] { built.emplace(build_installer_context(assets)); });
  if (!started) {
    process::write_stderr_line("unable to create thread with 8MiB stack");
    std::exit(kStartupFailure);
  }
  if (!built || !*built) {
    process::write_stderr_line(fmt::format("building the installer's built-in configuration failed: {}",
                         built ? built->error() : std::string("no result")));
    std::exit(kStartupFailure);
  }
  return std::move(built->value());
}

// The end-to-end switches count only here; the pause points of the desktop program's installation read the same.
bool e2e_testing_run() {
  const char* marker = std::getenv("VARNEX_INSTALLER_E2E_TESTING");
  return marker != nullptr && std::string_view(marker) == "1";
}

}  // namespace

StartupModes startup_modes(std::span<const std::string> args) {
  StartupModes m;
  m.setup = has_flag(args, "--stage1") || has_flag(args, "--resume") || has_flag(args, "--repair");
  m.uninstall = has_flag(args, "--uninstall");
  return m;
}

bool has_trimmed_flag(std::span<const std::string> args, std::string_view flag) {
  for (const auto& a : args)
    if (text::trim_ascii_space(a) == flag) return true;
  return false;
}

std::uint64_t selftest_hold_ms(std::span<const std::string> args, std::string_view flag) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != flag) continue;
    if (i + 1 >= args.size()) break;
    const auto& v = args[i + 1];
    // Not trimmed: digits only.
    if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos) break;
    return parse_unsigned(v).value_or(kDefaultSelftestHoldMs);
  }
  return kDefaultSelftestHoldMs;
}

std::filesystem::path installer_webview_dir() {
  const auto dir = data_dir();
  return dir.empty() ? dir : dir / "installer-webview";
}

std::filesystem::path user_webview_dir() {
  auto host = winapi::to_host_path(winapi::join_windows_path(winapi::local_app_data(), {"Varnex", "Desktop", "installer-webview"}));
  return host && host->is_absolute() ? *host : std::filesystem::path();
}

int installer_main(int argc, char** argv, fw::AssetTable assets) {
  // 1. The arguments after the program path.
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");

  // 2. Endpoint overrides into this process's environment (no thread runs yet).
  if (const auto set = apply_endpoint_override_args(args); !set.empty())
    process::write_stderr_line("[endpoint] overrides from args: " + quoted_name_list(set));

  // 3.-4. Uninstall mode. A call in the NSIS uninstaller's own language goes to uninstall.exe before anything
  // else. The relocated copy is made only by the elevated process, in a folder only the administrator can write:
  // a copy an ordinary user could reach might be swapped before it runs with administrator rights. A process
  // that is not elevated yet relaunches itself elevated (waiting) further down and relocates there.
  const StartupModes modes = startup_modes(args);
  const bool elevated = winapi::is_elevated();
  const bool elevated_uninstall = modes.uninstall && elevated;

  // An elevated process makes its data folder admin-only before it writes anything there (the relocated copy,
  // the web view's data, the logs, the lock files, the endpoint file): ordinary users may create folders in
  // ProgramData, and one made before the first run could hold links to files only the administrators may write.
  if (elevated && !data_dir().empty()) {
    auto secured = secure_data_dir();
    if (!secured) {
      process::write_stderr_line("[setup] " + secured.error());
      return 1;
    }
    if (!*secured)
      process::write_stderr_line("[setup] the installer data folder cannot be reached; nothing is kept there");
  }
  if (modes.uninstall) {
    const auto forwarded = forwarded_args(args);
    for (const auto& a : forwarded)
      if (is_passthrough_arg(a)) uninstall_passthrough(forwarded);
    if (elevated_uninstall && !has_trimmed_flag(args, "--relocated")) {
      const Status relocated = relocate_uninstaller(args);
      process::write_stderr_line("[uninstall] relocation failed, continuing in place: " + relocated.error());
    }
  }

  // 5. The web view's data folder; the elevated uninstall keeps it, and its diagnostics, in its own folder. A
  // process without administrator rights keeps it in the user's own folder: it never makes the machine's data
  // folder, which another user's process could then not trust.
  std::filesystem::path webview = elevated ? installer_webview_dir() : user_webview_dir();
  if (elevated_uninstall) {
    const auto work_dir = uninstall_work_dir();
    // The folder is taken as it is only when it is the trusted folder of this copy; otherwise it is made anew.
    if (relocation_dir_trusted(work_dir) || create_relocation_dir(work_dir)) {
      webview = work_dir / "webview";
      diag_dir_override(work_dir);
    }
  }
  if (!webview.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(webview, ec);
    ::setenv("WEBVIEW2_USER_DATA_FOLDER", webview.c_str(), 1);
  }

  // 7. Self-tests: nothing below runs for them.
  if (has_flag(args, "--singleton-selftest")) return singleton_selftest(selftest_hold_ms(args, "--singleton-selftest"));
  if (has_flag(args, "--launcher-selftest")) return launcher_selftest(selftest_hold_ms(args, "--launcher-selftest"));

  // 8. Telemetry; from here on threads run and the environment stays as it is.
  init_telemetry();

  // 10. Relaunch elevated when the mode needs administrator rights.
  if (modes.administrator() && !winapi::is_elevated()) {
    const bool held = modes.uninstall ? (uninstall_guard_held() || setup_guard_held()) : setup_guard_held();
    if (held) {
      process::write_stderr_line("[singleton] setup already running (pre-elevation); exiting");
      notify_already_running();
      (void)shutdown_telemetry();
      return 0;
    }
    std::vector<std::string> relaunch = args;
    for (auto& extra : endpoint_override_relaunch_args(args)) relaunch.push_back(std::move(extra));
    if (modes.uninstall) {
      auto code = winapi::relaunch_elevated_and_wait(relaunch);
      if (code) {
        (void)shutdown_telemetry();
        std::fflush(nullptr);
        std::_Exit(static_cast<int>(*code));
      }
      process::write_stderr_line("self-elevation failed: " + code.error());
    } else {
      auto started = winapi::relaunch_elevated(relaunch);
      if (started) {
        (void)shutdown_telemetry();
        return 0;
      }
      process::write_stderr_line("self-elevation failed: " + started.error());
    }
  }

  // 11. The guard of the mode, held until the process ends. Any local user can take the mutex's names first, so
  // an elevated run also holds the mode's lock file in the admin-only data folder, which no ordinary user can
  // open: with it, a second administrator's run is refused even when the names were taken from both.
  std::optional<SingleInstanceGuard> guard;
  std::optional<MachineLock> machine_lock;
  if (modes.administrator()) {
    const std::string_view name = modes.uninstall ? kUninstallGuard : kSetupGuard;
    auto outcome = acquire_guard(name);
    if (outcome.kind != GuardOutcome::Kind::AlreadyRunning && elevated) {
      MachineLock lock = take_machine_lock(name);
      if (lock.kind == MachineLock::Kind::Busy) {
        outcome = GuardOutcome{GuardOutcome::Kind::AlreadyRunning, std::nullopt};
      } else if (lock.kind == MachineLock::Kind::Held) {
        machine_lock = std::move(lock);
      } else {
        process::write_stderr_line("[singleton] machine lock unavailable: " + lock.error);
      }
    }
    switch (outcome.kind) {
      case GuardOutcome::Kind::Acquired:
        out_line(fmt::format("[singleton] acquired guard (ns={})", outcome.guard->namespace_label));
        guard = std::move(outcome.guard);
        break;
      case GuardOutcome::Kind::AlreadyRunning:
        process::write_stderr_line("[singleton] another setup instance is already running; exiting");
        notify_already_running();
        (void)shutdown_telemetry();
        return 0;
      case GuardOutcome::Kind::Unavailable:
        if (machine_lock)
          out_line("[singleton] guard names taken by another user; holding the machine lock " +
                   machine_lock_path(name).string());
        else
          process::write_stderr_line("[singleton] guard unavailable; proceeding (fail-open)");
        break;
    }
  }

  // What earlier runs staged and left when they were killed goes now that this run holds its guard; an
  // uninstall keeps its own relocation folder.
  if (modes.administrator() && winapi::is_elevated())
    sweep_stale_run_folders_at_start(elevated_uninstall ? uninstall_work_dir().filename().string() : std::string());

  // 12. The overrides become the machine's endpoint settings, unless this run was elevated for an ordinary user's
  // start: what that user passed applies to this run only, or it would steer every later administrator's run
  // and every user's desktop program.
  if (modes.setup && winapi::is_elevated()) {
    const auto path = machine_endpoint_config_path();
    if (winapi::elevated_for_ordinary_user()) {
      std::vector<std::string> given;
      for (const auto& row : kEndpointOverrides)
        if (const char* v = std::getenv(std::string(row.variable).c_str()); v && *v) given.emplace_back(row.variable);
      if (!given.empty())
        diag_log_line(fmt::format("[endpoint] overrides {} apply to this run only: it was elevated for an ordinary "
                                  "user's start, so {} is left as it is",
                                  quoted_name_list(given), path.string()));
    } else {
      auto persisted = persist_endpoint_overrides();
      if (!persisted)
        diag_log_line(fmt::format("[endpoint] WARN failed to persist overrides to {}: {}", path.string(), persisted.error()));
      else if (!persisted->empty())
        diag_log_line(fmt::format("[endpoint] persisted installer overrides {} -> {}", quoted_name_list(*persisted),
                                  path.string()));
    }
  }

  // 13. The one shared record of the process.
  auto intent = std::make_shared<Stage1Intent>();
  fill_intent(*intent, args);

  // 14. End-to-end auto-confirm of the uninstall; the auto-exit is fixed in the process, not the environment. The
  // switches remove the program (and with it the user's data) without asking, so they count only in a run whose
  // own environment marks an end-to-end test (VARNEX_INSTALLER_E2E_TESTING=1, as the pause points need): an
  // elevated run's environment is the administrator's, never that of the user who started it.
  std::optional<bool> auto_confirm;
  if (modes.uninstall) auto_confirm = e2e_auto_confirm_choice(args);
  if (auto_confirm && !e2e_testing_run()) {
    const std::string ignored =
        "[uninstall] end-to-end switches ignored: this run is not an end-to-end test (VARNEX_INSTALLER_E2E_TESTING)";
    process::write_stderr_line(ignored);
    diag_log_line(ignored);
    auto_confirm.reset();
  }
  if (auto_confirm) force_auto_exit("0");

  // 15. The window.
  InstallerContext context = build_context_on_big_stack(assets);
  fw::Application app(context.config, context.assets, context.authority);
  app.add_plugin(std::make_shared<fw::OpenerPlugin>());
  auto handle = std::make_shared<InstallerApp>();
  handle->args = args;
  handle->emit = [&app](std::string_view event, const nlohmann::ordered_json& payload) {
    app.emit(std::string(event), payload);
  };
  handle->exit = [&app](int code) { app.exit(code); };
  std::shared_ptr<const InstallerApp> app_handle = handle;
  // A refused second start of this mode asks this window to come to the front.
  const auto presenter = serve_window_requests(app, modes.uninstall);

  app.on_setup([app_handle, intent, auto_confirm](fw::Application&) {
    if (!auto_confirm) return;
    out_line(fmt::format("[uninstall] e2e auto-confirm flag present (delete_app_data={}); starting driver from setup hook",
                         *auto_confirm));
    start_uninstall_once(app_handle, intent, *auto_confirm);
  });
  app.set_command_handler([app_handle, intent](fw::BridgeCall call) {
    const CommandRow* row = find_installer_command(call.name);
    if (!row) return false;
    if (!call.arg_faults.empty()) {
      const auto& [name, fault] = *call.arg_faults.begin();
      call.reply.error(fmt::format("invalid args `{}` for command `{}`: {}", name, call.name, fault));
      return true;
    }
    run_installer_command(*row, app_handle, intent, std::move(call.args), call.reply);
    return true;
  });
  // The close guard: a close request while a run changes the system is dropped.
  app.on_window_event([intent](fw::Window&, fw::WindowEvent& event) {
    if (!close_allowed(*intent)) event.prevent_close();
  });

  const int code = app.run(argc, argv);
  // The desktop program, which starts the installer for repairs, tells a start that never built its window (101)
  // from a run that failed (1).
  if (const auto& failure = app.start_failure()) {
    process::write_stderr_line("error while running VarnexDesktopInstaller: " + *failure);
    std::fflush(nullptr);
    std::_Exit(kStartupFailure);
  }
  // Driver threads are never joined: the process ends here without running its destructors under them.
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace varnex::installer
