#pragma once
// An operation queue that runs one operation at a time on a thread of its own, in the order added.
// It can be suspended, listed, cancelled and waited on; each operation may carry an opaque payload
// (what it is about, for listing) and can see while running whether it has been cancelled.

#include <any>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {

class Operation {
 public:
  using Body = std::function<void(Operation& self)>;

  Operation(Body body, std::any payload);
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;

  // Asks the operation to stop: one that has not started never runs; one that runs can poll this.
  void cancel();
  bool isCancelled() const;
  bool isExecuting() const;
  bool isFinished() const;
  const std::any& payload() const { return payload_; }

 private:
  friend class OperationQueue;
  struct Flags;
  Body body_;
  std::any payload_;
  std::shared_ptr<Flags> flags_;
};

class OperationQueue {
 public:
  explicit OperationQueue(std::string name = "");
  // Cancels what has not started, waits for the running operation, then ends the thread.
  ~OperationQueue();
  OperationQueue(const OperationQueue&) = delete;
  OperationQueue& operator=(const OperationQueue&) = delete;

  const std::string& name() const;

  // Always 1: operations run one at a time.
  int maxConcurrentOperationCount() const { return 1; }

  std::shared_ptr<Operation> addOperation(Operation::Body body, std::any payload = {});

  // A suspended queue starts no new operation; the running one finishes.
  void setSuspended(bool suspended);
  bool isSuspended() const;

  // The operations not yet finished (the running one first), in order.
  std::vector<std::shared_ptr<Operation>> operations() const;
  std::size_t operationCount() const;

  // Cancels every operation not yet finished; the ones not started are removed.
  void cancelAllOperations();

  // Blocks until no operation is left. Returns false at once when called from one of this queue's
  // own operations (it would wait for itself). While suspended with operations left it blocks until
  // resumed, as the caller asked.
  bool waitUntilAllOperationsAreFinished();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace platform
