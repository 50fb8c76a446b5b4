// The program's one logger: every record gets the line format "{time} [{LEVEL}] [{target}:{line}] {prefix}{message}"
// once, and that formatted line is what every sink receives.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace varnex::log {

// The rule above and below a block of log lines that belong together (a set-up step's summary).
inline constexpr const char* kBlockRule = "=================================";

enum class Level { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

std::string_view level_name(Level level);  // "ERROR", "WARN", "INFO", "DEBUG", "TRACE"

// One record as the sinks see it: the formatted line is the message.
struct Record {
  Level level;
  std::string target;
  int line;
  std::string message;  // the raw message the caller wrote
  std::string formatted;  // the whole formatted line
};

class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Record& record) = 0;
  virtual void flush() {}
};

// Threshold below which records are dropped for every target (information by default).
void set_level(Level level);
Level level();
inline bool enabled(Level l) { return l >= level(); }

void add_sink(std::shared_ptr<Sink> sink);
void remove_sink(const std::shared_ptr<Sink>& sink);
void clear_sinks();
void flush();

// Supplies the user part of the prefix ("anonymous" means none). Set once by start-up.
void set_user_email_source(std::function<std::string()> source);

// Writes one record (already filtered by the caller or not: it is filtered again here).
void write(Level level, std::string_view target, int line, std::string_view message);

// The formatted line for a record at the current local time.
std::string format_line(Level level, std::string_view target, int line, std::string_view message);

// Built-in sinks.
std::shared_ptr<Sink> make_stdout_sink();
// Rotating file sink: `<dir>/<base>.log`, rotated when it grows past max_bytes; every file is owner-only (0600).
std::shared_ptr<Sink> make_file_sink(const std::string& dir, const std::string& base, std::size_t max_bytes = 40000,
                                     std::size_t max_files = 5);

// Keeps records in memory; tests read them back.
class MemorySink : public Sink {
 public:
  void write(const Record& record) override;
  std::vector<Record> records() const;
  std::vector<std::string> messages() const;
  bool contains(std::string_view text) const;  // any formatted line contains the text
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<Record> records_;
};

// Installs a MemorySink for the life of the object (tests).
class ScopedCapture {
 public:
  ScopedCapture();
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;
  MemorySink& sink() { return *sink_; }

 private:
  std::shared_ptr<MemorySink> sink_;
};

template <typename... Args>
void logf(Level level, std::string_view target, int line, fmt::format_string<Args...> f, Args&&... args) {
  if (!enabled(level)) return;
  write(level, target, line, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace varnex::log

#define VLOG_AT(level, target, ...) ::varnex::log::logf(level, target, __LINE__, __VA_ARGS__)
#define VLOG_ERROR(target, ...) VLOG_AT(::varnex::log::Level::Error, target, __VA_ARGS__)
#define VLOG_WARN(target, ...) VLOG_AT(::varnex::log::Level::Warn, target, __VA_ARGS__)
#define VLOG_INFO(target, ...) VLOG_AT(::varnex::log::Level::Info, target, __VA_ARGS__)
#define VLOG_DEBUG(target, ...) VLOG_AT(::varnex::log::Level::Debug, target, __VA_ARGS__)
#define VLOG_TRACE(target, ...) VLOG_AT(::varnex::log::Level::Trace, target, __VA_ARGS__)
