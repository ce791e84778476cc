// Boost.Beast's non-template code (HTTP parser, WebSocket framing, SHA-1, deflate), compiled once
// for the whole tree (see CMakeLists.txt).
#include <boost/beast/src.hpp>
