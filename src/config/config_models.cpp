/*
 * Turns a parsed config.json into the typed GlobalConfig and back. from_json walks the document
 * section by section, with one Reader per JSON object. All Readers share one error list, so a
 * wrong type or a missing field is recorded with its dotted path and reading goes on; only after
 * the whole tree has been visited is one ConfigError thrown that lists every problem. Absent
 * fields keep the defaults from the struct initializers. to_json_dict writes the typed model back
 * out with every field, using null for unset optionals.
 */
#include "config/config_models.hpp"

#include <cmath>
#include <cstdint>
#include <functional>

namespace quorvan::config {

// Splits at the first slash only: "openai/gpt-4o" gives "openai", and "a/b/c" gives "a".
std::string LLMProfile::provider() const {
  auto slash = model.find('/');
  return slash == std::string::npos ? std::string() : model.substr(0, slash);
}

// Mirror of provider(): "a/b/c" gives "b/c", and without a slash the whole string is the name.
std::string LLMProfile::model_name() const {
  auto slash = model.find('/');
  return slash == std::string::npos ? model : model.substr(slash + 1);
}

// Linear scan in file order, so with a repeated name the first entry wins. The pointer refers into
// the profiles vector and dangles once that vector grows or is reassigned.
const LLMProfile* LLMConfig::find(const std::string& name) const {
  for (const auto& [key, profile] : profiles) {
    if (key == name) return &profile;
  }
  return nullptr;
}

// Throws instead of falling back to another profile, so a caller never runs with a profile other
// than the one named.
const LLMProfile& LLMConfig::current() const {
  if (const LLMProfile* p = find(active_profile)) return *p;
  throw ConfigError("Active profile '" + active_profile + "' not found in llm.profiles");
}

// Built once on first call. The order matches the GlobalConfig fields and the order in which
// to_json_dict writes the sections.
const std::vector<std::string>& declared_top_level_keys() {
  static const std::vector<std::string> keys = {"$schema", "version", "app",   "llm", "skills",
                                                "paths",   "logging", "agent", "env", "ota"};
  return keys;
}

namespace {

// Walks one object of the input, collecting every problem with its dotted path.
class Reader {
 public:
  // obj_ may be null (the key was absent) or point to a non-object. In both cases lookup returns
  // null and every field reader below does nothing, so callers need not guard each call. errors_
  // is borrowed and must outlive the Reader, and every child Reader appends to the same list.
  Reader(const ordered_json* obj, std::string path, std::vector<std::string>* errors)
      : obj_(obj), path_(std::move(path)), errors_(errors) {}

  bool is_object() const { return obj_ && obj_->is_object(); }

  // Reports a problem on the object itself when it is not an object.
  bool require_object() {
    if (is_object()) return true;
    error(path_, "Input should be a valid object");
    return false;
  }

  // A required sub-object. A missing value gives "Field required" and a non-object gives an object
  // error, exactly one error either way. The Reader is returned even then, so callers test
  // is_object() before reading from it.
  Reader child(const std::string& key) {
    const ordered_json* v = lookup(key);
    Reader r(v, join(key), errors_);
    if (!v) {
      error(join(key), "Field required");
    } else if (!v->is_object()) {
      error(join(key), "Input should be a valid object");
    }
    return r;
  }

  // An optional sub-object: absent means defaults.
  Reader optional_child(const std::string& key) {
    const ordered_json* v = lookup(key);
    Reader r(v, join(key), errors_);
    // JSON null is not an object, so an explicit null is reported here. optional_string, by
    // contrast, treats null as absent.
    if (v && !v->is_object()) error(join(key), "Input should be a valid object");
    return r;
  }

  // A JSON null is present but is not a string, so it is refused here; optional_string is the
  // reader where null means unset. On error, out keeps its prior value.
  void string(const std::string& key, std::string& out, bool required) {
    const ordered_json* v = present_or_missing(key, required);
    if (!v) return;
    if (v->is_string()) {
      out = v->get<std::string>();
    } else {
      error(join(key), "Input should be a valid string");
    }
  }

  // Null and absence both leave out as it was, which matches the nulls that to_json_dict writes
  // for unset values.
  void optional_string(const std::string& key, std::optional<std::string>& out) {
    const ordered_json* v = lookup(key);
    if (!v || v->is_null()) return;
    if (v->is_string()) {
      out = v->get<std::string>();
    } else {
      error(join(key), "Input should be a valid string");
    }
  }

  // Leaves out unchanged when the key is absent or the value is refused. Matching is exact and
  // case-sensitive.
  void choice(const std::string& key, std::string& out, const std::vector<std::string>& allowed) {
    std::string value = out;
    const ordered_json* v = lookup(key);
    if (!v) return;
    if (!v->is_string()) {
      error(join(key), "Input should be a valid string");
      return;
    }
    value = v->get<std::string>();
    for (const auto& a : allowed) {
      if (a == value) {
        out = value;
        return;
      }
    }
    // For {"local", "e2b", "modal", "uv"} the loop builds "'local', 'e2b', 'modal' or 'uv'": no
    // separator before the first entry, " or " before the last, and ", " elsewhere.
    std::string list;
    for (std::size_t i = 0; i < allowed.size(); ++i) {
      list += (i == 0 ? "" : (i + 1 == allowed.size() ? " or " : ", ")) + ("'" + allowed[i] + "'");
    }
    error(join(key), "Input should be " + list);
  }

  // A whole number that fits a signed 64-bit field; anything larger is
  // refused, never wrapped or cast.
  void integer(const std::string& key, std::int64_t& out) {
    const ordered_json* v = lookup(key);
    if (!v) return;
    // Doubles strictly between -2^63 and 2^63 convert without overflow; the bound itself is
    // excluded on both sides.
    constexpr double LIMIT = 9223372036854775808.0;  // 2^63
    // An unsigned JSON number above INT64_MAX, such as 18446744073709551615, is refused instead of
    // being read back as a negative value.
    if (v->is_number_unsigned()) {
      if (v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
        error(join(key), "Input should be an integer of at most 64 bits");
      } else {
        out = v->get<std::int64_t>();
      }
    } else if (v->is_number_integer()) {
      out = v->get<std::int64_t>();
    } else if (v->is_number_float()) {
      // A float is accepted only when whole. 3.0 becomes 3, and 3.5 gets the "valid integer"
      // error. 1e19 is whole but lies past the bound, so it gets the 64-bit error.
      double d = v->get<double>();
      if (!std::isfinite(d) || std::floor(d) != d) {
        error(join(key), "Input should be a valid integer");
      } else if (d >= LIMIT || d <= -LIMIT) {
        error(join(key), "Input should be an integer of at most 64 bits");
      } else {
        out = static_cast<std::int64_t>(d);
      }
    } else {
      // Booleans, strings and null land here. is_number_* is false for a boolean, so true is not
      // read as 1.
      error(join(key), "Input should be a valid integer");
    }
  }

  void number(const std::string& key, double& out) {
    const ordered_json* v = lookup(key);
    if (!v) return;
    // Only float input can carry infinity or NaN, so only that branch is checked for finiteness.
    // Signed and unsigned integers are widened to double.
    if (v->is_number_float() && !std::isfinite(v->get<double>())) {
      error(join(key), "Input should be a finite number");
    } else if (v->is_number()) {
      out = v->get<double>();
    } else {
      error(join(key), "Input should be a valid number");
    }
  }

  void boolean(const std::string& key, bool& out) {
    const ordered_json* v = lookup(key);
    if (!v) return;
    if (v->is_boolean()) {
      out = v->get<bool>();
    } else {
      error(join(key), "Input should be a valid boolean");
    }
  }

  // Null counts as absent. Each non-string element is reported with its index, e.g.
  // "skills.execution.extra_readable_dirs.2", while the other elements are still collected. The
  // collected list replaces out instead of being appended to the default.
  void string_list(const std::string& key, std::vector<std::string>& out) {
    const ordered_json* v = lookup(key);
    if (!v || v->is_null()) return;
    if (!v->is_array()) {
      error(join(key), "Input should be a valid list");
      return;
    }
    std::vector<std::string> result;
    for (std::size_t i = 0; i < v->size(); ++i) {
      if (!(*v)[i].is_string()) {
        error(join(key) + "." + std::to_string(i), "Input should be a valid string");
        continue;
      }
      result.push_back((*v)[i].get<std::string>());
    }
    out = std::move(result);
  }

  // Copies the whole object as it is, with nested values unchecked. Null is refused like any other
  // non-object.
  void object(const std::string& key, ordered_json& out) {
    const ordered_json* v = lookup(key);
    if (!v) return;
    if (v->is_object()) {
      out = *v;
    } else {
      error(join(key), "Input should be a valid dictionary");
    }
  }

  // Expects two levels of objects ending in strings, such as {"dark": {"accent": "blue"}}. A bad
  // inner object is reported at key.outer and skipped; a bad leaf is reported at key.outer.k. Null
  // or absence leaves out unchanged.
  void string_map_map(const std::string& key, std::optional<StringMapMap>& out) {
    const ordered_json* v = lookup(key);
    if (!v || v->is_null()) return;
    if (!v->is_object()) {
      error(join(key), "Input should be a valid dictionary");
      return;
    }
    StringMapMap result;
    for (const auto& [outer, inner] : v->items()) {
      if (!inner.is_object()) {
        error(join(key) + "." + outer, "Input should be a valid dictionary");
        continue;
      }
      for (const auto& [k, s] : inner.items()) {
        if (!s.is_string()) {
          error(join(key) + "." + outer + "." + k, "Input should be a valid string");
          continue;
        }
        result[outer][k] = s.get<std::string>();
      }
    }
    out = std::move(result);
  }

  // Returns null for a missing key, and also whenever this Reader holds no object. That is what
  // turns the readers on an absent section into no-ops.
  const ordered_json* lookup(const std::string& key) const {
    if (!is_object()) return nullptr;
    auto it = obj_->find(key);
    return it == obj_->end() ? nullptr : &*it;
  }

  // At the root path_ is empty, so top-level errors read "app: Field required" and not ".app:
  // ...".
  std::string join(const std::string& key) const { return path_.empty() ? key : path_ + "." + key; }
  void error(const std::string& where, const std::string& what) {
    errors_->push_back(where + ": " + what);
  }

 private:
  // A missing required key is reported only when this Reader holds an object. A section that is
  // itself missing or wrong therefore yields one error, not one per field.
  const ordered_json* present_or_missing(const std::string& key, bool required) {
    const ordered_json* v = lookup(key);
    if (!v && required && is_object()) error(join(key), "Field required");
    return v;
  }

  const ordered_json* obj_;
  std::string path_;
  std::vector<std::string>* errors_;
};

// The Reader is taken by value, but it holds only pointers, so problems still reach the shared
// error list. A non-object profile returns all defaults. Only model is required; the other fields
// fall back to the LLMProfile initializers.
LLMProfile read_profile(Reader r) {
  LLMProfile p;
  if (!r.is_object()) return p;
  r.string("model", p.model, true);
  r.optional_string("api_key", p.api_key);
  r.optional_string("base_url", p.base_url);
  r.object("extra_headers", p.extra_headers);
  r.object("extra_body", p.extra_body);
  r.integer("context_window", p.context_window);
  r.integer("max_tokens", p.max_tokens);
  r.number("temperature", p.temperature);
  r.integer("timeout", p.timeout);
  r.boolean("vision", p.vision);
  return p;
}

// nullopt becomes JSON null, which optional_string reads back as unset.
ordered_json optional_to_json(const std::optional<std::string>& v) {
  return v ? ordered_json(*v) : ordered_json(nullptr);
}

// Absent maps become null. StringMapMap is a std::map, so the keys come out sorted, not in file
// order.
ordered_json string_map_map_to_json(const std::optional<StringMapMap>& v) {
  if (!v) return nullptr;
  ordered_json out = ordered_json::object();
  for (const auto& [outer, inner] : *v) {
    out[outer] = ordered_json::object();
    for (const auto& [k, s] : inner) out[outer][k] = s;
  }
  return out;
}

}  // namespace

// Apart from a non-object root, which yields one error and nothing else, no check stops the
// others. A missing or broken section only skips its own fields.
GlobalConfig GlobalConfig::from_json(const ordered_json& data) {
  std::vector<std::string> errors;
  GlobalConfig c;
  Reader root(&data, "", &errors);
  if (root.require_object()) {
    root.optional_string("$schema", c.config_schema);
    root.string("version", c.version, false);

    // child records a missing or non-object section. The is_object guard then skips that section's
    // fields, whose defaults remain.
    Reader app = root.child("app");
    if (app.is_object()) {
      app.string("name", c.app.name, true);
      app.string("theme", c.app.theme, false);
      app.string("language", c.app.language, false);
      app.string_map_map("theme_options", c.app.theme_options);
      app.string_map_map("language_options", c.app.language_options);
    }

    Reader llm = root.child("llm");
    if (llm.is_object()) {
      llm.string("active_profile", c.llm.active_profile, true);
      Reader profiles = llm.child("profiles");
      if (profiles.is_object()) {
        // Fetches the same JSON object that the profiles Reader holds, this time to iterate its
        // entries in file order.
        const ordered_json* obj = llm.lookup("profiles");
        for (const auto& [name, value] : obj->items()) {
          // Each profile gets its own Reader at "llm.profiles.<name>", sharing the error list. A
          // non-object profile is reported and left out of c.llm.profiles.
          Reader pr(&value, profiles.join(name), &errors);
          if (pr.require_object()) c.llm.profiles.emplace_back(name, read_profile(pr));
        }
        // An empty profiles object is an error of its own, since current() would have nothing to
        // return.
        if (obj->empty()) errors.push_back("llm.profiles: at least one profile is required");
      }
      // Runs only once at least one profile has loaded, so a broken profiles section does not draw
      // a second error. A missing active_profile has already produced "Field required". The
      // empty-name branch therefore also requires the key to be present: "active_profile": ""
      // gives "Active profile '' not found".
      if (!c.llm.profiles.empty() && !c.llm.active_profile.empty() &&
          !c.llm.find(c.llm.active_profile)) {
        errors.push_back("llm: Active profile '" + c.llm.active_profile +
                         "' not found in llm.profiles");
      } else if (!c.llm.profiles.empty() && c.llm.active_profile.empty() &&
                 llm.lookup("active_profile")) {
        errors.push_back("llm: Active profile '' not found in llm.profiles");
      }
    }

    Reader skills = root.child("skills");
    if (skills.is_object()) {
      skills.string("catalog_path", c.skills.catalog_path, true);
      skills.optional_string("cloud_catalog_url", c.skills.cloud_catalog_url);
      Reader r = skills.child("retrieval");
      if (r.is_object()) {
        auto& rc = c.skills.retrieval;
        r.integer("top_k", rc.top_k);
        r.number("min_score", rc.min_score);
        r.string("embedding_model", rc.embedding_model, false);
        r.optional_string("embedding_api_key", rc.embedding_api_key);
        r.optional_string("embedding_base_url", rc.embedding_base_url);
        r.boolean("reranker_enabled", rc.reranker_enabled);
        r.number("reranker_min_score", rc.reranker_min_score);
      }
      Reader e = skills.child("execution");
      if (e.is_object()) {
        auto& ec = c.skills.execution;
        e.integer("timeout_sec", ec.timeout_sec);
        // "e2b" and "modal" are accepted here. unsupported_sandbox_provider is what reports them
        // as not implemented.
        e.choice("sandbox_provider", ec.sandbox_provider, {"local", "e2b", "modal", "uv"});
        e.optional_string("e2b_api_key", ec.e2b_api_key);
        e.string("uv_python_version", ec.uv_python_version, false);
        e.integer("bash_timeout_sec", ec.bash_timeout_sec);
        e.integer("pip_install_timeout_sec", ec.pip_install_timeout_sec);
        e.integer("cli_install_timeout_sec", ec.cli_install_timeout_sec);
        e.boolean("network_access", ec.network_access);
        e.string_list("extra_readable_dirs", ec.extra_readable_dirs);
        e.string_list("extra_writable_dirs", ec.extra_writable_dirs);
        e.boolean("require_confinement", ec.require_confinement);
        e.string_list("fetch_allowed_hosts", ec.fetch_allowed_hosts);
      }
      Reader s = skills.child("strategy");
      if (s.is_object()) {
        s.choice("resolve_strategy", c.skills.strategy.resolve_strategy,
                 {"local_only", "local_first", "always_search"});
        s.choice("download_method", c.skills.strategy.download_method,
                 {"github_api", "npx", "auto"});
      }
    }

    Reader paths = root.child("paths");
    if (paths.is_object()) {
      auto& p = c.paths;
      paths.optional_string("workspace_dir", p.workspace_dir);
      paths.optional_string("skills_dir", p.skills_dir);
      paths.optional_string("db_dir", p.db_dir);
      paths.optional_string("logs_dir", p.logs_dir);
      paths.optional_string("venv_dir", p.venv_dir);
      paths.optional_string("context_dir", p.context_dir);
      paths.boolean("path_validation_enabled", p.path_validation_enabled);
    }

    Reader logging = root.child("logging");
    if (logging.is_object()) {
      // Matching is case-sensitive, so "info" is refused.
      logging.choice("level", c.logging.level, {"DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"});
    }

    Reader agent = root.child("agent");
    if (agent.is_object()) agent.integer("max_iterations", c.agent.max_iterations);

    // env is optional: absence or null leaves c.env as nullopt. Any object is stored whole, with
    // its contents unchecked.
    if (const ordered_json* env = root.lookup("env"); env && !env->is_null()) {
      if (env->is_object()) {
        c.env = *env;
      } else {
        errors.push_back("env: Input should be a valid dictionary");
      }
    }

    // Unlike the sections above, ota may be missing without error, in which case the OTAConfig
    // defaults stay.
    Reader ota = root.optional_child("ota");
    if (ota.is_object()) {
      auto& o = c.ota;
      ota.optional_string("url", o.url);
      ota.boolean("auto_check", o.auto_check);
      ota.boolean("auto_download", o.auto_download);
      ota.integer("check_interval_hours", o.check_interval_hours);
      ota.boolean("notify_on_complete", o.notify_on_complete);
      ota.boolean("install_confirmation", o.install_confirmation);
    }
  }

  // Every problem surfaces in one exception: a header carrying the error count, then each "<path>:
  // <problem>" on its own line, indented by two spaces.
  if (!errors.empty()) {
    std::string text = "配置模型验证失败: " + std::to_string(errors.size()) + " 个错误";
    for (const auto& e : errors) text += "\n  " + e;
    throw ConfigError(text);
  }
  return c;
}

// Writes every field, even at its default. Unset optionals, absent option maps and an absent env
// become null, which from_json reads back as unset.
ordered_json GlobalConfig::to_json_dict() const {
  ordered_json j = ordered_json::object();
  j["$schema"] = optional_to_json(config_schema);
  j["version"] = version;
  j["app"] = {{"name", app.name},
              {"theme", app.theme},
              {"language", app.language},
              {"theme_options", string_map_map_to_json(app.theme_options)},
              {"language_options", string_map_map_to_json(app.language_options)}};
  // Profiles are written in vector order, which from_json filled in file order.
  ordered_json profiles = ordered_json::object();
  for (const auto& [name, p] : llm.profiles) {
    profiles[name] = {{"model", p.model},
                      {"api_key", optional_to_json(p.api_key)},
                      {"base_url", optional_to_json(p.base_url)},
                      {"extra_headers", p.extra_headers},
                      {"extra_body", p.extra_body},
                      {"context_window", p.context_window},
                      {"max_tokens", p.max_tokens},
                      {"temperature", p.temperature},
                      {"timeout", p.timeout},
                      {"vision", p.vision}};
  }
  j["llm"] = {{"active_profile", llm.active_profile}, {"profiles", profiles}};
  const auto& r = skills.retrieval;
  const auto& e = skills.execution;
  j["skills"] = {{"catalog_path", skills.catalog_path},
                 {"cloud_catalog_url", optional_to_json(skills.cloud_catalog_url)},
                 {"retrieval",
                  {{"top_k", r.top_k},
                   {"min_score", r.min_score},
                   {"embedding_model", r.embedding_model},
                   {"embedding_api_key", optional_to_json(r.embedding_api_key)},
                   {"embedding_base_url", optional_to_json(r.embedding_base_url)},
                   {"reranker_enabled", r.reranker_enabled},
                   {"reranker_min_score", r.reranker_min_score}}},
                 {"execution",
                  {{"timeout_sec", e.timeout_sec},
                   {"sandbox_provider", e.sandbox_provider},
                   {"e2b_api_key", optional_to_json(e.e2b_api_key)},
                   {"uv_python_version", e.uv_python_version},
                   {"bash_timeout_sec", e.bash_timeout_sec},
                   {"pip_install_timeout_sec", e.pip_install_timeout_sec},
                   {"cli_install_timeout_sec", e.cli_install_timeout_sec},
                   {"network_access", e.network_access},
                   {"extra_readable_dirs", e.extra_readable_dirs},
                   {"extra_writable_dirs", e.extra_writable_dirs},
                   {"require_confinement", e.require_confinement},
                   {"fetch_allowed_hosts", e.fetch_allowed_hosts}}},
                 {"strategy",
                  {{"resolve_strategy", skills.strategy.resolve_strategy},
                   {"download_method", skills.strategy.download_method}}}};
  j["paths"] = {{"workspace_dir", optional_to_json(paths.workspace_dir)},
                {"skills_dir", optional_to_json(paths.skills_dir)},
                {"db_dir", optional_to_json(paths.db_dir)},
                {"logs_dir", optional_to_json(paths.logs_dir)},
                {"venv_dir", optional_to_json(paths.venv_dir)},
                {"context_dir", optional_to_json(paths.context_dir)},
                {"path_validation_enabled", paths.path_validation_enabled}};
  j["logging"] = {{"level", logging.level}};
  j["agent"] = {{"max_iterations", agent.max_iterations}};
  // An absent env is written as null, not left out.
  j["env"] = env ? *env : ordered_json(nullptr);
  j["ota"] = {{"url", optional_to_json(ota.url)},
              {"auto_check", ota.auto_check},
              {"auto_download", ota.auto_download},
              {"check_interval_hours", ota.check_interval_hours},
              {"notify_on_complete", ota.notify_on_complete},
              {"install_confirmation", ota.install_confirmation}};
  return j;
}

// Any value other than "e2b" or "modal" yields nullopt, unknown values included. The message
// points the user to 'uv'.
std::optional<std::string> unsupported_sandbox_provider(const std::string& provider) {
  if (provider != "e2b" && provider != "modal") return std::nullopt;
  return "Sandbox provider '" + provider +
         "' is not implemented: commands run only on this machine, with the 'uv' or 'local' "
         "provider (set skills.execution.sandbox_provider to 'uv')";
}

}  // namespace quorvan::config
