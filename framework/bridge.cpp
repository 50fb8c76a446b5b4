/*
 * Reads a page's message text into a BridgeMessage, turns answers and events into text, and
 * generates the two scripts that carry them. In the page, invoke() raises a varnex:call DOM event;
 * the bridge world's script posts its text to the native handler and brings the answer back as
 * varnex:reply, matched by id. Events go from bridge_event_script through deliver() to
 * varnex:event. The two scripts meet only in these document events, so event names and message
 * fields have to change on both sides together.
 */
#include "framework/bridge.h"

#include <fmt/format.h>

#include "common/json/strict_json.h"

#include <atomic>
#include <set>
#include <vector>

namespace varnex::framework {

namespace {

// Builds the message as the lenient parser does (a repeated key keeps its last value) and notes, for each
// top-level argument, the first key repeated inside it: a record argument must be refused with the reader's
// text, not read from whichever copy came last.
class MessageBuilder : public nlohmann::detail::json_sax_dom_parser<nlohmann::json> {
  using Base = nlohmann::detail::json_sax_dom_parser<nlohmann::json>;

 public:
  // With false the base parser does not throw on bad JSON; it records the error, which
  // parse_bridge_message reads through is_errored(). Both references must outlive the builder.
  MessageBuilder(nlohmann::json& root, std::map<std::string, std::string, std::less<>>& faults)
      : Base(root, false), faults_(faults) {}

  // Any page with the bridge can send anything here, remote pages included: nesting stops at the strict
  // reader's depth, or a message nested without end would run the stack out in whatever walks it next.
  bool start_object(std::size_t n) {
    // levels_ holds the containers already open, so exactly kMaxDepth may be open at once, the
    // message object included. Returning false ends the parse, and the flag tells this stop from a
    // syntax error.
    if (levels_.size() >= varnex::json::kMaxDepth) return too_deep_ = true, false;
    open(true);
    return Base::start_object(n);
  }
  bool start_array(std::size_t n) {
    if (levels_.size() >= varnex::json::kMaxDepth) return too_deep_ = true, false;
    open(false);
    return Base::start_array(n);
  }
  bool too_deep() const { return too_deep_; }
  bool end_object() {
    close();
    return Base::end_object();
  }
  bool end_array() {
    close();
    return Base::end_array();
  }
  bool key(std::string& k) {
    Level& level = levels_.back();
    // Each open object has its own key set, so {"a":{"x":1},"b":{"x":1}} repeats nothing.
    const bool repeated = !level.keys.insert(k).second;
    if (levels_.size() == 1) {
      last_message_key_ = k;
    } else if (levels_.size() == 2 && level.is_args) {
      // Stays set while the argument's value is read, so a repeat at whatever depth below is
      // booked under the argument's name.
      current_arg_ = k;
      // emplace leaves an existing entry alone, which is what keeps the first fault of an argument
      // rather than the last.
      if (repeated) faults_.emplace(k, varnex::json::duplicate_field(k));
    } else if (repeated && in_args()) {
      faults_.emplace(current_arg_, varnex::json::duplicate_field(k));
    }
    return Base::key(k);
  }

 private:
  // One open container. Arrays get a level too, with keys left empty, so that levels_.size() is
  // the true nesting depth.
  struct Level {
    bool is_object;
    bool is_args;  // the message's "args" object
    std::set<std::string> keys;
  };
  // Runs before the new level is pushed: a size of 1 means that the container sits directly in the
  // message, and last_message_key_ is then the key it belongs to. An "args" object deeper down is
  // not mistaken for the arguments.
  void open(bool is_object) {
    const bool is_args = is_object && levels_.size() == 1 && last_message_key_ == "args";
    if (is_args) faults_.clear();  // a repeated "args" keeps the last one, and only its faults count
    levels_.push_back(Level{is_object, is_args, {}});
  }
  void close() {
    if (!levels_.empty()) levels_.pop_back();
  }
  // Index 1 remains the args level however deep the reader is. For
  // {"args":{"status":{"p":{"x":1,"x":2}}}} the second x arrives with four levels open, levels_[1]
  // is args and current_arg_ is "status".
  bool in_args() const { return levels_.size() >= 2 && levels_[1].is_args; }

  std::map<std::string, std::string, std::less<>>& faults_;
  std::vector<Level> levels_;
  std::string last_message_key_;
  std::string current_arg_;
  bool too_deep_ = false;
};

}  // namespace

// Checks run from the outside in: nesting, syntax, command, then the raw body or the arguments.
// The "id" is not read here, as the bridge world's script keeps it and puts it on the reply
// itself.
Result<BridgeMessage> parse_bridge_message(std::string_view text) {
  std::map<std::string, std::string, std::less<>> faults;
  nlohmann::json j;
  MessageBuilder builder(j, faults);
  // The last argument makes the parse strict: text after the message's closing brace is an error.
  const bool parsed = nlohmann::json::sax_parse(text, &builder, nlohmann::json::input_format_t::json, true);
  // Has to come before the general check, since a parse stopped for depth also returns false and
  // would lose its own error text.
  if (builder.too_deep()) return err("invalid bridge message: recursion limit exceeded");
  if (!parsed || builder.is_errored() || !j.is_object()) return err("invalid bridge message");
  // The order of the tests matters: operator[] on a missing key would insert a null, and
  // get<std::string>() throws on a value of another type.
  if (!j.contains("cmd") || !j["cmd"].is_string() || j["cmd"].get<std::string>().empty())
    return err("invalid bridge message: no command");
  BridgeMessage m;
  m.cmd = j["cmd"].get<std::string>();
  // Only the boolean true selects a raw call; "raw":1 or "raw":"true" is read as an ordinary call
  // with args.
  if (j.contains("raw") && j["raw"].is_boolean() && j["raw"].get<bool>()) {
    // An empty string is a valid body and gives zero bytes; only a missing or non-string one is
    // refused.
    if (!j.contains("body") || !j["body"].is_string()) return err("invalid bridge message: raw call without body");
    auto bytes = base64_decode(j["body"].get<std::string>());
    if (!bytes) return err("invalid bridge message: " + bytes.error());
    m.raw = true;
    m.body = std::move(*bytes);
    m.args = nullptr;
  } else {
    // A missing "args" becomes an empty object, while an explicit null or array is kept as sent.
    // Faults from an earlier "args" object are dropped below when the last "args" is not an
    // object.
    m.args = j.contains("args") ? j["args"] : nlohmann::json::object();
    // Only an "args" object has named arguments; a repeated "args" key leaves the last one, as before.
    if (m.args.is_object()) m.arg_faults = std::move(faults);
  }
  return m;
}

// On success the payload must be one complete JSON value or empty; it is not checked here, and a
// broken one reaches the page as 'invalid answer'. On failure it is plain text, which is quoted
// and escaped.
std::string encode_answer(bool ok, std::string_view payload) {
  if (ok) {
    // The payload is JSON text already; splice it in rather than parse it again.
    return fmt::format("{{\"ok\":true,\"value\":{}}}", payload.empty() ? std::string_view("null") : payload);
  }
  nlohmann::json j = {{"ok", false}, {"error", std::string(payload)}};
  // With the replace handler, bytes that are not valid UTF-8 become U+FFFD; the default handler
  // would throw instead of giving an answer.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

const char* bridge_world_name() { return "varnex-bridge"; }
// bridge_world_script looks the handler up under this name and sets up nothing when it is missing.
const char* bridge_handler_name() { return "varnex"; }
// Optional for the world script: without this handler, calls still work and varnex:close is
// ignored.
const char* bridge_close_handler_name() { return "varnexClose"; }

namespace {

// The page-side admission check; the same rules as UrlPattern::matches (see url_pattern.h).
std::string admission_prelude(const Admission& admission) {
  // Braces of the JavaScript are doubled for fmt; the single {} takes the rules. glob() remembers
  // only the last star and, on a mismatch, lets it take one more character: "a*c" on "abcc" first
  // matches the c at index 2, finds text left over, goes back and ends on the c at index 3. An
  // empty location.port is replaced by the scheme's default, so an https page without a port
  // matches a rule for 443.
  return fmt::format(R"JS(
  const RULES = {};
  const DEFAULT_PORTS = {{http: '80', https: '443', ws: '80', wss: '443', ftp: '21'}};
  const SPECIAL = {{http: 1, https: 1, ws: 1, wss: 1, ftp: 1, file: 1}};
  function glob(p, t) {{
    let pi = 0, ti = 0, star = -1, mark = 0;
    while (ti < t.length) {{
      if (pi < p.length && p[pi] === '*') {{ star = pi++; mark = ti; }}
      else if (pi < p.length && p[pi] === t[ti]) {{ pi++; ti++; }}
      else if (star !== -1) {{ pi = star + 1; ti = ++mark; }}
      else return false;
    }}
    while (pi < p.length && p[pi] === '*') pi++;
    return pi === p.length;
  }}
  function admitted() {{
    const href = String(location.href);
    const scheme = String(location.protocol).replace(/:$/, '').toLowerCase();
    const hierarchical = href.substr(scheme.length + 1, 2) === '//' || SPECIAL[scheme] === 1;
    return RULES.some((r) => {{
      if (r.scheme !== scheme || r.hierarchical !== hierarchical) return false;
      if (!hierarchical) return glob(r.path, href.slice(scheme.length + 1));
      if (!r.anyAuthority) {{
        if (!glob(r.host, String(location.hostname).toLowerCase())) return false;
        const port = location.port || DEFAULT_PORTS[scheme] || '';
        if (r.port !== '*' && r.port !== port) return false;
      }}
      return r.path === null || glob(r.path, String(location.pathname));
    }});
  }}
)JS",
                     admission.script_rules().dump());
}

// The plug-ins' scripts: each adds its API to the global object, through the framework's own invoke.
std::string plugin_global_scripts(const std::vector<std::string>& names) {
  // The snippets are pasted after `api` is created and before it is frozen. They rely on the local
  // names api and invoke, and after the freeze the assignment would throw in strict mode.
  std::string out;
  for (const auto& name : names) {
    if (name == "opener")
      out += R"JS(
  api.opener = Object.freeze({
    openUrl: (url, openWith) => invoke('plugin:opener|open_url', { url, with: openWith }),
    openPath: (path, openWith) => invoke('plugin:opener|open_path', { path, with: openWith }),
    revealItemInDir: (path) => invoke('plugin:opener|reveal_item_in_dir', { path }),
  });)JS";
  }
  return out;
}

}  // namespace

std::string bridge_page_script(const Admission& admission, const std::vector<std::string>& global_scripts) {
  // This text does not pass through fmt, so its braces stay single. JSON and event functions are
  // captured first, so later replacements by the page do not change the bridge. invoke() stores
  // the pending entry after stringify, so a cyclic argument rejects and leaves nothing behind, but
  // before dispatch, whose listeners run at once. toBase64 works in 0x8000-byte pieces because
  // apply() passes each byte as an argument. Events go to a copy of the handler list, so a handler
  // may unlisten while it runs.
  return "(function () {\n  'use strict';\n" + admission_prelude(admission) + R"JS(
  if (window.top !== window || !admitted() || window.__VARNEX__) return;
  const doc = document;
  const dispatch = doc.dispatchEvent.bind(doc);
  const Custom = window.CustomEvent;
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const pending = new Map();
  const handlers = new Map();
  let nextCall = 1;
  let nextHandler = 1;
  doc.addEventListener('varnex:reply', (e) => {
    let m;
    try { m = parse(e.detail); } catch (_) { return; }
    const p = pending.get(m.id);
    if (!p) return;
    pending.delete(m.id);
    if (m.ok) p.resolve(m.value === undefined ? null : m.value); else p.reject(m.error);
  });
  doc.addEventListener('varnex:event', (e) => {
    let m;
    try { m = parse(e.detail); } catch (_) { return; }
    const list = handlers.get(m.event);
    if (!list) return;
    for (const fn of Array.from(list.values())) {
      try { fn({ event: m.event, payload: m.payload }); } catch (err) { console.error(err); }
    }
  });
  function toBase64(bytes) {
    let s = '';
    for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(s);
  }
  function invoke(cmd, args) {
    return new Promise((resolve, reject) => {
      const id = nextCall++;
      const msg = { id, cmd: String(cmd) };
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
        const bytes = args instanceof ArrayBuffer ? new Uint8Array(args)
                                                  : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
        msg.raw = true;
        msg.body = toBase64(bytes);
      } else {
        msg.args = args === undefined ? {} : args;
      }
      let text;
      try { text = stringify(msg); } catch (err) { reject(String(err)); return; }
      pending.set(id, { resolve, reject });
      dispatch(new Custom('varnex:call', { detail: text }));
    });
  }
  function listen(event, handler) {
    const name = String(event);
    const id = nextHandler++;
    let list = handlers.get(name);
    if (!list) { list = new Map(); handlers.set(name, list); }
    list.set(id, handler);
    invoke('plugin:event|listen', { event: name }).catch((err) => console.error(err));
    let done = false;
    return function unlisten() {
      if (done) return;
      done = true;
      list.delete(id);
      if (list.size === 0 && handlers.get(name) === list) handlers.delete(name);
      invoke('plugin:event|unlisten', { event: name }).catch(() => {});
    };
  }
  function emit(event, payload) {
    return invoke('plugin:event|emit', { event: String(event), payload: payload === undefined ? null : payload });
  }
  const api = { invoke, listen, emit };)JS" + plugin_global_scripts(global_scripts) + R"JS(
  Object.defineProperty(window, '__VARNEX__', {
    value: Object.freeze(api), enumerable: false, configurable: false, writable: false,
  });
  // The engine honours a script's window.close() only while the window has a single history entry; on the
  // program's own pages it is the close request of the window whatever the history, as the close button is.
  try {
    Object.defineProperty(window, 'close', {
      value: function close() { dispatch(new Custom('varnex:close')); }, configurable: true, writable: true,
    });
  } catch (_) {}
  // A frameless window's drag region: an element marked data-varnex-drag-region moves the window when pressed
  // with the left button and toggles its maximized state on a double click (its children do neither).
  window.addEventListener('mousedown', (e) => {
    const target = e.target;
    if (e.button !== 0 || !target || typeof target.hasAttribute !== 'function' ||
        !target.hasAttribute('data-varnex-drag-region')) return;
    e.preventDefault();
    const command = e.detail === 2 ? 'plugin:window|internal_toggle_maximize' : 'plugin:window|start_dragging';
    invoke(command).catch(() => {});
  }, true);
})();
)JS";
}

std::string bridge_world_script(const Admission& admission) {
  // Script worlds share the DOM but not JavaScript objects, so everything crosses as JSON text in
  // an event's detail. Once a call is posted, a rejected promise or an unreadable answer still
  // becomes a reply with ok false; otherwise the page's promise would stay pending.
  return "(function () {\n  'use strict';\n" + admission_prelude(admission) + fmt::format(R"JS(
  if (window.top !== window || !admitted() || window.__varnexBridge) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers['{0}'];
  if (!handler) return;
  const doc = document;
  function send(type, obj) {{ doc.dispatchEvent(new CustomEvent(type, {{ detail: JSON.stringify(obj) }})); }}
  doc.addEventListener('varnex:call', (e) => {{
    if (typeof e.detail !== 'string') return;
    let id;
    try {{ id = JSON.parse(e.detail).id; }} catch (_) {{ return; }}
    handler.postMessage(e.detail).then((answer) => {{
      let m;
      try {{ m = JSON.parse(answer); }} catch (_) {{ m = {{ ok: false, error: 'invalid answer' }}; }}
      send('varnex:reply', {{ id, ok: !!m.ok, value: m.value, error: m.error }});
    }}, (err) => send('varnex:reply', {{ id, ok: false, error: String(err && err.message !== undefined ? err.message : err) }}));
  }});
  const closer = window.webkit.messageHandlers['{1}'];
  doc.addEventListener('varnex:close', () => {{ if (closer) closer.postMessage('close'); }});
  Object.defineProperty(window, '__varnexBridge', {{
    value: Object.freeze({{ deliver(text) {{ doc.dispatchEvent(new CustomEvent('varnex:event', {{ detail: text }})); }} }}),
  }});
}})();
)JS",
                                                                                        bridge_handler_name(),
                                                                                        bridge_close_handler_name());
}

std::string bridge_event_script(const std::string& event, const nlohmann::json& payload) {
  // A plain json holds its keys sorted, so the page sees them in that order; a caller that needs
  // declaration order must pass an ordered_json.
  return bridge_event_script(event, nlohmann::ordered_json(payload));
}

std::string bridge_event_script(const std::string& event, const nlohmann::ordered_json& payload) {
  // Ordered, so the page sees a record's fields in the order the program declares them.
  nlohmann::ordered_json message = {{"event", event}, {"payload", payload}};
  // Encoded twice on purpose: payload 1 of event "e" becomes {"event":"e","payload":1}, then a
  // quoted string of that text. The script engine undoes the outer layer and the page's parse the
  // inner one.
  nlohmann::json text = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // The JSON text travels as a JS string literal; ASCII escapes keep U+2028 and friends harmless.
  return fmt::format("window.__varnexBridge && window.__varnexBridge.deliver({});",
                     text.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace));
}

std::string base64_encode(std::string_view in) {
  static const char* chars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // The casts matter where char is signed: 0xFF would otherwise extend its sign over the
    // neighbouring bytes. "Man" gives 0x4D616E, in sixes 19, 22, 5, 46, hence "TWFu".
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += chars[v >> 18];
    out += chars[(v >> 12) & 63];
    out += chars[(v >> 6) & 63];
    out += chars[v & 63];
  }
  if (i < in.size()) {
    // One or two bytes are left, and the missing ones count as zero bits: "Ma" ends as "TWE=", "M"
    // as "TQ==".
    unsigned v = (unsigned char)in[i] << 16 | (i + 1 < in.size() ? (unsigned char)in[i + 1] << 8 : 0);
    out += chars[v >> 18];
    out += chars[(v >> 12) & 63];
    out += i + 1 < in.size() ? chars[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> base64_decode(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (in.size() % 4 != 0) return err("invalid base64");
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (std::size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = in[i + k];
      // Padding counts only in the last two places of the last group; elsewhere '=' falls through
      // to value() and is refused.
      if (c == '=' && i + 4 == in.size() && k >= 2) {
        v[k] = 0;
        ++pad;
      } else {
        if (pad) return err("invalid base64");
        v[k] = value(c);
        if (v[k] < 0) return err("invalid base64");
      }
    }
    // "AP8B" has the values 0, 15, 60, 1, so n is 0x00FF01 and the bytes are 00 FF 01. Each '='
    // takes one byte off the end.
    unsigned n = v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3];
    out += static_cast<char>(n >> 16);
    if (pad < 2) out += static_cast<char>((n >> 8) & 255);
    if (pad < 1) out += static_cast<char>(n & 255);
  }
  return out;
}

}  // namespace varnex::framework
