/*
 * NoCrashException takes its message from the wrapped error and keeps that error as its cause.
 */
#include "core/errors.hpp"

#include "common/errors.hpp"

namespace corvane {

NoCrashException::NoCrashException(std::exception_ptr cause)
    : CorvaneException(common::exception_message(cause)), cause_(std::move(cause)) {}

}  // namespace corvane
