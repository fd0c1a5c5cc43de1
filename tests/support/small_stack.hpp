// Runs a piece of code on a thread with a small, fixed stack, so that a reader
// that recurses once per nesting level fails here whatever the default stack
// size of the machine running the tests.
#pragma once

#include <cstddef>
#include <functional>

namespace quorvan::testing {

// One mebibyte: what a worker thread of the program may count on.
inline constexpr std::size_t SMALL_STACK_BYTES = 1024 * 1024;

// Runs `body` on a new thread with a stack of `stack_bytes` and waits for it.
// An exception thrown by `body` is rethrown on the calling thread.
void run_on_small_stack(const std::function<void()>& body,
                        std::size_t stack_bytes = SMALL_STACK_BYTES);

}  // namespace quorvan::testing
