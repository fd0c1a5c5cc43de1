// A painted busy ring: an arc that turns while the widget is visible.
#pragma once

#include <QColor>
#include <QTimer>
#include <QWidget>

namespace quorvan::gui {

class Spinner : public QWidget {
 public:
  Spinner(int diameter, int stroke, QColor color, QWidget* parent = nullptr);
  void set_color(const QColor& color) {
    color_ = color;
    update();
  }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  int stroke_;
  QColor color_;
  int angle_ = 0;
  QTimer timer_;
};

}  // namespace quorvan::gui
