// The failures of model calls. Every failure that leaves LLMClient is an
// LLMException or one of its subclasses (or quorvan::Cancelled).
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace quorvan::llm {

class LLMException : public std::runtime_error {
 public:
  explicit LLMException(const std::string& message, std::optional<std::string> model = std::nullopt,
                        bool retryable = false)
      : std::runtime_error(message), model_(std::move(model)), retryable_(retryable) {}

  std::string message() const { return what(); }
  const std::optional<std::string>& model() const { return model_; }
  bool retryable() const { return retryable_; }

  // Throws a copy with the dynamic type preserved.
  [[noreturn]] virtual void raise() const { throw *this; }
  virtual std::unique_ptr<LLMException> clone() const {
    return std::make_unique<LLMException>(*this);
  }

 private:
  std::optional<std::string> model_;
  bool retryable_;
};

// Gives a subclass a raise() and clone() that keep its dynamic type.
template <typename Self>
class LLMErrorOf : public LLMException {
 public:
  using LLMException::LLMException;
  [[noreturn]] void raise() const override { throw static_cast<const Self&>(*this); }
  std::unique_ptr<LLMException> clone() const override {
    return std::make_unique<Self>(static_cast<const Self&>(*this));
  }
};

class LLMTimeoutError : public LLMErrorOf<LLMTimeoutError> {
 public:
  explicit LLMTimeoutError(const std::string& message = "LLM request timeout",
                           std::optional<std::string> model = std::nullopt)
      : LLMErrorOf(message, std::move(model), true) {}
};

class LLMConnectionError : public LLMErrorOf<LLMConnectionError> {
 public:
  explicit LLMConnectionError(const std::string& message = "Connection error",
                              std::optional<std::string> model = std::nullopt)
      : LLMErrorOf(message, std::move(model), true) {}
};

class LLMAuthenticationError : public LLMErrorOf<LLMAuthenticationError> {
 public:
  explicit LLMAuthenticationError(const std::string& message = "Authentication failed",
                                  std::optional<std::string> model = std::nullopt)
      : LLMErrorOf(message, std::move(model), false) {}
};

class LLMContentFilterError : public LLMErrorOf<LLMContentFilterError> {
 public:
  explicit LLMContentFilterError(const std::string& message = "Content filtered",
                                 std::optional<std::string> model = std::nullopt)
      : LLMErrorOf(message, std::move(model), false) {}
};

class LLMRateLimitError : public LLMErrorOf<LLMRateLimitError> {
 public:
  explicit LLMRateLimitError(const std::string& message = "Rate limit exceeded",
                             std::optional<std::string> model = std::nullopt,
                             std::optional<double> retry_after = std::nullopt)
      : LLMErrorOf(message, std::move(model), true), retry_after_(retry_after) {}

  // Seconds the provider asked to wait, when it said.
  std::optional<double> retry_after() const { return retry_after_; }

 private:
  std::optional<double> retry_after_;
};

// Classifies an error text (lower-cased; the first rule that matches wins):
// "timeout" -> timeout; "rate limit"/"429" -> rate limit; "connection"/
// "network" -> connection; "authentication"/"401"/"403" -> authentication;
// "content filter"/"moderation" -> content filter; otherwise a retryable
// generic LLMException carrying `text`. Typed errors carry their default
// message and `model`; `retry_after` goes to a rate-limit error.
std::unique_ptr<LLMException> map_llm_error(const std::string& text,
                                            const std::optional<std::string>& model,
                                            std::optional<double> retry_after = std::nullopt);

}  // namespace quorvan::llm
