/*
 * Runs the update cycle of the running program. check_for_update asks the configured server for a
 * newer release. download_update streams the package into the cache folder with resume, pause and
 * cancel. verify_and_record checks it and records it in the cache store. install_update verifies
 * it again and hands it to the Linux installer. Status, progress, current update and last error
 * sit behind mutex_, and each change is also pushed to callbacks whose exceptions are logged. A
 * lock file in the store serializes downloads and installs.
 */
#include "update/auto_update_manager.hpp"

#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <fstream>

#include "config/config_manager.hpp"
#include "update/package_verifier.hpp"
#include "update/update_transfer.hpp"
#include "update/url_policy.hpp"
#include "update/version.hpp"
#include "util/file_lock.hpp"
#include "util/files.hpp"
#include "util/logger.hpp"
#include "util/version_info.hpp"

namespace quorvan::update {
namespace fs = std::filesystem;
namespace {

using SteadyClock = std::chrono::steady_clock;

// The download stopped because it was cancelled.
struct DownloadCancelled {};
// The server cannot serve the requested range (the file may be complete).
struct RangeNotSatisfiable {};

// Each char goes through unsigned char before tolower, because passing a negative char value is
// undefined.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Compares parsed values when both sides parse, so different spellings of one version match.
// Otherwise the texts must be equal.
bool same_version(const std::string& a, const std::string& b) {
  auto va = parse_version(a);
  auto vb = parse_version(b);
  if (va && vb) return *va == *vb;
  return a == b;
}

template <typename Fn, typename... Args>
void guarded_call(const char* what, const Fn& fn, Args&&... args) {
  if (!fn) return;
  try {
    fn(std::forward<Args>(args)...);
  } catch (const std::exception& e) {
    get_logger()->warn("[AutoUpdate] {} callback failed: {}", what, e.what());
  } catch (...) {
    get_logger()->warn("[AutoUpdate] {} callback failed", what);
  }
}

// Accepts digits only: no sign, spaces or empty text. Overflow is caught before the multiply,
// since value > (INT64_MAX - d) / 10 means value * 10 + d would pass INT64_MAX.
std::optional<std::int64_t> parse_length(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (value > (INT64_MAX - (c - '0')) / 10) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// The first byte position of "bytes <first>-<last>/<total>".
std::optional<std::int64_t> content_range_start(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string value = lower(*text);
  if (value.rfind("bytes ", 0) != 0) return std::nullopt;
  auto dash = value.find('-', 6);
  if (dash == std::string::npos) return std::nullopt;
  return parse_length(value.substr(6, dash - 6));
}

std::string read_tail(const fs::path& file, std::size_t max_chars) {
  try {
    std::string text = read_text_file(file);
    // Keeps the last max_chars characters. A read failure returns its message as the text instead
    // of throwing.
    return text.size() <= max_chars ? text : text.substr(text.size() - max_chars);
  } catch (const std::exception& e) {
    return e.what();
  }
}

// The version as it appears in file names: normalised, so no white space
// or case variants.
std::string file_version(const std::string& version) {
  auto parsed = parse_version(version);
  // A version that does not parse is used exactly as given.
  return parsed ? parsed->to_string() : version;
}

// A text member, or empty when absent or of another type.
std::string text_member(const ordered_json& body, const char* name) {
  auto it = body.find(name);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string system_platform() {
  utsname info{};
  // Returns "unknown" if uname fails. On Linux the sysname "Linux" becomes "linux"; system_arch
  // gives machine names such as "x86_64".
  if (::uname(&info) != 0) return "unknown";
  return lower(info.sysname);
}

std::string system_arch() {
  utsname info{};
  if (::uname(&info) != 0) return "unknown";
  return lower(info.machine);
}

// Empty options fall back to the running build's version, the built-in key, the uname values and
// the default folders. A key that does not decode is still stored, and usable_key() refuses it
// later.
AutoUpdateManager::AutoUpdateManager(AutoUpdateOptions options)
    : options_(std::move(options)),
      current_version_(options_.current_version.empty() ? program_version()
                                                        : options_.current_version),
      public_key_(options_.public_key.value_or(builtin_update_public_key())),
      platform_(options_.platform.empty() ? system_platform() : options_.platform),
      arch_(options_.arch.empty() ? system_arch() : options_.arch),
      temp_dir_(options_.temp_dir.empty() ? TEMP_DIR() : options_.temp_dir),
      store_(options_.cache_dir.empty() ? CACHE_DIR() : options_.cache_dir) {
  for (const fs::path& dir : {store_.dir(), temp_dir_}) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    // A failure to create a folder is only logged, and later file operations report their own
    // errors.
    if (ec) get_logger()->warn("[AutoUpdate] Cannot create {}: {}", dir.string(), ec.message());
  }
  // Reading the record once reports an unreadable file early.
  (void)store_.load();
}

AutoUpdateManager::~AutoUpdateManager() {
  // shutdown() only cancels. It returns without waiting for a running operation to notice.
  shutdown();
}

UpdateStatus AutoUpdateManager::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

std::optional<UpdateInfo> AutoUpdateManager::current_update() const {
  std::lock_guard lock(mutex_);
  return current_update_;
}

DownloadProgress AutoUpdateManager::progress() const {
  std::lock_guard lock(mutex_);
  return progress_;
}

std::string AutoUpdateManager::last_error() const {
  std::lock_guard lock(mutex_);
  return last_error_;
}

bool AutoUpdateManager::has_cached_update() const {
  // A cache counts only when the store marks it ready and its version is above the running one, so
  // an already installed package is not offered.
  return ready_cache().has_value();
}

void AutoUpdateManager::set_callbacks(StatusCallback on_status, ProgressCallback on_progress,
                                      CompleteCallback on_complete, ErrorCallback on_error) {
  std::lock_guard lock(mutex_);
  callbacks_ = Callbacks{std::move(on_status), std::move(on_progress), std::move(on_complete),
                         std::move(on_error)};
}

AutoUpdateManager::Callbacks AutoUpdateManager::callbacks() const {
  std::lock_guard lock(mutex_);
  return callbacks_;
}

void AutoUpdateManager::set_status(UpdateStatus status) {
  {
    std::lock_guard lock(mutex_);
    // The status is stored before logging and the callback, so status() called from inside the
    // callback already sees the new value.
    status_ = status;
  }
  get_logger()->info("[AutoUpdate] Status: {}", status_name(status));
  // callbacks() copies the set under mutex_ and the callback runs unlocked, so it may call back
  // into the manager without deadlocking.
  guarded_call("status", callbacks().on_status, status);
}

void AutoUpdateManager::report_progress(const DownloadProgress& progress) {
  {
    std::lock_guard lock(mutex_);
    progress_ = progress;
  }
  guarded_call("progress", callbacks().on_progress, progress);
}

void AutoUpdateManager::report_complete(const UpdateInfo& info) {
  guarded_call("download complete", callbacks().on_complete, info);
}

void AutoUpdateManager::report_error(const std::string& message) {
  {
    std::lock_guard lock(mutex_);
    last_error_ = message;
  }
  guarded_call("error", callbacks().on_error, message);
}

void AutoUpdateManager::clear_error() {
  std::lock_guard lock(mutex_);
  last_error_.clear();
}

std::optional<config::OTAConfig> AutoUpdateManager::load_ota() {
  // options_.config overrides the global configuration. load() may throw, and callers catch that.
  config::ConfigManager& cfg = options_.config ? *options_.config : g_config;
  return cfg.load()->ota;
}

bool AutoUpdateManager::usable_key() const {
  // The key must base64-decode to exactly 32 bytes. Anything else, including empty text, means no
  // update can be verified.
  auto key = base64_decode(public_key_);
  return key && key->size() == 32;
}

bool AutoUpdateManager::newer_than_current(const std::string& version) const {
  auto candidate = parse_version(version);
  auto current = parse_version(current_version_);
  // A running version that does not parse is treated as 0.1.0. A candidate that does not parse is
  // never newer.
  if (!current) current = parse_version("0.1.0");
  return candidate && *candidate > *current;
}

std::optional<UpdateCache> AutoUpdateManager::ready_cache() const {
  auto record = store_.load();
  if (record && store_.is_ready(*record) && newer_than_current(record->version)) return record;
  return std::nullopt;
}

// --- start-up and check ---------------------------------------------------------

void AutoUpdateManager::start_auto_check() {
  auto log = get_logger();
  std::optional<config::OTAConfig> ota;
  try {
    ota = load_ota();
  } catch (const std::exception& e) {
    log->warn("[AutoUpdate] Cannot load the configuration: {}", e.what());
    return;
  }
  if (!ota->url || ota->url->empty()) {
    log->info("[AutoUpdate] OTA not configured");
    return;
  }
  if (!ota->auto_check) {
    log->info("[AutoUpdate] Auto check disabled");
    return;
  }
  // wait_for returns true when the stop token is cancelled during the delay, so shutdown() during
  // the start-up wait ends this call quietly.
  if (stop_.token().wait_for(
          std::chrono::duration_cast<std::chrono::milliseconds>(options_.startup_check_delay))) {
    return;
  }
  // A ready package from an earlier run is announced as DOWNLOADED without contacting the server.
  // The info carries only version, checksum and size.
  if (auto cached = ready_cache()) {
    UpdateInfo info;
    info.version = cached->version;
    info.current_version = current_version_;
    info.checksum = cached->checksum;
    info.size = cached->total_size;
    {
      std::lock_guard lock(mutex_);
      current_update_ = info;
    }
    set_status(UpdateStatus::DOWNLOADED);
    report_complete(info);
    return;
  }
  check_for_update();
}

std::optional<UpdateInfo> AutoUpdateManager::check_for_update() {
  auto log = get_logger();
  // Each check clears the previous error, so last_error() reflects only this attempt.
  clear_error();
  set_status(UpdateStatus::CHECKING);
  // fail logs, sets ERROR, records and reports the message, and returns nullopt, so each early
  // exit is a single line.
  auto fail = [&](const std::string& message) -> std::optional<UpdateInfo> {
    log->error("[AutoUpdate] {}", message);
    set_status(UpdateStatus::ERROR);
    report_error(message);
    return std::nullopt;
  };
  std::optional<config::OTAConfig> ota;
  try {
    ota = load_ota();
  } catch (const std::exception& e) {
    return fail(std::string("Check failed: ") + e.what());
  }
  if (!ota->url || ota->url->empty()) {
    // With no URL configured, the check ends as IDLE and no error is reported.
    set_status(UpdateStatus::IDLE);
    return std::nullopt;
  }
  // refuse_url returns a reason when the URL is not acceptable, and this is checked before any
  // request.
  if (auto refused = refuse_url(*ota->url)) return fail("Check failed: " + *refused);
  // Without a usable key nothing offered could be verified, so the check stops before touching the
  // network.
  if (!usable_key()) return fail("Check failed: this build has no key to verify updates with");

  ordered_json body;
  try {
    TransferRequest request;
    // Sends the running version, platform and architecture as query parameters, for example
    // platform "linux" and arch "x86_64" from uname.
    request.url = with_query(
        *ota->url,
        {{"current_version", current_version_}, {"platform", platform_}, {"arch", arch_}});
    request.total_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(CHECK_TIMEOUT);
    request.headers = {{"User-Agent", "Quorvan/" + current_version_},
                       {"Accept", "application/json"}};
    // No start or piece callbacks are given, so the answer is collected into result.body. The stop
    // token lets shutdown() end the request.
    TransferResult result = fetch(request, {}, {}, stop_.token());
    if (result.start.status < 200 || result.start.status >= 300) {
      return fail("Check failed: HTTP " + std::to_string(result.start.status));
    }
    body = parse_json_text(result.body, "update server answer");
    if (!body.is_object()) return fail("Check failed: the answer is not a JSON object");
  } catch (const http::HttpError& e) {
    // Time-outs and connection failures get the "Network error:" prefix, which separates them from
    // server or format errors.
    if (e.kind() == http::HttpError::Kind::Timeout ||
        e.kind() == http::HttpError::Kind::Connection) {
      return fail(std::string("Network error: ") + e.what());
    }
    return fail(std::string("Check failed: ") + e.what());
  } catch (const Cancelled&) {
    // Cancellation is not treated as an error: the status goes back to IDLE and nothing is
    // reported.
    set_status(UpdateStatus::IDLE);
    return std::nullopt;
  } catch (const std::exception& e) {
    return fail(std::string("Check failed: ") + e.what());
  }

  auto available = body.find("update_available");
  // Anything other than a JSON true counts as no update, including a missing member, false, or the
  // string "true".
  if (available == body.end() || !available->is_boolean() || !available->get<bool>()) {
    log->info("[AutoUpdate] No updates");
    set_status(UpdateStatus::IDLE);
    return std::nullopt;
  }

  UpdateInfo info;
  info.version = text_member(body, "latest_version");
  info.current_version = current_version_;
  info.download_url = text_member(body, "download_url");
  info.release_notes = text_member(body, "release_notes");
  info.published_at = text_member(body, "published_at");
  info.signature = text_member(body, "signature");
  bool valid = true;
  // A missing or null size is allowed and leaves info.size at its default. A size that is present
  // but negative or not an integer makes the answer invalid.
  if (auto size = body.find("size"); size != body.end() && !size->is_null()) {
    valid = size->is_number_integer() && size->get<std::int64_t>() >= 0;
    if (valid) info.size = size->get<std::int64_t>();
  }
  if (auto checksum = body.find("checksum"); checksum != body.end() && checksum->is_string()) {
    info.checksum = checksum->get<std::string>();
  }
  // The signature must decode to 64 bytes. The base64 text itself is kept in info for the later
  // verification.
  auto signature = base64_decode(info.signature);
  valid = valid && !info.version.empty() && !info.download_url.empty() &&
          parse_version(info.version).has_value() && !refuse_url(info.download_url) &&
          info.checksum && checksum_algorithm(*info.checksum) && signature &&
          signature->size() == 64;
  if (!valid) {
    log->warn("[AutoUpdate] Invalid update info");
    // Invalid info sets ERROR and is only logged. No error message is recorded or passed to
    // on_error.
    set_status(UpdateStatus::ERROR);
    return std::nullopt;
  }
  // A server that reports an update whose version is not above the running one leads to IDLE.
  if (!newer_than_current(info.version)) {
    log->info("[AutoUpdate] No newer version");
    set_status(UpdateStatus::IDLE);
    return std::nullopt;
  }
  {
    std::lock_guard lock(mutex_);
    current_update_ = info;
  }
  set_status(UpdateStatus::AVAILABLE);
  // With auto_download set, the download runs inside this call before the info is returned.
  if (ota->auto_download) download_update(info);
  return info;
}

// --- download ---------------------------------------------------------------------

bool AutoUpdateManager::already_downloaded(const UpdateInfo& info) {
  auto ready = ready_cache();
  // Versions are compared by parsed value. When they match, DOWNLOADED and completion are reported
  // as if the download had just finished.
  if (!ready || !same_version(ready->version, info.version)) return false;
  get_logger()->info("[AutoUpdate] Already downloaded: {}", info.version);
  set_status(UpdateStatus::DOWNLOADED);
  report_complete(info);
  return true;
}

bool AutoUpdateManager::download_update(std::optional<UpdateInfo> update_info, bool resume) {
  auto log = get_logger();
  clear_error();
  // Without an argument, the update found by the last check is used. Either way the chosen update
  // becomes current_update_.
  std::optional<UpdateInfo> chosen = update_info ? std::move(update_info) : current_update();
  if (!chosen) {
    report_error("No update info");
    return false;
  }
  {
    std::lock_guard lock(mutex_);
    current_update_ = chosen;
  }
  const UpdateInfo& info = *chosen;
  if (already_downloaded(info)) return true;

  // What cannot be verified or fetched safely is refused before any transfer.
  if (!parse_version(info.version)) {
    // These checks repeat the ones in check_for_update because callers can pass info in directly.
    log->error("[AutoUpdate] Invalid update info");
    set_status(UpdateStatus::ERROR);
    report_error("Download failed: invalid version " + info.version);
    return false;
  }
  if (auto refused = refuse_url(info.download_url)) {
    log->error("[AutoUpdate] {}", *refused);
    set_status(UpdateStatus::ERROR);
    report_error("Download failed: " + *refused);
    return false;
  }
  // Only the presence of a signature is checked here. Decoding it and matching it against the file
  // happen in verify().
  if (!info.checksum || !checksum_algorithm(*info.checksum) || info.signature.empty() ||
      !usable_key()) {
    log->error("[AutoUpdate] Checksum failed");
    set_status(UpdateStatus::ERROR);
    report_error("Verification failed");
    return false;
  }

  // Each download gets a fresh CancelSource. Publishing it under mutex_ lets cancel_download() and
  // shutdown() reach it from another thread.
  auto source = std::make_shared<CancelSource>();
  {
    std::lock_guard lock(mutex_);
    download_cancel_ = source;
  }
  cancel_requested_ = false;
  pause_requested_ = false;
  // If shutdown() already ran, the new source starts cancelled, so the lock wait and the transfer
  // end at once.
  if (stop_.cancelled()) source->cancel();
  set_status(UpdateStatus::DOWNLOADING);

  auto cancelled = [&] {
    log->info("[AutoUpdate] Download cancelled");
    if (status() != UpdateStatus::CANCELLED) set_status(UpdateStatus::CANCELLED);
    return false;
  };
  std::optional<FileLock> held;
  try {
    // Waits for the store's lock file. Cancelling the token ends the wait, and then no lock is
    // returned.
    held = FileLock::acquire(store_.lock_file(), source->token());
  } catch (const std::exception& e) {
    log->error("[AutoUpdate] Download failed: {}", e.what());
    set_status(UpdateStatus::ERROR);
    report_error(std::string("Download failed: ") + e.what());
    return false;
  }
  if (!held || cancel_requested_) return cancelled();
  // Another manager may have finished this package while we waited.
  if (already_downloaded(info)) return true;
  return download_locked(info, resume, source->token());
}

bool AutoUpdateManager::download_locked(const UpdateInfo& info, bool resume,
                                        const CancelToken& cancel) {
  auto log = get_logger();
  // For example, version "1.2.0" with a URL ending in ".tar.gz" gives update_1.2.0.tar.gz in the
  // cache folder. ".tar.gz" is the fallback passed to url_extension.
  const fs::path file = store_.dir() / ("update_" + file_version(info.version) +
                                        url_extension(info.download_url, ".tar.gz"));
  DownloadProgress progress;
  progress.total_size = info.size;
  {
    std::lock_guard lock(mutex_);
    progress_ = progress;
  }

  std::int64_t position = 0;
  std::error_code ec;
  // Only an existing regular file is continued. Without resume, position stays 0 and the first
  // answer truncates the file.
  if (resume && fs::is_regular_file(file, ec)) {
    position = static_cast<std::int64_t>(fs::file_size(file, ec));
    if (ec) position = 0;
    // For example, with info.size 1000 and 1000 bytes on disk, no request is made and verification
    // decides. When the size is unknown (0), a complete file still leads to a Range request.
    if (info.size > 0 && position >= info.size) {
      // Complete already: verified and recorded without a request.
      progress.downloaded = position;
      return verify_and_record(info, file, progress);
    }
    if (position > 0) {
      log->info("[AutoUpdate] Resume from {}", position);
      progress.downloaded = position;
    }
  }

  try {
    // The loop runs at most twice. The second attempt happens only after a 416 answer to a resumed
    // range.
    for (int attempt = 0;; ++attempt) {
      std::ofstream out;
      auto last_report = SteadyClock::now();
      // Reset on each attempt, so speed is measured only within one response.
      std::int64_t reported_bytes = progress.downloaded;

      TransferRequest request;
      request.url = info.download_url;
      request.headers = {{"User-Agent", "Quorvan/" + current_version_}};
      // The open-ended range "bytes=N-" asks for everything from byte N onward.
      if (position > 0)
        request.headers.emplace_back("Range", "bytes=" + std::to_string(position) + "-");
      request.idle_timeout =
          std::chrono::duration_cast<std::chrono::milliseconds>(DOWNLOAD_IDLE_TIMEOUT);
      request.max_collected_bytes = 64 * 1024;

      auto on_start = [&](const TransferStart& answer) {
        // A 416 counts as a refused resume only when a range was actually requested.
        if (answer.status == 416 && position > 0) throw RangeNotSatisfiable{};
        if (answer.status < 200 || answer.status >= 300) {
          throw std::runtime_error("HTTP " + std::to_string(answer.status));
        }
        const bool partial = answer.status == 206;
        if (partial) {
          auto first = content_range_start(answer.header("content-range"));
          // A 206 to a request without Range, or one starting at a different offset than asked,
          // would corrupt the file and is refused. A 206 without a readable Content-Range is
          // accepted.
          if (position == 0 || (first && *first != position)) {
            throw std::runtime_error("the server sent a range that was not asked for");
          }
        }
        // A 200 answer to a Range request carries the whole file, so it overwrites from the start.
        const bool append = partial && position > 0;
        auto length = parse_length(answer.header("content-length"));
        // For example, resuming at 400 with Content-Length 600 gives a total of 1000. Without
        // Content-Length, the size from the update info is used.
        if (append && length) {
          progress.total_size = position + *length;
        } else if (length) {
          progress.total_size = *length;
        } else if (info.size > 0) {
          progress.total_size = info.size;
        }
        if (!append) progress.downloaded = 0;
        reported_bytes = progress.downloaded;
        out.open(file, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
        if (!out) throw std::runtime_error("cannot write " + file.string());
      };

      auto write_chunk = [&](std::string_view chunk) {
        // Cancellation is checked before every chunk, so it takes effect within one chunk.
        if (cancel_requested_ || cancel.cancelled()) throw DownloadCancelled{};
        // A pause blocks inside the transfer callback itself. It polls every PAUSE_POLL_INTERVAL
        // until resumed or cancelled.
        while (pause_requested_) {
          if (status() != UpdateStatus::PAUSED) set_status(UpdateStatus::PAUSED);
          if (cancel.wait_for(PAUSE_POLL_INTERVAL) || cancel_requested_) throw DownloadCancelled{};
        }
        // Leaving a pause restores DOWNLOADING here as well as in resume_download().
        if (status() != UpdateStatus::DOWNLOADING) set_status(UpdateStatus::DOWNLOADING);
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        if (!out) throw std::runtime_error("cannot write " + file.string());
        progress.downloaded += static_cast<std::int64_t>(chunk.size());
        auto now = SteadyClock::now();
        // Progress is reported at most once per PROGRESS_INTERVAL. Speed is the bytes since the
        // last report divided by the elapsed seconds, so 2,000,000 bytes over 0.5 s gives
        // 4,000,000 bytes per second.
        if (now - last_report >= PROGRESS_INTERVAL) {
          double seconds = std::chrono::duration<double>(now - last_report).count();
          progress.speed = static_cast<double>(progress.downloaded - reported_bytes) / seconds;
          progress.last_update_time = now_seconds();
          last_report = now;
          reported_bytes = progress.downloaded;
          report_progress(progress);
        }
      };
      auto on_piece = [&](std::string_view piece) {
        while (!piece.empty()) {
          // Large pieces are split into DOWNLOAD_CHUNK_BYTES slices, so pause and cancel are
          // checked between slices.
          std::size_t n = std::min(piece.size(), DOWNLOAD_CHUNK_BYTES);
          write_chunk(piece.substr(0, n));
          piece.remove_prefix(n);
        }
      };

      try {
        fetch(request, on_start, on_piece, cancel);
      } catch (const RangeNotSatisfiable&) {
        // A second 416, after restarting from zero, is a real failure rather than a refused
        // resume.
        if (attempt > 0) throw std::runtime_error("HTTP 416");
        // The saved part cannot be continued: start again from the beginning.
        log->info("[AutoUpdate] Range refused; downloading from the start");
        // The next attempt sends no Range header, and its start answer truncates the file.
        position = 0;
        progress.downloaded = 0;
        continue;
      }
      out.close();
      // Closing flushes the stream, so a failure here is a write error.
      if (out.fail()) throw std::runtime_error("cannot write " + file.string());
      {
        std::lock_guard lock(mutex_);
        progress_ = progress;
      }
      break;
    }
  } catch (const DownloadCancelled&) {
    // Cancellation from the flags or from the transfer token ends the same way: CANCELLED, with no
    // error reported.
    log->info("[AutoUpdate] Download cancelled");
    if (status() != UpdateStatus::CANCELLED) set_status(UpdateStatus::CANCELLED);
    return false;
  } catch (const Cancelled&) {
    log->info("[AutoUpdate] Download cancelled");
    if (status() != UpdateStatus::CANCELLED) set_status(UpdateStatus::CANCELLED);
    return false;
  } catch (const std::exception& e) {
    log->error("[AutoUpdate] Download failed: {}", e.what());
    set_status(UpdateStatus::ERROR);
    report_error(std::string("Download failed: ") + e.what());
    return false;
  }

  log->info("[AutoUpdate] Downloaded: {}", file.string());
  return verify_and_record(info, file, progress);
}

bool AutoUpdateManager::verify_and_record(const UpdateInfo& info, const fs::path& file,
                                          const DownloadProgress& progress) {
  auto log = get_logger();
  // verify returns a reason when the file fails, and nullopt when it passes.
  if (auto why = verify(file, info.version, info.checksum, info.signature)) {
    log->error("[AutoUpdate] Checksum failed ({})", *why);
    // The failed package is deleted, so a later resume cannot build on bad bytes.
    UpdateCacheStore::remove_package(file);
    set_status(UpdateStatus::ERROR);
    report_error("Verification failed");
    return false;
  }
  try {
    return finish_download(info, file, progress);
  } catch (const std::exception& e) {
    log->error("[AutoUpdate] Download failed: {}", e.what());
    set_status(UpdateStatus::ERROR);
    report_error(std::string("Download failed: ") + e.what());
    return false;
  }
}

bool AutoUpdateManager::finish_download(const UpdateInfo& info, const fs::path& file,
                                        const DownloadProgress& progress) {
  // The signature is stored next to the package because install_update reads it back for its
  // second verification.
  UpdateCacheStore::write_signature(file, info.signature);
  UpdateCache record;
  record.version = info.version;
  record.download_path = file;
  record.checksum = info.checksum;
  std::error_code ec;
  record.downloaded_size = static_cast<std::int64_t>(fs::file_size(file, ec));
  record.total_size = progress.total_size;
  try {
    // A record that cannot be saved is only logged, and the download is still reported as
    // complete.
    store_.save(record);
  } catch (const std::exception& e) {
    get_logger()->warn("[AutoUpdate] Cannot write {}: {}", store_.metadata_file().string(),
                       e.what());
  }
  {
    std::lock_guard lock(mutex_);
    progress_ = progress;
  }
  set_status(UpdateStatus::DOWNLOADED);
  report_complete(info);
  return true;
}

std::optional<std::string> AutoUpdateManager::verify(const fs::path& file,
                                                     const std::string& version,
                                                     const std::optional<std::string>& checksum,
                                                     const std::string& signature) const {
  // The claims include platform and architecture, so a package built for another system fails
  // verification.
  return verify_package(file, PackageClaims{version, checksum, signature, platform_, arch_},
                        public_key_);
}

void AutoUpdateManager::pause_download() {
  // Only a running download can pause. The transfer sees the flag at its next chunk.
  if (status() != UpdateStatus::DOWNLOADING) return;
  pause_requested_ = true;
  set_status(UpdateStatus::PAUSED);
}

void AutoUpdateManager::resume_download() {
  if (status() != UpdateStatus::PAUSED) return;
  pause_requested_ = false;
  set_status(UpdateStatus::DOWNLOADING);
}

void AutoUpdateManager::cancel_download() {
  cancel_requested_ = true;
  pause_requested_ = false;
  std::shared_ptr<CancelSource> source;
  {
    std::lock_guard lock(mutex_);
    source = download_cancel_;
  }
  if (source) source->cancel();
  // The status becomes CANCELLED even when no download is running.
  set_status(UpdateStatus::CANCELLED);
}

// --- installation -----------------------------------------------------------------

bool AutoUpdateManager::install_update(const std::function<void()>& on_complete) {
  auto log = get_logger();
  clear_error();
  // This first check outside the lock gives a quick error. It is repeated under the lock because
  // another manager may have removed the package in the meantime.
  if (!ready_cache()) {
    report_error("No update to install");
    return false;
  }
  set_status(UpdateStatus::INSTALLING);
  try {
#ifndef __linux__
    // On platforms other than Linux, the try block throws at once and the call ends with ERROR.
    throw InstallError("Unsupported: " + platform_);
#endif
    // This is the same lock that downloads take, so an install never reads a package that is still
    // being written.
    auto held = FileLock::acquire(store_.lock_file(), stop_.token());
    if (!held) throw InstallError("cancelled");
    auto record = ready_cache();
    if (!record) throw InstallError("the cached package is gone");
    // The package is checked again right before it is unpacked.
    const std::string signature = UpdateCacheStore::read_signature(record->download_path);
    if (auto why = verify(record->download_path, record->version, record->checksum, signature)) {
      log->error("[AutoUpdate] Checksum failed ({})", *why);
      UpdateCacheStore::remove_package(record->download_path);
      std::error_code ec;
      // A package that fails is deleted together with the record, so it is not offered again.
      fs::remove(store_.metadata_file(), ec);
      throw InstallError("Verification failed");
    }
    InstallTarget target;
    if (options_.install_target) {
      target = *options_.install_target;
    } else {
      // Detection gives either the target or a text reason, and the reason becomes the
      // InstallError.
      auto detected = detect_running_install_target();
      if (auto* why = std::get_if<std::string>(&detected)) throw InstallError(*why);
      target = std::get<InstallTarget>(detected);
    }
    LinuxInstaller installer(
        target, InstallerOptions{temp_dir_, options_.helper_wait_pid, options_.helper_settle,
                                 options_.restart_args});
    Handover handover =
        installer.prepare(record->download_path, file_version(record->version), stop_.token());
    // The pending install is saved before hand_over so the next start can settle it. It is removed
    // again if hand_over throws, since no install will follow.
    store_.save_pending_install(PendingInstall{record->version, handover.log_file, handover.backup,
                                               UpdateCache::iso_local_now()});
    try {
      installer.hand_over(handover, file_version(record->version));
    } catch (...) {
      store_.remove_pending_install();
      throw;
    }
  } catch (const std::exception& e) {
    log->error("[AutoUpdate] Install failed: {}", e.what());
    set_status(UpdateStatus::ERROR);
    report_error(std::string("Install failed: ") + e.what());
    return false;
  }
  set_status(UpdateStatus::COMPLETED);
  // on_complete runs after the status becomes COMPLETED, and its exceptions are only logged.
  guarded_call("install complete", on_complete);
  return true;
}

// Compares the version that the last install aimed at with the running version, and reports the
// outcome once.
PreviousInstall AutoUpdateManager::settle_previous_install() {
  auto log = get_logger();
  auto pending = store_.load_pending_install();
  if (!pending) return {};
  // The pending record is removed first, so each pending install is settled only once, whatever
  // follows.
  store_.remove_pending_install();
  auto target = parse_version(pending->version);
  auto current = parse_version(current_version_);
  if (!target || !current) return {};
  // The running version equals the target, so the install worked. The record is marked installed,
  // and the package and backup are deleted.
  if (*current == *target) {
    if (auto record = store_.load(); record && same_version(record->version, pending->version)) {
      record->installed = true;
      try {
        store_.save(*record);
      } catch (const std::exception& e) {
        log->warn("[AutoUpdate] Cannot write {}: {}", store_.metadata_file().string(), e.what());
      }
      // Only a package inside the store's folder is deleted.
      if (store_.inside(record->download_path)) {
        UpdateCacheStore::remove_package(record->download_path);
      }
    }
    // The backup is removed only when its name ends with ".backup", which limits remove_all to
    // backup folders.
    if (pending->backup && pending->backup->filename().string().ends_with(".backup")) {
      std::error_code ec;
      fs::remove_all(*pending->backup, ec);
      if (ec)
        log->warn("[AutoUpdate] Cannot remove {}: {}", pending->backup->string(), ec.message());
    }
    log->info("[AutoUpdate] Update to {} installed", pending->version);
    return PreviousInstall{PreviousInstall::Result::installed, pending->version, {}};
  }
  // Still running an older version means the install did not take effect. The last 8000 characters
  // of its log go to the caller.
  if (*current < *target) {
    log->error("[AutoUpdate] Installation of {} failed; see {}", pending->version,
               pending->log_file.string());
    return PreviousInstall{PreviousInstall::Result::failed, pending->version,
                           read_tail(pending->log_file, 8000)};
  }
  // When the running version is newer than the target, neither outcome is reported.
  return {};
}

void AutoUpdateManager::clear_cache() {
  auto log = get_logger();
  // The package is deleted only when it lies inside the store's folder. The record is removed
  // either way.
  if (auto record = store_.load(); record && store_.inside(record->download_path)) {
    UpdateCacheStore::remove_package(record->download_path);
  }
  try {
    store_.remove_record();
  } catch (const std::exception& e) {
    log->warn("[AutoUpdate] Cannot delete {}: {}", store_.metadata_file().string(), e.what());
  }
}

void AutoUpdateManager::shutdown() {
  // stop_ ends checks, the start-up wait and install lock waits. cancel_requested_ and the
  // download's own source stop a running download.
  stop_.cancel();
  cancel_requested_ = true;
  std::shared_ptr<CancelSource> source;
  {
    std::lock_guard lock(mutex_);
    source = download_cancel_;
  }
  if (source) source->cancel();
}

}  // namespace quorvan::update
