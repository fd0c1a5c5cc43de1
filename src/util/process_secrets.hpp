// Keeping the program's secrets away from the processes it starts.
//
// A same-user process can read another's /proc/<pid>/environ (the initial
// environment block, which unsetenv and setenv never change) and its memory
// while it is dumpable. The front ends call protect_process() first thing.
#pragma once

#include <string_view>

namespace quorvan {

// Whether an environment variable holds a credential: its name says key,
// secret, token, password or credential, or it is a proxy setting whose URL
// carries a user name and password.
bool is_secret_env_entry(std::string_view name, std::string_view value);

// Makes the process non-dumpable (no core dumps, no ptrace or /proc access by
// other processes of the user), a child subreaper, and overwrites the values
// of secret entries in the initial environment block after moving them to
// fresh storage (getenv keeps returning them). Call before threads start.
// Returns the number of entries overwritten.
int protect_process();

}  // namespace quorvan
