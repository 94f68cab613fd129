// Beast's bodies, compiled once (see asio_impl.cpp).
#include <boost/beast/src.hpp>
