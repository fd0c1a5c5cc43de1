#include "cli/spinner.hpp"

#include <unistd.h>

namespace quorvan::cli {
namespace {
constexpr const char* kFrames[] = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
constexpr std::size_t kFrameCount = sizeof(kFrames) / sizeof(kFrames[0]);

void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}
}  // namespace

Spinner::Spinner(int fd, bool enabled) : fd_(fd), enabled_(enabled) {
  if (enabled_) thread_ = std::thread([this] { loop(); });
}

Spinner::~Spinner() {
  if (!enabled_) return;
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    erase_locked();
  }
  cv_.notify_all();
  thread_.join();
}

std::string Spinner::line(std::size_t frame, const std::string& label, long seconds) {
  return std::string(kFrames[frame % kFrameCount]) + " " + label + " " + std::to_string(seconds) +
         "s";
}

void Spinner::show(const std::string& label) {
  if (!enabled_) return;
  {
    std::lock_guard lock(mutex_);
    label_ = label;
    visible_ = true;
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

void Spinner::erase_locked() {
  if (drawn_) {
    write_all(fd_, "\r\x1b[2K");
    drawn_ = false;
  }
}

void Spinner::loop() {
  std::size_t frame = 0;
  std::unique_lock lock(mutex_);
  while (!stop_) {
    if (visible_) {
      long seconds = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(
                                           std::chrono::steady_clock::now() - start_)
                                           .count());
      write_all(fd_, "\r\x1b[2K\x1b[2m" + line(frame++, label_, seconds) + "\x1b[0m");
      drawn_ = true;
      cv_.wait_for(lock, std::chrono::milliseconds(100));
    } else {
      cv_.wait(lock, [this] { return stop_ || visible_; });
    }
  }
}

}  // namespace quorvan::cli
