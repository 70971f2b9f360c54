/*
 * Reads the router's kinds column to say whether it routes a wire kind; only every_kind and
 * all_but_responses accept kinds outside the schema.
 */
#include "engine/router_rules.h"

#include "codec/codes.h"

namespace vorlet::v2 {

bool router_routes_kind(Router who, int32_t kind) noexcept {
  const bool response = kind == wire(MessageKind::response);
  switch (router_rule(who).kinds) {
    case RoutedKinds::every_kind:
      return true;
    case RoutedKinds::all_but_responses:
      return !response;
    case RoutedKinds::requests:
      return kind == wire(MessageKind::request);
    case RoutedKinds::responses:
      return response;
  }
  return false;
}

}  // namespace vorlet::v2
