// The first-run welcome: shown above the chat while the active model profile
// cannot reach a model (no API key and no server on this machine). It says
// what to set, with a local-server example, and opens the model settings.
#pragma once

#include <QFrame>
#include <functional>

class QLabel;
class QPushButton;

namespace quorvan::config {
class ConfigManager;
}

namespace quorvan::gui {

// Whether the active profile of `config` can reach a model (false when the
// configuration is not loaded or names no profile).
bool model_usable(const config::ConfigManager& config);

class WelcomeCard : public QFrame {
 public:
  // `open_model_settings` runs when the button is pressed.
  WelcomeCard(std::function<void()> open_model_settings, QWidget* parent = nullptr);
  // Takes the texts from the current language again.
  void retranslate();

 private:
  QLabel* title_;
  QLabel* body_;
  QLabel* example_;
  QPushButton* button_;
};

}  // namespace quorvan::gui
