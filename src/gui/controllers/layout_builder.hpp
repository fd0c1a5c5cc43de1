// AppLayoutBuilder: builds the sidebar frame and the main area (toolbar, chat
// list, command hints, input box, bottom bar with the model selector and the
// token display) into the application's widget slots, and owns the model
// selector's pop-up menu.
#pragma once

#include <QPointer>
#include <set>
#include <string>

#include "gui/controllers/model_profiles.hpp"

class QFrame;
class QLineEdit;
class QToolButton;
class QVBoxLayout;
class QWidget;

namespace quorvan::gui {

class QuorvanGUIImproved;

class AppLayoutBuilder {
 public:
  static constexpr int MENU_WIDTH = 170;
  static constexpr int MENU_HEIGHT = 240;

  explicit AppLayoutBuilder(QuorvanGUIImproved& app);

  QWidget* create_sidebar();
  QWidget* create_main_area();
  // Re-reads the model data and rebuilds the bottom bar (and the welcome).
  void refresh_model_selector();
  // Shows the first-run welcome while no model can be reached.
  void refresh_welcome();
  // The message field's hint, which names the key that sends.
  void refresh_input_hint();

  // Fits the row to a window `width`: below the collapse width the sidebar
  // folds away (the toolbar's sidebar button brings it back in place of the
  // chat) and the token bar gives its room to the texts.
  void fit_to_width(int width);
  bool narrow() const { return narrow_; }
  // In a narrow window: shows the sidebar in place of the chat, or the chat
  // again.
  void toggle_sidebar();
  // In a narrow window: the chat again (after a session was chosen).
  void show_chat();

  // The model menu.
  void toggle_model_menu();
  void open_model_menu();
  void close_model_menu();
  bool model_menu_open() const;
  QFrame* model_menu() const { return menu_; }
  void set_filter(const std::string& filter);
  void set_edit_mode(bool on);
  bool edit_mode() const { return edit_mode_; }
  void select_profile(const std::string& name);
  // Asks for confirmation, then deletes.
  void confirm_delete_profile(const std::string& name);
  void delete_profile_now(const std::string& name);
  const ModelData& model_data() const { return model_data_; }
  // Where the menu goes, in window coordinates, for a window of that size.
  static QPoint menu_position(int window_width, int window_height);

 private:
  void load_model_data();
  QWidget* create_bottom_bar();
  QToolButton* create_model_selector(QWidget* parent);
  void rebuild_bottom_bar();
  void rebuild_model_list();
  void on_language_changed();

  QuorvanGUIImproved& app_;
  ModelData model_data_;
  QPointer<QFrame> menu_;
  QLineEdit* search_ = nullptr;
  QToolButton* edit_button_ = nullptr;
  QVBoxLayout* model_list_ = nullptr;
  std::string filter_;
  bool edit_mode_ = false;
  std::set<std::string> ready_texts_;
  bool narrow_ = false;
  int width_ = 0;
};

}  // namespace quorvan::gui
