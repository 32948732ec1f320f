#pragma once
// Turns for the gRPC completion queue inside long work on its own thread. The server runs a large
// batch put on the thread that polls its queue (no hand-off to another thread, no second thread
// woken for the answer) and, while it does, lets the queue's ready steps (other calls' arrivals,
// reads and answers) run between the batch's items, once every 256 KiB or so of copying, so that a
// call arriving meanwhile waits for that much copying (and one item's) at most, never for the whole
// batch.

namespace kestrum::daemon {

class QueueTurns {
public:
    virtual ~QueueTurns() = default;
    // Runs the steps the queue has ready now, without waiting for any.
    virtual void serve_ready() = 0;
};

// Gives the queue of the calling thread's current turns (set by QueueTurnsScope) its turn; does
// nothing on any other thread.
void serve_ready_calls();

// Makes `turns` the calling thread's turns for its lifetime.
class QueueTurnsScope {
public:
    explicit QueueTurnsScope(QueueTurns& turns);
    ~QueueTurnsScope();
    QueueTurnsScope(const QueueTurnsScope&) = delete;
    QueueTurnsScope& operator=(const QueueTurnsScope&) = delete;

private:
    QueueTurns* previous_;
};

}  // namespace kestrum::daemon
