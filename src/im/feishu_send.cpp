/*
 * Hides the Feishu app secret and the service's tokens in any text, and runs the one-shot send
 * command. redact_feishu_secrets first replaces literal copies of the secret, in both raw and
 * JSON-escaped form. It then masks the value group of three patterns through mask_group.
 * feishu_send_command checks credentials, app id, recipient, text and domain in that order, and
 * returns 2 at the first problem; only then does it call send_text_message. Everything it writes
 * to err goes through fail and reason_line, so the secret is masked there too.
 */
#include "im/feishu_send.hpp"

#include <stdexcept>

#include "im/feishu_autostart.hpp"
#include "im/feishu_scripts.hpp"
#include "util/regex.hpp"
#include "util/text.hpp"

namespace quorvan::im {

namespace {

constexpr std::string_view kMask = "***";
// A secret shorter than this is not searched for literally; only the pattern masks below apply to
// it.
constexpr std::size_t kShortestSearchedSecret = 6;

// Every match of `pattern` with its group `group` replaced by the mask.
std::string mask_group(const std::string& text, const Regex& pattern, std::size_t group) {
  std::string out;
  std::size_t copied = 0;  // text before this is in `out`
  std::size_t search = 0;
  // The loop ends when find_spans finds no further match from `search`.
  while (search <= text.size()) {
    const auto spans = pattern.find_spans(text, search);
    if (!spans) break;
    const auto [match_begin, match_end] = (*spans)[0];
    const auto [begin, end] = (*spans)[group];
    // A group is masked only if it took part in the match (not npos), is non-empty and starts at
    // or after the text already copied. A group overlapping emitted text is skipped, so nothing is
    // copied twice.
    if (begin != std::string::npos && end > begin && begin >= copied) {
      out.append(text, copied, begin - copied);
      out.append(kMask);
      copied = end;
    }
    // An empty match moves one character on so the loop cannot stall; for example, a zero-length
    // match at 5 resumes the search at 6.
    search = match_end > match_begin ? match_end : match_end + 1;
  }
  out.append(text, copied, std::string::npos);
  return out;
}

// Scanning resumes after the inserted mask, so a secret containing "***" cannot loop. For example,
// replacing "abc" in "abcabc" gives "******".
std::string replace_all(std::string text, std::string_view what) {
  if (what.empty()) return text;
  std::size_t at = 0;
  while ((at = text.find(what, at)) != std::string::npos) {
    text.replace(at, what.size(), kMask);
    at += kMask.size();
  }
  return text;
}

// Redacts and trims, then turns embedded line breaks into spaces, so each failure stays a single
// line on err.
std::string reason_line(std::string_view reason, const std::string& secret) {
  std::string line = strip_whitespace(redact_feishu_secrets(reason, secret));
  for (char& c : line)
    if (c == '\n' || c == '\r') c = ' ';
  return line;
}

}  // namespace

std::string redact_feishu_secrets(std::string_view text, const std::string& app_secret) {
  std::string out(text);
  if (app_secret.size() >= kShortestSearchedSecret) {
    out = replace_all(std::move(out), app_secret);
    // JSON escaping changes quotes, backslashes and control characters. Dropping the surrounding
    // quotes gives the form the secret takes inside a JSON answer; for a plain secret this pass
    // finds nothing new.
    const std::string escaped = ordered_json(app_secret).dump();  // with its quotes
    out = replace_all(std::move(out), std::string_view(escaped).substr(1, escaped.size() - 2));
  }
  static const Regex fields(
      R"re((?i)("?\b(?:tenant_access_token|app_access_token|user_access_token|access_token|refresh_token|app_secret)\b"?\s*[:=]\s*"?)([^"\s,;&}]+))re");
  static const Regex bearer(R"re((?i)\bBearer\s+([^\s"',;}]+))re");
  static const Regex token_text(R"re(\b([tau]-[A-Za-z0-9._-]{16,}))re");
  // Named fields are masked first. Bearer and token_text then catch tokens outside such fields,
  // and a value already replaced by "***" no longer matches token_text.
  out = mask_group(out, fields, 2);
  out = mask_group(out, bearer, 1);
  out = mask_group(out, token_text, 1);
  return out;
}

int feishu_send_command(const ordered_json& raw_config, const std::string& to,
                        const std::string& text, std::ostream& out, std::ostream& err,
                        std::chrono::milliseconds timeout) {
  // Every error path ends here. The secret is passed so reason_line can mask it; it is empty only
  // before credentials exist.
  auto fail = [&err](int status, std::string_view reason, const std::string& secret) {
    err << "quorvan feishu send: " << reason_line(reason, secret) << "\n";
    return status;
  };
  const auto credentials = feishu_credentials(raw_config);
  if (!credentials) {
    return fail(2,
                "Feishu credentials are missing: set im.feishu.app_id and im.feishu.app_secret "
                "(quorvan config set im.feishu.app_id ID) or the FEISHU_APP_ID and "
                "FEISHU_APP_SECRET environment variables.",
                "");
  }
  const std::string& secret = credentials->app_secret;
  if (std::string problem = feishu_app_id_problem(credentials->app_id); !problem.empty())
    return fail(2, problem, secret);
  const std::string recipient = strip_whitespace(to);
  if (recipient.empty() || recipient.find_first_of(" \t\r\n") != std::string::npos)
    return fail(2, "--to needs the recipient's open_id (ou_...), a chat id or a message id",
                secret);
  if (strip_whitespace(text).empty()) return fail(2, "the text to send is empty", secret);
  FeishuScriptEnv env = FeishuScriptEnv::defaults(*credentials);
  try {
    // An invalid domain setting counts as a configuration problem (status 2), not as a send
    // failure.
    env.extra_env["FEISHU_DOMAIN"] = feishu_domain_url(raw_config);
  } catch (const std::invalid_argument& e) {
    return fail(2, e.what(), secret);
  }
  try {
    const std::string id = send_text_message(env, recipient, text, timeout);
    // The id is redacted too, since it is text the script produced.
    out << redact_feishu_secrets(id, secret) << "\n";
    return 0;
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    return fail(1, e.what(), secret);
  }
}

}  // namespace quorvan::im
