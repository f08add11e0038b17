// The page's command on the operation slot.
#include "commands/commands.hpp"

namespace kovra_desktop {

Answer cancel_op(AppState& state, AppHandle&) {
  auto slot = state.op.lock();
  if (!slot) return answer_error(op_poisoned);
  if (const auto& running = **slot) running->cancel();
  return answer_null();
}

}  // namespace kovra_desktop
