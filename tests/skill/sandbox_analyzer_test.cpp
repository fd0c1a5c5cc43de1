/*
 * Table tests for the sandbox's pure helpers: reading dependency entries and version specifiers,
 * finding the missing module in error text, validating SKILL.md front matter, checking Python
 * syntax, judging a finished run from its exit code and streams, and deciding which artifact names
 * are ignored. Some tests call the real python3 on PATH, so they depend on that interpreter's
 * error wording.
 */
#include <gtest/gtest.h>

#include "skill/sandbox/analyzer.hpp"
#include "skill/sandbox/artifact_manager.hpp"
#include "skill/sandbox/base_sandbox.hpp"
#include "util/subprocess.hpp"

namespace quorvan::skill {
namespace {

TEST(Analyzer, StripVersionExtras) {
  // Extras in brackets and everything from the first version operator on are dropped, and blanks
  // are trimmed; a bare specifier leaves an empty name.
  const std::pair<std::string, std::string> cases[] = {
      {"httpx[http2]>=0.24", "httpx"},
      {"scikit-learn>=1.0", "scikit-learn"},
      {" numpy ", "numpy"},
      {"pkg~=1.2", "pkg"},
      {"a!=2", "a"},
      {"<1", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(strip_version_extras(in), out) << in;
}

TEST(Analyzer, ParseDependencyForms) {
  struct Case {
    std::string entry;
    DependencyKind kind;
    std::string name, install;
  };
  const Case cases[] = {
      {"cli:ffmpeg", DependencyKind::kCli, "ffmpeg", "ffmpeg"},
      {"CLI: pandoc ", DependencyKind::kCli, "pandoc", "pandoc"},
      {"pip:httpx[http2]>=0.24", DependencyKind::kPython, "httpx", "httpx[http2]>=0.24"},
      {"Pip: requests", DependencyKind::kPython, "requests", "requests"},
      {"py:yaml", DependencyKind::kPython, "yaml", "yaml"},
      {"numpy>=1.26", DependencyKind::kPython, "numpy", "numpy>=1.26"},
      {"FFmpeg", DependencyKind::kCli, "FFmpeg", "FFmpeg"},
      {"   ", DependencyKind::kNone, "", ""},
      {"pip:>=1", DependencyKind::kNone, "", ""},
      {"cli:", DependencyKind::kNone, "", ""},
  };
  for (const auto& c : cases) {
    DependencyEntry dep = parse_dependency(c.entry);
    EXPECT_EQ(dep.kind, c.kind) << c.entry;
    EXPECT_EQ(dep.name, c.name) << c.entry;
    EXPECT_EQ(dep.install, c.install) << c.entry;
  }
}

TEST(Analyzer, MissingModuleFromTexts) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"ModuleNotFoundError: No module named 'foo.bar'", "foo"},
      {"module not found: \"pkg.sub\"", "pkg"},
      {"ImportError: No module named yaml.constructor", "yaml"},
      {"ImportError: cannot import name 'thing' from 'lib'", "thing"},
      {"AttributeError: module 'numpy' has no attribute 'float'", "numpy"},
      {"NO MODULE NAMED 'Upper'", "Upper"},
      {"ValueError: bad", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, name] : cases) {
    EXPECT_EQ(extract_missing_module_from_error(text), name) << text;
  }
}

TEST(Analyzer, MissingModuleFromRealTracebacks) {
  const std::pair<std::string, std::string> cases[] = {
      {"import qv_absent_module.sub", "qv_absent_module"},
      {"from os import qv_absent_name", "qv_absent_name"},
      {"import json\njson.qv_absent_attr()", "json"},
  };
  for (const auto& [code, name] : cases) {
    // Each snippet fails in the real interpreter, so its actual traceback wording is what gets
    // parsed.
    SubprocessResult r = run_subprocess({"python3", "-c", code});
    ASSERT_NE(r.exit_code, 0) << code;
    EXPECT_EQ(extract_missing_module_from_error(r.stderr_text), name) << r.stderr_text;
  }
}

TEST(Analyzer, ValidateSkillMd) {
  // Front matter must open with ---, parse as a YAML mapping, and hold both name and description.
  EXPECT_TRUE(validate_skill_md("---\nname: a\ndescription: b\n---\nbody"));
  EXPECT_FALSE(validate_skill_md("---\nname: a\n---\nbody"));
  EXPECT_FALSE(validate_skill_md("name: a\ndescription: b"));
  EXPECT_FALSE(validate_skill_md("---\n- a\n- b\n---\n"));
  EXPECT_FALSE(validate_skill_md("---\nname: [unclosed\ndescription: b\n---\n"));
}

TEST(Analyzer, SyntaxCheckWithTheInterpreter) {
  EXPECT_FALSE(check_python_syntax("python3", "print('ok')\n"));
  auto error = check_python_syntax("python3", "x = 1\nprint((x)\n");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->line, 2);
  // The line number and message come from the interpreter; "never closed" is its wording for an
  // unclosed bracket.
  EXPECT_NE(error->message.find("never closed"), std::string::npos) << error->message;
}

TEST(RunJudging, Table) {
  struct Case {
    int exit_code;
    std::string out, err;
    bool success;
    std::optional<std::string> error;
    bool warning;
    ordered_json result;
  };
  // Columns are exit code, stdout, stderr, success, error text, whether a warning is set, and
  // result. Success yields the trimmed stdout as result. A non-zero exit keeps non-empty stdout as
  // result and null otherwise, and stdout judged as an error gives null.
  const Case cases[] = {
      {0, "hello\n", "", true, std::nullopt, false, "hello"},
      {0, "", "", true, std::nullopt, false, ""},
      {2, "partial\n", "boom\n", false, "Exit code: 2\nStderr:\nboom\nStdout:\npartial", false,
       "partial"},
      {1, "", "", false, "Exit code: 1", false, nullptr},
      {0, "Error: bad input\n", "", false, "Execution output indicates error:\nError: bad input",
       false, nullptr},
      {0, "  ERRORS found\n\n", "", false, "Execution output indicates error:\nERRORS found", false,
       nullptr},
      {0, "Traceback (most recent call last):\n  x", "", false,
       "Execution output indicates error:\nTraceback (most recent call last):\n  x", false,
       nullptr},
      {0, "done\nerror count: 0\n", "", true, std::nullopt, false, "done\nerror count: 0"},
      {0, "ok", "DeprecationWarning: old api\n", true, std::nullopt, true, "ok"},
      {0, "ok", "Traceback (most recent call last):\nValueError: x\n", true, std::nullopt, true,
       "ok"},
  };
  for (const auto& c : cases) {
    // An exit code of 0 still fails when trimmed stdout starts with an error word or a traceback
    // header, while "error" on a later line, as in the "done" case, does not count. Stderr does
    // not fail a zero exit; it only sets a warning.
    SkillExecutionOutcome o = judge_run(c.exit_code, c.out, c.err, "s");
    EXPECT_EQ(o.success, c.success) << c.out << c.err;
    EXPECT_EQ(o.error, c.error) << c.out << c.err;
    EXPECT_EQ(o.warning.has_value(), c.warning) << c.out << c.err;
    EXPECT_EQ(o.result, c.result) << c.out << c.err;
    EXPECT_EQ(o.skill_name, "s");
  }
  SkillExecutionOutcome traced = judge_run(0, "ok", "Traceback (most recent call last):\n", "s");
  // A traceback in stderr gets the "indicates error" wording, while other stderr is quoted
  // plainly, as the next check shows.
  EXPECT_EQ(*traced.warning,
            "Execution stderr indicates error:\nTraceback (most recent call last):");
  SkillExecutionOutcome noted = judge_run(0, "ok", "UserWarning: careful", "s");
  EXPECT_EQ(*noted.warning, "Execution stderr:\nUserWarning: careful");
}

TEST(RunJudging, LongStreamsAreCutInCharacters) {
  std::string err(5000, 'e'), out(3000, 'o');
  SkillExecutionOutcome o = judge_run(1, out, err, "s");
  // Inside the error text, stderr is cut to 4000 characters and stdout to 2000.
  EXPECT_EQ(*o.error, "Exit code: 1\nStderr:\n" + std::string(4000, 'e') + "\nStdout:\n" +
                          std::string(2000, 'o'));
}

TEST(RunJudging, SecondsAsPythonPrintsThem) {
  EXPECT_EQ(format_seconds(30), "30");
  // Whole numbers print with no fractional part.
  EXPECT_EQ(format_seconds(2.5), "2.5");
}

TEST(ArtifactManagerTest, IgnoredNames) {
  for (const char* name : {"__runner__.py", "__params__.json", "x.pyc", "sub/__pycache__/m.py",
                           "__pycache__/a.txt", "a/__runner__.py"}) {
    EXPECT_TRUE(ArtifactManager::is_ignored(name)) << name;
  }
  for (const char* name : {"result.csv", "out/chart.png", "runner.py"}) {
    EXPECT_FALSE(ArtifactManager::is_ignored(name)) << name;
  }
}

}  // namespace
}  // namespace quorvan::skill
