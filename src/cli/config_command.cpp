/*
 * Implements `quorvan config` with the subcommands path, show, get, set and reset, all over the
 * global g_config. Reads go through full_view, which merges the typed configuration with raw file
 * sections the model lacks. get walks a dotted key path and masks secrets before printing. set
 * parses its value as JSON, falls back to plain text, and writes it in one update call without
 * loading first. Option values live in static strings because CLI11 runs the callbacks after
 * registration has returned.
 */
#include <iostream>
#include <string>
#include <vector>

#include "cli/commands.hpp"
#include "config/config_manager.hpp"
#include "config/masking.hpp"

namespace quorvan::cli {
namespace {

using config::mask_secrets;

// Value at a dotted path, or nullptr when absent.
const ordered_json* find_path(const ordered_json& root, const std::string& key_path) {
  // Splits the path at dots, so "llm.active_profile" looks up "llm" and then "active_profile". A
  // missing key, or a step through a non-object, gives nullptr. A trailing dot looks up the key
  // "".
  const ordered_json* node = &root;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = key_path.find('.', start);
    std::string key =
        key_path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (!node->is_object()) return nullptr;
    auto it = node->find(key);
    if (it == node->end()) return nullptr;
    node = &*it;
    if (dot == std::string::npos) return node;
    start = dot + 1;
  }
}

// The loaded configuration plus the file's sections the typed model does not
// declare (such as `im`).
ordered_json full_view() {
  // Raw sections only fill top-level keys the typed view lacks, so where both have a key the typed
  // value wins.
  ordered_json view = g_config.pending();
  ordered_json raw = g_config.get_raw_config();
  if (raw.is_object()) {
    for (const auto& [key, value] : raw.items()) {
      if (!view.contains(key)) view[key] = value;
    }
  }
  return view;
}

// Splits the path at dots in the same way as find_path, e.g. "llm.profiles.x" gives
// {"llm","profiles","x"}. mask_secrets_at uses these keys to know where the printed value sits.
std::vector<std::string> split_path(const std::string& key_path) {
  std::vector<std::string> keys;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = key_path.find('.', start);
    keys.push_back(
        key_path.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) return keys;
    start = dot + 1;
  }
}

}  // namespace

void register_config_command(CLI::App& app, int& exit_code) {
  auto* cmd = app.add_subcommand("config", "Read and change the configuration file");
  cmd->require_subcommand(1);

  // Prints the path without loading the configuration, so it works even when the file is absent or
  // refused.
  cmd->add_subcommand("path", "Print the configuration file's path")->callback([&exit_code] {
    std::cout << g_config.config_path().string() << "\n";
    exit_code = 0;
  });

  cmd->add_subcommand("show", "Print the configuration with secrets masked")
      ->callback([&exit_code] {
        g_config.load();
        std::cout << dump_pretty(mask_secrets(full_view())) << "\n";
        exit_code = 0;
      });

  auto* get = cmd->add_subcommand("get", "Print the value at a dotted key path");
  // Static because the callback reads it after this function has returned. Likewise, exit_code is
  // captured by reference and must outlive parsing.
  static std::string get_key;
  get->add_option("KEY", get_key, "dotted key path, e.g. llm.active_profile")->required();
  get->callback([&exit_code] {
    g_config.load();
    ordered_json view = full_view();
    const ordered_json* value = find_path(view, get_key);
    if (!value) {
      std::cerr << "quorvan config get: no such key: " << get_key << "\n";
      exit_code = 1;
      return;
    }
    // Masking is given the value's full path, so a secret is still masked when it is printed on
    // its own.
    const ordered_json shown = config::mask_secrets_at(split_path(get_key), *value);
    // Strings print bare, without JSON quotes; other values print as pretty JSON.
    std::cout << (shown.is_string() ? shown.get<std::string>() : dump_pretty(shown)) << "\n";
    exit_code = 0;
  });

  auto* set = cmd->add_subcommand("set", "Set the value at a dotted key path");
  static std::string set_key, set_value;
  set->add_option("KEY", set_key, "dotted key path")->required();
  set->add_option("VALUE", set_value, "JSON value, or plain text")->required();
  set->callback([&exit_code] {
    ordered_json value;
    // `42` becomes a number and `true` a boolean. `hello` fails to parse and is stored as the text
    // "hello". `"hello"`, quotes included, parses as that same string.
    try {
      value = ordered_json::parse(set_value);
    } catch (const ordered_json::parse_error&) {
      value = set_value;
    }
    try {
      // One transaction: a refusal leaves the file as it was, and success
      // means the file now holds the value. No load first, so that a change
      // can repair a file the typed model refuses.
      g_config.update(set_key, value);
    } catch (const std::exception& e) {
      std::cerr << "quorvan config set: " << e.what() << "\n";
      exit_code = 1;
      return;
    }
    exit_code = 0;
  });

  cmd->add_subcommand("reset",
                      "Reset the configuration to the defaults (messaging credentials kept)")
      ->callback([&exit_code] {
        g_config.reset_to_default();
        std::cout << "configuration reset: " << g_config.config_path().string() << "\n";
        exit_code = 0;
      });
}

}  // namespace quorvan::cli
