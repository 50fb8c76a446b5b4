// One running instance per user, identifier and data folder: the first start holds an abstract Unix socket named
// from them; a later start hands its arguments and working folder to that instance and ends. Both ends check
// that the other side is the same user, because any local user can bind or reach a name in the abstract
// namespace.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "framework/plugin.h"

namespace varnex::framework {

class LocalSocketServer;

// The socket's name in the abstract namespace (without the leading NUL): the identifier, the user id, and a
// hash of the data folder, so programs of other users or with another data folder keep to themselves.
std::string instance_socket_name(const std::string& identifier, const std::filesystem::path& data_folder);

// Holds the socket while alive and hands every message of a later start to `on_message` (on its own thread).
class InstanceLock {
 public:
  using OnMessage = std::function<void(std::vector<std::string> args, std::string cwd)>;
  // Null when another instance holds the name. Messages from another user are refused.
  static std::unique_ptr<InstanceLock> acquire(const std::string& identifier, const std::filesystem::path& data_folder,
                                               OnMessage on_message);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

 private:
  InstanceLock() = default;
  std::unique_ptr<LocalSocketServer> server_;
};

// Sends the arguments and working folder to the running instance; nothing is sent when the socket's holder is
// another user.
Status forward_to_running_instance(const std::string& identifier, const std::filesystem::path& data_folder,
                                   const std::vector<std::string>& args, const std::string& cwd);

class SingleInstance : public Plugin {
 public:
  // Runs on the main thread of the running instance, with the later start's arguments and working folder.
  using Callback = std::function<void(Application& app, std::vector<std::string> args, std::string cwd)>;
  // `data_folder` keys the instance (empty: the application's data folder).
  explicit SingleInstance(Callback callback, std::filesystem::path data_folder = {})
      : callback_(std::move(callback)), data_folder_(std::move(data_folder)) {}
  std::string name() const override { return "single-instance"; }
  bool initialize(Application& app) override;
  void shutdown(Application& app) override;

 private:
  Callback callback_;
  std::filesystem::path data_folder_;
  std::unique_ptr<InstanceLock> lock_;
};

}  // namespace varnex::framework
