// The plug-in interface: a plug-in owns the commands `plugin:<name>|<command>`, which reach it only after the
// permission engine admitted the call, together with the scopes that admitted it.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "framework/acl.h"
#include "framework/bridge.h"

namespace varnex::framework {

class Application;

// A call's text argument `name`; empty when the arguments lack it or it is not text.
inline std::string text_arg(const nlohmann::json& args, const char* name) {
  return args.is_object() && args.contains(name) && args[name].is_string() ? args[name].get<std::string>() : "";
}

struct PluginCall {
  std::string command;  // the part after "|"
  nlohmann::json args;
  bool raw = false;
  std::string body;
  std::string window_label;
  std::string origin_url;
  ResolvedAccess access;
  Reply reply;
};

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string name() const = 0;
  // Main thread, before any window exists. False ends start-up: run() returns 0 without opening a window.
  virtual bool initialize(Application& app) { return true; }
  // Main thread, once the windows exist.
  virtual void ready(Application& app) {}
  // Main thread. Answer through call.reply now or later, from any thread. False: the plug-in has no such command.
  virtual bool handle(Application& app, PluginCall& call) { return false; }
  // Main thread, before the program exits or restarts.
  virtual void shutdown(Application& app) {}
};

}  // namespace varnex::framework
