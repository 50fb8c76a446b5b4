/*
 * Filters log records, formats them and delivers them to a process-wide list of sinks, on the
 * thread that logs. A record must pass the level threshold and then, if the thread has a repeat
 * run, that run's check. The sink list and the e-mail source share one mutex, which is released
 * before the source is called or a sink writes. A repeat scope puts its run in a thread-local
 * slot, and when it ends it leaves the run's lines in the filter for the next run to compare with.
 */
#include "common/log/log.h"
#include "common/log/repeat_filter.h"

#include <fcntl.h>
#include <spdlog/details/file_helper.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <map>
#include <utility>
#include <shared_mutex>

namespace varnex::log {
namespace {

struct State {
  // Guards both fields below: shared for reading or copying them, exclusive for changing them.
  std::shared_mutex mutex;
  std::vector<std::shared_ptr<Sink>> sinks;
  std::function<std::string()> email_source;
};

State& state() {
  static State* s = new State();  // never destroyed: threads may log during exit
  return *s;
}

std::atomic<int> g_level{static_cast<int>(Level::Info)};

std::string local_time_text() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // The reentrant form is needed because several threads can format lines at the same time.
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

class StdoutSink : public Sink {
 public:
  void write(const Record& r) override {
    // Text and newline are two separate calls, so the lock keeps lines from different threads from
    // mixing.
    std::lock_guard lock(mutex_);
    std::fwrite(r.formatted.data(), 1, r.formatted.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);  // a redirected stream would otherwise hold the lines back until exit
  }
  void flush() override { std::fflush(stdout); }

 private:
  std::mutex mutex_;
};

class FileSink : public Sink {
 public:
  FileSink(const std::string& dir, const std::string& base, std::size_t max_bytes, std::size_t max_files)
      : sink_(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(dir + "/" + base + ".log", max_bytes, max_files,
                                                                     false, owner_only())) {
    // The record already carries its time, level and target; spdlog's default pattern would put
    // its own in front of them.
    sink_->set_pattern("%v");
  }
  void write(const Record& r) override {
    spdlog::details::log_msg msg(spdlog::source_loc{}, r.target, to_spdlog(r.level), r.formatted);
    sink_->log(msg);
    // Written through at once: after a crash or a kill the last lines are what explains it.
    sink_->flush();
  }
  void flush() override { sink_->flush(); }

 private:
  static spdlog::level::level_enum to_spdlog(Level l) {
    switch (l) {
      case Level::Trace: return spdlog::level::trace;
      case Level::Debug: return spdlog::level::debug;
      case Level::Info: return spdlog::level::info;
      case Level::Warn: return spdlog::level::warn;
      case Level::Error: return spdlog::level::err;
    }
    // Reached only by a value cast to Level from outside the enumerators.
    return spdlog::level::info;
  }
  // Log lines name the user (the e-mail prefix): every log file, a new one after rotation included, is
  // created owner-only, and one left readable by an older run is tightened when it is opened.
  static spdlog::file_event_handlers owner_only() {
    spdlog::file_event_handlers handlers;
    handlers.before_open = [](const spdlog::filename_t& name) {
      // Creating the file here with 0600 means spdlog's own open finds it already there, so the
      // umask never decides the mode of a new log. Without O_TRUNC, existing content stays.
      int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      if (fd >= 0) ::close(fd);
    };
    handlers.after_open = [](const spdlog::filename_t&, std::FILE* file) {
      // The mode given to open() has no effect on a file that already exists, so older files get
      // theirs here.
      if (file) ::fchmod(::fileno(file), 0600);
    };
    return handlers;
  }
  std::shared_ptr<spdlog::sinks::rotating_file_sink_mt> sink_;
};

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "INFO";
}

void set_level(Level l) { g_level.store(static_cast<int>(l)); }
Level level() { return static_cast<Level>(g_level.load()); }

void add_sink(std::shared_ptr<Sink> sink) {
  std::unique_lock lock(state().mutex);
  state().sinks.push_back(std::move(sink));
}

void remove_sink(const std::shared_ptr<Sink>& sink) {
  std::unique_lock lock(state().mutex);
  auto& v = state().sinks;
  // Removes every entry for this sink, even if it was added twice; an unknown sink changes
  // nothing.
  v.erase(std::remove(v.begin(), v.end(), sink), v.end());
}

void clear_sinks() {
  std::unique_lock lock(state().mutex);
  state().sinks.clear();
}

void flush() {
  // The lock is held while the sinks flush, unlike in write(), so a sink's flush() must not add or
  // remove sinks.
  std::shared_lock lock(state().mutex);
  for (auto& s : state().sinks) s->flush();
}

void set_user_email_source(std::function<std::string()> source) {
  std::unique_lock lock(state().mutex);
  state().email_source = std::move(source);
}

std::string format_line(Level level, std::string_view target, int line, std::string_view message) {
  std::string prefix;
  std::function<std::string()> source;
  {
    std::shared_lock lock(state().mutex);
    // Copied so that the callback runs without the lock; a source that called
    // set_user_email_source() under it would deadlock.
    source = state().email_source;
  }
  if (source) {
    std::string email = source();
    if (email != "anonymous") prefix = fmt::format("user_email={} | ", email);
  }
  return fmt::format("{} [{}] [{}:{}] {}{}", local_time_text(), level_name(level), target, line, prefix, message);
}

// --- repeated lines --------------------------------------------------------------------------------------------

class RepeatFilter::Run {
 public:
  explicit Run(std::shared_ptr<const std::vector<std::string>> previous) : previous_(std::move(previous)) {}
  // True when the line is new: the previous run did not write it (as many times as this run has by now).
  bool admit(Level level, std::string_view target, int line, std::string_view message) {
    std::string key = fmt::format("{}\x1f{}\x1f{}\x1f{}", static_cast<int>(level), target, line, message);
    std::lock_guard lock(mutex_);
    const std::size_t before = previous_ ? static_cast<std::size_t>(std::count(previous_->begin(), previous_->end(), key)) : 0;
    // Counts rather than mere presence decide: if the previous run had this key twice, the first
    // and second occurrences now are held back (1 > 2 and 2 > 2 are false) and the third is
    // written.
    const std::size_t now = ++written_[key];
    // Held-back lines are recorded too. Otherwise a line repeated in every run would be missing
    // from the second run's list and show up again in the third.
    keys_.push_back(std::move(key));
    return now > before;
  }
  std::shared_ptr<const std::vector<std::string>> finish() {
    std::lock_guard lock(mutex_);
    // A copy, because a thread that adopted this run may still be calling admit() after the scope
    // has ended.
    auto keys = keys_;
    std::sort(keys.begin(), keys.end());
    return std::make_shared<const std::vector<std::string>>(std::move(keys));
  }

 private:
  std::shared_ptr<const std::vector<std::string>> previous_;
  std::mutex mutex_;
  std::vector<std::string> keys_;
  std::map<std::string, std::size_t> written_;
};

namespace {
thread_local std::shared_ptr<RepeatFilter::Run> t_repeat_run;
}  // namespace

// Takes the filter's last list as the baseline and makes the new run current on this thread,
// keeping the outer run for nested scopes. The scope must end on the thread that created it, since
// the slot is thread-local.
RepeatFilter::Scope::Scope(RepeatFilter& filter) : filter_(filter) {
  std::shared_ptr<const std::vector<std::string>> previous;
  {
    std::lock_guard lock(filter.mutex_);
    previous = filter.last_;
  }
  run_ = std::make_shared<Run>(std::move(previous));
  outer_ = std::exchange(t_repeat_run, run_);
}

RepeatFilter::Scope::~Scope() {
  t_repeat_run = std::move(outer_);
  auto keys = run_->finish();
  std::lock_guard lock(filter_.mutex_);
  // Replaces the list instead of merging, so when scopes on one filter overlap, the last to end
  // sets the next baseline.
  filter_.last_ = std::move(keys);
}

void RepeatFilter::forget() {
  std::lock_guard lock(mutex_);
  // With no list, the next scope counts zero earlier occurrences and admits every line. A run
  // already under way keeps its own baseline and still stores its lines when it ends.
  last_.reset();
}

std::shared_ptr<RepeatFilter::Run> current_repeat_run() { return t_repeat_run; }

// Lets a worker thread share the run that current_repeat_run() returned on another thread, so both
// count into the same totals. A null run turns repeat filtering off here until destruction, which
// must happen on this same thread.
RepeatRunAdoption::RepeatRunAdoption(std::shared_ptr<RepeatFilter::Run> run)
    : outer_(std::exchange(t_repeat_run, std::move(run))) {}

RepeatRunAdoption::~RepeatRunAdoption() { t_repeat_run = std::move(outer_); }

void write(Level level, std::string_view target, int line, std::string_view message) {
  // The level comes first, so a line dropped by the threshold is not counted in the run and still
  // appears as new once the level is lowered.
  if (!enabled(level)) return;
  if (t_repeat_run && !t_repeat_run->admit(level, target, line, message)) return;
  Record record{level, std::string(target), line, std::string(message), format_line(level, target, line, message)};
  std::vector<std::shared_ptr<Sink>> sinks;
  {
    std::shared_lock lock(state().mutex);
    // Working on a copy lets a sink log or change the sink list from its write() without deadlock.
    // The shared pointers keep each sink alive, so one removed meanwhile can still receive this
    // record.
    sinks = state().sinks;
  }
  for (auto& s : sinks) s->write(record);
}

std::shared_ptr<Sink> make_stdout_sink() { return std::make_shared<StdoutSink>(); }

std::shared_ptr<Sink> make_file_sink(const std::string& dir, const std::string& base, std::size_t max_bytes,
                                     std::size_t max_files) {
  return std::make_shared<FileSink>(dir, base, max_bytes, max_files);
}

void MemorySink::write(const Record& record) {
  std::lock_guard lock(mutex_);
  records_.push_back(record);
}

std::vector<Record> MemorySink::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::vector<std::string> MemorySink::messages() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (auto& r : records_) out.push_back(r.message);
  return out;
}

bool MemorySink::contains(std::string_view text) const {
  std::lock_guard lock(mutex_);
  // Searches the formatted line, so a level name, target or user prefix matches as well as the
  // message.
  return std::any_of(records_.begin(), records_.end(),
                     [&](const Record& r) { return r.formatted.find(text) != std::string::npos; });
}

void MemorySink::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

// Adds to the sinks already installed, which go on receiving records during the capture.
ScopedCapture::ScopedCapture() : sink_(std::make_shared<MemorySink>()) { add_sink(sink_); }
ScopedCapture::~ScopedCapture() { remove_sink(sink_); }

}  // namespace varnex::log
