/*
 * Turns SIGHUP into plain function calls: callbacks gather in a mutex-guarded list, and a detached
 * thread takes the blocked signal with sigwait, so they run outside any signal handler.
 */
#include "base/hangup.h"

#include <pthread.h>
#include <signal.h>

#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace base {
namespace {

std::mutex& callbacksMutex() {
  static std::mutex mu;
  return mu;
}

std::vector<std::function<void()>>& callbacks() {
  static std::vector<std::function<void()>> list;
  return list;
}

sigset_t hangupSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void BlockHangup() {
  sigset_t set = hangupSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void OnHangup(std::function<void()> callback) {
  std::lock_guard<std::mutex> lock(callbacksMutex());
  callbacks().push_back(std::move(callback));
}

void StartHangupThread() {
  std::thread([] {
    sigset_t set = hangupSet();
    for (;;) {
      int sig = 0;
      // Hangups sent while callbacks run merge into one pending signal, giving one more round.
      if (sigwait(&set, &sig) != 0) continue;
      std::vector<std::function<void()>> run;
      {
        std::lock_guard<std::mutex> lock(callbacksMutex());
        // The copy lets callbacks run unlocked, so one may call OnHangup without deadlock.
        run = callbacks();
      }
      for (auto& callback : run) callback();
    }
  }).detach();
}

}  // namespace base
