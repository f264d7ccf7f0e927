#pragma once
// Errors are values: every fallible operation across modules returns a Result whose error is the
// human-readable message the caller shows or wraps.

#include <string>
#include <tl/expected.hpp>

namespace tavrin {

template <class T>
using Result = tl::expected<T, std::string>;

using tl::unexpected;

}  // namespace tavrin
