/*
 * Runs real programs beside an integration test, works a desktop from outside and drives a
 * browser. ChildProcess::start is the base: the virtual display, the notification server and
 * run_capture build on it, and destroying the object stops the program's process group. The
 * window, key and screen functions each open a connection to a named display, do one step and
 * close it, while CoverWindow holds its connection for as long as its window stands. PageServer
 * answers HTTP from a thread of its own. WebDriver sends JSON through one request method, and its
 * page and element calls need a session from new_session first.
 */
#include "framework/integration/webdriver.h"
#include "common/fs/atomic_file.h"

#include <sodium.h>

#include <arpa/inet.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <zlib.h>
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
#include <fstream>
#include <sstream>
#include <thread>
#include <type_traits>

// Xlib's macros that clash with names of ours.
#undef Status

// POSIX leaves this declaration to the program; it is the base of the environment a child gets.
extern char** environ;

namespace varnex::framework::testing {

// Environment and arguments are built before the fork, since a child forked from a process with
// threads may make just async-signal-safe calls until it executes. Success means that the fork
// worked: a program that cannot be executed shows up later as exit code 127. argv[0] has to be a
// path, because execve does not search PATH.
Result<std::unique_ptr<ChildProcess>> ChildProcess::start(const std::vector<std::string>& argv,
                                                          const std::map<std::string, std::string>& extra_env,
                                                          int keep_fd, const std::string& log_path) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    // An inherited entry that extra_env replaces is left out, so the name occurs once in the
    // child's environment. With DISPLAY=:0 inherited and DISPLAY=:5 given, the child sees :5.
    if (eq != std::string::npos && extra_env.count(entry.substr(0, eq))) continue;
    env_text.push_back(entry);
  }
  for (const auto& [k, v] : extra_env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  // execve takes pointers to writable characters, hence the copy. The pointers lead into these
  // strings, so neither the strings nor their vector may change once the pointers are taken.
  std::vector<std::string> argv_copy = argv;
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) return err(std::strerror(errno));
  // Parent and child both call setpgid, so the group exists whichever of them runs first. The
  // destructor signals the negative pid and depends on that group.
  if (pid == 0) {
    ::setpgid(0, 0);
    // Standard output and error share one log, opened for appending, so repeated starts with the
    // same path add to it. Without a path, or when it cannot be opened, the child keeps the
    // parent's streams.
    if (!log_path.empty()) {
      int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::close(fd);
      }
    }
    // Keeps the test's pipes and sockets out of the child; an inherited write end would hold back
    // the end of file its reader waits for. keep_fd is the exception, and -1 makes none.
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

// waitpid gives 0 while the program runs. The call that finds it ended also reaps it, and later
// calls get -1, which reads as not running too.
bool ChildProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  return ::waitpid(pid_, &status, WNOHANG) == 0;
}

// Asks the whole group to end, waits up to 50 × 100 ms = 5 s for the leader, then kills the group.
// The SIGKILL is sent even when the leader went quietly, because helpers it started may still be
// alive.
ChildProcess::~ChildProcess() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  for (int i = 0; i < 50; ++i) {
    int status = 0;
    // Not 0 also covers -1, the answer when running() or run_capture has already reaped the
    // program, so no time is lost waiting for it.
    if (::waitpid(pid_, &status, WNOHANG) != 0) break;
    ::usleep(100000);
  }
  ::kill(-pid_, SIGKILL);
  int status = 0;
  ::waitpid(pid_, &status, WNOHANG);
}

// The first match in PATH order wins, and an empty string means not found. Callers test for that
// before starting anything, as ChildProcess needs a full path.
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

// Binding to port 0 lets the kernel choose, and getsockname reads the choice back. The socket is
// closed before returning, so the number is not reserved and should be used soon.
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

namespace {

// One start of Xvfb, which says its display number through a pipe; empty when it ended or stayed silent.
Result<std::pair<std::unique_ptr<ChildProcess>, std::string>> start_xvfb(const std::string& xvfb,
                                                                         const std::string& log_path) {
  // The server writes to the second descriptor, named by number on its command line and spared by
  // keep_fd. The parent closes its own copy right after the start; otherwise the read below would
  // never see end of file when the server dies.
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
  // The number may come in pieces, so reading goes on until a newline, end of file or 20 s.
  // Polling in steps of 200 ms lets the deadline be noticed while the server is silent.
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
  // An empty number is still a success here: the caller tells a lost race from a silent server and
  // decides whether to start again.
  return std::make_pair(std::move(*child), number);
}

}  // namespace

// Servers started side by side (each test in a network namespace of its own) share /tmp, where each picks a
// display number and compiles its keymap: now and then one of them loses that race and ends at once. Such a
// start is made again; a server that keeps failing is reported with its log.
Result<std::unique_ptr<VirtualDisplay>> VirtualDisplay::start(const std::string& log_path) {
  std::string xvfb = find_program("Xvfb");
  if (xvfb.empty()) return err("Xvfb not found");
  constexpr int kStarts = 5;
  for (int attempt = 1;; ++attempt) {
    const auto began = std::chrono::steady_clock::now();
    auto started = start_xvfb(xvfb, log_path);
    if (!started) return err(started.error());
    // These names refer into the result, so moving child out below takes the process from there.
    auto& [child, number] = *started;
    if (!number.empty()) {
      auto d = std::make_unique<VirtualDisplay>();
      d->process_ = std::move(child);
      // Display names start with a colon: the number 99 becomes ":99".
      d->display_ = ":" + number;
      return d;
    }
    // It ended (its pipe closed) rather than staying silent until the wait gave up.
    const bool ended = std::chrono::steady_clock::now() - began < std::chrono::seconds(10);
    // Stops the process before its log is read, so that what it wrote on the way out is included.
    child.reset();
    // A server that died closes the pipe early, while a silent one uses up the 20 s wait, so 10 s
    // separates the two. A silent one is not retried, as each further try could cost another 20 s.
    if (!ended || attempt == kStarts) {
      std::string log;
      (void)fs::read_file(log_path, log);
      return err("Xvfb did not report a display: " + log);
    }
    // The pause grows with each try: 50, 100, 150 and 200 ms after the first four. The fifth
    // failure returns above.
    std::this_thread::sleep_for(std::chrono::milliseconds(50 * attempt));
  }
}

namespace {

// libX11 is loaded at run time: the tests link no X library of their own.
struct XLib {
  void* handle = nullptr;
  // decltype takes the function's type from the header without using the function, so no symbol is
  // left for the linker to resolve.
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
  decltype(&XGetInputFocus) get_input_focus = nullptr;
  decltype(&XSetInputFocus) set_input_focus = nullptr;
  decltype(&XCreateSimpleWindow) create_simple_window = nullptr;
  decltype(&XMapRaised) map_raised = nullptr;
  decltype(&XDestroyWindow) destroy_window = nullptr;
  decltype(&XDefaultScreen) default_screen = nullptr;
  decltype(&XDisplayWidth) display_width = nullptr;
  decltype(&XDisplayHeight) display_height = nullptr;
  decltype(&XStoreName) store_name = nullptr;
  decltype(&XFetchName) fetch_name = nullptr;
  decltype(&XRaiseWindow) raise_window = nullptr;
  decltype(&XKeysymToKeycode) keysym_to_keycode = nullptr;
  decltype(&XStringToKeysym) string_to_keysym = nullptr;
  decltype(&XkbKeycodeToKeysym) keycode_to_keysym = nullptr;
  decltype(&XGetImage) get_image = nullptr;

  // True means that every pointer above is set; after false none of them may be called. The chain
  // stops at the first name the library lacks.
  bool load() {
    handle = ::dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (!handle) return false;
    // The pointer comes by reference, so its own declared type picks the cast and a name cannot be
    // stored with another entry's signature.
    auto sym = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(handle, name));
      return fn != nullptr;
    };
    return sym(open_display, "XOpenDisplay") && sym(close_display, "XCloseDisplay") &&
           sym(default_root, "XDefaultRootWindow") && sym(intern_atom, "XInternAtom") &&
           sym(query_tree, "XQueryTree") && sym(get_attributes, "XGetWindowAttributes") &&
           sym(get_property, "XGetWindowProperty") && sym(send_event, "XSendEvent") && sym(sync, "XSync") &&
           sym(free, "XFree") && sym(get_input_focus, "XGetInputFocus") &&
           sym(set_input_focus, "XSetInputFocus") && sym(create_simple_window, "XCreateSimpleWindow") &&
           sym(map_raised, "XMapRaised") && sym(destroy_window, "XDestroyWindow") &&
           sym(default_screen, "XDefaultScreen") && sym(display_width, "XDisplayWidth") &&
           sym(display_height, "XDisplayHeight") && sym(store_name, "XStoreName") &&
           sym(fetch_name, "XFetchName") && sym(raise_window, "XRaiseWindow") &&
           sym(keysym_to_keycode, "XKeysymToKeycode") && sym(string_to_keysym, "XStringToKeysym") &&
           sym(keycode_to_keysym, "XkbKeycodeToKeysym") && sym(get_image, "XGetImage");
  }
  // Unloading makes the pointers invalid, so a display has to be closed before its XLib goes.
  ~XLib() {
    if (handle) ::dlclose(handle);
  }
};

}  // namespace

// Asks politely, as a window manager's close button does, and does not wait for the window to go.
// The result counts the windows asked; 0 means that the process has no viewable top-level window
// carrying its pid.
Result<int> request_window_close(const std::string& display_name, int pid) {
  XLib x;
  if (!x.load()) return err(std::string("libX11 is not available: ") + ::dlerror());
  Display* display = x.open_display(display_name.c_str());
  if (!display) return err("cannot open display " + display_name);
  // True looks the atom up without creating it. None then means that no client has ever used the
  // name, so no window can carry a pid and the search is skipped.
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
      // Toolkits keep hidden helper windows under the root as well, and those must not be asked or
      // counted.
      if (!x.get_attributes(display, children[i], &attributes) || attributes.map_state != IsViewable) continue;
      Atom type = 0;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* data = nullptr;
      if (x.get_property(display, children[i], pid_atom, 0, 1, False, AnyPropertyType, &type, &format, &items, &after,
                         &data) != Success)
        continue;
      // Xlib hands over 32-bit items as longs, even where a long has 64 bits, so the data is read
      // as a long and not as an int. The comparison comes before the free because it reads that
      // memory.
      const bool ours = data && items == 1 && format == 32 && *reinterpret_cast<long*>(data) == pid;
      if (data) x.free(data);
      if (!ours) continue;
      // The message a program expects from a window manager: type WM_PROTOCOLS, with
      // WM_DELETE_WINDOW in the first slot and a timestamp in the second. With an empty event mask
      // it goes to the client that created the window.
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

namespace {

// One connection to a display, for one step of a test; closed when the step ends.
struct XConnection {
  XLib x;
  Display* display = nullptr;
  std::string error;
  // A failure does not throw: display stays null and error says why. Callers check display first,
  // since the methods below use it unchecked.
  explicit XConnection(const std::string& name) {
    if (!x.load()) {
      error = std::string("libX11 is not available: ") + ::dlerror();
      return;
    }
    display = x.open_display(name.c_str());
    if (!display) error = "cannot open display " + name;
  }
  // This body runs before the member x is destroyed, so the display is closed while libX11 is
  // still loaded.
  ~XConnection() {
    if (display) x.close_display(display);
  }
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;

  // A property of 32-bit items (longs in Xlib's hands) or of 8-bit text; empty when it is not there.
  std::vector<long> longs(Window w, const char* name, long max_items = 1 << 22) {
    std::vector<long> out;
    const Atom atom = x.intern_atom(display, name, True);
    // A name the server has never seen cannot be on a window, so the property request is spared.
    if (atom == None) return out;
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (x.get_property(display, w, atom, 0, max_items, False, AnyPropertyType, &type, &format, &items, &after,
                       &data) != Success)
      return out;
    // Properties of another width are treated as absent, because their bytes would be misread as
    // longs.
    if (data && format == 32) out.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + items);
    if (data) x.free(data);
    return out;
  }
  std::string text(Window w, const char* name) {
    const Atom atom = x.intern_atom(display, name, True);
    if (atom == None) return {};
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    std::string out;
    // The length is counted in units of 32 bits, so 4096 allows 16384 bytes of text; a longer
    // property is cut there.
    if (x.get_property(display, w, atom, 0, 4096, False, AnyPropertyType, &type, &format, &items, &after, &data) ==
            Success &&
        data && format == 8)
      out.assign(reinterpret_cast<char*>(data), items);
    if (data) x.free(data);
    return out;
  }
  // Prefers the UTF-8 name of newer toolkits and falls back to the older property when that is
  // missing or empty.
  std::string title(Window w) {
    std::string t = text(w, "_NET_WM_NAME");
    return t.empty() ? text(w, "WM_NAME") : t;
  }
  // The root's children, bottom to top.
  std::vector<Window> top_levels() {
    std::vector<Window> out;
    Window root = x.default_root(display), root_out = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!x.query_tree(display, root, &root_out, &parent, &children, &count)) return out;
    // The server lists children in stacking order and the copy keeps it; stacking() takes the last
    // viewable one as the top.
    out.assign(children, children + count);
    if (children) x.free(children);
    return out;
  }
  bool viewable(Window w) {
    XWindowAttributes attributes;
    return x.get_attributes(display, w, &attributes) && attributes.map_state == IsViewable;
  }
  // The top-level window (a child of the root) that holds `w`.
  Window top_level_of(Window w) {
    const Window root = x.default_root(display);
    // Toolkits often put the focus on an inner window, so this climbs until the parent is the
    // root. No focus (0), the root itself and PointerRoot belong to no top-level window and give
    // 0.
    while (w != 0 && w != root && w != PointerRoot) {
      Window root_out = 0, parent = 0;
      Window* children = nullptr;
      unsigned count = 0;
      if (!x.query_tree(display, w, &root_out, &parent, &children, &count)) return 0;
      if (children) x.free(children);
      if (parent == root) return w;
      w = parent;
    }
    return 0;
  }
  // The first viewable window, depth first from the root, whose name is `title` (0 when none is shown).
  Window find(const std::string& title) { return find_below(x.default_root(display), title); }

  Window find_below(Window window, const std::string& title) {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    // Also the way out when the window cannot be queried: that branch counts as holding no match.
    if (!x.query_tree(display, window, &root, &parent, &children, &count)) return 0;
    Window found = 0;
    for (unsigned i = 0; i < count && !found; ++i) {
      // A window below an unviewable one cannot be viewable either, so its whole branch is passed
      // over.
      if (!viewable(children[i])) continue;
      char* name = nullptr;
      if (x.fetch_name(display, children[i], &name) && name) {
        if (title == name) found = children[i];
        x.free(name);
      }
      // The child's own name is tried before its descendants, so an outer window wins over an
      // inner one with the same title.
      if (!found) found = find_below(children[i], title);
    }
    if (children) x.free(children);
    return found;
  }
};

// The X test extension's key press, loaded at run time like libX11.
using FakeKeyEvent = int (*)(Display*, unsigned int, int, unsigned long);
FakeKeyEvent fake_key_event() {
  // Opened on the first call and kept for the life of the process, so the function pointer stays
  // good. A missing library gives null on each call, and press_together then reports false.
  static void* handle = ::dlopen("libXtst.so.6", RTLD_NOW | RTLD_LOCAL);
  return handle ? reinterpret_cast<FakeKeyEvent>(::dlsym(handle, "XTestFakeKeyEvent")) : nullptr;
}

// Presses the keys in order and lets them go in reverse (a modifier and its key); false when one has no key.
bool press_together(XConnection& c, const std::vector<KeySym>& keys) {
  const FakeKeyEvent fake = fake_key_event();
  if (!fake) return false;
  // All codes are found before the first press. Otherwise an unknown key after a modifier would
  // leave the modifier held down for whatever is typed next.
  std::vector<unsigned> codes;
  for (KeySym k : keys) {
    const unsigned code = c.x.keysym_to_keycode(c.display, k);
    if (code == 0) return false;
    codes.push_back(code);
  }
  // For Control and A: Control down, A down, A up, Control up. The last argument is a delay in
  // milliseconds, and CurrentTime is 0, so there is none.
  for (unsigned code : codes) fake(c.display, code, True, CurrentTime);
  for (auto it = codes.rbegin(); it != codes.rend(); ++it) fake(c.display, *it, False, CurrentTime);
  c.x.sync(c.display, False);
  // A person's pace: a toolkit that redraws between keys sees each one.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return true;
}

// PNG numbers have the high byte first: 1280, or 0x500, becomes the bytes 00 00 05 00.
void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// A chunk is length, type, data and checksum. The length counts the data alone, while the checksum
// covers type and data, which is why those two are joined first. The type has to be four
// characters.
void put_chunk(std::string& png, const char* type, const std::string& data) {
  put_u32(png, static_cast<std::uint32_t>(data.size()));
  const std::string typed = std::string(type, 4) + data;
  png += typed;
  put_u32(png, static_cast<std::uint32_t>(
                   ::crc32(0, reinterpret_cast<const Bytef*>(typed.data()), static_cast<uInt>(typed.size()))));
}

// The lowest set bit's position of a colour mask, and the mask's value there.
int mask_shift(unsigned long mask) {
  // The mask 0xFF0000 gives 16 and 0xFF gives 0. An empty mask would never show a set bit, so it
  // is tested first and gives 0.
  int shift = 0;
  while (mask && !(mask & 1)) {
    mask >>= 1;
    ++shift;
  }
  return shift;
}

// An open display with libX11 loaded; closed with the object.

// Runs a program to its end (bounded) with extra environment variables: its exit code and standard output.
Result<std::pair<int, std::string>> run_capture(const std::vector<std::string>& argv,
                                                const std::map<std::string, std::string>& extra_env,
                                                std::chrono::seconds limit = std::chrono::seconds(20)) {
  // Both output streams go to a temporary file. Unlike a pipe it cannot fill up and block the
  // program, so nothing has to be read until the program has ended.
  char path[] = "/tmp/varnex-capture-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return err(std::strerror(errno));
  ::close(fd);
  auto child = ChildProcess::start(argv, extra_env, -1, path);
  if (!child) {
    ::unlink(path);
    return err(child.error());
  }
  // Checks every 20 ms. When the limit passes, the error return below destroys the child object,
  // which stops the program.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = -1;
  bool ended = false;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid((*child)->pid(), &status, WNOHANG) == (*child)->pid()) {
      ended = true;
      break;
    }
    ::usleep(20000);
  }
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  ::unlink(path);
  if (!ended) return err(fmt::format("{} did not end within {} s", argv[0], limit.count()));
  // A program ended by a signal has no exit code and is reported as -1; one that could not be
  // executed gives 127.
  return std::make_pair(WIFEXITED(status) ? WEXITSTATUS(status) : -1, text.str());
}

}  // namespace

// False means that the display was searched and has no such viewable window; a display that cannot
// be opened is an error instead.
Result<bool> window_shown(const std::string& display, const std::string& title) {
  XConnection c(display);
  if (!c.display) return err(c.error);
  return c.find(title) != 0;
}

// find returns viewable windows, which setting the focus requires: the server answers a request
// for an unviewable window with an error. The sync makes the change take effect before the
// connection closes.
Status focus_window(const std::string& display, const std::string& title) {
  XConnection c(display);
  if (!c.display) return err(c.error);
  const Window window = c.find(title);
  if (!window) return err("no window titled \"" + title + "\" is shown");
  c.x.raise_window(c.display, window);
  c.x.set_input_focus(c.display, window, RevertToParent, CurrentTime);
  c.x.sync(c.display, False);
  return {};
}

// Types into whatever window has the focus, so focus_window usually comes first. It stops at the
// first character it cannot type, and those before it have been typed by then.
Status type_text(const std::string& display, const std::string& text) {
  XConnection c(display);
  if (!c.display) return err(c.error);
  const KeySym shift = c.x.string_to_keysym("Shift_L");
  for (char ch : text) {
    // Control characters, newline among them, are refused; press_key is the way to send Return.
    // Bytes from 0x80 up fail one of the two tests whether char is signed or not.
    if (ch < 0x20 || ch > 0x7E) return err(fmt::format("cannot type the byte {:#04x}", static_cast<unsigned char>(ch)));
    // Printable ASCII characters are their own key symbols.
    const KeySym key = static_cast<KeySym>(static_cast<unsigned char>(ch));
    const unsigned code = c.x.keysym_to_keycode(c.display, key);
    if (code == 0) return err(fmt::format("no key types '{}'", ch));
    // Compares with what the key gives unshifted. For 'A' the key gives 'a', so Shift is added;
    // for 'a' the two agree and the key goes alone.
    const bool shifted = c.x.keycode_to_keysym(c.display, static_cast<KeyCode>(code), 0, 0) != key;
    if (!press_together(c, shifted ? std::vector<KeySym>{shift, key} : std::vector<KeySym>{key}))
      return err(fmt::format("cannot type '{}' (is libXtst installed?)", ch));
  }
  return {};
}

// "ctrl+shift+t" is split at the plus signs into three keys held together. Three short names are
// translated; the rest have to be X key names such as Return or Tab. The plus key is written
// "plus", since the sign itself separates.
Status press_key(const std::string& display, const std::string& combination) {
  XConnection c(display);
  if (!c.display) return err(c.error);
  std::vector<KeySym> keys;
  std::stringstream parts(combination);
  for (std::string part; std::getline(parts, part, '+');) {
    if (part == "ctrl") part = "Control_L";
    else if (part == "shift") part = "Shift_L";
    else if (part == "alt") part = "Alt_L";
    const KeySym key = c.x.string_to_keysym(part.c_str());
    if (key == NoSymbol) return err("no key is named " + part);
    keys.push_back(key);
  }
  // An empty combination yields no keys and is an error, not a press of nothing.
  if (keys.empty() || !press_together(c, keys)) return err("cannot press " + combination);
  return {};
}

// Reads the root window's pixels, turns them into RGB rows, packs those with zlib and wraps the
// result in the three chunks a minimal PNG needs: header, data and end.
Result<std::string> screen_png(const std::string& display) {
  XConnection c(display);
  if (!c.display) return err(c.error);
  const int screen = c.x.default_screen(c.display);
  const int width = c.x.display_width(c.display, screen), height = c.x.display_height(c.display, screen);
  XImage* image =
      c.x.get_image(c.display, c.x.default_root(c.display), 0, 0, static_cast<unsigned>(width),
                      static_cast<unsigned>(height), AllPlanes, ZPixmap);
  if (!image) return err("cannot read the screen of " + display);
  std::string rows;
  // Each row has one filter byte and three bytes per pixel: 1280 × 1024 makes 1024 rows of 3841
  // bytes, 3933184 in all.
  rows.reserve(static_cast<std::size_t>(height) * (static_cast<std::size_t>(width) * 3 + 1));
  // Shifting a masked value down yields a byte when the mask is eight bits wide, as on the 24-bit
  // screen that start_xvfb asks for.
  const int rs = mask_shift(image->red_mask), gs = mask_shift(image->green_mask), bs = mask_shift(image->blue_mask);
  for (int y = 0; y < height; ++y) {
    rows.push_back('\0');  // no filter
    for (int x = 0; x < width; ++x) {
      // With the usual masks a pixel of 0x336699 gives 0x33, 0x66 and 0x99. The image's own
      // function table is called, as Xlib's pixel macros do, so no further symbol has to be
      // loaded.
      const unsigned long pixel = image->f.get_pixel(image, x, y);
      rows.push_back(static_cast<char>((pixel & image->red_mask) >> rs));
      rows.push_back(static_cast<char>((pixel & image->green_mask) >> gs));
      rows.push_back(static_cast<char>((pixel & image->blue_mask) >> bs));
    }
  }
  // Frees the pixel memory together with the image, so it comes after the last pixel is read.
  image->f.destroy_image(image);

  // packed_size goes in as the room available, the worst case for this input, and comes out as the
  // length used; the string is cut to it afterwards.
  uLongf packed_size = ::compressBound(static_cast<uLong>(rows.size()));
  std::string packed(packed_size, '\0');
  if (::compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(rows.data()),
                  static_cast<uLong>(rows.size()), Z_BEST_SPEED) != Z_OK)
    return err("cannot compress the screen's picture");
  packed.resize(packed_size);

  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string header;
  put_u32(header, static_cast<std::uint32_t>(width));
  put_u32(header, static_cast<std::uint32_t>(height));
  // The length is given because the zero bytes would end an ordinary C string. With width and
  // height the header has the 13 bytes PNG prescribes.
  header += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits per channel, RGB, no interlace
  put_chunk(png, "IHDR", header);
  put_chunk(png, "IDAT", packed);
  put_chunk(png, "IEND", "");
  return png;
}

// The property is a row of images, each width, height and then its pixels. A 2 × 1 icon takes four
// items, so the next one starts at index 4. A window without the property gives an empty list, not
// an error.
Result<std::vector<WindowIcon>> window_icons(const std::string& display_name, unsigned long window) {
  XConnection c(display_name);
  if (!c.display) return err(c.error);
  const auto data = c.longs(window, "_NET_WM_ICON");
  std::vector<WindowIcon> icons;
  for (std::size_t at = 0; at + 2 <= data.size();) {
    WindowIcon icon;
    icon.width = static_cast<int>(data[at]);
    icon.height = static_cast<int>(data[at + 1]);
    const std::size_t n = static_cast<std::size_t>(icon.width) * static_cast<std::size_t>(icon.height);
    // A size that is not positive, or that reaches past the data, ends the reading before any of
    // its pixels is touched. The icons already read are kept.
    if (icon.width <= 0 || icon.height <= 0 || at + 2 + n > data.size()) break;
    // A long may have 64 bits; the cast keeps the low 32, which hold the ARGB value.
    for (std::size_t i = 0; i < n; ++i) icon.argb.push_back(static_cast<std::uint32_t>(data[at + 2 + i]));
    icons.push_back(std::move(icon));
    at += 2 + n;
  }
  return icons;
}

// A pid of 0 and an empty title each switch their filter off. The result runs from bottom to top
// of the stack. With a pid given, a window that does not state its owner is left out.
Result<std::vector<unsigned long>> shown_windows(const std::string& display_name, int pid, const std::string& title) {
  XConnection c(display_name);
  if (!c.display) return err(c.error);
  std::vector<unsigned long> out;
  for (const Window w : c.top_levels()) {
    if (!c.viewable(w)) continue;
    if (pid != 0) {
      const auto owner = c.longs(w, "_NET_WM_PID");
      if (owner.size() != 1 || owner[0] != pid) continue;
    }
    if (!title.empty() && c.title(w) != title) continue;
    out.push_back(w);
  }
  return out;
}

// Looks every 50 ms and at least once, even with a timeout of 0. The result is 0 when the deadline
// finds no match, several matches or an unreachable display, so a caller cannot tell these apart.
unsigned long one_shown_window(const std::string& display, int pid, const std::string& title,
                               std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto shown = shown_windows(display, pid, title); shown && shown->size() == 1) return shown->front();
    if (std::chrono::steady_clock::now() >= deadline) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

Result<Stacking> stacking(const std::string& display_name) {
  XConnection c(display_name);
  if (!c.display) return err(c.error);
  Stacking s;
  for (const Window w : c.top_levels())
    if (c.viewable(w)) s.top = w;
  // The focus may be on an inner window. It is traced up to its top-level window so that it can be
  // compared with top.
  Window focus = 0;
  int revert = 0;
  c.x.get_input_focus(c.display, &focus, &revert);
  s.focused = c.top_level_of(focus);
  return s;
}

// Gives the unnamed-namespace type a name that belongs to CoverWindow, so the class can own a
// connection without its users seeing Xlib.
struct CoverWindow::Connection : XConnection {
  using XConnection::XConnection;
};

// Covers the whole screen with a plain window of another client and gives it the focus, so a test
// can see what its program does when it is behind. The window stays until the returned object is
// destroyed.
Result<std::unique_ptr<CoverWindow>> CoverWindow::open(const std::string& display_name) {
  auto cover = std::unique_ptr<CoverWindow>(new CoverWindow());
  cover->connection_ = std::make_unique<Connection>(display_name);
  auto& c = *cover->connection_;
  if (!c.display) return err(c.error);
  const int screen = c.x.default_screen(c.display);
  const Window w = c.x.create_simple_window(c.display, c.x.default_root(c.display), 0, 0,
                                            static_cast<unsigned>(c.x.display_width(c.display, screen)),
                                            static_cast<unsigned>(c.x.display_height(c.display, screen)), 0, 0,
                                            0x5a5a5a);
  c.x.store_name(c.display, w, "another program");
  c.x.map_raised(c.display, w);
  c.x.sync(c.display, False);
  // Mapping need not be finished when the sync returns if a window manager steps in, and focusing
  // an unviewable window is an X error. Hence the wait, at most 100 × 20 ms = 2 s.
  for (int i = 0; i < 100 && !c.viewable(w); ++i) ::usleep(20000);
  c.x.set_input_focus(c.display, w, RevertToParent, CurrentTime);
  c.x.sync(c.display, False);
  cover->window_ = w;
  return cover;
}

// The window goes while its connection is still open; the connection closes afterwards with the
// member. A failed open leaves no display, which the checks allow for.
CoverWindow::~CoverWindow() {
  if (connection_ && connection_->display && window_) {
    connection_->x.destroy_window(connection_->display, window_);
    connection_->x.sync(connection_->display, False);
  }
}

// The picture is complete before the file is opened, so a failed capture leaves an earlier file as
// it was. The flush brings out write errors that buffering would hide.
Status screenshot_display(const std::string& display, const std::string& png_path) {
  auto png = screen_png(display);
  if (!png) return err(png.error());
  std::ofstream out(png_path, std::ios::binary | std::ios::trunc);
  out << *png;
  if (!out.flush()) return err("cannot write " + png_path);
  return {};
}

// Checks the programs first, then starts the bus and, on request, dunst, which needs the bus to
// connect to. An error on the way destroys the half-built server and so stops what was already
// running. Without dunst the result is a bus on which nobody shows notifications.
Result<std::unique_ptr<NotificationServer>> NotificationServer::start(const std::string& display,
                                                                      const std::string& folder, bool with_dunst) {
  const std::string bus = find_program("dbus-daemon");
  if (bus.empty()) return err("dbus-daemon is not installed (package dbus-daemon)");
  const std::string dunst = find_program("dunst");
  if (with_dunst && (dunst.empty() || find_program("dunstctl").empty()))
    return err("dunst is not installed (package dunst)");
  auto server = std::unique_ptr<NotificationServer>(new NotificationServer());
  server->display_ = display;
  server->folder_ = folder;
  const std::filesystem::path dir(folder);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // No service folders: nothing on this bus is started for the asking, so a notification server is there only
  // when one was started.
  std::ofstream(dir / "session-bus.conf")
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen><auth>EXTERNAL</auth>\n"
         "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
         "<allow own=\"*\"/></policy></busconfig>\n";
  const auto socket = dir / "session-bus";
  // The socket's path is chosen here, so the address is known without asking the daemon. On the
  // command line it overrides the listen entry in the configuration.
  server->address_ = "unix:path=" + socket.string();
  auto started = ChildProcess::start({bus, "--config-file=" + (dir / "session-bus.conf").string(),
                                      "--address=" + server->address_, "--nofork"},
                                     {}, -1, (dir / "session-bus.log").string());
  if (!started) return err(started.error());
  server->bus_ = std::move(*started);
  // The socket file is the sign that the daemon listens; it gets 250 × 20 ms = 5 s. With --nofork
  // the daemon stays the very process that the destructor stops.
  for (int i = 0; i < 250 && !std::filesystem::exists(socket, ec); ++i) ::usleep(20000);
  if (!std::filesystem::exists(socket, ec)) return err("the session bus did not come up");
  if (!with_dunst) return server;

  // The server's defaults, not a user's configuration; notifications stay until closed.
  std::ofstream(dir / "dunstrc") << "[global]\n    follow = none\n[urgency_normal]\n    timeout = 0\n";
  auto shown = ChildProcess::start({dunst, "-config", (dir / "dunstrc").string()},
                                   {{"DISPLAY", display}, {"DBUS_SESSION_BUS_ADDRESS", server->address_}}, -1,
                                   (dir / "dunst.log").string());
  if (!shown) return err(shown.error());
  server->dunst_ = std::move(*shown);
  // A count can be had once dunst answers on the bus, so displayed() doubles as the readiness
  // test. The pauses add up to 10 s, and the runs of dunstctl come on top.
  for (int i = 0; i < 250; ++i) {
    if (server->displayed()) return server;
    ::usleep(40000);
  }
  return err("dunst did not take the notification service's name; its log: " + (dir / "dunst.log").string());
}

// The client goes before the bus, so dunst can end in order rather than lose its connection.
NotificationServer::~NotificationServer() {
  dunst_.reset();
  bus_.reset();
}

// Runs the control program with this server's bus and display in its environment, so it does not
// reach the user's own notification service. An exit code other than 0 becomes an error that
// carries the output.
Result<std::string> NotificationServer::dunstctl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{find_program("dunstctl")};
  argv.insert(argv.end(), args.begin(), args.end());
  auto ran = run_capture(argv, {{"DISPLAY", display_}, {"DBUS_SESSION_BUS_ADDRESS", address_}});
  if (!ran) return err(ran.error());
  if (ran->first != 0) return err("dunstctl failed: " + ran->second);
  return ran->second;
}

Result<int> NotificationServer::displayed() {
  auto count = dunstctl({"count", "displayed"});
  if (!count) return err(count.error());
  try {
    // stoi stops at the newline after the number, so "1\n" gives 1. Output without a leading
    // number throws and is reported with its text.
    return std::stoi(*count);
  } catch (const std::exception&) {
    return err("dunstctl count: " + *count);
  }
}

// dunst moves a notification into its history when it closes, so everything shown is closed first.
// Ask displayed() before this, as it counts what is still on the screen.
Result<std::vector<NotificationServer::Shown>> NotificationServer::history() {
  if (auto closed = dunstctl({"close-all"}); !closed) return err(closed.error());
  auto text = dunstctl({"history"});
  if (!text) return err(text.error());
  auto j = nlohmann::json::parse(*text, nullptr, false);
  // "data" is an array of lists, and the first one holds the notifications. Parsing without
  // exceptions turns bad output into this error instead of a throw.
  if (j.is_discarded() || !j.contains("data") || !j["data"].is_array() || j["data"].empty())
    return err("dunstctl history: " + *text);
  std::vector<Shown> out;
  // Each property is itself an object with its value under "data". One that is missing or not text
  // reads as an empty string.
  auto field = [](const nlohmann::json& n, const char* name) {
    return n.contains(name) && n[name].contains("data") && n[name]["data"].is_string()
               ? n[name]["data"].get<std::string>()
               : std::string();
  };
  for (const auto& n : j["data"][0]) out.push_back({field(n, "appname"), field(n, "summary"), field(n, "body")});
  return out;
}

// The address structure leaves the port at 0, so the kernel picks a free one and getsockname reads
// it back. The socket listens before the thread starts, so a client that connects at once waits in
// the queue and is not refused.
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

// The thread is joined before the socket is closed, since serve() still polls it. An idle server
// notices stop_ within about 100 ms; one reading a slow request finishes that first.
PageServer::~PageServer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
}

// Serves one connection after another and gives the same page whatever the path or method. The
// short poll is what lets the loop look at stop_ while nobody connects.
void PageServer::serve() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // The head is collected just to find its end, the empty line; its content is not looked at. 50
    // rounds of 100 ms allow a silent client about 5 s.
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
    // The page goes in as an argument, not as part of the format, so braces in its scripts are
    // left alone. Its length is counted in bytes, as HTTP wants.
    std::string response = fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
        html_.size(), html_);
    (void)!::send(c, response.data(), response.size(), MSG_NOSIGNAL);
    ::close(c);
  }
}

std::string WebDriver::fmt_base(int port) { return fmt::format("http://127.0.0.1:{}", port); }

// The one path to the driver for all methods below. Transport failures, answers that are not JSON
// and statuses other than 200 become errors naming method and path; otherwise the protocol's
// "value" wrapper is taken off.
Result<nlohmann::json> WebDriver::request(const std::string& method, const std::string& path,
                                          const nlohmann::json* body, long timeout_ms) {
  http::Request r;
  r.method = method;
  r.url = base_ + path;
  r.headers = {{"Content-Type", "application/json"}};
  if (body) r.body = body->dump();
  r.timeout = std::chrono::milliseconds(timeout_ms);
  // Connecting may not take longer than the whole request: wait_ready's limit of 1000 ms also caps
  // the connection.
  r.connect_timeout = std::min(r.connect_timeout, r.timeout);
  r.body_limit = kAnswerLimit;
  http::Response answer = http_.send(r);
  if (!answer.ok()) return err(fmt::format("{} {}: {}", method, path, answer.error_text));
  auto j = nlohmann::json::parse(answer.body, nullptr, false);
  if (j.is_discarded()) return err(fmt::format("{} {}: not JSON: {}", method, path, answer.body));
  if (answer.status != 200) return err(fmt::format("{} {}: HTTP {}: {}", method, path, answer.status, answer.body));
  // An answer without the wrapper is returned whole.
  return j.contains("value") ? j["value"] : j;
}

// Any successful answer to the status request counts. An attempt begun just before the deadline
// can run on for its own second, so the wait may end a little late.
bool WebDriver::wait_ready(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (request("GET", "/status", nullptr, 1000)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// The answer may take 90 s because the driver launches the browser and the program before it
// replies.
Status WebDriver::new_session(const nlohmann::json& capabilities) {
  nlohmann::json body = {{"capabilities", {{"alwaysMatch", capabilities}}}};
  auto r = request("POST", "/session", &body, 90000);
  if (!r) return err(r.error());
  if (!r->contains("sessionId")) return err("no session id: " + r->dump());
  // Stored before the timeouts are set, so delete_session can still end the session when that
  // second request fails.
  session_ = (*r)["sessionId"].get<std::string>();
  // In milliseconds: 20 s for an asynchronous script and 30 s for a page to load.
  nlohmann::json timeouts = {{"script", 20000}, {"pageLoad", 30000}};
  auto t = request("POST", "/session/" + session_ + "/timeouts", &timeouts);
  if (!t) return err(t.error());
  return {};
}

// Without a session this succeeds and sends nothing, so it can be called twice. The id is
// forgotten even when the driver reports an error, and a repeat does not reach for a dead session.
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

// session_ stays set, so the session is still to be ended with delete_session.
Status WebDriver::close_window() {
  auto r = request("DELETE", "/session/" + session_ + "/window", nullptr);
  if (!r) return err(r.error());
  return {};
}

Result<std::string> WebDriver::current_url() {
  auto r = request("GET", "/session/" + session_ + "/url", nullptr);
  if (!r) return err(r.error());
  // A value that is not text is returned as its JSON, so null reads as "null".
  return r->is_string() ? r->get<std::string>() : r->dump();
}

// The driver adds a callback after the given arguments, and the script hands its result to that
// callback. One that never calls it fails after the script timeout set in new_session. args has to
// be a JSON array.
Result<nlohmann::json> WebDriver::execute_async(const std::string& script, const nlohmann::json& args) {
  nlohmann::json body = {{"script", script}, {"args", args}};
  return request("POST", "/session/" + session_ + "/execute/async", &body);
}

namespace {
// The key under which W3C WebDriver hands out element references.
constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";
}  // namespace

// The reference belongs to the page it was found on and goes stale after navigation. No match is
// an HTTP error from the driver, so it comes back through the first check.
Result<std::string> WebDriver::find_element(const std::string& css) {
  nlohmann::json body = {{"using", "css selector"}, {"value", css}};
  auto r = request("POST", "/session/" + session_ + "/element", &body);
  if (!r) return err(r.error());
  if (!r->is_object() || !r->contains(kElementKey)) return err("no element reference: " + r->dump());
  return (*r)[kElementKey].get<std::string>();
}

Status WebDriver::click(const std::string& element) {
  // The protocol wants a JSON object with each POST, even where there is nothing to say, so an
  // empty one is sent rather than none.
  nlohmann::json body = nlohmann::json::object();
  auto r = request("POST", "/session/" + session_ + "/element/" + element + "/click", &body);
  if (!r) return err(r.error());
  return {};
}

// Typed text is added to what a field already holds; call clear first to replace it.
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
  // A wrong answer could be very long, so the message quotes its first 200 characters.
  if (!r->is_string()) return err("no screenshot: " + r->dump().substr(0, 200));
  // Standard base64, as the protocol sends it.
  const auto& text = r->get_ref<const std::string&>();
  // Four characters carry three bytes, and the extra three cover an unfinished group: 1000
  // characters get room for 753 bytes.
  std::string png(text.size() / 4 * 3 + 3, '\0');
  std::size_t size = 0;
  // Line breaks in the text are skipped. With no end pointer given, anything else after the data
  // makes the decoding fail instead of being ignored.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(png.data()), png.size(), text.data(), text.size(), "\r\n",
                        &size, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return err("the screenshot is not base64");
  // Cuts the spare room off, as zero bytes after the picture would otherwise count as part of it.
  png.resize(size);
  return png;
}

}  // namespace varnex::framework::testing
