// What the backend client's tests share: building a client for a test
// server, and running a request that must end.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "internal/backend/client.h"

namespace vetra::backend::client_testing {

using namespace std::chrono_literals;

inline Config config(std::string base, StringMap auth = {}, std::function<StringMap()> func = nullptr,
                     std::chrono::nanoseconds timeout = {}) {
  Config c;
  c.BaseURL = std::move(base);
  c.Headers = std::move(auth);
  c.HeaderFunc = std::move(func);
  c.Timeout = timeout;
  return c;
}

inline std::shared_ptr<Client> mustNew(Config cfg) {
  auto c = New(std::move(cfg));
  EXPECT_TRUE(c.has_value()) << c.error().text();
  return c ? *c : nullptr;
}

// Runs fn on another thread and waits for it, generously, so that a
// request that never ends fails the test instead of hanging it.
template <class F>
auto finishes(F fn) -> std::optional<decltype(fn())> {
  auto f = std::async(std::launch::async, fn);
  if (f.wait_for(60s) != std::future_status::ready) {
    ADD_FAILURE() << "request did not end";
    std::abort();  // the thread still runs: nothing sensible is left to test
  }
  return f.get();
}

}  // namespace vetra::backend::client_testing
