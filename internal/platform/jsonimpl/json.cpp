// The one compilation unit of Boost.JSON; everything that parses JSON links tw_json.
#include <boost/json/src.hpp>
