// `quorvan agent`: one message (-m) or an interactive loop of lines, each run
// through the agent with its records rendered (or printed as JSON lines with
// --json) and the exchange stored in a session.
#include <semaphore.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string_view>
#include <thread>

#include "agent/turn.hpp"
#include "cli/commands.hpp"
#include "cli/line_input.hpp"
#include "cli/renderer.hpp"
#include "cli/spinner.hpp"
#include "cli/standard_input.hpp"
#include "config/config_manager.hpp"
#include "config/profile_usable.hpp"
#include "storage/session_id.hpp"
#include "storage/session_service.hpp"
#include "util/debug_trace.hpp"
#include "util/files.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"
#include "util/version_info.hpp"

namespace quorvan::cli {
namespace {
namespace fs = std::filesystem;
namespace T = agent::AGUIEventType;

// Filled by the command-line parser. message and session stay unset unless given, and last
// continues the session recorded in cli_last_session.
struct AgentOptions {
  std::optional<std::string> message;
  std::optional<std::string> session;
  bool markdown = true;
  std::string version = "0.1.0";
  bool json = false;
  bool last = false;
};

// Raised for failures that end the command with a message and a status.
struct CommandError : std::runtime_error {
  // status becomes the process exit code: 1 for failures while running and 2 for wrong usage.
  CommandError(const std::string& message, int status)
      : std::runtime_error(message), status(status) {}
  int status;
};

// Holds the id of the session this command last used, on one line, and is rewritten on each run.
fs::path last_session_file() {
  return g_config.get_data_dir() / "cli_last_session";
}

// Printed when the active profile is not usable, with the commands that set a key or a local
// server for that profile.
std::string first_run_guide(const std::string& profile) {
  std::string p = "llm.profiles." + profile;
  return "No model is set up yet: the profile '" + profile +
         "' has no API key.\n\n"
         "Set a key for it:\n"
         "  quorvan config set " +
         p +
         ".api_key YOUR_API_KEY\n\n"
         "or point it at an OpenAI-compatible server on this machine:\n"
         "  quorvan config set " +
         p +
         ".base_url http://127.0.0.1:8080/v1\n"
         "  quorvan config set " +
         p +
         ".model openai/MODEL_NAME\n\n"
         "Then run the command again.\n";
}

// Ctrl+C during a one-shot --json run cancels the run: the signal handler
// posts a semaphore that a watcher thread turns into a cancellation.
class InterruptCancel {
 public:
  // The handler only stores a flag and posts the semaphore, both of which POSIX allows inside a
  // signal handler. The cancel itself runs on the watcher thread, outside signal context. The
  // previous SIGINT action is saved so it can be put back.
  explicit InterruptCancel(CancelSource& source) : source_(source) {
    ::sem_init(&semaphore_, 0, 0);
    instance_ = this;
    struct sigaction action {};
    action.sa_handler = [](int) {
      if (instance_) {
        instance_->interrupted_.store(true);
        ::sem_post(&instance_->semaphore_);
      }
    };
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, &previous_);
    watcher_ = std::thread([this] {
      // sem_wait is retried when a signal interrupts it. It returns either for Ctrl+C or for the
      // destructor's post, and interrupted_ tells the two apart.
      while (::sem_wait(&semaphore_) != 0) {
      }
      if (interrupted_.load()) source_.cancel();
    });
  }
  // The order matters here. The old handler goes back first so no new post can arrive, then a post
  // wakes the watcher, which is joined before the semaphore is destroyed.
  ~InterruptCancel() {
    ::sigaction(SIGINT, &previous_, nullptr);
    ::sem_post(&semaphore_);
    watcher_.join();
    instance_ = nullptr;
    ::sem_destroy(&semaphore_);
  }
  bool interrupted() const { return interrupted_.load(); }

 private:
  // The handler reaches the object only through this static pointer, so one instance at a time is
  // served.
  static inline InterruptCancel* instance_ = nullptr;
  CancelSource& source_;
  sem_t semaphore_;
  std::atomic<bool> interrupted_{false};
  struct sigaction previous_ {};
  std::thread watcher_;
};

enum class RunOutcome { FINISHED, FAILED, CANCELLED, INCOMPLETE };

class AgentSession {
 public:
  AgentSession(const AgentOptions& options, AgentRunner runner, std::string session_id)
      : options_(options),
        runner_(std::move(runner)),
        session_id_(std::move(session_id)),
        style_(colour_enabled(STDOUT_FILENO)) {}

  // Runs one message as a turn and reports how it ended. FINISHED or FAILED comes from the last
  // RUN_FINISHED or RUN_ERROR seen, CANCELLED from a fired token or closed output, and INCOMPLETE
  // otherwise. Exceptions from Turn::run reach the caller.
  RunOutcome run_message(const std::string& message, const CancelToken& cancel,
                         CancelSource* cancel_source) {
    agent::Turn turn(runner_.run);
    QTRACE(log_agent_phase("REPLY_STREAM", session_id_,
                           "Processing: " + utf8_truncate(message, 100) + "..."));

    // No activity line on a dumb terminal or when either stream is not a
    // terminal; without colours (NO_COLOR) it is drawn without escape codes.
    const char* term = std::getenv("TERM");
    bool spin = !options_.json && ::isatty(STDOUT_FILENO) == 1 && ::isatty(STDERR_FILENO) == 1 &&
                !(term && std::string_view(term) == "dumb");
    // Keys typed during the run are dropped afterwards: they are not echoed
    // (into the activity line or anywhere else).
    QuietInput quiet_input(!options_.json && ::isatty(STDOUT_FILENO) == 1);
    Spinner spinner(STDERR_FILENO, spin, colour_enabled(STDERR_FILENO));
    EventRenderer renderer(std::cout, style_,
                           static_cast<std::size_t>(terminal_width(STDOUT_FILENO)),
                           options_.markdown);
    RunOutcome outcome = RunOutcome::INCOMPLETE;
    bool output_closed = false;
    std::string label = "Thinking…";
    spinner.show(label);
    turn.run(
        session_id_, message,
        [&](const agent::Event& event) {
          // Once the run is cancelled or the output has failed, records are ignored here, though
          // the turn still stores its rows.
          if (cancel.cancelled() || output_closed) return;
          std::string type = event.value("type", "");
          if (type == T::RUN_FINISHED) outcome = RunOutcome::FINISHED;
          if (type == T::RUN_ERROR) outcome = RunOutcome::FAILED;
          if (options_.json) {
            std::string line = dump_compact(event) + "\n";
            // A failed write or flush, such as to a closed pipe while SIGPIPE is ignored, marks
            // the output closed. It also cancels the run when a source was given, so the agent
            // stops producing records that nobody reads.
            if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() ||
                std::fflush(stdout) != 0) {
              output_closed = true;
              if (cancel_source) cancel_source->cancel();
            }
            return;
          }
          // These records print whole lines, so the activity line is cleared first to keep it out
          // of the output and drawn again afterwards, unless the run has ended.
          bool prints = type == T::RUN_STARTED || type == T::STEP_STARTED ||
                        type == T::TOOL_CALL_START || type == T::TOOL_CALL_RESULT ||
                        type == T::RUN_FINISHED || type == T::RUN_ERROR;
          if (prints) spinner.clear();
          renderer.handle(event);
          if (type == T::STEP_STARTED) {
            auto step = event.find("step");
            std::string n = step == event.end()
                                ? ""
                                : (step->is_string() ? step->get<std::string>() : step->dump());
            // The step may arrive as text or as a number; for example, step 3 sets the label to
            // Thinking (step 3)….
            label = "Thinking (step " + n + ")…";
          }
          if (type == T::RUN_FINISHED || type == T::RUN_ERROR) {
            spinner.clear();
          } else if (prints) {
            spinner.show(label);
          }
        },
        cancel);
    spinner.clear();
    if (!options_.json) renderer.flush();
    // Cancellation or closed output overrides any outcome already seen.
    if (cancel.cancelled() || output_closed) return RunOutcome::CANCELLED;
    return outcome;
  }

  const std::string& session_id() const { return session_id_; }

 private:
  const AgentOptions& options_;
  AgentRunner runner_;
  std::string session_id_;
  Style style_;
};

// A message of - is read from standard input and trimmed, and any other value is used as given.
std::string read_message(const std::string& value) {
  if (value != "-") return value;
  std::optional<std::string> text = read_standard_input();
  if (!text) throw CommandError("Cannot read the message from standard input", 1);
  return strip_whitespace(*text);
}

// The session the command works in: given, the last one, or a new one.
std::string choose_session(const AgentOptions& options, storage::SessionService& sessions) {
  // --last reads the saved id. An unreadable file counts as no previous session, and an id whose
  // session no longer exists is refused.
  if (options.last) {
    std::string id;
    try {
      id = strip_whitespace(read_text_file(last_session_file()));
    } catch (const std::exception&) {
    }
    if (id.empty() || !sessions.exists(id)) {
      throw CommandError("No previous command-line session to continue", 1);
    }
    return id;
  }
  if (options.session) {
    if (!sessions.exists(*options.session)) {
      throw CommandError("Session not found: " + *options.session, 1);
    }
    return *options.session;
  }
  // With neither option, every call creates a new session.
  storage::SessionCreate fresh;
  fresh.title = "CLI Session";
  return sessions.create(fresh).id;
}

int agent_command(const AgentOptions& options, const CliWiring& wiring) {
  auto started = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  };
  auto paths = g_config.paths();
  if (!paths->workspace_dir || paths->workspace_dir->empty()) {
    throw CommandError("paths.workspace_dir 未设置", 1);
  }
  // Usage errors give status 2 and are checked before the message is read or the agent is
  // prepared.
  if (options.session && options.last) {
    throw CommandError("--session and --last cannot be used together", 2);
  }
  if (options.json && !options.message) {
    throw CommandError("--json needs a message (-m TEXT, or -m - to read standard input)", 2);
  }
  std::optional<std::string> message;
  if (options.message) {
    message = read_message(*options.message);
    if (strip_whitespace(*message).empty()) throw CommandError("The message is empty", 2);
  }
  if (!wiring.agent_runner) {
    throw CommandError("quorvan agent: the agent is not available in this build", 2);
  }
  auto llm = g_config.llm();
  const config::LLMProfile* profile = llm->find(llm->active_profile);
  // Without a usable profile, the guide goes to standard error and the command ends with 2 before
  // any session is chosen.
  if (!profile || !config::profile_usable(*profile)) {
    std::cerr << first_run_guide(llm->active_profile);
    return 2;
  }
  std::string model = profile->model;

  // With --json, standard output carries only JSON lines, so text meant for people, and its
  // colours, goes to standard error.
  std::ostream& people = options.json ? std::cerr : std::cout;
  Style style(colour_enabled(options.json ? STDERR_FILENO : STDOUT_FILENO));

  // The trace id is the given session or a freshly generated id, because the session itself is
  // chosen only later.
  std::string trace_id = options.session ? *options.session : storage::generate_session_id();
  log_agent_start(trace_id, model, message ? *message : "[interactive mode]");

  AgentRunner runner = wiring.agent_runner();
  if (runner.prepare) {
    std::string line = runner.prepare();
    if (!line.empty()) people << style.dim(line) << "\n\n";
  }
  storage::SessionService sessions;
  std::string session_id = choose_session(options, sessions);
  // Writing the last-session file is best effort, and a failure does not stop the command.
  try {
    write_private_file_atomic(last_session_file(), session_id + "\n");
  } catch (const std::exception&) {
  }

  if (!options.json) {
    people << render_banner(program_version(), *paths->workspace_dir, session_id, model, style);
    people.flush();
  }
  AgentSession chat(options, runner, session_id);

  if (message) {
    CancelSource cancel;
    std::optional<InterruptCancel> interrupt;
    // Only one-shot JSON runs ignore SIGPIPE and install the interrupt watcher. A closed reader
    // then shows up as a write error, and Ctrl+C cancels the run instead of ending the process.
    if (options.json) {
      ::signal(SIGPIPE, SIG_IGN);
      interrupt.emplace(cancel);
    }
    RunOutcome outcome = chat.run_message(*message, cancel.token(), &cancel);
    // Read before reset, because destroying the watcher object restores the old SIGINT action and
    // discards the flag.
    bool interrupted = interrupt && interrupt->interrupted();
    interrupt.reset();
    log_agent_end(session_id, elapsed(), outcome == RunOutcome::FINISHED);
    // 130 is the usual shell status for an end by SIGINT, and every outcome other than FINISHED
    // gives 1.
    if (interrupted) return 130;
    switch (outcome) {
      case RunOutcome::FINISHED:
        return 0;
      case RunOutcome::CANCELLED:
        return 1;
      default:
        return 1;
    }
  }

  TerminalInput input(g_config.get_data_dir() / "cli_history", style.colour());
  input.setup();
  std::cout << style.dim("Interactive mode. Type ") << style.apply("1;2", "exit")
            << style.dim(" or ") << style.apply("1;2", "Ctrl+C") << style.dim(" to quit.") << "\n\n"
            << std::flush;
  input.install_interrupt_handler();
  // Each line is its own turn with a fresh cancel source, and keys typed during the previous run
  // are dropped first. End of input or an exit command quits with 0.
  while (true) {
    input.discard_type_ahead();
    std::optional<std::string> line = input.read_line();
    if (!line) {
      input.teardown(true);
      return 0;
    }
    std::string text = strip_whitespace(*line);
    if (text.empty()) continue;
    if (is_exit_command(text)) {
      input.teardown(true);
      return 0;
    }
    input.remember(text);
    CancelSource cancel;
    chat.run_message(text, cancel.token(), nullptr);
  }
}

}  // namespace

void register_agent_command(CLI::App& app, int& exit_code, const CliWiring& wiring) {
  auto* cmd = app.add_subcommand("agent", "Chat with the Quorvan agent.");
  // Held in a shared_ptr so the options stay alive in the callback after this function returns,
  // since the parser fills them later.
  auto options = std::make_shared<AgentOptions>();
  cmd->add_option("-m,--message", options->message, "Single message (non-interactive)");
  cmd->add_option("-s,--session", options->session, "Session ID");
  cmd->add_flag("--markdown,!--no-markdown", options->markdown, "Render output as Markdown");
  cmd->add_option("--version", options->version, "")->capture_default_str();
  cmd->add_flag("--json", options->json,
                "Print the run's event records as JSON lines on standard output (needs -m)");
  cmd->add_flag("--last", options->last, "Continue the most recent command-line session");
  // Bootstraps only when this subcommand runs. A CommandError sets its status as the exit code,
  // and other exceptions leave the callback.
  cmd->callback([&exit_code, &wiring, options] {
    ensure_bootstrapped(wiring);
    try {
      exit_code = agent_command(*options, wiring);
    } catch (const CommandError& e) {
      std::cerr << "Error: " << e.what() << "\n";
      exit_code = e.status;
    }
  });
}

}  // namespace quorvan::cli
