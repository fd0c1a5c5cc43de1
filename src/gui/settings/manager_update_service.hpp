// The settings panel's updater in the real program: an UpdateService over
// the window's AutoUpdateManager (the one the update notifier owns).
//
// The manager has a single set of callbacks, and they belong to the
// notifier (progress dialog, install card, error dialog). This service
// leaves them alone: it reports to the panel around its own blocking calls
// instead, on the thread that runs them — the state each operation starts
// in, the manager's state when it ends, and a completed download when a
// package became ready. So the panel hears only of the work it started,
// while the notifier keeps showing everything the manager does, the panel's
// downloads and errors included. The error report stays unused: the
// operations' results carry their failures (a check that fails throws, a
// download answers `failed`, an installation false) and the manager's own
// message reaches the user through the notifier and the log.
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
