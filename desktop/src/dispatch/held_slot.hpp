// The operation slot taken by a command that is not a long operation of its
// own (deleting a checkout, clearing the cache): no progress events, no
// phase, but no fetch, stage or publish can start while it holds the slot.
#pragma once

#include <expected>
#include <memory>

#include "kovra/progress.hpp"
#include "model/state.hpp"

namespace kovra_desktop {

class HeldSlot {
 public:
  enum class Refusal { poisoned, busy };

  // Fills the slot with a fresh Progress; refused when its lock is poisoned
  // or an operation holds it.
  static std::expected<HeldSlot, Refusal> take(AppState& state) {
    auto progress = std::make_shared<kovra::Progress>();
    auto slot = state.op.lock();
    if (!slot) return std::unexpected(Refusal::poisoned);
    if (**slot) return std::unexpected(Refusal::busy);
    **slot = progress;
    return HeldSlot(state, std::move(progress));
  }

  HeldSlot(HeldSlot&& other) noexcept : state_(other.state_), progress_(std::move(other.progress_)) {}
  HeldSlot& operator=(HeldSlot&&) = delete;
  // Frees the slot (left filled when its lock is poisoned meanwhile).
  ~HeldSlot() {
    if (!progress_) return;
    if (auto slot = state_.op.lock(); slot && **slot == progress_) (**slot).reset();
  }

 private:
  HeldSlot(AppState& state, std::shared_ptr<kovra::Progress> progress) : state_(state), progress_(std::move(progress)) {}
  AppState& state_;
  std::shared_ptr<kovra::Progress> progress_;
};

}  // namespace kovra_desktop
