#include "committer.hpp"

#include <utility>

#include "log.hpp"

namespace norve::devserver {

// thread_ is declared last, so run() starts only after the members it uses are initialized.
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
  if (auto refusal = Refusal()) return done(Outcome::Refused, *refusal);
  {
    std::lock_guard lock(mu_);
    // A record leaves inFlight_ only after it is in the store, so one of the two always has it.
    if (!inFlight_.contains(record.hash) && !store_.Contains(record.hash)) {
      inFlight_.insert(record.hash);
      queue_.push_back({std::move(record), std::move(done)});
      // The writer sleeps only on an empty queue and takes all of it, so only the first record
      // needs a wake-up.
      if (queue_.size() == 1) wake_.notify_one();
      return;
    }
  }
  done(Outcome::Duplicate, {});
}

void Committer::run() {
  std::vector<Pending> batch;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      // While idle, the file is looked at every kIdleCheck: one replaced or removed is let go of
      // (its log taken from the path) soon, not only at the next commit.
      if (!wake_.wait_for(lock, kIdleCheck, [&] { return stopping_ || !queue_.empty(); })) {
        lock.unlock();
        watchFile();
        continue;
      }
      if (queue_.empty()) return;  // stopping, and everything submitted is committed
      batch.swap(queue_);
    }
    // Everything that arrived while the previous transaction was syncing goes into this one.
    commit(batch);
    batch.clear();
  }
}

void Committer::watchFile() {
  if (Refusal()) return;
  if (auto same = database_->CheckFile(); !same)
    Log("store failed: " + same.error().text() +
        "; writes are refused until the server is restarted");
}

void Committer::commit(std::vector<Pending>& batch) {
  records_.clear();
  for (Pending& p : batch) records_.push_back(std::move(p.record));
  bool wasRefusing = Refusal().has_value();
  auto appended = database_->Append(records_);
  transactions_.fetch_add(1, std::memory_order_relaxed);
  if (appended) store_.InsertAll(records_);  // visible only once durable
  {
    std::lock_guard lock(mu_);
    for (const Record& r : records_) inFlight_.erase(r.hash);
  }
  Outcome outcome = Outcome::Stored;
  std::string problem;
  if (!appended) {
    problem = appended.error().text();
    if (wasRefusing) {
      outcome = Outcome::Refused;
    } else {
      switch (database_->LastFailure()) {
        case Database::Failure::NotStored:
          outcome = Refusal() ? Outcome::Refused : Outcome::NotStored;
          break;
        case Database::Failure::InDoubt:
          outcome = Outcome::InDoubt;
          break;
        case Database::Failure::NotKept:
          outcome = Outcome::NotKept;
          break;
      }
    }
    if (!wasRefusing && Refusal())
      Log("store failed: " + problem + "; writes are refused until the server is restarted");
  }
  for (Pending& p : batch) p.done(outcome, problem);
  // Answered first: the commit is durable in the log, and a checkpoint may take a while.
  if (appended) {
    database_->Checkpoint();
    if (auto refusal = Refusal())
      Log("store failed: " + *refusal + "; writes are refused until the server is restarted");
  }
}

}  // namespace norve::devserver
