// StopRequest.h — a run's view of its caller's request to stop.
//
// The walk asks between candidates, every long loop through its Pacer, and
// the picture copy between blocks. Once any of them has seen the request,
// Seen() stays true, so every part of one run agrees on whether the run was
// stopped, even when the request arrives after the walk has ended.
#pragma once

#include <stop_token>
#include <utility>

namespace karvex {

class StopRequest {
 public:
  StopRequest() = default;
  explicit StopRequest(std::stop_token token) : token_(std::move(token)) {}

  // True when a stop has been requested; from then on always true.
  bool Requested() {
    if (!seen_ && token_.stop_requested()) seen_ = true;
    return seen_;
  }
  // Whether Requested() has ever answered true.
  bool Seen() const { return seen_; }

 private:
  std::stop_token token_;
  bool seen_ = false;
};

}  // namespace karvex
