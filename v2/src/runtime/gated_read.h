// The shim of every gated read behind the exported ..._with_auth_context
// readers: the four pointers checked, observe access through the auth gate,
// then read(rt, out) when allowed (its status is returned) or empty(out)
// when denied.
#pragma once

#include <cstdint>

#include "auth/auth_gate.h"
#include "base/status.h"
#include "runtime/runtime.h"

namespace vorlet::v2 {

template <class Rec, class Read, class Empty>
int32_t auth_gated_read(vorlet_v2_Runtime* runtime, const AuthContext* context, Rec* out, AuthResult* result, Read read,
                        Empty empty) noexcept {
  if (runtime == nullptr || context == nullptr || out == nullptr || result == nullptr) {
    return to_c(Status::invalid_arg);
  }
  Runtime* rt = from_handle(runtime);
  return to_c(auth_gated_call(
      &rt->auth, context, AuthAccessKind::observe, result, [&] { return read(rt, out); }, [&] { empty(out); }));
}

}  // namespace vorlet::v2
