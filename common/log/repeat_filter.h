// Quiets a check that runs over and over: while one run of it is under way, a line that its previous run wrote as
// well is not written again. log::write consults the run of the calling thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace varnex::log {

// The set-up screen asks for the runtime's health every second. While a run of such a check is under way, a line
// that the previous run wrote as well (the same level, place and message) is not written again, so the log shows
// the check's lines once and then only those that changed. A line that changes back is a change too. Lines are
// compared by their place in the code and their text, not by their time.
class RepeatFilter {
 public:
  class Run;
  // Marks one run of the check on this thread; lines written on it (and on the threads it hands work to, see
  // RepeatRunAdoption) are compared with the previous run's. When the scope ends, this run's lines become the
  // ones the next run is compared with.
  class Scope {
   public:
    explicit Scope(RepeatFilter& filter);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    RepeatFilter& filter_;
    std::shared_ptr<Run> run_;
    std::shared_ptr<Run> outer_;
  };
  // The next run writes every line again.
  void forget();

 private:
  std::mutex mutex_;
  std::shared_ptr<const std::vector<std::string>> last_;  // the keys of the last finished run's lines, sorted
};

// The run in progress on this thread, if any: a task started for it takes it along with RepeatRunAdoption.
std::shared_ptr<RepeatFilter::Run> current_repeat_run();
class RepeatRunAdoption {
 public:
  explicit RepeatRunAdoption(std::shared_ptr<RepeatFilter::Run> run);
  ~RepeatRunAdoption();
  RepeatRunAdoption(const RepeatRunAdoption&) = delete;
  RepeatRunAdoption& operator=(const RepeatRunAdoption&) = delete;

 private:
  std::shared_ptr<RepeatFilter::Run> outer_;
};

}  // namespace varnex::log
