#pragma once

namespace qh {

// Builds one visitor for std::visit out of several lambdas.
template <typename... F>
struct Overload : F... {
  using F::operator()...;
};
template <typename... F>
Overload(F...) -> Overload<F...>;

}  // namespace qh
