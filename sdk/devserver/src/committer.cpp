#include "committer.hpp"

#include <utility>

namespace norve::devserver {

Committer::Committer(Store& store, std::unique_ptr<Database> database)
    : store_(store), database_(std::move(database)), thread_([this] { run(); }) {}

Committer::~Committer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void Committer::Submit(Record record, Done done) {
  {
    std::lock_guard lock(mu_);
    // A record leaves inFlight_ only after it is in the store, so one of the two always has it.
    if (!inFlight_.contains(record.hash) && !store_.Contains(record.hash)) {
      inFlight_.insert(record.hash);
      queue_.push_back({std::move(record), std::move(done)});
      if (queue_.size() == 1) wake_.notify_one();
      return;
    }
  }
  done(Outcome::Duplicate, {});
}

void Committer::run() {
  std::vector<Pending> batch;
  std::vector<Record> records;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and everything submitted is committed
      batch.swap(queue_);
    }
    // Everything that arrived while the previous transaction was syncing goes into this one.
    records.clear();
    for (Pending& p : batch) records.push_back(std::move(p.record));
    std::string problem;
    bool committed = database_->Append(records, problem);
    transactions_.fetch_add(1, std::memory_order_relaxed);
    if (committed) {
      store_.InsertAll(records);  // visible only once durable
    }
    {
      std::lock_guard lock(mu_);
      for (const Record& r : records) inFlight_.erase(r.hash);
    }
    for (Pending& p : batch) p.done(committed ? Outcome::Stored : Outcome::Failed, problem);
    batch.clear();
  }
}

}  // namespace norve::devserver
