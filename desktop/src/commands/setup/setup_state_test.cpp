// The setup health, status and identifier commands called through the dispatcher, against the real wsl.exe
// stand-in, the real settings store and the real .env file.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <latch>
#include <thread>
#include <vector>

#include "common/log/log.h"
#include "common/testing/log_lines.h"
#include "common/tasks/tasks.h"
#include "desktop/src/commands/dispatcher.h"
#include "desktop/src/commands/testing/call_command.h"
#include "desktop/src/commands/setup/setup_identifiers.h"
#include "desktop/src/commands/setup/setup_state_rows.h"
#include "desktop/src/commands/setup/setup_status.h"
#include "desktop/src/commands/setup/validate_setup_health.h"
#include "desktop/src/platform/runtime_state.h"
#include "desktop/src/platform/testing/runtime_world.h"
#include "desktop/src/services/setup_pipeline.h"
#include "desktop/src/utils/env_file.h"
#include "common/app_folders/paths.h"
#include "common/app_folders/paths_testing.h"
#include "desktop/src/utils/store.h"

namespace varnex::desktop::commands::setup {
namespace {

using utils::AppHandle;
using namespace std::chrono_literals;
using nlohmann::json;
using commands::testing::call_command;
using testing_support::count_logged;
using nlohmann::ordered_json;

// Tests change the token by position: CONNECTION_TOKEN has to stay the second entry.
utils::EnvEntries complete_env() {
  return {{"GATEWAY_URL", "http://127.0.0.1:3000/gw"}, {"CONNECTION_TOKEN", "tok-123"}, {"MACHINE_ID", "m-1"},
          {"ORCHESTRATOR_IMAGE", "orchestrator:1"},    {"IMAGE_REGISTRY", "127.0.0.1:5000"},
          {"VARNEX_LOCAL_RUNTIME_IMAGE", "workspace:1"}};
}

// An application with the state objects these commands read, fresh for each case.
struct SetupApp {
  AppHandle app;
  std::shared_ptr<platform::RuntimeState> runtime = std::make_shared<platform::RuntimeState>();
  // Built without a function to run: these tests use the pipeline for its latch and its last error
  // and never start a run.
  std::shared_ptr<services::SetupPipeline> pipeline = std::make_shared<services::SetupPipeline>(nullptr);
  SetupApp() {
    app.state().manage(runtime);
    app.state().manage(pipeline);
  }
};

// Fixture that puts the commands on top of a scripted WSL. A test arranges the machine with real
// wsl calls, the control file, the .env file and the store, calls a command through table_, and
// can then also check which wsl calls were made.
class SetupStateTest : public platform::testing::RuntimeWorldTest {
 public:
  SetupStateTest() : RuntimeWorldTest("setup") {}
  void SetUp() override {
    RuntimeWorldTest::SetUp();
    // The stores are cached in the process, so they are dropped once the world for this test is
    // set up; otherwise a store from an earlier test could answer.
    utils::reset_stores_for_testing();
  }
  void TearDown() override {
    // The reverse of SetUp: the stores are let go while the folder they belong to still exists.
    utils::reset_stores_for_testing();
    RuntimeWorldTest::TearDown();
  }

  // Back to a machine with WSL 2 as the default, no varnex-vm, no .env and no store.
  void fresh_machine() {
    // The control file goes first, since settings such as "wsl_installed": false would also affect
    // the two wsl calls below. Their results are ignored, because on a machine without the
    // distribution there is nothing to unregister.
    clear_control();
    (void)wsl::run_wsl({"--unregister", wsl::kDistroName});
    (void)wsl::run_wsl({"--set-default-version", "2"});
    std::filesystem::remove_all(base() / "localappdata");
    // Deleting the folder removes the saved files, but a store already loaded would keep its
    // values in memory.
    utils::reset_stores_for_testing();
    // Last, so that the calls made while cleaning up are not counted as calls of the command under
    // test.
    forget_invocations();
  }
  void write_env(const utils::EnvEntries& entries) {
    ASSERT_TRUE(utils::write_env_file(utils::env_file_path(), entries));
  }
  std::size_t invocations_of(const std::vector<std::string>& args) const {
    std::size_t n = 0;
    for (const auto& a : invoked_args())
      if (a == args) ++n;
    return n;
  }

  // The test's own clock: it stands still unless a test adds to it, so the 300 seconds pass
  // without waiting. Declared before the timer that reads it.
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
  platform::UninstallingTimer uninstalling_{[this] { return now_; }};
  // The rows point to uninstalling_, which is declared earlier and so outlives them.
  CommandTable table_{setup_state_rows(&uninstalling_)};
};

// What a machine that needs the virtual machine set up reports, given whether .env is complete.
SetupHealth needs_vm(bool installed, bool env_valid) {
  // vm_running is true even without a machine. All the results expected in these tests have it so,
  // for a stopped distribution too, so it says nothing about whether the machine is up.
  return {.vm_runtime_installed = installed, .vm_exists = false, .vm_running = true, .env_file_valid = env_valid,
          .setup_complete = false, .needs_vm_setup = true, .needs_gateway = false};
}

TEST_F(SetupStateTest, HealthFlagsFollowTheMachine) {
  // arrange changes a fresh machine and a fresh application, by way of the fixture and the
  // SetupApp it is given, into the state to be checked.
  struct Scenario {
    std::string name;
    std::function<void(SetupStateTest&, SetupApp&)> arrange;
    SetupHealth expected;
  };
  // Flags not named here keep their defaults, so the needs flags are expected to be false.
  const SetupHealth complete{.vm_runtime_installed = true, .vm_exists = true, .vm_running = true,
                             .env_file_valid = true, .setup_complete = true};
  const SetupHealth needs_gateway{.vm_runtime_installed = true, .vm_exists = true, .vm_running = true,
                                  .env_file_valid = false, .needs_gateway = true};
  SetupHealth chosen_and_reprovisioning = complete;
  chosen_and_reprovisioning.has_stored_image = true;
  chosen_and_reprovisioning.reprovision_active = true;
  // The distribution is there but cannot be relied on, because its import is not finished or its
  // set-up failed: it exists and still needs to be set up.
  SetupHealth in_progress = needs_vm(true, true);
  in_progress.vm_exists = true;

  const std::vector<Scenario> scenarios = {
      {"no WSL", [](auto& t, auto&) { t.write_env(complete_env()); t.write_control(R"({"wsl_installed": false})"); },
       needs_vm(false, true)},
      {"WSL 2 not the default",
       [](auto& t, auto&) {
         // The order matters: the default is set to 1 first so that the import takes that version,
         // and the control comes last so that it affects the check and not the steps that build
         // the scenario.
         ASSERT_EQ(wsl::run_wsl({"--set-default-version", "1"})->exit_code(), 0);
         t.import();  // as version 1, the default now
         t.write_env(complete_env());
         t.write_control(R"({"wsl2_supported": false})");
       },
       needs_vm(false, true)},
      {"distribution absent", [](auto& t, auto&) { t.write_env(complete_env()); }, needs_vm(true, true)},
      {"distribution stopped, .env complete",
       [](auto& t, auto&) {
         t.import();
         t.write_env(complete_env());
       },
       complete},
      {"distribution running",
       [](auto& t, auto&) {
         t.import();
         t.write_env(complete_env());
         // Running any command inside the distribution starts it; the expected health is the same
         // as for a stopped one.
         ASSERT_EQ(wsl::run_wsl({"-d", wsl::kDistroName, "--", "true"})->exit_code(), 0);
       },
       complete},
      {".env without a token",
       [](auto& t, auto&) {
         t.import();
         auto env = complete_env();
         // Drops CONNECTION_TOKEN, the second entry. Missing or empty, it makes the file invalid,
         // which calls for a gateway and not for a new machine.
         env.erase(env.begin() + 1);
         t.write_env(env);
       },
       needs_gateway},
      {".env with an empty token",
       [](auto& t, auto&) {
         t.import();
         auto env = complete_env();
         env[1].second = "";
         t.write_env(env);
       },
       needs_gateway},
      {"no .env", [](auto& t, auto&) { t.import(); }, needs_gateway},
      {"import under way",
       [](auto& t, auto& s) {
         t.import();
         t.write_env(complete_env());
         // Never ended, so the check sees an import still going on although the distribution is
         // already listed.
         s.runtime->begin_import();
       },
       in_progress},
      {"last set-up failed",
       [](auto& t, auto& s) {
         t.import();
         t.write_env(complete_env());
         // A set-up that ended with false still counts after it is over, so the check asks for
         // another.
         s.runtime->begin_setup();
         s.runtime->end_setup(false);
       },
       in_progress},
      {"image chosen while re-provisioning",
       [](auto& t, auto& s) {
         t.import();
         t.write_env(complete_env());
         // An image choice and the latch are only reported: the other flags stay those of a
         // complete set-up.
         ASSERT_TRUE(utils::store_set(s.app, services::kSelectedImageKey, json("workspace:1")));
         s.pipeline->set_reprovision_latch();
       },
       chosen_and_reprovisioning},
      // WSL leaves an uninstalling distribution out of its quiet list: reported missing at once, not waited on.
      {"uninstalling, not listed",
       [](auto& t, auto&) {
         t.import();
         t.write_env(complete_env());
         t.write_control(R"({"states": {"varnex-vm": "Uninstalling"}})");
       },
       needs_vm(true, true)},
  };

  for (const auto& s : scenarios) {
    SCOPED_TRACE(s.name);
    // Each scenario starts from nothing, so neither a distribution nor an .env file is carried
    // over from the one before.
    fresh_machine();
    SetupApp setup;
    s.arrange(*this, setup);
    // An ASSERT inside arrange leaves just that function; without this line the check would run on
    // a half-built machine and report a misleading difference.
    if (HasFatalFailure()) return;
    forget_invocations();
    const Answer answer = call_command(table_, setup.app, "validate_setup_health");
    ASSERT_TRUE(answer.ok) << answer.error_text();
    // Comparing the texts checks all the fields at once and also their order, and a failure shows
    // both in full.
    EXPECT_EQ(answer.value.dump(), ordered_json(s.expected).dump());
  }
}

TEST_F(SetupStateTest, HealthProbesInTheirOrderAndSkipWhatCannotMatter) {
  SetupApp setup;
  // WSL 2 cannot be the default: the registration is never asked for, so --list --quiet runs once (the
  // installed probe), and the listing decides.
  ASSERT_EQ(wsl::run_wsl({"--set-default-version", "1"})->exit_code(), 0);
  import();
  write_control(R"({"wsl2_supported": false})");
  log::ScopedCapture cap;
  ASSERT_TRUE(call_command(table_, setup.app, "validate_setup_health").ok);
  // The failed --set-default-version stops the check from asking for the registration. With WSL 2
  // available, as below, a second --list --quiet comes between these last two calls.
  EXPECT_EQ(invoked_args(), (std::vector<std::vector<std::string>>{
                                {"--list", "--quiet"}, {"--set-default-version", "2"}, {"--list", "--verbose"}}));
  EXPECT_TRUE(cap.sink().contains("[WslPlatform] --set-default-version 2 failed (exit Some(1)): "));
  EXPECT_TRUE(cap.sink().contains("[validate_setup_health] WSL is installed but WSL2 is not the default version"));

  // With WSL 2 available the check makes it the default again, then asks for the registration and the state.
  fresh_machine();
  import();
  // The import made wsl calls of its own, which must not appear in the list compared below.
  forget_invocations();
  ASSERT_TRUE(call_command(table_, setup.app, "validate_setup_health").ok);
  EXPECT_EQ(invoked_args(), (std::vector<std::vector<std::string>>{{"--list", "--quiet"},
                                                                    {"--set-default-version", "2"},
                                                                    {"--list", "--quiet"},
                                                                    {"--list", "--verbose"}}));
}

// The set-up screen asks every second: the first check writes its lines, an unchanged one writes nothing (its entry
// record and the output of the programs it runs included), and a change writes the lines that changed, also when
// it changes back.
TEST_F(SetupStateTest, RepeatedHealthChecksWriteOnlyTheLinesThatChanged) {
  SetupApp setup;
  import();
  write_env(complete_env());
  log::ScopedCapture cap;
  // Clears the log before the call, so what it returns was written by that one check.
  const auto check = [&] {
    cap.sink().clear();
    EXPECT_TRUE(call_command(table_, setup.app, "validate_setup_health").ok);
    return cap.sink().messages();
  };
  const auto first = check();
  EXPECT_EQ(count_logged(cap.sink(), "Command [validate_setup_health] called"), 1u);
  EXPECT_EQ(count_logged(cap.sink(), "[validate_setup_health] .env file valid: true"), 1u);
  EXPECT_GE(first.size(), 8u);
  EXPECT_EQ(check(), std::vector<std::string>{});
  // The check before this one wrote nothing, and yet this one is quiet too: the comparison is with
  // the lines the previous check produced, not with those that reached the log.
  EXPECT_EQ(check(), std::vector<std::string>{});

  // Removing the file changes the line about it and the result line; the WSL lines and the entry
  // record stay the same and are therefore left out.
  std::filesystem::remove(utils::env_file_path());
  const auto changed = check();
  EXPECT_EQ(count_logged(cap.sink(), "[validate_setup_health] .env file valid: false"), 1u);
  EXPECT_EQ(count_logged(cap.sink(), "[validate_setup_health] Result: "), 1u);
  EXPECT_EQ(count_logged(cap.sink(), "Command [validate_setup_health] called"), 0u);
  EXPECT_EQ(count_logged(cap.sink(), "[validate_setup_health] WSL installed: true"), 0u);
  EXPECT_LT(changed.size(), first.size());

  write_env(complete_env());
  check();
  // This line was already written by the first check, but not by the one just before, so it counts
  // as new.
  EXPECT_EQ(count_logged(cap.sink(), "[validate_setup_health] .env file valid: true"), 1u);
  EXPECT_EQ(check(), std::vector<std::string>{});
}

TEST_F(SetupStateTest, UninstallingCountsAsMissingFromThreeHundredSeconds) {
  SetupApp setup;
  import();
  write_env(complete_env());
  // The quiet list still names the distribution while its state reads Uninstalling.
  write_control(R"({"states": {"varnex-vm": "Uninstalling"}, "states_in_plain_lists": true})");
  // The machine counts as present when it is reported to exist and no set-up is asked for; both
  // have to change together at the limit.
  const auto exists = [&] {
    const Answer a = call_command(table_, setup.app, "validate_setup_health");
    EXPECT_TRUE(a.ok) << a.error_text();
    return a.value.at("vm_exists").get<bool>() && !a.value.at("needs_vm_setup").get<bool>();
  };
  log::ScopedCapture cap;
  // The first sighting starts the count at the present value of now_.
  EXPECT_TRUE(exists()) << "first sighting";
  // 299 seconds are still under the limit; one more second below makes 300, which is already
  // enough.
  now_ += 299s;
  EXPECT_TRUE(exists()) << "299 s";
  EXPECT_EQ(count_logged(cap.sink(), "is stuck in 'Uninstalling' state, treating as non-existent"), 0u);
  now_ += 1s;
  EXPECT_FALSE(exists()) << "300 s";
  EXPECT_EQ(count_logged(cap.sink(), "[validate_setup_health] WSL distro 'varnex-vm' is stuck in 'Uninstalling' "
                                   "state, treating as non-existent"),
            1u);
  // Once the state moves on, the count starts again.
  clear_control();
  EXPECT_TRUE(exists());
}

TEST_F(SetupStateTest, UnreadableEnvFileFailsTheCheck) {
  SetupApp setup;
  import();
  std::filesystem::create_directories(app_folders::host_path(utils::env_file_path()));  // a folder where .env belongs
  const Answer a = call_command(table_, setup.app, "validate_setup_health");
  ASSERT_FALSE(a.ok);
  // Only the start of the message is compared, since the rest is the reason given by the system.
  EXPECT_EQ(a.error_text().rfind("Failed to read " + utils::env_file_path().string() + ": ", 0), 0u)
      << a.error_text();
}

TEST_F(SetupStateTest, SetupStatusTrustsTheStoredFlagOnlyWhileTheDistributionExists) {
  SetupApp setup;
  // Anything but the boolean true is not finished, and WSL is not asked.
  for (const auto& stored : {std::optional<json>(), std::optional<json>("true"), std::optional<json>(1)}) {
    // The first value is an empty optional, so that round checks the store before the key has ever
    // been written.
    if (stored) {
      ASSERT_TRUE(utils::store_set(setup.app, kSetupCompleteKey, *stored));
    }
    forget_invocations();
    const Answer a = call_command(table_, setup.app, "get_setup_status");
    ASSERT_TRUE(a.ok) << a.error_text();
    EXPECT_EQ(a.value, ordered_json(false)) << (stored ? stored->dump() : "absent");
    // No wsl call at all: the stored flag is looked at first, and without a true there is nothing
    // left to confirm.
    EXPECT_TRUE(invoked_args().empty());
  }

  import();
  ASSERT_TRUE(call_command(table_, setup.app, "set_setup_status", {{"status", true}}).ok);
  // True needs both the stored flag and the distribution imported above.
  EXPECT_EQ(call_command(table_, setup.app, "get_setup_status").value, ordered_json(true));
  EXPECT_EQ(*utils::store_get(setup.app, kSetupCompleteKey).value(), json(true));

  // Unregistered outside the program: reset once, then plainly false.
  ASSERT_EQ(wsl::run_wsl({"--unregister", wsl::kDistroName})->exit_code(), 0);
  log::ScopedCapture cap;
  EXPECT_EQ(call_command(table_, setup.app, "get_setup_status").value, ordered_json(false));
  // The first call has already stored false, so this one ends at the flag and does not log the
  // reset again.
  EXPECT_EQ(call_command(table_, setup.app, "get_setup_status").value, ordered_json(false));
  EXPECT_EQ(count_logged(cap.sink(), "local_runtime_setup_complete is true but varnex-vm WSL distro not found - "
                                   "resetting setup status to false"),
            1u);
  // Drops the copy in memory, so the next read has to come from the file.
  utils::reset_stores_for_testing();  // the reset was saved, not only kept in memory
  EXPECT_EQ(*utils::store_get(setup.app, kSetupCompleteKey).value(), json(false));
}

TEST_F(SetupStateTest, SetSetupStatusEndsReprovisioningOnlyWhenTrue) {
  SetupApp setup;
  // Set before the first call, so the test can show which of the two values ends it.
  setup.pipeline->set_reprovision_latch();
  log::ScopedCapture cap;

  Answer a = call_command(table_, setup.app, "set_setup_status", {{"status", false}});
  ASSERT_TRUE(a.ok) << a.error_text();
  // The command has nothing to return; success is answered with null.
  EXPECT_EQ(a.value, ordered_json(nullptr));
  EXPECT_TRUE(setup.pipeline->reprovision_active());
  EXPECT_EQ(*utils::store_get(setup.app, kSetupCompleteKey).value(), json(false));
  EXPECT_TRUE(cap.sink().contains("Command [set_setup_status] called with params: status=false"));

  ASSERT_TRUE(call_command(table_, setup.app, "set_setup_status", {{"status", true}}).ok);
  // The second call finds the latch already off and logs nothing, which is why the line is counted
  // once below.
  ASSERT_TRUE(call_command(table_, setup.app, "set_setup_status", {{"status", true}}).ok);
  EXPECT_FALSE(setup.pipeline->reprovision_active());
  EXPECT_EQ(count_logged(cap.sink(), "[SetupPipeline] Reprovision latch cleared (setup finished / failed)"), 1u);

  a = call_command(table_, setup.app, "set_setup_status", {{"status", "yes"}});
  EXPECT_FALSE(a.ok) << "a status that is not a boolean is refused before the handler runs";
}

TEST_F(SetupStateTest, LastPipelineErrorIsReadWithoutClearingIt) {
  SetupApp setup;
  EXPECT_EQ(call_command(table_, setup.app, "get_last_setup_pipeline_error").value, ordered_json(nullptr));
  setup.pipeline->set_last_setup_error("Gateway returned status 500 Internal Server Error");
  // Two reads give the same text, so the page can ask again, for example after a reload, without
  // losing the error.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(call_command(table_, setup.app, "get_last_setup_pipeline_error").value,
              ordered_json("Gateway returned status 500 Internal Server Error"));
  setup.pipeline->clear_last_setup_error();
  EXPECT_EQ(call_command(table_, setup.app, "get_last_setup_pipeline_error").value, ordered_json(nullptr));
}

// ---- identifiers: no WSL needed ------------------------------------------------------------------------------

class SetupIdentifierTest : public ::testing::Test {
 protected:
  // The stores are reset before and after each test, so an identifier stored by one test is not
  // read by the next.
  void SetUp() override { utils::reset_stores_for_testing(); }
  void TearDown() override { utils::reset_stores_for_testing(); }

  // The directory and LOCALAPPDATA are ready before the application below is made, so the
  // identifiers are stored in the temporary folder.
  app_folders::testing::TempDir dir_;
  app_folders::testing::ScopedEnv lad_{"LOCALAPPDATA", dir_.path().string()};
  SetupApp setup_;
  // No timer is passed, as the two commands called here do not look at the machine.
  CommandTable table_{setup_state_rows()};
};

TEST_F(SetupIdentifierTest, StoredIdentifiersAreReadBackOrNull) {
  for (const auto& [command, key] : {std::pair{"get_setup_instance_id", kSetupInstanceIdKey},
                                     std::pair{"get_connection_id", kConnectionIdKey}}) {
    SCOPED_TRACE(command);
    // The key is removed first to check the absent case, which gives null and not an error.
    ASSERT_TRUE(utils::store_delete(setup_.app, key));
    EXPECT_EQ(call_command(table_, setup_.app, command).value, ordered_json(nullptr));

    // A value of the wrong type is an error that names the key, not null: a damaged entry is told
    // apart from one that was never stored.
    ASSERT_TRUE(utils::store_set(setup_.app, key, json(7)));
    const Answer wrong = call_command(table_, setup_.app, command);
    EXPECT_FALSE(wrong.ok);
    EXPECT_EQ(wrong.error_text(), fmt::format("Value for key '{}' is not a string", key));

    ASSERT_TRUE(utils::store_set(setup_.app, key, json("ana-setup-instance-123456")));
    log::ScopedCapture cap;
    EXPECT_EQ(call_command(table_, setup_.app, command).value, ordered_json("ana-setup-instance-123456"));
    EXPECT_TRUE(cap.sink().contains(fmt::format("Retrieved {}: Some(\"ana-setup-instance-123456\")", key)));
  }
}

TEST_F(SetupIdentifierTest, StoredInstanceIdSurvivesARestartAndConcurrentReadersAgree) {
  const std::string id = generate_setup_instance_id();
  ASSERT_TRUE(utils::store_set(setup_.app, kSetupInstanceIdKey, json(id)));
  utils::reset_stores_for_testing();  // a new run of the program reads the file again

  std::vector<std::thread> readers;
  // Sized before the threads start: each thread writes its own element, so the vector never grows
  // and needs no lock.
  std::vector<Answer> answers(6);
  std::latch go(6);
  for (std::size_t i = 0; i < answers.size(); ++i) {
    readers.emplace_back([&, i] {
      // Holds each thread until all six are here, so that they meet at the first load of the store
      // after the reset.
      go.arrive_and_wait();
      answers[i] = call_command(table_, setup_.app, "get_setup_instance_id");
    });
  }
  // All the threads have to end before their answers are read.
  for (auto& t : readers) t.join();
  for (const auto& a : answers) EXPECT_EQ(a.value, ordered_json(id));
}

// The name comes from USERNAME and is kept as it is, accents and spaces included. "user" takes its
// place when the variable is not set or is not valid UTF-8.
TEST(GenerateSetupInstanceId, UserNameUnchangedThenASixDigitNumber) {
  struct Case {
    std::optional<std::string> username;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "user-setup-instance-"},
      {"Ana María López", "Ana María López-setup-instance-"},
      {"bad\xff", "user-setup-instance-"},
  };
  for (const auto& c : cases) {
    app_folders::testing::ScopedEnv env("USERNAME", c.username);
    const std::string id = generate_setup_instance_id();
    // An ASSERT, because the part after the prefix is cut out by length and means nothing if the
    // prefix is not there.
    ASSERT_EQ(id.rfind(c.prefix, 0), 0u) << id;
    const std::string number = id.substr(c.prefix.size());
    ASSERT_EQ(number.size(), 6u) << id;
    EXPECT_EQ(number.find_first_not_of("0123456789"), std::string::npos) << id;
  }

  // The 128-bit number read big-endian, modulo 900000, plus 100000.
  struct Bytes {
    unsigned char b[16];
    std::uint32_t expected;
  };
  // The values sit at the edges of the range: 0 gives 100000, the lowest; 0x0DBB9F is 899999 and
  // gives 999999, the highest; 0x0DBBA0 is 900000, which wraps round to 0 and gives 100000 again.
  // With all bits set the remainder is 511455, so the result is 611455, which is right only if all
  // sixteen bytes are used.
  const std::vector<Bytes> numbers = {
      {{0}, 100000},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0D, 0xBB, 0x9F}, 999999},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0D, 0xBB, 0xA0}, 100000},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 611455},
  };
  for (const auto& n : numbers) EXPECT_EQ(setup_instance_number(n.b), n.expected);
}

}  // namespace
}  // namespace varnex::desktop::commands::setup
