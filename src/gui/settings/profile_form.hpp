// The add-profile form's rules: which characters a service name keeps, the
// checks before a profile is added, and the profile that is stored.
#pragma once

#include <QString>
#include <optional>
#include <string>
#include <vector>

#include "util/json_util.hpp"

namespace quorvan::gui {

struct ProfileForm {
  std::string name;
  std::string model;
  std::string api_key;
  std::string base_url;
};

// `name` without the characters a service name may not hold: everything but
// word characters (letters and digits of any script, "_"), white space and
// "-".
QString clean_service_name(const QString& name);

// The first failing check, as the localisation key of its message:
// name required, name exists, name characters, model, API key, base URL
// required, base URL scheme. nullopt when the form can be added.
std::optional<std::string> validate_profile_form(const ProfileForm& form,
                                                 const std::vector<std::string>& existing);

// The profile stored for a valid form: its model is "<name>/<model>" (the
// name serves as the provider prefix), with the usual limits.
ordered_json build_profile(const ProfileForm& form);

// The form's name as stored (without surrounding white space).
std::string profile_name(const ProfileForm& form);

}  // namespace quorvan::gui
