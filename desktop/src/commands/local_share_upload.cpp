/*
 * Lists a session's files for sharing, hashes them whole and in parts, and uploads them to the
 * service, as four commands of the desktop app. Listing gives paths and sizes, hashing turns them
 * into digests with part checksums and sizes, and the upload sends those checksums first to get a
 * URL for each part. A running upload keeps its state in one ShareUploadRun that its worker
 * threads share, with the counters under a mutex. Its stop source sits in the registry under the
 * share id, where cancel finds it. A cancellation or the first failure sets `halt`, which ends the
 * other workers.
 */
#include "desktop/src/commands/local_share_upload.h"

#include "common/fs/page_buffer.h"
#include "common/json/strict_json.h"
#include "common/log/log.h"
#include "common/tasks/tasks.h"
#include "common/text/decode.h"
#include "desktop/src/commands/user_info.h"
#include "desktop/src/utils/event_emitter.h"
#include "desktop/src/varnex_api/requests/share.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace varnex::desktop::commands {

using utils::AppHandle;

namespace {

constexpr const char* kHashEvent = "local-share-hash-progress";
constexpr const char* kUploadEvent = "local-share-upload-progress";
// The first try counts too, so a part is sent again at most three times.
constexpr int kPartAttempts = 4;
// The upper bound on files uploaded at once, one thread each. The parts of one file go one after
// another, so this also bounds the part uploads in flight.
constexpr std::size_t kFilesInFlight = 4;

std::string system_error(int code) { return std::strerror(code); }

// An incremental SHA-256 whose digest is written in standard base64 with padding.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void update(const char* data, std::size_t n) { EVP_DigestUpdate(ctx_.get(), data, n); }
  // Ends the digest, so it is called once, after the last update. SHA-256 gives 32 bytes, so the
  // text has 4 * ((32 + 2) / 3) = 44 characters, the last of them padding. EVP_EncodeBlock also
  // writes a closing zero byte, which falls on the string's own terminator, and returns the length
  // without it.
  std::string finish_base64() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx_.get(), digest, &len);
    std::string out(4 * ((len + 2) / 3), '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, static_cast<int>(len));
    out.resize(static_cast<std::size_t>(written));
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

// The whole file's digest, fed the same blocks as the part digests. On a thread of its own when the file has
// more than one block, so the second digest of every byte runs beside the first instead of after it: the reader
// hands a block over, hashes it into its part and reads the next block into the other half of the buffer while
// this thread still hashes the block before. A file of one block is hashed in the reader's thread, where a
// thread's start would cost more than the digest.
class WholeFileDigest {
 public:
  explicit WholeFileDigest(bool beside) {
    if (beside) worker_ = std::jthread([this] { run(); });
  }
  // The worker thread holds `this`, so the object must stay at the address where it was built;
  // hash_share_file therefore builds it in place with emplace.
  WholeFileDigest(const WholeFileDigest&) = delete;
  WholeFileDigest& operator=(const WholeFileDigest&) = delete;
  ~WholeFileDigest() { stop(); }

  // Waits until at most one block handed over earlier is still being hashed, so the buffer half that the next
  // read fills is free again.
  void wait_for_free_half() {
    if (!worker_.joinable()) return;
    std::unique_lock lock(mutex_);
    // Blocks alternate between the halves, so block 2 goes where block 0 was. With blocks 0 and 1
    // handed over, handed_ is 2, and the wait ends once hashed_ is 1: block 0 is done and its half
    // may be overwritten, while block 1 may still be in work.
    changed_.wait(lock, [&] { return handed_ - hashed_ <= 1; });
  }
  // The block stays untouched until the next wait_for_free_half() after the following hand-over returns.
  void hand_over(const char* data, std::size_t n) {
    // Without a worker the block is hashed before the return, and the waiting functions have
    // nothing to wait for.
    if (!worker_.joinable()) {
      digest_.update(data, n);
      return;
    }
    std::lock_guard lock(mutex_);
    // Only the address and length are stored, not the bytes. The slot is free because
    // wait_for_free_half() let the caller go on only with at most one block outstanding, and that
    // one sits in the other slot.
    blocks_[handed_ % 2] = {data, n};
    ++handed_;
    changed_.notify_all();
  }
  // The stop must come first: it lets the worker hash what is still waiting and joins it, so the
  // digest is complete and no other thread touches it.
  std::string finish_base64() {
    stop();
    return digest_.finish_base64();
  }

 private:
  struct Block {
    const char* data = nullptr;
    std::size_t n = 0;
  };

  // Hashes every block handed over, in order, until stopped with nothing left to hash.
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return hashed_ < handed_ || stopping_; });
      // Reached with equal counts only when stopping_ is set. A stop with blocks still waiting
      // goes on below, so no block that was handed over is lost from the digest.
      if (hashed_ == handed_) return;
      const Block block = blocks_[hashed_ % 2];
      // The hashing runs without the lock, so the reader can hand over the next block meanwhile.
      // The block's address and length were copied while the lock was held.
      lock.unlock();
      digest_.update(block.data, block.n);
      lock.lock();
      // Counted only after the bytes were hashed, since this count is what allows the reader to
      // overwrite them.
      ++hashed_;
      changed_.notify_all();
    }
  }
  // Lets the thread hash what it was given and end; the digest is then this thread's alone.
  void stop() {
    // Makes a second call harmless: finish_base64() has already joined the thread when the
    // destructor calls stop() again.
    if (!worker_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      changed_.notify_all();
    }
    worker_.join();
  }

  // Not guarded by the mutex. It belongs to the worker while that runs, and to the caller after
  // the join or when there is no worker.
  Sha256 digest_;
  std::mutex mutex_;
  std::condition_variable changed_;
  Block blocks_[2];
  // Blocks counted since the start, guarded by mutex_. hashed_ never passes handed_, so their
  // unsigned difference cannot wrap; it is the number of blocks still to be hashed.
  std::uint64_t handed_ = 0, hashed_ = 0;
  bool stopping_ = false;
  std::jthread worker_;  // last: it starts after, and is joined before, the members it uses
};

// Appends the names of the relative path to a copy of the session folder's names, which gives the
// file's place as seen from the project folder. The relative path is expected to have passed
// check_share_relative_path.
std::vector<std::string> file_parts(const std::vector<std::string>& session_parts, std::string_view relative_path) {
  auto parts = session_parts;
  for (auto& name : fs::path_names(relative_path)) parts.push_back(std::move(name));
  return parts;
}

std::string contained_text(const fs::ContainedError& e) {
  return e.escapes ? std::string("leads outside the project folder") : e.text;
}

// `done` counts the files finished before `current`, so the event for the first file carries 0.
void emit_hash_progress(const ShareHashJob& job, std::uint64_t done, std::string current) {
  ipc_emit(job.app, kHashEvent, LocalShareHashProgress{job.share_session, done, job.files_total, std::move(current)});
}

// Takes the counters as an argument instead of reading run.counters, so the caller decides on the
// locking: the workers call it with counters_mutex held, the final events pass a copy.
void emit_upload_progress(const ShareUploadRun& run, const std::string& file_id, const char* state,
                          const ShareUploadCounters& c, std::optional<std::string> error = std::nullopt) {
  ipc_emit(run.app, kUploadEvent,
           LocalShareUploadProgress{run.share_id, file_id, state, c.bytes_done, run.bytes_total, c.files_done,
                                    run.files_total, std::move(error)});
}

}  // namespace

// --- names from a page ----------------------------------------------------------------------------------------

Status validate_source_title(std::string_view title) {
  if (title.empty()) return err("source_title contains path separators or '..'");
  return validate_session_title(title, "local_share_upload");
}

// Looks at the text alone, before anything is opened. A path that passes can still be refused when
// the project folder opens it, which contained_text reports.
Status check_share_relative_path(std::string_view relative_path) {
  if (is_suspicious_relative_path(relative_path))
    return err(fmt::format("invalid relative path: {}", relative_path));
  return {};
}

// --- hashing --------------------------------------------------------------------------------------------------

Result<std::vector<std::uint64_t>> share_part_sizes(std::uint64_t part_size, std::uint64_t file_size) {
  // A part size of 0, an empty file and a file no larger than one part all give a single part. The
  // list therefore has at least one entry, which hash_share_file relies on; an empty file has one
  // part of 0 bytes.
  if (part_size == 0 || file_size == 0 || part_size >= file_size) return std::vector<std::uint64_t>{file_size};
  // Rounds up without adding to file_size first, which could overflow. With parts of 5 bytes, 12
  // bytes give 12 / 5 + 1 = 3 parts and 10 bytes give 2.
  const std::uint64_t count = file_size / part_size + (file_size % part_size ? 1 : 0);
  // Checked before the vector is made, so a tiny part size for a huge file cannot ask for a huge
  // allocation.
  if (count > kMaxShareParts)
    return err(fmt::format("{} parts of {} bytes are more than the {} parts allowed", count, part_size,
                           kMaxShareParts));
  std::vector<std::uint64_t> sizes(count, part_size);
  // The last part takes what is left: 12 - 5 * 2 = 2 gives sizes 5, 5, 2, and 10 - 5 * 1 = 5 keeps
  // a full last part when the division is exact.
  sizes.back() = file_size - part_size * (count - 1);
  return sizes;
}

Result<ShareFileDigests> hash_share_file(const fs::ContainedFolder& folder, const std::vector<std::string>& parts,
                                         std::uint64_t part_size, std::uint64_t expected_size) {
  // The place alone first (its metadata), then the content: a FIFO or device at the name is never read.
  auto place = folder.open(parts, O_PATH | O_CLOEXEC);
  if (!place) return err("stat failed: " + contained_text(place.error()));
  struct stat st {};
  if (::fstat(place->get(), &st) != 0) return err("stat failed: " + system_error(errno));
  const auto on_disk = static_cast<std::uint64_t>(st.st_size);
  // The caller's size decides how the parts are cut, so a file that has grown or shrunk since it
  // was listed is refused before any hashing.
  if (on_disk != expected_size)
    return err(fmt::format("file changed on disk (expected {} bytes, found {})", expected_size, on_disk));
  auto sizes = share_part_sizes(part_size, expected_size);
  if (!sizes) return err(sizes.error());

  // An O_PATH descriptor cannot be read from. Opening it again through /proc reaches the very file
  // that fstat described, even if another file has taken its name since; opening by name again
  // would not ensure that.
  const std::string self = "/proc/self/fd/" + std::to_string(place->get());
  // O_NONBLOCK keeps the open from waiting for a writer if the place is a FIFO.
  fs::UniqueFd file(::open(self.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) return err("open failed: " + system_error(errno));
  if (expected_size > 0 && !S_ISREG(st.st_mode)) return err("open failed: not a regular file");

  ShareFileDigests out;
  out.part_sizes = std::move(sizes).value();
  out.part_checksums.reserve(out.part_sizes.size());
  // One part is the whole file: its digest is the file's, and every byte is hashed once.
  const bool one_part = out.part_sizes.size() == 1;
  // The buffer's two halves take turns, so one is read into while the whole file's digest still hashes the other.
  constexpr std::size_t kHalf = kShareHashBlock / 2;
  fs::PageBuffer buffer(kShareHashBlock);
  // Declared after the buffer, so on an early return it is destroyed first: its thread is joined
  // while the bytes it may still be hashing exist.
  std::optional<WholeFileDigest> whole;
  if (!one_part) whole.emplace(expected_size > kHalf);
  std::uint64_t blocks = 0;
  for (std::uint64_t size : out.part_sizes) {
    Sha256 part;
    std::uint64_t left = size;
    while (left > 0) {
      if (whole) whole->wait_for_free_half();
      char* const block = buffer.data() + (blocks % 2) * kHalf;
      // A read never crosses the end of a part, so each block belongs to one part digest. With
      // halves of 4 bytes and parts of 5, 5 and 2, full reads bring 4, 1, 4, 1 and 2 bytes.
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, kHalf));
      const ssize_t n = ::read(file.get(), block, want);
      if (n < 0) {
        // Nothing was handed over and `blocks` is unchanged, so the next round reads into the same
        // half.
        if (errno == EINTR) continue;
        return err("read failed: " + system_error(errno));
      }
      // The file was cut short after its size was checked. Without this return the loop would
      // never end, since `left` would stay above zero.
      if (n == 0) return err("file ended earlier than its reported size");
      if (whole) whole->hand_over(block, static_cast<std::size_t>(n));
      part.update(block, static_cast<std::size_t>(n));
      left -= static_cast<std::uint64_t>(n);
      ++blocks;
    }
    out.part_checksums.push_back(part.finish_base64());
  }
  out.sha256 = whole ? whole->finish_base64() : out.part_checksums.front();
  return out;
}

void to_json(nlohmann::ordered_json& j, const LocalShareHashResult& r) {
  j = nlohmann::ordered_json::object();
  j["relative_path"] = r.relative_path;
  j["sha256"] = r.sha256;
  j["part_checksums"] = r.part_checksums;
  j["part_sizes"] = r.part_sizes;
}

// The reader is built once, at the first call, and kept for later ones. The relative path goes
// through arg::read_path instead of the default string reader.
Result<LocalShareFile> read_local_share_file(const nlohmann::json& value) {
  static const auto reader = json::record<LocalShareFile>(
      "LocalShareFile", json::required("file_id", &LocalShareFile::file_id),
      json::required("original_filename", &LocalShareFile::original_filename),
      json::required("relative_path", &LocalShareFile::relative_path, json::ReadFn<std::string>(&arg::read_path)),
      json::required("file_size", &LocalShareFile::file_size));
  return reader.read(value);
}

// Works through the files in order, so the results stand in the order of job.files. The first
// failure ends the job and drops the results gathered so far; its text begins with the file's
// path.
Result<std::vector<LocalShareHashResult>> hash_share_files_task(const ShareHashJob& job) {
  std::vector<LocalShareHashResult> results;
  results.reserve(job.files.size());
  std::uint64_t index = 0;
  for (const auto& file : job.files) {
    if (auto ok = check_share_relative_path(file.relative_path); !ok) return err(ok.error());
    const auto parts = file_parts(job.session_parts, file.relative_path);
    emit_hash_progress(job, index, file.relative_path);
    auto digests = hash_share_file(*job.project_folder, parts, job.part_size, file.file_size);
    if (!digests) return err(fmt::format("{}: {}", file.relative_path, digests.error()));
    results.push_back(LocalShareHashResult{file.relative_path, std::move(digests->sha256),
                                           std::move(digests->part_checksums), std::move(digests->part_sizes)});
    ++index;
  }
  // Closes the series: for three files the events carry 0, 1 and 2 with a path, then 3 with an
  // empty one.
  emit_hash_progress(job, job.files_total, "");
  return results;
}

Result<std::vector<LocalShareHashResult>> hash_local_share_files(const AppHandle& app,
                                                                 const file::CurrentProjectInfo& info,
                                                                 const std::string& source_title,
                                                                 std::vector<LocalShareFile> files,
                                                                 std::uint64_t part_size) {
  if (auto ok = validate_source_title(source_title); !ok) return err(ok.error());
  auto project = open_current_project(info);
  if (!project) return err(project.error());
  auto job = std::make_shared<ShareHashJob>();
  job->app = app;
  // Must stay before the next line, which moves the list away.
  job->files_total = files.size();
  job->files = std::move(files);
  job->project_folder = &project->folder;
  job->session_parts = session_parts(source_title);
  job->share_session = source_title;
  job->part_size = part_size;

  // Hashed on the command's own worker (waiting here for another job of the bounded pool could wait for ever
  // once the pool is full); the project folder stays open in this frame until the hashing has ended.
  try {
    // An exception becomes an error result here, so the caller sees one kind of failure.
    return hash_share_files_task(*job);
  } catch (const std::exception& e) {
    return err(fmt::format("hashing task failed: {}", e.what()));
  } catch (...) {
    return err("hashing task failed: unknown failure");
  }
}

// --- registry and listing -------------------------------------------------------------------------------------

ShareUploadRegistry& share_upload_registry(const AppHandle& app) {
  return *app.state().get_or_create<ShareUploadRegistry>();
}

// The entry and the returned source are copies that share one stop state, so a stop requested
// through the registry shows in the upload that holds the other copy.
std::stop_source ShareUploadRegistry::register_share_upload(const std::string& share_id) {
  std::stop_source flag;
  std::lock_guard lock(mutex_);
  for (auto& [id, existing] : entries_) {
    if (id == share_id) {
      // A share id has one entry at a time; cancel() reaches the upload registered last under it.
      existing = flag;
      return flag;
    }
  }
  entries_.emplace_back(share_id, flag);
  return flag;
}

void ShareUploadRegistry::unregister_share_upload(const std::string& share_id) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const auto& e) { return e.first == share_id; });
}

// Returns whether the id was registered, not whether the upload has ended: the workers notice the
// request later.
bool ShareUploadRegistry::cancel(const std::string& share_id) {
  std::optional<std::stop_source> flag;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [id, f] : entries_)
      if (id == share_id) flag = f;
  }
  if (!flag) return false;
  // Requested after the lock is released, because request_stop() runs the registered callbacks in
  // this thread, and no callback should run while the registry is locked.
  flag->request_stop();
  return true;
}

bool cancel_local_share_upload(const std::string& share_id, ShareUploadRegistry& registry) {
  if (registry.cancel(share_id)) {
    VLOG_INFO(kLocalShareUploadLogTarget, "[share-upload] cancellation requested for share {}", share_id);
    return true;
  }
  VLOG_INFO(kLocalShareUploadLogTarget, "[share-upload] no in-flight upload for share {}", share_id);
  return false;
}

namespace {

// Decides by the last name and by the folders above it. "plots/subagent_1.json" and
// "conversation_2.txt" are hidden, and so is "a/contexts/b.md"; "contexts.txt" stays visible
// because the folder name must be followed by a slash.
bool hidden_from_share(std::string_view relative_path) {
  const auto slash = relative_path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? relative_path : relative_path.substr(slash + 1);
  if (name.starts_with("subagent_")) return true;
  if (name.starts_with("conversation_") && name.ends_with(".txt")) return true;
  return relative_path == "contexts" || relative_path.starts_with("contexts/") ||
         relative_path.find("/contexts/") != std::string_view::npos;
}

}  // namespace

Result<std::vector<LocalShareFile>> list_local_share_files(const file::CurrentProjectInfo& info,
                                                           const std::string& source_title) {
  if (auto ok = validate_source_title(source_title); !ok) return err(ok.error());
  auto project = open_current_project(info);
  if (!project) return err(project.error());
  const std::string host = session_context_dir(project->ref.path, source_title);
  auto session = project->folder.open(session_parts(source_title), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A failed open of the session folder is not reported as an error: the page gets an empty list.
  if (!session) {
    VLOG_INFO(kLocalShareUploadLogTarget,
              "[list_local_share_files] session folder does not exist: {} — returning empty list", host);
    return std::vector<LocalShareFile>{};
  }
  std::vector<LocalShareFile> out;
  walk_session_files(session->get(), host, "list_local_share_files", [&](const SessionWalkFile& f) {
    struct stat st {};
    // The link itself is examined, not its target, so a symbolic link counts as not regular and is
    // left out below. A file whose fstatat fails stays in the list with size 0.
    const bool sized = ::fstatat(f.parent_fd, f.names.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (sized && !S_ISREG(st.st_mode)) return;
    std::string rel = relative_slash_path(f.names);
    if (hidden_from_share(rel)) return;
    const std::string& name = f.names.back();
    // The relative path also serves as the file id. A name that is not valid UTF-8 is replaced by
    // an empty one.
    out.push_back(LocalShareFile{rel, text::is_valid_utf8(name) ? name : std::string(), rel,
                                 sized ? static_cast<std::uint64_t>(st.st_size) : 0});
  });
  // Sorted by the bytes of the path, so the order does not depend on how the folder was walked.
  std::stable_sort(out.begin(), out.end(),
                   [](const LocalShareFile& a, const LocalShareFile& b) { return a.relative_path < b.relative_path; });
  VLOG_INFO(kLocalShareUploadLogTarget, "[list_local_share_files] listed {} shareable file(s) under {}", out.size(),
            host);
  return out;
}

// --- upload ---------------------------------------------------------------------------------------------------

Result<LocalShareUploadItem> read_local_share_upload_item(const nlohmann::json& value) {
  static const auto reader = json::record<LocalShareUploadItem>(
      "LocalShareUploadItem", json::required("file_id", &LocalShareUploadItem::file_id),
      json::required("relative_path", &LocalShareUploadItem::relative_path, json::ReadFn<std::string>(&arg::read_path)),
      json::required("file_size", &LocalShareUploadItem::file_size),
      json::required("part_checksums", &LocalShareUploadItem::part_checksums),
      json::required("part_sizes", &LocalShareUploadItem::part_sizes));
  return reader.read(value);
}

namespace {

// The part of `size` bytes at `offset` of the open file, read piece by piece while the PUT sends it. A failure
// to read is kept in `failure`: it is the file's fault, not the transfer's, and is not tried again.
http::BodySource share_part_body(int fd, std::uint64_t offset, std::uint64_t size,
                                 std::shared_ptr<std::string> failure) {
  http::BodySource body;
  body.size = size;
  // `at` counts from the start of the part. pread takes an explicit position and leaves the
  // descriptor's own alone, so another attempt can start again at the part's first byte on the
  // same descriptor.
  body.read = [fd, offset, failure](std::uint64_t at, char* buffer, std::size_t capacity) -> Result<std::size_t> {
    for (;;) {
      const ssize_t n = ::pread(fd, buffer, capacity, static_cast<off_t>(offset + at));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) *failure = "read failed: " + system_error(errno);
      // A file that has become shorter since it was hashed ends here; the part's size was promised
      // in body.size and can no longer be met.
      if (n == 0) *failure = "read failed: the file ended before the part";
      if (n <= 0) return err(*failure);
      return static_cast<std::size_t>(n);
    }
  };
  return body;
}

// The service's parts must fit what was hashed: all together the file's size (a sum too large to count is no
// match either).
Status check_announced_parts(const std::vector<varnex_api::requests::PresignedPart>& parts, std::uint64_t file_size) {
  constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t total = 0;
  for (const auto& p : parts) {
    // Compares with the room that is left, because adding first could wrap round to a sum that
    // happens to match the file's size.
    if (p.size > kMost - total)
      return err(fmt::format("backend announced parts of more than {} bytes in all for a file of {} bytes", kMost,
                             file_size));
    total += p.size;
  }
  if (total != file_size)
    return err(fmt::format("backend announced parts of {} bytes in all for a file of {} bytes", total, file_size));
  return {};
}

Status cancelled_or_halted(const ShareUploadRun& run) {
  if (run.cancel.stop_requested()) return err("upload cancelled");
  return err("upload stopped");  // another file failed first; this text is never reported
}

// Sends one part in up to kPartAttempts tries and returns its ETag. Read failures, a reply without
// an ETag and a stop end it at once; other errors are tried again after a wait, and the last one
// is returned when the tries run out.
Result<std::string> send_part(ShareUploadRun& run, const LocalShareUploadItem& item, int fd, std::uint64_t offset,
                              const varnex_api::requests::PresignedPart& announced) {
  // A copy, because a refused URL is replaced in it for the tries that follow.
  varnex_api::requests::PresignedPart part = announced;
  std::string last_error;
  const auto halt = run.halt.get_token();
  for (int attempt = 1; attempt <= kPartAttempts; ++attempt) {
    if (run.cancel.stop_requested() || halt.stop_requested()) return err(cancelled_or_halted(run).error());
    varnex_api::requests::PartUploadLimits limits;
    limits.stop = halt;
    // Fresh for each try, so text in it after a failure comes from this try's reading.
    auto read_failure = std::make_shared<std::string>();
    auto etag =
        varnex_api::requests::upload_part(run.part_client, part, share_part_body(fd, offset, part.size, read_failure), limits);
    if (etag) return etag;
    if (!read_failure->empty()) return err(*read_failure);
    if (etag.error() == "S3 response had no ETag") return err(etag.error());
    last_error = etag.error();
    // A stopped request comes back as an error like any other; checked here, it leads to no URL
    // refresh and no further wait.
    if (halt.stop_requested()) return err(cancelled_or_halted(run).error());
    // The text names the part and the status, as in "part 3 failed with 403 ", so this depends on
    // the wording that upload_part uses. A 403 makes the code ask for a new URL; if that fails,
    // the next try uses the old one.
    const bool refused = last_error.starts_with(fmt::format("part {} failed with 403 ", part.part_number));
    if (refused && attempt <= 3) {
      auto fresh = varnex_api::requests::refresh_part_urls(run.token, run.share_id, item.file_id, {{part.part_number}},
                                                 run.endpoint);
      if (!fresh) {
        VLOG_WARN(kLocalShareUploadLogTarget, "[share-upload] URL refresh failed: {}", fresh.error());
      } else if (!fresh->parts.empty()) {
        part.url = fresh->parts.front().url;
        VLOG_INFO(kLocalShareUploadLogTarget, "[share-upload] re-signed part {} of {}", part.part_number, item.file_id);
      }
    }
    if (attempt < kPartAttempts) {
      // The wait doubles: with a base of 100 ms it is 100, 200 and 400 ms after the first, second
      // and third try. None follows the fourth.
      const auto wait = run.retry_base * (1 << (attempt - 1));
      VLOG_WARN(kLocalShareUploadLogTarget, "[share-upload] {} — retrying in {}ms (attempt {}/{})", last_error,
                wait.count(), attempt, kPartAttempts);
      if (!tasks::sleep_for(halt, wait)) return err(cancelled_or_halted(run).error());
    }
  }
  return err(last_error);
}

}  // namespace

// Announces the part checksums and sizes, sends the parts in turn and then reports their ETags to
// complete the file. Mismatched counts are refused before the service is asked, and the service's
// own reply is checked before the file is opened.
Status upload_share_file(ShareUploadRun& run, const LocalShareUploadItem& item) {
  if (item.part_checksums.size() != item.part_sizes.size())
    return err(fmt::format("{} part checksum(s) for {} part(s)", item.part_checksums.size(), item.part_sizes.size()));
  if (item.part_sizes.size() > kMaxShareParts)
    return err(fmt::format("{} parts are more than the {} parts allowed", item.part_sizes.size(), kMaxShareParts));
  auto started = varnex_api::requests::start_file_upload(run.token, run.share_id, item.file_id,
                                               {item.part_checksums, item.part_sizes}, run.endpoint);
  if (!started) return err(started.error());
  if (started->parts.size() != item.part_sizes.size())
    return err(fmt::format("backend returned {} part URL(s) for {} part(s)", started->parts.size(),
                           item.part_sizes.size()));
  if (!started->parts.empty()) {
    if (auto ok = check_announced_parts(started->parts, item.file_size); !ok) return ok;
  }

  fs::UniqueFd file;
  // Without parts there is nothing to read, so the file is not opened and only the completing
  // request follows.
  if (!started->parts.empty()) {
    auto opened = run.project_folder->open(file_parts(run.session_parts, item.relative_path),
                                           O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (!opened) return err("open failed: " + contained_text(opened.error()));
    file = std::move(opened).value();
  }
  varnex_api::requests::CompleteFileUploadRequest complete;
  std::uint64_t offset = 0;
  for (const auto& part : started->parts) {
    if (run.cancel.stop_requested() || run.halt.stop_requested()) return cancelled_or_halted(run);
    auto etag = send_part(run, item, file.get(), offset, part);
    if (!etag) return err(etag.error());
    complete.parts.push_back({part.part_number, std::move(etag).value()});
    // Each part starts where the one before ended: sizes 5, 5 and 2 are read from offsets 0, 5 and
    // 10. The order of the reply's list therefore decides which bytes a part gets.
    offset += part.size;
    // Held while the event is sent too, so the events of parallel files go out in the order of
    // their byte counts.
    std::lock_guard lock(run.counters_mutex);
    run.counters.bytes_done += part.size;
    emit_upload_progress(run, item.file_id, "uploading", run.counters);
  }
  return varnex_api::requests::complete_file_upload(run.token, run.share_id, item.file_id, complete, run.endpoint);
}

namespace {

Status upload_one_item(ShareUploadRun& run, const LocalShareUploadItem& item) {
  if (run.cancel.stop_requested()) return err("upload cancelled");
  if (run.halt.stop_requested()) return cancelled_or_halted(run);
  VLOG_INFO(kLocalShareUploadLogTarget, "[share-upload] share {}: starting {} ({} bytes)", run.share_id,
            item.relative_path, item.file_size);
  if (auto ok = upload_share_file(run, item); !ok) return err(fmt::format("{}: {}", item.relative_path, ok.error()));
  std::lock_guard lock(run.counters_mutex);
  // Counted only after the service has accepted the completion, so files_done never includes a
  // file whose parts were sent but not completed.
  run.counters.files_done += 1;
  emit_upload_progress(run, item.file_id, "file_done", run.counters);
  return {};
}

}  // namespace

// Runs up to kFilesInFlight workers that take the next item from a shared index until the items
// run out or one fails. It returns only after they have all ended, with the first error if there
// was one.
Status upload_share_files(ShareUploadRun& run, const std::vector<LocalShareUploadItem>& items) {
  std::mutex mutex;
  std::size_t next = 0;
  std::optional<std::string> first_error;
  // A cancellation also ends the requests and waits in flight, not only the next check.
  std::stop_callback on_cancel(run.cancel.get_token(), [&run] { run.halt.request_stop(); });
  auto worker = [&] {
    for (;;) {
      std::size_t i;
      {
        std::lock_guard lock(mutex);
        if (first_error || next >= items.size()) return;
        i = next++;
      }
      auto done = upload_one_item(run, items[i]);
      if (!done) {
        std::lock_guard lock(mutex);
        // The failures that `halt` causes in the other workers arrive later and must not replace
        // the one that set it off.
        if (!first_error) {
          first_error = done.error();
          run.halt.request_stop();
        }
        return;
      }
    }
  };
  {
    // The block's end joins the threads. They use the locals above by reference, and first_error
    // is read without the lock below, so both depend on that join.
    std::vector<std::jthread> workers;
    // Two items start two threads; an empty list starts none and counts as success.
    for (std::size_t k = 0; k < std::min(kFilesInFlight, items.size()); ++k) workers.emplace_back(worker);
  }
  if (first_error) return err(*first_error);
  return {};
}

// Runs one upload from registration to its final event. Failures before the registration return
// without an event; after it, a "done", "cancelled" or "failed" event with an empty file id closes
// the series.
Status start_local_share_upload(const AppHandle& app, const file::CurrentProjectInfo& info, const std::string& token,
                                const std::string& share_id, const std::string& source_title,
                                const std::vector<LocalShareUploadItem>& items,
                                const varnex_api::requests::ServiceEndpoint& endpoint, ShareUploadRegistry& registry,
                                std::chrono::milliseconds retry_base) {
  if (auto ok = validate_source_title(source_title); !ok) return ok;
  auto project = open_current_project(info);
  if (!project) return err(project.error());

  ShareUploadRun run;
  run.app = app;
  run.share_id = share_id;
  run.token = token;
  // Points into `project` in this frame, which outlives the workers because upload_share_files
  // joins them.
  run.project_folder = &project->folder;
  run.session_parts = session_parts(source_title);
  run.cancel = registry.register_share_upload(share_id);
  run.endpoint = endpoint;
  run.retry_base = retry_base;
  for (const auto& item : items) run.bytes_total += item.file_size;
  run.files_total = items.size();

  Status outcome;
  // All paths are checked before the first upload, so a bad one late in the list stops the share
  // before any of its files is sent.
  for (const auto& item : items) {
    if (auto ok = check_share_relative_path(item.relative_path); !ok) {
      outcome = ok;
      break;
    }
  }
  if (outcome) outcome = upload_share_files(run, items);
  // From here cancel() no longer finds the share. The run still holds its own copy of the stop
  // source, which is asked below.
  registry.unregister_share_upload(share_id);

  ShareUploadCounters counters;
  {
    std::lock_guard lock(run.counters_mutex);
    counters = run.counters;
  }
  if (outcome) {
    counters.files_done = run.files_total;
    emit_upload_progress(run, "", "done", counters);
    VLOG_INFO(kLocalShareUploadLogTarget, "[share-upload] share {}: all {} file(s) uploaded", share_id,
              run.files_total);
    return {};
  }
  // Taken from the stop source, not from the error text, so a failure that coincides with a
  // cancellation is reported as cancelled.
  const bool cancelled = run.cancel.stop_requested();
  // The final event carries the files really completed, so a page can tell what reached the service.
  emit_upload_progress(run, "", cancelled ? "cancelled" : "failed", counters, outcome.error());
  // A failed abort is only logged, so the caller still gets the reason why the upload itself
  // ended.
  if (auto aborted = varnex_api::requests::abort_share_upload(token, share_id, endpoint); !aborted)
    VLOG_WARN(kLocalShareUploadLogTarget, "[share-upload] could not abort share {}: {}", share_id, aborted.error());
  if (cancelled) return err("cancelled");
  return outcome;
}

// --- rows -----------------------------------------------------------------------------------------------------

std::vector<CommandRow> local_share_upload_rows() {
  using Project = std::shared_ptr<file::CurrentProjectInfo>;
  auto project = [] { return arg::state<file::CurrentProjectInfo>("current_project"); };
  std::vector<CommandRow> rows;
  // The numbers in show<> and count_of<> are positions in args(), in this row and those below, so
  // they must change along with the order of the arguments.
  rows.push_back(command({"list_local_share_files", Form::Sync, kLocalShareUploadLogTarget},
                         args(arg::path("sourceTitle"), project()), logs(show<0>("source_title")),
                         [](std::string title, Project p) { return list_local_share_files(*p, title); }));
  rows.push_back(command({"cancel_local_share_upload", Form::Sync, kLocalShareUploadLogTarget},
                         args(arg::text("shareId"), arg::app()), logs(show<0>("share_id")),
                         [](std::string share_id, AppHandle app) -> Result<nlohmann::ordered_json> {
                           // An unknown share id is not an error here: the page receives false.
                           const bool cancelled = cancel_local_share_upload(share_id, share_upload_registry(app));
                           return nlohmann::ordered_json(cancelled);
                         }));
  rows.push_back(command(
      {"hash_local_share_files", Form::Async, kLocalShareUploadLogTarget},
      args(arg::path("sourceTitle"), arg::record_list<LocalShareFile>("files", &read_local_share_file),
           arg::u64("partSize"), project(), arg::app()),
      logs(show<0>("source_title"), count_of<1>("file_count")),
      [](std::string title, std::vector<LocalShareFile> files, std::uint64_t part_size, Project p, AppHandle app) {
        return hash_local_share_files(app, *p, title, std::move(files), part_size);
      }));
  rows.push_back(command(
      {"start_local_share_upload", Form::Async, kLocalShareUploadLogTarget},
      args(arg::text("shareId"), arg::path("sourceTitle"),
           arg::record_list<LocalShareUploadItem>("files", &read_local_share_upload_item), project(),
           arg::state<UserInfoState>("userInfoState"), arg::app()),
      logs(show<0>("share_id"), show<1>("source_title"), count_of<2>("file_count")),
      [](std::string share_id, std::string title, std::vector<LocalShareUploadItem> items, Project p,
         std::shared_ptr<UserInfoState> users, AppHandle app) -> Result<nlohmann::ordered_json> {
        // Checked before the sign-in lookup, so a bad title is reported even when nobody is signed
        // in.
        if (auto ok = validate_source_title(title); !ok) return err(ok.error());
        auto user = users->signed_in_user();
        if (!user) return err("No auth token found - user may not be logged in");
        auto done = start_local_share_upload(app, *p, user->token, share_id, title, items,
                                             varnex_api::requests::ServiceEndpoint::process(), share_upload_registry(app));
        if (!done) return err(done.error());
        // Success carries no data, only a JSON null; the counts reach the page through the
        // progress events.
        return nlohmann::ordered_json(nullptr);
      }));
  return rows;
}

void to_json(nlohmann::ordered_json& j, const LocalShareHashProgress& p) {
  j = nlohmann::ordered_json::object();
  j["share_session"] = p.share_session;
  j["files_done"] = p.files_done;
  j["files_total"] = p.files_total;
  j["current_file"] = p.current_file;
}

void to_json(nlohmann::ordered_json& j, const LocalShareUploadProgress& p) {
  j = nlohmann::ordered_json::object();
  j["share_id"] = p.share_id;
  j["file_id"] = p.file_id;
  j["state"] = p.state;
  j["bytes_done"] = p.bytes_done;
  j["bytes_total"] = p.bytes_total;
  j["files_done"] = p.files_done;
  j["files_total"] = p.files_total;
  // The error is optional: it is set for the closing "cancelled" and "failed" events and left
  // unset for the others.
  utils::put_if_present(j, "error", p.error);
}

}  // namespace varnex::desktop::commands
