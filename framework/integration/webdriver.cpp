#include "framework/integration/webdriver.h"

#include <sodium.h>

#include <arpa/inet.h>
#include <X11/Xlib.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <type_traits>

// Xlib's macros that clash with names of ours.
#undef Status

extern char** environ;

namespace varnex::framework::testing {

Result<std::unique_ptr<ChildProcess>> ChildProcess::start(const std::vector<std::string>& argv,
                                                          const std::map<std::string, std::string>& extra_env,
                                                          int keep_fd, const std::string& log_path) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    if (eq != std::string::npos && extra_env.count(entry.substr(0, eq))) continue;
    env_text.push_back(entry);
  }
  for (const auto& [k, v] : extra_env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) return err(std::strerror(errno));
  if (pid == 0) {
    ::setpgid(0, 0);
    if (!log_path.empty()) {
      int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::close(fd);
      }
    }
    for (int fd = 3; fd < 1024; ++fd)
      if (fd != keep_fd) ::close(fd);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  auto child = std::make_unique<ChildProcess>();
  child->pid_ = pid;
  return child;
}

bool ChildProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  return ::waitpid(pid_, &status, WNOHANG) == 0;
}

ChildProcess::~ChildProcess() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  for (int i = 0; i < 50; ++i) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != 0) break;
    ::usleep(100000);
  }
  ::kill(-pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, WNOHANG);
}

std::string find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream ss(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    auto p = std::filesystem::path(dir) / name;
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return "";
}

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

Result<std::unique_ptr<VirtualDisplay>> VirtualDisplay::start(const std::string& log_path) {
  std::string xvfb = find_program("Xvfb");
  if (xvfb.empty()) return err("Xvfb not found");
  int pipefd[2];
  if (::pipe(pipefd) != 0) return err(std::strerror(errno));
  // -noreset: by default the server resets when its last client leaves, and a program connecting during that reset
  // is refused ("cannot open the display"); the tests connect and leave several times on one display.
  auto child = ChildProcess::start({xvfb, "-displayfd", std::to_string(pipefd[1]), "-screen", "0", "1280x1024x24",
                                    "-noreset", "-nolisten", "tcp"},
                                   {}, pipefd[1], log_path);
  ::close(pipefd[1]);
  if (!child) {
    ::close(pipefd[0]);
    return err(child.error());
  }
  std::string number;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{pipefd[0], POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[32];
    ssize_t n = ::read(pipefd[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, static_cast<std::size_t>(n));
    if (number.find('\n') != std::string::npos) break;
  }
  ::close(pipefd[0]);
  while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
  if (number.empty()) return err("Xvfb did not report a display");
  auto d = std::make_unique<VirtualDisplay>();
  d->process_ = std::move(*child);
  d->display_ = ":" + number;
  return d;
}

namespace {

// libX11 is loaded at run time: the tests link no X library of their own.
struct XLib {
  void* handle = nullptr;
  decltype(&XOpenDisplay) open_display = nullptr;
  decltype(&XCloseDisplay) close_display = nullptr;
  decltype(&XDefaultRootWindow) default_root = nullptr;
  decltype(&XInternAtom) intern_atom = nullptr;
  decltype(&XQueryTree) query_tree = nullptr;
  decltype(&XGetWindowAttributes) get_attributes = nullptr;
  decltype(&XGetWindowProperty) get_property = nullptr;
  decltype(&XSendEvent) send_event = nullptr;
  decltype(&XSync) sync = nullptr;
  decltype(&XFree) free = nullptr;

  bool load() {
    handle = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (!handle) return false;
    auto sym = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(handle, name));
      return fn != nullptr;
    };
    return sym(open_display, "XOpenDisplay") && sym(close_display, "XCloseDisplay") &&
           sym(default_root, "XDefaultRootWindow") && sym(intern_atom, "XInternAtom") &&
           sym(query_tree, "XQueryTree") && sym(get_attributes, "XGetWindowAttributes") &&
           sym(get_property, "XGetWindowProperty") && sym(send_event, "XSendEvent") && sym(sync, "XSync") &&
           sym(free, "XFree");
  }
  ~XLib() {
    if (handle) ::dlclose(handle);
  }
};

}  // namespace

Result<int> request_window_close(const std::string& display_name, int pid) {
  XLib x;
  if (!x.load()) return err(std::string("libX11 is not available: ") + ::dlerror());
  Display* display = x.open_display(display_name.c_str());
  if (!display) return err("cannot open display " + display_name);
  const Atom pid_atom = x.intern_atom(display, "_NET_WM_PID", True);
  const Atom protocols = x.intern_atom(display, "WM_PROTOCOLS", False);
  const Atom delete_window = x.intern_atom(display, "WM_DELETE_WINDOW", False);
  int asked = 0;
  Window root = x.default_root(display), root_out = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  if (pid_atom != None && x.query_tree(display, root, &root_out, &parent, &children, &count)) {
    for (unsigned i = 0; i < count; ++i) {
      XWindowAttributes attributes;
      if (!x.get_attributes(display, children[i], &attributes) || attributes.map_state != IsViewable) continue;
      Atom type = 0;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* data = nullptr;
      if (x.get_property(display, children[i], pid_atom, 0, 1, False, AnyPropertyType, &type, &format, &items, &after,
                         &data) != Success)
        continue;
      const bool ours = data && items == 1 && format == 32 && *reinterpret_cast<long*>(data) == pid;
      if (data) x.free(data);
      if (!ours) continue;
      XEvent event{};
      event.xclient.type = ClientMessage;
      event.xclient.window = children[i];
      event.xclient.message_type = protocols;
      event.xclient.format = 32;
      event.xclient.data.l[0] = static_cast<long>(delete_window);
      event.xclient.data.l[1] = CurrentTime;
      if (x.send_event(display, children[i], False, NoEventMask, &event)) ++asked;
    }
    if (children) x.free(children);
  }
  x.sync(display, False);
  x.close_display(display);
  return asked;
}

PageServer::PageServer(std::string html, const char* address) : html_(std::move(html)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  ::inet_pton(AF_INET, address, &addr.sin_addr);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd_, 16);
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

PageServer::~PageServer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
}

void PageServer::serve() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::string request;
    char buf[2048];
    // Read the request head (bounded in size and time), then answer and close.
    for (int i = 0; i < 50 && request.find("\r\n\r\n") == std::string::npos && request.size() < 65536; ++i) {
      pollfd q{c, POLLIN, 0};
      if (::poll(&q, 1, 100) <= 0) continue;
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      request.append(buf, static_cast<std::size_t>(n));
    }
    std::string response = fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
        html_.size(), html_);
    (void)!::send(c, response.data(), response.size(), MSG_NOSIGNAL);
    ::close(c);
  }
}

std::string WebDriver::fmt_base(int port) { return fmt::format("http://127.0.0.1:{}", port); }

Result<nlohmann::json> WebDriver::request(const std::string& method, const std::string& path,
                                          const nlohmann::json* body, long timeout_ms) {
  http::Request r;
  r.method = method;
  r.url = base_ + path;
  r.headers = {{"Content-Type", "application/json"}};
  if (body) r.body = body->dump();
  r.timeout = std::chrono::milliseconds(timeout_ms);
  r.connect_timeout = std::min(r.connect_timeout, r.timeout);
  r.body_limit = kAnswerLimit;
  http::Response answer = http_.send(r);
  if (!answer.ok()) return err(fmt::format("{} {}: {}", method, path, answer.error_text));
  auto j = nlohmann::json::parse(answer.body, nullptr, false);
  if (j.is_discarded()) return err(fmt::format("{} {}: not JSON: {}", method, path, answer.body));
  if (answer.status != 200) return err(fmt::format("{} {}: HTTP {}: {}", method, path, answer.status, answer.body));
  return j.contains("value") ? j["value"] : j;
}

bool WebDriver::wait_ready(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (request("GET", "/status", nullptr, 1000)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

Status WebDriver::new_session(const nlohmann::json& capabilities) {
  nlohmann::json body = {{"capabilities", {{"alwaysMatch", capabilities}}}};
  auto r = request("POST", "/session", &body, 90000);
  if (!r) return err(r.error());
  if (!r->contains("sessionId")) return err("no session id: " + r->dump());
  session_ = (*r)["sessionId"].get<std::string>();
  nlohmann::json timeouts = {{"script", 20000}, {"pageLoad", 30000}};
  auto t = request("POST", "/session/" + session_ + "/timeouts", &timeouts);
  if (!t) return err(t.error());
  return {};
}

Status WebDriver::delete_session() {
  if (session_.empty()) return {};
  auto r = request("DELETE", "/session/" + session_, nullptr, 30000);
  session_.clear();
  if (!r) return err(r.error());
  return {};
}

Status WebDriver::navigate(const std::string& url) {
  nlohmann::json body = {{"url", url}};
  auto r = request("POST", "/session/" + session_ + "/url", &body);
  if (!r) return err(r.error());
  return {};
}

Status WebDriver::close_window() {
  auto r = request("DELETE", "/session/" + session_ + "/window", nullptr);
  if (!r) return err(r.error());
  return {};
}

Result<std::string> WebDriver::current_url() {
  auto r = request("GET", "/session/" + session_ + "/url", nullptr);
  if (!r) return err(r.error());
  return r->is_string() ? r->get<std::string>() : r->dump();
}

Result<nlohmann::json> WebDriver::execute_async(const std::string& script, const nlohmann::json& args) {
  nlohmann::json body = {{"script", script}, {"args", args}};
  return request("POST", "/session/" + session_ + "/execute/async", &body);
}

namespace {
// The key under which W3C WebDriver hands out element references.
constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";
}  // namespace

Result<std::string> WebDriver::find_element(const std::string& css) {
  nlohmann::json body = {{"using", "css selector"}, {"value", css}};
  auto r = request("POST", "/session/" + session_ + "/element", &body);
  if (!r) return err(r.error());
  if (!r->is_object() || !r->contains(kElementKey)) return err("no element reference: " + r->dump());
  return (*r)[kElementKey].get<std::string>();
}

Status WebDriver::click(const std::string& element) {
  nlohmann::json body = nlohmann::json::object();
  auto r = request("POST", "/session/" + session_ + "/element/" + element + "/click", &body);
  if (!r) return err(r.error());
  return {};
}

Status WebDriver::send_keys(const std::string& element, const std::string& text) {
  nlohmann::json body = {{"text", text}};
  auto r = request("POST", "/session/" + session_ + "/element/" + element + "/value", &body);
  if (!r) return err(r.error());
  return {};
}

Status WebDriver::clear(const std::string& element) {
  nlohmann::json body = nlohmann::json::object();
  auto r = request("POST", "/session/" + session_ + "/element/" + element + "/clear", &body);
  if (!r) return err(r.error());
  return {};
}

Result<std::string> WebDriver::screenshot_png() {
  auto r = request("GET", "/session/" + session_ + "/screenshot", nullptr);
  if (!r) return err(r.error());
  if (!r->is_string()) return err("no screenshot: " + r->dump().substr(0, 200));
  // Standard base64, as the protocol sends it.
  const auto& text = r->get_ref<const std::string&>();
  std::string png(text.size() / 4 * 3 + 3, '\0');
  std::size_t size = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(png.data()), png.size(), text.data(), text.size(), "\r\n",
                        &size, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return err("the screenshot is not base64");
  png.resize(size);
  return png;
}

}  // namespace varnex::framework::testing
