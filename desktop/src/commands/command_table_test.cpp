#include "desktop/src/commands/command_table.h"

#include "desktop/src/commands/command_catalog.h"
#include "desktop/src/commands/testing/test_rows.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <set>

namespace varnex::desktop::commands {
namespace {

using utils::AppHandle;

std::string snake_case(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c >= 'A' && c <= 'Z') {
      out += '_';
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  return out;
}

// Where a row departs from its catalogue entry; empty when it agrees.
std::vector<std::string> differences(const CommandRow& row) {
  std::vector<std::string> out;
  const CatalogEntry* e = find_catalog_entry(row.name);
  if (!e) return {"not in the catalogue"};
  if (row.form != e->form) out.push_back("form");
  if (row.entry != e->entry) out.push_back("entry work");
  if (row.module.rfind("varnex_desktop_lib::commands::", 0) != 0) out.push_back("module " + row.module);
  std::vector<ArgInfo> named;
  std::copy_if(row.args.begin(), row.args.end(), std::back_inserter(named),
               [](const ArgInfo& a) { return a.kind != ArgKind::Context; });
  if (named.size() != e->args.size()) {
    out.push_back(fmt::format("{} named arguments, catalogue has {}", named.size(), e->args.size()));
  } else {
    for (std::size_t i = 0; i < named.size(); ++i) {
      const auto& want = e->args[i];
      if (named[i].key != want.key || named[i].kind != want.kind || named[i].secret != want.secret ||
          named[i].path != want.path)
        out.push_back(fmt::format("argument {}: {} {}{}{}", i, named[i].key, arg_kind_name(named[i].kind),
                                  named[i].secret ? " (secret)" : "", named[i].path ? " (path)" : ""));
    }
  }
  std::vector<std::string> logged(e->logged.begin(), e->logged.end());
  if (row.logged != logged) out.push_back(fmt::format("logged items {}", fmt::join(row.logged, ",")));
  return out;
}

TEST(CommandCatalog, HoldsTheProgramsCommands) {
  const auto& all = command_catalog();
  EXPECT_EQ(all.size(), 82u);
  std::set<std::string_view> names;
  int sync = 0;
  std::set<std::string_view> neither, record_only;
  for (const auto& e : all) {
    EXPECT_TRUE(names.insert(e.name).second) << "twice: " << e.name;
    if (e.form == Form::Sync) ++sync;
    if (e.entry == Entry::RecordOnly) record_only.insert(e.name);
    if (e.entry == Entry::Neither) {
      neither.insert(e.name);
      EXPECT_TRUE(e.logged.empty()) << e.name << ": a command that writes nothing on entry logs nothing";
    }
    // No logged item is a secret argument itself.
    for (const auto& a : e.args) {
      if (!a.secret) continue;
      EXPECT_EQ(std::count(e.logged.begin(), e.logged.end(), snake_case(a.key)), 0) << e.name << " logs " << a.key;
    }
  }
  // `verify_signature` reads a whole package and so runs off the window's thread.
  EXPECT_EQ(sync, 26);
  EXPECT_EQ(static_cast<int>(all.size()) - sync, 56);
  EXPECT_EQ(neither, (std::set<std::string_view>{
                         "accept_prompt_update", "check_for_update_now", "get_endpoint_config", "get_update_status",
                         "get_user_info", "launch_stage1_bootstrapper", "launch_stage1_repair", "log_update_check",
                         "pre_relaunch_cleanup", "relaunch_app", "set_update_status", "ssh_list_keys",
                         "ssh_parse_manual_host", "ssh_probe_agent", "test_endpoint_connection"}));
  EXPECT_EQ(record_only, (std::set<std::string_view>{"check_workspace_ready"}));
  // Tokens, passphrases and file contents are the secret arguments.
  std::set<std::string> secrets;
  for (const auto& e : all) {
    for (const auto& a : e.args) {
      if (a.secret) secrets.insert(std::string(e.name) + "." + std::string(a.key));
    }
  }
  EXPECT_EQ(secrets, (std::set<std::string>{"save_downloaded_file.content", "set_user_info.token",
                                            "ssh_unlock_key.passphrase", "write_file.content"}));
}

TEST(CommandTable, EveryRegisteredRowAgreesWithTheCatalogue) {
  for (const auto& row : command_table().rows()) {
    EXPECT_EQ(differences(*row), std::vector<std::string>{}) << row->name;
  }
}

// The test rows copy the shape of the program's rows, so the same comparison holds for them.
TEST(CommandTable, TestRowsAgreeWithTheCatalogue) {
  ASSERT_FALSE(testing::test_table().rows().empty());
  for (const auto& row : testing::test_table().rows()) {
    EXPECT_EQ(differences(*row), std::vector<std::string>{}) << row->name;
  }
}

TEST(CommandTable, ComparisonFindsAWrongRow) {
  auto handler = [](std::string, std::string) -> Status { return {}; };
  struct Case {
    CommandRow row;
    std::string difference;
  };
  const Case cases[] = {
      {command({"write_filee", Form::Async, "varnex_desktop_lib::commands::file"}, args(), logs(),
               []() -> Status { return {}; }),
       "not in the catalogue"},
      {command({"ssh_unlock_key", Form::Sync, "varnex_desktop_lib::commands::ssh_settings"},
               args(arg::path("path"), arg::secret_text("passphrase")), logs(show<0>("path")),
               [](std::string, Secret<std::string>) -> Status { return {}; }),
       "form"},
      {command({"ssh_unlock_key", Form::Async, "varnex_desktop_lib::commands::ssh_settings", Entry::Neither},
               args(arg::path("path"), arg::secret_text("passphrase")), logs(show<0>("path")),
               [](std::string, Secret<std::string>) -> Status { return {}; }),
       "entry work"},
      // The passphrase declared as plain text: it could be logged in the clear.
      {command({"ssh_unlock_key", Form::Async, "varnex_desktop_lib::commands::ssh_settings"},
               args(arg::path("path"), arg::text("passphrase")), logs(show<0>("path")), handler),
       "argument 1: passphrase text"},
      {command({"ssh_unlock_key", Form::Async, "varnex_desktop_lib::commands::ssh_settings"},
               args(arg::path("path"), arg::secret_text("passphrase")), logs(),
               [](std::string, Secret<std::string>) -> Status { return {}; }),
       "logged items "},
      {command({"ssh_unlock_key", Form::Async, "ssh"}, args(arg::path("path"), arg::secret_text("passphrase")),
               logs(show<0>("path")), [](std::string, Secret<std::string>) -> Status { return {}; }),
       "module ssh"},
      // The key's path declared as plain text: a NUL byte in it would cut the path short.
      {command({"ssh_unlock_key", Form::Async, "varnex_desktop_lib::commands::ssh_settings"},
               args(arg::text("path"), arg::secret_text("passphrase")), logs(show<0>("path")),
               [](std::string, Secret<std::string>) -> Status { return {}; }),
       "argument 0: path text"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(differences(c.row), std::vector<std::string>{c.difference}) << c.row.name;
  }
}

// A well-formed value of each kind, so that decoding reaches the argument under test.
nlohmann::json placeholder(ArgKind kind) {
  switch (kind) {
    case ArgKind::Bool:
    case ArgKind::OptBool: return true;
    case ArgKind::OptU32:
    case ArgKind::U64:
    case ArgKind::F64: return 1;
    case ArgKind::TextList: return nlohmann::json::array({"x"});
    case ArgKind::ByteList: return nlohmann::json::array();
    case ArgKind::Record: return nlohmann::json::object();
    default: return "x";
  }
}

// Every argument that names a file or folder, in every registered row, refuses a NUL byte (anywhere in the text,
// or in any entry of a list) while decoding, so no handler sees a path the file system would cut short.
TEST(CommandTable, EveryPathArgumentRefusesANulByte) {
  using namespace std::string_literals;
  AppHandle app;
  std::set<std::string> checked;
  for (const auto& row : command_table().rows()) {
    const CatalogEntry* entry = find_catalog_entry(row->name);
    ASSERT_NE(entry, nullptr) << row->name;
    for (std::size_t i = 0; i < entry->args.size(); ++i) {
      if (!entry->args[i].path) continue;
      nlohmann::json arguments = nlohmann::json::object();
      for (std::size_t j = 0; j < entry->args.size(); ++j)
        arguments[std::string(entry->args[j].key)] = placeholder(entry->args[j].kind);
      const auto key = std::string(entry->args[i].key);
      arguments[key] = entry->args[i].kind == ArgKind::TextList ? nlohmann::json::array({"fine", "sub/a\0b"s})
                                                                : nlohmann::json("sub/a\0b"s);
      const Payload payload(arguments);
      const CallView view{row->name, payload, app, CallingWindow{"main"}};
      const Answer answer = row->call(view);
      EXPECT_EQ(answer.error_text(), invalid_args(key, row->name, arg::kNulInPath)) << row->name << "." << key;
      checked.insert(row->name + "." + key);
    }
  }
  // Paths inside records are read with the same check.
  for (const char* name : {"hash_local_share_files", "start_local_share_upload"}) {
    auto row = command_table().find(name);
    ASSERT_NE(row, nullptr) << name;
    const nlohmann::json file = {{"file_id", "f"},      {"original_filename", "a"}, {"relative_path", "sub/a\0b"s},
                                 {"file_size", 1},      {"part_checksums", {"c"}},  {"part_sizes", {1}}};
    const Payload payload(nlohmann::json{{"shareId", "s"}, {"sourceTitle", "t"}, {"files", {file}}, {"partSize", 1}});
    const Answer answer = row->call(CallView{name, payload, app, CallingWindow{"main"}});
    EXPECT_NE(answer.error_text().find(arg::kNulInPath), std::string::npos) << name << ": " << answer.error_text();
  }
  // The file commands of this build are among them.
  for (const char* name : {"write_file.fileName", "create_folder.destPath", "create_folder.folderName",
                           "pick_files_for_upload.filePaths", "pick_files_for_upload.destFolder",
                           "save_downloaded_file.filePath", "open_project.folderPath", "check_path_exists.path",
                           "copy_local_session_folder.selectedRelativePaths", "ssh_unlock_key.path"})
    EXPECT_EQ(checked.count(name), 1u) << name;
}

TEST(CommandTableDeathTest, ANameGivenTwiceStopsTheProgram) {
  auto row = [] { return command({"init_session", Form::Async, "m"}, args(), logs(), []() -> Status { return {}; }); };
  EXPECT_DEATH({ CommandTable table({row(), row()}); }, "command registered twice: init_session");
}

}  // namespace
}  // namespace varnex::desktop::commands
