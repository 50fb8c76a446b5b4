// The command bridge between pages and the program: one call as the host program sees it, its single-use
// reply, and the scripts that give admitted pages `window.__VARNEX__`.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "framework/origin.h"
#include "framework/reply.h"

namespace varnex::framework {

struct BridgeCall {
  std::string name;
  nlohmann::json args;        // the JSON arguments; null when the page sent raw bytes
  bool raw = false;           // the page sent bytes (an ArrayBuffer or typed array): see `body`
  std::string body;
  std::string window_label;
  std::string origin_url;     // the page's URL as the web view reports it
  Reply reply;
  // Top-level argument name -> "duplicate field `x`" for the first key given twice inside that argument (or for
  // the argument's own name given twice). `args` keeps the last value of such a key.
  std::map<std::string, std::string, std::less<>> arg_faults;
};

// The host program's commands. Runs on the main thread; returns false for a name it does not know (the bridge
// then answers "Command {} not found").
using CommandHandler = std::function<bool(BridgeCall)>;

// What a page sends: {"id": n, "cmd": "...", "args": {...}} or {"id": n, "cmd": "...", "raw": true, "body": base64}.
struct BridgeMessage {
  std::string cmd;
  nlohmann::json args;
  bool raw = false;
  std::string body;
  std::map<std::string, std::string, std::less<>> arg_faults;  // as in BridgeCall
};
Result<BridgeMessage> parse_bridge_message(std::string_view text);
// The answer text the page's side of the bridge reads: {"ok":true,"value":...} or {"ok":false,"error":"..."}.
std::string encode_answer(bool ok, std::string_view payload);

// Script world and message handler that only the bridge's own script can reach.
const char* bridge_world_name();
const char* bridge_handler_name();
// The message handler, in the same world, by which a page's window.close() asks to close its window.
const char* bridge_close_handler_name();
// The page-facing script (`window.__VARNEX__`) and the script in the bridge's world that talks to the program.
// Both check the page's own address against the admission rules first and do nothing on other pages.
// `global_scripts` names, in order, the scripts whose API the global object carries besides the framework's own
// ("core", always there): "opener" adds `opener` with openUrl(url, openWith?), openPath(path, openWith?) and
// revealItemInDir(path). A name without a script adds nothing.
std::string bridge_page_script(const Admission& admission, const std::vector<std::string>& global_scripts = {});
std::string bridge_world_script(const Admission& admission);
// JavaScript run in the bridge's world to hand one event to the page.
std::string bridge_event_script(const std::string& event, const nlohmann::json& payload);
std::string bridge_event_script(const std::string& event, const nlohmann::ordered_json& payload);

std::string base64_encode(std::string_view bytes);
Result<std::string> base64_decode(std::string_view text);

}  // namespace varnex::framework
