// The compiled parts of Asio and Beast, built once for the whole program
// (every user sees BOOST_ASIO_SEPARATE_COMPILATION and
// BOOST_BEAST_SEPARATE_COMPILATION); header-only use would compile them into
// every source that includes them, at about half a minute each.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
