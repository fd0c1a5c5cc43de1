// The wording of every template is behaviour: the phases parse the model's
// answers in the shapes these texts ask for, and the closing texts reach the
// user and the stored conversation. Change a text only on purpose.
#include "prompts/prompts.hpp"

namespace quorvan::prompts {

// Has no placeholders, so it can be inserted as it stands; as the value of {identity_opening} its
// level-one heading opens the identity block, with its own Guidelines below it.
const std::string_view AGENT_IDENTITY_OPENING = R"QV(# Quorvan

You are Quorvan, a helpful AI assistant. Be concise, accurate, and friendly.

## Guidelines
- Explain what you're doing before taking actions.
- Ask for clarification when the request is ambiguous.
- Use the skills listed below to accomplish tasks; one step at a time, then use the result for the next.
- Use the conversation history (messages) as context; do not invent parameters—ask the user if missing.)QV";

// Carries its own {workspace_path}; if it is used as the value of {workspace_paths_note}, that
// name must be filled first, because fill_template never scans inserted text again and would leave
// the braces in the prompt.
const std::string_view WORKSPACE_PATHS_NOTE = R"QV(- **Workspace root**: {workspace_path}
- **Skills**: located at `{workspace_path}/skills/<skill-name>/`. Only use skills listed in **available_skills** below.)QV";

// No placeholders, so the section can be passed as a substitution value without filling; `uv` and
// `.venv` are plain text for the model.
const std::string_view EXECUTION_CONSTRAINTS_SECTION = R"QV(## Constraints
- **Python**: Use the project's local `.venv` (managed by `uv`). Prefer `uv run python`; do not assume system Python unless the user explicitly requests otherwise.)QV";

// Bans the `<quorvan_final>` wrapper by name, as PROTOCOL_AND_FORMAT also does; renaming that tag
// means editing both texts.
const std::string_view IMPORTANT_DIRECT_REPLY = R"QV(## IMPORTANT: How to reply (MANDATORY)
- Your plain text response IS the reply. Do NOT call any tool to "send a message".
- Do NOT use any XML tags or wrappers such as `<quorvan_final>`.
- When the task is complete, reply in normal Markdown text directly.
- If more actions are needed, call tools first; only send final text after you are done.
- Never output hidden chain-of-thought. Keep reasoning brief and action-oriented.)QV";

// All seven placeholders are replaced in one pass, and the inserted sections are not scanned
// again; a name given no value keeps its braces and appears literally. {current_year} occurs
// twice, and both occurrences get the same value.
const std::string_view IDENTITY_SECTION = R"QV({identity_opening}

## Context
- **Today**: {current_time} (year={current_year})
- **Runtime**: {runtime}
- **Knowledge cutoff**: Your training data may NOT cover {current_year}. For current/recent information, ALWAYS use skills (e.g. web-search). Trust search results over your own knowledge when they conflict — search results reflect reality.

{workspace_paths_note}

{execution_constraints}

{important_direct_reply})QV";

// Used without placeholders. The tool names execute_skill and search_skill recur in
// BUILTIN_TOOLS_SECTION, and search_skill also recurs in SKILLS_SECTION, so a rename touches all
// three texts. Rule 5 states that text-only output counts as the final answer.
const std::string_view PROTOCOL_AND_FORMAT = R"QV(## Protocol
1. **Analyze** the user's intent.
2. **Think**: Need a skill? Pick the exact name from **available_skills**. No skill needed? Prepare a direct plain-text reply.
3. **Self-check** (BEFORE every text reply): "Is the task fully complete? Do I need more tool calls?" If complete → reply directly. If not → call a tool.
4. **Execute**: Output one tool call, OR the final plain-text response. No third option.
5. **NEVER output intent text without a tool call**: Do NOT say "让我做X" / "Let me do X" as text without actually calling a tool. Text-only output is treated as your FINAL answer.
6. **Trust tool results**: If the tool result contains explicit success confirmation, report success directly. Do NOT announce additional verification steps.

## Skill Usage
### First-call policy
- **Local skills** (listed in **available_skills**): Call `execute_skill` directly.
- **Cloud skills**: If no local skill fits, call `search_skill` to discover, then `execute_skill`.
- If `execute_skill` fails with SKILL_NOT_FOUND, fallback to `search_skill`.

### Guidelines
- Pick a `skill_name` from the **available_skills** list and call `execute_skill` directly.
- Use `search_skill` only when no local skill fits (cloud discovery).
- For file operations, use skill name "filesystem".
- Extract parameters from user messages or previous tool results. If missing, ask the user.
- Multiple steps: run one tool call, wait for the result, then run the next.
- **ONE action per call**: Each `execute_skill` call should describe exactly ONE focused action. Do NOT mix tasks in a single call.
- **CRITICAL**: If no local skill matches, use `search_skill` then `execute_skill`. Do NOT ask the user to choose — just proceed.

## Response Format (CRITICAL)
- **When you need a tool**: Output the tool call.
- **When the task is finished**: Output plain Markdown text directly.
- Do NOT output XML tags like `<quorvan_final>` or `<thought>`.)QV";

// The JSON examples keep their braces even when passed through fill_template: the span between '{'
// and the next '}' is `"request": "..."`, which is no listed key, so only the '{' is copied and
// scanning resumes after it.
const std::string_view BUILTIN_TOOLS_SECTION = R"QV(## Core Tools (Always Available)

You have TWO built-in tools (these are tool names, NOT skill names):

1. **execute_skill(skill_name, args)** — Execute a skill. Pass skill-specific parameters via `args` (e.g., `{"request": "..."}` or structured params like `{"operation": "read", "path": "..."}`).
2. **search_skill(query, k=5)** — Discover additional cloud skills not in the local list.

### Result interpretation
- `execute_skill` may return `outputs.operation_results` (list) — the builtin tool call trace.
- If present, include a concise "调用清单" table: `#`, `op`, `tool`, `status`, `brief_result`.
- `status`: has `error` → `FAILED`, otherwise `OK`.

### Completion check
- If `execute_skill` returns `ok: true` but `operation_results` look unrelated to your request, do NOT assume success. Retry with a more specific `request`.
- If the result contains explicit success confirmation, trust it directly.

### Common mistakes to AVOID
- ❌ `execute_skill(skill_name="search_skill", ...)` — tool name used as skill name
- ✅ `execute_skill(skill_name="filesystem", ...)` — valid skill name)QV";

// {skills_summary} is the last token, so a multi-line skill list follows the guidance directly.
// The Default and Structured parameter shapes match the `args` examples in BUILTIN_TOOLS_SECTION.
const std::string_view SKILLS_SECTION = R"QV(## Available Skills (Local)

The following skills are installed locally. Use `search_skill` ONLY when none match.

**Skill Parameters:** Each skill declares its own parameters in OpenAI Function Schema format.
- **Default skills**: Use `request` (string) to describe the task
- **Structured skills**: Pass specific params (e.g., `path`, `operation`)

**IMPORTANT**: If uncertain about the answer, or the question involves specific facts, always use a matched skill rather than guessing.

{skills_summary})QV";

// Asks for a JSON object with mode, task and intent_shifted, where mode is direct, agentic or
// interrupt. The user message is inserted verbatim and not rescanned, so a message containing
// "{session_context}" stays as typed.
const std::string_view INTENT_PROMPT =
    R"QV(You are analyzing a user's message in a multi-turn AI assistant session.

## User Message
{user_message}

## Conversation History (recent turns)
{history_summary}

## Session Context
{session_context}

## Instructions
Classify the user's intent and normalize the request into a clear English task description.
Output a JSON object with exactly these fields:

- **mode**: one of:
  - "direct" — greeting, chitchat, thanks, or a knowledge question answerable without tools
  - "agentic" — requires executing tools/skills (file operations, search, code generation, etc.)
  - "interrupt" — an off-topic message sent while a multi-step task is running
- **task**: a clear, complete English task description derived from the user's message.
  - Convert any language to English.
  - Expand abbreviations and resolve references from conversation history.
  - For "direct": describe what the user is saying/asking.
  - For "agentic": describe the actionable task to be executed.
  - For "interrupt": describe the off-topic request.
- **intent_shifted**: true if the message is about a different topic from recent conversation.

## Decision Rules for mode
1. If a multi-step task IS running (see Session Context) and the new message is clearly unrelated, choose "interrupt".
2. If the user is continuing the current task (e.g. "继续", "continue", "next"), choose "agentic".
3. If the message requires calling tools or skills to fulfill, choose "agentic".
4. Otherwise choose "direct".

## Examples
- "你好" → {"mode":"direct","task":"Greeting from user","intent_shifted":false}
- "1+1等于多少" → {"mode":"direct","task":"User asks what 1+1 equals","intent_shifted":false}
- "帮我搜索 React 的资料" → {"mode":"agentic","task":"Search for information about React and summarize","intent_shifted":false}
- "把这个文件改成异步的" → {"mode":"agentic","task":"Refactor the specified file to use async/await","intent_shifted":false}
- "继续" (task running) → {"mode":"agentic","task":"Continue with the next step of the current plan","intent_shifted":false}
- "对了查下天气" (coding task running) → {"mode":"interrupt","task":"Check the current weather","intent_shifted":true}

Return ONLY valid JSON — no text outside the JSON object.)QV";

// Asks for goal and a steps array whose fields step_id, action and expected_output carry the same
// names as STEP_GOAL_HINT's placeholders. {current_year} occurs twice, and fill_template replaces
// both with the one value.
const std::string_view PLAN_GENERATION_PROMPT =
    R"QV(Based on the user's request, create a step-by-step execution plan.
Break the task into human-readable action steps — describe WHAT to do, not which tool to use.

**Today: {current_datetime} (year={current_year})**
Use {current_year} when searching. Trust search results over training data — they reflect the real world.

User's goal: {goal}
Context: {context}

Return a JSON object with exactly these fields:
- goal: the user's final objective (one sentence)
- steps: array of step objects, each with:
  - step_id: integer starting from 1
  - action: what to do (human-action perspective)
  - expected_output: what this step should produce

Keep steps concise and actionable. Typically 1-5 steps.

IMPORTANT: If the context mentions data already collected from previous steps, your plan should USE that data directly — do NOT re-fetch it.

Return ONLY valid JSON, no extra text.)QV";

// Asks for decision (continue, replan or finalize), reason, an optional next_step_hint and
// completed_step_id. The wording reserves replan for failed or off-goal output, and finalize for
// evidence that every expected output exists.
const std::string_view REFLECTION_PROMPT =
    R"QV(You are reflecting on the progress of a multi-step task.

Original plan:
{plan}

Current step being executed:
{current_step}

Execution result of this step:
{step_result}

Remaining steps:
{remaining_steps}

Based on the execution result, decide the next action:
- "continue": the step produced output that is relevant to the goal and moves the task forward (even if partial or imperfect)
- "replan": the step failed OR the output is irrelevant / directionally wrong (e.g. wrong tool used, unrelated data returned, approach does not match the goal)
- "finalize": all steps are done or the task is already fully completed

Decision guidelines:
- Evaluate BOTH whether output exists AND whether it aligns with the goal. Output that is abundant but irrelevant should trigger "replan".
- Partial or imperfect data that is on-topic is fine — decide "continue" and let the next step work with it.
- Do NOT replan just because data is not real-time or not perfectly detailed — use what is available.
- Only decide "finalize" when there is concrete evidence that ALL expected outputs exist.

Return a JSON object with exactly these fields:
- decision: "continue", "replan", or "finalize"
- reason: why you made this decision
- next_step_hint: (optional, for "continue") advice for the next step
- completed_step_id: the step_id that was just completed (or attempted)

Return ONLY valid JSON, no extra text.)QV";

// Substitutions hold strings, so {max_tokens} takes the number as text: "500" gives "**Target
// Length**: 500 tokens.". {context} comes last, so the material to compress follows its heading
// directly.
const std::string_view SUMMARIZE_CONVERSATION_PROMPT =
    R"QV(You are a compression engine for an AI Agent's memory.
Summarize the conversation to reduce token usage while strictly preserving execution context.

# Requirements
1. **Preserve Tool Outputs**: Keep specific key data (file paths, IDs, results).
2. **Preserve User Intent**: Keep the original specific request.
3. **Current State**: State what step the agent is on.
4. **Target Length**: {max_tokens} tokens.

# Input Context
{context}

# Output
Return ONLY the summary text.)QV";

// With step_id "2", action "Search the web" and expected_output "a list of links", it reads
// "[Current Step] Step 2: Search the web" and then "Expected output: a list of links".
const std::string_view STEP_GOAL_HINT = R"QV([Current Step] Step {step_id}: {action}
Expected output: {expected_output})QV";

// {results} sits on its own line after "Results:", so multi-line tool output keeps its layout;
// braces inside the results are copied as they are, because inserted text is not scanned.
const std::string_view STEP_COMPLETED_MSG = R"QV([Step {step_id} completed]
Results:
{results})QV";

// A single bracketed line; a reason that contains line breaks is inserted unchanged and so spreads
// the hint over several lines.
const std::string_view STEP_REFLECTION_HINT = R"QV([Reflection] {reason})QV";

// {skill_name} sits inside the bracketed opening tag and {rules} on the next line, so rule text
// keeps its own line breaks.
const std::string_view SKILL_ANSWER_RULES =
    R"QV([Answer rules of the skill {skill_name}] The final answer uses results of this skill, so it follows these rules:
{rules})QV";

// Has no placeholders and is sent as it stands. Its rule 1 asks for the user's language, unlike
// the closing texts below, whose wording is fixed in Chinese.
const std::string_view FINALIZE_INSTRUCTION =
    R"QV([All steps completed] Provide the final answer to the user now.
Rules:
1) Respond in the SAME LANGUAGE as the user's original message.
2) Summarize what was accomplished — include concrete results:
   - File paths of any created/modified files
   - Key data or content highlights
   - Tools/skills that were used
3) Do NOT say 'let me do X' or announce future actions — the run is ending.
4) If a step failed or produced no output, state that honestly.)QV";

// The English bracketed tag and {reason} come first, then a fixed Chinese sentence, so any
// inserted reason is always followed by that sentence.
const std::string_view SKILL_CHECK_HINT_MSG =
    R"QV([Skill Check] {reason} 如果上一个 skill 无法获取所需数据，请考虑使用其他本地工具或 skill 来完成用户请求。)QV";

// {last_error} is inserted verbatim between full-width punctuation, so an error that ends with its
// own full stop appears just before the sentence's '。'.
const std::string_view EXEC_FAILURES_EXCEEDED_MSG =
    R"QV(执行已停止：execute_skill 连续失败过多。最后错误：{last_error}。请提供更具体参数，或先让我重新 search_skill 缩小候选范围。)QV";

// Has no placeholders, so the text is the same every time and needs no fill_template call.
const std::string_view MAX_ITERATIONS_MSG = R"QV(处理已结束，但未生成最终回复。)QV";

// Both values are inserted verbatim between full-width punctuation: action "read file" and reason
// "timeout" give "执行 skill 出错：read file。原因：timeout。".
const std::string_view ERROR_POLICY_MSG = R"QV(执行 skill 出错：{action}。原因：{reason}。)QV";

}  // namespace quorvan::prompts
