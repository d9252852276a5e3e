/*
 * Once the base run finishes, sets the error reporter's user to the hex of the primary public key,
 * and does nothing when keys or reporter are missing.
 */
#include "core/components/reporter/reporter_component.hpp"

#include "core/components/key/key_component.hpp"
#include "core/components/session.hpp"
#include "core/sentry_reporter/sentry_reporter.hpp"

namespace corvane {

common::awaitable<void> ReporterComponent::run() {
  co_await Component::run();
  auto* keys = co_await get_component<KeyComponent>();
  if (!keys || !keys->primary_key || !session().reporter()) co_return;
  session().reporter()->set_user(vorn::to_hex(keys->primary_key->pub().key_to_bin()));
}

}  // namespace corvane
