// The settings panel's updater in the real program: an UpdateService over
// the window's AutoUpdateManager (the one the update notifier owns).
//
// The manager has a single set of callbacks, and they belong to the
// notifier (progress dialog, install card). This service leaves them alone:
// it reports to the panel around its own blocking calls instead, on the
// thread that runs them — the state each operation starts in, the manager's
// state when it ends, and a completed download when a package became ready.
// So the panel hears only of the work it started. Failures carry the
// manager's own message (its `last_error`): a failed check, download or
// installation throws it, and a check whose automatic download failed
// returns the update and reports the download's message as an error. The
// notifier shows error dialogs only for its own work, so each failure
// reaches the user once. When the notifier and a panel run operations on
// the manager at the same moment, a message may be the other one's.
//
// Safe to use from any thread; several services may share one manager.
#pragma once

#include <memory>

#include "gui/settings/update_service.hpp"
#include "update/update_types.hpp"

namespace quorvan::update {
class AutoUpdateManager;
}

namespace quorvan::gui {

std::shared_ptr<UpdateService> make_manager_update_service(
    std::shared_ptr<update::AutoUpdateManager> manager);

// The panel's name for a manager state (same meaning, one to one).
UpdateState to_update_state(update::UpdateStatus status);

}  // namespace quorvan::gui
