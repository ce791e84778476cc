#include "internal/utils/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace tw::utils {

rt::Error RandomBytes(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return rt::Errorf("getrandom: {}", std::strerror(errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace tw::utils
