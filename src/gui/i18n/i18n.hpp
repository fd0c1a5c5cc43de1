// Localisation of the desktop window: dotted keys looked up in one JSON file
// per locale (resources/locales/<locale>.json), with a fallback locale,
// named placeholders ({name} or %(name)s), a plural helper, a language switch
// saved to the configuration (app.language) and observers that re-translate
// open windows. Diagnostics go to standard output with the prefix "[I18n]".
//
// Used from the UI thread; the instance is created on first use.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json_util.hpp"

namespace quorvan::config {
class ConfigManager;
}

namespace quorvan::gui {

// Configuration code ("en-US") to locale code ("en_US") and back.
extern const std::vector<std::pair<std::string, std::string>> CONFIG_TO_LOCALE;
std::optional<std::string> config_to_locale(std::string_view config_code);
std::optional<std::string> locale_to_config(std::string_view locale);

inline constexpr std::string_view FALLBACK_LOCALE = "zh_CN";

// Placeholder values by name; numbers are passed as their text.
using I18nArgs = std::vector<std::pair<std::string, std::string>>;

struct LanguageInfo {
  std::string locale;
  std::string config_code;
  std::string name;
};

class I18n {
 public:
  using Observer = std::function<void(const std::string& config_code)>;
  using ObserverId = std::uint64_t;

  // Reads app.language from `config` (null or unloaded: "en-US") and loads
  // every .json file of `locales_dir`.
  I18n(const std::filesystem::path& locales_dir, config::ConfigManager* config);

  std::string t(std::string_view key, const std::optional<std::string>& default_text = std::nullopt,
                const I18nArgs& args = {}) const;
  // "one" for a count of exactly 1, else "other"; a plain text under the base
  // key serves every count. Throws std::invalid_argument when the text uses
  // a placeholder that was not supplied.
  std::string tp(std::string_view key, long long count, const I18nArgs& args = {}) const;

  bool set_language(const std::string& config_code, bool save = true);
  std::string get_current_language() const;
  const std::string& get_current_locale() const { return locale_; }
  std::vector<LanguageInfo> get_available_languages() const;

  // Registers an observer (at most once per id); returns its id.
  ObserverId add_observer(Observer observer);
  void remove_observer(ObserverId id);

 private:
  const ordered_json* walk(const std::string& locale, std::string_view key) const;

  config::ConfigManager* config_;
  std::string locale_;
  std::string config_code_;
  std::vector<std::pair<std::string, ordered_json>> translations_;  // load order
  std::vector<std::pair<ObserverId, Observer>> observers_;
  ObserverId next_observer_ = 1;
};

// Fills {name} placeholders; "{{" and "}}" are literal braces. Throws
// std::invalid_argument for a missing value or an unclosed brace.
std::string format_braces(std::string_view text, const I18nArgs& args);
// Fills %(name)s (and %(name)d, ...) placeholders; "%%" is a percent sign.
// Throws std::invalid_argument for a missing value or a malformed text.
std::string format_printf(std::string_view text, const I18nArgs& args);

// The configuration code of the catalogue in `locales_dir` that serves a
// system locale such as "en_GB" or "zh_CN.UTF-8": the catalogue of that exact
// locale, else the first (by name) of the same language; nullopt when none
// serves the language.
std::optional<std::string> catalogue_for_locale(std::string_view system_locale,
                                                const std::filesystem::path& locales_dir);
// The first start (no configuration file before the start-up sequence made
// one): sets app.language to the catalogue serving `system_locale`, when one
// does. Returns the code set, or nullopt when the language was left alone.
std::optional<std::string> adopt_system_language(config::ConfigManager& config,
                                                 std::string_view system_locale,
                                                 const std::filesystem::path& locales_dir);

// The process-wide instance: the program's locales folder and g_config.
I18n& i18n();

// Forwarders to the process-wide instance.
std::string t(std::string_view key, const std::optional<std::string>& default_text = std::nullopt,
              const I18nArgs& args = {});
std::string tp(std::string_view key, long long count, const I18nArgs& args = {});
bool set_language(const std::string& config_code, bool save = true);
std::string get_current_language();
std::string get_current_locale();
std::vector<LanguageInfo> get_available_languages();
I18n::ObserverId add_observer(I18n::Observer observer);
void remove_observer(I18n::ObserverId id);

}  // namespace quorvan::gui
