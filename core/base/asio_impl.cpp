// Asio is a header library; with separate compilation its bodies live here, once, so no other
// translation unit pays for them.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
