/*
 * Draws the spinner line from a background thread, which redraws every 100 ms while the line is
 * wanted and not paused, and otherwise waits on a condition variable. All member state is guarded
 * by mutex_. The constructor starts the thread and registers the spinner as the console line; the
 * destructor unregisters it, erases the line under the lock, then stops and joins the thread. Each
 * draw also publishes its descriptor, width and escape mode in process-wide atomics, so
 * erase_for_exit can clear the line from a signal handler without locking.
 */
#include "cli/spinner.hpp"

#include <unistd.h>

#include <atomic>

#include "util/utf8.hpp"

namespace quorvan::cli {
namespace {
constexpr const char* kFrames[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
constexpr std::size_t kFrameCount = sizeof(kFrames) / sizeof(kFrames[0]);
// Caps the blanks written for a plain erase, so the signal handler's fixed stack buffer is always
// large enough.
constexpr std::size_t kMaxPlainColumns = 200;

// What a signal handler needs to erase the line on screen: plain atomics, as
// it may read nothing else. fd -1: no line drawn.
std::atomic<int> g_drawn_fd{-1};
std::atomic<int> g_drawn_columns{0};
std::atomic<bool> g_drawn_with_escapes{true};
std::atomic<bool> g_halted{false};

// Loops because write may accept fewer bytes than asked; on an error or a zero-length write it
// gives up, leaving the rest unwritten.
void write_all(int fd, const char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void write_all(int fd, const std::string& text) {
  write_all(fd, text.data(), text.size());
}

// "\r", blanks over `columns` cells, "\r": erases without escape codes.
std::string blank_line(std::size_t columns) {
  return "\r" + std::string(std::min(columns, kMaxPlainColumns), ' ') + "\r";
}
}  // namespace

Spinner::Spinner(int fd, bool enabled, bool escapes)
    : fd_(fd), enabled_(enabled), escapes_(escapes) {
  if (!enabled_) return;
  thread_ = std::thread([this] { loop(); });
  set_console_line(this);
}

Spinner::~Spinner() {
  if (!enabled_) return;
  set_console_line(nullptr);
  {
    std::lock_guard lock(mutex_);
    // stop_ is set and the line erased under the lock, before the thread is woken, so the loop
    // cannot draw again after the erase.
    stop_ = true;
    erase_locked();
  }
  cv_.notify_all();
  thread_.join();
}

std::string Spinner::line(std::size_t frame, const std::string& label, long seconds) {
  // Frames cycle through the 10 symbols; e.g. frame 12 with label "Working" at 3 seconds uses the
  // third frame followed by " Working 3s".
  return std::string(kFrames[frame % kFrameCount]) + " " + label + " " + std::to_string(seconds) +
         "s";
}

void Spinner::show(const std::string& label) {
  if (!enabled_) return;
  {
    std::lock_guard lock(mutex_);
    label_ = label;
    visible_ = true;
    // The clock starts at the first show and clear() does not reset it, so later shows keep
    // counting from that first one.
    if (!started_clock_) {
      started_clock_ = true;
      start_ = std::chrono::steady_clock::now();
    }
  }
  cv_.notify_all();
}

void Spinner::clear() {
  if (!enabled_) return;
  std::lock_guard lock(mutex_);
  visible_ = false;
  erase_locked();
}

void Spinner::hide() {
  std::lock_guard lock(mutex_);
  // paused_ is kept apart from visible_, so restore() brings the line back only if it is still
  // wanted.
  paused_ = true;
  erase_locked();
}

void Spinner::restore() {
  {
    std::lock_guard lock(mutex_);
    paused_ = false;
  }
  cv_.notify_all();
}

void Spinner::erase_locked() {
  if (!drawn_) return;
  // The atomic is cleared before writing, so a signal handler that runs now finds nothing to
  // erase.
  g_drawn_fd.store(-1);
  write_all(fd_, escapes_ ? std::string("\r\x1b[2K") : blank_line(drawn_columns_));
  drawn_ = false;
}

void Spinner::erase_for_exit() noexcept {
  g_halted.store(true);
  // exchange takes the descriptor and leaves -1 in its place, so at most one caller writes the
  // erase.
  const int fd = g_drawn_fd.exchange(-1);
  if (fd < 0) return;
  if (g_drawn_with_escapes.load()) {
    write_all(fd, "\r\x1b[2K", 5);
    return;
  }
  // Built in a stack array without allocation, because a signal handler may only call
  // async-signal-safe functions such as write.
  char blanks[kMaxPlainColumns + 2];
  std::size_t n = std::min(static_cast<std::size_t>(g_drawn_columns.load()), kMaxPlainColumns);
  blanks[0] = '\r';
  for (std::size_t i = 1; i <= n; ++i) blanks[i] = ' ';
  blanks[n + 1] = '\r';
  write_all(fd, blanks, n + 2);
}

void Spinner::loop() {
  std::size_t frame = 0;
  std::unique_lock lock(mutex_);
  while (!stop_) {
    if (visible_ && !paused_ && !g_halted.load()) {
      long seconds = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(
                                           std::chrono::steady_clock::now() - start_)
                                           .count());
      const std::string text = line(frame++, label_, seconds);
      const std::size_t columns = utf8_length(text);
      if (escapes_) {
        write_all(fd_, "\r\x1b[2K\x1b[2m" + text + "\x1b[0m");
      } else {
        // Blanks cover what a longer previous line left.
        std::string out = "\r" + text;
        if (drawn_ && drawn_columns_ > columns) out += std::string(drawn_columns_ - columns, ' ');
        write_all(fd_, out);
      }
      // Without escapes, the widest line drawn so far is kept, since overwriting never clears
      // cells past the new text; e.g. after a 7-column line, a later 6-column one still needs 7
      // blanks to erase.
      drawn_columns_ = drawn_ ? std::max(columns, drawn_columns_) : columns;
      drawn_ = true;
      g_drawn_columns.store(static_cast<int>(drawn_columns_));
      g_drawn_with_escapes.store(escapes_);
      g_drawn_fd.store(fd_);
      // Waits at most 100 ms for the next frame; show, restore and the destructor wake it sooner.
      cv_.wait_for(lock, std::chrono::milliseconds(100));
    } else if (g_halted.load()) {
      // Once halted, the thread draws nothing more and only idles until stop_ is set.
      cv_.wait_for(lock, std::chrono::milliseconds(100));  // the process is ending
    } else {
      // Sleeps until the spinner is destroyed or the line is both wanted and unpaused.
      cv_.wait(lock, [this] { return stop_ || (visible_ && !paused_); });
    }
  }
}

}  // namespace quorvan::cli
