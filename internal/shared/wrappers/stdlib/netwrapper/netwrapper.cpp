#include "internal/shared/wrappers/stdlib/netwrapper/netwrapper.hpp"

namespace tw::netwrapper {

rt::Result<std::unique_ptr<Listener>> NetListenerFactory::Listen(std::string_view network, std::string_view address) {
  auto l = http::Listen(network, address);
  if (!l) return l.error();
  return std::unique_ptr<Listener>(std::make_unique<NetListener>(std::move(*l)));
}

}  // namespace tw::netwrapper
