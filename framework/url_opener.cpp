#include "framework/url_opener.h"

#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <thread>
#include <vector>

extern char** environ;

namespace varnex::framework {
namespace {

class XdgOpener : public UrlOpener {
 public:
  Status open(const std::string& url) override {
    // The URL is one argument of a program started without a shell; a leading "-" could still read as an option.
    if (url.empty() || url[0] == '-') return err(fmt::format("Not allowed to open url {}", url));
    std::vector<char*> argv = {const_cast<char*>("xdg-open"), const_cast<char*>(url.c_str()), nullptr};
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv.data(), environ);
    if (rc != 0) return err(fmt::format("cannot start xdg-open: {}", std::strerror(rc)));
    std::thread([pid] {
      int status = 0;
      ::waitpid(pid, &status, 0);
    }).detach();
    return {};
  }
};

}  // namespace

std::shared_ptr<UrlOpener> make_xdg_opener() { return std::make_shared<XdgOpener>(); }

}  // namespace varnex::framework
