#pragma once
// The providers' side of functions/remote/names.hpp: a path holding a "." or ".." segment is refused
// before any request.
#include <optional>
#include <string_view>

#include "common/error.hpp"
#include "fm-core/rpc.hpp"
#include "functions/remote/names.hpp"

namespace virtualfs::remote {

// `Remote` with the refusal's text for such a path; nothing for any other path.
inline std::optional<common::AppError> refuse_dot_segments(std::string_view path) {
  if (!zandrel_functions::remote::has_dot_segment(path)) return std::nullopt;
  return common::AppError::remote(zandrel_functions::remote::kDotName);
}

// A provider operation that fails at once (for the ones that hand back another task).
template <class T>
fm_core::rpc::Task<fm_core::rpc::Result<T>> failed_at_once(common::AppError e) {
  co_return common::fail(std::move(e));
}

}  // namespace virtualfs::remote
