// The util room owns the operating-system helpers every other room shares
// (paths, temporary folders, PATH lookup, file locks, demangling, processes,
// HTTP), logging and tracing, token counting, JSON, UTF-8, time and ids. It
// may use no other room of ours.
//
// How errors travel, for every room:
// - Inside the core (util up to agent) a failure is an exception: one
//   hierarchy per room, derived from std::runtime_error, whose message names
//   one cause and what to do about it. Catch it where something can be done
//   (a retry, a fallback, a result for the model) or at the edge.
// - Values only at the edges, where a result is handed to a model or a
//   person: the `ok`/`status` envelopes of tool results, the "ERR:" texts of
//   the built-in tools, event records (RUN_ERROR), exit statuses and the
//   messages front ends show.
// - A null result (nullopt, nullptr, an empty list) means "not there", never
//   "failed". No std::optional<std::string> carries an error message.
// - A cancellation is util's Cancelled exception (or a cancelled token seen
//   between steps); it ends a run without RUN_ERROR.
#pragma once
