#include "gui/widgets/session_sidebar.hpp"

#include <QPushButton>
#include <QVBoxLayout>

#include "gui/i18n/i18n.hpp"
#include "gui/widgets/ui_support.hpp"

namespace quorvan::gui {

SessionSidebar::SessionSidebar(SidebarCallbacks callbacks, QWidget* parent)
    : QFrame(parent), callbacks_(std::move(callbacks)) {
  setObjectName("session_sidebar");
  setFixedWidth(WIDTH);
  setStyleSheet("#session_sidebar{background:#17181a;}");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(12, 12, 12, 12);
  column->setSpacing(8);
  new_chat_ = new QPushButton(this);
  new_chat_->setObjectName("sidebar_new_chat");
  column->addWidget(new_chat_);
  list_area_ = new QVBoxLayout();
  column->addLayout(list_area_, 1);
  column->addStretch(1);
  auto translate = [this] { new_chat_->setText(qs("+ " + t("sidebar.new_chat", "New chat"))); };
  translate();
  observe_language(this, [translate](const std::string&) { translate(); });
  connect(new_chat_, &QPushButton::clicked, this, [this] {
    if (callbacks_.on_new_chat) guarded("new chat", callbacks_.on_new_chat);
  });
}

}  // namespace quorvan::gui
