// The start-up overlay: black at 72 % opacity over the whole window with a
// centred 420 x 220 panel holding a busy ring, the title and a status line.
// It follows its parent's size and swallows the input meant for the window
// below.
#pragma once

#include <QWidget>
#include <string>

class QLabel;

namespace quorvan::gui {

class StartupOverlay : public QWidget {
 public:
  explicit StartupOverlay(QWidget* parent);
  // Replaces the status line (the panel's third line).
  void set_status(const std::string& text);
  QString status() const;
  QLabel* status_label() const { return status_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  QLabel* title_;
  QLabel* status_;
};

}  // namespace quorvan::gui
