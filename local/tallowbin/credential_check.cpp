#include "tallowbin/credential_check.h"

#include <sys/random.h>

#include <chrono>
#include <cstring>

#include "httpd/core/off_loop.h"

namespace tallowbin {
namespace {

accounts::SipKey randomKey() {
  accounts::SipKey key{};
  std::size_t got = 0;
  while (got < key.size()) {
    const ssize_t n = ::getrandom(key.data() + got, key.size() - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  return key;
}

}  // namespace

std::size_t CredentialChecks::TagHash::operator()(const accounts::SipTag& t) const {
  std::size_t h;
  std::memcpy(&h, t.data(), sizeof h);
  return h;
}

CredentialChecks::CredentialChecks() : key_(randomKey()) {}

bool CredentialChecks::Passes(httpd::Request& r,
                              const std::shared_ptr<const accounts::Accounts>& snapshot,
                              const accounts::BasicCredentials& creds) {
  const auto now = accounts::CredentialCache::Clock::now();
  const std::uint64_t generation = snapshot->Generation();
  if (passed_->Knows(generation, creds.name, creds.password, now)) return true;

  // The generation, the name's length, the name and the password: no two
  // checks that may answer differently share a tag.
  std::string message = std::to_string(generation) + ":" + std::to_string(creds.name.size()) + ":" +
                        creds.name + creds.password;
  const accounts::SipTag tag = accounts::SipHash128(key_, message);
  explicit_bzero(message.data(), message.size());

  std::shared_future<bool> answer;
  std::shared_ptr<std::promise<bool>> promise;
  {
    std::lock_guard lock(running_->mu);
    auto [it, first] = running_->byTag.try_emplace(tag);
    if (first) {
      promise = std::make_shared<std::promise<bool>>();
      it->second = promise->get_future().share();
    }
    answer = it->second;
  }
  if (!promise) {
    // Another request computes it. Waiting blocks a thread, so it goes to the
    // blocking lane, never ahead of the hash on the CPU lane.
    if (answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
        httpd::RunOffLoop(
            r, [answer] { answer.wait(); }, httpd::Lane::kBlocking))
      return false;
    return answer.get();
  }

  // The job owns what it touches, and ends the check itself: the request may
  // be gone (its client left) by the time the hash is done.
  struct Job {
    std::shared_ptr<const accounts::Accounts> accounts;
    accounts::BasicCredentials creds;
  };
  auto job = std::make_shared<Job>(Job{snapshot, creds});
  const base::Error failed = httpd::RunOffLoop(
      r,
      [job, promise, running = running_, passed = passed_, tag, generation, now] {
        bool ok = false;
        try {
          ok = job->accounts->Check(job->creds.name, job->creds.password);
          if (ok) passed->Remember(generation, job->creds.name, job->creds.password, now);
        } catch (...) {
        }
        promise->set_value(ok);
        std::lock_guard lock(running->mu);
        running->byTag.erase(tag);
      },
      httpd::Lane::kCpu);
  return !failed && answer.get();
}

}  // namespace tallowbin
