/*
 * Reads a text file of the current project for a page. The requested path is mapped to the host,
 * reduced to names below the project folder and opened relative to that folder, so that neither
 * ".." nor a link leads outside. The content is handed over only if it is a regular file and
 * wholly valid UTF-8.
 */
#include "desktop/src/commands/file/file_read.h"

#include "common/fs/contained.h"
#include "common/log/log.h"
#include "common/text/decode.h"
#include "common/winapi/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace varnex::desktop::commands::file {
namespace {

// Reads the whole open file, sized from its length up front (it may still grow or shrink meanwhile).
Result<std::string> read_all(int fd, std::size_t expected) {
  std::string out;
  // The size is only a hint that saves reallocations; the loop below runs until the end of the
  // file whatever its length has become.
  out.reserve(expected);
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal can interrupt a read before any data arrives, which is no failure of the file.
      if (errno == EINTR) continue;
      return err(std::string(std::strerror(errno)));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

Result<std::string> read_project_file(const CurrentProjectInfo& project, const std::string& file_path) {
  VLOG_INFO(kFileReadLogTarget, "Reading file from: {}", file_path);
  auto current = require_current_project(project);
  if (!current) return err(current.error());
  VLOG_INFO(kFileReadLogTarget, "Current project path: {}", current->path);
  auto host = vm_path_to_host(current->path, current->name, file_path);
  if (!host) return err(host.error());
  VLOG_INFO(kFileReadLogTarget, "Normalized path to: {}", *host);

  const std::string not_found = "File not found: " + *host;
  // Gives the path as names relative to the project folder, the form in which the contained open
  // below takes it.
  auto names = names_below_project(current->path, *host);
  if (!names) return err(outside_project(file_path));
  auto host_folder = winapi::to_host_path(current->path);
  if (!host_folder) return err(not_found);
  auto folder = fs::ContainedFolder::open(*host_folder);
  if (!folder) return err(not_found);
  // The entry is examined without opening it for reading (a pipe would block, a device could react), then the
  // very object examined is opened: a link swapped in between cannot redirect the read.
  auto entry = folder->open(*names, O_PATH);
  // An escape is reported with the path the page sent, other failures with the mapped host path.
  if (!entry) return err(entry.error().escapes ? outside_project(file_path) : not_found);
  struct stat st {};
  if (::fstat(entry->get(), &st) != 0) return err(not_found);
  // Folders, pipes and devices stop here, before anything is opened for reading.
  if (!S_ISREG(st.st_mode)) return err("Path is not a file: " + *host);
  char link[64];
  // An O_PATH descriptor cannot be read from. Opening its /proc link gives a readable descriptor
  // for the same object without walking the path again, so `entry` must stay open until then.
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", entry->get());
  fs::UniqueFd file(::open(link, O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!file.valid()) return err("Failed to read file: " + std::string(std::strerror(errno)));
  auto content = read_all(file.get(), static_cast<std::size_t>(st.st_size));
  if (!content) return err("Failed to read file: " + content.error());
  // The check covers the whole content, so a file with one bad byte is refused and not returned in
  // part or altered.
  if (!text::is_valid_utf8(*content)) return err("Failed to read file: stream did not contain valid UTF-8");
  VLOG_INFO(kFileReadLogTarget, "Successfully read {} bytes from {}", content->size(), *host);
  return content;
}

std::vector<CommandRow> file_read_rows() {
  std::vector<CommandRow> rows;
  rows.push_back(command({"read_project_file", Form::Sync, kFileReadLogTarget},
                         args(arg::path("filePath"), arg::state<CurrentProjectInfo>("current_project")),
                         logs(show<0>("file_path")),
                         [](std::string file_path, std::shared_ptr<CurrentProjectInfo> project) {
                           return read_project_file(*project, file_path);
                         }));
  return rows;
}

}  // namespace varnex::desktop::commands::file
