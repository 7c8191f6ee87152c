#pragma once

// Internal to os/: what the queue is made of, for the sources that deliver on it.

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <string>

#include "os/serial_queue.h"

namespace tavik::os {

struct SerialQueue::Impl {
  explicit Impl(std::string l) : label(std::move(l)), work(asio::make_work_guard(io)) {}
  std::string label;
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work;
};

}  // namespace tavik::os
