// The core's error classes. Every error the core raises on purpose derives from
// CorvaneException; error reports name the class.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace corvane {

class CorvaneException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A signed metadata entry whose signature does not verify.
class InvalidSignatureException : public CorvaneException {
  using CorvaneException::CorvaneException;
};

// An attempt to create an inconsistent channel entry.
class InvalidChannelNodeException : public CorvaneException {
  using CorvaneException::CorvaneException;
};

// Saving a download's resume data failed; the text is the engine's message.
class SaveResumeDataError : public CorvaneException {
  using CorvaneException::CorvaneException;
};

// A configuration that does not follow its specification.
class InvalidConfigException : public CorvaneException {
  using CorvaneException::CorvaneException;
};

// The trust graph reached one of its limits.
class TrustGraphException : public CorvaneException {
  using CorvaneException::CorvaneException;
};

// Raised on request by the debug endpoint to exercise error reporting.
class CorvaneCoreTestException : public CorvaneException {
 public:
  CorvaneCoreTestException() : CorvaneException("Corvane Core Test Exception") {}
};

// SQLite reported a damaged database file. The database is marked and rebuilt at the next
// start; the process ends at once with exit code 99.
class DatabaseIsCorrupted : public CorvaneException {
  using CorvaneException::CorvaneException;
};

// Report the wrapped error, but do not stop the core because of it.
class NoCrashException : public CorvaneException {
 public:
  explicit NoCrashException(std::exception_ptr cause);
  std::exception_ptr cause() const { return cause_; }

 private:
  std::exception_ptr cause_;
};

}  // namespace corvane
