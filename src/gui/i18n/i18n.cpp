/*
 * Loads one JSON object per locale from a folder, looks up dotted keys in the current locale and
 * then in FALLBACK_LOCALE, and fills placeholders in one of two styles. Configuration codes with a
 * hyphen and locale codes with an underscore are converted through one fixed table. Changing the
 * language can save it to the configuration and notifies observers only when the locale actually
 * changes. Free functions pick a catalogue that suits the system locale, and further functions
 * forward to a single instance that is created on first use.
 */
#include "gui/i18n/i18n.hpp"

#include <algorithm>
#include <iostream>
#include <stdexcept>

#include "config/config_manager.hpp"
#include "util/resources.hpp"

namespace quorvan::gui {
namespace fs = std::filesystem;

// Only codes listed here can be chosen with set_language; a catalogue file outside this table
// still loads, but under its own locale name.
const std::vector<std::pair<std::string, std::string>> CONFIG_TO_LOCALE = {{"zh-CN", "zh_CN"},
                                                                           {"zh-TW", "zh_TW"},
                                                                           {"en-US", "en_US"},
                                                                           {"ja-JP", "ja_JP"},
                                                                           {"ko-KR", "ko_KR"}};

std::optional<std::string> config_to_locale(std::string_view config_code) {
  for (const auto& [config, locale] : CONFIG_TO_LOCALE)
    if (config == config_code) return locale;
  return std::nullopt;
}

std::optional<std::string> locale_to_config(std::string_view locale) {
  for (const auto& [config, loc] : CONFIG_TO_LOCALE)
    if (loc == locale) return config;
  return std::nullopt;
}

namespace {

const std::string* find_arg(const I18nArgs& args, std::string_view name) {
  for (const auto& [k, v] : args)
    if (k == name) return &v;
  return nullptr;
}

// A translation that is not a string, such as a number or an object, comes back as its JSON text.
std::string plain_text(const ordered_json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump();
}

}  // namespace

// Placeholders are scanned left to right. For example, "{{x}} {n}" with n=3 becomes "{x} 3". A
// lone "}" is copied through unchanged, and a "}}" becomes a single "}".
std::string format_braces(std::string_view text, const I18nArgs& args) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '{') {
      if (i + 1 < text.size() && text[i + 1] == '{') {
        out += '{';
        ++i;
        continue;
      }
      const auto close = text.find('}', i + 1);
      if (close == std::string_view::npos) throw std::invalid_argument("unclosed '{' in text");
      // The placeholder name is taken verbatim up to the first '}', with no trimming and no format
      // spec.
      const std::string_view name = text.substr(i + 1, close - i - 1);
      const std::string* value = find_arg(args, name);
      if (!value) throw std::invalid_argument("missing value for '" + std::string(name) + "'");
      out += *value;
      i = close;
    } else if (c == '}') {
      if (i + 1 < text.size() && text[i + 1] == '}') ++i;
      out += '}';
    } else {
      out += c;
    }
  }
  return out;
}

// Only the named form "%(name)c" is accepted, where c is one of s, d, i, r or f. The value's text
// is inserted unchanged whatever the conversion is. For example, "%(n)d%%" with n=5 gives "5%".
std::string format_printf(std::string_view text, const I18nArgs& args) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    if (i + 1 >= text.size() || text[i + 1] != '(')
      throw std::invalid_argument("format requires a mapping");
    const auto close = text.find(')', i + 2);
    if (close == std::string_view::npos || close + 1 >= text.size())
      throw std::invalid_argument("incomplete format");
    const std::string_view name = text.substr(i + 2, close - i - 2);
    const char conversion = text[close + 1];
    if (std::string_view("sdirf").find(conversion) == std::string_view::npos)
      throw std::invalid_argument("unsupported format character '" + std::string(1, conversion) +
                                  "'");
    const std::string* value = find_arg(args, name);
    if (!value) throw std::invalid_argument("missing value for '" + std::string(name) + "'");
    out += *value;
    // Moves past the conversion character; the loop's ++i then steps to the next character.
    i = close + 1;
  }
  return out;
}

I18n::I18n(const fs::path& locales_dir, config::ConfigManager* config) : config_(config) {
  std::string code = "en-US";
  if (config_) {
    // Any exception while reading the configured language leaves "en-US" in place.
    try {
      const std::string configured = config_->app()->language;
      code = configured;
    } catch (const std::exception&) {
    }
  }
  std::cout << "[I18n] Initializing with config language: " << code << std::endl;
  config_code_ = code;
  // A configured code that is not in the table falls back to FALLBACK_LOCALE, but config_code_
  // keeps the raw code.
  locale_ = config_to_locale(code).value_or(std::string(FALLBACK_LOCALE));

  std::error_code ec;
  // Passing an error_code keeps a missing or unreadable folder from throwing; the instance then
  // holds only the empty fallback catalogue.
  if (!fs::is_directory(locales_dir, ec)) {
    std::cout << "[I18n] Locales directory not found: " << locales_dir.string() << std::endl;
  } else {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(locales_dir, ec))
      if (entry.path().extension() == ".json") files.push_back(entry.path());
    // Sorting makes the load order, and so the order of get_available_languages, independent of
    // directory order.
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
      try {
        ordered_json data = read_json_file(file);
        if (!data.is_object()) throw std::runtime_error("not a JSON object");
        translations_.emplace_back(file.stem().string(), std::move(data));
        std::cout << "[I18n] Loaded: " << file.stem().string() << std::endl;
      } catch (const std::exception& e) {
        std::cout << "[I18n] Failed to load " << file.string() << ": " << e.what() << std::endl;
      }
    }
  }
  // The fallback locale always gets an entry, even an empty one, so the fallback lookup in t
  // always has a catalogue to search.
  const bool have_fallback =
      std::any_of(translations_.begin(), translations_.end(),
                  [](const auto& entry) { return entry.first == FALLBACK_LOCALE; });
  if (!have_fallback)
    translations_.emplace_back(std::string(FALLBACK_LOCALE), ordered_json::object());
}

const ordered_json* I18n::walk(const std::string& locale, std::string_view key) const {
  const ordered_json* node = nullptr;
  // The last entry with a matching name wins.
  for (const auto& [loc, data] : translations_)
    if (loc == locale) node = &data;
  if (!node) return nullptr;
  std::size_t start = 0;
  while (true) {
    const auto dot = key.find('.', start);
    // Each dotted segment goes one object level deeper. For example, "a.b.c" reads
    // data["a"]["b"]["c"]. Running into a non-object part-way, or a missing segment, gives null.
    const std::string part(
        key.substr(start, dot == std::string_view::npos ? key.size() - start : dot - start));
    if (!node->is_object()) return nullptr;
    auto it = node->find(part);
    if (it == node->end()) return nullptr;
    node = &*it;
    if (dot == std::string_view::npos) return node;
    start = dot + 1;
  }
}

std::string I18n::t(std::string_view key, const std::optional<std::string>& default_text,
                    const I18nArgs& args) const {
  const ordered_json* value = walk(locale_, key);
  // The fallback catalogue is searched only when the current locale lacks the key.
  if (!value && locale_ != FALLBACK_LOCALE) value = walk(std::string(FALLBACK_LOCALE), key);
  std::string text;
  if (value) {
    text = plain_text(*value);
  } else {
    // If the key is missing from both catalogues, the result is the default text or, without one,
    // the key itself.
    text = default_text ? *default_text : std::string(key);
  }
  // Only string translations and the default text or key are formatted. A "%(" in the text selects
  // the printf style, and any other text uses braces. A format error is logged and the unformatted
  // text is returned.
  if (!args.empty() && (!value || value->is_string())) {
    try {
      return text.find("%(") != std::string::npos ? format_printf(text, args)
                                                  : format_braces(text, args);
    } catch (const std::exception& e) {
      std::cout << "[I18n] Format error for key '" << key << "': " << e.what() << std::endl;
    }
  }
  return text;
}

std::string I18n::tp(std::string_view key, long long count, const I18nArgs& args) const {
  // For example, count 1 looks up "files.one" and count 0 looks up "files.other". Because t
  // returns the key itself for a missing entry, getting `full` back means the plural form is
  // missing, and the base key is used instead.
  const std::string full = std::string(key) + (count == 1 ? ".one" : ".other");
  std::string text = t(full);
  if (text == full) text = t(key);
  I18nArgs with_count = args;
  // "count" is placed first, so find_arg finds it before any "count" the caller supplied.
  with_count.insert(with_count.begin(), {"count", std::to_string(count)});
  // Braces are always used here, and errors are not caught.
  return format_braces(text, with_count);
}

bool I18n::set_language(const std::string& config_code, bool save) {
  const auto locale = config_to_locale(config_code);
  if (!locale) {
    std::cout << "[I18n] Unknown language code: " << config_code << std::endl;
    return false;
  }
  const bool loaded = std::any_of(translations_.begin(), translations_.end(),
                                  [&](const auto& entry) { return entry.first == *locale; });
  // A code that is in the table but whose catalogue did not load is rejected, and the language is
  // left unchanged.
  if (!loaded) {
    std::cout << "[I18n] Translation not found: " << *locale << std::endl;
    return false;
  }
  const std::string previous = locale_;
  locale_ = *locale;
  config_code_ = config_code;
  if (save && config_) {
    try {
      // A save failure is only logged; the switch still counts as successful.
      config_->set("app.language", config_code, true);
      std::cout << "[I18n] Saved language to config: " << config_code << std::endl;
    } catch (const std::exception& e) {
      std::cout << "[I18n] Failed to save to config: " << e.what() << std::endl;
    }
  }
  if (previous != locale_) {
    // Iterating over a copy lets an observer add or remove observers without invalidating the
    // loop.
    const auto copy = observers_;
    for (const auto& [id, observer] : copy) {
      try {
        observer(config_code);
      } catch (const std::exception& e) {
        std::cout << "[I18n] Observer error: " << e.what() << std::endl;
      }
    }
  }
  return true;
}

std::string I18n::get_current_language() const {
  if (!config_code_.empty()) return config_code_;
  // Used when config_code_ is empty: the locale is mapped back through the table, otherwise
  // "zh-CN" is returned.
  return locale_to_config(locale_).value_or("zh-CN");
}

std::vector<LanguageInfo> I18n::get_available_languages() const {
  std::vector<LanguageInfo> out;
  for (const auto& [locale, data] : translations_) {
    // A locale that is not in the table uses its own name as the code. The display name comes from
    // meta.language_name when the catalogue has one.
    const std::string config = locale_to_config(locale).value_or(locale);
    std::string name = config;
    if (data.contains("meta") && data["meta"].is_object() && data["meta"].contains("language_name"))
      name = plain_text(data["meta"]["language_name"]);
    out.push_back({locale, config, name});
  }
  return out;
}

I18n::ObserverId I18n::add_observer(Observer observer) {
  const ObserverId id = next_observer_++;
  observers_.emplace_back(id, std::move(observer));
  return id;
}

void I18n::remove_observer(ObserverId id) {
  observers_.erase(std::remove_if(observers_.begin(), observers_.end(),
                                  [&](const auto& entry) { return entry.first == id; }),
                   observers_.end());
}

std::optional<std::string> catalogue_for_locale(std::string_view system_locale,
                                                const fs::path& locales_dir) {
  // Drops the encoding and modifier and turns hyphens into underscores. For example, "zh_CN.UTF-8"
  // becomes "zh_CN" with the language "zh", and "en-GB" becomes "en_GB" with the language "en".
  std::string wanted(system_locale.substr(0, system_locale.find_first_of(".@")));
  std::replace(wanted.begin(), wanted.end(), '-', '_');
  if (wanted.empty() || wanted == "C" || wanted == "POSIX") return std::nullopt;
  const std::string language = wanted.substr(0, wanted.find('_'));
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code overload makes a missing folder yield no names instead of throwing.
  for (const auto& entry : fs::directory_iterator(locales_dir, ec)) {
    if (entry.path().extension() == ".json") names.push_back(entry.path().stem().string());
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    // An exact name match returns at once with that name's table mapping.
    if (name == wanted) return locale_to_config(name);
  }
  for (const auto& name : names) {
    // The first name in sorted order whose language part matches and that maps through the table
    // is returned. For example, "en_GB" falls back to "en_US" and so to "en-US".
    if (name.substr(0, name.find('_')) == language) {
      if (auto code = locale_to_config(name)) return code;
    }
  }
  return std::nullopt;
}

std::optional<std::string> adopt_system_language(config::ConfigManager& config,
                                                 std::string_view system_locale,
                                                 const fs::path& locales_dir) {
  auto code = catalogue_for_locale(system_locale, locales_dir);
  if (!code) return std::nullopt;
  try {
    // The configuration is loaded if needed. A language that already matches is returned without
    // writing anything, and any exception is logged and gives nullopt.
    if (!config.is_loaded()) config.load();
    if (config.app()->language == *code) return code;
    config.set("app.language", *code);
  } catch (const std::exception& e) {
    std::cout << "[I18n] Could not adopt the system language: " << e.what() << std::endl;
    return std::nullopt;
  }
  return code;
}

I18n& i18n() {
  // A function-local static, so the instance is built on the first call with the program's locales
  // folder and g_config.
  static I18n instance(resources_dir() / "locales", &g_config);
  return instance;
}

std::string t(std::string_view key, const std::optional<std::string>& default_text,
              const I18nArgs& args) {
  return i18n().t(key, default_text, args);
}
std::string tp(std::string_view key, long long count, const I18nArgs& args) {
  return i18n().tp(key, count, args);
}
bool set_language(const std::string& config_code, bool save) {
  return i18n().set_language(config_code, save);
}
std::string get_current_language() {
  return i18n().get_current_language();
}
std::string get_current_locale() {
  return i18n().get_current_locale();
}
std::vector<LanguageInfo> get_available_languages() {
  return i18n().get_available_languages();
}
I18n::ObserverId add_observer(I18n::Observer observer) {
  return i18n().add_observer(std::move(observer));
}
void remove_observer(I18n::ObserverId id) {
  i18n().remove_observer(id);
}

}  // namespace quorvan::gui
