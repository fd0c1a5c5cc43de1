/*
 * Holds the add-profile form's rules: a character filter for service names, an ordered validation
 * that reports the first failing check as a localisation key, and the profile object built from a
 * form that passed it. profile_name supplies the trimmed name used by the duplicate check, the
 * character check and the stored model prefix.
 */
#include "gui/settings/profile_form.hpp"

#include <QRegularExpression>
#include <algorithm>

#include "config/profile_usable.hpp"
#include "util/text.hpp"

namespace quorvan::gui {

namespace {

const QRegularExpression& disallowed_name_chars() {
  // [^\w\s-] matches any character that is not a word character, white space or '-'. The Unicode
  // option lets \w cover letters and digits of every script, so "Modèle-1" keeps all its
  // characters while "a/b" loses the slash.
  static const QRegularExpression pattern(QStringLiteral("[^\\w\\s-]"),
                                          QRegularExpression::UseUnicodePropertiesOption);
  return pattern;
}

std::string trimmed(const std::string& text) {
  return strip_whitespace(text);
}

}  // namespace

QString clean_service_name(const QString& name) {
  QString out = name;
  out.remove(disallowed_name_chars());
  return out;
}

std::string profile_name(const ProfileForm& form) {
  return trimmed(form.name);
}

std::optional<std::string> validate_profile_form(const ProfileForm& form,
                                                 const std::vector<std::string>& existing) {
  const std::string name = profile_name(form);
  // Checks run in a fixed order and the first failure wins, so an empty name is reported before
  // any other problem.
  if (name.empty()) return "settings_panel.validation.service_name_required";
  if (std::find(existing.begin(), existing.end(), name) != existing.end())
    return "settings_panel.validation.service_name_exists";
  if (QString::fromStdString(name).contains(disallowed_name_chars()))
    return "settings_panel.validation.service_name_invalid_chars";
  if (trimmed(form.model).empty()) return "settings_panel.validation.model_required";
  const std::string base_url = trimmed(form.base_url);
  // A server on this machine needs no key; every other provider does.
  if (trimmed(form.api_key).empty() && !config::is_loopback_url(base_url))
    return "settings_panel.validation.api_key_required";
  if (base_url.empty()) return "settings_panel.validation.base_url_required";
  if (base_url.rfind("http://", 0) != 0 && base_url.rfind("https://", 0) != 0)
    return "settings_panel.validation.base_url_invalid";
  return std::nullopt;
}

ordered_json build_profile(const ProfileForm& form) {
  ordered_json profile = ordered_json::object();
  // The trimmed name becomes the provider prefix, e.g. name "local" and model "llama3" give
  // "local/llama3".
  profile["model"] = profile_name(form) + "/" + trimmed(form.model);
  profile["api_key"] = trimmed(form.api_key);
  profile["base_url"] = trimmed(form.base_url);
  profile["extra_headers"] = ordered_json::object();
  profile["extra_body"] = ordered_json::object();
  // These limits are fixed defaults and are not taken from the form.
  profile["context_window"] = 128000;
  profile["max_tokens"] = 8192;
  profile["temperature"] = 0.5;
  profile["timeout"] = 120;
  return profile;
}

}  // namespace quorvan::gui
