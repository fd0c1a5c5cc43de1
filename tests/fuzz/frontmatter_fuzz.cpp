// Feeds arbitrary bytes to the SKILL.md front-matter reader. Beyond "no crash,
// no hang", it checks that every mapping the reader accepts is written back as
// YAML that reads to the same values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>

#include "skill/frontmatter.hpp"
#include "skill/skill_names.hpp"

using namespace quorvan::skill;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)is_python_code(text);
  (void)to_kebab_case(text);
  (void)validate_name(text);

  auto match = extract_frontmatter(text);
  const std::string yaml = match ? match->yaml : text;
  auto parsed = parse_yaml_mapping(yaml, "fuzz");
  if (!parsed) return 0;
  (void)parse_frontmatter_value(parsed.value());

  const quorvan::ordered_json& value = parsed.value();
  // NaN never compares equal; skip the round trip for such documents.
  if (value != value) return 0;
  const std::string emitted = emit_yaml_block(value);
  auto reparsed = parse_yaml_mapping(emitted, "emitted");
  if (!reparsed || reparsed.value() != value) {
    std::cerr << "round trip failed\n--- emitted ---\n"
              << emitted << "\n--- error ---\n"
              << (reparsed ? std::string("values differ") : reparsed.error().message) << "\n";
    std::abort();
  }
  return 0;
}
