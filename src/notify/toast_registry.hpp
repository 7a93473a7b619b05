// The toasts of this run that can still be activated, each with its own
// activation handler, and the identity that a toast's activation carries
// back. A notification platform that reports activations without their
// toast object (the Windows notification centre) routes them by that
// identity: the identity is written in front of the toast's launch and
// action arguments, "<identity>|<arguments>".
//
// Not thread-safe: the owner uses it from one thread (the main thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/seams.hpp"

namespace velmora::notify {

// The newest this many toasts are kept; older ones are forgotten (their
// activations count as unknown). Windows keeps far fewer of one application
// in its notification centre.
inline constexpr std::size_t kToastsKept = 128;

class ToastRegistry {
 public:
  using Handler = std::function<void(const platform::ToastActivation&)>;
  enum class Routed {
    Handled,    // the toast's handler ran
    Duplicate,  // the toast was activated before: nothing ran
    Unknown,    // not a toast of this run (or long forgotten): nothing ran
  };

  // `run` tells this run's identities from an earlier run's; it must not
  // contain '|' (an identity is "<run>.<counter>").
  explicit ToastRegistry(std::string run, std::size_t kept = kToastsKept);

  // Registers a toast with its handler and anything that has to stay alive
  // while it can be activated; returns its identity.
  std::string add(Handler handler, std::shared_ptr<void> keep_alive = {});
  // The identity the next add() gives (for a toast made before it is added).
  std::string next_id() const;

  // Runs the handler of toast `id` with the activation, at most once per
  // toast: a second activation of the same toast (the platform reporting
  // one click twice) is a duplicate. After its activation the toast's handler
  // and kept objects are released.
  Routed activate(std::string_view id, const platform::ToastActivation& activation);

  // Toasts that can still be activated.
  std::size_t live() const;

 private:
  struct Entry {
    std::string id;
    Handler handler;
    std::shared_ptr<void> keep_alive;
    bool activated = false;
  };
  std::string run_;
  std::size_t kept_;
  std::uint64_t next_ = 1;
  std::deque<Entry> entries_;  // oldest first
};

// The toast document with `id` in front of its launch and action arguments.
std::string with_toast_identity(std::string_view xml, std::string_view id);

struct ToastArguments {
  std::string id;         // empty when the arguments carry no identity
  std::string arguments;  // what the toast document gave before the identity was added
};
ToastArguments split_toast_arguments(std::string_view arguments);

}  // namespace velmora::notify
