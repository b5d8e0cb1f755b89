#include "runtime/runtime.h"

#include <algorithm>
#include <limits>

namespace vellora::runtime {

// One worker's io_context. Its services can be shut down on their own: the contexts are shut down
// together before any is destroyed, since a task ending on one context may still hold a timer or
// socket of another.
class Runtime::Context : public asio::io_context {
 public:
  Context() : asio::io_context(1) {}
  void shut_down() { asio::execution_context::shutdown(); }
};

namespace {

// The runtime and context the calling thread works for, if it is a worker.
struct WorkerOf {
  const Runtime* runtime = nullptr;
  asio::io_context* context = nullptr;
};
thread_local WorkerOf this_worker;

}  // namespace

Runtime::Runtime(unsigned threads) : blocking_(4) {
  if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
  contexts_.reserve(threads);
  guards_.reserve(threads);
  workers_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    contexts_.push_back(std::make_unique<Context>());
    guards_.push_back(asio::make_work_guard(*contexts_.back()));
  }
  for (unsigned i = 0; i < threads; ++i) {
    workers_.emplace_back([this, context = contexts_[i].get()] {
      this_worker = {this, context};
      context->run();
    });
  }
}

Runtime::~Runtime() {
  shutdown();
  for (auto& c : contexts_) c->shut_down();
}

Executor Runtime::executor() {
  const unsigned i = next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size();
  return asio::make_strand(*contexts_[i]);
}

Executor Runtime::local_executor() {
  if (this_worker.runtime == this) return asio::make_strand(*this_worker.context);
  return executor();
}

int Runtime::worker_of(const Executor& ex) const {
  if (!ex) return -1;
  const asio::execution_context* context = &asio::query(ex, asio::execution::context);
  for (std::size_t i = 0; i < contexts_.size(); ++i)
    if (static_cast<const asio::execution_context*>(contexts_[i].get()) == context)
      return static_cast<int>(i);
  return -1;
}

Executor Runtime::executor_beside(const Executor& ex) {
  const int i = worker_of(ex);
  return i < 0 ? executor() : asio::make_strand(*contexts_[i]);
}

Executor Runtime::input_executor() {
  input_kept_.store(true, std::memory_order_relaxed);
  return asio::make_strand(*contexts_.back());
}

Executor Runtime::resident_executor(std::span<const Executor> residents) {
  std::vector<std::size_t> count(contexts_.size(), 0);
  for (const auto& r : residents)
    if (const int i = worker_of(r); i >= 0) ++count[i];
  // The input worker takes the first resident only: it counts as full once it holds one.
  if (contexts_.size() > 1 && input_kept_.load(std::memory_order_relaxed) && count.back() > 0)
    count.back() = std::numeric_limits<std::size_t>::max();
  const std::size_t fewest = *std::min_element(count.begin(), count.end());
  if (this_worker.runtime == this) {
    for (std::size_t i = 0; i < contexts_.size(); ++i)
      if (contexts_[i].get() == this_worker.context && count[i] == fewest)
        return asio::make_strand(*contexts_[i]);
  }
  const std::size_t start = next_.fetch_add(1, std::memory_order_relaxed);
  for (std::size_t k = 0; k < contexts_.size(); ++k) {
    const std::size_t i = (start + k) % contexts_.size();
    if (count[i] == fewest) return asio::make_strand(*contexts_[i]);
  }
  return executor();
}

void Runtime::shutdown() {
  stopping_.store(true);
  guards_.clear();
  for (auto& c : contexts_) c->stop();
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  workers_.clear();
  blocking_.stop();
  blocking_.join();
}

}  // namespace vellora::runtime
