#pragma once
// The coroutine type of every asynchronous operation in the system.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavrin {

namespace asio = boost::asio;

template <class T = void>
using Task = boost::asio::awaitable<T>;

}  // namespace tavrin
