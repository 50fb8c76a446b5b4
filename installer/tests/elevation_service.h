// Windows' elevation service as the installer's program tests need it when an ordinary user's process asks for
// administrator rights that must be real: a launcher script the user's process calls leaves the request in a
// spool folder, and a thread of the test (root) runs the elevation stand-in for it as the administrator.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <thread>

#include "installer/tests/program_fixture.h"

namespace varnex::installer::program_testing {

// Windows' elevation service for an ordinary user's process: the launcher such a process calls (a script) leaves
// its request in a spool folder, and this thread runs the elevation stand-in for it as the administrator, so the
// elevated program runs with root's rights on the machine's own files (the stand-in called by the user itself
// would map only that user to root in a namespace of its own, where the machine's folders are nobody's).
class ElevationService {
 public:
  ElevationService(fsys::path spool, fsys::path state, std::function<void()> before_each)
      : spool_(std::move(spool)), state_(std::move(state)), before_each_(std::move(before_each)) {
    fsys::create_directories(spool_);
    fsys::permissions(spool_, fsys::perms::all);
    std::ofstream(launcher()) << "#!/bin/sh\n"
                                 "spool='" << spool_.string() << "'\n"
                                 "id=$$\n"
                                 "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$spool/$id.tmp\" || exit 2\n"
                                 "mv \"$spool/$id.tmp\" \"$spool/$id.req\" || exit 2\n"
                                 "while [ ! -e \"$spool/$id.done\" ]; do sleep 0.05; done\n"
                                 "cat \"$spool/$id.out\"\n"
                                 "exit \"$(cat \"$spool/$id.done\")\"\n";
    fsys::permissions(launcher(), fsys::perms::owner_all | fsys::perms::group_read | fsys::perms::group_exec |
                                      fsys::perms::others_read | fsys::perms::others_exec);
    thread_ = std::thread([this] { serve(); });
  }
  ~ElevationService() {
    stop_ = true;
    thread_.join();
  }
  fsys::path launcher() const { return spool_.parent_path() / "elevation-service-launcher"; }

 private:
  void serve() {
    while (!stop_) {
      std::error_code ec;
      std::vector<fsys::path> requests;
      for (const auto& e : fsys::directory_iterator(spool_, ec))
        if (e.path().extension() == ".req") requests.push_back(e.path());
      for (const auto& r : requests) handle(r);
      std::this_thread::sleep_for(20ms);
    }
  }
  void handle(const fsys::path& request) {
    // The service knows whose process asked (the request's owner) and tells the started program, as Windows does.
    struct stat asker {};
    const uid_t for_uid = ::lstat(request.c_str(), &asker) == 0 ? asker.st_uid : kNobody;
    std::vector<std::string> argv{(standins_bin() / "varnex-elevate").string(), "--for-uid=" + std::to_string(for_uid)};
    {
      std::ifstream in(request);
      for (std::string line; std::getline(in, line);) argv.push_back(line);
    }
    fsys::remove(request);
    before_each_();
    const std::string id = request.stem().string();
    const pid_t pid = spawn_program(argv, {{"PATH", "/usr/bin:/bin"}, {"VARNEX_ELEVATION_STATE", state_.string()}},
                                    false, spool_ / (id + ".out"));
    int code = 2;
    if (pid > 0) {
      const auto status = end_within(pid, 60s);
      if (status && WIFEXITED(*status)) code = WEXITSTATUS(*status);
    }
    std::ofstream(spool_ / (id + ".done.tmp")) << code;
    fsys::rename(spool_ / (id + ".done.tmp"), spool_ / (id + ".done"));
  }

  fsys::path spool_, state_;
  std::function<void()> before_each_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace varnex::installer::program_testing
