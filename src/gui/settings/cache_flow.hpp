// The cache section of the general category: the skills and workspace
// folders with their sizes, and clearing them after a confirmation. Sizes
// are measured and folders cleared on worker threads; the section shows
// the results when they arrive, also after it was rebuilt.
#pragma once

#include <QPointer>
#include <array>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

class QLabel;
class QWidget;

namespace quorvan::gui {

class SettingsPanel;

class CacheFlow {
 public:
  CacheFlow(SettingsPanel& panel, std::shared_ptr<std::atomic<bool>> stop);

  // The titled section; measures both folders the first time.
  QWidget* build_section(QWidget* parent);
  // Measures both folders again.
  void measure();
  // Asks for confirmation, then clears folder `index` (0 skills, 1 workspace).
  void confirm_clear(int index);
  void clear(int index);

  // The size shown for folder `index` ("" until measured).
  const std::string& size_text(int index) const { return entries_.at(index).size; }
  const std::filesystem::path& folder(int index) const { return entries_.at(index).path; }
  bool measuring() const { return measuring_; }

 private:
  struct Entry {
    std::string name;       // "Skills" or "Workspace"
    std::string title_key;  // the localised title
    std::filesystem::path path;
    std::string size;
    QPointer<QLabel> title;
  };
  void resolve_paths();
  void show_title(const Entry& entry) const;

  SettingsPanel& panel_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::array<Entry, 2> entries_;
  bool resolved_ = false;
  bool measuring_ = false;
  bool measure_again_ = false;
};

}  // namespace quorvan::gui
