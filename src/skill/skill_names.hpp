// Skill names: validation of new manifests, the name conversions between
// skill names (snake_case) and folder names (kebab-case), and telling program
// code apart from manifest text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quorvan::skill {

// {valid, message when invalid}.
using Validation = std::pair<bool, std::optional<std::string>>;

// 1-64 characters of a-z, 0-9 and "-", no "-" at either end, no "--".
Validation validate_name(std::string_view name);
// 1-1024 characters.
Validation validate_description(std::string_view description);
// At most 500 characters.
Validation validate_compatibility(std::string_view compatibility);

// "getWeatherMock" and "get_weather_mock" -> "get-weather-mock".
std::string to_kebab_case(std::string_view name);
// "pdf-processing" -> "Pdf Processing".
std::string to_title(std::string_view name);

// Whether `text` is Python program code rather than a manifest or prose:
// false when blank or starting (after white space) with "---".
bool is_python_code(std::string_view text);

// Whether `name` can be used as one folder or file name inside a library
// folder: not empty, not "." or "..", no path separators or NUL.
bool is_safe_path_component(std::string_view name);

}  // namespace quorvan::skill
