// The dialogs of the sessions sidebar and the "/delete" command: a
// confirmation with Cancel and a red Delete button, and the rename dialog.
// Both open window-modal and return at once. Their callbacks run on the UI
// thread on a later turn of the event loop, after the dialog has closed.
#pragma once

#include <functional>
#include <string>

class QDialog;
class QWidget;

namespace quorvan::gui {

// Title, text, "Cancel" and "Delete"; `on_confirm` runs after Delete.
QDialog* open_confirm_dialog(QWidget* parent, const std::string& title, const std::string& text,
                             std::function<void()> on_confirm);

// A text field holding `current_title` (focused), "Cancel" and "Save". Save
// with a title that is empty after trimming calls `on_empty` and keeps the
// dialog open; otherwise the dialog closes and `on_save` gets the trimmed
// title.
QDialog* open_rename_dialog(QWidget* parent, const std::string& current_title,
                            std::function<void(const std::string&)> on_save,
                            std::function<void()> on_empty);

}  // namespace quorvan::gui
