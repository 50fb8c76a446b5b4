/*
 * Builds a command table whose handlers mostly echo their decoded arguments, so a test can see how
 * names, kinds and absent values come through the dispatcher. Each row joins a name, form and log
 * target with its argument list, its logged items and a handler whose parameters follow the
 * argument order. Every handler counts its run before anything else, in a map shared by the whole
 * process, so a call refused before its handler leaves the count unchanged. Tests that count runs
 * should reset the counts first.
 */
#include "desktop/src/commands/testing/test_rows.h"

#include <map>
#include <mutex>

namespace varnex::desktop::commands::testing {
namespace {

using utils::AppHandle;
namespace vj = varnex::json;
using nlohmann::json;

// Guards g_runs, which handlers and the test may use from different threads.
std::mutex g_mutex;
// The transparent comparison lets handler_runs look up a string_view without building a string.
std::map<std::string, int, std::less<>> g_runs;

// A name seen for the first time starts at 0, so its first run makes the count 1.
void ran(const std::string& name) {
  std::lock_guard lock(g_mutex);
  ++g_runs[name];
}

// An absent value becomes null, which keeps it distinct from an empty text, answered as "".
json opt(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

// Built on first use and kept for the life of the program, so the returned reference stays valid.
// Both members are required in every file record.
const vj::RecordReader<LocalShareFile>& share_file_reader() {
  static const auto r = vj::record<LocalShareFile>("LocalShareFile", vj::required("path", &LocalShareFile::path),
                                                     vj::required("size", &LocalShareFile::size));
  return r;
}

std::vector<CommandRow> rows() {
  std::vector<CommandRow> out;
  // The number in show<N> is the position in args, counted from 0, and its text is the name used
  // in the log line. It must be changed along with the argument order.
  out.push_back(command({"search_local_files", Form::Sync, std::string(kFilesLogTarget)},
                        args(arg::text("query"), arg::opt_u32("limit")), logs(show<0>("query"), show<1>("limit")),
                        [](std::string query, std::optional<std::uint32_t> limit) -> Result<json> {
                          ran("search_local_files");
                          // A limit of 20 comes back as 20, a missing one as null.
                          return json{{"query", query}, {"limit", limit ? json(*limit) : json(nullptr)}};
                        }));
  // Position 0 is the application handle, so the logged items start at 1.
  out.push_back(command(
      {"open_project", Form::Async, std::string(kOpenProjectLogTarget)},
      args(arg::app(), arg::path("folderPath"), arg::opt_text("projectId"), arg::opt_text("projectName")),
      logs(show<1>("folder_path"), show<2>("project_id"), show<3>("project_name")),
      [](AppHandle, std::string folder, std::optional<std::string> id, std::optional<std::string> name) -> Result<json> {
        ran("open_project");
        // The run is already counted here, so a test sees one run together with a failed answer.
        if (folder == "busy") return err("project busy");
        return json{{"folderPath", folder}, {"projectId", opt(id)}, {"projectName", opt(name)}};
      }));
  // The two sizes are decoded and echoed but not logged.
  out.push_back(command({"save_image_selection", Form::Async, std::string(kImageLogTarget)},
                        args(arg::text("dockerImageId"), arg::boolean("isGpu"), arg::f64("sizeGb"),
                             arg::f64("compressedSizeGb")),
                        logs(show<0>("docker_image_id"), show<1>("is_gpu")),
                        [](std::string image, bool gpu, double size, double compressed) -> Result<json> {
                          ran("save_image_selection");
                          return json{{"image", image}, {"gpu", gpu}, {"size", size}, {"compressed", compressed}};
                        }));
  // The file list is logged only as a number: three files give a file_count of 3, without their
  // paths.
  out.push_back(command(
      {"hash_local_share_files", Form::Async, std::string(kShareLogTarget)},
      args(arg::app(), arg::path("sourceTitle"), arg::record_list<LocalShareFile>("files", share_file_reader()),
           arg::u64("partSize")),
      logs(show<1>("source_title"), count_of<2>("file_count")),
      [](AppHandle, std::string title, std::vector<LocalShareFile> files, std::uint64_t part) -> Result<json> {
        ran("hash_local_share_files");
        json paths = json::array();
        // Only the paths are echoed, although each record must carry a size as well.
        for (const auto& f : files) paths.push_back(f.path);
        return json{{"title", title}, {"paths", paths}, {"partSize", part}};
      }));
  // Here the handle comes last and under a name of its own, so the logged positions start at 0.
  out.push_back(command({"create_runtime_gateway", Form::Async, std::string(kGatewayLogTarget)},
                        args(arg::opt_text("dockerImageId"), arg::opt_bool("isGpu"), arg::app("appHandle")),
                        logs(show<0>("docker_image_id"), show<1>("is_gpu")),
                        [](std::optional<std::string> image, std::optional<bool> gpu, AppHandle) -> Result<json> {
                          ran("create_runtime_gateway");
                          // The flag has three outcomes: true, false, and null when it was not
                          // given.
                          return json{{"image", opt(image)}, {"gpu", gpu ? json(*gpu) : json(nullptr)}};
                        }));
  out.push_back(command({"get_user_info", Form::Sync, std::string(kUserInfoLogTarget), Entry::Neither},
                        args(arg::state<UserInfoState>("userInfoState")), logs(),
                        [](std::shared_ptr<UserInfoState> state) -> Result<json> {
                          ran("get_user_info");
                          // An empty email stands for no user and is answered as null, not as a
                          // failure.
                          if (state->email.empty()) return json(nullptr);
                          return json{{"email", state->email}};
                        }));
  out.push_back(command({"check_workspace_ready", Form::Async, std::string(kWorkspaceLogTarget), Entry::RecordOnly},
                        args(arg::app()), logs(),
                        [](AppHandle) -> Result<json> {
                          ran("check_workspace_ready");
                          return json{{"ready", false}};
                        })
                    .with_wording({log::Level::Info,
                                   "Command [check_workspace_ready] called — checking workspace readiness..."}));
  // Answers a plain bool where most rows answer JSON, so this result type is covered too.
  out.push_back(command({"check_path_exists", Form::Sync, std::string(kFilesLogTarget)}, args(arg::path("path")),
                        logs(show<0>("path")), [](std::string path) -> Result<bool> {
                          ran("check_path_exists");
                          // Searching backwards from position 0 can match only at the start:
                          // "C:\a" is true, "D:\C:\" and "c:\a" are false.
                          return path.rfind("C:\\", 0) == 0;
                        }));
  // The content is taken as a secret: the log gets its length, and the answer gives its size
  // instead of the text.
  out.push_back(command({"write_file", Form::Async, std::string(kWriteFileLogTarget)},
                        args(arg::text("sessionId"), arg::path("fileName"), arg::secret_text("content")),
                        logs(show<0>("session_id"), show<1>("file_name"), length_of<2>("content_len")),
                        [](std::string, std::string name, Secret<std::string> content) -> Result<json> {
                          ran("write_file");
                          return json{{"name", name}, {"bytes", content.size()}};
                        }));
  // Only the email and user id are logged. The token is a secret, and the organisation and role
  // are decoded without appearing in the log or the answer.
  out.push_back(command({"set_user_info", Form::Async, std::string(kUserInfoLogTarget)},
                        args(arg::secret_text("token"), arg::text("email"), arg::text("userId"),
                             arg::opt_text("orgId"), arg::opt_text("orgName"), arg::opt_text("role"),
                             arg::state<UserInfoState>("userInfoState")),
                        logs(show<1>("email"), show<2>("user_id")),
                        [](Secret<std::string>, std::string email, std::string, std::optional<std::string>,
                           std::optional<std::string>, std::optional<std::string>,
                           std::shared_ptr<UserInfoState>) -> Result<std::string> {
                          ran("set_user_info");
                          return email;
                        }));
  // The passphrase is decoded but has no parameter name and no logged item; the handler succeeds
  // whatever it holds.
  out.push_back(command({"ssh_unlock_key", Form::Async, std::string(kSshLogTarget)},
                        args(arg::path("path"), arg::secret_text("passphrase")),
                        logs(show<0>("path")), [](std::string path, Secret<std::string>) -> Status {
                          ran("ssh_unlock_key");
                          return {};
                        }));
  return out;
}

}  // namespace

const CommandTable& test_table() {
  // Built once and never deleted, so references to the table stay valid even while other static
  // objects are destroyed at exit.
  static const CommandTable* table = new CommandTable(rows());
  return *table;
}

int handler_runs(std::string_view name) {
  std::lock_guard lock(g_mutex);
  // Looks up without inserting. A name that never ran gives 0, and so does a misspelt one.
  auto it = g_runs.find(name);
  return it == g_runs.end() ? 0 : it->second;
}

void reset_handler_runs() {
  std::lock_guard lock(g_mutex);
  g_runs.clear();
}

}  // namespace varnex::desktop::commands::testing
